// Rows 21 to 33 of _convert_module: the bridge modules of graph_import (LIF,
// merge markers, channel split, separable convolution, ghost blocks,
// detection head) and the snnTorch Leaky neuron.
#include "graph_export/bridge_types.hpp"
#include "graph_export/convert.hpp"

namespace graph_export {

namespace {

// The constant added to 1 - beta when a Leaky neuron's decay becomes a time constant.
constexpr double kEpsilon = 1e-9;

py::object call_to_array(const Frame &f, py::handle value) { return f.c.global("to_array")(value, f.out_size); }

// --- LIF, merge markers, channel split, separable convolution -------------------------

py::object lif(const Frame &f) {
    py::object tau = f.array(f.attr("tau"));
    py::object r = f.array(f.attr("r"));
    py::object v_leak = f.array(f.attr("v_leak"));
    py::object v_threshold = f.array(f.attr("v_threshold"));
    py::object cls = f.ir_class("LIF");
    Kwargs kw;
    kw.add(f.name("tau"), call_to_array(f, tau)).add(f.name("r"), call_to_array(f, r));
    kw.add(f.name("v_leak"), call_to_array(f, v_leak)).add(f.name("v_threshold"), call_to_array(f, v_threshold));
    return f.build(cls, kw);
}

py::object skip(const Frame &f) {
    py::object cls = f.ir_class("Skip");
    Kwargs kw;
    kw.add(f.name("skip_type"), f.attr("skip_type"));
    return f.build(cls, kw);
}

py::object concat(const Frame &f) {
    py::object cls = f.ir_class("Concat");
    Kwargs kw;
    kw.add(f.name("num_inputs"), f.attr("num_inputs"));
    kw.add(f.name("dim"), ir_axis(f, f.attr("dim")));
    return f.build(cls, kw);
}

py::object channel_split(const Frame &f) {
    py::object cls = f.ir_class("ChannelSplit");
    Kwargs kw;
    kw.add(f.name("split_sections"), f.attr("split_sections"));
    kw.add(f.name("dim"), ir_axis(f, f.attr("dim")));
    // A split has one output per section: the node carries no output_type.
    kw.add(f.name("input_type"), f.in_type);
    return kw.call(cls);
}

// <child>.<param> as an array, or None when the parameter is None.
py::object child_array(const Frame &f, const char *child, const char *param, bool optional) {
    py::object value = f.c.self_attr(f.attr(child), param);
    if (optional && value.is_none()) return py::none();
    if (optional) value = f.c.self_attr(f.attr(child), param);
    return f.array(value);
}

py::object sep_conv2d(const Frame &f) {
    py::object dw_weight = child_array(f, "depthwise", "weight", false);
    py::object pw_weight = child_array(f, "pointwise", "weight", false);
    py::object dw_bias = child_array(f, "depthwise", "bias", true);
    py::object pw_bias = child_array(f, "pointwise", "bias", true);
    py::object cls = f.ir_class("SepConv2d");
    Kwargs kw;
    kw.add(f.name("depthwise_weight"), dw_weight).add(f.name("depthwise_bias"), dw_bias);
    kw.add(f.name("pointwise_weight"), pw_weight).add(f.name("pointwise_bias"), pw_bias);
    kw.add(f.name("stride"), f.attr("stride")).add(f.name("padding"), f.attr("padding"));
    kw.add(f.name("dilation"), f.attr("dilation"));
    return f.build(cls, kw);
}

// --- ghost blocks ---------------------------------------------------------------------------

const char *const kGhostBuffers[] = {"primary_weight", "primary_bias", "cheap_weight", "cheap_bias"};

// The four buffers of the ghost child `child`, as keywords "<child>_<buffer>"
// (or "<prefix>_<buffer>" when the keyword prefix differs from the child's name).
void add_ghost_child(const Frame &f, Kwargs &kw, const char *child, const char *const keywords[4]) {
    for (int i = 0; i < 4; ++i) kw.add(f.name(keywords[i]), child_array(f, child, kGhostBuffers[i], false));
}

py::object sghost_conv(const Frame &f) {
    py::object cls = f.ir_class("SGhostConv");
    Kwargs kw;
    for (const char *buffer : kGhostBuffers) kw.add(f.name(buffer), f.array(f.attr(buffer)));
    for (const char *setting : {"primary_stride", "primary_padding", "cheap_stride", "cheap_padding"})
        kw.add(f.name(setting), f.attr(setting));
    return f.build(cls, kw);
}

const char *const kGhostKeywords[] = {"ghost_primary_weight", "ghost_primary_bias", "ghost_cheap_weight",
                                      "ghost_cheap_bias"};
const char *const kCvresKeywords[] = {"cvres_primary_weight", "cvres_primary_bias", "cvres_cheap_weight",
                                      "cvres_cheap_bias"};
const char *const kCv0Keywords[] = {"cv0_primary_weight", "cv0_primary_bias", "cv0_cheap_weight", "cv0_cheap_bias"};
const char *const kCv2Keywords[] = {"cv2_primary_weight", "cv2_primary_bias", "cv2_cheap_weight", "cv2_cheap_bias"};

py::object sghost_encoder_lite(const Frame &f) {
    py::object cls = f.ir_class("SGhostEncoderLite");
    Kwargs kw;
    kw.add(f.name("conv1_weight"), f.array(f.attr("conv1_weight")));
    kw.add(f.name("conv1_bias"), f.array(f.attr("conv1_bias")));
    add_ghost_child(f, kw, "ghost", kGhostKeywords);
    kw.add(f.name("stride"), f.attr("stride"));
    return f.build(cls, kw);
}

py::object ghost_block1(const Frame &f) {
    py::object cls = f.ir_class("GhostBasicBlock1");
    Kwargs kw;
    add_ghost_child(f, kw, "cvres", kCvresKeywords);
    add_ghost_child(f, kw, "cv0", kCv0Keywords);
    add_ghost_child(f, kw, "cv2", kCv2Keywords);
    kw.add(f.name("stride"), f.attr("stride"));
    return f.build(cls, kw);
}

py::object ghost_block2(const Frame &f) {
    py::object cls = f.ir_class("GhostBasicBlock2");
    Kwargs kw;
    add_ghost_child(f, kw, "cv0", kCv0Keywords);
    add_ghost_child(f, kw, "cv2", kCv2Keywords);
    return f.build(cls, kw);
}

// --- detection head -------------------------------------------------------------------------

py::object sd_detect(const Frame &f) {
    py::object cls = f.ir_class("SDDetect");
    Kwargs kw;
    for (const char *setting : {"num_classes", "reg_max", "stride"}) kw.add(f.name(setting), f.attr(setting));
    for (const char *buffer : {"cv2_w0", "cv2_b0", "cv2_w1", "cv2_b1", "cv2_w2", "cv2_b2", "cv3_w0", "cv3_b0",
                               "cv3_w1", "cv3_b1", "cv3_w2", "cv3_b2"})
        kw.add(f.name(buffer), f.array(f.attr(buffer)));
    return f.build(cls, kw);
}

py::object dfl_decode(const Frame &f) {
    py::object cls = f.ir_class("DFLDecode");
    Kwargs kw;
    kw.add(f.name("reg_max"), f.attr("reg_max"));
    kw.add(f.name("dfl_weights"), f.array(f.attr("dfl_weights")));
    return f.build(cls, kw);
}

py::object dist2bbox(const Frame &f) {
    py::object cls = f.ir_class("Dist2BBox");
    Kwargs kw;
    kw.add(f.name("stride"), f.attr("stride"));
    return f.build(cls, kw);
}

// --- snnTorch Leaky -------------------------------------------------------------------------

// m.<name> as an array when it is a tensor, else float(m.<name>).
py::object leaky_value(const Frame &f, const char *name) {
    py::object value = f.attr(name);  // read before torch.Tensor is looked up
    if (is_instance(value, f.c.global("torch").attr(f.name("Tensor")))) return f.array(f.attr(name));
    return nrt::steal(PyNumber_Float(f.attr(name).ptr()));
}

// None when the module is no Leaky neuron.
py::object leaky(const Frame &f) {
    py::object snn = import_statement(f.c.module(), "snntorch", py::none(), 0, false);
    if (!is_instance(f.m, get_attr(snn, f.name("Leaky")))) return py::none();
    py::object beta = leaky_value(f, "beta");
    py::object thr = leaky_value(f, "threshold");
    py::object decay = nrt::steal(PyNumber_Subtract(py::float_(1.0).ptr(), beta.ptr()));
    py::object denominator = nrt::steal(PyNumber_Add(decay.ptr(), py::float_(kEpsilon).ptr()));
    py::object tau = nrt::steal(PyNumber_TrueDivide(py::float_(1.0).ptr(), denominator.ptr()));
    py::object cls = f.ir_class("LIF");
    Kwargs kw;
    kw.add(f.name("tau"), call_to_array(f, tau)).add(f.name("r"), call_to_array(f, tau));
    kw.add(f.name("v_leak"), call_to_array(f, py::float_(0.0)));
    kw.add(f.name("v_threshold"), call_to_array(f, thr));
    return f.build(cls, kw);
}

}  // namespace

py::object convert_bridge(Frame &f) {
    std::vector<py::object> types = unpack(f.c.global("_get_bridge_types")(), kBridgeTypeCount);
    py::handle m = f.m;
    if (is_instance(m, types[kLIF])) return lif(f);
    if (is_instance(m, types[kSkip])) return skip(f);
    if (is_instance(m, types[kConcat]) && f.ir_has("Concat")) return concat(f);
    if (is_instance(m, types[kChannelSplit]) && f.ir_has("ChannelSplit")) return channel_split(f);
    if (is_instance(m, types[kSepConv2d])) return sep_conv2d(f);
    if (is_instance(m, types[kSGhostConv]) && f.ir_has("SGhostConv")) return sghost_conv(f);
    if (is_instance(m, types[kSGhostEncoderLite]) && f.ir_has("SGhostEncoderLite")) return sghost_encoder_lite(f);
    if (is_instance(m, types[kGhostBasicBlock1]) && f.ir_has("GhostBasicBlock1")) return ghost_block1(f);
    if (is_instance(m, types[kGhostBasicBlock2]) && f.ir_has("GhostBasicBlock2")) return ghost_block2(f);
    if (is_instance(m, types[kSDDetect]) && f.ir_has("SDDetect")) return sd_detect(f);
    if (is_instance(m, types[kDFLDecode]) && f.ir_has("DFLDecode")) return dfl_decode(f);
    if (is_instance(m, types[kDist2BBox]) && f.ir_has("Dist2BBox")) return dist2bbox(f);
    // The Leaky rule is optional as a whole: any ImportError while it runs
    // means "no node" (snnTorch missing, or an IR library failing to import).
    try {
        return leaky(f);
    } catch (...) {
        nrt::set_error_from_current_exception();
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw nrt::python_error();
        PyErr_Clear();
    }
    return py::none();
}

}  // namespace graph_export
