// Multi-phase module start-up, per-module state and module globals.
#pragma once

#include "runtime/errors.hpp"

#include <vector>

namespace nrt {

struct ModuleState;  // internals: runtime/detail/module_state.hpp

ModuleState &state_of(PyObject *module);

// The interned Python string for a C string literal (cached per module).
PyObject *intern(ModuleState &state, const char *literal);
// Records nn.Module so that module_attr can recognise its __getattr__.
void remember_module_class(ModuleState &state, py::handle module_class);

class LoadTimeValue;

// A module's own values resolved once at load (a builtin such as sum, a
// library function), one named field each, as a CPython module keeps them in
// its state struct:
//     struct ImportValues : nrt::ModuleValues {
//         nrt::LoadTimeValue sum{this};  // builtins.sum
//     };
// Each field enrols itself with its struct as it is constructed, so that the
// module state's traverse, clear and free reach every one of them. The
// module's ModuleSpec makes the struct (nrt::make_module_values<ImportValues>)
// and code reaches it as nrt::module_values<ImportValues>(state) or, in a
// body, c.values<ImportValues>().
class ModuleValues {
public:
    ModuleValues() = default;
    ModuleValues(const ModuleValues &) = delete;
    ModuleValues &operator=(const ModuleValues &) = delete;
    virtual ~ModuleValues() = default;
    // Every field, in declaration order.
    const std::vector<LoadTimeValue *> &fields() const { return fields_; }

private:
    friend class LoadTimeValue;
    std::vector<LoadTimeValue *> fields_;
};

// One field of a ModuleValues struct: a strong reference, owned by the module
// state, which releases it when the module is cleared or freed.
class LoadTimeValue {
public:
    explicit LoadTimeValue(ModuleValues *owner) { owner->fields_.push_back(this); }
    LoadTimeValue(const LoadTimeValue &) = delete;
    LoadTimeValue &operator=(const LoadTimeValue &) = delete;
    // Holds `value` (a new reference) in place of any earlier one.
    void set(py::handle value);
    // The value; std::logic_error when read before it was set or after the
    // module was cleared.
    py::handle get() const;
    operator py::handle() const { return get(); }
    // The slot itself, for the module state's traverse and clear.
    PyObject *&slot() { return slot_; }

private:
    PyObject *slot_ = nullptr;
};

template <class Values>
ModuleValues *make_module_values() {
    return new Values();
}

// The module's ModuleValues struct; std::logic_error if its spec makes none.
ModuleValues &module_values(ModuleState &state);
// The module's own struct, of the type its ModuleSpec makes: each extension
// has one spec, and its code names only that spec's type.
template <class Values>
Values &module_values(ModuleState &state) {
    return static_cast<Values &>(module_values(state));
}

// Description of one extension module: its dotted name, docstring and exec
// step, which runs the load in order and may throw; and, if it keeps values
// of its own, how to make their struct.
struct ModuleSpec {
    const char *name;        // e.g. "norlet.bridge.graph_import"
    const char *doc;
    void (*exec)(PyObject *module);
    ModuleValues *(*make_values)() = nullptr;  // nrt::make_module_values<Values>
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
