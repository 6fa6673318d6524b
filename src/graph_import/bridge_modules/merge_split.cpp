// Merge markers (SkipModule, ConcatModule) and the channel split.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// --- ChannelSplitModule -------------------------------------------------------

constexpr nrt::Param kSplitInitParams[] = {
    {"self"},
    {"split_sections", Kind::Tuple, false, "Tuple[int, ...]"},
    {"dim", Kind::Int, false, "int", 1}};

// Builds the module in three stages: base initialiser, validation of every section, then storing.
// Both attributes are set only after all checks pass, so a rejected argument leaves neither
// split_sections nor dim set by this method.
py::object channel_split_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kSplitInitParams, "self");
    constexpr size_t kSplitSections = nrt::position(kSplitInitParams, "split_sections");
    constexpr size_t kDim = nrt::position(kSplitInitParams, "dim");
    py::handle self = c[kSelf];
    py::handle sections = c[kSplitSections];
    py::handle dim = c[kDim];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    Py_ssize_t n = nrt::length(sections);
    // Without this check an empty tuple would sum to 0 and so pass the size test in forward on an
    // axis of length 0.
    if (n == 0) nrt::raise(PyExc_ValueError, "split_sections must be non-empty");
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The sign is tested on the converted value, so a section of 0.5 becomes 0 and is rejected
        // rather than stored as an empty chunk.
        py::object value = nrt::int_of(nrt::item(sections, i));
        if (nrt::compare_truth(value, 0, Py_LE))
            nrt::raise(PyExc_ValueError, "All split_sections must be positive integers");
    }
    // tuple(int(s) for s in split_sections): each element converted again.
    py::list stored;
    for (Py_ssize_t i = 0; i < n; ++i) nrt::list_append(stored, nrt::int_of(nrt::item(sections, i)));
    nrt::setattr(self, c.name("split_sections"), nrt::tuple_of(stored));
    // The axis is stored unresolved, negative values included, because the rank it counts against
    // is known only once forward receives a tensor.
    nrt::setattr(self, c.name("dim"), nrt::int_of(dim));
    return py::none();
}

constexpr nrt::Param kSplitForwardParams[] = {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}};

// Resolves the axis against the input's rank, checks the sections against that axis, then splits.
// With sections (2, 3), dim -1 and x of shape (4, 5): d = 2 + (-1) = 1, the sum 5 equals shape[1],
// and the result is two tensors of shapes (4, 2) and (4, 3).
py::object channel_split_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kSplitForwardParams, "self");
    constexpr size_t kX = nrt::position(kSplitForwardParams, "x");
    py::handle self = c[kSelf];
    py::handle x = c[kX];
    py::object ndim = nrt::getattr(x, c.name("ndim"));
    if (nrt::compare_truth(ndim, 2, Py_LT)) {
        py::object shape = nrt::shape_tuple(x);
        nrt::raise(PyExc_ValueError, nrt::format("ChannelSplit expects at least 2D input, got shape {}", {shape}));
    }
    // d = dim if dim >= 0 else ndim + dim
    py::object dim = c.self_attr(self, "dim");
    py::object d = nrt::compare_truth(dim, 0, Py_GE) ? dim : nrt::add(ndim, dim);
    // This has to precede the shape lookup below: dim -3 at rank 2 gives d = -1, which Python
    // indexing would accept as the last axis. The message shows the stored dim, not d.
    if (nrt::compare_truth(d, 0, Py_LT) || nrt::compare_truth(d, ndim, Py_GE))
        nrt::raise(PyExc_ValueError, nrt::format("Split dim {} out of range for rank {}", {dim, ndim}));
    py::object sections = c.self_attr(self, "split_sections");
    py::object expected = nrt::call(c.values<ImportValues>().sum, {sections});
    py::object actual = nrt::int_of(nrt::item(nrt::getattr(x, c.name("shape")), d));
    // Raises a ValueError naming both sizes before torch.split can fail with its own error. Here
    // the message carries the resolved axis, so dim -1 at rank 2 is reported as 1.
    if (nrt::compare_truth(actual, expected, Py_NE))
        nrt::raise(PyExc_ValueError, nrt::format("Split sections sum ({}) must match input size along dim {} ({})",
                                                 {expected, d, actual}));
    py::object split = nrt::getattr(c.global("torch"), c.name("split"));
    // torch.split returns views, so the chunks share memory with x and an in-place write to one
    // changes the input too.
    return nrt::call(split, {x, sections}, {{c.name("dim"), d}});
}

