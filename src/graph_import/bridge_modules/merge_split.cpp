// Merge markers (SkipModule, ConcatModule) and the channel split.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// --- ChannelSplitModule -------------------------------------------------------

py::object channel_split_init(Call &c) {
    py::handle self = c[0];
    py::handle sections = c[1];
    py::handle dim = c[2];
    nrt::super_of(c, self).attr("__init__")();
    Py_ssize_t n = nrt::length(sections);
    if (n == 0) nrt::raise(PyExc_ValueError, "split_sections must be non-empty");
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object value = nrt::int_of(nrt::item(sections, i));
        if (nrt::compare_truth(value, 0, Py_LE))
            nrt::raise(PyExc_ValueError, "All split_sections must be positive integers");
    }
    py::tuple stored(n);
    for (Py_ssize_t i = 0; i < n; ++i) stored[i] = nrt::int_of(nrt::item(sections, i));
    nrt::setattr(self, c.name("split_sections"), stored);
    nrt::setattr(self, c.name("dim"), nrt::int_of(dim));
    return py::none();
}

py::object channel_split_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    py::object ndim = nrt::getattr(x, c.name("ndim"));
    if (ndim < py::int_(2)) {
        py::object shape = nrt::shape_tuple(x);
        nrt::raise(PyExc_ValueError, py::str("ChannelSplit expects at least 2D input, got shape {}").format(shape));
    }
    py::object dim = c.self_attr(self, "dim");
    py::object d = dim >= py::int_(0) ? dim : ndim + dim;
    if (d < py::int_(0) || d >= ndim)
        nrt::raise(PyExc_ValueError, py::str("Split dim {} out of range for rank {}").format(dim, ndim));
    py::object sections = c.self_attr(self, "split_sections");
    py::object expected = nrt::load_time_value(c.state(), "sum")(sections);
    py::object actual = nrt::int_of(nrt::item(nrt::getattr(x, c.name("shape")), d));
    if (nrt::compare_truth(actual, expected, Py_NE))
        nrt::raise(PyExc_ValueError,
                   py::str("Split sections sum ({}) must match input size along dim {} ({})").format(expected, d, actual));
    return c.global("torch").attr(c.name("split"))(x, sections, py::arg("dim") = d);
}

const nrt::FunctionSpec kSplitInit{
    "__init__", nullptr,
    {{"self"}, {"split_sections", Kind::Tuple, false, "Tuple[int, ...]"}, {"dim", Kind::Int, false, "int", 1}},
    nullptr, channel_split_init};
const nrt::FunctionSpec kSplitForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "Tuple[torch.Tensor, ...]",
    channel_split_forward};

// --- ConcatModule -------------------------------------------------------------

py::object concat_init(Call &c) {
    py::handle self = c[0];
    py::handle num_inputs = c[1];
    py::handle dim = c[2];
    nrt::super_of(c, self).attr("__init__")();
    if (nrt::compare_truth(num_inputs, 2, Py_LT))
        nrt::raise(PyExc_ValueError, py::str("Concat requires at least 2 inputs, got {}").format(num_inputs));
    nrt::setattr(self, c.name("num_inputs"), num_inputs);
    nrt::setattr(self, c.name("dim"), dim);
    nrt::setattr(self, c.name("skip_type"), py::str("concatenate"));
    return py::none();
}

py::object identity_forward(Call &c) { return py::reinterpret_borrow<py::object>(c[1]); }

const nrt::FunctionSpec kConcatInit{
    "__init__", nullptr,
    {{"self"}, {"num_inputs", Kind::Int, false, "int", 2}, {"dim", Kind::Int, false, "int", 1}},
    nullptr, concat_init};
const nrt::FunctionSpec kConcatForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", identity_forward};

// --- SkipModule -----------------------------------------------------------------

py::object skip_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    nrt::setattr(self, c.name("skip_type"), c[1]);
    return py::none();
}

const nrt::FunctionSpec kSkipInit{
    "__init__", nullptr, {{"self"}, {"skip_type", Kind::Str, false, "str", "residual"}}, nullptr, skip_init};
const nrt::FunctionSpec kSkipForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", identity_forward};

}  // namespace

void define_channel_split(PyObject *module) {
    nrt::ClassBuilder cls(module, "ChannelSplitModule", py::make_tuple(module_base(module)),
                          "Split a tensor along one axis into consecutive sections.\n\n"
                          "Returns one tensor per section; the graph executor routes each\n"
                          "chunk to its own outgoing edge (``_is_multi_output``).");
    cls.annotation("_is_multi_output", "bool");
    cls.attr("_is_multi_output", py::bool_(true));
    cls.method(&kSplitInit);
    cls.method(&kSplitForward);
    nrt::set_global(module, "ChannelSplitModule", cls.build());
}

void define_concat(PyObject *module) {
    define_module_class(module, "ConcatModule",
                        "Concatenation marker.\n\n"
                        "Returns its input unchanged; the graph executor concatenates the\n"
                        "node's inputs (``skip_type`` \"concatenate\"). ``num_inputs`` and ``dim``\n"
                        "(counted with the batch axis) are kept for the export.",
                        &kConcatInit, &kConcatForward);
}

void define_skip(PyObject *module) {
    define_module_class(module, "SkipModule",
                        "Skip-connection marker.\n\n"
                        "Returns its input unchanged; the graph executor merges the node's\n"
                        "inputs by ``skip_type``: \"residual\" (sum), \"concatenate\" or\n"
                        "\"passthrough\".",
                        &kSkipInit, &kSkipForward);
}

}  // namespace graph_import
