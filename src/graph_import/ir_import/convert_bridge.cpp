// IR nodes that become the bridge modules of this package: arrays go to the
// constructors as the node holds them, the constructors check and convert.
#include "graph_import/ir_import/convert.hpp"

#include <cstddef>

namespace graph_import {
namespace import_detail {

namespace {

constexpr size_t kMaxKeywords = 16;

// Reads `names` from the node in order (each value passed through `convert`
// when one is given for it) and calls cls with them as keywords.
template <size_t N>
py::object build_by_keywords(Call &c, py::handle cls, py::handle node, const char *const (&names)[N],
                             py::object (*convert)(Call &, size_t, py::object) = nullptr) {
    static_assert(N <= kMaxKeywords, "too many keywords");
    py::object values[N];
    for (size_t i = 0; i < N; ++i) {
        py::object value = attr(c, node, names[i]);
        values[i] = convert ? convert(c, i, std::move(value)) : std::move(value);
    }
    return call_array(c, cls, values, 0, names, N);
}

const char *const kSGhostConvNames[] = {"primary_weight", "primary_bias",   "cheap_weight", "cheap_bias",
                                        "primary_stride", "primary_padding", "cheap_stride", "cheap_padding"};

const char *const kEncoderNames[] = {"conv1_weight",       "conv1_bias",        "ghost_primary_weight",
                                     "ghost_primary_bias", "ghost_cheap_weight", "ghost_cheap_bias",
                                     "stride"};

const char *const kBlock1Names[] = {"cvres_primary_weight", "cvres_primary_bias", "cvres_cheap_weight",
                                    "cvres_cheap_bias",     "cv0_primary_weight", "cv0_primary_bias",
                                    "cv0_cheap_weight",     "cv0_cheap_bias",     "cv2_primary_weight",
                                    "cv2_primary_bias",     "cv2_cheap_weight",   "cv2_cheap_bias",
                                    "stride"};

const char *const kBlock2Names[] = {"cv0_primary_weight", "cv0_primary_bias", "cv0_cheap_weight",
                                    "cv0_cheap_bias",     "cv2_primary_weight", "cv2_primary_bias",
                                    "cv2_cheap_weight",   "cv2_cheap_bias"};

const char *const kDetectNames[] = {"num_classes", "reg_max", "stride", "cv2_w0", "cv2_b0",
                                    "cv2_w1",      "cv2_b1",  "cv2_w2", "cv2_b2", "cv3_w0",
                                    "cv3_b0",      "cv3_w1",  "cv3_b1", "cv3_w2", "cv3_b2"};

// The four stride/padding values (after the four arrays) as pairs of ints.
py::object ghost_pair(Call &c, size_t index, py::object value) {
    if (index < 4) return value;
    return nrt::steal(PyObject_CallOneArg(c.global("_to_2tuple_int").ptr(), value.ptr()));
}

// The trailing `stride` through int().
template <size_t StrideIndex>
py::object int_stride(Call &, size_t index, py::object value) {
    return index == StrideIndex ? nrt::int_of(value) : value;
}

}  // namespace

// Both weights before both biases, as the constructor takes them; the
// pairs must reach it as exact tuples.
py::object convert_sepconv2d(Call &c, py::handle node) {
    py::object stride = to_tuple(c, attr(c, node, "stride"), pair(1, 1), "stride");
    py::object padding = to_tuple(c, attr(c, node, "padding"), pair(0, 0), "padding");
    py::object dilation = to_tuple(c, attr(c, node, "dilation"), pair(1, 1), "dilation");
    py::object cls = c.global("SepConv2dModule");
    py::object depthwise_weight = attr(c, node, "depthwise_weight");
    py::object pointwise_weight = attr(c, node, "pointwise_weight");
    py::object depthwise_bias = attr(c, node, "depthwise_bias");
    py::object pointwise_bias = attr(c, node, "pointwise_bias");
    return call(c, cls, {depthwise_weight, pointwise_weight, depthwise_bias, pointwise_bias, stride, padding, dilation});
}

py::object convert_skip(Call &c, py::handle node) {
    py::object cls = c.global("SkipModule");
    return call(c, cls, {attr(c, node, "skip_type")});
}

py::object convert_channel_split(Call &c, py::handle node) {
    py::object cls = c.global("ChannelSplitModule");
    py::object sections = attr(c, node, "split_sections");
    py::object dim = module_axis(attr(c, node, "dim"));
    return call(c, cls, {sections}, {{"dim", dim}});
}

py::object convert_concat(Call &c, py::handle node) {
    py::object cls = c.global("ConcatModule");
    py::object num_inputs = attr(c, node, "num_inputs");
    py::object dim = module_axis(attr(c, node, "dim"));
    return call(c, cls, {num_inputs}, {{"dim", dim}});
}

py::object convert_lif(Call &c, py::handle node) {
    py::object cls = c.global("LIFModule");
    py::object tau = attr(c, node, "tau");
    py::object r = attr(c, node, "r");
    py::object v_leak = attr(c, node, "v_leak");
    py::object v_threshold = attr(c, node, "v_threshold");
    return call(c, cls, {tau, r, v_leak, v_threshold});
}

py::object convert_sghost_conv(Call &c, py::handle node) {
    py::object cls = c.global("SGhostConvModule");
    return build_by_keywords(c, cls, node, kSGhostConvNames, ghost_pair);
}

py::object convert_sghost_encoder_lite(Call &c, py::handle node) {
    py::object cls = c.global("SGhostEncoderLiteModule");
    return build_by_keywords(c, cls, node, kEncoderNames, int_stride<6>);
}

py::object convert_ghost_basic_block1(Call &c, py::handle node) {
    py::object cls = c.global("GhostBasicBlock1Module");
    return build_by_keywords(c, cls, node, kBlock1Names, int_stride<12>);
}

py::object convert_ghost_basic_block2(Call &c, py::handle node) {
    py::object cls = c.global("GhostBasicBlock2Module");
    return build_by_keywords(c, cls, node, kBlock2Names);
}

// The constructor turns its three integers into ints itself.
py::object convert_sd_detect(Call &c, py::handle node) {
    py::object cls = c.global("SDDetectModule");
    return build_by_keywords(c, cls, node, kDetectNames);
}

py::object convert_dfl_decode(Call &c, py::handle node) {
    py::object cls = c.global("DFLDecodeModule");
    py::object reg_max = attr(c, node, "reg_max");
    py::object dfl_weights = attr(c, node, "dfl_weights");
    return call(c, cls, {reg_max, dfl_weights});
}

py::object convert_dist2bbox(Call &c, py::handle node) {
    py::object cls = c.global("Dist2BBoxModule");
    return call(c, cls, {attr(c, node, "stride")});
}

py::object convert_nms(Call &c, py::handle node) {
    py::object cls = c.global("NMSModule");
    py::object score_threshold = attr(c, node, "score_threshold");
    py::object iou_threshold = attr(c, node, "iou_threshold");
    py::object max_detections = attr(c, node, "max_detections");
    return call(c, cls, {score_threshold, iou_threshold, max_detections});
}

}  // namespace import_detail
}  // namespace graph_import
