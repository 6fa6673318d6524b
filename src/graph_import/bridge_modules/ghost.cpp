// The ghost-convolution family: SGhostConvModule and the stem and blocks
// built from it (SGhostEncoderLiteModule, GhostBasicBlock1Module,
// GhostBasicBlock2Module).
#include "graph_import/module.hpp"

#include "bridge_contract/keywords.hpp"

#include <iterator>
#include <vector>

namespace graph_import {

namespace {

using bridge_contract::kGhostArrayCount;
using bridge_contract::kSGhostConv;

// value // 2
py::object half(py::handle value) { return nrt::floor_divide(value, py::int_(2)); }

// (k // 2, k' // 2) of dimensions 2 and 3 of a weight: padding that keeps the
// spatial size for odd kernels.
py::object same_padding(Call &c, py::handle weight) {
    py::object kh = dim_of(c, weight, 2);
    py::object kw = dim_of(c, weight, 3);
    return py::make_tuple(half(kh), half(kw));
}

// main[:, :split, :, :] or main[:, split:, :, :]
py::object channel_half(py::handle main, py::handle split, bool first) {
    py::object all = nrt::slice(py::handle(), py::handle());
    py::object part = first ? nrt::slice(py::handle(), split) : nrt::slice(split, py::handle());
    return nrt::item(main, py::make_tuple(all, part, all, all));
}

py::object cat_channels(Call &c, py::handle a, py::handle b) {
    return c.global("torch").attr(c.name("cat"))(py::make_tuple(a, b), py::arg("dim") = 1);
}

// --- SGhostConvModule -----------------------------------------------------------------

py::object sghost_conv_init(Call &c) {
    py::handle self = c[0];
    py::handle primary_weight = c[1], primary_bias = c[2], cheap_weight = c[3], cheap_bias = c[4];
    nrt::super_of(c, self).attr("__init__")();
    py::handle ndim = c.name("ndim");
    if (nrt::compare_truth(primary_weight.attr(ndim), 4, Py_NE) ||
        nrt::compare_truth(cheap_weight.attr(ndim), 4, Py_NE))
        nrt::raise(PyExc_ValueError, "SGhostConv weights must be 4D");
    if (nrt::compare_truth(primary_bias.attr(ndim), 1, Py_NE) || nrt::compare_truth(cheap_bias.attr(ndim), 1, Py_NE))
        nrt::raise(PyExc_ValueError, "SGhostConv biases must be 1D");
    if (nrt::compare_truth(nrt::item(cheap_weight.attr(c.name("shape")), 1), 1, Py_NE))
        nrt::raise(PyExc_ValueError, py::str("cheap_weight must be depthwise with shape[1]=1, got {}")
                                         .format(nrt::shape_tuple(cheap_weight)));
    py::object cheap_out = dim_of(c, cheap_weight, 0);
    py::object primary_out = dim_of(c, primary_weight, 0);
    if (nrt::compare_truth(cheap_out, primary_out, Py_NE))
        nrt::raise(PyExc_ValueError,
                   py::str("cheap output channels must match primary output channels, got {} and {}")
                       .format(cheap_out, primary_out));
    if (nrt::compare_truth(dim_of(c, primary_bias, 0), dim_of(c, primary_weight, 0), Py_NE))
        nrt::raise(PyExc_ValueError, "primary_bias length must match primary_weight output channels");
    if (nrt::compare_truth(dim_of(c, cheap_bias, 0), dim_of(c, cheap_weight, 0), Py_NE))
        nrt::raise(PyExc_ValueError, "cheap_bias length must match cheap_weight output channels");

    // The arrays become buffers and the settings pairs of ints, each under
    // its keyword's name.
    for (size_t i = 0; i < kGhostArrayCount; ++i) register_float32_buffer(c, self, kSGhostConv[i], c[1 + i]);
    for (size_t i = kGhostArrayCount; i < std::size(kSGhostConv); ++i)
        nrt::setattr(self, c.name(kSGhostConv[i]), nrt::call(c.global("_to_2tuple_int"), {c[1 + i]}));
    return py::none();
}

py::object sghost_conv_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    if (nrt::compare_truth(x.attr(c.name("ndim")), 4, Py_NE))
        nrt::raise(PyExc_ValueError,
                   py::str("SGhostConv expects NCHW tensor, got shape {}").format(nrt::shape_tuple(x)));
    py::object primary_weight = c.self_attr(self, "primary_weight");
    py::object in_channels = dim_of(c, x, 1);
    py::object weight_channels = dim_of(c, primary_weight, 1);
    if (nrt::compare_truth(in_channels, weight_channels, Py_NE))
        nrt::raise(PyExc_ValueError,
                   py::str("Input channels ({}) do not match primary_weight input channels ({})")
                       .format(in_channels, weight_channels));
    py::object conv2d = c.global("F").attr(c.name("conv2d"));
    py::object primary = conv2d(x, primary_weight, c.self_attr(self, "primary_bias"),
                                py::arg("stride") = c.self_attr(self, "primary_stride"),
                                py::arg("padding") = c.self_attr(self, "primary_padding"));
    py::object cheap_weight = c.self_attr(self, "cheap_weight");
    py::object groups = dim_of(c, cheap_weight, 0);
    py::object cheap = c.global("F").attr(c.name("conv2d"))(
        primary, cheap_weight, c.self_attr(self, "cheap_bias"), py::arg("stride") = c.self_attr(self, "cheap_stride"),
        py::arg("padding") = c.self_attr(self, "cheap_padding"), py::arg("groups") = groups);
    return cat_channels(c, primary, cheap);
}

constexpr Param kSGhostConvParams[] = {
    {"self"},
    {"primary_weight", Kind::Any, false, "np.ndarray"},
    {"primary_bias", Kind::Any, false, "np.ndarray"},
    {"cheap_weight", Kind::Any, false, "np.ndarray"},
    {"cheap_bias", Kind::Any, false, "np.ndarray"},
    {"primary_stride", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(1, 1)},
    {"primary_padding", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(0, 0)},
    {"cheap_stride", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(1, 1)},
    {"cheap_padding", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(0, 0)}};
static_assert(declares(kSGhostConvParams, kSGhostConv), "SGhostConvModule takes the shared keywords");

const nrt::FunctionSpec kSGhostConvInit{
    "__init__", nullptr, std::vector<Param>(std::begin(kSGhostConvParams), std::end(kSGhostConvParams)), nullptr,
    sghost_conv_init};
const nrt::FunctionSpec kSGhostConvForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", sghost_conv_forward};

// A child SGhostConvModule, built by keyword through the module global: the
// four arrays are the arguments from `first` on, then the four settings.
py::object ghost_child(Call &c, size_t first, py::handle primary_stride, py::handle primary_padding,
                       py::handle cheap_stride, py::handle cheap_padding) {
    const py::handle values[] = {c[first],       c[first + 1],    c[first + 2],  c[first + 3],
                                 primary_stride, primary_padding, cheap_stride, cheap_padding};
    static_assert(std::size(values) == std::size(kSGhostConv), "one value per keyword");
    py::object cls = c.global("SGhostConvModule");
    nrt::Arguments arguments;
    for (size_t i = 0; i < std::size(values); ++i)
        arguments.keyword(c.name(kSGhostConv[i]), py::reinterpret_borrow<py::object>(values[i]));
    return arguments.call(cls);
}

// (self.stride, self.stride), read back after it was set.
py::object stride_pair(Call &c, py::handle self) {
    py::object stride = c.self_attr(self, "stride");
    return py::make_tuple(stride, c.self_attr(self, "stride"));
}

// --- SGhostEncoderLiteModule ------------------------------------------------------------

py::object encoder_lite_init(Call &c) {
    py::handle self = c[0];
    py::handle conv1_weight = c[1], conv1_bias = c[2];
    nrt::super_of(c, self).attr("__init__")();
    py::handle ndim = c.name("ndim");
    if (nrt::compare_truth(conv1_weight.attr(ndim), 4, Py_NE) || nrt::compare_truth(conv1_bias.attr(ndim), 1, Py_NE))
        nrt::raise(PyExc_ValueError, "conv1 weight/bias must be 4D/1D");
    if (nrt::compare_truth(dim_of(c, conv1_weight, 0), dim_of(c, conv1_bias, 0), Py_NE))
        nrt::raise(PyExc_ValueError, "conv1_bias length must match conv1_weight output channels");
    py::object conv1_padding = same_padding(c, conv1_weight);
    register_float32_buffer(c, self, "conv1_weight", conv1_weight);
    register_float32_buffer(c, self, "conv1_bias", conv1_bias);
    nrt::setattr(self, c.name("stride"), nrt::int_of(c[7]));
    nrt::setattr(self, c.name("conv1_padding"), conv1_padding);
    py::object ghost_primary_padding = same_padding(c, c[3]);
    py::object ghost_cheap_padding = same_padding(c, c[5]);
    nrt::setattr(
        self, c.name("ghost"),
        ghost_child(c, 3, py::make_tuple(1, 1), ghost_primary_padding, py::make_tuple(1, 1), ghost_cheap_padding));
    return py::none();
}

py::object encoder_lite_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    if (nrt::compare_truth(x.attr(c.name("ndim")), 4, Py_NE))
        nrt::raise(PyExc_ValueError,
                   py::str("SGhostEncoderLite expects NCHW tensor, got shape {}").format(nrt::shape_tuple(x)));
    py::object conv1_weight = c.self_attr(self, "conv1_weight");
    py::object in_channels = dim_of(c, x, 1);
    py::object weight_channels = dim_of(c, conv1_weight, 1);
    if (nrt::compare_truth(in_channels, weight_channels, Py_NE))
        nrt::raise(PyExc_ValueError, py::str("Input channels ({}) do not match conv1 input channels ({})")
                                         .format(in_channels, weight_channels));
    py::object y = c.global("F").attr(c.name("conv2d"))(x, conv1_weight, c.self_attr(self, "conv1_bias"),
                                                        py::arg("stride") = stride_pair(c, self),
                                                        py::arg("padding") = c.self_attr(self, "conv1_padding"));
    return c.self_attr(self, "ghost")(y);
}

