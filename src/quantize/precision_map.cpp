// get_precision_map: the precision recorded on each module.
#include "quantize/module.hpp"

namespace quantize {

namespace {

constexpr nrt::Param kGetPrecisionMapParams[] = {{"model", Kind::Any, false, "nn.Module"}};

// Walks all named modules, the model itself included under the key "". Modules with no recorded
// precision are left out, so a model that was never quantized gives an empty dictionary.
py::object get_precision_map(Call &c) {
    constexpr size_t kModel = nrt::position(kGetPrecisionMapParams, "model");
    py::dict result;
    for_each_named_module(c, c[kModel], [&](py::handle name, py::handle module) {
        py::object value = c.self_attr_or_none(module, "_norlet_precision");
        // Any false value falls back to the older attribute, taken as found.
        if (!nrt::truth(value)) value = c.self_attr_or_none(module, "_kzv_precision");
        // Only None is skipped here. A false value other than None, such as an empty string, is
        // still stored when it comes from the fallback attribute.
        if (!value.is_none()) nrt::set_item(result, name, value);
    });
    return std::move(result);
}

const nrt::FunctionSpec kGetPrecisionMap{
    "get_precision_map",
    "Module name -> precision recorded by ``quantize`` or\n"
    "``quantize_aware_training`` (``_kzv_precision`` as the fallback).",
    kGetPrecisionMapParams, "Dict[str, str]", get_precision_map};

}  // namespace

void define_precision_map(PyObject *module) {
    nrt::set_global(module, "get_precision_map", nrt::make_function(module, &kGetPrecisionMap, "get_precision_map"));
}

}  // namespace quantize
