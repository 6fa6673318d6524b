// IR nodes that become the bridge modules of this package: arrays go to the
// constructors as the node holds them, the constructors check and convert.
#include "graph_import/ir_import/convert.hpp"

#include "bridge_contract/keywords.hpp"

#include <cstddef>
#include <iterator>

namespace graph_import {
namespace import_detail {

namespace {

using bridge_contract::kGhostArrayCount;

// Reads `names` from the node in order (each value passed through `convert`
// when one is given for it) and calls cls with them as keywords.
template <size_t N>
py::object build_by_keywords(Call &c, py::handle cls, py::handle node, const char *const (&names)[N],
                             py::object (*convert)(Call &, size_t, py::object) = nullptr) {
    nrt::Arguments arguments;
    for (size_t i = 0; i < N; ++i) {
        py::object value = nrt::getattr(node, c.name(names[i]));
        arguments.keyword(c.name(names[i]), convert ? convert(c, i, std::move(value)) : std::move(value));
    }
    return arguments.call(cls);
}

// The stride and padding values (after the arrays) as pairs of ints.
py::object ghost_pair(Call &c, size_t index, py::object value) {
    if (index < kGhostArrayCount) return value;
    return nrt::call(c.global("_to_2tuple_int"), {value});
}

// The trailing `stride`, the last of N keywords, through int().
template <size_t N>
py::object int_stride(Call &, size_t index, py::object value) {
    return index + 1 == N ? nrt::int_of(value) : value;
}

}  // namespace

// Both weights before both biases, as the constructor takes them; the
// pairs must reach it as exact tuples.
py::object convert_sepconv2d(Call &c, py::handle node) {
    py::object stride = to_tuple(c, nrt::getattr(node, c.name("stride")), pair(1, 1), "stride");
    py::object padding = to_tuple(c, nrt::getattr(node, c.name("padding")), pair(0, 0), "padding");
    py::object dilation = to_tuple(c, nrt::getattr(node, c.name("dilation")), pair(1, 1), "dilation");
    py::object cls = c.global("SepConv2dModule");
    py::object depthwise_weight = nrt::getattr(node, c.name("depthwise_weight"));
    py::object pointwise_weight = nrt::getattr(node, c.name("pointwise_weight"));
    py::object depthwise_bias = nrt::getattr(node, c.name("depthwise_bias"));
    py::object pointwise_bias = nrt::getattr(node, c.name("pointwise_bias"));
    return nrt::call(cls,
                     {depthwise_weight, pointwise_weight, depthwise_bias, pointwise_bias, stride, padding, dilation});
}

py::object convert_skip(Call &c, py::handle node) {
    py::object cls = c.global("SkipModule");
    return nrt::call(cls, {nrt::getattr(node, c.name("skip_type"))});
}

py::object convert_channel_split(Call &c, py::handle node) {
    py::object cls = c.global("ChannelSplitModule");
    py::object sections = nrt::getattr(node, c.name("split_sections"));
    py::object dim = module_axis(nrt::getattr(node, c.name("dim")));
    return nrt::call(cls, {sections}, {{c.name("dim"), dim}});
}

py::object convert_concat(Call &c, py::handle node) {
    py::object cls = c.global("ConcatModule");
    py::object num_inputs = nrt::getattr(node, c.name("num_inputs"));
    py::object dim = module_axis(nrt::getattr(node, c.name("dim")));
    return nrt::call(cls, {num_inputs}, {{c.name("dim"), dim}});
}

py::object convert_lif(Call &c, py::handle node) {
    py::object cls = c.global("LIFModule");
    py::object tau = nrt::getattr(node, c.name("tau"));
    py::object r = nrt::getattr(node, c.name("r"));
    py::object v_leak = nrt::getattr(node, c.name("v_leak"));
    py::object v_threshold = nrt::getattr(node, c.name("v_threshold"));
    return nrt::call(cls, {tau, r, v_leak, v_threshold});
}

py::object convert_sghost_conv(Call &c, py::handle node) {
    py::object cls = c.global("SGhostConvModule");
    return build_by_keywords(c, cls, node, bridge_contract::kSGhostConv, ghost_pair);
}

py::object convert_sghost_encoder_lite(Call &c, py::handle node) {
    py::object cls = c.global("SGhostEncoderLiteModule");
    constexpr auto &names = bridge_contract::kSGhostEncoderLite;
    return build_by_keywords(c, cls, node, names, int_stride<std::size(names)>);
}

py::object convert_ghost_basic_block1(Call &c, py::handle node) {
    py::object cls = c.global("GhostBasicBlock1Module");
    constexpr auto &names = bridge_contract::kGhostBasicBlock1;
    return build_by_keywords(c, cls, node, names, int_stride<std::size(names)>);
}

py::object convert_ghost_basic_block2(Call &c, py::handle node) {
    py::object cls = c.global("GhostBasicBlock2Module");
    return build_by_keywords(c, cls, node, bridge_contract::kGhostBasicBlock2);
}

// The constructor turns its three integers into ints itself.
py::object convert_sd_detect(Call &c, py::handle node) {
    py::object cls = c.global("SDDetectModule");
    return build_by_keywords(c, cls, node, bridge_contract::kSDDetect);
}

py::object convert_dfl_decode(Call &c, py::handle node) {
    py::object cls = c.global("DFLDecodeModule");
    py::object reg_max = nrt::getattr(node, c.name("reg_max"));
    py::object dfl_weights = nrt::getattr(node, c.name("dfl_weights"));
    return nrt::call(cls, {reg_max, dfl_weights});
}

py::object convert_dist2bbox(Call &c, py::handle node) {
    py::object cls = c.global("Dist2BBoxModule");
    return nrt::call(cls, {nrt::getattr(node, c.name("stride"))});
}

py::object convert_nms(Call &c, py::handle node) {
    py::object cls = c.global("NMSModule");
    py::object score_threshold = nrt::getattr(node, c.name("score_threshold"));
    py::object iou_threshold = nrt::getattr(node, c.name("iou_threshold"));
    py::object max_detections = nrt::getattr(node, c.name("max_detections"));
    return nrt::call(cls, {score_threshold, iou_threshold, max_detections});
}

}  // namespace import_detail
}  // namespace graph_import
