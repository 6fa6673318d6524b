// quantize_aware_training: fake quantization of every module's output.
#include "quantize/module.hpp"

namespace quantize {

namespace {

// hook(mod, inp, out), closure (b, sym): the output on its own grid, with a
// range measured anew on every call.
py::object fq_hook(Call &c) {
    py::handle b = c.closure(0);
    py::handle sym = c.closure(1);
    py::handle out = c[2];
    bool is_tuple = PyTuple_Check(out.ptr());
    py::object o = is_tuple ? nrt::steal(PySequence_GetItem(out.ptr(), 0)) : py::reinterpret_borrow<py::object>(out);
    py::object tensor_type = c.global("torch").attr(c.name("Tensor"));
    int is_tensor = PyObject_IsInstance(o.ptr(), tensor_type.ptr());
    nrt::check_int(is_tensor);
    if (!is_tensor) return py::reinterpret_borrow<py::object>(out);
    py::object low, high;
    py::object no_grad = nrt::steal(PyObject_CallNoArgs(c.global("torch").attr(c.name("no_grad")).ptr()));
    with_block(c.state(), no_grad, [&] {
        low = nrt::steal(PyNumber_Float(nrt::steal(PyObject_CallMethodNoArgs(o.ptr(), c.name("min").ptr())).ptr()));
        high = nrt::steal(PyNumber_Float(nrt::steal(PyObject_CallMethodNoArgs(o.ptr(), c.name("max").ptr())).ptr()));
    });
    py::object compute = c.global("_compute_scale_zp");
    auto scale_zp = unpack_pair(
        nrt::steal(PyObject_CallFunctionObjArgs(compute.ptr(), low.ptr(), high.ptr(), b.ptr(), sym.ptr(), nullptr)));
    // Outside no_grad: gradients flow through the fake quantization as the
    // tensor library differentiates it.
    py::object fake = c.global("_quantize_tensor");
    py::object fq = nrt::steal(PyObject_CallFunctionObjArgs(fake.ptr(), o.ptr(), scale_zp.first.ptr(),
                                                            scale_zp.second.ptr(), b.ptr(), nullptr));
    if (!PyTuple_Check(out.ptr())) return fq;
    py::object rest = nrt::steal(PySequence_GetSlice(out.ptr(), 1, PY_SSIZE_T_MAX));
    py::object head = py::make_tuple(fq);
    return nrt::steal(PySequence_Concat(head.ptr(), rest.ptr()));
}

const nrt::FunctionSpec kFqHook{
    "hook", nullptr,
    {{"mod", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
     {"out", Kind::Any, false, "Any"}},
    "Any", fq_hook};

// make_fq_hook(b, sym): b as an int and sym as a bool are kept in the hook.
py::object make_fq_hook(Call &c) {
    return nrt::make_function(c.module(), &kFqHook, "quantize_aware_training.<locals>.make_fq_hook.<locals>.hook",
                              py::make_tuple(c[0], c[1]));
}

const nrt::FunctionSpec kMakeFqHook{
    "make_fq_hook", nullptr, {{"b", Kind::Int, false, "int"}, {"sym", Kind::Bool, false, "bool"}}, "Callable",
    make_fq_hook};

py::object quantize_aware_training(Call &c) {
    py::handle model = c[0];
    py::handle config = c[1];
    py::object factory =
        nrt::make_function(c.module(), &kMakeFqHook, "quantize_aware_training.<locals>.make_fq_hook");
    py::object per_node = per_node_map(c, config);
    for_each_named_module(c, model, [&](py::handle name, py::handle module) {
        py::object bits = assign_precision(c, per_node, config, name, module);
        if (at_least_32(bits)) return;
        py::object symmetric = config.attr(c.name("symmetric"));
        py::object hook =
            nrt::steal(PyObject_CallFunctionObjArgs(factory.ptr(), bits.ptr(), symmetric.ptr(), nullptr));
        // The handle is dropped: these hooks stay for the life of the module.
        nrt::steal(PyObject_CallMethodOneArg(module.ptr(), c.name("register_forward_hook").ptr(), hook.ptr()));
    });
    return py::reinterpret_borrow<py::object>(model);
}

const nrt::FunctionSpec kQuantizeAwareTraining{
    "quantize_aware_training",
    "Prepare a model for quantization-aware training, in place.\n\n"
    "Records the precision attributes as ``quantize`` does and registers on every\n"
    "module under 32 bits a forward hook that fake-quantizes its output on the\n"
    "range of that output. Weights are not changed. Returns the model.",
    {{"model", Kind::Any, false, "nn.Module"}, {"config", Kind::Any, false, "QuantizationConfig"}},
    "nn.Module", quantize_aware_training};

}  // namespace

void define_qat(PyObject *module) {
    nrt::set_global(module, "quantize_aware_training",
                    nrt::make_function(module, &kQuantizeAwareTraining, "quantize_aware_training"));
}

}  // namespace quantize
