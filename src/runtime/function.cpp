// Function objects that behave like Python functions: attributes, signature,
// method binding, CPython's argument errors, and declared argument kinds.
#include "runtime/detail/function_object.hpp"

#include "runtime/detail/module_state.hpp"

#include <structmember.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace nrt {

namespace {

// Filled in by ready_type(); the remaining slots stay zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject FunctionType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

FunctionObject *as_function(PyObject *self) noexcept { return reinterpret_cast<FunctionObject *>(self); }

const char *kind_name(Kind kind) {
    switch (kind) {
        case Kind::Int: return "int";
        case Kind::Float: return "float";
        case Kind::Bool: return "bool";
        case Kind::Str: return "str";
        case Kind::Tuple: return "tuple";
        case Kind::List: return "list";
        case Kind::Dict: return "dict";
        default: return "object";
    }
}

// Returns nullptr so that a converter can set the error and leave in one statement.
PyObject *kind_error(const Param &param, PyObject *value) {
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 param.name, kind_name(param.kind), Py_TYPE(value)->tp_name);
    return nullptr;
}

// Looks at the type's slots without calling them. A str is turned away here, although
// PyNumber_Long would parse "12" into 12. An object with only __float__ passes, and
// convert_argument treats it apart.
bool is_number(PyObject *value) {
    if (PyLong_Check(value) || PyFloat_Check(value)) return true;
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    return nb != nullptr && (nb->nb_index != nullptr || nb->nb_int != nullptr || nb->nb_float != nullptr);
}

bool is_real_number(PyObject *value) {
    if (PyLong_Check(value) || PyFloat_Check(value)) return true;
    PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
    return nb != nullptr && (nb->nb_index != nullptr || nb->nb_float != nullptr);
}

// The value itself when its type is exactly `type`, else the kind's TypeError.
PyObject *exactly(const Param &param, PyObject *value, PyTypeObject *type) {
    // Subclasses are refused too: a named tuple does not pass for Kind::Tuple, nor an OrderedDict
    // for Kind::Dict.
    if (Py_IS_TYPE(value, type)) return Py_NewRef(value);
    return kind_error(param, value);
}

// Converts one argument by its declared kind; returns a new reference.
PyObject *convert_argument(const Param &param, PyObject *value) {
    // None is let through before the kind is looked at, so an optional bool given None stays None
    // and does not become False.
    if (param.optional && value == Py_None) return Py_NewRef(value);
    switch (param.kind) {
        case Kind::Any: return Py_NewRef(value);
        case Kind::Int: {
            // Exact ints pass untouched. True is an instance of a subclass, so it goes on to the
            // conversion below and becomes 1.
            if (PyLong_CheckExact(value)) return Py_NewRef(value);
            if (!is_number(value)) return kind_error(param, value);
            PyNumberMethods *nb = Py_TYPE(value)->tp_as_number;
            if (!PyLong_Check(value) && !PyFloat_Check(value) && nb->nb_index == nullptr &&
                nb->nb_int == nullptr) {
                // Only __float__: go through float, then truncate.
                PyObject *as_float = PyNumber_Float(value);
                if (as_float == nullptr) return nullptr;
                // Truncates toward zero, 2.7 to 2 and -2.7 to -2. NaN and infinity raise here, and
                // that error is the one the caller sees.
                PyObject *result = PyNumber_Long(as_float);
                Py_DECREF(as_float);
                return result;
            }
            PyObject *result = PyNumber_Long(value);
            // Bodies may rely on an exact int, as at_least_32 does for its fast path, so an
            // instance of a subclass is rebuilt through int().
            if (result != nullptr && !PyLong_CheckExact(result)) {
                PyObject *exact = PyObject_CallOneArg(reinterpret_cast<PyObject *>(&PyLong_Type), result);
                Py_DECREF(result);
                result = exact;
            }
            return result;
        }
        case Kind::Float: {
            if (PyFloat_CheckExact(value)) return Py_NewRef(value);
            // A real number is what float() takes as one: __float__ or __index__;
            // an object with only __int__ is not.
            if (!is_real_number(value)) return kind_error(param, value);
            // An int too large for a double raises OverflowError here, which goes out in place of
            // the kind error.
            return PyNumber_Float(value);
        }
        case Kind::Bool: {
            // Any object is taken by its truth value: "no" gives True and an empty list gives
            // False. An exception from __bool__ stops the call.
            int truth = PyObject_IsTrue(value);
            if (truth < 0) return nullptr;
            return Py_NewRef(truth ? Py_True : Py_False);
        }
        case Kind::Str: return exactly(param, value, &PyUnicode_Type);
        case Kind::Tuple: return exactly(param, value, &PyTuple_Type);
        case Kind::List: return exactly(param, value, &PyList_Type);
        case Kind::Dict: return exactly(param, value, &PyDict_Type);
    }
    return Py_NewRef(value);
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing names.
PyObject *format_names(const std::vector<const char *> &names) {
    std::string text;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            if (names.size() == 2) text += " and ";
            else if (i == names.size() - 1) text += ", and ";
            else text += ", ";
        }
        text += "'";
        text += names[i];
        text += "'";
    }
    return PyUnicode_FromString(text.c_str());
}

