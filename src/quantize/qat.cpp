// quantize_aware_training: fake quantization of every module's output.
#include "quantize/module.hpp"

namespace quantize {

namespace {

// hook(mod, inp, out), closure (b, sym): the output on its own grid, with a
// range measured anew on every call.
py::object fq_hook(Call &c) {
    enum : size_t { kMod, kInp, kOut };
    enum : size_t { kB, kSym };  // the closure, as make_fq_hook builds it
    py::handle b = c.closure(kB);
    py::handle sym = c.closure(kSym);
    py::handle out = c[kOut];
    py::object o = forward_hooks::first_output(out);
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
    // isinstance(out, tuple) is asked again, as the Python form asks it twice.
    if (!nrt::is_instance(out, nrt::Builtin::Tuple)) return fq;
    // (fq,) + out[1:] as the sequence protocol slices and joins: a __getitem__
    // receives slice(1, sys.maxsize), and no __radd__ of the tail is tried.
    py::object rest = nrt::item(out, nrt::slice(py::int_(1), py::int_(PY_SSIZE_T_MAX)));
    return nrt::concat(py::make_tuple(fq), rest);
}

const nrt::FunctionSpec kFqHook{
    "hook", nullptr,
    {{"mod", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
     {"out", Kind::Any, false, "Any"}},
    "Any", fq_hook};

// make_fq_hook(b, sym): b as an int and sym as a bool are kept in the hook.
py::object make_fq_hook(Call &c) {
    enum : size_t { kB, kSym };
    return nrt::make_function(c.module(), &kFqHook, "quantize_aware_training.<locals>.make_fq_hook.<locals>.hook",
                              py::make_tuple(c[kB], c[kSym]));
}

const nrt::FunctionSpec kMakeFqHook{
    "make_fq_hook", nullptr, {{"b", Kind::Int, false, "int"}, {"sym", Kind::Bool, false, "bool"}}, "Callable",
    make_fq_hook};

py::object quantize_aware_training(Call &c) {
    enum : size_t { kModel, kConfig };
    py::handle model = c[kModel];
    py::handle config = c[kConfig];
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
