// Multi-phase module start-up, per-module state, imports, class assembly and
// the fast attribute read of nn.Module instances.
#include "runtime/function_object.hpp"

#include <new>
#include <stdexcept>

namespace nrt {

namespace {

// Each extension links its own copy of the runtime (hidden symbols), so this
// names exactly one module: the one being built in this shared object.
const ModuleSpec *g_spec = nullptr;

ModuleState *&state_slot(PyObject *module) {
    return *static_cast<ModuleState **>(PyModule_GetState(module));
}

int module_traverse(PyObject *module, visitproc visit, void *arg) {
    ModuleState *state = state_slot(module);
    if (state == nullptr) return 0;
    for (auto &entry : state->kept) Py_VISIT(entry.second);
    Py_VISIT(state->module_getattr);
    Py_VISIT(state->object_getattribute);
    return 0;
}

void release_state(ModuleState *state) {
    for (auto &entry : state->names) Py_XDECREF(entry.second);
    for (auto &entry : state->kept) Py_XDECREF(entry.second);
    state->names.clear();
    state->kept.clear();
    Py_CLEAR(state->module_getattr);
    Py_CLEAR(state->object_getattribute);
    Py_CLEAR(state->names_params);
    Py_CLEAR(state->names_buffers);
    Py_CLEAR(state->names_modules);
    Py_CLEAR(state->name_getattr);
    Py_CLEAR(state->name_getattribute);
}

int module_clear(PyObject *module) {
    ModuleState *state = state_slot(module);
    if (state == nullptr) return 0;
    for (auto &entry : state->kept) Py_CLEAR(entry.second);
    Py_CLEAR(state->module_getattr);
    Py_CLEAR(state->object_getattribute);
    return 0;
}

void module_free(void *module) {
    ModuleState *&slot = state_slot(static_cast<PyObject *>(module));
    if (slot == nullptr) return;
    release_state(slot);
    delete slot;
    slot = nullptr;
}

int module_exec(PyObject *module) {
    try {
        auto *state = new ModuleState();
        state_slot(module) = state;
        state->module = module;
        state->names_params = check(PyUnicode_InternFromString("_parameters"));
        state->names_buffers = check(PyUnicode_InternFromString("_buffers"));
        state->names_modules = check(PyUnicode_InternFromString("_modules"));
        state->name_getattr = check(PyUnicode_InternFromString("__getattr__"));
        state->name_getattribute = check(PyUnicode_InternFromString("__getattribute__"));
        PyObject *object_getattribute = _PyType_Lookup(&PyBaseObject_Type, state->name_getattribute);
        state->object_getattribute = Py_XNewRef(object_getattribute);
        // A Python module's namespace holds the builtins before its first statement.
        PyObject *builtins = PyEval_GetBuiltins();
        if (builtins != nullptr && PyObject_SetAttrString(module, "__builtins__", builtins) < 0) throw python_error();
        g_spec->exec(module);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
        return -1;
    }
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
    {0, nullptr},
};

}  // namespace

void set_error_from_current_exception() {
    try {
        throw;
    } catch (const python_error &) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (py::error_already_set &e) {
        e.restore();
    } catch (const py::builtin_exception &e) {
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

PyObject *intern(ModuleState &state, const char *literal) {
    auto found = state.names.find(literal);
    if (found != state.names.end()) return found->second;
    PyObject *name = check(PyUnicode_InternFromString(literal));
    state.names.emplace(literal, name);
    return name;
}

void keep(ModuleState &state, const char *key, py::handle value) {
    PyObject *&slot = state.kept[key];
    Py_XSETREF(slot, Py_NewRef(value.ptr()));
}

py::handle kept(ModuleState &state, const char *key) {
    auto found = state.kept.find(key);
    if (found == state.kept.end() || found->second == nullptr) throw std::logic_error(std::string("not kept: ") + key);
    return found->second;
}

void remember_module_class(ModuleState &state, py::handle module_class) {
    PyObject *getattr = nullptr;
    if (PyType_Check(module_class.ptr()))
        getattr = _PyType_Lookup(reinterpret_cast<PyTypeObject *>(module_class.ptr()), state.name_getattr);
    Py_XSETREF(state.module_getattr, Py_XNewRef(getattr));
}

ModuleState &state_of(PyObject *module) {
    ModuleState *state = state_slot(module);
    if (state == nullptr) throw std::logic_error("module state is not initialised");
    return *state;
}

PyObject *module_init(PyModuleDef *def, const ModuleSpec *spec) {
    g_spec = spec;
    def->m_name = spec->name;
    def->m_doc = spec->doc;
    def->m_size = sizeof(ModuleState *);
    def->m_slots = g_slots;
    def->m_traverse = module_traverse;
    def->m_clear = module_clear;
    def->m_free = module_free;
    return PyModuleDef_Init(def);
}

// --- imports ----------------------------------------------------------------

py::object import_statement(PyObject *module, const char *name, py::handle fromlist, int level, bool at_load) {
    // An import statement calls builtins.__import__, so a replaced one is honoured.
    PyObject *globals = check(PyModule_GetDict(module));
    PyObject *builtins = PyEval_GetBuiltins();
    PyObject *import_func = nullptr;
    if (builtins != nullptr) {
        import_func = PyDict_GetItemWithError(builtins, intern(state_of(module), "__import__"));
        if (import_func == nullptr && PyErr_Occurred()) throw python_error();
    }
    if (import_func == nullptr) {
        PyErr_SetString(PyExc_ImportError, "__import__ not found");
        throw python_error();
    }
    py::object func = py::reinterpret_borrow<py::object>(import_func);
    py::object level_obj = py::int_(level);
    py::str name_obj(name);
    // At module level an import statement's locals are the globals; inside a function they are None.
    PyObject *locals = at_load ? globals : Py_None;
    PyObject *args[] = {name_obj.ptr(), globals, locals, fromlist ? fromlist.ptr() : Py_None, level_obj.ptr()};
    return steal(PyObject_Vectorcall(func.ptr(), args, 5, nullptr));
}

namespace {

// The name lookup of `from pkg import name` once pkg is imported: the
// attribute, else a submodule that is imported but not bound on its package.
py::object name_from(py::handle pkg, const char *name) {
    PyObject *value = PyObject_GetAttrString(pkg.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw python_error();
    PyErr_Clear();
    py::object pkg_name = steal(PyObject_GetAttrString(pkg.ptr(), "__name__"));
    py::str full = py::str(pkg_name) + py::str(".") + py::str(name);
    PyObject *modules = PyImport_GetModuleDict();
    value = PyDict_GetItemWithError(modules, full.ptr());
    if (value) return py::reinterpret_borrow<py::object>(value);
    if (PyErr_Occurred()) throw python_error();
    py::object path = py::none();
    PyObject *file = PyObject_GetAttrString(pkg.ptr(), "__file__");
    if (file) path = py::reinterpret_steal<py::object>(file);
    else PyErr_Clear();
    py::str message = path.is_none()
                          ? py::str("cannot import name '{}' from '{}' (unknown location)").format(name, pkg_name)
                          : py::str("cannot import name '{}' from '{}' ({})").format(name, pkg_name, path);
    PyErr_SetImportError(message.ptr(), pkg_name.ptr(), path.ptr());
    throw python_error();
}

}  // namespace

py::object import_module(PyObject *module, const char *dotted, bool at_load) {
    // `import a.b.c as x`: __import__ gives the top package, then each
    // component is taken as `from` would take it.
    py::object current = import_statement(module, dotted, py::none(), 0, at_load);
    std::string rest(dotted);
    size_t dot = rest.find('.');
    while (dot != std::string::npos) {
        size_t next = rest.find('.', dot + 1);
        std::string part = rest.substr(dot + 1, next == std::string::npos ? std::string::npos : next - dot - 1);
        current = name_from(current, part.c_str());
        dot = next;
    }
    return current;
}

std::vector<py::object> import_names(PyObject *module, const char *package, const char *const *names, size_t count,
                                     int level, bool at_load) {
    py::tuple fromlist(count);
    for (size_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(fromlist.ptr(), static_cast<Py_ssize_t>(i), check(PyUnicode_FromString(names[i])));
    py::object pkg = import_statement(module, package, fromlist, level, at_load);
    std::vector<py::object> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) values.push_back(name_from(pkg, names[i]));
    return values;
}

void bind_names(PyObject *module, const char *package, const char *const *names, size_t count, int level) {
    py::tuple fromlist(count);
    for (size_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(fromlist.ptr(), static_cast<Py_ssize_t>(i), check(PyUnicode_FromString(names[i])));
    py::object pkg = import_statement(module, package, fromlist, level, true);
    // Each name is bound as soon as it is found, so a missing one leaves the earlier ones bound.
    for (size_t i = 0; i < count; ++i) set_global(module, names[i], name_from(pkg, names[i]));
}

py::object import_from(PyObject *module, const char *package, const char *name, int level, bool at_load) {
    const char *const names[] = {name};
    return std::move(import_names(module, package, names, 1, level, at_load)[0]);
}

void set_global(PyObject *module, const char *name, py::handle value) {
    check_int(PyObject_SetAttrString(module, name, value.ptr()));
}

py::object module_global(PyObject *module, const char *name) {
    py::str key(name);
    return lookup_global(check(PyModule_GetDict(module)), key.ptr());
}

py::object super_of(Call &call, py::handle self) {
    return kept(call.state(), "super")(call.defining_class(), self);
}

[[noreturn]] void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw python_error();
}

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw python_error();
}

// --- classes ----------------------------------------------------------------

ClassBuilder::ClassBuilder(PyObject *module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name), bases_(std::move(bases)) {
    // The metaclass a class statement would pick: the most derived of the bases' types.
    py::object winner = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    for (py::handle base : bases_) {
        // Held: __subclasscheck__ may reassign the base's __class__.
        py::object base_meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
        int sub = PyObject_IsSubclass(winner.ptr(), base_meta.ptr());
        check_int(sub);
        if (sub) continue;
        int super_ = PyObject_IsSubclass(base_meta.ptr(), winner.ptr());
        check_int(super_);
        if (super_) {
            winner = py::reinterpret_borrow<py::object>(base_meta);
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
                        "the metaclasses of all its bases");
        throw python_error();
    }
    meta_ = winner;
    if (py::hasattr(meta_, "__prepare__")) ns_ = meta_.attr("__prepare__")(name_, bases_);
    else ns_ = py::dict();
    ns_[py::str("__module__")] = py::reinterpret_steal<py::object>(check(PyObject_GetAttrString(module, "__name__")));
    ns_[py::str("__qualname__")] = py::str(name_);
    if (doc) ns_[py::str("__doc__")] = py::str(doc);
}

ClassBuilder &ClassBuilder::annotation(const char *name, const char *hint) {
    if (!annotations_) {
        annotations_ = py::dict();
        ns_[py::str("__annotations__")] = annotations_;
    }
    annotations_[py::str(name)] = py::str(hint);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::handle value) {
    ns_[py::str(name)] = value;
    return *this;
}

ClassBuilder &ClassBuilder::method(const FunctionSpec *spec, py::handle defaults, py::handle kwdefaults) {
    py::object fn = make_function(module_, spec, name_ + "." + spec->name, defaults, kwdefaults);
    functions_.push_back(fn);
    ns_[py::str(spec->name)] = fn;
    return *this;
}

ClassBuilder &ClassBuilder::static_method(const FunctionSpec *spec, py::handle staticmethod_builtin,
                                          py::handle defaults) {
    py::object fn = make_function(module_, spec, name_ + "." + spec->name, defaults);
    functions_.push_back(fn);
    ns_[py::str(spec->name)] = staticmethod_builtin(fn);
    return *this;
}

py::object ClassBuilder::build() {
    py::object cls = meta_(py::str(name_), bases_, ns_);
    for (py::object &fn : functions_) set_defining_class(fn.ptr(), cls.ptr());
    return cls;
}

// --- attribute reads --------------------------------------------------------

namespace {

enum class FastRead { Found, Absent, Unknown };

// self.<name> straight from an nn.Module's tables, when the class keeps
// nn.Module's attribute machinery and neither the type nor the instance has
// the name: the instance dict, then _parameters, _buffers and _modules, as
// nn.Module.__getattr__ looks them up. Unknown means "take the general path".
FastRead fast_module_read(ModuleState &state, py::handle self, PyObject *name, py::object &out) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    if (state.module_getattr == nullptr || _PyType_Lookup(type, name) != nullptr ||
        _PyType_Lookup(type, state.name_getattribute) != state.object_getattribute ||
        _PyType_Lookup(type, state.name_getattr) != state.module_getattr)
        return FastRead::Unknown;
    PyObject *raw_dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (raw_dict == nullptr) throw python_error();
    py::object dict = py::reinterpret_steal<py::object>(raw_dict);
    if (!PyDict_CheckExact(raw_dict)) return FastRead::Unknown;
    PyObject *value = PyDict_GetItemWithError(raw_dict, name);
    if (value) {
        out = py::reinterpret_borrow<py::object>(value);
        return FastRead::Found;
    }
    if (PyErr_Occurred()) throw python_error();
    for (PyObject *table_name : {state.names_params, state.names_buffers, state.names_modules}) {
        PyObject *found_table = PyDict_GetItemWithError(raw_dict, table_name);
        if (found_table == nullptr) {
            if (PyErr_Occurred()) throw python_error();
            continue;
        }
        // Held: a key's __eq__ in the lookup below may drop it from the instance.
        py::object table_ref = py::reinterpret_borrow<py::object>(found_table);
        PyObject *table = table_ref.ptr();
        // nn.Module keeps its tables in OrderedDicts, whose C lookups agree
        // with `in` and `[]`; any other mapping takes the general path.
        if (!PyDict_CheckExact(table) && !PyODict_CheckExact(table)) return FastRead::Unknown;
        value = PyDict_GetItemWithError(table, name);
        if (value) {
            out = py::reinterpret_borrow<py::object>(value);
            return FastRead::Found;
        }
        if (PyErr_Occurred()) throw python_error();
    }
    return FastRead::Absent;
}

}  // namespace

py::object module_attr(ModuleState &state, py::handle self, PyObject *name) {
    py::object value;
    if (fast_module_read(state, self, name, value) == FastRead::Found) return value;
    // Also for an absent name: nn.Module.__getattr__ raises its own AttributeError.
    return steal(PyObject_GetAttr(self.ptr(), name));
}

py::object module_attr_or_none(ModuleState &state, py::handle self, PyObject *name) {
    py::object value;
    switch (fast_module_read(state, self, name, value)) {
        case FastRead::Found: return value;
        case FastRead::Absent: return py::none();
        case FastRead::Unknown: break;
    }
    PyObject *result = nullptr;
    if (lookup_attr(self.ptr(), name, &result)) return py::reinterpret_steal<py::object>(result);
    return py::none();
}

std::string str_of(py::handle obj) { return std::string(py::str(obj)); }

py::object shape_tuple(py::handle obj) {
    py::object shape = steal(PyObject_GetAttrString(obj.ptr(), "shape"));
    return steal(PySequence_Tuple(shape.ptr()));
}

py::object int_of(py::handle obj) {
    py::object value = steal(PyNumber_Long(obj.ptr()));
    if (PyLong_CheckExact(value.ptr())) return value;
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), value.ptr()));
}

}  // namespace nrt