constexpr Param kEncoderLiteParams[] = {
    {"self"},
    {"conv1_weight", Kind::Any, false, "np.ndarray"},
    {"conv1_bias", Kind::Any, false, "np.ndarray"},
    {"ghost_primary_weight", Kind::Any, false, "np.ndarray"},
    {"ghost_primary_bias", Kind::Any, false, "np.ndarray"},
    {"ghost_cheap_weight", Kind::Any, false, "np.ndarray"},
    {"ghost_cheap_bias", Kind::Any, false, "np.ndarray"},
    {"stride", Kind::Int, false, "int", 2}};
static_assert(declares(kEncoderLiteParams, bridge_contract::kSGhostEncoderLite),
              "SGhostEncoderLiteModule takes the shared keywords");

const nrt::FunctionSpec kEncoderLiteInit{
    "__init__", nullptr, std::vector<Param>(std::begin(kEncoderLiteParams), std::end(kEncoderLiteParams)), nullptr,
    encoder_lite_init};
const nrt::FunctionSpec kEncoderLiteForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", encoder_lite_forward};

// --- GhostBasicBlock1Module ----------------------------------------------------------------

py::object block1_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    nrt::setattr(self, c.name("stride"), nrt::int_of(c[13]));
    nrt::setattr(
        self, c.name("cvres"),
        ghost_child(c, 1, stride_pair(c, self), py::make_tuple(0, 0), py::make_tuple(1, 1), py::make_tuple(1, 1)));
    nrt::setattr(
        self, c.name("cv0"),
        ghost_child(c, 5, stride_pair(c, self), py::make_tuple(1, 1), py::make_tuple(1, 1), py::make_tuple(1, 1)));
    nrt::setattr(self, c.name("cv2"), ghost_child(c, 9, py::make_tuple(1, 1), py::make_tuple(1, 1),
                                                   py::make_tuple(1, 1), py::make_tuple(1, 1)));
    return py::none();
}

