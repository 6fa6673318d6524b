// NORLETExporter._capture_shapes: a forward hook on every module records
// its input and output shapes during one pass without gradients.
#include "graph_export/module.hpp"

namespace graph_export {

py::object shape_without_batch(Call &c, py::handle value) {
    py::object shape = get_attr(value, c.name("shape"));
    py::object rest = nrt::steal(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    if (PyTuple_CheckExact(rest.ptr())) return rest;
    return nrt::steal(PySequence_Tuple(rest.ptr()));
}

namespace {

using nrt::Handling;
using nrt::run_catching;
using Pending = nrt::PendingError;

py::object hook_body(Call &c) {
    py::handle exporter = c.closure(0);
    py::handle m = c[0];
    PyObject *inp = c[1].ptr();
    if (PyTuple_GET_SIZE(inp) > 0 && PyTuple_GET_ITEM(inp, 0) != Py_None) {
        py::object shape = shape_without_batch(c, PyTuple_GET_ITEM(inp, 0));
        py::object table = get_attr(exporter, c.name("_input_shapes"));
        nrt::check_int(PyObject_SetItem(table.ptr(), m.ptr(), shape.ptr()));
    }
    py::handle out = c[2];
    py::object o = PyTuple_Check(out.ptr()) ? nrt::steal(PySequence_GetItem(out.ptr(), 0))
                                            : py::reinterpret_borrow<py::object>(out);
    if (!o.is_none()) {
        py::object shape = shape_without_batch(c, o);
        py::object table = get_attr(exporter, c.name("_output_shapes"));
        nrt::check_int(PyObject_SetItem(table.ptr(), m.ptr(), shape.ptr()));
    }
    return py::none();
}

const nrt::FunctionSpec kHook{
    "hook", nullptr,
    {{"m", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"}, {"out", Kind::Any, false, "Any"}},
    "None", hook_body};

// `with torch.no_grad(): model(sample)`
void forward_without_grad(Call &c, py::handle model, py::handle sample) {
    py::object cm = c.global("torch").attr(c.name("no_grad"))();
    nrt::with_block(c.state(), cm, [&] { nrt::steal(PyObject_CallOneArg(model.ptr(), sample.ptr())); });
}

py::object capture_shapes(Call &c) {
    py::handle self = c[0];
    py::handle model = c[1];
    py::handle sample = c[2];
    py::object count = sample.attr(c.name("numel"))();
    if (compare(count, py::int_(0), Py_EQ)) nrt::raise(PyExc_ValueError, "Sample tensor cannot be empty");

    py::list hooks;
    py::object hook = nrt::make_function(c.module(), &kHook, "NORLETExporter._capture_shapes.<locals>.hook",
                                         py::make_tuple(self));
    py::object modules = model.attr(c.name("modules"))();
    for (py::handle module : modules) {
        py::object handle = module.attr(c.name("register_forward_hook"))(hook);
        hooks.append(handle);
    }

    bool failed = !run_catching([&] { forward_without_grad(c, model, sample); });
    if (failed) {
        Pending e = Pending::fetch();
        bool wrapped = false;
        const bool is_runtime = PyErr_GivenExceptionMatches(e.type.ptr(), PyExc_RuntimeError);
        if (is_runtime || PyErr_GivenExceptionMatches(e.type.ptr(), PyExc_Exception)) {
            Handling handling(e);
            run_catching([&] {
                py::str text = py::str(e.value);
                py::str message = is_runtime
                                      ? py::str("Failed to capture shapes during forward pass: {}. Ensure the model "
                                                "can process the sample tensor.")
                                            .format(text)
                                      : py::str("Unexpected error during shape capture: {}").format(text);
                py::object error = nrt::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
                // raise ... from e
                PyException_SetCause(error.ptr(), e.value.inc_ref().ptr());
                PyErr_SetObject(PyExc_RuntimeError, error.ptr());
                throw nrt::python_error();
            });
            wrapped = true;
        }
        if (wrapped) e = Pending::fetch();
        // finally: remove the hooks while the error is being handled.
        {
            Handling handling(e);
            for (py::handle handle : hooks) handle.attr(c.name("remove"))();
        }
        e.restore();
    }
    for (py::handle handle : hooks) handle.attr(c.name("remove"))();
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
    {{"self"}, {"model", Kind::Any, false, "nn.Module"}, {"sample", Kind::Any, false, "torch.Tensor"}},
    "None", capture_shapes};

}  // namespace graph_export
