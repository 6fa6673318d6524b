// _nrt_selftest: a test-only extension built on the runtime alone (no torch,
// no numpy), so that the runtime can be exercised on every interpreter we
// target. Each function here has a Python twin in selftest_runtime.py.
#include "runtime/runtime.hpp"

namespace {

using nrt::Call;
using nrt::Default;
using nrt::Kind;

// Every bound argument, in parameter order.
template <size_t N>
py::object all_arguments(Call &c, const nrt::Param (&)[N]) {
    py::list arguments;
    for (size_t i = 0; i < N; ++i) nrt::list_append(arguments, c[i]);
    return nrt::tuple_of(arguments);
}

// kinds(i, f=0.5, b=False, s="text", t=(1, 2), l=None, d=None, *, o=None):
// the arguments as the declared kinds converted them.
constexpr nrt::Param kKindsParams[] = {
    {"i", Kind::Int, false, "int"},
    {"f", Kind::Float, false, "float", 0.5},
    {"b", Kind::Bool, false, "bool", false},
    {"s", Kind::Str, false, "str", "text"},
    {"t", Kind::Tuple, false, "Tuple[int, int]", Default::pair(1, 2)},
    {"l", Kind::List, true, "Optional[list]", nrt::None},
    {"d", Kind::Dict, true, "Optional[dict]", nrt::None},
    {"o", Kind::Int, true, "Optional[int]", nrt::None}};

py::object kinds(Call &c) { return all_arguments(c, kKindsParams); }

const nrt::FunctionSpec kKinds{
    "kinds", "Arguments converted by their declared kinds.", kKindsParams, "tuple", kinds, /*kwonly*/ 1};

// arity(a, b=2, *, c, d="x"): no kinds, for the binding and its errors.
constexpr nrt::Param kArityParams[] = {
    {"a"}, {"b", Kind::Any, false, nullptr, 2}, {"c"}, {"d", Kind::Any, false, nullptr, "x"}};

py::object arity(Call &c) { return all_arguments(c, kArityParams); }

const nrt::FunctionSpec kArity{"arity", nullptr, kArityParams, nullptr, arity, /*kwonly*/ 2};

// make_adder(n) returns the closure add(x) -> n + x.
constexpr nrt::Param kAddParams[] = {{"x", Kind::Int, false, "int"}};
constexpr const char *kAddClosure[] = {"n"};  // as make_adder builds it
constexpr size_t kAddN = nrt::position(kAddClosure, "n");

py::object add(Call &c) {
    constexpr size_t kX = nrt::position(kAddParams, "x");
    return nrt::add(c.closure(kAddN), c[kX]);
}

const nrt::FunctionSpec kAdd{"add", nullptr, kAddParams, "int", add};

constexpr nrt::Param kMakeAdderParams[] = {{"n", Kind::Int, false, "int"}};

py::object make_adder(Call &c) {
    constexpr size_t kN = nrt::position(kMakeAdderParams, "n");
    return nrt::make_function(c.module(), &kAdd, "make_adder.<locals>.add",
                              nrt::closure_values(kAddClosure, {{kAddN, c[kN]}}));
}

const nrt::FunctionSpec kMakeAdder{"make_adder", nullptr, kMakeAdderParams, nullptr, make_adder};

// argument_at(index, value=None): c[index], read through the checked index
// (this module is built as a debug build reads arguments): past the two
// bound arguments the process stops with a message.
constexpr nrt::Param kArgumentAtParams[] = {{"index", Kind::Int}, {"value", Kind::Any, false, nullptr, nrt::None}};

py::object argument_at(Call &c) {
    constexpr size_t kIndex = nrt::position(kArgumentAtParams, "index");
    return py::reinterpret_borrow<py::object>(c[static_cast<size_t>(nrt::index_of(c[kIndex]))]);
}

const nrt::FunctionSpec kArgumentAt{"argument_at", nullptr, kArgumentAtParams, nullptr, argument_at};

// Positions come from the rows by name, wherever a row stands: the same
// names in another order give other positions, and each read follows its row.
constexpr nrt::Param kReordered[] = {{"value"}, {"index"}};
static_assert(nrt::position(kArgumentAtParams, "index") == 0 && nrt::position(kArgumentAtParams, "value") == 1,
              "a position is its row's");
static_assert(nrt::position(kReordered, "index") == 1 && nrt::position(kReordered, "value") == 0,
              "reordering the rows moves the positions with them");
static_assert(nrt::position(kKindsParams, "o") == 7, "the last row's position");
static_assert(nrt::join(kKindsParams, kReordered).size() == 10 &&
                  nrt::position(nrt::join(kKindsParams, kReordered), "index") == 9,
              "a joined list keeps each list's order");

// make_too_wide(): make_function on a spec with one parameter more than a
// call can bind, which it refuses.
const nrt::FunctionSpec kTooWide{
    "too_wide", nullptr,
    std::vector<nrt::Param>(nrt::kMaxParams + 1, nrt::Param{"p"}), nullptr, argument_at};

py::object make_too_wide(Call &c) { return nrt::make_function(c.module(), &kTooWide, "too_wide"); }

const nrt::FunctionSpec kMakeTooWide{"make_too_wide", nullptr, {}, nullptr, make_too_wide};

// --- Point: a class on a plain object base ------------------------------------

constexpr nrt::Param kPointInitParams[] = {
    {"self"}, {"x", Kind::Float, false, "float"}, {"y", Kind::Float, false, "float", 0.0}};

py::object point_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kPointInitParams, "self");
    constexpr size_t kX = nrt::position(kPointInitParams, "x");
    constexpr size_t kY = nrt::position(kPointInitParams, "y");
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    nrt::setattr(self, c.name("x"), c[kX]);
    nrt::setattr(self, c.name("y"), c[kY]);
    return py::none();
}

