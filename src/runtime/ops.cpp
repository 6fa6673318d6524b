// Python's expression semantics on object handles, in the order of ops.hpp.
#include "runtime/ops.hpp"

#include <stdexcept>

namespace nrt {

// --- truth and isinstance --------------------------------------------------------

bool truth(py::handle value) {
    // A failed __bool__ or __len__ returns -1. It goes through check_int before the conversion to
    // bool, because -1 != 0 would otherwise read as true.
    int result = PyObject_IsTrue(value.ptr());
    check_int(result);
    return result != 0;
}

py::handle builtin_type(Builtin type) {
    // The start value is also the answer for a value that has no case in the switch: such a type
    // resolves to object.
    PyTypeObject *found = &PyBaseObject_Type;
    switch (type) {
        case Builtin::Int: found = &PyLong_Type; break;
        case Builtin::Float: found = &PyFloat_Type; break;
        case Builtin::Bool: found = &PyBool_Type; break;
        case Builtin::Str: found = &PyUnicode_Type; break;
        case Builtin::Tuple: found = &PyTuple_Type; break;
        case Builtin::List: found = &PyList_Type; break;
        case Builtin::Dict: found = &PyDict_Type; break;
    }
    // These are static type objects of the interpreter, so the handle is borrowed and the caller
    // has nothing to release.
    return reinterpret_cast<PyObject *>(found);
}

bool is_instance(py::handle obj, py::handle cls) {
    // cls may also be a tuple of classes or a class whose metaclass defines __instancecheck__, so
    // Python code can run here and raise.
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    check_int(result);
    return result != 0;
}

// The interpreter's own test: the exact type, a subtype, then __class__.
bool is_instance(py::handle obj, Builtin type) { return is_instance(obj, builtin_type(type)); }

// --- attributes -----------------------------------------------------------------

py::object getattr(py::handle obj, py::handle name) { return steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

void setattr(py::handle obj, py::handle name, py::handle value) {
    check_int(PyObject_SetAttr(obj.ptr(), name.ptr(), value.ptr()));
}

// A stored None and a missing attribute give the same result; a caller that must tell them apart
// needs lookup_attr or has_attr.
py::object getattr_or_none(py::handle obj, py::handle name) {
    PyObject *result = nullptr;
    if (lookup_attr(obj.ptr(), name.ptr(), &result)) return py::reinterpret_steal<py::object>(result);
    return py::none();
}

// Returns 1 with a new reference in *result, which the caller must take over, or 0 with *result
// null when the attribute is missing. Only AttributeError counts as missing; any other error
// leaves through check_int.
int lookup_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj, name, result);
#else
    // The same call, private before 3.13; the public getattr would raise and clear.
    int found = _PyObject_LookupAttr(obj, name, result);
#endif
    check_int(found);
    return found;
}

bool has_attr(py::handle obj, py::handle name) {
    // The lookup really fetches the value, so a property getter runs. The reference obtained is
    // dropped at once, and value is still null when nothing was found, hence the X form of the
    // decref.
    PyObject *value = nullptr;
    int found = lookup_attr(obj.ptr(), name.ptr(), &value);
    Py_XDECREF(value);
    return found == 1;
}

// --- items, containers and unpacking ---------------------------------------------

py::object item(py::handle obj, Py_ssize_t index) {
    // The index travels as a Python int through the general subscript, so a dict is searched for
    // that key and a __getitem__ written in Python receives -1 unchanged. sequence_item uses the
    // sequence protocol instead, which adds the length to a negative index first.
    py::object key = steal(PyLong_FromSsize_t(index));
    return steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

py::object item(py::handle obj, py::handle key) { return steal(PyObject_GetItem(obj.ptr(), key.ptr())); }

void set_item(py::handle obj, py::handle key, py::handle value) {
    check_int(PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()));
}

// A null step stands for None, so this is start:stop without a step.
py::object slice(py::handle start, py::handle stop) { return steal(PySlice_New(start.ptr(), stop.ptr(), nullptr)); }

py::object sequence_item(py::handle obj, Py_ssize_t index) { return steal(PySequence_GetItem(obj.ptr(), index)); }

