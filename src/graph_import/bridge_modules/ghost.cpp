// The ghost-convolution family: SGhostConvModule and the stem and blocks
// built from it (SGhostEncoderLiteModule, GhostBasicBlock1Module,
// GhostBasicBlock2Module). Their constructors' parameters are those of
// bridge_contract/constructors.hpp.
#include "graph_import/module.hpp"

#include "bridge_contract/constructors.hpp"

#include <string_view>
#include <utility>

namespace graph_import {

namespace {

using bridge_contract::Constructor;
using bridge_contract::init_params;
using bridge_contract::kGhostBasicBlock1;
using bridge_contract::kGhostBasicBlock1Parameters;
using bridge_contract::kGhostBasicBlock2;
using bridge_contract::kGhostBasicBlock2Parameters;
using bridge_contract::kSGhostConv;
using bridge_contract::kSGhostConvParameters;
using bridge_contract::kSGhostEncoderLite;
using bridge_contract::kSGhostEncoderLiteParameters;
using bridge_contract::Parameter;
using bridge_contract::Sort;

// value // 2
py::object half(py::handle value) { return nrt::floor_divide(value, py::int_(2)); }

// (k // 2, k' // 2) of dimensions 2 and 3 of a weight: padding that keeps the
// spatial size for odd kernels.
py::object same_padding(Call &c, py::handle weight) {
    // Dimensions 2 and 3 of a conv weight are the kernel height and width. A 3x5 kernel gives (1,
    // 2). At stride 1 an even kernel such as 4 gives padding 2 and an output one larger than the
    // input.
    py::object kh = dim_of(c, weight, 2);
    py::object kw = dim_of(c, weight, 3);
    return py::make_tuple(half(kh), half(kw));
}

// main[:, :split, :, :] or main[:, split:, :, :]
py::object channel_half(py::handle main, py::handle split, bool first) {
    py::object all = nrt::slice(py::handle(), py::handle());
    // A null handle stands for an open slice end. Calling this twice with the same split covers
    // the channels once without overlap: for 64 channels and split 32, 0 to 31 and then 32 to 63.
    py::object part = first ? nrt::slice(py::handle(), split) : nrt::slice(split, py::handle());
    return nrt::item(main, py::make_tuple(all, part, all, all));
}

// torch.cat((a, b), dim=1)
py::object cat_channels(Call &c, py::handle a, py::handle b) {
    // The inputs must agree in batch, height and width; only their channel counts may differ. The
    // order of the arguments is the channel order of the result.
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
    // The rank is tested before the shape is indexed, so input of a lower rank gets the message
    // about NCHW instead of an index error.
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
    // Callers convolve with this returned object instead of reading the attribute again, so the
    // weight that was checked is the weight that is used.
    return value;
}

// F.conv2d(x, weight, self.<bias>, stride=stride(), padding=self.<padding>[, groups=groups]),
// F.conv2d and the arguments read in the order the call names them.
template <class Stride>
py::object conv2d(Call &c, py::handle self, py::handle x, py::handle weight, const char *bias, Stride stride,
                  const char *padding, py::handle groups = py::handle()) {
    // The stride comes as a callable because it must be read after the bias and before the
    // padding; a plain argument would be evaluated before the call and change the order of
    // attribute reads. The weight is passed in ready, since the callers need it earlier for a
    // check or for the group count.
    py::object conv = nrt::getattr(c.global("F"), c.name("conv2d"));
    py::object bias_value = c.self_attr(self, bias);
    py::object stride_value = stride();
    py::object padding_value = c.self_attr(self, padding);
    // A null handle means that no group count was given, and the keyword is then left out so that
    // torch's default of 1 applies.
    if (!groups)
        return nrt::call(conv, {x, weight, bias_value},
                         {{c.name("stride"), stride_value}, {c.name("padding"), padding_value}});
    return nrt::call(conv, {x, weight, bias_value},
                     {{c.name("stride"), stride_value}, {c.name("padding"), padding_value}, {c.name("groups"), groups}});
}

// __init__ with a constructor's parameters (init_params: self, then its rows).
nrt::FunctionSpec init_spec(nrt::ParamList params, nrt::Body body) {
    // The parameter list differs from class to class, but it comes from the same contract rows
    // that for_each_parameter walks, so argument positions and names agree with the constructor.
    return {"__init__", nullptr, std::move(params), nullptr, body};
}

// forward(self, x: torch.Tensor) -> torch.Tensor
constexpr nrt::Param kForwardParams[] = {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}};
// These positions hold for the forward bodies in this family because forward_spec gives them the
// same parameter list. A body registered with another list must not use them.
constexpr size_t kForwardSelf = nrt::position(kForwardParams, "self");
constexpr size_t kForwardX = nrt::position(kForwardParams, "x");
nrt::FunctionSpec forward_spec(nrt::Body body) {
    return {"forward", nullptr, kForwardParams, "torch.Tensor", body};
}

// --- SGhostConvModule -----------------------------------------------------------------

constexpr auto kSGhostConvInitParams = init_params(kSGhostConvParameters);

// Everything is validated before the first buffer is registered, so a refused set of arrays leaves
// no buffers on the module. A valid set is, for example, a primary weight (16, 32, 1, 1), a cheap
// weight (16, 1, 3, 3) and two biases of length 16. Such a module takes 32 channels and gives 16 +
// 16 = 32.
py::object sghost_conv_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kSGhostConvInitParams, "self");
    constexpr size_t kPrimaryWeight = nrt::position(kSGhostConvInitParams, "primary_weight");
    constexpr size_t kPrimaryBias = nrt::position(kSGhostConvInitParams, "primary_bias");
    constexpr size_t kCheapWeight = nrt::position(kSGhostConvInitParams, "cheap_weight");
    constexpr size_t kCheapBias = nrt::position(kSGhostConvInitParams, "cheap_bias");
    py::handle self = c[kSelf];
    py::handle primary_weight = c[kPrimaryWeight], primary_bias = c[kPrimaryBias];
    py::handle cheap_weight = c[kCheapWeight], cheap_bias = c[kCheapBias];
    init_base(c, self);
    // The rank checks come first because the checks below index shape[0] and shape[1], which need
    // not exist on an array of lower rank.
    if (ndim_differs(c, primary_weight, 4) || ndim_differs(c, cheap_weight, 4))
        nrt::raise(PyExc_ValueError, "SGhostConv weights must be 4D");
    if (ndim_differs(c, primary_bias, 1) || ndim_differs(c, cheap_bias, 1))
        nrt::raise(PyExc_ValueError, "SGhostConv biases must be 1D");
    // In a depthwise convolution each filter sees one input channel. Together with groups set to
    // the filter count in forward, this means that filter i reads primary channel i.
    if (nrt::compare_truth(nrt::item(nrt::getattr(cheap_weight, c.name("shape")), 1), 1, Py_NE)) {
        py::object shape = nrt::shape_tuple(cheap_weight);
        nrt::raise(PyExc_ValueError, nrt::format("cheap_weight must be depthwise with shape[1]=1, got {}", {shape}));
    }
    py::object primary_out = dim_of(c, primary_weight, 0);
    py::object cheap_out = dim_of(c, cheap_weight, 0);
    // Forward uses the cheap weight's filter count as the number of groups over the primary
    // output, so the two counts must be equal or the second convolution would fail on its input
    // channels.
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
    bridge_contract::for_each_parameter(kSGhostConv, [&](const Parameter &p, size_t argument) {
        // Arrays go through a float32 conversion and become buffers, while settings become plain
        // attributes that conv2d reads at each forward. The conversion helper is looked up in the
        // module globals for each setting.
        if (p.sort == Sort::Array)
            register_float32_buffer(c, self, p.name, c[argument]);
        else
            nrt::setattr(self, c.name(p.name), nrt::call(c.global("_to_2tuple_int"), {c[argument]}));
    });
    return py::none();
}

