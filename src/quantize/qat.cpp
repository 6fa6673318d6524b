// quantize_aware_training: fake quantization of every module's output.
#include "quantize/module.hpp"

namespace quantize {

namespace {

// hook(mod, inp, out), closure (b, sym): the output on its own grid, with a
// range measured anew on every call.
constexpr nrt::Param kFqHookParams[] = {
    {"mod", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
    {"out", Kind::Any, false, "Any"}};
constexpr const char *kFqHookClosure[] = {"b", "sym"};  // as make_fq_hook builds it
constexpr size_t kHookB = nrt::position(kFqHookClosure, "b");
constexpr size_t kHookSym = nrt::position(kFqHookClosure, "sym");

py::object fq_hook(Call &c) {
    constexpr size_t kOut = nrt::position(kFqHookParams, "out");
    py::handle b = c.closure(kHookB);
    py::handle sym = c.closure(kHookSym);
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

const nrt::FunctionSpec kFqHook{"hook", nullptr, kFqHookParams, "Any", fq_hook};

// make_fq_hook(b, sym): b as an int and sym as a bool are kept in the hook.
constexpr nrt::Param kMakeFqHookParams[] = {{"b", Kind::Int, false, "int"}, {"sym", Kind::Bool, false, "bool"}};

py::object make_fq_hook(Call &c) {
    constexpr size_t kB = nrt::position(kMakeFqHookParams, "b");
    constexpr size_t kSym = nrt::position(kMakeFqHookParams, "sym");
    return nrt::make_function(c.module(), &kFqHook, "quantize_aware_training.<locals>.make_fq_hook.<locals>.hook",
                              nrt::closure_values(kFqHookClosure, {{kHookB, c[kB]}, {kHookSym, c[kSym]}}));
}

const nrt::FunctionSpec kMakeFqHook{"make_fq_hook", nullptr, kMakeFqHookParams, "Callable", make_fq_hook};

constexpr nrt::Param kQuantizeAwareTrainingParams[] = {
    {"model", Kind::Any, false, "nn.Module"}, {"config", Kind::Any, false, "QuantizationConfig"}};

py::object quantize_aware_training(Call &c) {
    constexpr size_t kModel = nrt::position(kQuantizeAwareTrainingParams, "model");
    constexpr size_t kConfig = nrt::position(kQuantizeAwareTrainingParams, "config");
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
    kQuantizeAwareTrainingParams, "nn.Module", quantize_aware_training};

}  // namespace

void define_qat(PyObject *module) {
    nrt::set_global(module, "quantize_aware_training",
                    nrt::make_function(module, &kQuantizeAwareTraining, "quantize_aware_training"));
}

}  // namespace quantize
