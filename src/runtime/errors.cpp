// Error helpers: C++ exceptions to Python errors, and raise statements.
#include "runtime/errors.hpp"

#include <new>

namespace nrt {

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

[[noreturn]] void raise(PyObject *type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw python_error();
}

[[noreturn]] void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw python_error();
}

[[noreturn]] void raise_from(PyObject *type, py::handle message, py::handle cause) {
    py::object error = steal(PyObject_CallOneArg(type, message.ptr()));
    PyException_SetCause(error.ptr(), Py_NewRef(cause.ptr()));
    PyErr_SetObject(type, error.ptr());
    throw python_error();
}

[[noreturn]] void raise_expected(const char *expected, py::handle got) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got.ptr())->tp_name);
    throw python_error();
}

py::object expect_exact(py::handle value, PyTypeObject *type, const char *expected, bool optional) {
    if (Py_IS_TYPE(value.ptr(), type) || (optional && value.is_none()))
        return py::reinterpret_borrow<py::object>(value);
    raise_expected(expected, value);
}

}  // namespace nrt
