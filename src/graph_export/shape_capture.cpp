// NORLETExporter._capture_shapes: a forward hook on every module records
// its input and output shapes during one pass without gradients.
#include "graph_export/module.hpp"

#include "forward_hooks/first_output.hpp"

#include <vector>

namespace graph_export {

namespace {

// The order is the one in which PyTorch calls a forward hook: module, tuple of positional inputs,
// output.
constexpr nrt::Param kHookParams[] = {
    {"m", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
    {"out", Kind::Any, false, "Any"}};
// The hook reaches its exporter through this closure value, since PyTorch passes it nothing but
// the module's own data.
constexpr const char *kHookClosure[] = {"exporter"};  // as capture_shapes builds it
constexpr size_t kHookExporter = nrt::position(kHookClosure, "exporter");

// PyTorch runs this after the module's forward. A module used twice in one pass writes twice under
// the same key, so the shapes of its last use remain.
py::object hook_body(Call &c) {
    constexpr size_t kM = nrt::position(kHookParams, "m");
    constexpr size_t kInp = nrt::position(kHookParams, "inp");
    constexpr size_t kOut = nrt::position(kHookParams, "out");
    py::handle exporter = c.closure(kHookExporter);
    py::handle m = c[kM];
    py::handle inp = c[kInp];  // an exact tuple
    // A module called with keyword arguments alone arrives with an empty tuple and gets no input
    // entry; a first input of None is skipped likewise.
    if (nrt::length(inp) > 0) {
        py::object first = nrt::item(inp, 0);
        if (!first.is_none()) {
            // An input of shape (8, 3, 32, 32) is recorded as (3, 32, 32), and one of shape (8,)
            // as the empty tuple.
            py::object shape = shape_without_batch(c, first);
            nrt::set_item(nrt::getattr(exporter, c.name("_input_shapes")), m, shape);
        }
    }
    // The output is handled apart from the input, so a module may have an entry in one table and
    // none in the other.
    py::object o = forward_hooks::first_output(c[kOut]);
    if (!o.is_none()) {
        py::object shape = shape_without_batch(c, o);
        nrt::set_item(nrt::getattr(exporter, c.name("_output_shapes")), m, shape);
    }
    // PyTorch would put any other return value in place of the module's output; None leaves the
    // pass unchanged.
    return py::none();
}

const nrt::FunctionSpec kHook{"hook", nullptr, kHookParams, "None", hook_body};

// `with torch.no_grad(): model(sample)`
void forward_without_grad(Call &c, py::handle model, py::handle sample) {
    py::object cm = nrt::call_method(c.global("torch"), c.name("no_grad"));
    // The model's result is dropped, as the pass is run for what the hooks record.
    nrt::with_block(c.state(), cm, [&] { nrt::call(model, {sample}); });
}

// raise RuntimeError(<text about error>) from error
[[noreturn]] void raise_wrapped(const nrt::PendingError &error) {
    py::object text = nrt::str_of(error.value);
    // Subclasses of RuntimeError match too: NotImplementedError gets the first message, ValueError
    // the second. Either way the caller sees a RuntimeError with the original error as its cause.
    py::object message = error.matches(PyExc_RuntimeError)
                             ? nrt::format("Failed to capture shapes during forward pass: {}. Ensure the model can "
                                           "process the sample tensor.",
                                           {text})
                             : nrt::format("Unexpected error during shape capture: {}", {text});
    nrt::raise_from(PyExc_RuntimeError, message, error.value);
}

// try:
//     with torch.no_grad(): model(sample)
// except RuntimeError as e: raise RuntimeError(...) from e
// except Exception as e: raise RuntimeError(...) from e
// finally:
//     for h in hooks: h.remove()
constexpr nrt::Param kCaptureShapesParams[] = {{"self"}, {"model", Kind::Any, false, "nn.Module"}, kSampleParam};

py::object capture_shapes(Call &c) {
    constexpr size_t kSelf = nrt::position(kCaptureShapesParams, "self");
    constexpr size_t kModel = nrt::position(kCaptureShapesParams, "model");
    constexpr size_t kSample = nrt::position(kCaptureShapesParams, "sample");
    py::handle self = c[kSelf];
    py::handle model = c[kModel];
    py::handle sample = c[kSample];
    py::object count = nrt::call_method(sample, c.name("numel"));
    // A sample of shape (0, 3, 32, 32) has numel 0 and is refused here, before any hook is
    // registered, so the model is left untouched.
    if (nrt::compare_truth(count, 0, Py_EQ)) nrt::raise(PyExc_ValueError, "Sample tensor cannot be empty");

    std::vector<py::object> hooks;
    // One function object serves the whole model; the module passed to it at each call tells the
    // entries apart.
    py::object hook = nrt::make_function(c.module(), &kHook, "NORLETExporter._capture_shapes.<locals>.hook",
                                         nrt::closure_values(kHookClosure, {{kHookExporter, self}}));
    // modules() yields the model itself as well as its descendants, and a shared module once, so
    // none gets the hook twice.
    py::object modules = nrt::call_method(model, c.name("modules"));
    nrt::for_each(modules, [&](py::handle module) {
        hooks.push_back(nrt::call_method(module, c.name("register_forward_hook"), {hook}));
    });

    // The except part sits inside the finally part, so an error is first wrapped and the hooks are
    // then removed before it leaves. KeyboardInterrupt is not an Exception and passes unwrapped,
    // but the removal still runs.
    nrt::try_finally(
        [&] { nrt::try_except([&] { forward_without_grad(c, model, sample); }, PyExc_Exception, raise_wrapped); },
        [&] {
            // A hook left in place would fire on later forward passes, write into this exporter's
            // tables and keep the exporter alive through its closure.
            for (const py::object &handle : hooks) nrt::call_method(handle, c.name("remove"));
        });
    return py::none();
}

}  // namespace

const nrt::FunctionSpec kCaptureShapes{
    "_capture_shapes",
    "Record the input and output shape of every module in one forward pass.\n\n"
    "A forward hook on every module of ``model`` writes the shape of its first\n"
    "input and of its output (the first element of a tuple output), without\n"
    "the batch dimension, into ``_input_shapes`` and ``_output_shapes``. The\n"
    "pass runs without gradients; the hooks are removed afterwards, whatever\n"
    "its outcome.",
    kCaptureShapesParams, "None", capture_shapes};

}  // namespace graph_export
