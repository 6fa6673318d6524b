// The fast attribute read of nn.Module instances.
#include "runtime/module.hpp"

#include "runtime/detail/module_state.hpp"
#include "runtime/ops.hpp"

namespace nrt {

namespace {

enum class FastRead { Found, Absent, Unknown };

// self.<name> straight from an nn.Module's tables, when the class keeps
// nn.Module's attribute machinery and neither the type nor the instance has
// the name: the instance dict, then _parameters, _buffers and _modules, as
// nn.Module.__getattr__ looks them up. Unknown means "take the general path".
FastRead fast_module_read(ModuleState &state, py::handle self, PyObject *name, py::object &out) {
    PyTypeObject *type = Py_TYPE(self.ptr());
    // _PyType_Lookup: the MRO-only lookup with the type cache; no public call does it (hot path).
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

py::object module_attr(ModuleState &state, py::handle self, py::handle name) {
    py::object value;
    if (fast_module_read(state, self, name.ptr(), value) == FastRead::Found) return value;
    // Also for an absent name: nn.Module.__getattr__ raises its own AttributeError.
    return steal(PyObject_GetAttr(self.ptr(), name.ptr()));
}

py::object module_attr_or_none(ModuleState &state, py::handle self, py::handle name) {
    py::object value;
    switch (fast_module_read(state, self, name.ptr(), value)) {
        case FastRead::Found: return value;
        case FastRead::Absent: return py::none();
        case FastRead::Unknown: break;
    }
    PyObject *result = nullptr;
    if (lookup_attr(self.ptr(), name.ptr(), &result)) return py::reinterpret_steal<py::object>(result);
    return py::none();
}

}  // namespace nrt
