// The pair normaliser _to_2tuple_int: stride and padding settings of the
// ghost convolutions, and of their IR nodes on import, as pairs of ints.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// (int(first), int(second)), the first converted before the second is read.
py::object int_pair(py::handle first, py::handle second) {
    py::object a = nrt::int_of(first);
    py::object b = nrt::int_of(second);
    return py::make_tuple(a, b);
}

// (int(value[0]), int(value[1])), each item read just before its conversion.
py::object int_pair_of_items(py::handle value) {
    py::object a = nrt::int_of(nrt::item(value, 0));
    py::object b = nrt::int_of(nrt::item(value, 1));
    return py::make_tuple(a, b);
}

constexpr nrt::Param kTo2TupleIntParams[] = {
    {"value", Kind::Any, false, "Union[int, Tuple[int, int], List[int], np.ndarray]"}};

py::object to_2tuple_int(Call &c) {
    constexpr size_t kValue = nrt::position(kTo2TupleIntParams, "value");
    py::handle value = c[kValue];
    using nrt::Builtin;
    if (nrt::is_instance(value, Builtin::Int)) return int_pair(value, value);
    if (nrt::is_instance(value, Builtin::Tuple) || nrt::is_instance(value, Builtin::List)) {
        Py_ssize_t n = nrt::length(value);
        if (n != 2) nrt::raise(PyExc_ValueError, nrt::format("Expected 2 values, got {}", {py::int_(n)}));
        return int_pair_of_items(value);
    }
    if (nrt::has_attr(value, c.name("tolist"))) {
        py::object data = nrt::call_method(value, c.name("tolist"));
        if (nrt::is_instance(data, Builtin::Int)) return int_pair(data, data);
        if (nrt::is_instance(data, Builtin::List) && nrt::length(data) == 2) return int_pair_of_items(data);
    }
    // type(value).__name__, the class held while its name is read.
    py::object type_name = nrt::getattr(py::type::of(value), c.name("__name__"));
    nrt::raise(PyExc_TypeError, nrt::format("Expected int or length-2 iterable, got {}", {type_name}));
}

const nrt::FunctionSpec kTo2TupleInt{
    "_to_2tuple_int",
    "Return ``value`` as a pair of ints.\n\n"
    "Accepts an int (bool included), a tuple or list of two elements, or an\n"
    "object whose ``tolist()`` gives an int or a list of two elements; each\n"
    "element goes through int(). A tuple or list of another length raises\n"
    "ValueError, anything else TypeError.",
    kTo2TupleIntParams, "Tuple[int, int]", to_2tuple_int};

}  // namespace

void define_to_2tuple_int(PyObject *module) {
    nrt::set_global(module, "_to_2tuple_int", nrt::make_function(module, &kTo2TupleInt, "_to_2tuple_int"));
}

}  // namespace graph_import
