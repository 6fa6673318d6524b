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
    py::object o = first_output(out);
    if (!nrt::is_instance(o, nrt::getattr(c.global("torch"), c.name("Tensor"))))
        return py::reinterpret_borrow<py::object>(out);
    py::object low, high;
    nrt::with_block(c.state(), no_grad(c), [&] {
        low = nrt::float_of(nrt::call_method(o, c.name("min")));
        high = nrt::float_of(nrt::call_method(o, c.name("max")));
    });
    py::object compute = c.global("_compute_scale_zp");
    auto scale_zp = nrt::unpack_pair(nrt::call(compute, {low, high, b, sym}));
    // Outside no_grad: gradients flow through the fake quantization as the
    // tensor library differentiates it.
    py::object fake = c.global("_quantize_tensor");
    py::object fq = nrt::call(fake, {o, scale_zp.first, scale_zp.second, b});
    if (!py::isinstance<py::tuple>(out)) return fq;
    // (fq,) + out[1:] as the sequence protocol slices and joins: a __getitem__
    // receives slice(1, sys.maxsize), and no __radd__ of the tail is tried.
    py::object rest = nrt::item(out, py::slice(py::int_(1), py::int_(PY_SSIZE_T_MAX), py::none()));
    return nrt::concat(py::make_tuple(fq), rest);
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
        py::object hook = nrt::call(factory, {bits, nrt::getattr(config, c.name("symmetric"))});
        // The handle is dropped: these hooks stay for the life of the module.
        nrt::call_method(module, c.name("register_forward_hook"), {hook});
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