// The cheap convolution runs on the primary output, not on x, and the result is both of them,
// primary channels first. The concatenation needs equal heights and widths, so the cheap stride
// and padding must keep the spatial size, as stride 1 with padding 1 does for a 3x3 kernel.
py::object sghost_conv_forward(Call &c) {
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object primary_weight = first_weight(c, self, x, "SGhostConv", "primary_weight", "primary_weight");
    py::object primary = conv2d(c, self, x, primary_weight, "primary_bias",
                                [&] { return c.self_attr(self, "primary_stride"); }, "primary_padding");
    py::object cheap_weight = c.self_attr(self, "cheap_weight");
    // One group per cheap filter makes the convolution depthwise. With 16 primary channels there
    // are 16 groups of one channel, which fits the weight's dimension 1 of 1.
    py::object groups = dim_of(c, cheap_weight, 0);
    py::object cheap = conv2d(c, self, primary, cheap_weight, "cheap_bias",
                              [&] { return c.self_attr(self, "cheap_stride"); }, "cheap_padding", groups);
    return cat_channels(c, primary, cheap);
}

const nrt::FunctionSpec kSGhostConvInit = init_spec(kSGhostConvInitParams, sghost_conv_init);
const nrt::FunctionSpec kSGhostConvForward = forward_spec(sghost_conv_forward);

