// The detection head SDDetectModule: two branches of three convolutions over
// one feature map, concatenated on the channel axis (box branch first).
#include "graph_import/module.hpp"

#include "bridge_contract/keywords.hpp"

#include <iterator>
#include <vector>

namespace graph_import {

namespace {

using bridge_contract::kSDDetect;

// The constructor's three sizes come first; each keyword after them names a
// buffer, registered in keyword order: the box branch's six, then the class
// branch's six.
constexpr size_t kSizeCount = 3;
constexpr const char *const *kBuffers = kSDDetect + kSizeCount;
constexpr size_t kBufferCount = std::size(kSDDetect) - kSizeCount;
static_assert(kBufferCount == 12, "two branches of three weights and biases");

py::object sd_detect_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    // The declared int kind has already truncated the three sizes.
    nrt::setattr(self, c.name("num_classes"), nrt::int_of(c[1]));
    nrt::setattr(self, c.name("reg_max"), nrt::int_of(c[2]));
    nrt::setattr(self, c.name("stride"), nrt::int_of(c[3]));
    for (size_t i = 0; i < kBufferCount; ++i) register_float32_buffer(c, self, kBuffers[i], c[1 + kSizeCount + i]);
    return py::none();
}

// F.conv2d(x, self.<weight>, self.<bias>[, padding=(1, 1)])
py::object conv(Call &c, py::handle self, py::handle x, const char *weight_name, const char *bias_name, bool pad) {
    py::object conv2d = c.global("F").attr(c.name("conv2d"));
    py::object weight = c.self_attr(self, weight_name);
    py::object bias = c.self_attr(self, bias_name);
    if (pad) return conv2d(x, weight, bias, py::arg("padding") = py::make_tuple(1, 1));
    return conv2d(x, weight, bias);
}

// Three chained convolutions of one branch: padding 1, 1, then none.
py::object branch(Call &c, py::handle self, py::handle x, const char *const names[6]) {
    py::object y = conv(c, self, x, names[0], names[1], true);
    y = conv(c, self, y, names[2], names[3], true);
    return conv(c, self, y, names[4], names[5], false);
}

py::object sd_detect_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    py::object ndim = nrt::getattr(x, c.name("ndim"));
    if (nrt::compare_truth(ndim, 4, Py_NE))
        nrt::raise(PyExc_ValueError, py::str("SDDetect expects NCHW tensor, got shape {}").format(nrt::shape_tuple(x)));
    py::object in_channels = dim_of(c, x, 1);
    py::object head_channels = dim_of(c, c.self_attr(self, "cv2_w0"), 1);
    if (nrt::compare_truth(in_channels, head_channels, Py_NE))
        nrt::raise(PyExc_ValueError, py::str("Input channels ({}) do not match SDDetect channels ({})")
                                         .format(in_channels, head_channels));
    py::object box = branch(c, self, x, kBuffers);
    py::object cls = branch(c, self, x, kBuffers + 6);
    return c.global("torch").attr(c.name("cat"))(py::make_tuple(box, cls), py::arg("dim") = 1);
}

constexpr Param kInitParams[] = {
    {"self"},
    {"num_classes", Kind::Int, false, "int"},
    {"reg_max", Kind::Int, false, "int"},
    {"stride", Kind::Int, false, "int"},
    {"cv2_w0", Kind::Any, false, "np.ndarray"},
    {"cv2_b0", Kind::Any, false, "np.ndarray"},
    {"cv2_w1", Kind::Any, false, "np.ndarray"},
    {"cv2_b1", Kind::Any, false, "np.ndarray"},
    {"cv2_w2", Kind::Any, false, "np.ndarray"},
    {"cv2_b2", Kind::Any, false, "np.ndarray"},
    {"cv3_w0", Kind::Any, false, "np.ndarray"},
    {"cv3_b0", Kind::Any, false, "np.ndarray"},
    {"cv3_w1", Kind::Any, false, "np.ndarray"},
    {"cv3_b1", Kind::Any, false, "np.ndarray"},
    {"cv3_w2", Kind::Any, false, "np.ndarray"},
    {"cv3_b2", Kind::Any, false, "np.ndarray"}};
static_assert(declares(kInitParams, kSDDetect), "SDDetectModule takes the shared keywords");

const nrt::FunctionSpec kInit{
    "__init__", nullptr, std::vector<Param>(std::begin(kInitParams), std::end(kInitParams)), nullptr, sd_detect_init};

const nrt::FunctionSpec kForward{
    "forward",
    "Run both branches on an NCHW feature map and return ``cat((box, cls), dim=1)``.",
    {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}},
    "torch.Tensor", sd_detect_forward};

}  // namespace

void define_sd_detect(PyObject *module) {
    define_module_class(module, "SDDetectModule", "Executable SDDetect head with vectorized branch concatenation.",
                        &kInit, &kForward);
}

}  // namespace graph_import
