// Argument conversions that the bodies make themselves.
#include "quantize/module.hpp"

#include <climits>

namespace quantize {

py::object int_arg(const char *name, py::handle value) { return nrt::convert_kind(name, Kind::Int, value); }

double real_arg(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    if (result == -1.0 && PyErr_Occurred()) throw nrt::python_error();
    return result;
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    nrt::check_int(result);
    return result != 0;
}

long long width_of(py::handle exact_int) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(exact_int.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nrt::python_error();
    constexpr long long kFar = 1LL << 40;
    if (overflow > 0 || value > kFar) return kFar;
    if (overflow < 0 || value < -kFar) return -kFar;
    return value;
}

long long shift_one(long long n) {
    if (n < 0) nrt::raise(PyExc_ValueError, "negative shift count");
    return 1LL << n;
}

bool at_least_32(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) return width_of(value) >= 32;
    py::int_ thirty_two(32);
    return truth(nrt::steal(PyObject_RichCompare(value.ptr(), thirty_two.ptr(), Py_GE)));
}

py::object per_node_map(Call &c, py::handle config) {
    py::object value = nrt::steal(PyObject_GetAttr(config.ptr(), c.name("per_node_precision").ptr()));
    if (truth(value)) return value;
    return py::dict();
}

py::object assign_precision(Call &c, py::handle per_node, py::handle config, py::handle name, py::handle module) {
    py::object get = per_node.attr(c.name("get"));
    py::object fallback = config.attr(c.name("default_precision"));
    py::object precision = nrt::steal(PyObject_CallFunctionObjArgs(get.ptr(), name.ptr(), fallback.ptr(), nullptr));
    py::object bits = nrt::steal(PyObject_CallOneArg(c.global("_get_bits").ptr(), precision.ptr()));
    nrt::check_int(PyObject_SetAttr(module.ptr(), c.name("_norlet_precision").ptr(), precision.ptr()));
    py::object accumulator = config.attr(c.name("accumulator_bits"));
    nrt::check_int(PyObject_SetAttr(module.ptr(), c.name("_norlet_accumulator_bits").ptr(), accumulator.ptr()));
    return bits;
}

void for_each_named_module(Call &c, py::handle model, const std::function<void(py::handle, py::handle)> &fn) {
    py::object modules = nrt::steal(PyObject_CallMethodNoArgs(model.ptr(), c.name("named_modules").ptr()));
    py::object iter = nrt::steal(PyObject_GetIter(modules.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        auto pair = unpack_pair(item);
        fn(pair.first, pair.second);
    }
    if (PyErr_Occurred()) throw nrt::python_error();
}

}  // namespace quantize
