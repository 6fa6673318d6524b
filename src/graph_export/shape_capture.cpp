// NORLETExporter._capture_shapes: a forward hook on every module records
// its input and output shapes during one pass without gradients.
#include "graph_export/module.hpp"

#include "forward_hooks/first_output.hpp"

#include <vector>

namespace graph_export {

namespace {

py::object hook_body(Call &c) {
    py::handle exporter = c.closure(0);
    py::handle m = c[0];
    py::tuple inp = py::reinterpret_borrow<py::tuple>(c[1]);
    if (inp.size() > 0) {
        py::object first = inp[0];
        if (!first.is_none()) {
            py::object shape = shape_without_batch(c, first);
            nrt::set_item(nrt::getattr(exporter, c.name("_input_shapes")), m, shape);
        }
    }
    py::handle out = c[2];
    py::object o = forward_hooks::first_output(out);
    if (!o.is_none()) {
        py::object shape = shape_without_batch(c, o);
        nrt::set_item(nrt::getattr(exporter, c.name("_output_shapes")), m, shape);
    }
    return py::none();
}

const nrt::FunctionSpec kHook{
    "hook", nullptr,
    {{"m", Kind::Any, false, "nn.Module"},
     {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
     {"out", Kind::Any, false, "Any"}},
    "None", hook_body};

// `with torch.no_grad(): model(sample)`
void forward_without_grad(Call &c, py::handle model, py::handle sample) {
    py::object cm = c.global("torch").attr(c.name("no_grad"))();
    nrt::with_block(c.state(), cm, [&] { nrt::call(model, {sample}); });
}

// raise RuntimeError(<text about error>) from error
[[noreturn]] void raise_wrapped(const nrt::PendingError &error) {
    py::str text(error.value);
    py::str message = error.matches(PyExc_RuntimeError)
                          ? py::str("Failed to capture shapes during forward pass: {}. Ensure the model can process "
                                    "the sample tensor.")
                                .format(text)
                          : py::str("Unexpected error during shape capture: {}").format(text);
    nrt::raise_from(PyExc_RuntimeError, message, error.value);
}

// try:
//     with torch.no_grad(): model(sample)
// except RuntimeError as e: raise RuntimeError(...) from e
// except Exception as e: raise RuntimeError(...) from e
// finally:
//     for h in hooks: h.remove()
py::object capture_shapes(Call &c) {
    py::handle self = c[0];
    py::handle model = c[1];
    py::handle sample = c[2];
    py::object count = sample.attr(c.name("numel"))();
    if (nrt::compare_truth(count, 0, Py_EQ)) nrt::raise(PyExc_ValueError, "Sample tensor cannot be empty");

    std::vector<py::object> hooks;
    py::object hook = nrt::make_function(c.module(), &kHook, "NORLETExporter._capture_shapes.<locals>.hook",
                                         py::make_tuple(self));
    py::object modules = model.attr(c.name("modules"))();
    for (py::handle module : modules) hooks.push_back(module.attr(c.name("register_forward_hook"))(hook));

    nrt::try_finally(
        [&] { nrt::try_except([&] { forward_without_grad(c, model, sample); }, PyExc_Exception, raise_wrapped); },
        [&] {
            for (const py::object &handle : hooks) handle.attr(c.name("remove"))();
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
    {{"self"}, {"model", Kind::Any, false, "nn.Module"}, kSampleParam},
    "None", capture_shapes};

}  // namespace graph_export