// int(main.shape[1]), refused with `message` when odd.
py::object even_channels(Call &c, py::handle main, const char *message) {
    py::object c2 = dim_of(c, main, 1);
    py::object rest = nrt::remainder(c2, py::int_(2));
    if (nrt::compare_truth(rest, 0, Py_NE)) nrt::raise(PyExc_ValueError, py::str(message).format(c2));
    return c2;
}

py::object block1_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    py::object main = c.self_attr(self, "cv0")(x);
    py::object residual = c.self_attr(self, "cvres")(x);
    py::object c2 = even_channels(c, main, "GhostBasicBlock1 requires even main channels, got {}");
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    py::object refined = c.self_attr(self, "cv2")(z3);
    z3 = nrt::add(refined, residual);
    return cat_channels(c, z1, z3);
}

constexpr Param kBlock1Params[] = {
    {"self"},
    {"cvres_primary_weight", Kind::Any, false, "np.ndarray"},
    {"cvres_primary_bias", Kind::Any, false, "np.ndarray"},
    {"cvres_cheap_weight", Kind::Any, false, "np.ndarray"},
    {"cvres_cheap_bias", Kind::Any, false, "np.ndarray"},
    {"cv0_primary_weight", Kind::Any, false, "np.ndarray"},
    {"cv0_primary_bias", Kind::Any, false, "np.ndarray"},
    {"cv0_cheap_weight", Kind::Any, false, "np.ndarray"},
    {"cv0_cheap_bias", Kind::Any, false, "np.ndarray"},
    {"cv2_primary_weight", Kind::Any, false, "np.ndarray"},
    {"cv2_primary_bias", Kind::Any, false, "np.ndarray"},
    {"cv2_cheap_weight", Kind::Any, false, "np.ndarray"},
    {"cv2_cheap_bias", Kind::Any, false, "np.ndarray"},
    {"stride", Kind::Int, false, "int", 2}};
