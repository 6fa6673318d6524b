// Python's expression semantics on object handles: the one vocabulary module
// code uses for truth, isinstance, attributes, items, arithmetic, comparison,
// conversions and calls. Every function returns a new reference or throws
// with the interpreter's own error; any of them can run user code.
#pragma once

#include "runtime/errors.hpp"

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

namespace nrt {

// --- truth and isinstance --------------------------------------------------------

// bool(value), as an if statement takes it.
bool truth(py::handle value);

// The builtin types module code names in isinstance tests.
enum class Builtin { Int, Float, Bool, Str, Tuple, List, Dict };
// The type object itself: int, float, bool, str, tuple, list, dict.
py::handle builtin_type(Builtin type);

// isinstance(obj, cls). With a Builtin, isinstance(obj, tuple) and so on,
// as Python's: an object whose __class__ claims the type counts.
bool is_instance(py::handle obj, py::handle cls);
bool is_instance(py::handle obj, Builtin type);

// --- attributes -----------------------------------------------------------------

// obj.<name>; name is an interned str (Call::name; at load, py::str("...")).
py::object getattr(py::handle obj, py::handle name);
// obj.<name> = value
void setattr(py::handle obj, py::handle name, py::handle value);
// getattr(obj, name, None): only an AttributeError means "absent".
py::object getattr_or_none(py::handle obj, py::handle name);
// hasattr(obj, name): only an AttributeError means "absent"; other errors propagate.
bool has_attr(py::handle obj, py::handle name);
// getattr(obj, name) that reports an AttributeError as 0 instead of raising;
// 1 with a new reference in *result when found. Other errors propagate.
int lookup_attr(PyObject *obj, PyObject *name, PyObject **result);

// --- items, containers and unpacking ---------------------------------------------

// obj[index] for a Python int index; obj[key]; obj[key] = value.
py::object item(py::handle obj, Py_ssize_t index);
py::object item(py::handle obj, py::handle key);
void set_item(py::handle obj, py::handle key, py::handle value);
// slice(start, stop), for obj[start:stop]; an empty handle stands for None.
py::object slice(py::handle start, py::handle stop);
// obj[index] and obj[start:stop] through the sequence protocol, as the C API
// reads a sequence: a mapping without sequence methods is a TypeError (no
// lookup of the key), a negative index counts from len(obj), and the slice
// passed on holds C integers (stop PY_SSIZE_T_MAX for "to the end").
py::object sequence_item(py::handle obj, Py_ssize_t index);
py::object sequence_slice(py::handle obj, Py_ssize_t start, Py_ssize_t stop);
// len(obj)
Py_ssize_t length(py::handle obj);
// `value in container`
bool contains(py::handle container, py::handle value);
// s.add(value) and l.append(value) on a set or list made by the caller.
void set_add(py::handle set, py::handle value);
void list_append(py::handle list, py::handle value);
// `a, b, ... = value` with the interpreter's errors for a wrong count or a
// value that cannot be iterated.
std::vector<py::object> unpack(py::handle value, size_t count);
std::pair<py::object, py::object> unpack_pair(py::handle value);

// --- arithmetic ---------------------------------------------------------------------

// a + b, a - b, a * b, a / b, a // b, a % b, -a, ~a
py::object add(py::handle a, py::handle b);
py::object subtract(py::handle a, py::handle b);
py::object multiply(py::handle a, py::handle b);
py::object true_divide(py::handle a, py::handle b);
py::object floor_divide(py::handle a, py::handle b);
py::object remainder(py::handle a, py::handle b);
py::object negative(py::handle a);
py::object invert(py::handle a);
// a + b by a's own sequence concatenation (no __radd__ of b), as the C API concatenates.
py::object concat(py::handle a, py::handle b);

// --- comparison ---------------------------------------------------------------------

// `a <op> b` (op is Py_EQ, Py_NE, Py_LT, ...) as an expression: the
// comparison's own result (a mask for tensors).
py::object compare(py::handle a, py::handle b, int op);
// The truth of `a <op> b` as an if statement takes it. There is no identity
// short cut (unlike PyObject_RichCompareBool).
bool compare_truth(py::handle a, py::handle b, int op);
bool compare_truth(py::handle a, long b, int op);

// --- conversions and text ------------------------------------------------------------

// int(obj), always an exact Python int; float(obj); str(obj); tuple(obj); list(obj).
py::object int_of(py::handle obj);
py::object float_of(py::handle obj);
py::object str_of(py::handle obj);
py::object tuple_of(py::handle obj);
py::object list_of(py::handle obj);
// tuple(obj.shape): an exact tuple, so str() writes it as Python writes a tuple.
py::object shape_tuple(py::handle obj);
// float(value) as a C double, as a builtin's float parameter takes it
// (TypeError "must be real number, not X"); errors of __float__ propagate.
double as_double(py::handle value);
// operator.index(obj) as a Py_ssize_t: OverflowError when it does not fit.
Py_ssize_t index_of(py::handle obj);
// "pattern".format(*args): the one way module code builds messages.
py::object format(const char *pattern, std::initializer_list<py::handle> args);
// text.startswith(prefix) as a truth value; prefix is a str. Any str,
// subclasses included, is tested by str's own method (a subclass's override
// is not consulted); any other object by its own startswith.
bool starts_with(py::handle text, py::handle prefix);

// --- calls ----------------------------------------------------------------------------

// A keyword argument: (interned name, value).
using Keyword = std::pair<py::handle, py::handle>;

// fn(*args, **kwargs) through vectorcall, keywords in the order given.
py::object call(py::handle fn, std::initializer_list<py::handle> args = {},
                std::initializer_list<Keyword> kwargs = {});
// obj.<name>(*args, **kwargs)
py::object call_method(py::handle obj, py::handle name, std::initializer_list<py::handle> args = {},
                       std::initializer_list<Keyword> kwargs = {});

// The arguments of a call gathered at run time: positionals, then keywords in
// the order added.
class Arguments {
public:
    Arguments &arg(py::object value);
    Arguments &keyword(py::handle name, py::object value);
    // A keyword that may repeat an earlier one: such a repeat fails as the
    // call `callable(k=..., **{k: ...})` fails.
    Arguments &keyword_checked(py::handle callable, py::handle name, py::object value);
    py::object call(py::handle callable) const;

private:
    size_t positional_ = 0;
    std::vector<py::object> values_;  // positionals, then one per keyword
    std::vector<py::object> names_;
};

}  // namespace nrt
