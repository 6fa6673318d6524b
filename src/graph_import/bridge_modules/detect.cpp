// The detection head SDDetectModule: two branches of three convolutions over
// one feature map, concatenated on the channel axis (box branch first). Its
// constructor's parameters are those of bridge_contract/constructors.hpp.
#include "graph_import/module.hpp"

#include "bridge_contract/constructors.hpp"

namespace graph_import {

namespace {

using bridge_contract::Sort;
namespace head = bridge_contract::sd_detect;

py::object sd_detect_init(Call &c) {
    constexpr size_t kSelf = 0;  // then the constructor's parameters
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    // The three sizes (the declared int kind has already truncated them)
    // become ints, then each array a buffer, under their parameters' names.
    bridge_contract::for_each_parameter(head::constructor, [&](const bridge_contract::Parameter &p) {
        if (p.entry.sort == Sort::Setting)
            nrt::setattr(self, c.name(p.name), nrt::int_of(c[p.argument]));
        else
            register_float32_buffer(c, self, p.name, c[p.argument]);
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

// Where each branch's weights and biases start among the entries: the first
// convolution's weight and bias, then the second's, then the third's.
constexpr size_t kBoxBranch = position(head::constructor, head::cv2_w0);
constexpr size_t kClassBranch = position(head::constructor, head::cv3_w0);

// The three chained convolutions of the branch starting at entry `first`:
// padding 1, 1, then none.
py::object branch(Call &c, py::handle self, py::handle x, size_t first) {
    const bridge_contract::Entry *const *arrays = head::constructor.entries + first;
    py::object y = conv(c, self, x, arrays[0]->name, arrays[1]->name, true);
    y = conv(c, self, y, arrays[2]->name, arrays[3]->name, true);
    return conv(c, self, y, arrays[4]->name, arrays[5]->name, false);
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
    py::object head_channels = dim_of(c, c.self_attr(self, head::cv2_w0.name), 1);
    if (nrt::compare_truth(in_channels, head_channels, Py_NE))
        nrt::raise(PyExc_ValueError, nrt::format("Input channels ({}) do not match SDDetect channels ({})",
                                                 {in_channels, head_channels}));
    py::object box = branch(c, self, x, kBoxBranch);
    py::object cls = branch(c, self, x, kClassBranch);
    py::object cat = nrt::getattr(c.global("torch"), c.name("cat"));
    return nrt::call(cat, {py::make_tuple(box, cls)}, {{c.name("dim"), py::int_(1)}});
}

const nrt::FunctionSpec kInit{"__init__", nullptr, bridge_contract::init_params(head::constructor), nullptr,
                              sd_detect_init};

const nrt::FunctionSpec kForward{
    "forward",
    "Run both branches on an NCHW feature map and return ``cat((box, cls), dim=1)``.",
    kForwardParams,
    "torch.Tensor", sd_detect_forward};

}  // namespace

void define_sd_detect(PyObject *module) {
    define_module_class(module, head::constructor.module_class,
                        "Executable SDDetect head with vectorized branch concatenation.", &kInit, &kForward);
}

}  // namespace graph_import
