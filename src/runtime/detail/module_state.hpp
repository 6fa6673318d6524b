// Internals of the runtime: the per-module state behind state_of().
#pragma once

#include "runtime/module.hpp"

#include <memory>
#include <unordered_map>

namespace nrt {

struct ModuleState {
    PyObject *module = nullptr;  // borrowed: the state lives inside it
    // Interned strings keyed by the address of the C string literal naming them.
    std::unordered_map<const void *, PyObject *> names;
    // The builtins super and staticmethod, resolved once at load for super_of
    // and ClassBuilder::static_method; owned.
    PyObject *builtin_super = nullptr;
    PyObject *builtin_staticmethod = nullptr;
    // The module's own load-time values (the struct its ModuleSpec makes), or
    // none; their references are owned by this state.
    std::unique_ptr<ModuleValues> values;
    // Identity of torch.nn.Module.__getattr__ and object.__getattribute__,
    // used only to decide whether the fast module attribute read applies.
    PyObject *module_getattr = nullptr;
    PyObject *object_getattribute = nullptr;
    PyObject *names_params = nullptr, *names_buffers = nullptr, *names_modules = nullptr;
    PyObject *name_getattr = nullptr, *name_getattribute = nullptr;
};

}  // namespace nrt
