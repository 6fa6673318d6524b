// The module walk (named_modules() in order) of every function here, and
// the precision that quantize and quantize_aware_training give each module.
#include "quantize/module.hpp"

namespace quantize {

// Walks a model's modules in named_modules() order and gives each its precision. A caller fetches
// the map once with per_node_map, then calls assign_precision from the walk's callback; that
// writes two attributes on the module and hands back the width, which the caller tests against 32.
void for_each_named_module(Call &c, py::handle model, const std::function<void(py::handle, py::handle)> &fn) {
    nrt::for_each(nrt::call_method(model, c.name("named_modules")), [&](py::handle item) {
        auto pair = nrt::unpack_pair(item);
        fn(pair.first, pair.second);
    });
}

py::object per_node_map(Call &c, py::handle config) {
    py::object value = nrt::getattr(config, c.name("per_node_precision"));
    if (nrt::truth(value)) return value;
    return py::dict();
}

py::object assign_precision(Call &c, py::handle per_node, py::handle config, py::handle name, py::handle module) {
    py::object get = nrt::getattr(per_node, c.name("get"));
    py::object fallback = nrt::getattr(config, c.name("default_precision"));
    py::object precision = nrt::call(get, {name, fallback});
    // Runs before either attribute is written, so a precision that _get_bits rejects with an
    // exception leaves this module unmarked.
    py::object bits = nrt::call(c.global("_get_bits"), {precision});
    nrt::setattr(module, c.name("_norlet_precision"), precision);
    nrt::setattr(module, c.name("_norlet_accumulator_bits"), nrt::getattr(config, c.name("accumulator_bits")));
    return bits;
}

}  // namespace quantize