static_assert(declares(kBlock1Params, bridge_contract::kGhostBasicBlock1),
              "GhostBasicBlock1Module takes the shared keywords");

const nrt::FunctionSpec kBlock1Init{
    "__init__", nullptr, std::vector<Param>(std::begin(kBlock1Params), std::end(kBlock1Params)), nullptr,
    block1_init};
const nrt::FunctionSpec kBlock1Forward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", block1_forward};

// --- GhostBasicBlock2Module ----------------------------------------------------------------

py::object block2_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    nrt::setattr(self, c.name("cv0"), ghost_child(c, 1, py::make_tuple(1, 1), py::make_tuple(0, 0),
                                                   py::make_tuple(1, 1), py::make_tuple(1, 1)));
    nrt::setattr(self, c.name("cv2"), ghost_child(c, 5, py::make_tuple(1, 1), py::make_tuple(1, 1),
                                                   py::make_tuple(1, 1), py::make_tuple(1, 1)));
    return py::none();
}

py::object block2_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    py::object main = c.self_attr(self, "cv0")(x);
    py::object c2 = even_channels(c, main, "GhostBasicBlock2 requires even channels, got {}");
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    z3 = c.self_attr(self, "cv2")(z3);
    return cat_channels(c, z1, z3);
}

constexpr Param kBlock2Params[] = {
    {"self"},
    {"cv0_primary_weight", Kind::Any, false, "np.ndarray"},
    {"cv0_primary_bias", Kind::Any, false, "np.ndarray"},
    {"cv0_cheap_weight", Kind::Any, false, "np.ndarray"},
    {"cv0_cheap_bias", Kind::Any, false, "np.ndarray"},
    {"cv2_primary_weight", Kind::Any, false, "np.ndarray"},
    {"cv2_primary_bias", Kind::Any, false, "np.ndarray"},
    {"cv2_cheap_weight", Kind::Any, false, "np.ndarray"},
    {"cv2_cheap_bias", Kind::Any, false, "np.ndarray"}};
static_assert(declares(kBlock2Params, bridge_contract::kGhostBasicBlock2),
              "GhostBasicBlock2Module takes the shared keywords");

const nrt::FunctionSpec kBlock2Init{
    "__init__", nullptr, std::vector<Param>(std::begin(kBlock2Params), std::end(kBlock2Params)), nullptr,
    block2_init};
const nrt::FunctionSpec kBlock2Forward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", block2_forward};

}  // namespace

void define_sghost_conv(PyObject *module) {
    define_module_class(module, "SGhostConvModule",
                        "Executable SGhostConv: primary conv + cheap depthwise conv + concat.", &kSGhostConvInit,
                        &kSGhostConvForward);
}

void define_sghost_encoder_lite(PyObject *module) {
    define_module_class(module, "SGhostEncoderLiteModule", "Executable SGhostEncoderLite stem block.",
                        &kEncoderLiteInit, &kEncoderLiteForward);
}

void define_ghost_basic_block1(PyObject *module) {
    define_module_class(module, "GhostBasicBlock1Module",
                        "Executable GhostBasicBlock1: downsample + split + residual merge.", &kBlock1Init,
                        &kBlock1Forward);
}

void define_ghost_basic_block2(PyObject *module) {
    define_module_class(module, "GhostBasicBlock2Module",
                        "Executable GhostBasicBlock2: no-stride split + refinement + concat.", &kBlock2Init,
                        &kBlock2Forward);
}

}  // namespace graph_import
