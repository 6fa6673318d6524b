// How errors cross between the C API, pybind11 and C++.
//
// Code that runs inside a function body or a module exec step may throw
// pybind11 exceptions or set a Python error and throw nrt::python_error. Both
// take the pending error out of the interpreter when they are made and hold
// the very exception object (so errors propagate unchanged); nothing is
// pending while C++ unwinds, so destructors on the way may run any C API
// call. The wrappers turn every C++ exception back into a Python exception
// at the C boundary (set_error_from_current_exception); nothing escapes into
// the interpreter.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <string>

namespace py = pybind11;

namespace nrt {

// Thrown after a Python error has been set with the C API: takes that error
// out of the interpreter, and restore() sets it pending again.
class python_error {
public:
    python_error();
    // Sets the held error pending again; a SystemError if none was pending
    // when this was thrown.
    void restore();

private:
#if PY_VERSION_HEX >= 0x030C0000
    py::object value_;
#else
    py::object type_, value_, traceback_;
#endif
};

// Throws python_error when a C API call signalled failure.
inline PyObject *check(PyObject *result) {
    if (result == nullptr) throw python_error();
    return result;
}
inline py::object steal(PyObject *result) { return py::reinterpret_steal<py::object>(check(result)); }
inline py::object borrow(PyObject *result) { return py::reinterpret_borrow<py::object>(check(result)); }
inline void check_int(int status) {
    if (status < 0) throw python_error();
}

// Sets the Python error for whatever C++ exception is in flight.
void set_error_from_current_exception();

// raise <type>(message)
[[noreturn]] void raise(PyObject *type, py::handle message);
[[noreturn]] void raise(PyObject *type, const std::string &message);
// raise <type>(message) from cause
[[noreturn]] void raise_from(PyObject *type, py::handle message, py::handle cause);

// Raises the TypeError of a typed result or local: "Expected %s, got %.200s".
[[noreturn]] void raise_expected(const char *expected, py::handle got);
// Exact-type check of a typed result or local (None allowed when optional).
py::object expect_exact(py::handle value, PyTypeObject *type, const char *expected, bool optional = false);

}  // namespace nrt
