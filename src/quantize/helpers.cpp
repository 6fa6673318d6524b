// Statement-level semantics that the bodies need and pybind11 does not give:
// `with`, and argument conversions.
#include "quantize/quantize.hpp"

#include <climits>

namespace quantize {

namespace {

// A special method looked up on the type and bound to the instance, as the
// interpreter does for `with`; an empty object when the type lacks it.
py::object lookup_special(py::handle obj, PyObject *name) {
    // The lookup goes to the type, so an __enter__ set on the instance is ignored. The result is
    // borrowed, and the later bind turns it into a new reference.
    PyObject *descr = _PyType_Lookup(Py_TYPE(obj.ptr()), name);
    if (descr == nullptr) return py::object();
    descrgetfunc get = Py_TYPE(descr)->tp_descr_get;
    if (get == nullptr) return py::reinterpret_borrow<py::object>(descr);
    return nrt::steal(get(descr, obj.ptr(), reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr()))));
}

}  // namespace

// Both methods are found before __enter__ is called, so a manager without __exit__ raises
// TypeError with nothing entered. An exception from __enter__ leaves without a call to __exit__,
// and the value __enter__ returns is dropped.
void with_block(nrt::ModuleState &state, py::handle manager, const std::function<void()> &body) {
    py::object enter = lookup_special(manager, nrt::intern(state, "__enter__"));
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nrt::python_error();
    }
    py::object exit = lookup_special(manager, nrt::intern(state, "__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw nrt::python_error();
    }
    nrt::steal(PyObject_CallNoArgs(enter.ptr()));
    try {
        body();
    } catch (...) {
        // Hold the exception itself, so that it leaves exactly as raised.
        nrt::set_error_from_current_exception();
        // Takes the pending error back out of the interpreter, because __exit__ must be called
        // with none set, and supplies the type, value and traceback to hand over.
        py::error_already_set error;
        py::object tb = error.trace() ? error.trace() : py::none();
        py::object suppress = exit(error.type(), error.value(), tb);
        // A true result swallows the error and the caller goes on after the block; a false one
        // lets the error travel on. If __exit__ raises, its own exception leaves instead.
        if (truth(suppress)) return;
        throw error;
    }
    exit(py::none(), py::none(), py::none());
}

py::object int_arg(const char *name, py::handle value) { return nrt::convert_kind(name, Kind::Int, value); }

double real_arg(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is both a legal value and the failure mark, so the pending error decides.
    if (result == -1.0 && PyErr_Occurred()) throw nrt::python_error();
    return result;
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    nrt::check_int(result);
    return result != 0;
}

// Clamps to plus or minus 2**40, so an int of any size can be compared as a C++ integer: 2**70
// overflows and gives 2**40, -2**50 gives -2**40, and 8 stays 8. An exact int is expected.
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

// Exact ints are compared in C++. Other objects go through their own >=, whose result need not be
// a bool and is therefore tested for truth.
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
    // The fallback covers a name that is absent. A name mapped to None in a plain dict yields
    // None, which then goes to _get_bits.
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
    // PyIter_Next returns null both at the end and on failure; without this check a failed
    // iteration would pass for a finished walk.
    if (PyErr_Occurred()) throw nrt::python_error();
}

}  // namespace quantize
