// The ports of the nodes: a shape without its batch axis, and the port
// dictionaries built from such shapes.
#include "graph_export/module.hpp"

namespace graph_export {

py::object shape_without_batch(Call &c, py::handle value) {
    py::object shape = nrt::getattr(value, c.name("shape"));
    // shape[1:] as the C API slices a sequence.
    return nrt::tuple_of(nrt::sequence_slice(shape, 1, PY_SSIZE_T_MAX));
}

py::object port_dict(Call &c, const char *key, py::handle shape) {
    py::object array = nrt::call_method(c.global("np"), c.name("array"), {shape});
    py::dict result;
    nrt::set_item(result, c.name(key), array);
    return std::move(result);
}

}  // namespace graph_export
