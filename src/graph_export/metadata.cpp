// _extract_ir_metadata: the quantization metadata of a module, for the
// nodes of dense and convolution layers.
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

// --- _extract_ir_metadata -----------------------------------------------------------

// The `_norlet_` attribute when it is true, else its `_kzv_` form as read.
py::object source_pair(Call &c, py::handle m, const char *primary, const char *fallback) {
    nrt::ModuleState &state = c.state();
    py::object value = nrt::module_attr_or_none(state, m, nrt::intern(state, primary));
    if (nrt::truth(value)) return value;
    return nrt::module_attr_or_none(state, m, nrt::intern(state, fallback));
}

// str(dtype) without the "torch." prefixes.
py::object dtype_text(Call &c, py::handle dtype) {
    py::str text(dtype);
    return text.attr(c.name("replace"))(py::str("torch."), py::str(""));
}

py::object extract_ir_metadata(Call &c) {
    py::handle m = c[0];
    py::object weight_t = source_pair(c, m, "_norlet_weight_t", "_kzv_weight_t");
    py::object bias_t = source_pair(c, m, "_norlet_bias_t", "_kzv_bias_t");
    py::object accum_t = source_pair(c, m, "_norlet_accum_t", "_kzv_accum_t");
    py::object result_t = source_pair(c, m, "_norlet_result_t", "_kzv_result_t");
    py::object reuse = source_pair(c, m, "_norlet_reuse_factor", "_kzv_reuse_factor");
    py::object precision = source_pair(c, m, "_norlet_precision", "_kzv_precision");
    py::object bits = source_pair(c, m, "_norlet_accumulator_bits", "_kzv_accumulator_bits");
    if (nrt::truth(precision) && weight_t.is_none()) weight_t = precision;
    if (nrt::truth(precision) && bias_t.is_none()) bias_t = precision;
    // f"int{bits}": format() of the value, as an f-string writes it.
    if (!bits.is_none() && accum_t.is_none()) accum_t = py::str("int{}").format(bits);
    py::object qconfig = nrt::module_attr_or_none(c.state(), m, c.name("qconfig").ptr());
    if (!qconfig.is_none()) {
        if (weight_t.is_none()) {
            py::object weight = nrt::getattr(qconfig, c.name("weight"));
            if (!weight.is_none()) {
                py::object dtype = nrt::module_attr_or_none(c.state(), weight, c.name("dtype").ptr());
                if (!dtype.is_none()) weight_t = dtype_text(c, dtype);
            }
        }
        if (result_t.is_none()) {
            py::object activation = nrt::getattr(qconfig, c.name("activation"));
            if (!activation.is_none()) {
                py::object dtype = nrt::module_attr_or_none(c.state(), activation, c.name("dtype").ptr());
                if (!dtype.is_none()) result_t = dtype_text(c, dtype);
            }
        }
    }
    py::dict result;
    result[c.name("weight_t")] = weight_t;
    result[c.name("bias_t")] = bias_t;
    result[c.name("accum_t")] = accum_t;
    result[c.name("result_t")] = result_t;
    result[c.name("reuse_factor")] = reuse;
    return std::move(result);
}

const nrt::FunctionSpec kExtractIrMetadata{
    "_extract_ir_metadata",
    "Return the quantization metadata of module ``m`` for its IR node.\n\n"
    "The keys ``weight_t``, ``bias_t``, ``accum_t``, ``result_t`` and\n"
    "``reuse_factor`` come from the ``_norlet_`` attributes of the module (or\n"
    "their older ``_kzv_`` forms), then from its precision and accumulator\n"
    "bits, then from its ``qconfig``; missing entries are None.",
    {{"m", Kind::Any, false, "nn.Module"}},
    "Dict[str, Any]", extract_ir_metadata};

}  // namespace

void define_metadata(PyObject *module) {
    nrt::set_global(module, "_extract_ir_metadata",
                    nrt::make_function(module, &kExtractIrMetadata, "_extract_ir_metadata"));
}

}  // namespace graph_export