// The settings a child SGhostConvModule is built with, each passed by
// keyword under its name: (1, 1) unless set.
struct ChildSettings {
    // The defaults keep the spatial size for 3x3 kernels: 64 cells with padding 1 and stride 1
    // give 64 + 2 - 3 + 1 = 64. A 1x1 kernel needs padding (0, 0) set explicitly, or the output
    // grows by 2 in each direction.
    py::object primary_stride = py::make_tuple(1, 1);
    py::object primary_padding = py::make_tuple(1, 1);
    py::object cheap_stride = py::make_tuple(1, 1);
    py::object cheap_padding = py::make_tuple(1, 1);
};

// self.<child> = cls(**arrays, **settings): the child SGhostConvModule built
// by keyword, its arrays the arguments of the constructor's rows for that
// child. `cls` is the module global, looked up by the caller before it reads
// the settings.
void set_ghost_child(Call &c, py::handle self, const Constructor &constructor, const char *child, py::handle cls,
                     const ChildSettings &settings) {
    // The parent's base __init__ must have run already: assigning a torch module to an attribute
    // registers it as a submodule, which needs the tables set up there. The shape checks on the
    // arrays happen inside the child's own constructor, during the call on the last line.
    nrt::Arguments arguments;
    bridge_contract::for_each_parameter(constructor, [&](const Parameter &p, size_t argument) {
        // The index refers to the parent's arguments, while p.array is the child's keyword. The
        // child name is compared by content through string_view, since comparing two char pointers
        // would compare addresses. Rows for other children are skipped, so one walk per child is
        // enough.
        if (p.sort == Sort::ChildArray && std::string_view(p.child) == child)
            arguments.keyword(c.name(p.array), py::reinterpret_borrow<py::object>(c[argument]));
    });
    arguments.keyword(c.name("primary_stride"), settings.primary_stride);
    arguments.keyword(c.name("primary_padding"), settings.primary_padding);
    arguments.keyword(c.name("cheap_stride"), settings.cheap_stride);
    arguments.keyword(c.name("cheap_padding"), settings.cheap_padding);
    nrt::setattr(self, c.name(child), arguments.call(cls));
}

// The module global SGhostConvModule, looked up now.
py::object ghost_class(Call &c) { return c.global(kSGhostConv.module_class); }

// (self.stride, self.stride), read back after it was set.
py::object stride_pair(Call &c, py::handle self) {
    // The attribute is read twice, once for each element, as the Python expression would do it.
    py::object stride = c.self_attr(self, "stride");
    return py::make_tuple(stride, c.self_attr(self, "stride"));
}

// --- SGhostEncoderLiteModule ------------------------------------------------------------

constexpr auto kEncoderLiteInitParams = init_params(kSGhostEncoderLiteParameters);

// Only the conv1 arrays are checked here; those of the ghost child are checked when it is built.
// The stride applies to conv1 alone, because the child's strides are left at (1, 1), so this stage
// does the downsampling and the ghost stage keeps the resolution.
py::object encoder_lite_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kEncoderLiteInitParams, "self");
    constexpr size_t kConv1Weight = nrt::position(kEncoderLiteInitParams, "conv1_weight");
    constexpr size_t kConv1Bias = nrt::position(kEncoderLiteInitParams, "conv1_bias");
    constexpr size_t kGhostPrimaryWeight = nrt::position(kEncoderLiteInitParams, "ghost_primary_weight");
    constexpr size_t kGhostCheapWeight = nrt::position(kEncoderLiteInitParams, "ghost_cheap_weight");
    constexpr size_t kStride = nrt::position(kEncoderLiteInitParams, "stride");
    py::handle self = c[kSelf];
    py::handle conv1_weight = c[kConv1Weight], conv1_bias = c[kConv1Bias];
    init_base(c, self);
    if (ndim_differs(c, conv1_weight, 4) || ndim_differs(c, conv1_bias, 1))
        nrt::raise(PyExc_ValueError, "conv1 weight/bias must be 4D/1D");
    py::object weight_channels = dim_of(c, conv1_weight, 0);
    py::object bias_length = dim_of(c, conv1_bias, 0);
    if (nrt::compare_truth(weight_channels, bias_length, Py_NE))
        nrt::raise(PyExc_ValueError, "conv1_bias length must match conv1_weight output channels");
    // The padding is derived from the kernel, not passed in: a 3x3 conv1 gets (1, 1), and with
    // stride 2 a 64-cell side gives floor((64 + 2 - 3) / 2) + 1 = 32.
    py::object conv1_padding = same_padding(c, conv1_weight);
    register_float32_buffer(c, self, "conv1_weight", conv1_weight);
    register_float32_buffer(c, self, "conv1_bias", conv1_bias);
    nrt::setattr(self, c.name("stride"), nrt::int_of(c[kStride]));
    nrt::setattr(self, c.name("conv1_padding"), conv1_padding);
    ChildSettings ghost;
    // Both paddings follow the kernels of the child's own weights, so odd kernels of any size keep
    // the spatial size and the child's two outputs can be concatenated.
    ghost.primary_padding = same_padding(c, c[kGhostPrimaryWeight]);
    ghost.cheap_padding = same_padding(c, c[kGhostCheapWeight]);
    set_ghost_child(c, self, kSGhostEncoderLite, "ghost", ghost_class(c), ghost);
    return py::none();
}

