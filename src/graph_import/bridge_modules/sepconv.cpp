// SepConv2dModule: a depthwise convolution (one filter per channel) followed by
// a 1x1 pointwise convolution, kept as two nn.Conv2d children so that the
// export finds the IR node's attribute names on one module.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// array.shape[i], the shape read afresh for every lookup.
py::object shape_item(Call &c, py::handle array, long i) {
    py::object shape = array.attr(c.name("shape"));
    py::object index = nrt::steal(PyLong_FromLong(i));
    return nrt::steal(PyObject_GetItem(shape.ptr(), index.ptr()));
}

// <conv>.<param>.data = torch.from_numpy(array.astype(np.float32)); astype
// always copies, and the right-hand side is evaluated before the target.
void load_parameter(Call &c, py::handle self, const char *child, const char *param, py::handle array) {
    py::object from_numpy = c.global("torch").attr(c.name("from_numpy"));
    py::object as_float32 = array.attr(c.name("astype"))(c.global("np").attr(c.name("float32")));
    py::object data = from_numpy(as_float32);
    py::object target = c.self_attr(self, child).attr(c.name(param));
    nrt::check_int(PyObject_SetAttr(target.ptr(), c.name("data").ptr(), data.ptr()));
}

py::object sepconv_init(Call &c) {
    py::handle self = c[0];
    py::handle depthwise_weight = c[1], pointwise_weight = c[2], depthwise_bias = c[3], pointwise_bias = c[4];
    py::handle stride = c[5], padding = c[6], dilation = c[7];
    nrt::super_of(c, self).attr("__init__")();
    py::object in_ch = shape_item(c, depthwise_weight, 0);
    py::object out_ch = shape_item(c, pointwise_weight, 0);
    py::object kh = shape_item(c, depthwise_weight, 2);
    py::object kw = shape_item(c, depthwise_weight, 3);

    py::object depthwise = c.global("nn").attr(c.name("Conv2d"))(
        in_ch, in_ch, py::make_tuple(kh, kw), py::arg("stride") = stride, py::arg("padding") = padding,
        py::arg("dilation") = dilation, py::arg("groups") = in_ch, py::arg("bias") = py::bool_(!depthwise_bias.is_none()));
    self.attr(c.name("depthwise")) = depthwise;
    load_parameter(c, self, "depthwise", "weight", depthwise_weight);
    if (!depthwise_bias.is_none()) load_parameter(c, self, "depthwise", "bias", depthwise_bias);

    py::object pointwise = c.global("nn").attr(c.name("Conv2d"))(
        in_ch, out_ch, py::make_tuple(1, 1), py::arg("bias") = py::bool_(!pointwise_bias.is_none()));
    self.attr(c.name("pointwise")) = pointwise;
    load_parameter(c, self, "pointwise", "weight", pointwise_weight);
    if (!pointwise_bias.is_none()) load_parameter(c, self, "pointwise", "bias", pointwise_bias);

    self.attr(c.name("stride")) = stride;
    self.attr(c.name("padding")) = padding;
    self.attr(c.name("dilation")) = dilation;
    return py::none();
}

// self.pointwise(self.depthwise(x)); the children are called as modules so
// that their hooks run.
py::object sepconv_forward(Call &c) {
    py::handle self = c[0], x = c[1];
    py::object pointwise = c.self_attr(self, "pointwise");
    py::object depthwise = c.self_attr(self, "depthwise");
    py::object mid = nrt::steal(PyObject_CallOneArg(depthwise.ptr(), x.ptr()));
    return nrt::steal(PyObject_CallOneArg(pointwise.ptr(), mid.ptr()));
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
    nrt::ClassBuilder cls(module, "SepConv2dModule", py::make_tuple(module_base(module)),
                          "Depthwise-separable 2-D convolution.\n\n"
                          "``depthwise`` is a grouped ``nn.Conv2d`` with one filter per input channel\n"
                          "(it takes ``stride``, ``padding`` and ``dilation``); ``pointwise`` a 1x1\n"
                          "``nn.Conv2d`` that mixes the channels. Both hold float32 copies of the\n"
                          "given weights and biases (a None bias means no bias) and stay trainable.");
    cls.method(&kSepConvInit);
    cls.method(&kSepConvForward);
    nrt::set_global(module, "SepConv2dModule", cls.build());
}

}  // namespace graph_import
