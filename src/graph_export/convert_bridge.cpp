// The conversions _convert_module tries after the standard layers: the bridge
// modules of graph_import (LIF, merge markers, channel split, separable
// convolution, ghost blocks, detection head), then the snnTorch Leaky neuron.
#include "bridge_contract/constructors.hpp"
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
    nrt::Arguments kw;
    kw.keyword(f.name("tau"), call_to_array(f, tau)).keyword(f.name("r"), call_to_array(f, r));
    kw.keyword(f.name("v_leak"), call_to_array(f, v_leak));
    kw.keyword(f.name("v_threshold"), call_to_array(f, v_threshold));
    return f.build(cls, kw);
}

py::object skip(const Frame &f) {
    py::object cls = f.ir_class("Skip");
    nrt::Arguments kw;
    kw.keyword(f.name("skip_type"), f.attr("skip_type"));
    return f.build(cls, kw);
}

py::object concat(const Frame &f) {
    py::object cls = f.ir_class("Concat");
    nrt::Arguments kw;
    kw.keyword(f.name("num_inputs"), f.attr("num_inputs"));
    kw.keyword(f.name("dim"), ir_axis(f, f.attr("dim")));
    return f.build(cls, kw);
}

py::object channel_split(const Frame &f) {
    py::object cls = f.ir_class("ChannelSplit");
    nrt::Arguments kw;
    kw.keyword(f.name("split_sections"), f.attr("split_sections"));
    kw.keyword(f.name("dim"), ir_axis(f, f.attr("dim")));
    // A split has one output per section: the node carries no output_type.
    kw.keyword(f.name("input_type"), f.in_type);
    return kw.call(cls);
}

// <child>.<param> as an array, or None when the parameter is None.
py::object child_array(const Frame &f, const char *child, const char *param, bool optional) {
    py::object value = f.c.self_attr(f.attr(child), param);
    if (optional && value.is_none()) return py::none();
    // Read again, as `array(m.<child>.<param>) if m.<child>.<param> is not None else None` reads it twice.
    if (optional) value = f.c.self_attr(f.attr(child), param);
    return f.array(value);
}

py::object sep_conv2d(const Frame &f) {
    py::object dw_weight = child_array(f, "depthwise", "weight", false);
    py::object pw_weight = child_array(f, "pointwise", "weight", false);
    py::object dw_bias = child_array(f, "depthwise", "bias", true);
    py::object pw_bias = child_array(f, "pointwise", "bias", true);
    py::object cls = f.ir_class("SepConv2d");
    nrt::Arguments kw;
    kw.keyword(f.name("depthwise_weight"), dw_weight).keyword(f.name("depthwise_bias"), dw_bias);
    kw.keyword(f.name("pointwise_weight"), pw_weight).keyword(f.name("pointwise_bias"), pw_bias);
    kw.keyword(f.name("stride"), f.attr("stride")).keyword(f.name("padding"), f.attr("padding"));
    kw.keyword(f.name("dilation"), f.attr("dilation"));
    return f.build(cls, kw);
}

// --- ghost blocks and detection head ------------------------------------------------------

namespace contract = bridge_contract;

// ir.<type>(**{name: value}) over the constructor's parameters in order, as
// bridge_contract describes them: a setting as held, an array through
// array(), a ghost child's array "<child>_<array>" as array(m.<child>.<array>).
py::object by_description(const Frame &f, const contract::Constructor &constructor) {
    py::object cls = f.ir_class(constructor.ir_type);
    nrt::Arguments kw;
    contract::for_each_parameter(constructor, [&](const contract::Parameter &p) {
        switch (p.entry.sort) {
            case contract::Sort::Setting: kw.keyword(f.name(p.name), f.attr(p.name)); break;
            case contract::Sort::Array: kw.keyword(f.name(p.name), f.array(f.attr(p.name))); break;
            case contract::Sort::Child:
                kw.keyword(f.name(p.name), child_array(f, p.entry.name, p.declared.name, false));
                break;
        }
    });
    return f.build(cls, kw);
}

py::object sghost_conv(const Frame &f) { return by_description(f, contract::sghost_conv::constructor); }

py::object sghost_encoder_lite(const Frame &f) {
    return by_description(f, contract::sghost_encoder_lite::constructor);
}

py::object ghost_block1(const Frame &f) { return by_description(f, contract::ghost_basic_block1::constructor); }