// For f with a and b missing, the text is: f() missing 2 required positional arguments: 'a' and
// 'b'. If the list cannot be built, the error of that attempt stays pending, so the caller can
// return nullptr in both cases.
void missing_arguments(FunctionObject *fn, const std::vector<const char *> &names, bool kwonly) {
    PyObject *list = format_names(names);
    if (list == nullptr) return;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %U", fn->qualname,
                 static_cast<Py_ssize_t>(names.size()), kwonly ? "keyword-only" : "positional",
                 names.size() == 1 ? "" : "s", list);
    Py_DECREF(list);
}

// For f(a, b=1) called with three values, positional is 2 and defcount is 1, which gives "from 1
// to 2 positional arguments but 3 were given". A range takes the plural even when it ends at 1.
// Keyword-only arguments that were passed are counted in a separate bracket.
void too_many_positional(FunctionObject *fn, Py_ssize_t positional, Py_ssize_t given, Py_ssize_t kwonly_given) {
    Py_ssize_t defcount = fn->defaults ? PyTuple_GET_SIZE(fn->defaults) : 0;
    bool plural = positional != 1;
    PyObject *sig;
    if (defcount) {
        plural = true;
        sig = PyUnicode_FromFormat("from %zd to %zd", positional - defcount, positional);
    } else {
        sig = PyUnicode_FromFormat("%zd", positional);
    }
    if (sig == nullptr) return;
    PyObject *kwonly_sig;
    if (kwonly_given) {
        kwonly_sig = PyUnicode_FromFormat(" positional argument%s (and %zd keyword-only argument%s)",
                                          given != 1 ? "s" : "", kwonly_given, kwonly_given != 1 ? "s" : "");
    } else {
        kwonly_sig = PyUnicode_FromString("");
    }
    if (kwonly_sig != nullptr) {
        PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd%U %s given", fn->qualname, sig,
                     plural ? "s" : "", given, kwonly_sig, given == 1 && !kwonly_given ? "was" : "were");
        Py_DECREF(kwonly_sig);
    }
    Py_DECREF(sig);
}

#if PY_VERSION_HEX >= 0x030D0000
// The parameter name closest to a mistyped keyword, or nullptr. The C routine
// the interpreter uses is internal; its _suggestions module is the same routine.
PyObject *keyword_suggestion(FunctionObject *fn, PyObject *key) {
    // A failed import or call returns nullptr with its error still pending, which
    // unexpected_keyword then clears. A None answer, meaning no close name, also becomes nullptr
    // but with no error set.
    PyObject *suggestions = PyImport_ImportModule("_suggestions");
    if (suggestions == nullptr) return nullptr;
    PyObject *names = PyList_New(0);
    for (size_t i = 0; names != nullptr && i < fn->param_names.size(); ++i)
        if (PyList_Append(names, fn->param_names[i]) < 0) Py_CLEAR(names);
    PyObject *found = names ? PyObject_CallMethod(suggestions, "_generate_suggestions", "OO", names, key) : nullptr;
    Py_XDECREF(names);
    Py_DECREF(suggestions);
    if (found == Py_None) Py_CLEAR(found);
    return found;
}
#endif

