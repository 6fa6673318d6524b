// IR nodes that become the bridge modules of this package: arrays go to the
// constructors as the node holds them, the constructors check and convert.
#include "graph_import/ir_import/convert.hpp"

#include "bridge_contract/constructors.hpp"

#include <initializer_list>

namespace graph_import {
namespace import_detail {

namespace {

namespace contract = bridge_contract;

// cls(**{name: node.<name>}) over the constructor's parameters in order, cls
// its module global: each value as the node holds it, settings passed
// through `convert_setting` when one is given.
py::object build_by_keywords(Call &c, py::handle node, const contract::Constructor &constructor,
                             py::object (*convert_setting)(Call &, py::object) = nullptr) {
    py::object cls = c.global(constructor.module_class);
    nrt::Arguments arguments;
    for (const contract::Parameter &p : constructor) {
        py::object value = nrt::getattr(node, c.name(p.name));
        if (convert_setting && p.sort == contract::Sort::Setting) value = convert_setting(c, std::move(value));
        arguments.keyword(c.name(p.name), std::move(value));
    }
    return arguments.call(cls);
}

// _to_2tuple_int(value), looked up now.
py::object pair_of_ints(Call &c, py::object value) { return nrt::call(c.global("_to_2tuple_int"), {value}); }

// int(value)
py::object through_int(Call &, py::object value) { return nrt::int_of(value); }

// cls(node.<name>, ...) over `names` in order, cls the module global `class_name`.
py::object build_by_position(Call &c, py::handle node, const char *class_name,
                             std::initializer_list<const char *> names) {
    py::object cls = c.global(class_name);
    nrt::Arguments arguments;
    for (const char *name : names) arguments.arg(nrt::getattr(node, c.name(name)));
    return arguments.call(cls);
}

}  // namespace

// Both weights before both biases, as the constructor takes them; the
// pairs must reach it as exact tuples.
py::object convert_sep_conv2d(Call &c, py::handle node) {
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
    return build_by_position(c, node, "SkipModule", {"skip_type"});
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
    return build_by_position(c, node, "LIFModule", {"tau", "r", "v_leak", "v_threshold"});
}

// The stride and padding pairs as pairs of ints.
py::object convert_sghost_conv(Call &c, py::handle node) {
    return build_by_keywords(c, node, contract::kSGhostConv, pair_of_ints);
}

// The stride through int().
py::object convert_sghost_encoder_lite(Call &c, py::handle node) {
    return build_by_keywords(c, node, contract::kSGhostEncoderLite, through_int);
}

// The stride through int().
py::object convert_ghost_basic_block1(Call &c, py::handle node) {
    return build_by_keywords(c, node, contract::kGhostBasicBlock1, through_int);
}

py::object convert_ghost_basic_block2(Call &c, py::handle node) {
    return build_by_keywords(c, node, contract::kGhostBasicBlock2);
}

// The constructor turns its three integers into ints itself.
py::object convert_sd_detect(Call &c, py::handle node) {
    return build_by_keywords(c, node, contract::kSDDetect);
}

py::object convert_dfl_decode(Call &c, py::handle node) {
    return build_by_position(c, node, "DFLDecodeModule", {"reg_max", "dfl_weights"});
}

py::object convert_dist2bbox(Call &c, py::handle node) {
    return build_by_position(c, node, "Dist2BBoxModule", {"stride"});
}

py::object convert_nms(Call &c, py::handle node) {
    return build_by_position(c, node, "NMSModule", {"score_threshold", "iou_threshold", "max_detections"});
}

}  // namespace import_detail
}  // namespace graph_import
