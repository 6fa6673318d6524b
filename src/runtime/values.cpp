// Small pieces of the interpreter's own statement semantics that bodies need:
// tuple unpacking and comparison operators.
#include "runtime/runtime.hpp"

#include <functional>

namespace nrt {

// Carries out tuple unpacking, attribute and item lookup, comparison and the with statement
// directly on the C API. A Python error travels as the interpreter's pending error together with a
// C++ throw. with_block turns that round: run_catching makes the body's exception pending,
// PendingError::fetch takes it out, Handling makes it the current one while __exit__ runs, and
// restore raises it again unless it was suppressed. unpack reads exact tuples and lists of the
// right size in place and sends everything else through the iterator protocol.
std::vector<py::object> unpack(py::handle value, size_t count) {
    PyObject *obj = value.ptr();
    std::vector<py::object> items;
    items.reserve(count);
    // Only exact types qualify, since a subclass may define its own __iter__, which must run. A
    // wrong size falls through, so the iterator path below raises the count error.
    if (PyTuple_CheckExact(obj) && static_cast<size_t>(PyTuple_GET_SIZE(obj)) == count) {
        for (size_t i = 0; i < count; ++i) items.push_back(borrow(PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(i))));
        return items;
    }
    if (PyList_CheckExact(obj) && static_cast<size_t>(PyList_GET_SIZE(obj)) == count) {
        for (size_t i = 0; i < count; ++i) items.push_back(borrow(PyList_GET_ITEM(obj, static_cast<Py_ssize_t>(i))));
        return items;
    }
    PyObject *raw_iter = PyObject_GetIter(obj);
    if (raw_iter == nullptr) {
        // A TypeError raised inside an object's own __iter__ passes unchanged, because its type
        // has tp_iter set; only objects with no way to iterate get the unpacking message.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        throw python_error();
    }
    py::object iter = py::reinterpret_steal<py::object>(raw_iter);
    for (size_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(raw_iter);
        // Null means either exhausted or failed, and only the error indicator tells them apart.
        // With count 3 and two items, the third pass has i == 2 and reports "expected 3, got 2".
        if (item == nullptr) {
            if (PyErr_Occurred()) throw python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            throw python_error();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One fetch beyond count proves the iterator is exhausted. At most count + 1 items are
    // consumed, so an endless generator fails instead of hanging.
    PyObject *extra = PyIter_Next(raw_iter);
    if (extra == nullptr) {
        if (PyErr_Occurred()) throw python_error();
        return items;
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    // Newer interpreters also give the size of a list, tuple or dict.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj)) {
        Py_ssize_t size = PyDict_CheckExact(obj) ? PyDict_GET_SIZE(obj) : Py_SIZE(obj);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", count, size);
        throw python_error();
    }
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    throw python_error();
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    std::vector<py::object> items = unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name, result);
#else
    int found = _PyObject_LookupAttr(obj, name, result);
#endif
    check_int(found);
    return found;
}

bool has_attr(py::handle obj, py::handle name) {
    PyObject *value = nullptr;
    int found = lookup_attr(obj.ptr(), name.ptr(), &value);
    // value stays null when the attribute is absent; when found, it is a new reference that must
    // be dropped here.
    Py_XDECREF(value);
    return found == 1;
}

py::object item(py::handle obj, Py_ssize_t index) {
    py::object key = steal(PyLong_FromSsize_t(index));
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

bool compare(py::handle a, py::handle b, int op) {
    // The operator runs even when a and b are the same object, so a NaN compared with itself by
    // Py_EQ gives false. The result may be any object, and taking its truth can fail too.
    py::object result = steal(PyObject_RichCompare(a.ptr(), b.ptr(), op));
    int truth = PyObject_IsTrue(result.ptr());
    check_int(truth);
    return truth != 0;
}

bool compare(py::handle a, long b, int op) { return compare(a, py::int_(b), op); }

PendingError PendingError::fetch() {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    // The fetched value may be null or not yet an exception instance; normalising makes it one,
    // which attaching the traceback requires.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    PendingError p;
    p.type = py::reinterpret_steal<py::object>(t);
    p.value = py::reinterpret_steal<py::object>(v);
    p.traceback = py::reinterpret_steal<py::object>(tb);
    return p;
}

[[noreturn]] void PendingError::restore() {
    // PyErr_Restore takes over all three references, leaving this object empty, so an error can be
    // restored only once.
    PyErr_Restore(type.release().ptr(), value.release().ptr(), traceback.release().ptr());
    throw python_error();
}

Handling::Handling(const PendingError &p) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    // PyErr_SetExcInfo steals its arguments, hence the extra references: p keeps its own for a
    // later restore. The saved triple is owned here until the destructor hands it back.
    PyErr_SetExcInfo(p.type.inc_ref().ptr(), p.value.inc_ref().ptr(), p.traceback.inc_ref().ptr());
}

Handling::~Handling() { PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_); }

namespace {

// A special method looked up on the type and bound to the instance, as the
// interpreter does for `with`; an empty object when the type lacks it.
py::object lookup_special(py::handle obj, PyObject *name) {
    // Held while __get__ runs: it may delete the attribute from the type.
    py::object descr = py::reinterpret_borrow<py::object>(_PyType_Lookup(Py_TYPE(obj.ptr()), name));
    if (!descr) return py::object();
    descrgetfunc get = Py_TYPE(descr.ptr())->tp_descr_get;
    // A class attribute without __get__ is used unbound, so calling it passes no instance.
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
    // Looked up before __enter__ is called, so a manager lacking __exit__ fails without having
    // been entered.
    py::object exit = lookup_special(manager, intern(state, "__exit__"));
    if (!exit) {
        PyErr_Format(PyExc_TypeError,
                     "'%.200s' object does not support the context manager protocol (missed __exit__ method)",
                     Py_TYPE(manager.ptr())->tp_name);
        throw python_error();
    }
    // An error from __enter__ leaves at once, without __exit__ being called.
    steal(PyObject_CallNoArgs(enter.ptr()));
    if (run_catching(body)) {
        // This call is outside run_catching, so an error it raises propagates and __exit__ is not
        // called a second time.
        exit(py::none(), py::none(), py::none());
        return;
    }
    // __exit__ runs while the exception is being handled; unless it returns
    // true the very exception object leaves the block.
    PendingError error = PendingError::fetch();
    py::object suppress;
    {
        Handling handling(error);
        py::object traceback = error.traceback ? error.traceback : py::none();
        suppress = exit(error.type, error.value, traceback);
    }
    int truth = PyObject_IsTrue(suppress.ptr());
    check_int(truth);
    if (truth) return;
    error.restore();
}

}  // namespace nrt
