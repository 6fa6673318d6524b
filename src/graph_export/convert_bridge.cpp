// The conversions of the bridge modules of graph_import (LIF, merge markers,
// channel split, separable convolution, ghost blocks, detection head) and of
// the snnTorch Leaky neuron.
#include "bridge_contract/constructors.hpp"
#include "graph_export/convert.hpp"

#include <initializer_list>

namespace graph_export {
namespace export_detail {

namespace {

// The constant added to 1 - beta when a Leaky neuron's decay becomes a time constant.
constexpr double kEpsilon = 1e-9;

// to_array(value, out_size), looked up now.
py::object call_to_array(const Frame &f, py::handle value) {
    return nrt::call(f.c.global("to_array"), {value, f.out_size});
}

// A module attribute a node takes under its own name: as held, or through array().
struct Field {
    const char *name;
    bool array;
};
constexpr Field held(const char *name) { return {name, false}; }
constexpr Field as_array(const char *name) { return {name, true}; }

// ir.<ir_type>(<field>=m.<field>, ...) with the port types, the class looked up first.
py::object from_fields(const Frame &f, const char *ir_type, std::initializer_list<Field> fields) {
    py::object cls = f.ir_class(ir_type);
    nrt::Arguments kw;
    for (const Field &field : fields) {
        py::object value = f.m_attr(field.name);
        kw.keyword(f.name(field.name), field.array ? f.array(value) : value);
    }
    return f.build(cls, kw);
}

// <child>.<param> as an array, or None when the parameter is None.
py::object child_array(const Frame &f, const char *child, const char *param, bool optional) {
    py::object value = f.c.self_attr(f.m_attr(child), param);
    if (optional && value.is_none()) return py::none();
    // Read again, as `array(m.<child>.<param>) if m.<child>.<param> is not None else None` reads it twice.
    if (optional) value = f.c.self_attr(f.m_attr(child), param);
    return f.array(value);
}

namespace contract = bridge_contract;

// ir.<type>(**{name: value}) over the constructor's parameters in order, as
// bridge_contract describes them: a setting as held, an array through
// array(), a ghost child's array "<child>_<array>" as array(m.<child>.<array>).
py::object by_description(const Frame &f, const contract::Constructor &constructor) {
    py::object cls = f.ir_class(constructor.ir_type);
    nrt::Arguments kw;
    for (const contract::Parameter &p : constructor) {
        switch (p.sort) {
            case contract::Sort::Setting: kw.keyword(f.name(p.name), f.m_attr(p.name)); break;
            case contract::Sort::Array: kw.keyword(f.name(p.name), f.array(f.m_attr(p.name))); break;
            case contract::Sort::ChildArray: kw.keyword(f.name(p.name), child_array(f, p.child, p.array, false)); break;
        }
    }
    return f.build(cls, kw);
}

// m.<name> as an array when it is a tensor, else float(m.<name>).
py::object leaky_value(const Frame &f, const char *name) {
    py::object value = f.m_attr(name);  // read before torch.Tensor is looked up
    // The value is read again for its conversion, as the conditional expression names it twice.
    if (nrt::is_instance(value, nrt::getattr(f.c.global("torch"), f.name("Tensor")))) return f.array(f.m_attr(name));
    return nrt::float_of(f.m_attr(name));
}

}  // namespace

// --- LIF, merge markers, channel split, separable convolution -------------------------

py::object convert_lif(const Frame &f) {
    py::object tau = f.array(f.m_attr("tau"));
    py::object r = f.array(f.m_attr("r"));
    py::object v_leak = f.array(f.m_attr("v_leak"));
    py::object v_threshold = f.array(f.m_attr("v_threshold"));
    py::object cls = f.ir_class("LIF");
    nrt::Arguments kw;
    kw.keyword(f.name("tau"), call_to_array(f, tau)).keyword(f.name("r"), call_to_array(f, r));
    kw.keyword(f.name("v_leak"), call_to_array(f, v_leak));
    kw.keyword(f.name("v_threshold"), call_to_array(f, v_threshold));
    return f.build(cls, kw);
}

py::object convert_skip(const Frame &f) { return from_fields(f, "Skip", {held("skip_type")}); }

py::object convert_concat(const Frame &f) {
    py::object cls = f.ir_class("Concat");
    nrt::Arguments kw;
    kw.keyword(f.name("num_inputs"), f.m_attr("num_inputs"));
    kw.keyword(f.name("dim"), ir_axis(f, f.m_attr("dim")));
    return f.build(cls, kw);
}

py::object convert_channel_split(const Frame &f) {
    py::object cls = f.ir_class("ChannelSplit");
    nrt::Arguments kw;
    kw.keyword(f.name("split_sections"), f.m_attr("split_sections"));
    kw.keyword(f.name("dim"), ir_axis(f, f.m_attr("dim")));
    // A split has one output per section: the node carries no output_type.
    kw.keyword(f.name("input_type"), f.in_type);
    return kw.call(cls);
}

py::object convert_sep_conv2d(const Frame &f) {
    py::object dw_weight = child_array(f, "depthwise", "weight", false);
    py::object pw_weight = child_array(f, "pointwise", "weight", false);
    py::object dw_bias = child_array(f, "depthwise", "bias", true);
    py::object pw_bias = child_array(f, "pointwise", "bias", true);
    py::object cls = f.ir_class("SepConv2d");
    nrt::Arguments kw;
    kw.keyword(f.name("depthwise_weight"), dw_weight).keyword(f.name("depthwise_bias"), dw_bias);
    kw.keyword(f.name("pointwise_weight"), pw_weight).keyword(f.name("pointwise_bias"), pw_bias);
    kw.keyword(f.name("stride"), f.m_attr("stride")).keyword(f.name("padding"), f.m_attr("padding"));
    kw.keyword(f.name("dilation"), f.m_attr("dilation"));
    return f.build(cls, kw);
}

// --- ghost blocks and detection head ------------------------------------------------------

py::object convert_sghost_conv(const Frame &f) { return by_description(f, contract::kSGhostConv); }

py::object convert_sghost_encoder_lite(const Frame &f) {
    return by_description(f, contract::kSGhostEncoderLite);
}

py::object convert_ghost_basic_block1(const Frame &f) {
    return by_description(f, contract::kGhostBasicBlock1);
}

py::object convert_ghost_basic_block2(const Frame &f) {
    return by_description(f, contract::kGhostBasicBlock2);
}

py::object convert_sd_detect(const Frame &f) { return by_description(f, contract::kSDDetect); }

py::object convert_dfl_decode(const Frame &f) {
    return from_fields(f, "DFLDecode", {held("reg_max"), as_array("dfl_weights")});
}

py::object convert_dist2bbox(const Frame &f) { return from_fields(f, "Dist2BBox", {held("stride")}); }

// --- snnTorch Leaky -------------------------------------------------------------------------

py::object convert_leaky(const Frame &f) {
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

}  // namespace export_detail
}  // namespace graph_export