// "f() got an unexpected keyword argument 'x'", from 3.13 on with the
// interpreter's "Did you mean" suggestion; as there, a failure to compute one
// leaves the plain text.
void unexpected_keyword(FunctionObject *fn, PyObject *key) {
#if PY_VERSION_HEX >= 0x030D0000
    if (PyObject *suggestion = keyword_suggestion(fn, key)) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     fn->qualname, key, suggestion);
        Py_DECREF(suggestion);
        return;
    }
    PyErr_Clear();
#endif
    PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", fn->qualname, key);
}

// Tries identity first: names in calls are normally interned, as are param_names, so the text
// comparison of the second loop is seldom needed. It remains for keywords built at run time. The
// result is an index into spec->params, or -1 when no name matches.
Py_ssize_t find_param(FunctionObject *fn, PyObject *key) {
    const auto &params = fn->spec->params;
    for (size_t i = 0; i < params.size(); ++i)
        if (key == fn->param_names[i]) return static_cast<Py_ssize_t>(i);
    for (size_t i = 0; i < params.size(); ++i) {
        int eq = PyUnicode_Compare(key, fn->param_names[i]);
        if (eq == 0) return static_cast<Py_ssize_t>(i);
    }
    return -1;
}

// Carries one call through: sort the arguments into bound by parameter index, fill gaps from the
// defaults, convert each by its kind, run the body, release the converted values. The entries of
// bound are borrowed and those of converted are owned. Every early return leaves a Python error
// pending.
PyObject *bind_and_run(FunctionObject *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const FunctionSpec *spec = fn->spec;
    const size_t total = spec->params.size();
    const Py_ssize_t positional = static_cast<Py_ssize_t>(total - spec->kwonly);
    // nargsf can carry the vectorcall offset flag in its top bit, so the macro must strip it
    // before the value serves as a count.
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *bound[kMaxParams] = {};

    // CPython's order: positionals, then keywords (unexpected, duplicate),
    // then too many positionals, then missing arguments.
    for (Py_ssize_t i = 0; i < nargs && i < positional; ++i) bound[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", fn->qualname);
                return nullptr;
            }
            Py_ssize_t idx = find_param(fn, key);
            if (idx < 0) {
                unexpected_keyword(fn, key);
                return nullptr;
            }
            // Catches f(1, a=2), where the positional value already fills the slot of a.
            if (bound[idx] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", fn->qualname, key);
                return nullptr;
            }
            // Keyword values follow the positional ones in args: with nargs at 2, the value of the
            // first keyword is args[2].
            bound[idx] = args[nargs + k];
        }
    }
    // The surplus was not stored by the loop above, which stops at positional; it is reported only
    // now so that a bad keyword is named first.
    if (nargs > positional) {
        Py_ssize_t kwonly_given = 0;
        for (size_t i = positional; i < total; ++i)
            if (bound[i]) ++kwonly_given;
        too_many_positional(fn, positional, nargs, kwonly_given);
        return nullptr;
    }
    // Defaults: __defaults__ for trailing positionals, __kwdefaults__ for
    // keyword-only. The conversions below run user code that may rebind or
    // clear either, so the call holds the defaults in force now, strongly.
    py::object defaults = py::reinterpret_borrow<py::object>(fn->defaults);
    py::object default_values[kMaxParams];
    Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    std::vector<const char *> missing;
    for (Py_ssize_t i = nargs; i < positional; ++i) {
        if (bound[i]) continue;
        // Defaults line up with the end of the positional parameters. With three of them and one
        // default, index 2 gives d = 0 and takes it, while index 1 gives d = -1 and is missing.
        // The tuple in force may be longer than the parameter list; its last values are then the
        // ones used.
        Py_ssize_t d = i - (positional - defcount);
        if (d >= 0) bound[i] = PyTuple_GET_ITEM(defaults.ptr(), d);
        else missing.push_back(spec->params[i].name);
    }
    if (!missing.empty()) {
        missing_arguments(fn, missing, false);
        return nullptr;
    }
    for (size_t i = positional; i < total; ++i) {
        if (bound[i]) continue;
        // The lookup returns nullptr both for an absent key and for a failure, so the pending
        // error is checked before the name is listed as missing.
        PyObject *value = fn->kwdefaults ? PyDict_GetItemWithError(fn->kwdefaults, fn->param_names[i]) : nullptr;
        if (value == nullptr && PyErr_Occurred()) return nullptr;
        if (value) {
            default_values[i] = py::reinterpret_borrow<py::object>(value);
            bound[i] = value;
        } else {
            missing.push_back(spec->params[i].name);
        }
    }
    if (!missing.empty()) {
        missing_arguments(fn, missing, true);
        return nullptr;
    }
    // Declared kinds, in parameter order, before the body runs.
    PyObject *converted[kMaxParams];
    for (size_t i = 0; i < total; ++i) {
        // With several unsuitable arguments, the first in parameter order is the one reported. On
        // failure the references made so far are given back; slot i holds none.
        converted[i] = convert_argument(spec->params[i], bound[i]);
        if (converted[i] == nullptr) {
            for (size_t j = 0; j < i; ++j) Py_DECREF(converted[j]);
            return nullptr;
        }
    }
    PyObject *result = nullptr;
    {
        // The call object points at converted, whose references are dropped only after the body
        // has ended, so argument handles stay valid throughout the body.
        Call call{fn, converted};
        try {
            py::object value = spec->body(call);
            result = value.release().ptr();
            // An empty result with an error pending goes out as that error. With none pending a
            // SystemError is set, because a null return without an error breaks the C API
            // contract.
            if (result == nullptr && !PyErr_Occurred())
                PyErr_SetString(PyExc_SystemError, "function body returned no value");
        } catch (...) {
            set_error_from_current_exception();
            result = nullptr;
        }
    }
    for (size_t i = 0; i < total; ++i) Py_DECREF(converted[i]);
    return result;
}

