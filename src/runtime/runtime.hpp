// The runtime layer shared by the three extension modules.
//
// pybind11 gives us object handles, calls and error translation; what it
// cannot give is functions that look like Python functions (signature,
// annotations, defaults that can be changed, method binding), the argument
// kinds our modules declare, classes assembled the way a class statement
// assembles them, and multi-phase module start-up with per-module state.
// This layer provides exactly that, on the CPython C API.
//
// Error model: code that runs inside a function body or a module exec step
// may throw pybind11 exceptions (py::error_already_set keeps the original
// exception object, so errors propagate unchanged) or set a Python error and
// throw nrt::python_error. The wrappers turn every C++ exception into a Python
// exception; nothing escapes into the interpreter.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace nrt {

// Thrown after a Python error has been set with the C API.
struct python_error {};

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

// ---------------------------------------------------------------------------
// Per-module state: interned names and objects resolved once at load.

struct ModuleState {
    PyObject *module = nullptr;            // borrowed: the state lives inside it
    // Interned strings keyed by the address of the C string literal naming them.
    std::unordered_map<const void *, PyObject *> names;
    // Objects resolved once at load (builtins such as super), owned.
    std::unordered_map<std::string, PyObject *> kept;
    // Identity of torch.nn.Module.__getattr__ and object.__getattribute__,
    // used only to decide whether the fast module attribute read applies.
    PyObject *module_getattr = nullptr;
    PyObject *object_getattribute = nullptr;
    PyObject *names_params = nullptr, *names_buffers = nullptr, *names_modules = nullptr;
    PyObject *name_getattr = nullptr, *name_getattribute = nullptr;
};

ModuleState &state_of(PyObject *module);

// The interned Python string for a C string literal (cached per module).
PyObject *intern(ModuleState &state, const char *literal);
// Keeps `value` under `key` for the life of the module (e.g. a builtin
// resolved at load); `kept` returns it again.
void keep(ModuleState &state, const char *key, py::handle value);
py::handle kept(ModuleState &state, const char *key);
// Records nn.Module so that module_attr can recognise its __getattr__.
void remember_module_class(ModuleState &state, py::handle module_class);

// Description of one extension module: its interned names (indexed by the
// module's own enum) and its exec step.
struct ModuleSpec {
    const char *name;        // dotted name, e.g. "norlet.bridge.graph_import"
    const char *doc;
    void (*exec)(PyObject *module);  // may throw
};

// Creates the PyModuleDef for multi-phase initialisation; call from PyInit_*.
PyObject *module_init(PyModuleDef *def, const ModuleSpec *spec);

// ---------------------------------------------------------------------------
// Declared argument kinds.

enum class Kind { Any, Int, Float, Bool, Str, Tuple, List, Dict };

struct Param {
    const char *name;
    Kind kind = Kind::Any;
    bool optional = false;              // None accepted besides the declared kind
    const char *annotation = nullptr;   // nullptr: no hint
};

struct FunctionObject;

// A body receives the bound (and kind-converted) arguments in parameter order.
struct Call {
    FunctionObject *fn;
    PyObject *const *args;
    py::handle operator[](size_t i) const { return args[i]; }
    ModuleState &state() const;
    // The interned Python string for a literal.
    py::handle name(const char *literal) const;
    // Module global looked up now, falling back to builtins; NameError if missing.
    py::object global(const char *literal) const;
    // self.<name> of an nn.Module through the fast read (see module_attr).
    py::object self_attr(py::handle self, const char *literal) const;
    // Closure value i of a function created with closure values.
    py::handle closure(size_t i) const;
    // The class in which the method was defined (the __class__ of super()).
    py::handle defining_class() const;
};

using Body = py::object (*)(Call &call);

struct FunctionSpec {
    const char *name;
    const char *doc = nullptr;
    std::vector<Param> params;
    const char *return_annotation = nullptr;  // nullptr: no hint
    Body body = nullptr;
    size_t kwonly = 0;  // the last `kwonly` params are keyword-only
};

// Builds a function object. `qualname` defaults to the name; `defaults` is a
// tuple (or empty handle) for the trailing positional parameters; `closure`
// a tuple of values reachable through Call::closure.
py::object make_function(PyObject *module, const FunctionSpec *spec, const std::string &qualname,
                         py::handle defaults = py::handle(), py::handle kwdefaults = py::handle(),
                         py::handle closure = py::handle());

bool is_function(PyObject *obj);

// The declared-kind conversion of an argument, for values a body converts
// itself (same result and TypeError as a declared parameter).
py::object convert_kind(const char *name, Kind kind, py::handle value, bool optional = false);

// Raises the TypeError of a typed result or local: "Expected %s, got %.200s".
[[noreturn]] void raise_expected(const char *expected, py::handle got);
// Exact-type check of a typed result or local (None allowed when optional).
py::object expect_exact(py::handle value, PyTypeObject *type, const char *expected, bool optional = false);