constexpr nrt::Param kPointNorm2Params[] = {{"self"}};

py::object point_norm2(Call &c) {
    constexpr size_t kSelf = nrt::position(kPointNorm2Params, "self");
    py::handle self = c[kSelf];
    py::object x = nrt::getattr(self, c.name("x"));
    py::object y = nrt::getattr(self, c.name("y"));
    return nrt::add(nrt::multiply(x, x), nrt::multiply(y, y));
}

// Looks the class up as a global at call time, as the Python method would.
py::object point_origin(Call &c) { return nrt::call(c.global("Point"), {py::float_(0.0), py::float_(0.0)}); }

const nrt::FunctionSpec kPointInit{"__init__", nullptr, kPointInitParams, nullptr, point_init};
const nrt::FunctionSpec kPointNorm2{"norm2", "Squared length.", kPointNorm2Params, "float", point_norm2};
const nrt::FunctionSpec kPointOrigin{"origin", nullptr, {}, "Point", point_origin};

// --- statements -----------------------------------------------------------------

// run_try_finally(body, cleanup): try: body() finally: cleanup()
constexpr nrt::Param kRunTryFinallyParams[] = {{"body"}, {"cleanup"}};

py::object run_try_finally(Call &c) {
    constexpr size_t kBody = nrt::position(kRunTryFinallyParams, "body");
    constexpr size_t kCleanup = nrt::position(kRunTryFinallyParams, "cleanup");
    py::handle body = c[kBody], cleanup = c[kCleanup];
    nrt::try_finally([&] { nrt::call(body); }, [&] { nrt::call(cleanup); });
    return py::none();
}

// run_try_except(body, exc_type, handler):
// try: return body() except exc_type as e: return handler(e)
constexpr nrt::Param kRunTryExceptParams[] = {{"body"}, {"exc_type"}, {"handler"}};

py::object run_try_except(Call &c) {
    constexpr size_t kBody = nrt::position(kRunTryExceptParams, "body");
    constexpr size_t kExcType = nrt::position(kRunTryExceptParams, "exc_type");
    constexpr size_t kHandler = nrt::position(kRunTryExceptParams, "handler");
    py::handle body = c[kBody], exc_type = c[kExcType], handler = c[kHandler];
    py::object result;
    nrt::try_except([&] { result = nrt::call(body); }, exc_type.ptr(),
                    [&](const nrt::PendingError &e) { result = nrt::call(handler, {e.value}); });
    return result;
}

// run_with(manager, body): with manager: return body()
constexpr nrt::Param kRunWithParams[] = {{"manager"}, {"body"}};

py::object run_with(Call &c) {
    constexpr size_t kManager = nrt::position(kRunWithParams, "manager");
    constexpr size_t kBody = nrt::position(kRunWithParams, "body");
    py::handle manager = c[kManager], body = c[kBody];
    py::object result = py::none();
    nrt::with_block(c.state(), manager, [&] { result = nrt::call(body); });
    return result;
}

const nrt::FunctionSpec kRunTryFinally{"run_try_finally", nullptr, kRunTryFinallyParams, nullptr, run_try_finally};
const nrt::FunctionSpec kRunTryExcept{"run_try_except", nullptr, kRunTryExceptParams, nullptr, run_try_except};
const nrt::FunctionSpec kRunWith{"run_with", nullptr, kRunWithParams, nullptr, run_with};

// The module's own value resolved at load, beside the runtime's super and staticmethod.
struct SelftestValues : nrt::ModuleValues {
    nrt::LoadTimeValue object{this};  // builtins.object, Point's base
};

void keep_builtins(PyObject *module) {
    nrt::module_values<SelftestValues>(nrt::state_of(module)).object.set(nrt::module_global(module, "object"));
}

void define_point(PyObject *module) {
    py::handle base = nrt::module_values<SelftestValues>(nrt::state_of(module)).object;
    nrt::ClassBuilder cls(module, "Point", py::make_tuple(base), "A point in the plane.");
    cls.annotation("dims", "int");
    cls.attr("dims", py::int_(2));
    cls.method(&kPointInit);
    cls.method(&kPointNorm2);
    cls.static_method(&kPointOrigin);
    nrt::set_global(module, "Point", cls.build());
}

void exec_module(PyObject *module) {
    keep_builtins(module);
    for (const nrt::FunctionSpec *spec : {&kKinds, &kArity, &kMakeAdder, &kRunTryFinally, &kRunTryExcept, &kRunWith,
                                          &kArgumentAt, &kMakeTooWide})
        nrt::set_global(module, spec->name, nrt::make_function(module, spec, spec->name));
    define_point(module);
}

const nrt::ModuleSpec kSpec{"_nrt_selftest", "Test-only module built on the norlet runtime.", exec_module,
                            nrt::make_module_values<SelftestValues>};

}  // namespace

NRT_MODULE_INIT(_nrt_selftest, kSpec)
