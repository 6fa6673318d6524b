// The ports of the nodes: a shape without its batch axis, and the port
// dictionaries built from such shapes.
#include "graph_export/module.hpp"

namespace graph_export {

py::object shape_without_batch(Call &c, py::handle value) {
    py::object shape = nrt::getattr(value, c.name("shape"));
    // hot path (twice per module in every export): shape[1:] as PySequence_GetSlice takes it.
    py::object rest = nrt::steal(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    return nrt::tuple_of(rest);
}

py::object port_dict(Call &c, const char *key, py::handle shape) {
    py::object array = c.global("np").attr(c.name("array"))(shape);
    py::dict result;
    nrt::set_item(result, c.name(key), array);
    return std::move(result);
}


}  // namespace graph_export
