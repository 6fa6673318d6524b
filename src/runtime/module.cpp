// Multi-phase module start-up, per-module state and module globals.
#include "runtime/module.hpp"

#include "runtime/detail/function_object.hpp"
#include "runtime/detail/module_state.hpp"
#include "runtime/ops.hpp"

#include <stdexcept>

namespace nrt {

namespace {

// Each extension links its own copy of the runtime (hidden symbols), so this
// names exactly one module: the one being built in this shared object.
const ModuleSpec *g_spec = nullptr;

ModuleState *&state_slot(PyObject *module) {
    return *static_cast<ModuleState **>(PyModule_GetState(module));
}

// Calls fn on each slot of the state that can take part in a reference
// cycle, stopping at the first nonzero result; the interned names are
// strings and stay until the state is freed.
template <class Fn>
int for_each_collectable(ModuleState &state, Fn &&fn) {
    for (PyObject **slot :
         {&state.builtin_super, &state.builtin_staticmethod, &state.module_getattr, &state.object_getattribute})
        if (int result = fn(*slot)) return result;
    if (state.values)
        for (LoadTimeValue *field : state.values->fields())
            if (int result = fn(field->slot())) return result;
    return 0;
}

int module_traverse(PyObject *module, visitproc visit, void *arg) noexcept {
    ModuleState *state = state_slot(module);
    if (state == nullptr) return 0;
    return for_each_collectable(*state, [&](PyObject *&slot) {
        Py_VISIT(slot);
        return 0;
    });
}

void release_state(ModuleState *state) {
    for (auto &entry : state->names) Py_XDECREF(entry.second);
    state->names.clear();
    for_each_collectable(*state, [](PyObject *&slot) {
        Py_CLEAR(slot);
        return 0;
    });
    state->values.reset();
    Py_CLEAR(state->names_params);
    Py_CLEAR(state->names_buffers);
    Py_CLEAR(state->names_modules);
    Py_CLEAR(state->name_getattr);
    Py_CLEAR(state->name_getattribute);
}

int module_clear(PyObject *module) noexcept {
    ModuleState *state = state_slot(module);
    if (state == nullptr) return 0;
    return for_each_collectable(*state, [](PyObject *&slot) {
        Py_CLEAR(slot);
        return 0;
    });
}

void module_free(void *module) noexcept {
    ModuleState *&slot = state_slot(static_cast<PyObject *>(module));
    if (slot == nullptr) return;
    release_state(slot);
    delete slot;
    slot = nullptr;
}

int module_exec(PyObject *module) noexcept {
    try {
        auto *state = new ModuleState();
        state_slot(module) = state;
        state->module = module;
        state->names_params = check(PyUnicode_InternFromString("_parameters"));
        state->names_buffers = check(PyUnicode_InternFromString("_buffers"));
        state->names_modules = check(PyUnicode_InternFromString("_modules"));
        state->name_getattr = check(PyUnicode_InternFromString("__getattr__"));
        state->name_getattribute = check(PyUnicode_InternFromString("__getattribute__"));
        // object.__getattribute__ is the slot wrapper that a type lookup finds.
        state->object_getattribute =
            check(PyObject_GetAttr(reinterpret_cast<PyObject *>(&PyBaseObject_Type), state->name_getattribute));
        // A Python module's namespace holds the builtins before its first statement.
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins != nullptr && PyObject_SetAttrString(module, "__builtins__", builtins) < 0) throw python_error();
        // The runtime's own values first, as the module's first statements
        // would find them: its globals hold neither name yet.
        state->builtin_staticmethod = module_global(module, "staticmethod").release().ptr();
        state->builtin_super = module_global(module, "super").release().ptr();
        if (g_spec->make_values != nullptr) state->values.reset(g_spec->make_values());
        g_spec->exec(module);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    // Not for sub-interpreters: the function type is one static type object
    // for the whole process (its dictionary made by the first interpreter
    // that loads a module), and pybind11, whose handles the modules use,
    // keeps process-wide internals and supports no sub-interpreters. A
    // sub-interpreter that checks its extensions refuses to load the module.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

}  // namespace

PyObject *intern(ModuleState &state, const char *literal) {
    auto found = state.names.find(literal);
    if (found != state.names.end()) return found->second;
    PyObject *name = check(PyUnicode_InternFromString(literal));
    state.names.emplace(literal, name);
    return name;
}

void LoadTimeValue::set(py::handle value) { Py_XSETREF(slot_, Py_NewRef(value.ptr())); }

py::handle LoadTimeValue::get() const {
    if (slot_ == nullptr) throw std::logic_error("a load-time value read before it was resolved");
    return slot_;
}

ModuleValues &module_values(ModuleState &state) {
    if (!state.values) throw std::logic_error("the module keeps no load-time values of its own");
    return *state.values;
}

void remember_module_class(ModuleState &state, py::handle module_class) {
    // On a class, getattr gives the plain function that a type lookup finds.
    PyObject *getattr = nullptr;
    if (PyType_Check(module_class.ptr())) lookup_attr(module_class.ptr(), state.name_getattr, &getattr);
    Py_XSETREF(state.module_getattr, getattr);
}

ModuleState &state_of(PyObject *module) {
    ModuleState *state = state_slot(module);
    if (state == nullptr) throw std::logic_error("module state is not initialised");
    return *state;
}

PyObject *module_init(const ModuleSpec *spec) {
    // One definition per shared object: each extension links its own runtime.
    static PyModuleDef def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    g_spec = spec;
    def.m_name = spec->name;
    def.m_doc = spec->doc;
    def.m_size = sizeof(ModuleState *);
    def.m_slots = g_slots;
    def.m_traverse = module_traverse;
    def.m_clear = module_clear;
    def.m_free = module_free;
    return PyModuleDef_Init(&def);
}

void set_global(PyObject *module, const char *name, py::handle value) {
    check_int(PyObject_SetAttrString(module, name, value.ptr()));
}

py::object module_global(PyObject *module, const char *name) {
    py::str key(name);
    return lookup_global(check(PyModule_GetDict(module)), key.ptr());
}

}  // namespace nrt
