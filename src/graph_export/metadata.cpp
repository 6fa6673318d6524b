// _extract_ir_metadata: the quantization metadata of a module, for the
// nodes of dense and convolution layers.
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

// The `_norlet_` attribute when it is true, else its `_kzv_` form as read.
py::object source_pair(Call &c, py::handle m, const char *primary, const char *fallback) {
    py::object value = c.self_attr_or_none(m, primary);
    if (nrt::truth(value)) return value;
    return c.self_attr_or_none(m, fallback);
}

// str(dtype) without the "torch." prefixes.
py::object dtype_text(Call &c, py::handle dtype) {
    py::object text = nrt::str_of(dtype);
    return nrt::call_method(text, c.name("replace"), {py::str("torch."), py::str("")});
}

// The text of <qconfig>.<part>.dtype, or None where the part or its dtype is None.
py::object qconfig_dtype(Call &c, py::handle qconfig, const char *part) {
    py::object value = nrt::getattr(qconfig, c.name(part));
    if (value.is_none()) return py::none();
    py::object dtype = c.self_attr_or_none(value, "dtype");
    if (dtype.is_none()) return py::none();
    return dtype_text(c, dtype);
}

constexpr nrt::Param kExtractIrMetadataParams[] = {{"m", Kind::Any, false, "nn.Module"}};

py::object extract_ir_metadata(Call &c) {
    constexpr size_t kM = nrt::position(kExtractIrMetadataParams, "m");
    py::handle m = c[kM];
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
    if (!bits.is_none() && accum_t.is_none()) accum_t = nrt::format("int{}", {bits});
    py::object qconfig = c.self_attr_or_none(m, "qconfig");
    if (!qconfig.is_none()) {
        if (weight_t.is_none()) weight_t = qconfig_dtype(c, qconfig, "weight");
        if (result_t.is_none()) result_t = qconfig_dtype(c, qconfig, "activation");
    }
    py::dict result;
    nrt::set_item(result, c.name("weight_t"), weight_t);
    nrt::set_item(result, c.name("bias_t"), bias_t);
    nrt::set_item(result, c.name("accum_t"), accum_t);
    nrt::set_item(result, c.name("result_t"), result_t);
    nrt::set_item(result, c.name("reuse_factor"), reuse);
    return std::move(result);
}

}  // namespace

const nrt::FunctionSpec kExtractIrMetadata{
    "_extract_ir_metadata",
    "Return the quantization metadata of module ``m`` for its IR node.\n\n"
    "The keys ``weight_t``, ``bias_t``, ``accum_t``, ``result_t`` and\n"
    "``reuse_factor`` come from the ``_norlet_`` attributes of the module (or\n"
    "their older ``_kzv_`` forms), then from its precision and accumulator\n"
    "bits, then from its ``qconfig``; missing entries are None.",
    kExtractIrMetadataParams, "Dict[str, Any]", extract_ir_metadata};

}  // namespace graph_export
