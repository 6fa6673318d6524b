// Error helpers: C++ exceptions to Python errors, and raise statements.
#include "runtime/errors.hpp"

#include <new>

namespace nrt {

// Moves errors from the interpreter into C++ exceptions and back. The constructor takes the
// pending error away, the raise helpers set one and throw at once, and
// set_error_from_current_exception makes the exception being handled pending again at the C
// boundary. A python_error must therefore be made right after the failing C API call, before
// another call can replace the error.
python_error::python_error() {
    // Taken as it stands, unnormalised before 3.12, so that holding it changes nothing.
#if PY_VERSION_HEX >= 0x030C0000
    value_ = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    type_ = py::reinterpret_steal<py::object>(type);
    value_ = py::reinterpret_steal<py::object>(value);
    traceback_ = py::reinterpret_steal<py::object>(traceback);
#endif
}

// Gives the held references away, so it works once: a second call finds nothing held and sets the
// SystemError.
void python_error::restore() {
#if PY_VERSION_HEX >= 0x030C0000
    if (value_) {
        PyErr_SetRaisedException(value_.release().ptr());
        return;
    }
#else
    if (type_) {
        PyErr_Restore(type_.release().ptr(), value_.release().ptr(), traceback_.release().ptr());
        return;
    }
#endif
    PyErr_SetString(PyExc_SystemError, "error return without exception set");
}

// Call it from inside a catch block, since the bare throw ends the program when no exception is
// being handled. The more specific types are caught before std::exception, which would otherwise
// reduce them to a SystemError with their text.
void set_error_from_current_exception() {
    try {
        throw;
    } catch (python_error &e) {
        e.restore();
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
    // SetCause steals a reference, and cause is borrowed, so it gets an extra one here.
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