py::object sequence_slice(py::handle obj, Py_ssize_t start, Py_ssize_t stop) {
    return steal(PySequence_GetSlice(obj.ptr(), start, stop));
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t size = PyObject_Size(obj.ptr());
    // A length is never negative, so a negative result can only mean that an exception is set.
    if (size < 0) throw python_error();
    return size;
}

bool contains(py::handle container, py::handle value) {
    // The container comes first here, the reverse of the written order in `value in container`.
    int found = PySequence_Contains(container.ptr(), value.ptr());
    check_int(found);
    return found != 0;
}

void set_add(py::handle set, py::handle value) { check_int(PySet_Add(set.ptr(), value.ptr())); }
// The C call works on the list storage directly, so an append method overridden in a subclass of
// list is not called.
void list_append(py::handle list, py::handle value) { check_int(PyList_Append(list.ptr(), value.ptr())); }

std::vector<py::object> unpack(py::handle value, size_t count) {
    PyObject *obj = value.ptr();
    std::vector<py::object> items;
    items.reserve(count);
    // Only exact tuples and lists take the short paths, since a subclass may define its own
    // __iter__. A wrong size falls through as well, so that the iterator path below is the one
    // place that raises the count errors.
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
        // The message is replaced only when the type offers no iteration at all: unpacking 5 gives
        // "cannot unpack non-iterable int object". A TypeError raised inside an existing __iter__
        // keeps its own text.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj)->tp_iter == nullptr && !PySequence_Check(obj)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(obj)->tp_name);
        }
        throw python_error();
    }
    py::object iter = py::reinterpret_steal<py::object>(raw_iter);
    for (size_t i = 0; i < count; ++i) {
        PyObject *item = PyIter_Next(raw_iter);
        // Null means either exhaustion or an error, and only the error indicator tells which. On
        // exhaustion i is the number of items received: with count 3 and two values the loop stops
        // at i == 2, giving "expected 3, got 2".
        if (item == nullptr) {
            if (PyErr_Occurred()) throw python_error();
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", count, i);
            throw python_error();
        }
        items.push_back(py::reinterpret_steal<py::object>(item));
    }
    // One further draw proves that the iterator has ended. An endless iterator therefore fails
    // after count + 1 items instead of being drained.
    PyObject *extra = PyIter_Next(raw_iter);
    if (extra == nullptr) {
        if (PyErr_Occurred()) throw python_error();
        return items;
    }
    Py_DECREF(extra);
#if PY_VERSION_HEX >= 0x030E0000
    // Newer interpreters also give the size of a list, tuple or dict.
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj) || PyDict_CheckExact(obj)) {
        // A dict keeps its size in its own field rather than in the variable-size header that
        // Py_SIZE reads. Unpacking a three-item list into two names reports "expected 2, got 3".
        Py_ssize_t size = PyDict_CheckExact(obj) ? PyDict_GET_SIZE(obj) : Py_SIZE(obj);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu, got %zd)", count, size);
        throw python_error();
    }
#endif
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", count);
    throw python_error();
}

std::pair<py::object, py::object> unpack_pair(py::handle value) {
    // unpack returns exactly two items or throws, so both indexes below exist.
    std::vector<py::object> items = unpack(value, 2);
    return {std::move(items[0]), std::move(items[1])};
}

// --- arithmetic ---------------------------------------------------------------------

