// Function objects that look like Python functions: signature, annotations,
// defaults that can be changed, method binding, CPython's argument errors,
// and the argument kinds our modules declare.
#pragma once

#include "runtime/errors.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace nrt {

struct ModuleState;

// Declared argument kinds.
enum class Kind { Any, Int, Float, Bool, Str, Tuple, List, Dict };

// A parameter's default, written beside the parameter: Default() is none
// (the parameter is required), Default(nrt::None) the value None, and
// Default(1), Default(0.25), Default(false), Default("binary") and
// Default::pair(1, 1) the literals they name.
struct NoneDefault {};
constexpr NoneDefault None{};

struct Default {
    enum class Type { Required, None, Bool, Int, Float, Str, IntPair };
    Type type = Type::Required;
    long long first = 0, second = 0;
    double real = 0.0;
    const char *text = nullptr;

    constexpr Default() = default;
    constexpr Default(NoneDefault) : type(Type::None) {}
    constexpr Default(bool value) : type(Type::Bool), first(value) {}
    constexpr Default(int value) : type(Type::Int), first(value) {}
    constexpr Default(double value) : type(Type::Float), real(value) {}
    constexpr Default(const char *value) : type(Type::Str), text(value) {}
    static constexpr Default pair(long long a, long long b) {
        Default d;
        d.type = Type::IntPair;
        d.first = a;
        d.second = b;
        return d;
    }
    bool present() const { return type != Type::Required; }
    py::object value() const;
};

struct Param {
    const char *name;
    Kind kind = Kind::Any;
    bool optional = false;              // None accepted besides the declared kind
    const char *annotation = nullptr;   // nullptr: no hint
    Default deflt = {};
};

struct FunctionObject;

// A body receives the bound (and kind-converted) arguments in parameter order.
struct Call {
    FunctionObject *fn;
    PyObject *const *args;
    py::handle operator[](size_t i) const { return args[i]; }
    ModuleState &state() const;
    // The module whose function this is.
    PyObject *module() const;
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

// Builds a function object; its __defaults__ and __kwdefaults__ come from the
// parameters' own defaults. `qualname` defaults to the name; `closure` is a
// tuple of values reachable through Call::closure.
py::object make_function(PyObject *module, const FunctionSpec *spec, const std::string &qualname,
                         py::handle closure = py::handle());

// The declared-kind conversion of an argument, for values a body converts
// itself (same result and TypeError as a declared parameter).
py::object convert_kind(const char *name, Kind kind, py::handle value, bool optional = false);

}  // namespace nrt
