// quantize: post-training fake quantization of weights and biases.
#include "quantize/module.hpp"

namespace quantize {

namespace {

// One parameter of a module with fewer than 32 bits, inside no_grad.
void quantize_parameter(Call &c, py::handle config, py::handle module, py::handle param, py::handle bits) {
    // One range is measured over the whole tensor, so each parameter gets a single scale and zero
    // point. The order is fixed by the data: range, then scale and zero point, then the quantized
    // values.
    py::object w = nrt::getattr(param, c.name("data"));
    py::object low = nrt::float_of(nrt::call_method(w, c.name("min")));
    py::object high = nrt::float_of(nrt::call_method(w, c.name("max")));
    // This helper and _quantize_tensor are looked up as module globals at each use, so rebinding
    // either name takes effect on the next parameter.
    py::object compute = c.global("_compute_scale_zp");
    py::object symmetric = nrt::getattr(config, c.name("symmetric"));
    auto scale_zp = nrt::unpack_pair(nrt::call(compute, {low, high, bits, symmetric}));
    py::object fake = c.global("_quantize_tensor");
    py::object data = nrt::call(fake, {w, scale_zp.first, scale_zp.second, bits});
    // Replaces the data inside the existing Parameter, so other holders of that object, such as an
    // optimizer, see the new values.
    nrt::setattr(param, c.name("data"), data);
    nrt::setattr(module, c.name("_norlet_weight_scale"), scale_zp.first);
    nrt::setattr(module, c.name("_norlet_weight_zp"), scale_zp.second);
}

constexpr nrt::Param kQuantizeParams[] = {
    {"model", Kind::Any, false, "nn.Module"},
    {"config", Kind::Any, false, "QuantizationConfig"},
    {"calibration_data", Kind::List, true, "Optional[List[torch.Tensor]]", nrt::None}};

// Runs calibration if data is given, then walks the modules, recording a precision on each and
// quantizing the parameters of those under 32 bits.
py::object quantize_model(Call &c) {
    constexpr size_t kModel = nrt::position(kQuantizeParams, "model");
    constexpr size_t kConfig = nrt::position(kQuantizeParams, "config");
    constexpr size_t kCalibrationData = nrt::position(kQuantizeParams, "calibration_data");
    py::handle model = c[kModel];
    py::handle config = c[kConfig];
    py::handle data = c[kCalibrationData];
    // Comes before the walk, so the calibration passes see the weights before they are quantized.
    // An empty list is not None and still makes the call.
    if (!data.is_none()) nrt::call(c.global("_collect_statistics"), {model, data, config});
    // Resolved once, so the whole walk uses the same overrides.
    py::object per_node = per_node_map(c, config);
    nrt::ModuleState &state = c.state();
    for_each_named_module(c, model, [&](py::handle name, py::handle module) {
        // Must precede the width test: modules of 32 bits or more also get their precision
        // attributes, and only the parameter step is skipped for them.
        py::object bits = assign_precision(c, per_node, config, name, module);
        // Ends the work on this module only; the walk goes on with the next one.
        if (at_least_32(bits)) return;
        for (const char *param_name : {"weight", "bias"}) {
            py::object param = c.self_attr_or_none(module, param_name);
            // Filters out both a missing attribute, which arrives as None, and a weight or bias
            // that is not an nn.Parameter, for example a plain tensor.
            if (!nrt::is_instance(param, nrt::getattr(c.global("nn"), c.name("Parameter")))) continue;
            nrt::with_block(state, no_grad(c), [&] { quantize_parameter(c, config, module, param, bits); });
        }
    });
    // The caller gets the same model object it passed in, with a new reference, since the
    // parameter is only a borrowed handle.
    return py::reinterpret_borrow<py::object>(model);
}

const nrt::FunctionSpec kQuantize{
    "quantize",
    "Post-training quantization, in place.\n\n"
    "Gives every module its precision (``per_node_precision`` or the default),\n"
    "records it as ``_norlet_precision`` with ``_norlet_accumulator_bits``, and\n"
    "fake-quantizes each module's own ``weight`` and ``bias`` parameters from\n"
    "their own range. Calibration data, when given, is run through the model\n"
    "first. Returns the model.",
    kQuantizeParams, "nn.Module", quantize_model};

}  // namespace

void define_entry(PyObject *module) {
    nrt::set_global(module, "quantize", nrt::make_function(module, &kQuantize, "quantize"));
}

}  // namespace quantize
