// get_precision_map: the precision recorded on each module.
#include "quantize/module.hpp"

namespace quantize {

namespace {

py::object get_precision_map(Call &c) {
    py::dict result;
    nrt::ModuleState &state = c.state();
    for_each_named_module(c, c[0], [&](py::handle name, py::handle module) {
        py::object value = nrt::module_attr_or_none(state, module, c.name("_norlet_precision").ptr());
        // Any false value falls back to the older attribute, taken as found.
        if (!nrt::truth(value)) value = nrt::module_attr_or_none(state, module, c.name("_kzv_precision").ptr());
        if (!value.is_none()) nrt::set_item(result, name, value);
    });
    return std::move(result);
}

const nrt::FunctionSpec kGetPrecisionMap{
    "get_precision_map",
    "Module name -> precision recorded by ``quantize`` or\n"
    "``quantize_aware_training`` (``_kzv_precision`` as the fallback).",
    {{"model", Kind::Any, false, "nn.Module"}}, "Dict[str, str]", get_precision_map};

}  // namespace

void define_precision_map(PyObject *module) {
    nrt::set_global(module, "get_precision_map", nrt::make_function(module, &kGetPrecisionMap, "get_precision_map"));
}

}  // namespace quantize
