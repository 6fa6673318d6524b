// SepConv2dModule: a depthwise convolution (one filter per channel) followed by
// a 1x1 pointwise convolution, kept as two nn.Conv2d children so that the
// export finds the IR node's attribute names on one module.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// <conv>.<param>.data = torch.from_numpy(array.astype(np.float32)); astype
// always copies, and the right-hand side is evaluated before the target.
void load_parameter(Call &c, py::handle self, const char *child, const char *param, py::handle array) {
    py::object from_numpy = c.global("torch").attr(c.name("from_numpy"));
    py::object as_float32 = array.attr(c.name("astype"))(c.global("np").attr(c.name("float32")));
    py::object data = from_numpy(as_float32);
    py::object target = c.self_attr(self, child).attr(c.name(param));
    nrt::setattr(target, c.name("data"), data);
}

py::object sepconv_init(Call &c) {
    py::handle self = c[0];
    py::handle depthwise_weight = c[1], pointwise_weight = c[2], depthwise_bias = c[3], pointwise_bias = c[4];
    py::handle stride = c[5], padding = c[6], dilation = c[7];
    nrt::super_of(c, self).attr("__init__")();
    // Each shape is read afresh for every dimension.
    py::handle shape = c.name("shape");
    py::object in_ch = nrt::item(nrt::getattr(depthwise_weight, shape), 0);
    py::object out_ch = nrt::item(nrt::getattr(pointwise_weight, shape), 0);
    py::object kh = nrt::item(nrt::getattr(depthwise_weight, shape), 2);
    py::object kw = nrt::item(nrt::getattr(depthwise_weight, shape), 3);

    py::object depthwise = c.global("nn").attr(c.name("Conv2d"))(
        in_ch, in_ch, py::make_tuple(kh, kw), py::arg("stride") = stride, py::arg("padding") = padding,
        py::arg("dilation") = dilation, py::arg("groups") = in_ch, py::arg("bias") = py::bool_(!depthwise_bias.is_none()));
    nrt::setattr(self, c.name("depthwise"), depthwise);
    load_parameter(c, self, "depthwise", "weight", depthwise_weight);
    if (!depthwise_bias.is_none()) load_parameter(c, self, "depthwise", "bias", depthwise_bias);

    py::object pointwise = c.global("nn").attr(c.name("Conv2d"))(
        in_ch, out_ch, py::make_tuple(1, 1), py::arg("bias") = py::bool_(!pointwise_bias.is_none()));
    nrt::setattr(self, c.name("pointwise"), pointwise);
    load_parameter(c, self, "pointwise", "weight", pointwise_weight);
    if (!pointwise_bias.is_none()) load_parameter(c, self, "pointwise", "bias", pointwise_bias);

    nrt::setattr(self, c.name("stride"), stride);
    nrt::setattr(self, c.name("padding"), padding);
    nrt::setattr(self, c.name("dilation"), dilation);
    return py::none();
}

// self.pointwise(self.depthwise(x)); the children are called as modules so
// that their hooks run.
py::object sepconv_forward(Call &c) {
    py::handle self = c[0], x = c[1];
    py::object pointwise = c.self_attr(self, "pointwise");
    py::object depthwise = c.self_attr(self, "depthwise");
    py::object mid = nrt::call(depthwise, {x});
    return nrt::call(pointwise, {mid});
}

const nrt::FunctionSpec kSepConvInit{
    "__init__", nullptr,
    {{"self"},
     {"depthwise_weight", Kind::Any, false, "np.ndarray"},
     {"pointwise_weight", Kind::Any, false, "np.ndarray"},
     {"depthwise_bias", Kind::Any, false, "Optional[np.ndarray]"},
     {"pointwise_bias", Kind::Any, false, "Optional[np.ndarray]"},
     {"stride", Kind::Tuple, false, "Tuple[int, int]"},
     {"padding", Kind::Tuple, false, "Tuple[int, int]"},
     {"dilation", Kind::Tuple, false, "Tuple[int, int]"}},
    nullptr, sepconv_init};

const nrt::FunctionSpec kSepConvForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", sepconv_forward};

}  // namespace

void define_sepconv2d(PyObject *module) {
    define_module_class(module, "SepConv2dModule",
                        "Depthwise-separable 2-D convolution.\n\n"
                        "``depthwise`` is a grouped ``nn.Conv2d`` with one filter per input channel\n"
                        "(it takes ``stride``, ``padding`` and ``dilation``); ``pointwise`` a 1x1\n"
                        "``nn.Conv2d`` that mixes the channels. Both hold float32 copies of the\n"
                        "given weights and biases (a None bias means no bias) and stay trainable.",
                        &kSepConvInit, &kSepConvForward);
}

}  // namespace graph_import