// ---------------------------------------------------------------------------
// Classes assembled as a class statement would: bases read by the caller at
// that moment, namespace filled in order, then the metaclass called.

class ClassBuilder {
public:
    ClassBuilder(PyObject *module, const char *name, py::tuple bases, const char *doc);
    // Class-level annotation, e.g. annotation("_is_multi_output", "bool").
    ClassBuilder &annotation(const char *name, const char *hint);
    ClassBuilder &attr(const char *name, py::handle value);
    ClassBuilder &method(const FunctionSpec *spec, py::handle defaults = py::handle(),
                         py::handle kwdefaults = py::handle());
    // Wrapped with the builtin staticmethod given (resolved at load).
    ClassBuilder &static_method(const FunctionSpec *spec, py::handle staticmethod_builtin,
                                py::handle defaults = py::handle());
    py::object build();

private:
    PyObject *module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
    py::object annotations_;
    std::vector<py::object> functions_;
};

// ---------------------------------------------------------------------------
// Module helpers used by exec steps.

// What an import statement does, through builtins.__import__:
// __import__(name, <module globals>, None, fromlist, level).
// `at_load` is true for the imports of a module's start-up (module level)
// and false for imports made inside a function at call time.
py::object import_statement(PyObject *module, const char *name, py::handle fromlist, int level, bool at_load);
// `import a.b as x`: the (sub)module a.b.
py::object import_module(PyObject *module, const char *dotted, bool at_load = true);
// `from package import a, b, ...` (level 0) or `from .package import ...`
// (level 1, relative to the module's own package): one import, then each name.
std::vector<py::object> import_names(PyObject *module, const char *package, const char *const *names, size_t count,
                                     int level, bool at_load = true);
py::object import_from(PyObject *module, const char *package, const char *name, int level, bool at_load = true);
// The module-level statement `from package import a, b, ...`: binds each name
// in the module as it is found.
void bind_names(PyObject *module, const char *package, const char *const *names, size_t count, int level);
void set_global(PyObject *module, const char *name, py::handle value);
// A module global read now (at load), falling back to builtins; NameError if missing.
py::object module_global(PyObject *module, const char *name);

// super(<defining class>, self), with the builtin super kept at load under "super".
py::object super_of(Call &call, py::handle self);

// raise <type>(message)
[[noreturn]] void raise(PyObject *type, py::handle message);
[[noreturn]] void raise(PyObject *type, const std::string &message);

// Reads `self.<name>` on an nn.Module: when neither the type nor the instance
// has the name and the class keeps nn.Module's __getattr__, the value comes
// straight from _parameters, _buffers or _modules; otherwise a normal getattr.
py::object module_attr(ModuleState &state, py::handle self, PyObject *name);
// getattr(self, name, None) with the same fast path.
py::object module_attr_or_none(ModuleState &state, py::handle self, PyObject *name);

// Formats Python's str() of an object into a std::string.
std::string str_of(py::handle obj);

// `a, b, ... = value` with the interpreter's errors for a wrong count or a
// value that cannot be iterated.
std::vector<py::object> unpack(py::handle value, size_t count);
std::pair<py::object, py::object> unpack_pair(py::handle value);
// getattr(obj, name) that reports an AttributeError as 0 instead of raising;
// 1 with a new reference in *result when found. Other errors propagate.
int lookup_attr(PyObject *obj, PyObject *name, PyObject **result);
// hasattr(obj, name): only an AttributeError means "absent"; other errors propagate.
bool has_attr(py::handle obj, py::handle name);
// obj[index] for a Python int index.
py::object item(py::handle obj, Py_ssize_t index);
// The truth of `a <op> b` (op is Py_EQ, Py_NE, Py_LT, ...), as an if statement takes it.
bool compare(py::handle a, py::handle b, int op);
bool compare(py::handle a, long b, int op);

// The pending exception, fetched and normalised with its traceback attached.
struct PendingError {
    py::object type, value, traceback;
    static PendingError fetch();
    // Sets it pending again and throws python_error.
    [[noreturn]] void restore();
};

// Makes an exception the one being handled while the object lives, as an
// except or finally clause does: errors raised meanwhile get it as __context__.
class Handling {
public:
    explicit Handling(const PendingError &p);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    PyObject *saved_type_ = nullptr, *saved_value_ = nullptr, *saved_tb_ = nullptr;
};

// Runs fn, turning any C++ exception into a pending Python error; false when
// one is pending.
template <class Fn>
bool run_catching(Fn &&fn) {
    try {
        fn();
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

// `with manager: body()`, as the statement runs it.
void with_block(ModuleState &state, py::handle manager, const std::function<void()> &body);

// tuple(obj.shape): an exact tuple, so str() writes it as Python writes a tuple.
py::object shape_tuple(py::handle obj);
// int(obj), always an exact Python int.
py::object int_of(py::handle obj);

}  // namespace nrt