// The C boundary: binding itself may throw too (the list of missing names).
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) noexcept {
    try {
        return bind_and_run(as_function(callable), args, nargsf, kwnames);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The references that tp_clear drops, in that order; name and qualname
// (strings) are visited as well but stay until dealloc.
std::array<PyObject **, 11> clearable_fields(FunctionObject *fn) noexcept {
    return {&fn->annotations, &fn->defaults,    &fn->kwdefaults,   &fn->dict, &fn->globals,    &fn->closure,
            &fn->defining_class, &fn->owner, &fn->type_params, &fn->doc,  &fn->module_name};
}

// Reports owned references so that the collector can find cycles, for instance from a class to its
// method and back through defining_class. The names in param_names are strings, which cannot take
// part in a cycle, and are left out. A new owned field that can must be added to clearable_fields.
int function_traverse(PyObject *self, visitproc visit, void *arg) noexcept {
    auto *fn = as_function(self);
    Py_VISIT(fn->name);
    Py_VISIT(fn->qualname);
    for (PyObject **field : clearable_fields(fn)) Py_VISIT(*field);
    return 0;
}

int function_clear(PyObject *self) noexcept {
    // Py_CLEAR empties the field before it drops the reference, so code run by that release finds
    // null and not a dying object.
    for (PyObject **field : clearable_fields(as_function(self))) Py_CLEAR(*field);
    return 0;
}

// Untracks first, so that a collection started by the releases below does not meet a half-emptied
// object, and clears weak references while the fields still stand. Null fields are accepted, which
// lets make_function drop an object it has only partly filled.
void function_dealloc(PyObject *self) noexcept {
    auto *fn = as_function(self);
    PyObject_GC_UnTrack(self);
    if (fn->weakreflist) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(fn->name);
    Py_CLEAR(fn->qualname);
    for (PyObject *name : fn->param_names) Py_XDECREF(name);
    // The vector was built by placement new inside memory that tp_free releases as raw bytes, so
    // its destructor must be called by hand.
    fn->param_names.~vector();
    Py_TYPE(self)->tp_free(self);
}

PyObject *function_repr(PyObject *self) noexcept {
    auto *fn = as_function(self);
    return PyUnicode_FromFormat("<function %U at %p>", fn->qualname, self);
}

PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *) noexcept {
    // Access through the class returns the function itself; access through an instance returns a
    // method that passes the instance as the first argument.
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// --- attributes -------------------------------------------------------------

// A new reference to an attribute that an empty slot shows as None.
PyObject *or_none(PyObject *value) noexcept { return Py_NewRef(value ? value : Py_None); }

// value is null for a deletion, which gets the same TypeError as a non-string. This keeps name and
// qualname filled, as their getters, function_repr and the argument errors read them without a
// check.
int set_str_attr(PyObject **slot, PyObject *value, const char *what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

bool is_tuple(PyObject *value) noexcept { return PyTuple_Check(value); }
bool is_dict(PyObject *value) noexcept { return PyDict_Check(value); }

// An attribute that None or deletion empties and that otherwise takes only
// what `accepts` accepts (CPython's TypeError text otherwise).
int set_optional_attr(PyObject **slot, PyObject *value, bool (*accepts)(PyObject *), const char *error) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !accepts(value)) {
        PyErr_SetString(PyExc_TypeError, error);
        return -1;
    }
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->name); }
int set_name(PyObject *self, PyObject *value, void *) noexcept {
    return set_str_attr(&as_function(self)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *) noexcept {
    return set_str_attr(&as_function(self)->qualname, value, "__qualname__");
}
PyObject *get_defaults(PyObject *self, void *) noexcept { return or_none(as_function(self)->defaults); }
// A new tuple applies from the next call on, since binding reads it from the object and not from
// the spec. Its length is not compared with the parameters: with two of them, a tuple of one value
// serves the second.
int set_defaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_optional_attr(&as_function(self)->defaults, value, is_tuple,
                             "__defaults__ must be set to a tuple object");
}
PyObject *get_kwdefaults(PyObject *self, void *) noexcept { return or_none(as_function(self)->kwdefaults); }
int set_kwdefaults(PyObject *self, PyObject *value, void *) noexcept {
    return set_optional_attr(&as_function(self)->kwdefaults, value, is_dict,
                             "__kwdefaults__ must be set to a dict object");
}
PyObject *get_annotations(PyObject *self, void *) noexcept {
    auto *fn = as_function(self);
    // A slot emptied by None or deletion is refilled on the next read, and the new dict is stored
    // so that entries added to it are kept. If the dict cannot be made, null is returned with the
    // error pending.
    if (fn->annotations == nullptr) fn->annotations = PyDict_New();
    return Py_XNewRef(fn->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *) noexcept {
    return set_optional_attr(&as_function(self)->annotations, value, is_dict,
                             "__annotations__ must be set to a dict object");
}
PyObject *get_globals(PyObject *self, void *) noexcept { return Py_NewRef(as_function(self)->globals); }
PyObject *get_doc(PyObject *self, void *) noexcept { return or_none(as_function(self)->doc); }
// Takes any object, and a deletion stores None.
int set_doc(PyObject *self, PyObject *value, void *) noexcept {
    Py_XSETREF(as_function(self)->doc, or_none(value));
    return 0;
}
PyObject *get_module(PyObject *self, void *) noexcept { return or_none(as_function(self)->module_name); }
int set_module(PyObject *self, PyObject *value, void *) noexcept {
    Py_XSETREF(as_function(self)->module_name, or_none(value));
    return 0;
}

#if PY_VERSION_HEX >= 0x030C0000
// Functions carry __type_params__ from 3.12 on: () unless set to a tuple.
PyObject *get_type_params(PyObject *self, void *) noexcept {
    auto *fn = as_function(self);
    return fn->type_params ? Py_NewRef(fn->type_params) : PyTuple_New(0);
}
int set_type_params(PyObject *self, PyObject *value, void *) noexcept {
    if (value == nullptr || !PyTuple_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__type_params__ must be set to a tuple");
        return -1;
    }
    Py_XSETREF(as_function(self)->type_params, Py_NewRef(value));
    return 0;
}
#endif

// inspect.signature reads this; it is built from the current defaults and
// annotations so that changes to either show at once.
PyObject *get_signature(PyObject *self, void *) noexcept {
    auto *fn = as_function(self);
    try {
        py::module_ inspect = py::module_::import("inspect");
        py::object parameter = inspect.attr("Parameter");
        py::object empty = parameter.attr("empty");
        py::object positional_kind = parameter.attr("POSITIONAL_OR_KEYWORD");
        py::object kwonly_kind = parameter.attr("KEYWORD_ONLY");
        const auto &params = fn->spec->params;
        const size_t positional = params.size() - fn->spec->kwonly;
        // Held for the whole build: building parameters can run code that rebinds them.
        py::object defaults = py::reinterpret_borrow<py::object>(fn->defaults);
        py::object kwdefaults = py::reinterpret_borrow<py::object>(fn->kwdefaults);
        Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
        // An empty slot is read as an empty dict without filling the slot, so asking for the
        // signature does not change the function.
        py::dict annotations = fn->annotations ? py::reinterpret_borrow<py::dict>(fn->annotations) : py::dict();
        py::list list;
        for (size_t i = 0; i < params.size(); ++i) {
            py::str pname(params[i].name);
            py::object annotation = annotations.contains(pname) ? annotations[pname] : empty;
            py::object deflt = empty;
            if (i < positional) {
                // Same alignment as in bind_and_run: with three positional parameters and one
                // default, index 2 gives d = 0, while 0 and 1 come out negative and stay
                // Parameter.empty, which marks them as required.
                Py_ssize_t d = static_cast<Py_ssize_t>(i) - (static_cast<Py_ssize_t>(positional) - defcount);
                if (d >= 0) deflt = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(defaults.ptr(), d));
            } else if (kwdefaults) {
                PyObject *value = PyDict_GetItemWithError(kwdefaults.ptr(), pname.ptr());
                if (value) deflt = py::reinterpret_borrow<py::object>(value);
                else if (PyErr_Occurred()) throw python_error();
            }
            list.append(parameter(pname, i < positional ? positional_kind : kwonly_kind, py::arg("default") = deflt,
                                  py::arg("annotation") = annotation));
        }
        py::str ret("return");
        py::object ret_annotation = annotations.contains(ret) ? annotations[ret] : empty;
        return inspect.attr("Signature")(list, py::arg("return_annotation") = ret_annotation).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// A string result tells pickle to store a reference by name and copy to return the same object.
// Loading looks the name up in the module, so pickling fails for a function whose qualified name
// contains "<locals>", such as the training hook.
PyObject *function_reduce(PyObject *self, PyObject *) noexcept {
    return Py_NewRef(as_function(self)->qualname);
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030C0000
    {"__type_params__", get_type_params, set_type_params, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills the static type once; the ready flag set by PyType_Ready makes later calls return at once.
// On failure it returns false with the Python error pending, which make_function throws on.
bool ready_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return true;
    FunctionType.tp_name = "function";
    FunctionType.tp_basicsize = sizeof(FunctionObject);
    // The method descriptor flag lets the interpreter call obj.f(x) with obj as the first argument
    // and no temporary method object. It holds because function_descr_get would bind in just that
    // way.
    FunctionType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                            Py_TPFLAGS_METHOD_DESCRIPTOR;
    // The interpreter finds the entry point through this offset, so each object must have its
    // vectorcall field set, as make_function does.
    FunctionType.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
    FunctionType.tp_call = PyVectorcall_Call;
    FunctionType.tp_dealloc = function_dealloc;
    FunctionType.tp_traverse = function_traverse;
    FunctionType.tp_clear = function_clear;
    FunctionType.tp_repr = function_repr;
    FunctionType.tp_descr_get = function_descr_get;
    FunctionType.tp_getset = function_getset;
    FunctionType.tp_methods = function_methods;
    FunctionType.tp_dictoffset = offsetof(FunctionObject, dict);
    FunctionType.tp_weaklistoffset = offsetof(FunctionObject, weakreflist);
    return PyType_Ready(&FunctionType) == 0;
}

}  // namespace

// Gives other code the same conversions and error texts as an argument of a call. The temporary
// Param lives only for this call; its name is used for the error message.
py::object convert_kind(const char *name, Kind kind, py::handle value, bool optional) {
    Param param{name, kind, optional, nullptr};
    return steal(convert_argument(param, value.ptr()));
}

// Makes a new Python object from the C++ description at each request. Asking a required parameter
// for its default is a programming error and throws; callers test present() first.
py::object Default::value() const {
    switch (type) {
        case Type::Required: break;
        case Type::None: return py::none();
        case Type::Bool: return py::bool_(first != 0);
        case Type::Int: return py::int_(first);
        case Type::Float: return py::float_(real);
        case Type::Str: return py::str(text);
        case Type::IntPair: return py::make_tuple(first, second);
    }
    throw std::logic_error("parameter without a default");
}

namespace {

// __defaults__ from the trailing positional parameters that have one, as a
// def statement builds it; __kwdefaults__ from the keyword-only ones.
void set_defaults_from_params(FunctionObject *fn) {
    const auto &params = fn->spec->params;
    const size_t positional = params.size() - fn->spec->kwonly;
    // Walks back from the last positional parameter while defaults are present. For quantize, with
    // model, config and calibration_data=None, first stops at 2 and __defaults__ becomes (None,).
    size_t first = positional;
    while (first > 0 && params[first - 1].deflt.present()) --first;
    // A default found before that point, as in (a=1, b), could not be expressed by a tuple that
    // lines up with the end.
    for (size_t i = 0; i < first; ++i)
        if (params[i].deflt.present()) throw std::logic_error("a parameter with a default precedes one without");
    if (first < positional) {
        py::tuple defaults(positional - first);
        for (size_t i = first; i < positional; ++i)
            PyTuple_SET_ITEM(defaults.ptr(), static_cast<Py_ssize_t>(i - first), params[i].deflt.value().release().ptr());
        fn->defaults = defaults.release().ptr();
    }
    py::dict kwdefaults;
    for (size_t i = positional; i < params.size(); ++i)
        if (params[i].deflt.present()) kwdefaults[py::handle(fn->param_names[i])] = params[i].deflt.value();
    // Without keyword-only defaults the slot stays null, which __kwdefaults__ shows as None.
    if (PyDict_GET_SIZE(kwdefaults.ptr()) > 0) fn->kwdefaults = kwdefaults.release().ptr();
}

}  // namespace

// Creates the function for a spec. The spec is kept by pointer and not copied, so it must outlive
// the function, as the namespace-level constants here do. Closure values go in as one tuple, read
// later by index through Call::closure.
py::object make_function(PyObject *module, const FunctionSpec *spec, const std::string &qualname,
                         py::handle closure) {
    // A call binds the arguments in arrays of kMaxParams slots: refuse what would not fit.
    if (spec->params.size() > kMaxParams)
        throw std::logic_error(std::string(spec->name) + "() declares more parameters than a call can bind");
    // The positional count is an unsigned difference of these two sizes, which would wrap to a
    // huge number if kwonly were larger.
    if (spec->kwonly > spec->params.size())
        throw std::logic_error(std::string(spec->name) + "() declares more keyword-only parameters than parameters");
    if (!ready_type()) throw python_error();
    auto *fn = PyObject_GC_New(FunctionObject, &FunctionType);
    if (fn == nullptr) throw python_error();
    // Zero every field before anything can fail, so dealloc is always safe.
    std::memset(reinterpret_cast<char *>(fn) + sizeof(PyObject), 0, sizeof(FunctionObject) - sizeof(PyObject));
    // Zeroed bytes are not a constructed vector, so it is built here, before dealloc could run its
    // destructor.
    new (&fn->param_names) std::vector<PyObject *>();
    // From here on result owns the object, so a throw from one of the steps below releases it
    // through function_dealloc.
    py::object result = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(fn));
    fn->vectorcall = function_vectorcall;
    fn->spec = spec;
    fn->owner = Py_NewRef(module);
    fn->globals = Py_NewRef(check(PyModule_GetDict(module)));
    // Names come from the module's table of interned literals, which holds
    // them for the module's life: a function made on every call (a hook) then
    // adds and drops nothing in the interpreter's own table of interned strings.
    ModuleState &state = state_of(module);
    fn->name = Py_NewRef(intern(state, spec->name));
    // The qualified name is composed by the caller and may have no literal behind it, so it is a
    // string of its own and not an entry of the module's table.
    fn->qualname = check(PyUnicode_FromStringAndSize(qualname.data(), static_cast<Py_ssize_t>(qualname.size())));
    fn->module_name = check(PyObject_GetAttrString(module, "__name__"));
    if (spec->doc) fn->doc = check(PyUnicode_FromString(spec->doc));
    else fn->doc = Py_NewRef(Py_None);
    // Interned in parameter order: find_param relies on the identity of these strings and on their
    // index matching spec->params.
    for (const Param &param : spec->params) fn->param_names.push_back(Py_NewRef(intern(state, param.name)));
    fn->annotations = check(PyDict_New());
    for (size_t i = 0; i < spec->params.size(); ++i)
        if (const char *hint = spec->params[i].annotation)
            check_int(PyDict_SetItem(fn->annotations, fn->param_names[i], py::str(hint).ptr()));
    if (spec->return_annotation)
        check_int(PyDict_SetItem(fn->annotations, intern(state, "return"), py::str(spec->return_annotation).ptr()));
    set_defaults_from_params(fn);
    if (closure && !closure.is_none()) fn->closure = Py_NewRef(closure.ptr());
    // Tracking comes last, so the collector does not visit the object while its fields are still
    // being filled.
    PyObject_GC_Track(fn);
    return result;
}

py::tuple closure_values(size_t count, std::initializer_list<ClosureValue> values) {
    if (values.size() != count) throw std::logic_error("closure values do not match the closure's names");
    py::tuple closure(count);
    for (const ClosureValue &entry : values) {
        if (entry.position >= count || PyTuple_GET_ITEM(closure.ptr(), entry.position) != nullptr)
            throw std::logic_error("closure value position given twice or past the closure's names");
        PyTuple_SET_ITEM(closure.ptr(), entry.position, Py_NewRef(entry.value.ptr()));
    }
    return closure;
}

// Called by ClassBuilder::build once the class exists. The argument is cast without a type test,
// so it must come from make_function. Function and class then refer to each other, a cycle that
// function_traverse makes visible to the collector.
void set_defining_class(PyObject *function, PyObject *cls) {
    auto *fn = as_function(function);
    Py_XSETREF(fn->defining_class, Py_NewRef(cls));
}

// The state belongs to the owner, the module passed to make_function.
ModuleState &Call::state() const { return state_of(fn->owner); }

PyObject *Call::module() const { return fn->owner; }

// The table is keyed by the address of the text, so pass string literals. A reused buffer would
// keep its address while its content changed and bring back an earlier name.
py::handle Call::name(const char *literal) const { return intern(state(), literal); }

// Looked up anew on each call, so a global rebound from Python, such as _quantize_tensor, is used
// from then on.
py::object Call::global(const char *literal) const { return lookup_global(fn->globals, intern(state(), literal)); }

py::object Call::self_attr(py::handle self, const char *literal) const {
    ModuleState &st = state();
    return module_attr(st, self, intern(st, literal));
}

py::object Call::self_attr_or_none(py::handle self, const char *literal) const {
    ModuleState &st = state();
    return module_attr_or_none(st, self, intern(st, literal));
}

// An index past the parameters would read beyond the bound values. It can come only from a mistake
// in the C++ body, not from the Python caller, so the process stops with a message instead of
// raising.
void Call::check_argument_index(size_t i) const {
    const size_t count = fn->spec->params.size();
    if (i < count) return;
    std::fprintf(stderr, "norlet runtime: %s() reads argument index %zu, past its %zu bound arguments\n",
                 fn->spec->name, i, count);
    std::abort();
}

// The handle is borrowed from the closure tuple that the function holds. For the training hook,
// built with (b, sym), indexes 0 and 1 are valid; index 2 throws a logic_error, which reaches
// Python as a SystemError.
py::handle Call::closure(size_t i) const {
    if (fn->closure == nullptr || !PyTuple_Check(fn->closure) ||
        static_cast<Py_ssize_t>(i) >= PyTuple_GET_SIZE(fn->closure))
        throw std::logic_error("closure value missing");
    return PyTuple_GET_ITEM(fn->closure, i);
}

// Filled for functions that went through ClassBuilder::build. Until the metaclass has returned the
// class, a method that asks for it, as super_of does, gets this error.
py::handle Call::defining_class() const {
    if (fn->defining_class == nullptr) throw std::logic_error("method without a class");
    return fn->defining_class;
}

// Searches the module's globals and then the builtins, the order the interpreter uses, so a module
// can shadow a builtin. The result is a strong reference, which keeps the value alive if the name
// is rebound while the body still uses it.
py::object lookup_global(PyObject *globals, PyObject *name) {
    PyObject *value = PyDict_GetItemWithError(globals, name);
    if (value) return py::reinterpret_borrow<py::object>(value);
    // Null without an error means the name is absent and the search goes on; a failed lookup must
    // not be mistaken for that.
    if (PyErr_Occurred()) throw python_error();
    PyObject *builtins = PyEval_GetBuiltins();
    if (builtins) {
        value = PyDict_GetItemWithError(builtins, name);
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw python_error();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw python_error();
}

}  // namespace nrt
