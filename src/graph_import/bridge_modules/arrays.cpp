// Array reads that the bridge modules and the IR import share: one dimension
// of a shape, and an array as a float32 tensor.
#include "graph_import/module.hpp"

namespace graph_import {

py::object dim_of(Call &c, py::handle array, Py_ssize_t i) {
    py::object shape = nrt::getattr(array, c.name("shape"));
    return nrt::int_of(nrt::item(shape, i));
}

py::object float32_tensor(Call &c, py::handle source, Float32 copy, const char *attribute) {
    py::object from_numpy = nrt::getattr(c.global("torch"), c.name("from_numpy"));
    py::object array = attribute ? nrt::getattr(source, c.name(attribute)) : py::reinterpret_borrow<py::object>(source);
    py::object astype = nrt::getattr(array, c.name("astype"));
    py::object float32 = nrt::getattr(c.global("np"), c.name("float32"));
    py::object converted = copy == Float32::Copy
                               ? nrt::call(astype, {float32})
                               : nrt::call(astype, {float32}, {{c.name("copy"), py::handle(Py_False)}});
    return nrt::call(from_numpy, {converted});
}

void register_float32_buffer(Call &c, py::handle self, const char *name, py::handle array) {
    py::object register_buffer = nrt::getattr(self, c.name("register_buffer"));
    py::object tensor = float32_tensor(c, array, Float32::KeepFloat32);
    nrt::call(register_buffer, {c.name(name), tensor});
}

}  // namespace graph_import
