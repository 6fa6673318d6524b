// The ghost-convolution family: SGhostConvModule and the stem and blocks
// built from it (SGhostEncoderLiteModule, GhostBasicBlock1Module,
// GhostBasicBlock2Module). Their constructors' parameters are those of
// bridge_contract/constructors.hpp.
#include "graph_import/module.hpp"

#include "bridge_contract/constructors.hpp"

#include <utility>

namespace graph_import {

namespace {

using bridge_contract::argument;
using bridge_contract::kGhostArrays;
using bridge_contract::Sort;
namespace conv = bridge_contract::sghost_conv;
namespace lite = bridge_contract::sghost_encoder_lite;
namespace block1 = bridge_contract::ghost_basic_block1;
namespace block2 = bridge_contract::ghost_basic_block2;
namespace children = bridge_contract::ghost_children;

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

// torch.cat((a, b), dim=1)
py::object cat_channels(Call &c, py::handle a, py::handle b) {
    py::object cat = nrt::getattr(c.global("torch"), c.name("cat"));
    return nrt::call(cat, {py::make_tuple(a, b)}, {{c.name("dim"), py::int_(1)}});
}

// super().__init__()
void init_base(Call &c, py::handle self) { nrt::call_method(nrt::super_of(c, self), c.name("__init__")); }

// array.ndim != ndim
bool ndim_differs(Call &c, py::handle array, long ndim) {
    return nrt::compare_truth(nrt::getattr(array, c.name("ndim")), ndim, Py_NE);
}

// The checks of a forward's input before its first convolution: x.ndim must
// be 4 ("<module> expects NCHW tensor, got shape (...)"); then self.<weight>
// is read, and x's channels must be its dimension 1 ("Input channels (a) do
// not match <weight_text> input channels (b)"). Gives the weight.
py::object first_weight(Call &c, py::handle self, py::handle x, const char *module, const char *weight,
                        const char *weight_text) {
    if (ndim_differs(c, x, 4)) {
        py::object shape = nrt::shape_tuple(x);
        nrt::raise(PyExc_ValueError, nrt::format("{} expects NCHW tensor, got shape {}", {py::str(module), shape}));
    }
    py::object value = c.self_attr(self, weight);
    py::object in_channels = dim_of(c, x, 1);
    py::object weight_channels = dim_of(c, value, 1);
    if (nrt::compare_truth(in_channels, weight_channels, Py_NE))
        nrt::raise(PyExc_ValueError, nrt::format("Input channels ({}) do not match {} input channels ({})",
                                                 {in_channels, py::str(weight_text), weight_channels}));
    return value;
}

// F.conv2d(x, weight, self.<bias>, stride=stride(), padding=self.<padding>[, groups=groups]),
// F.conv2d and the arguments read in the order the call names them.
template <class Stride>
py::object conv2d(Call &c, py::handle self, py::handle x, py::handle weight, const char *bias, Stride stride,
                  const char *padding, py::handle groups = py::handle()) {
    py::object conv = nrt::getattr(c.global("F"), c.name("conv2d"));
    py::object bias_value = c.self_attr(self, bias);
    py::object stride_value = stride();
    py::object padding_value = c.self_attr(self, padding);
    if (!groups)
        return nrt::call(conv, {x, weight, bias_value},
                         {{c.name("stride"), stride_value}, {c.name("padding"), padding_value}});
    return nrt::call(conv, {x, weight, bias_value},
                     {{c.name("stride"), stride_value}, {c.name("padding"), padding_value}, {c.name("groups"), groups}});
}

// __init__ with the constructor's parameters, self first.
constexpr size_t kInitSelf = 0;
nrt::FunctionSpec init_spec(const bridge_contract::Constructor &constructor, nrt::Body body) {
    return {"__init__", nullptr, bridge_contract::init_params(constructor), nullptr, body};
}

// forward(self, x: torch.Tensor) -> torch.Tensor
constexpr nrt::Param kForwardParams[] = {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}};
constexpr size_t kForwardSelf = nrt::position(kForwardParams, "self");
constexpr size_t kForwardX = nrt::position(kForwardParams, "x");
nrt::FunctionSpec forward_spec(nrt::Body body) {
    return {"forward", nullptr, kForwardParams, "torch.Tensor", body};
}

// --- SGhostConvModule -----------------------------------------------------------------

py::object sghost_conv_init(Call &c) {
    constexpr size_t kPrimaryWeight = argument(conv::constructor, conv::primary_weight);
    constexpr size_t kPrimaryBias = argument(conv::constructor, conv::primary_bias);
    constexpr size_t kCheapWeight = argument(conv::constructor, conv::cheap_weight);
    constexpr size_t kCheapBias = argument(conv::constructor, conv::cheap_bias);
    py::handle self = c[kInitSelf];
    py::handle primary_weight = c[kPrimaryWeight], primary_bias = c[kPrimaryBias];
    py::handle cheap_weight = c[kCheapWeight], cheap_bias = c[kCheapBias];
    init_base(c, self);
    if (ndim_differs(c, primary_weight, 4) || ndim_differs(c, cheap_weight, 4))
        nrt::raise(PyExc_ValueError, "SGhostConv weights must be 4D");
    if (ndim_differs(c, primary_bias, 1) || ndim_differs(c, cheap_bias, 1))
        nrt::raise(PyExc_ValueError, "SGhostConv biases must be 1D");
    if (nrt::compare_truth(nrt::item(nrt::getattr(cheap_weight, c.name("shape")), 1), 1, Py_NE)) {
        py::object shape = nrt::shape_tuple(cheap_weight);
        nrt::raise(PyExc_ValueError, nrt::format("cheap_weight must be depthwise with shape[1]=1, got {}", {shape}));
    }
    py::object cheap_out = dim_of(c, cheap_weight, 0);
    py::object primary_out = dim_of(c, primary_weight, 0);
    if (nrt::compare_truth(cheap_out, primary_out, Py_NE))
        nrt::raise(PyExc_ValueError,
                   nrt::format("cheap output channels must match primary output channels, got {} and {}",
                               {cheap_out, primary_out}));
    py::object primary_bias_length = dim_of(c, primary_bias, 0);
    py::object primary_channels = dim_of(c, primary_weight, 0);
    if (nrt::compare_truth(primary_bias_length, primary_channels, Py_NE))
        nrt::raise(PyExc_ValueError, "primary_bias length must match primary_weight output channels");
    py::object cheap_bias_length = dim_of(c, cheap_bias, 0);
    py::object cheap_channels = dim_of(c, cheap_weight, 0);
    if (nrt::compare_truth(cheap_bias_length, cheap_channels, Py_NE))
        nrt::raise(PyExc_ValueError, "cheap_bias length must match cheap_weight output channels");

    // The arrays (first) become buffers and the settings pairs of ints, each
    // under its parameter's name.
    bridge_contract::for_each_parameter(conv::constructor, [&](const bridge_contract::Parameter &p) {
        if (p.entry.sort == Sort::Array)
            register_float32_buffer(c, self, p.name, c[p.argument]);
        else
            nrt::setattr(self, c.name(p.name), nrt::call(c.global("_to_2tuple_int"), {c[p.argument]}));
    });
    return py::none();
}

py::object sghost_conv_forward(Call &c) {
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object primary_weight = first_weight(c, self, x, "SGhostConv", conv::primary_weight.name, "primary_weight");
    py::object primary = conv2d(c, self, x, primary_weight, conv::primary_bias.name,
                                [&] { return c.self_attr(self, conv::primary_stride.name); }, conv::primary_padding.name);
    py::object cheap_weight = c.self_attr(self, conv::cheap_weight.name);
    py::object groups = dim_of(c, cheap_weight, 0);
    py::object cheap = conv2d(c, self, primary, cheap_weight, conv::cheap_bias.name,
                              [&] { return c.self_attr(self, conv::cheap_stride.name); }, conv::cheap_padding.name, groups);
    return cat_channels(c, primary, cheap);
}

const nrt::FunctionSpec kSGhostConvInit = init_spec(conv::constructor, sghost_conv_init);
const nrt::FunctionSpec kSGhostConvForward = forward_spec(sghost_conv_forward);

// The four settings of a child SGhostConvModule.
struct ChildSettings {
    py::handle primary_stride, primary_padding, cheap_stride, cheap_padding;
};

// cls(**arrays, **settings): a child SGhostConvModule built by keyword, its
// arrays the four arguments from `first` on. `cls` is the module global,
// looked up by the caller before it reads the settings.
py::object ghost_child(Call &c, py::handle cls, size_t first, const ChildSettings &settings) {
    nrt::Arguments arguments;
    for (size_t i = 0; i < bridge_contract::kGhostArrayCount; ++i)
        arguments.keyword(c.name(kGhostArrays[i]->name), py::reinterpret_borrow<py::object>(c[first + i]));
    const std::pair<const bridge_contract::Entry &, py::handle> named[] = {
        {conv::primary_stride, settings.primary_stride},
        {conv::primary_padding, settings.primary_padding},
        {conv::cheap_stride, settings.cheap_stride},
        {conv::cheap_padding, settings.cheap_padding}};
    for (const auto &[entry, value] : named)
        arguments.keyword(c.name(entry.name), py::reinterpret_borrow<py::object>(value));
    return arguments.call(cls);
}

// The module global SGhostConvModule, looked up now.
py::object ghost_class(Call &c) { return c.global(conv::constructor.module_class); }

// (self.stride, self.stride), read back after it was set.
py::object stride_pair(Call &c, py::handle self) {
    py::object stride = c.self_attr(self, "stride");
    return py::make_tuple(stride, c.self_attr(self, "stride"));
}

// --- SGhostEncoderLiteModule ------------------------------------------------------------

constexpr size_t kConv1Weight = argument(lite::constructor, lite::conv1_weight);
constexpr size_t kConv1Bias = argument(lite::constructor, lite::conv1_bias);
constexpr size_t kGhost = argument(lite::constructor, children::ghost);
constexpr size_t kGhostPrimaryWeight = argument(lite::constructor, children::ghost, conv::primary_weight);
constexpr size_t kGhostCheapWeight = argument(lite::constructor, children::ghost, conv::cheap_weight);
constexpr size_t kLiteStride = argument(lite::constructor, lite::stride);

py::object encoder_lite_init(Call &c) {
    py::handle self = c[kInitSelf];
    py::handle conv1_weight = c[kConv1Weight], conv1_bias = c[kConv1Bias];
    init_base(c, self);
    if (ndim_differs(c, conv1_weight, 4) || ndim_differs(c, conv1_bias, 1))
        nrt::raise(PyExc_ValueError, "conv1 weight/bias must be 4D/1D");
    py::object weight_channels = dim_of(c, conv1_weight, 0);
    py::object bias_length = dim_of(c, conv1_bias, 0);
    if (nrt::compare_truth(weight_channels, bias_length, Py_NE))
        nrt::raise(PyExc_ValueError, "conv1_bias length must match conv1_weight output channels");
    py::object conv1_padding = same_padding(c, conv1_weight);
    register_float32_buffer(c, self, lite::conv1_weight.name, conv1_weight);
    register_float32_buffer(c, self, lite::conv1_bias.name, conv1_bias);
    nrt::setattr(self, c.name(lite::stride.name), nrt::int_of(c[kLiteStride]));
    nrt::setattr(self, c.name("conv1_padding"), conv1_padding);
    py::object ghost_primary_padding = same_padding(c, c[kGhostPrimaryWeight]);
    py::object ghost_cheap_padding = same_padding(c, c[kGhostCheapWeight]);
    py::object one = py::make_tuple(1, 1);
    py::object ghost = ghost_child(c, ghost_class(c), kGhost, {one, ghost_primary_padding, one, ghost_cheap_padding});
    nrt::setattr(self, c.name(children::ghost.name), ghost);
    return py::none();
}

py::object encoder_lite_forward(Call &c) {
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object conv1_weight = first_weight(c, self, x, "SGhostEncoderLite", lite::conv1_weight.name, "conv1");
    py::object y = conv2d(c, self, x, conv1_weight, lite::conv1_bias.name, [&] { return stride_pair(c, self); },
                          "conv1_padding");
    return nrt::call(c.self_attr(self, children::ghost.name), {y});
}

const nrt::FunctionSpec kEncoderLiteInit = init_spec(lite::constructor, encoder_lite_init);
const nrt::FunctionSpec kEncoderLiteForward = forward_spec(encoder_lite_forward);

// --- GhostBasicBlock1Module ----------------------------------------------------------------

// The first of each child's four arrays, then the stride.
constexpr size_t kBlock1Cvres = argument(block1::constructor, children::cvres);
constexpr size_t kBlock1Cv0 = argument(block1::constructor, children::cv0);
constexpr size_t kBlock1Cv2 = argument(block1::constructor, children::cv2);
constexpr size_t kBlock1Stride = argument(block1::constructor, block1::stride);

py::object block1_init(Call &c) {
    py::handle self = c[kInitSelf];
    init_base(c, self);
    nrt::setattr(self, c.name(block1::stride.name), nrt::int_of(c[kBlock1Stride]));
    py::object zero = py::make_tuple(0, 0), one = py::make_tuple(1, 1);
    // Each child as `SGhostConvModule(..., primary_stride=(self.stride, self.stride), ...)`
    // reads them: the class first, then the stride.
    py::object cls = ghost_class(c);
    py::object stride = stride_pair(c, self);
    nrt::setattr(self, c.name(children::cvres.name), ghost_child(c, cls, kBlock1Cvres, {stride, zero, one, one}));
    cls = ghost_class(c);
    stride = stride_pair(c, self);
    nrt::setattr(self, c.name(children::cv0.name), ghost_child(c, cls, kBlock1Cv0, {stride, one, one, one}));
    cls = ghost_class(c);
    nrt::setattr(self, c.name(children::cv2.name), ghost_child(c, cls, kBlock1Cv2, {one, one, one, one}));
    return py::none();
}

// int(main.shape[1]), refused with `message` when odd.
py::object even_channels(Call &c, py::handle main, const char *message) {
    py::object c2 = dim_of(c, main, 1);
    py::object rest = nrt::remainder(c2, py::int_(2));
    if (nrt::compare_truth(rest, 0, Py_NE)) nrt::raise(PyExc_ValueError, nrt::format(message, {c2}));
    return c2;
}

py::object block1_forward(Call &c) {
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object main = nrt::call(c.self_attr(self, children::cv0.name), {x});
    py::object residual = nrt::call(c.self_attr(self, children::cvres.name), {x});
    py::object c2 = even_channels(c, main, "GhostBasicBlock1 requires even main channels, got {}");
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    py::object refined = nrt::call(c.self_attr(self, children::cv2.name), {z3});
    z3 = nrt::add(refined, residual);
    return cat_channels(c, z1, z3);
}

const nrt::FunctionSpec kBlock1Init = init_spec(block1::constructor, block1_init);
const nrt::FunctionSpec kBlock1Forward = forward_spec(block1_forward);

// --- GhostBasicBlock2Module ----------------------------------------------------------------

// The first of each child's four arrays.
constexpr size_t kBlock2Cv0 = argument(block2::constructor, children::cv0);
constexpr size_t kBlock2Cv2 = argument(block2::constructor, children::cv2);

py::object block2_init(Call &c) {
    py::handle self = c[kInitSelf];
    init_base(c, self);
    py::object zero = py::make_tuple(0, 0), one = py::make_tuple(1, 1);
    nrt::setattr(self, c.name(children::cv0.name), ghost_child(c, ghost_class(c), kBlock2Cv0, {one, zero, one, one}));
    nrt::setattr(self, c.name(children::cv2.name), ghost_child(c, ghost_class(c), kBlock2Cv2, {one, one, one, one}));
    return py::none();
}

py::object block2_forward(Call &c) {
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object main = nrt::call(c.self_attr(self, children::cv0.name), {x});
    py::object c2 = even_channels(c, main, "GhostBasicBlock2 requires even channels, got {}");
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    z3 = nrt::call(c.self_attr(self, children::cv2.name), {z3});
    return cat_channels(c, z1, z3);
}

const nrt::FunctionSpec kBlock2Init = init_spec(block2::constructor, block2_init);
const nrt::FunctionSpec kBlock2Forward = forward_spec(block2_forward);

}  // namespace

void define_sghost_conv(PyObject *module) {
    define_module_class(module, conv::constructor.module_class,
                        "Executable SGhostConv: primary conv + cheap depthwise conv + concat.", &kSGhostConvInit,
                        &kSGhostConvForward);
}

void define_sghost_encoder_lite(PyObject *module) {
    define_module_class(module, lite::constructor.module_class, "Executable SGhostEncoderLite stem block.",
                        &kEncoderLiteInit, &kEncoderLiteForward);
}

void define_ghost_basic_block1(PyObject *module) {
    define_module_class(module, block1::constructor.module_class,
                        "Executable GhostBasicBlock1: downsample + split + residual merge.", &kBlock1Init,
                        &kBlock1Forward);
}

void define_ghost_basic_block2(PyObject *module) {
    define_module_class(module, block2::constructor.module_class,
                        "Executable GhostBasicBlock2: no-stride split + refinement + concat.", &kBlock2Init,
                        &kBlock2Forward);
}

}  // namespace graph_import