// The stride attribute is a single int, widened to a pair at the moment conv2d asks for it. The
// child is called as an object, not through its forward, so hooks registered on it still run.
py::object encoder_lite_forward(Call &c) {
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object conv1_weight = first_weight(c, self, x, "SGhostEncoderLite", "conv1_weight", "conv1");
    py::object y = conv2d(c, self, x, conv1_weight, "conv1_bias", [&] { return stride_pair(c, self); },
                          "conv1_padding");
    return nrt::call(c.self_attr(self, "ghost"), {y});
}

const nrt::FunctionSpec kEncoderLiteInit = init_spec(kEncoderLiteInitParams, encoder_lite_init);
const nrt::FunctionSpec kEncoderLiteForward = forward_spec(encoder_lite_forward);

// --- GhostBasicBlock1Module and GhostBasicBlock2Module ------------------------------------

constexpr auto kBlock1InitParams = init_params(kGhostBasicBlock1Parameters);
constexpr auto kBlock2InitParams = init_params(kGhostBasicBlock2Parameters);

// The stride goes to both cvres and cv0 because their outputs meet again in the addition in
// block_forward; the two paths must shrink the input equally. cv2 works on the already reduced
// output of cv0 and stays at stride 1.
py::object block1_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kBlock1InitParams, "self");
    constexpr size_t kStride = nrt::position(kBlock1InitParams, "stride");
    py::handle self = c[kSelf];
    init_base(c, self);
    nrt::setattr(self, c.name("stride"), nrt::int_of(c[kStride]));
    // Each child as `SGhostConvModule(..., primary_stride=(self.stride, self.stride), ...)`
    // reads them: the class first, then the stride.
    py::object cls = ghost_class(c);
    ChildSettings cvres;
    cvres.primary_stride = stride_pair(c, self);
    // No padding suits a 1x1 primary kernel. With stride 2 a 64-cell side gives floor(63 / 2) + 1
    // = 32, the same as a 3x3 kernel with padding 1 in cv0, so the shapes match for the addition.
    cvres.primary_padding = py::make_tuple(0, 0);
    set_ghost_child(c, self, kGhostBasicBlock1, "cvres", cls, cvres);
    cls = ghost_class(c);
    ChildSettings cv0;
    // Only the stride is set: the padding stays (1, 1), which fits a 3x3 primary kernel.
    cv0.primary_stride = stride_pair(c, self);
    set_ghost_child(c, self, kGhostBasicBlock1, "cv0", cls, cv0);
    set_ghost_child(c, self, kGhostBasicBlock1, "cv2", ghost_class(c), ChildSettings());
    return py::none();
}

// This block has no stride parameter to apply and no cvres child, so both children run at stride 1
// and the resolution is kept when the kernels fit the paddings: 1x1 for the primary weight of cv0,
// 3x3 for the others.
py::object block2_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kBlock2InitParams, "self");
    py::handle self = c[kSelf];
    init_base(c, self);
    ChildSettings cv0;
    cv0.primary_padding = py::make_tuple(0, 0);
    set_ghost_child(c, self, kGhostBasicBlock2, "cv0", ghost_class(c), cv0);
    set_ghost_child(c, self, kGhostBasicBlock2, "cv2", ghost_class(c), ChildSettings());
    return py::none();
}

