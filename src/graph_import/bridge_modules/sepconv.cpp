// SepConv2dModule: a depthwise convolution (one filter per channel) followed by
// a 1x1 pointwise convolution, kept as two nn.Conv2d children so that the
// export finds the IR node's attribute names on one module.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// self.<child>.<param>.data = torch.from_numpy(array.astype(np.float32)):
// astype always copies, and the right-hand side is evaluated before the target.
void load_parameter(Call &c, py::handle self, const char *child, const char *param, py::handle array) {
    // from_numpy shares memory with its array, so the copy keeps later in-place training steps
    // from writing into the caller's weights. Converting first also means that an array which
    // fails to convert leaves the child's parameter as it was.
    py::object data = float32_tensor(c, array, Float32::Copy);
    py::object target = nrt::getattr(c.self_attr(self, child), c.name(param));
    // Assigning to .data swaps the values inside the existing Parameter object, so it stays
    // registered with the child and trainable.
    nrt::setattr(target, c.name("data"), data);
}

// bias=<bias is not None>
py::object has_bias(py::handle bias) { return py::bool_(!bias.is_none()); }

// The order matters to callers: convert_sep_conv2d passes the seven values after self by position,
// so swapping two entries here would hand it the wrong arrays without a name mismatch to reveal
// it.
constexpr nrt::Param kSepConvInitParams[] = {
    {"self"},
    {"depthwise_weight", Kind::Any, false, "np.ndarray"},
    {"pointwise_weight", Kind::Any, false, "np.ndarray"},
    {"depthwise_bias", Kind::Any, false, "Optional[np.ndarray]"},
    {"pointwise_bias", Kind::Any, false, "Optional[np.ndarray]"},
    {"stride", Kind::Tuple, false, "Tuple[int, int]"},
    {"padding", Kind::Tuple, false, "Tuple[int, int]"},
    {"dilation", Kind::Tuple, false, "Tuple[int, int]"}};

py::object sepconv_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kSepConvInitParams, "self");
    constexpr size_t kDepthwiseWeight = nrt::position(kSepConvInitParams, "depthwise_weight");
    constexpr size_t kPointwiseWeight = nrt::position(kSepConvInitParams, "pointwise_weight");
    constexpr size_t kDepthwiseBias = nrt::position(kSepConvInitParams, "depthwise_bias");
    constexpr size_t kPointwiseBias = nrt::position(kSepConvInitParams, "pointwise_bias");
    constexpr size_t kStride = nrt::position(kSepConvInitParams, "stride");
    constexpr size_t kPadding = nrt::position(kSepConvInitParams, "padding");
    constexpr size_t kDilation = nrt::position(kSepConvInitParams, "dilation");
    py::handle self = c[kSelf];
    py::handle depthwise_weight = c[kDepthwiseWeight], pointwise_weight = c[kPointwiseWeight];
    py::handle depthwise_bias = c[kDepthwiseBias], pointwise_bias = c[kPointwiseBias];
    py::handle stride = c[kStride], padding = c[kPadding], dilation = c[kDilation];
    // nn.Module has to set up its registries first; assigning a child module before that raises.
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    // Each shape is read afresh for every dimension.
    py::handle shape = c.name("shape");
    // Channel counts and kernel size come from the weights. Depthwise (32, 1, 3, 3) and pointwise
    // (64, 32, 1, 1) give in_ch 32, out_ch 64 and a 3x3 kernel.
    py::object in_ch = nrt::item(nrt::getattr(depthwise_weight, shape), 0);
    py::object out_ch = nrt::item(nrt::getattr(pointwise_weight, shape), 0);
    py::object kh = nrt::item(nrt::getattr(depthwise_weight, shape), 2);
    py::object kw = nrt::item(nrt::getattr(depthwise_weight, shape), 3);

    py::object conv2d = nrt::getattr(c.global("nn"), c.name("Conv2d"));
    // With groups equal to in_ch, each filter sees one channel and the layer's own weight is
    // (in_ch, 1, kh, kw), the layout of the given array.
    py::object depthwise = nrt::call(conv2d, {in_ch, in_ch, py::make_tuple(kh, kw)},
                                     {{c.name("stride"), stride},
                                      {c.name("padding"), padding},
                                      {c.name("dilation"), dilation},
                                      {c.name("groups"), in_ch},
                                      {c.name("bias"), has_bias(depthwise_bias)}});
    // The child must be on self before its parameters are loaded, since load_parameter finds it
    // there by name.
    nrt::setattr(self, c.name("depthwise"), depthwise);
    load_parameter(c, self, "depthwise", "weight", depthwise_weight);
    // A Conv2d built with bias=False has None as its bias, which has no .data to assign, hence the
    // same None test as in has_bias.
    if (!depthwise_bias.is_none()) load_parameter(c, self, "depthwise", "bias", depthwise_bias);

    conv2d = nrt::getattr(c.global("nn"), c.name("Conv2d"));
    // Stride and padding stay at their defaults of 1 and 0, so this layer changes the channel
    // count and keeps height and width. With the 3x3 example, stride 2 and padding 1, a 32x8x8
    // input becomes 32x4x4 after depthwise and 64x4x4 here.
    py::object pointwise =
        nrt::call(conv2d, {in_ch, out_ch, py::make_tuple(1, 1)}, {{c.name("bias"), has_bias(pointwise_bias)}});
    nrt::setattr(self, c.name("pointwise"), pointwise);
    load_parameter(c, self, "pointwise", "weight", pointwise_weight);
    if (!pointwise_bias.is_none()) load_parameter(c, self, "pointwise", "bias", pointwise_bias);

    // These three are plain records of the settings: forward does not read them, and changing one
    // later does not alter the depthwise layer.
    nrt::setattr(self, c.name("stride"), stride);
    nrt::setattr(self, c.name("padding"), padding);
    nrt::setattr(self, c.name("dilation"), dilation);
    return py::none();
}

constexpr nrt::Param kSepConvForwardParams[] = {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}};

// self.pointwise(self.depthwise(x)); the children are called as modules so
// that their hooks run.
py::object sepconv_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kSepConvForwardParams, "self");
    constexpr size_t kX = nrt::position(kSepConvForwardParams, "x");
    py::handle self = c[kSelf], x = c[kX];
    // Fetched before depthwise runs, in Python's order of evaluation, so a hook that replaces
    // self.pointwise during that call takes effect from the next forward.
    py::object pointwise = c.self_attr(self, "pointwise");
    py::object depthwise = c.self_attr(self, "depthwise");
    py::object mid = nrt::call(depthwise, {x});
    return nrt::call(pointwise, {mid});
}

const nrt::FunctionSpec kSepConvInit{"__init__", nullptr, kSepConvInitParams, nullptr, sepconv_init};

const nrt::FunctionSpec kSepConvForward{
    "forward", nullptr, kSepConvForwardParams, "torch.Tensor", sepconv_forward};

}  // namespace

void define_sepconv2d(PyObject *module) {
    // convert_sep_conv2d looks the class up among the module globals by this exact string, so the
    // two must change together.
    define_module_class(module, "SepConv2dModule",
                        "Depthwise-separable 2-D convolution.\n\n"
                        "``depthwise`` is a grouped ``nn.Conv2d`` with one filter per input channel\n"
                        "(it takes ``stride``, ``padding`` and ``dilation``); ``pointwise`` a 1x1\n"
                        "``nn.Conv2d`` that mixes the channels. Both hold float32 copies of the\n"
                        "given weights and biases (a None bias means no bias) and stay trainable.",
                        &kSepConvInit, &kSepConvForward);
}

}  // namespace graph_import
