// The pair normaliser _to_2tuple_int: stride and padding settings of the
// ghost convolutions, and of their IR nodes on import, as pairs of ints.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

py::object to_2tuple_int(Call &c) {
    py::handle value = c[0];
    py::handle int_type = reinterpret_cast<PyObject *>(&PyLong_Type);
    py::handle list_type = reinterpret_cast<PyObject *>(&PyList_Type);
    py::handle tuple_type = reinterpret_cast<PyObject *>(&PyTuple_Type);
    if (nrt::is_instance(value, int_type)) {
        py::object first = nrt::int_of(value);
        return py::make_tuple(first, nrt::int_of(value));
    }
    if (nrt::is_instance(value, tuple_type) || nrt::is_instance(value, list_type)) {
        Py_ssize_t n = nrt::length(value);
        if (n != 2) nrt::raise(PyExc_ValueError, py::str("Expected 2 values, got {}").format(n));
        py::object first = nrt::int_of(nrt::item(value, 0));
        return py::make_tuple(first, nrt::int_of(nrt::item(value, 1)));
    }
    if (nrt::has_attr(value, c.name("tolist"))) {
        py::object data = nrt::call(nrt::getattr(value, c.name("tolist")));
        if (nrt::is_instance(data, int_type)) {
            py::object first = nrt::int_of(data);
            return py::make_tuple(first, nrt::int_of(data));
        }
        if (nrt::is_instance(data, list_type) && nrt::length(data) == 2) {
            py::object first = nrt::int_of(nrt::item(data, 0));
            return py::make_tuple(first, nrt::int_of(nrt::item(data, 1)));
        }
    }
    // type(value).__name__, the class held while its name is read.
    py::object type_name = nrt::getattr(py::type::of(value), c.name("__name__"));
    nrt::raise(PyExc_TypeError, py::str("Expected int or length-2 iterable, got {}").format(type_name));
}

const nrt::FunctionSpec kTo2TupleInt{
    "_to_2tuple_int",
    "Return ``value`` as a pair of ints.\n\n"
    "Accepts an int (bool included), a tuple or list of two elements, or an\n"
    "object whose ``tolist()`` gives an int or a list of two elements; each\n"
    "element goes through int(). A tuple or list of another length raises\n"
    "ValueError, anything else TypeError.",
    {{"value", Kind::Any, false, "Union[int, Tuple[int, int], List[int], np.ndarray]"}},
    "Tuple[int, int]", to_2tuple_int};

}  // namespace

void define_to_2tuple_int(PyObject *module) {
    nrt::set_global(module, "_to_2tuple_int", nrt::make_function(module, &kTo2TupleInt, "_to_2tuple_int"));
}

}  // namespace graph_import