// int(main.shape[1]), refused with `message` when odd.
py::object even_channels(Call &c, py::handle main, const char *message) {
    // The message must hold one {} placeholder, which receives the channel count. SGhostConvModule
    // concatenates two equally wide outputs, so a cv0 of that class gives an even count; the check
    // matters when cv0 has been replaced by something else.
    py::object c2 = dim_of(c, main, 1);
    py::object rest = nrt::remainder(c2, py::int_(2));
    if (nrt::compare_truth(rest, 0, Py_NE)) nrt::raise(PyExc_ValueError, nrt::format(message, {c2}));
    return c2;
}

// The residual is chosen by the two thin wrappers below, so it is fixed for each class and not an
// option of the Python caller.
enum class Residual { None, Cvres };

// The blocks' forward: main = self.cv0(x) (and, with the residual, then
// self.cvres(x)); main's channels, refused with `odd_message` when odd, split
// in halves; the second half through self.cv2 (plus the residual); both
// halves concatenated again.
py::object block_forward(Call &c, Residual with, const char *odd_message) {
    // With 64 channels in main, z1 is the first 32 and reaches the output unchanged, while z3 is
    // the last 32 and goes through cv2. If cv2 gives 32 channels, the result has 64 again. The
    // children are called in the order cv0, cvres, cv2, and an odd channel count is reported only
    // after the first two have run.
    py::handle self = c[kForwardSelf];
    py::handle x = c[kForwardX];
    py::object main = nrt::call(c.self_attr(self, "cv0"), {x});
    py::object residual;
    // The residual path starts from the block's input x, not from main, so cvres must bring x to
    // the shape of cv2's output by itself.
    if (with == Residual::Cvres) residual = nrt::call(c.self_attr(self, "cvres"), {x});
    py::object c2 = even_channels(c, main, odd_message);
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    z3 = nrt::call(c.self_attr(self, "cv2"), {z3});
    // Without a residual the object is null and tests false. The addition touches only the refined
    // half, so cvres must match the width of cv2's output, not that of the whole block.
    if (residual) z3 = nrt::add(z3, residual);
    return cat_channels(c, z1, z3);
}

// The wrappers exist because a function spec takes a body with the Call alone; they fix the mode
// and the error text.
py::object block1_forward(Call &c) {
    return block_forward(c, Residual::Cvres, "GhostBasicBlock1 requires even main channels, got {}");
}

py::object block2_forward(Call &c) {
    return block_forward(c, Residual::None, "GhostBasicBlock2 requires even channels, got {}");
}

// The specs are built by function calls when the library loads, from parameter tables that are
// constexpr and therefore ready by then.
const nrt::FunctionSpec kBlock1Init = init_spec(kBlock1InitParams, block1_init);
const nrt::FunctionSpec kBlock1Forward = forward_spec(block1_forward);
const nrt::FunctionSpec kBlock2Init = init_spec(kBlock2InitParams, block2_init);
const nrt::FunctionSpec kBlock2Forward = forward_spec(block2_forward);

}  // namespace

// The class name comes from the same contract constant that ghost_class looks up when a block or
// the encoder is constructed, so a rename there reaches the definition and the lookup together.
void define_sghost_conv(PyObject *module) {
    define_module_class(module, kSGhostConv.module_class,
                        "Executable SGhostConv: primary conv + cheap depthwise conv + concat.", &kSGhostConvInit,
                        &kSGhostConvForward);
}

void define_sghost_encoder_lite(PyObject *module) {
    define_module_class(module, kSGhostEncoderLite.module_class, "Executable SGhostEncoderLite stem block.",
                        &kEncoderLiteInit, &kEncoderLiteForward);
}

// The block's children are created in its __init__, so defining this class does not yet need the
// ghost-convolution class; constructing an instance does.
void define_ghost_basic_block1(PyObject *module) {
    define_module_class(module, kGhostBasicBlock1.module_class,
                        "Executable GhostBasicBlock1: downsample + split + residual merge.", &kBlock1Init,
                        &kBlock1Forward);
}

void define_ghost_basic_block2(PyObject *module) {
    define_module_class(module, kGhostBasicBlock2.module_class,
                        "Executable GhostBasicBlock2: no-stride split + refinement + concat.", &kBlock2Init,
                        &kBlock2Forward);
}

}  // namespace graph_import
