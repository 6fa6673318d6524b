// Array reads that several bridge modules share: one dimension of a shape,
// and a float32 buffer over an array.
#include "graph_import/module.hpp"

namespace graph_import {

py::object dim_of(Call &c, py::handle array, Py_ssize_t i) {
    py::object shape = nrt::getattr(array, c.name("shape"));
    return nrt::int_of(nrt::item(shape, i));
}

void register_float32_buffer(Call &c, py::handle self, const char *name, py::handle array) {
    py::object register_buffer = nrt::getattr(self, c.name("register_buffer"));
    py::object from_numpy = nrt::getattr(c.global("torch"), c.name("from_numpy"));
    py::object astype = nrt::getattr(array, c.name("astype"));
    py::object float32 = nrt::getattr(c.global("np"), c.name("float32"));
    py::object as_float32 = nrt::call(astype, {float32}, {{c.name("copy"), py::handle(Py_False)}});
    nrt::call(register_buffer, {c.name(name), nrt::call(from_numpy, {as_float32})});
}

}  // namespace graph_import
