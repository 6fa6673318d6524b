// _nrt_selftest: a test-only extension built on the runtime alone (no torch,
// no numpy), so that the runtime can be exercised on every interpreter we
// target. Each function here has a Python twin in selftest_runtime.py.
#include "runtime/runtime.hpp"

namespace {

using nrt::Call;
using nrt::Default;
using nrt::Kind;

// kinds(i, f=0.5, b=False, s="text", t=(1, 2), l=None, d=None, *, o=None):
// the arguments as the declared kinds converted them.
py::object kinds(Call &c) { return py::make_tuple(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]); }

const nrt::FunctionSpec kKinds{
    "kinds", "Arguments converted by their declared kinds.",
    {{"i", Kind::Int, false, "int"},
     {"f", Kind::Float, false, "float", 0.5},
     {"b", Kind::Bool, false, "bool", false},
     {"s", Kind::Str, false, "str", "text"},
     {"t", Kind::Tuple, false, "Tuple[int, int]", Default::pair(1, 2)},
     {"l", Kind::List, true, "Optional[list]", nrt::None},
     {"d", Kind::Dict, true, "Optional[dict]", nrt::None},
     {"o", Kind::Int, true, "Optional[int]", nrt::None}},
    "tuple", kinds, /*kwonly*/ 1};

// arity(a, b=2, *, c, d="x"): no kinds, for the binding and its errors.
py::object arity(Call &c) { return py::make_tuple(c[0], c[1], c[2], c[3]); }

const nrt::FunctionSpec kArity{
    "arity", nullptr, {{"a"}, {"b", Kind::Any, false, nullptr, 2}, {"c"}, {"d", Kind::Any, false, nullptr, "x"}},
    nullptr, arity, /*kwonly*/ 2};

// make_adder(n) returns the closure add(x) -> n + x.
py::object add(Call &c) { return nrt::add(c.closure(0), c[0]); }

const nrt::FunctionSpec kAdd{"add", nullptr, {{"x", Kind::Int, false, "int"}}, "int", add};

py::object make_adder(Call &c) {
    return nrt::make_function(c.module(), &kAdd, "make_adder.<locals>.add", py::make_tuple(c[0]));
}

const nrt::FunctionSpec kMakeAdder{"make_adder", nullptr, {{"n", Kind::Int, false, "int"}}, nullptr, make_adder};

// argument_at(index, value=None): c[index], read through the checked index
// (this module is built as a debug build reads arguments): past the two
// bound arguments the process stops with a message.
py::object argument_at(Call &c) {
    enum : size_t { kIndex };
    return py::reinterpret_borrow<py::object>(c[static_cast<size_t>(nrt::index_of(c[kIndex]))]);
}

const nrt::FunctionSpec kArgumentAt{
    "argument_at", nullptr, {{"index", Kind::Int}, {"value", Kind::Any, false, nullptr, nrt::None}}, nullptr,
    argument_at};

// make_too_wide(): make_function on a spec with one parameter more than a
// call can bind, which it refuses.
const nrt::FunctionSpec kTooWide{
    "too_wide", nullptr,
    std::vector<nrt::Param>(nrt::kMaxParams + 1, nrt::Param{"p"}), nullptr, argument_at};

py::object make_too_wide(Call &c) { return nrt::make_function(c.module(), &kTooWide, "too_wide"); }

const nrt::FunctionSpec kMakeTooWide{"make_too_wide", nullptr, {}, nullptr, make_too_wide};

// --- Point: a class on a plain object base ------------------------------------

py::object point_init(Call &c) {
    py::handle self = c[0];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    nrt::setattr(self, c.name("x"), c[1]);
    nrt::setattr(self, c.name("y"), c[2]);
    return py::none();
}

py::object point_norm2(Call &c) {
    py::handle self = c[0];
    py::object x = nrt::getattr(self, c.name("x"));
    py::object y = nrt::getattr(self, c.name("y"));
    return nrt::add(nrt::multiply(x, x), nrt::multiply(y, y));
}

// Looks the class up as a global at call time, as the Python method would.
py::object point_origin(Call &c) { return nrt::call(c.global("Point"), {py::float_(0.0), py::float_(0.0)}); }

const nrt::FunctionSpec kPointInit{
    "__init__", nullptr, {{"self"}, {"x", Kind::Float, false, "float"}, {"y", Kind::Float, false, "float", 0.0}},
    nullptr, point_init};
const nrt::FunctionSpec kPointNorm2{"norm2", "Squared length.", {{"self"}}, "float", point_norm2};
const nrt::FunctionSpec kPointOrigin{"origin", nullptr, {}, "Point", point_origin};

// --- statements -----------------------------------------------------------------

// run_try_finally(body, cleanup): try: body() finally: cleanup()
py::object run_try_finally(Call &c) {
    py::handle body = c[0], cleanup = c[1];
    nrt::try_finally([&] { nrt::call(body); }, [&] { nrt::call(cleanup); });
    return py::none();
}

// run_try_except(body, exc_type, handler):
// try: return body() except exc_type as e: return handler(e)
py::object run_try_except(Call &c) {
    py::handle body = c[0], exc_type = c[1], handler = c[2];
    py::object result;
    nrt::try_except([&] { result = nrt::call(body); }, exc_type.ptr(),
                    [&](const nrt::PendingError &e) { result = nrt::call(handler, {e.value}); });
    return result;
}

// run_with(manager, body): with manager: return body()
py::object run_with(Call &c) {
    py::handle manager = c[0], body = c[1];
    py::object result = py::none();
    nrt::with_block(c.state(), manager, [&] { result = nrt::call(body); });
    return result;
}

const nrt::FunctionSpec kRunTryFinally{"run_try_finally", nullptr, {{"body"}, {"cleanup"}}, nullptr, run_try_finally};
const nrt::FunctionSpec kRunTryExcept{
    "run_try_except", nullptr, {{"body"}, {"exc_type"}, {"handler"}}, nullptr, run_try_except};
const nrt::FunctionSpec kRunWith{"run_with", nullptr, {{"manager"}, {"body"}}, nullptr, run_with};

void keep_builtins(PyObject *module) {
    nrt::ModuleState &state = nrt::state_of(module);
    for (const char *name : {"object", "staticmethod", "super"})
        nrt::set_load_time_value(state, name, nrt::module_global(module, name));
}

void define_point(PyObject *module) {
    nrt::ModuleState &state = nrt::state_of(module);
    nrt::ClassBuilder cls(module, "Point", py::make_tuple(nrt::load_time_value(state, "object")),
                          "A point in the plane.");
    cls.annotation("dims", "int");
    cls.attr("dims", py::int_(2));
    cls.method(&kPointInit);
    cls.method(&kPointNorm2);
    cls.static_method(&kPointOrigin, nrt::load_time_value(state, "staticmethod"));
    nrt::set_global(module, "Point", cls.build());
}

void exec_module(PyObject *module) {
    keep_builtins(module);
    for (const nrt::FunctionSpec *spec : {&kKinds, &kArity, &kMakeAdder, &kRunTryFinally, &kRunTryExcept, &kRunWith,
                                          &kArgumentAt, &kMakeTooWide})
        nrt::set_global(module, spec->name, nrt::make_function(module, spec, spec->name));
    define_point(module);
}

const nrt::ModuleSpec kSpec{"_nrt_selftest", "Test-only module built on the norlet runtime.", exec_module};

}  // namespace

NRT_MODULE_INIT(_nrt_selftest, kSpec)