// The specs have static storage duration, so the addresses that define_channel_split passes to the
// class builder stay valid for the rest of the program.
const nrt::FunctionSpec kSplitInit{"__init__", nullptr, kSplitInitParams, nullptr, channel_split_init};
const nrt::FunctionSpec kSplitForward{
    "forward", nullptr, kSplitForwardParams, "Tuple[torch.Tensor, ...]", channel_split_forward};

// --- ConcatModule -------------------------------------------------------------

constexpr nrt::Param kConcatInitParams[] = {
    {"self"},
    {"num_inputs", Kind::Int, false, "int", 2},
    {"dim", Kind::Int, false, "int", 1}};

// Stores its settings as instance attributes for others to read; this class's forward uses none of
// them. One input is rejected, two is the smallest count accepted.
py::object concat_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kConcatInitParams, "self");
    constexpr size_t kNumInputs = nrt::position(kConcatInitParams, "num_inputs");
    constexpr size_t kDim = nrt::position(kConcatInitParams, "dim");
    py::handle self = c[kSelf];
    py::handle num_inputs = c[kNumInputs], dim = c[kDim];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    if (nrt::compare_truth(num_inputs, 2, Py_LT))
        nrt::raise(PyExc_ValueError, nrt::format("Concat requires at least 2 inputs, got {}", {num_inputs}));
    nrt::setattr(self, c.name("num_inputs"), num_inputs);
    nrt::setattr(self, c.name("dim"), dim);
    // Fixed here rather than taken as an argument. SkipModule sets the same attribute, so code
    // that reads skip_type can handle both markers alike.
    nrt::setattr(self, c.name("skip_type"), py::str("concatenate"));
    return py::none();
}

// Shared by the forward specs of ConcatModule and SkipModule, so a change here alters both
// signatures.
constexpr nrt::Param kIdentityForwardParams[] = {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}};

py::object identity_forward(Call &c) {
    constexpr size_t kX = nrt::position(kIdentityForwardParams, "x");
    // Takes a new reference to the argument, since the returned object releases one when it is
    // destroyed. The caller gets the very same tensor back, not a copy.
    return py::reinterpret_borrow<py::object>(c[kX]);
}

const nrt::FunctionSpec kConcatInit{"__init__", nullptr, kConcatInitParams, nullptr, concat_init};
const nrt::FunctionSpec kConcatForward{
    "forward", nullptr, kIdentityForwardParams, "torch.Tensor", identity_forward};

// --- SkipModule -----------------------------------------------------------------

constexpr nrt::Param kSkipInitParams[] = {{"self"}, {"skip_type", Kind::Str, false, "str", "residual"}};

py::object skip_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kSkipInitParams, "self");
    constexpr size_t kSkipType = nrt::position(kSkipInitParams, "skip_type");
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    // The string is kept as given, without comparing it with the merge names in the class
    // docstring.
    nrt::setattr(self, c.name("skip_type"), c[kSkipType]);
    return py::none();
}

const nrt::FunctionSpec kSkipInit{"__init__", nullptr, kSkipInitParams, nullptr, skip_init};
const nrt::FunctionSpec kSkipForward{
    "forward", nullptr, kIdentityForwardParams, "torch.Tensor", identity_forward};

}  // namespace

void define_channel_split(PyObject *module) {
    // Uses the builder directly because this class carries a class attribute besides its two
    // methods.
    nrt::ClassBuilder cls(module, "ChannelSplitModule", py::make_tuple(module_base(module)),
                          "Split a tensor along one axis into consecutive sections.\n\n"
                          "Returns one tensor per section; the graph executor routes each\n"
                          "chunk to its own outgoing edge (``_is_multi_output``).");
    cls.annotation("_is_multi_output", "bool");
    // Set on the class, so it can be read without an instance and init does not have to assign it.
    cls.attr("_is_multi_output", py::bool_(true));
    cls.method(&kSplitInit);
    cls.method(&kSplitForward);
    // The name is bound in the module last, once the attribute and both methods are in place.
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
