// Function objects that look like Python functions: signature, annotations,
// defaults that can be changed, method binding, CPython's argument errors,
// and the argument kinds our modules declare.
#pragma once

#include "runtime/errors.hpp"
#include "runtime/module.hpp"
#include "runtime/positions.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace nrt {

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

// A function's parameters as its spec keeps them: a braced list written in
// place, or the constexpr array whose positions the body reads by name
// (nrt::position), or a list built at load.
class ParamList {
public:
    ParamList() = default;
    ParamList(std::initializer_list<Param> params) : params_(params) {}
    ParamList(std::vector<Param> params) : params_(std::move(params)) {}
    template <size_t N>
    ParamList(const Param (&params)[N]) : params_(params, params + N) {}
    template <size_t N>
    ParamList(const std::array<Param, N> &params) : params_(params.begin(), params.end()) {}

    size_t size() const { return params_.size(); }
    const Param &operator[](size_t i) const { return params_[i]; }
    std::vector<Param>::const_iterator begin() const { return params_.begin(); }
    std::vector<Param>::const_iterator end() const { return params_.end(); }

private:
    std::vector<Param> params_;
};

struct FunctionObject;

// Debug and sanitizer builds check every argument index a body reads.
#if !defined(NDEBUG) || defined(NORLET_SANITIZE)
#define NRT_CHECK_ARGUMENT_INDEX 1
#else
#define NRT_CHECK_ARGUMENT_INDEX 0
#endif

// A body receives the bound (and kind-converted) arguments in parameter order.
struct Call {
    FunctionObject *fn;
    PyObject *const *args;
    // The i-th bound argument; bodies pass named constants (c[kStride]). In
    // checked builds an index past the parameters stops the process with a
    // message; in release builds the read is unchecked.
    py::handle operator[](size_t i) const {
#if NRT_CHECK_ARGUMENT_INDEX
        check_argument_index(i);
#endif
        return args[i];
    }
    // Aborts, naming the function, unless i is below its parameter count.
    void check_argument_index(size_t i) const;
    ModuleState &state() const;
    // The module's own load-time values (nrt::ModuleValues): c.values<ImportValues>().sum.
    template <class Values>
    Values &values() const {
        return module_values<Values>(state());
    }
    // The module whose function this is.
    PyObject *module() const;
    // The interned Python string for a literal.
    py::handle name(const char *literal) const;
    // Module global looked up now, falling back to builtins; NameError if missing.
    py::object global(const char *literal) const;
    // self.<name> of an nn.Module through the fast read (see module_attr), and
    // getattr(self, name, None) through the same read.
    py::object self_attr(py::handle self, const char *literal) const;
    py::object self_attr_or_none(py::handle self, const char *literal) const;
    // Closure value i of a function created with closure values; bodies pass
    // positions in the closure's list of names (c.closure(kStats)).
    py::handle closure(size_t i) const;
    // The class in which the method was defined (the __class__ of super()).
    py::handle defining_class() const;
};

using Body = py::object (*)(Call &call);

struct FunctionSpec {
    const char *name;
    const char *doc = nullptr;
    ParamList params;
    const char *return_annotation = nullptr;  // nullptr: no hint
    Body body = nullptr;
    size_t kwonly = 0;  // the last `kwonly` params are keyword-only
};

// The most parameters a spec may declare: a call binds them on the stack.
constexpr size_t kMaxParams = 24;

// Builds a function object; its __defaults__ and __kwdefaults__ come from the
// parameters' own defaults. `qualname` defaults to the name; `closure` is a
// tuple of values reachable through Call::closure. A spec with more than
// kMaxParams parameters, or more keyword-only ones than parameters, is refused
// here (SystemError), before any call could bind it.
py::object make_function(PyObject *module, const FunctionSpec *spec, const std::string &qualname,
                         py::handle closure = py::handle());

// The closure tuple for a closure whose values are named by `names`, each
// value given with its position there, so that the body reading it and the
// one place building it use the same named positions:
//     nrt::closure_values(kHookClosure, {{kHookStats, stats}, {kHookConfig, config}})
// A position given twice, past the names, or not at all is refused
// (std::logic_error).
struct ClosureValue {
    size_t position;
    py::handle value;
};
py::tuple closure_values(size_t count, std::initializer_list<ClosureValue> values);
template <size_t N>
py::tuple closure_values(const char *const (&)[N], std::initializer_list<ClosureValue> values) {
    return closure_values(N, values);
}

// The declared-kind conversion of an argument, for values a body converts
// itself (same result and TypeError as a declared parameter).
py::object convert_kind(const char *name, Kind kind, py::handle value, bool optional = false);

}  // namespace nrt
