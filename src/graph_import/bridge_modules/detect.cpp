// The detection head SDDetectModule: two branches of three convolutions over
// one feature map, concatenated on the channel axis (box branch first). Its
// constructor's parameters are those of bridge_contract/constructors.hpp.
#include "graph_import/module.hpp"

#include "bridge_contract/constructors.hpp"

namespace graph_import {

namespace {

using bridge_contract::kSDDetect;
using bridge_contract::kSDDetectParameters;
using bridge_contract::Parameter;
using bridge_contract::Sort;

// self, then the constructor's parameters.
constexpr auto kInitParams = bridge_contract::init_params(kSDDetectParameters);

py::object sd_detect_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kInitParams, "self");
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    // The three sizes (the declared int kind has already truncated them)
    // become ints, then each array a buffer, under their parameters' names.
    bridge_contract::for_each_parameter(kSDDetect, [&](const Parameter &p, size_t argument) {
        if (p.sort == Sort::Setting)
            nrt::setattr(self, c.name(p.name), nrt::int_of(c[argument]));
        else
            register_float32_buffer(c, self, p.name, c[argument]);
    });
    return py::none();
}

// F.conv2d(x, self.<weight>, self.<bias>[, padding=(1, 1)])
py::object conv(Call &c, py::handle self, py::handle x, const char *weight_name, const char *bias_name, bool pad) {
    py::object conv2d = nrt::getattr(c.global("F"), c.name("conv2d"));
    py::object weight = c.self_attr(self, weight_name);
    py::object bias = c.self_attr(self, bias_name);
    if (pad) return nrt::call(conv2d, {x, weight, bias}, {{c.name("padding"), py::make_tuple(1, 1)}});
    return nrt::call(conv2d, {x, weight, bias});
}

constexpr nrt::Param kForwardParams[] = {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}};

py::object sd_detect_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kForwardParams, "self");
    constexpr size_t kX = nrt::position(kForwardParams, "x");
    py::handle self = c[kSelf], x = c[kX];
    py::object ndim = nrt::getattr(x, c.name("ndim"));
    if (nrt::compare_truth(ndim, 4, Py_NE)) {
        py::object shape = nrt::shape_tuple(x);
        nrt::raise(PyExc_ValueError, nrt::format("SDDetect expects NCHW tensor, got shape {}", {shape}));
    }
    py::object in_channels = dim_of(c, x, 1);
    py::object head_channels = dim_of(c, c.self_attr(self, "cv2_w0"), 1);
    if (nrt::compare_truth(in_channels, head_channels, Py_NE))
        nrt::raise(PyExc_ValueError, nrt::format("Input channels ({}) do not match SDDetect channels ({})",
                                                 {in_channels, head_channels}));
    // Each branch is three chained convolutions: padding 1, 1, then none.
    py::object box = conv(c, self, x, "cv2_w0", "cv2_b0", true);
    box = conv(c, self, box, "cv2_w1", "cv2_b1", true);
    box = conv(c, self, box, "cv2_w2", "cv2_b2", false);
    py::object cls = conv(c, self, x, "cv3_w0", "cv3_b0", true);
    cls = conv(c, self, cls, "cv3_w1", "cv3_b1", true);
    cls = conv(c, self, cls, "cv3_w2", "cv3_b2", false);
    py::object cat = nrt::getattr(c.global("torch"), c.name("cat"));
    return nrt::call(cat, {py::make_tuple(box, cls)}, {{c.name("dim"), py::int_(1)}});
}

const nrt::FunctionSpec kInit{"__init__", nullptr, kInitParams, nullptr, sd_detect_init};

const nrt::FunctionSpec kForward{
    "forward",
    "Run both branches on an NCHW feature map and return ``cat((box, cls), dim=1)``.",
    kForwardParams,
    "torch.Tensor", sd_detect_forward};

}  // namespace

void define_sd_detect(PyObject *module) {
    define_module_class(module, kSDDetect.module_class,
                        "Executable SDDetect head with vectorized branch concatenation.", &kInit, &kForward);
}

}  // namespace graph_import