py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object multiply(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object true_divide(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Rounds towards negative infinity and pairs with remainder: -7 and 2 give -4 here and 1 there,
// and -4 * 2 + 1 is -7 again.
py::object floor_divide(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object remainder(py::handle a, py::handle b) { return steal(PyNumber_Remainder(a.ptr(), b.ptr())); }
py::object negative(py::handle a) { return steal(PyNumber_Negative(a.ptr())); }
py::object invert(py::handle a) { return steal(PyNumber_Invert(a.ptr())); }
// Uses the sequence protocol, so two numbers raise TypeError here, whereas add would sum them.
py::object concat(py::handle a, py::handle b) { return steal(PySequence_Concat(a.ptr(), b.ptr())); }

// --- comparison ---------------------------------------------------------------------

py::object compare(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

// The comparison result is tested by its own truth value. PyObject_RichCompareBool would first
// treat identical objects as equal, which makes a NaN equal to itself, and would hide a result
// whose __bool__ raises.
bool compare_truth(py::handle a, py::handle b, int op) { return truth(compare(a, b, op)); }

bool compare_truth(py::handle a, long b, int op) { return compare_truth(a, py::int_(b), op); }

// --- conversions and text ------------------------------------------------------------

py::object int_of(py::handle obj) {
    py::object value = steal(PyNumber_Long(obj.ptr()));
    // The exact check matters because a subclass of int would pass PyLong_Check; such a value goes
    // through the int type once more.
    if (PyLong_CheckExact(value.ptr())) return value;
    return steal(PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), value.ptr()));
}

py::object float_of(py::handle obj) { return steal(PyNumber_Float(obj.ptr())); }
py::object str_of(py::handle obj) { return steal(PyObject_Str(obj.ptr())); }
// An exact tuple comes back as the same object, while list_of makes a new list each time, which
// the caller may change freely.
py::object tuple_of(py::handle obj) { return steal(PySequence_Tuple(obj.ptr())); }
py::object list_of(py::handle obj) { return steal(PySequence_List(obj.ptr())); }

py::object shape_tuple(py::handle obj) {
    py::object shape = steal(PyObject_GetAttrString(obj.ptr(), "shape"));
    // A shape that is a subclass of tuple is copied into a plain tuple; only an exact tuple is
    // passed on as it is.
    return steal(PySequence_Tuple(shape.ptr()));
}

double as_double(py::handle value) {
    double result = PyFloat_AsDouble(value.ptr());
    // -1.0 is also a valid value, so it counts as a failure only when an exception is set.
    // index_of treats -1 the same way.
    if (result == -1.0 && PyErr_Occurred()) throw python_error();
    return result;
}

Py_ssize_t index_of(py::handle obj) {
    // __index__ accepts integers only: 2.0 raises TypeError here, while int_of turns it into 2. An
    // integer too large for Py_ssize_t raises OverflowError in the next step.
    py::object index = steal(PyNumber_Index(obj.ptr()));
    Py_ssize_t value = PyLong_AsSsize_t(index.ptr());
    if (value == -1 && PyErr_Occurred()) throw python_error();
    return value;
}

py::object format(const char *pattern, std::initializer_list<py::handle> args) {
    py::object text = steal(PyUnicode_FromString(pattern));
    py::object method = steal(PyObject_GetAttrString(text.ptr(), "format"));
    return call(method, args);
}

bool starts_with(py::handle text, py::handle prefix) {
    if (PyUnicode_Check(text.ptr())) {
        // Direction -1 asks for a match at the start (+1 would be the end), and the range 0 to
        // PY_SSIZE_T_MAX covers the whole text. The prefix must itself be a str in this branch.
        Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (found < 0) throw python_error();
        return found != 0;
    }
    return truth(steal(PyObject_CallMethod(text.ptr(), "startswith", "O", prefix.ptr())));
}

// --- calls ---------------------------------------------------------------------

namespace {

// The limit counts positionals and keyword values together. The callers' arrays have two more
// places, for the free slot and for self, so 26 in all.
constexpr size_t kMaxStack = 24;

// Lays out a vectorcall stack: slot 0 stays free (the callee may prepend a
// bound self there), then `self` when given, the positionals and the keyword
// values. Returns the keywords' names as a tuple, or an empty object.
py::object lay_out(PyObject **stack, py::handle self, std::initializer_list<py::handle> args,
                   std::initializer_list<Keyword> kwargs) {
    // Checked before the first write, because the stack is a fixed array in the caller's frame.
    if (args.size() + kwargs.size() > kMaxStack) throw std::logic_error("too many call arguments");
    size_t n = 1;
    if (self) stack[n++] = self.ptr();
    // The stack holds borrowed pointers, so the caller's arguments must stay alive until the call
    // has returned.
    for (py::handle a : args) stack[n++] = a.ptr();
    // The empty object's null pointer is what vectorcall expects when there are no keywords.
    if (kwargs.size() == 0) return py::object();
    py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
    Py_ssize_t k = 0;
    for (const Keyword &kw : kwargs) {
        // The tuple takes over one reference per name, hence the new one. Names and values advance
        // together, because vectorcall pairs the k-th name with the k-th value after the
        // positionals.
        PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(kw.first.ptr()));
        stack[n++] = kw.second.ptr();
    }
    return names;
}

}  // namespace

py::object call(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Keyword> kwargs) {
    PyObject *stack[kMaxStack + 2];
    py::object names = lay_out(stack, py::handle(), args, kwargs);
    // The count covers positionals only; keyword values are found through names. With two
    // positionals a, b and one keyword value v, stack[1] to stack[3] hold a, b, v and the count is
    // 2.
    return steal(PyObject_Vectorcall(fn.ptr(), stack + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args,
                       std::initializer_list<Keyword> kwargs) {
    PyObject *stack[kMaxStack + 2];
    py::object names = lay_out(stack, obj, args, kwargs);
    // self counts as a positional here, so one argument gives a count of 2. The method is looked
    // up on stack[1].
    return steal(PyObject_VectorcallMethod(name.ptr(), stack + 1, (args.size() + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                           names.ptr()));
}

Arguments &Arguments::arg(py::object value) {
    // values_ holds positionals first and keyword values after them; a late positional would shift
    // every keyword value away from its name.
    if (!names_.empty()) throw std::logic_error("positional argument after a keyword");
    values_.push_back(std::move(value));
    ++positional_;
    return *this;
}

Arguments &Arguments::keyword(py::handle name, py::object value) {
    // names_[i] belongs to values_[positional_ + i], so both lists must grow together. Duplicate
    // names are not looked for here; keyword_checked does that before it calls this method.
    names_.push_back(py::reinterpret_borrow<py::object>(name));
    values_.push_back(std::move(value));
    return *this;
}

Arguments &Arguments::keyword_checked(py::handle callable, py::handle name, py::object value) {
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        throw python_error();
    }
    for (const py::object &existing : names_) {
        // A str subclass may compare equal without being identical, as ** keys do.
        int eq = PyObject_RichCompareBool(existing.ptr(), name.ptr(), Py_EQ);
        // A failed comparison gives -1, which the test below would take for a duplicate.
        check_int(eq);
        if (eq) {
            // The text a call f(k=..., **{k: ...}) gives.
            // getattr(callable, name, None): only an AttributeError means "absent".
            py::object qualname = getattr_or_none(callable, py::str("__qualname__"));
            // A function f in module pkg.m is shown as "pkg.m.f()". The module is left out for
            // builtins, giving "len()", and when __module__ is missing or not a string.
            py::object module = getattr_or_none(callable, py::str("__module__"));
            py::str fname = PyUnicode_Check(module.ptr()) && std::string(py::str(module)) != "builtins"
                                ? py::str("{}.{}()").format(module, qualname)
                                : py::str("{}()").format(qualname);
            PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%U'", fname.ptr(), name.ptr());
            throw python_error();
        }
    }
    return keyword(name, std::move(value));
}

py::object Arguments::call(py::handle callable) const {
    const size_t n = values_.size();
    py::object kwnames;
    if (!names_.empty()) {
        kwnames = steal(PyTuple_New(static_cast<Py_ssize_t>(names_.size())));
        for (size_t i = 0; i < names_.size(); ++i)
            PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(names_[i].ptr()));
    }
    // Slot 0 is the spare one that PY_VECTORCALL_ARGUMENTS_OFFSET lets the callee use. The
    // pointers are borrowed from values_, which this const method leaves intact, so the same
    // Arguments can be used for another call.
    std::vector<PyObject *> stack(n + 1, nullptr);
    for (size_t i = 0; i < n; ++i) stack[i + 1] = values_[i].ptr();
    return steal(PyObject_Vectorcall(callable.ptr(), stack.data() + 1, positional_ | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                     kwnames.ptr()));
}

}  // namespace nrt
