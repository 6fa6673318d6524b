// quantize: post-training fake quantization of weights and biases.
#include "quantize/module.hpp"

namespace quantize {

namespace {

// One parameter of a module with fewer than 32 bits, inside no_grad.
void quantize_parameter(Call &c, py::handle config, py::handle module, py::handle param, py::handle bits) {
    py::object w = nrt::steal(PyObject_GetAttr(param.ptr(), c.name("data").ptr()));
    py::object low = nrt::steal(PyNumber_Float(nrt::steal(PyObject_CallMethodNoArgs(w.ptr(), c.name("min").ptr())).ptr()));
    py::object high = nrt::steal(PyNumber_Float(nrt::steal(PyObject_CallMethodNoArgs(w.ptr(), c.name("max").ptr())).ptr()));
    py::object compute = c.global("_compute_scale_zp");
    py::object symmetric = config.attr(c.name("symmetric"));
    py::object params = nrt::steal(
        PyObject_CallFunctionObjArgs(compute.ptr(), low.ptr(), high.ptr(), bits.ptr(), symmetric.ptr(), nullptr));
    auto scale_zp = unpack_pair(params);
    py::object fake = c.global("_quantize_tensor");
    py::object data = nrt::steal(PyObject_CallFunctionObjArgs(fake.ptr(), w.ptr(), scale_zp.first.ptr(),
                                                              scale_zp.second.ptr(), bits.ptr(), nullptr));
    nrt::check_int(PyObject_SetAttr(param.ptr(), c.name("data").ptr(), data.ptr()));
    nrt::check_int(PyObject_SetAttr(module.ptr(), c.name("_norlet_weight_scale").ptr(), scale_zp.first.ptr()));
    nrt::check_int(PyObject_SetAttr(module.ptr(), c.name("_norlet_weight_zp").ptr(), scale_zp.second.ptr()));
}

py::object quantize_model(Call &c) {
    py::handle model = c[0];
    py::handle config = c[1];
    py::handle data = c[2];
    if (!data.is_none()) {
        py::object collect = c.global("_collect_statistics");
        nrt::steal(PyObject_CallFunctionObjArgs(collect.ptr(), model.ptr(), data.ptr(), config.ptr(), nullptr));
    }
    py::object per_node = per_node_map(c, config);
    nrt::ModuleState &state = c.state();
    for_each_named_module(c, model, [&](py::handle name, py::handle module) {
        py::object bits = assign_precision(c, per_node, config, name, module);
        if (at_least_32(bits)) return;
        for (const char *param_name : {"weight", "bias"}) {
            py::object param = getattr_or_none(state, module, c.name(param_name).ptr());
            py::object parameter_type = c.global("nn").attr(c.name("Parameter"));
            int is_param = PyObject_IsInstance(param.ptr(), parameter_type.ptr());
            nrt::check_int(is_param);
            if (!is_param) continue;
            py::object no_grad = nrt::steal(PyObject_CallNoArgs(c.global("torch").attr(c.name("no_grad")).ptr()));
            with_block(state, no_grad, [&] { quantize_parameter(c, config, module, param, bits); });
        }
    });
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
    {{"model", Kind::Any, false, "nn.Module"},
     {"config", Kind::Any, false, "QuantizationConfig"},
     {"calibration_data", Kind::List, true, "Optional[List[torch.Tensor]]", nrt::None}},
    "nn.Module", quantize_model};

}  // namespace

void define_entry(PyObject *module) {
    nrt::set_global(module, "quantize", nrt::make_function(module, &kQuantize, "quantize"));
}

}  // namespace quantize
