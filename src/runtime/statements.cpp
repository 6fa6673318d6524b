// Python statements: with, try/except/finally, and the exception being handled.
#include "runtime/statements.hpp"

#include "runtime/detail/module_state.hpp"
#include "runtime/ops.hpp"

namespace nrt {

PendingError PendingError::fetch() {
    PendingError p;
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *value = PyErr_GetRaisedException();
    if (value == nullptr) return p;
    p.value = py::reinterpret_steal<py::object>(value);
    p.type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(value)));
    p.traceback = py::reinterpret_steal<py::object>(PyException_GetTraceback(value));
#else
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    p.type = py::reinterpret_steal<py::object>(t);
    p.value = py::reinterpret_steal<py::object>(v);
    p.traceback = py::reinterpret_steal<py::object>(tb);
#endif
    return p;
}

bool PendingError::matches(PyObject *exception_type) const {
    return type && PyErr_GivenExceptionMatches(type.ptr(), exception_type);
}

[[noreturn]] void PendingError::restore() {
#if PY_VERSION_HEX >= 0x030C0000
    type = py::object();
    traceback = py::object();
    PyErr_SetRaisedException(value.release().ptr());
#else
    PyErr_Restore(type.release().ptr(), value.release().ptr(), traceback.release().ptr());
#endif
    throw python_error();
}

Handling::Handling(const PendingError &p) {
    saved_ = py::reinterpret_steal<py::object>(PyErr_GetHandledException());
    PyErr_SetHandledException(p.value.ptr());
}

Handling::~Handling() { PyErr_SetHandledException(saved_.ptr()); }

void try_except(const std::function<void()> &body, PyObject *exception_type,
                const std::function<void(const PendingError &)> &handler) {
    if (run_catching(body)) return;
    PendingError error = PendingError::fetch();
    if (!error.matches(exception_type)) error.restore();
    Handling handling(error);
    handler(error);
}

void try_finally(const std::function<void()> &body, const std::function<void()> &cleanup) {
    if (run_catching(body)) {
        cleanup();
        return;
    }
    PendingError error = PendingError::fetch();
    {
        Handling handling(error);
        cleanup();
    }
    error.restore();
}

namespace {

// A special method looked up on the type and bound to the instance, as the
// interpreter does for `with`; an empty object when the type lacks it.
py::object lookup_special(py::handle obj, PyObject *name) {
    // The special-method lookup of the interpreter: on the type's MRO only,
    // which no public call does without also consulting the metaclass.
    // Held while __get__ runs: it may delete the attribute from the type.
    py::object descr = py::reinterpret_borrow<py::object>(_PyType_Lookup(Py_TYPE(obj.ptr()), name));
    if (!descr) return py::object();
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    if (get == nullptr) return descr;
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(obj.ptr())));
    return steal(get(descr.ptr(), obj.ptr(), type.ptr()));
}

}  // namespace

void with_block(ModuleState &state, py::handle manager, const std::function<void()> &body) {
    py::object enter = lookup_special(manager, intern(state, "__enter__"));
    if (!enter) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     Py_TYPE(manager.ptr())->tp_name);
        throw python_error();
    }
    py::object exit = lookup_special(manager, intern(state, "__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw python_error();
    }
    steal(PyObject_CallNoArgs(enter.ptr()));
    if (run_catching(body)) {
        exit(py::none(), py::none(), py::none());
        return;
    }
    // __exit__ runs while the exception is being handled, and so does the
    // truth of its result (an error from __bool__ gets it as context); unless
    // that is true the very exception object leaves the block.
    PendingError error = PendingError::fetch();
    bool suppress;
    {
        Handling handling(error);
        py::object traceback = error.traceback ? error.traceback : py::none();
        suppress = truth(exit(error.type, error.value, traceback));
    }
    if (suppress) return;
    error.restore();
}

void for_each(py::handle iterable, const std::function<void(py::handle)> &body) {
    py::object iter = steal(PyObject_GetIter(iterable.ptr()));
    while (PyObject *raw = PyIter_Next(iter.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        body(item);
    }
    if (PyErr_Occurred()) throw python_error();
}

}  // namespace nrt