py::object ghost_block2(const Frame &f) { return by_description(f, contract::ghost_basic_block2::constructor); }

py::object sd_detect(const Frame &f) { return by_description(f, contract::sd_detect::constructor); }

py::object dfl_decode(const Frame &f) {
    py::object cls = f.ir_class("DFLDecode");
    nrt::Arguments kw;
    kw.keyword(f.name("reg_max"), f.attr("reg_max"));
    kw.keyword(f.name("dfl_weights"), f.array(f.attr("dfl_weights")));
    return f.build(cls, kw);
}

py::object dist2bbox(const Frame &f) {
    py::object cls = f.ir_class("Dist2BBox");
    nrt::Arguments kw;
    kw.keyword(f.name("stride"), f.attr("stride"));
    return f.build(cls, kw);
}

// --- snnTorch Leaky -------------------------------------------------------------------------

// m.<name> as an array when it is a tensor, else float(m.<name>).
py::object leaky_value(const Frame &f, const char *name) {
    py::object value = f.attr(name);  // read before torch.Tensor is looked up
    // The value is read again for its conversion, as the conditional expression names it twice.
    if (nrt::is_instance(value, f.c.global("torch").attr(f.name("Tensor")))) return f.array(f.attr(name));
    return nrt::float_of(f.attr(name));
}

// None when the module is no Leaky neuron.
py::object leaky(const Frame &f) {
    py::object snn = nrt::import_statement(f.c.module(), "snntorch", py::none(), 0, false);
    if (!nrt::is_instance(f.m, nrt::getattr(snn, f.name("Leaky")))) return py::none();
    py::object beta = leaky_value(f, "beta");
    py::object thr = leaky_value(f, "threshold");
    py::object decay = nrt::subtract(py::float_(1.0), beta);
    py::object denominator = nrt::add(decay, py::float_(kEpsilon));
    py::object tau = nrt::true_divide(py::float_(1.0), denominator);
    py::object cls = f.ir_class("LIF");
    nrt::Arguments kw;
    kw.keyword(f.name("tau"), call_to_array(f, tau)).keyword(f.name("r"), call_to_array(f, tau));
    kw.keyword(f.name("v_leak"), call_to_array(f, py::float_(0.0)));
    kw.keyword(f.name("v_threshold"), call_to_array(f, thr));
    return f.build(cls, kw);
}

}  // namespace

py::object convert_bridge(Frame &f) {
    std::vector<py::object> types = nrt::unpack(f.c.global("_get_bridge_types")(), bridge::kCount);
    py::handle m = f.m;
    if (nrt::is_instance(m, types[bridge::kLIF])) return lif(f);
    if (nrt::is_instance(m, types[bridge::kSkip])) return skip(f);
    if (nrt::is_instance(m, types[bridge::kConcat]) && f.ir_has("Concat")) return concat(f);
    if (nrt::is_instance(m, types[bridge::kChannelSplit]) && f.ir_has("ChannelSplit")) return channel_split(f);
    if (nrt::is_instance(m, types[bridge::kSepConv2d])) return sep_conv2d(f);
    if (nrt::is_instance(m, types[bridge::kSGhostConv]) && f.ir_has("SGhostConv")) return sghost_conv(f);
    if (nrt::is_instance(m, types[bridge::kSGhostEncoderLite]) && f.ir_has("SGhostEncoderLite"))
        return sghost_encoder_lite(f);
    if (nrt::is_instance(m, types[bridge::kGhostBasicBlock1]) && f.ir_has("GhostBasicBlock1")) return ghost_block1(f);
    if (nrt::is_instance(m, types[bridge::kGhostBasicBlock2]) && f.ir_has("GhostBasicBlock2")) return ghost_block2(f);
    if (nrt::is_instance(m, types[bridge::kSDDetect]) && f.ir_has("SDDetect")) return sd_detect(f);
    if (nrt::is_instance(m, types[bridge::kDFLDecode]) && f.ir_has("DFLDecode")) return dfl_decode(f);
    if (nrt::is_instance(m, types[bridge::kDist2BBox]) && f.ir_has("Dist2BBox")) return dist2bbox(f);
    // The Leaky rule is optional as a whole: any ImportError while it runs
    // means "no node" (snnTorch missing, or an IR library failing to import).
    py::object node = py::none();
    nrt::try_except([&] { node = leaky(f); }, PyExc_ImportError, [](const nrt::PendingError &) {});
    return node;
}

}  // namespace graph_export
