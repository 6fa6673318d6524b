// Multi-phase module start-up, per-module state and module globals.
#pragma once

#include "runtime/errors.hpp"

namespace nrt {

struct ModuleState;  // internals: runtime/detail/module_state.hpp

ModuleState &state_of(PyObject *module);

// The interned Python string for a C string literal (cached per module).
PyObject *intern(ModuleState &state, const char *literal);
// A value resolved once at load (a builtin such as super or sum), held under
// `key` for the life of the module; load_time_value returns it again.
void set_load_time_value(ModuleState &state, const char *key, py::handle value);
py::handle load_time_value(ModuleState &state, const char *key);
// Records nn.Module so that module_attr can recognise its __getattr__.
void remember_module_class(ModuleState &state, py::handle module_class);

// Description of one extension module: its dotted name, docstring and exec
// step, which runs the load in order and may throw.
struct ModuleSpec {
    const char *name;        // e.g. "norlet.bridge.graph_import"
    const char *doc;
    void (*exec)(PyObject *module);
};

// The PyModuleDef for multi-phase initialisation of `spec`.
PyObject *module_init(const ModuleSpec *spec);

void set_global(PyObject *module, const char *name, py::handle value);
// A module global read now (at load), falling back to builtins; NameError if missing.
py::object module_global(PyObject *module, const char *name);

// Reads `self.<name>` on an nn.Module: when neither the type nor the instance
// has the name and the class keeps nn.Module's __getattr__, the value comes
// straight from _parameters, _buffers or _modules; otherwise a normal getattr.
py::object module_attr(ModuleState &state, py::handle self, py::handle name);
// getattr(self, name, None) with the same fast path.
py::object module_attr_or_none(ModuleState &state, py::handle self, py::handle name);

}  // namespace nrt

// The module initialisation function PyInit_<short_name> for a ModuleSpec.
#define NRT_MODULE_INIT(short_name, spec)                                               \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##short_name() noexcept { \
        return nrt::module_init(&(spec));                                                 \
    }
