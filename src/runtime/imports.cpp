// Import statements, through builtins.__import__ as the interpreter runs them.
#include "runtime/imports.hpp"

#include "runtime/detail/module_state.hpp"

#include <string>

namespace nrt {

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

// The fromlist of `from package import a, b, ...`.
py::tuple fromlist_of(const char *const *names, size_t count) {
    py::tuple fromlist(count);
    for (size_t i = 0; i < count; ++i)
        PyTuple_SET_ITEM(fromlist.ptr(), static_cast<Py_ssize_t>(i), check(PyUnicode_FromString(names[i])));
    return fromlist;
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
    py::object pkg = import_statement(module, package, fromlist_of(names, count), level, at_load);
    std::vector<py::object> values;
    values.reserve(count);
    for (size_t i = 0; i < count; ++i) values.push_back(name_from(pkg, names[i]));
    return values;
}

void bind_names(PyObject *module, const char *package, const char *const *names, size_t count, int level) {
    py::object pkg = import_statement(module, package, fromlist_of(names, count), level, true);
    // Each name is bound as soon as it is found, so a missing one leaves the earlier ones bound.
    for (size_t i = 0; i < count; ++i) set_global(module, names[i], name_from(pkg, names[i]));
}

py::object import_from(PyObject *module, const char *package, const char *name, int level, bool at_load) {
    const char *const names[] = {name};
    return std::move(import_names(module, package, names, 1, level, at_load)[0]);
}

}  // namespace nrt
