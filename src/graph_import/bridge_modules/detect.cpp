// The detection head SDDetectModule: two branches of three convolutions over
// one feature map, concatenated on the channel axis (box branch first).
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// int(obj.shape[i]), with `shape` read afresh.
py::object dim_of(Call &c, py::handle obj, Py_ssize_t i) {
    py::object shape = nrt::steal(PyObject_GetAttr(obj.ptr(), c.name("shape").ptr()));
    py::object index = nrt::steal(PyLong_FromSsize_t(i));
    return nrt::int_of(nrt::steal(PyObject_GetItem(shape.ptr(), index.ptr())));
}

// The buffers in registration order; each takes the constructor argument of
// the same name (argument 4 onwards).
constexpr const char *kBuffers[] = {"cv2_w0", "cv2_b0", "cv2_w1", "cv2_b1", "cv2_w2", "cv2_b2",
                                    "cv3_w0", "cv3_b0", "cv3_w1", "cv3_b1", "cv3_w2", "cv3_b2"};

py::object sd_detect_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    // The declared int kind has already truncated the three sizes.
    self.attr(c.name("num_classes")) = nrt::int_of(c[1]);
    self.attr(c.name("reg_max")) = nrt::int_of(c[2]);
    self.attr(c.name("stride")) = nrt::int_of(c[3]);
    for (size_t i = 0; i < 12; ++i) {
        // self.register_buffer(name, torch.from_numpy(arr.astype(np.float32, copy=False))):
        // a float32 array is wrapped as it is, so the buffer shares its storage.
        py::object register_buffer = self.attr(c.name("register_buffer"));
        py::object from_numpy = c.global("torch").attr(c.name("from_numpy"));
        py::object astype = c[4 + i].attr(c.name("astype"));
        py::object as_float32 = astype(c.global("np").attr(c.name("float32")), py::arg("copy") = false);
        register_buffer(c.name(kBuffers[i]), from_numpy(as_float32));
    }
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
    py::object ndim = nrt::steal(PyObject_GetAttr(x.ptr(), c.name("ndim").ptr()));
    if (differs(ndim, py::int_(4)))
        nrt::raise(PyExc_ValueError, py::str("SDDetect expects NCHW tensor, got shape {}").format(nrt::shape_tuple(x)));
    py::object in_channels = dim_of(c, x, 1);
    py::object head_channels = dim_of(c, c.self_attr(self, "cv2_w0"), 1);
    if (differs(in_channels, head_channels))
        nrt::raise(PyExc_ValueError, py::str("Input channels ({}) do not match SDDetect channels ({})")
                                         .format(in_channels, head_channels));
    py::object box = branch(c, self, x, kBuffers);
    py::object cls = branch(c, self, x, kBuffers + 6);
    return c.global("torch").attr(c.name("cat"))(py::make_tuple(box, cls), py::arg("dim") = 1);
}

const nrt::FunctionSpec kInit{
    "__init__", nullptr,
    {{"self"},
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
     {"cv3_b2", Kind::Any, false, "np.ndarray"}},
    nullptr, sd_detect_init};

const nrt::FunctionSpec kForward{
    "forward",
    "Run both branches on an NCHW feature map and return ``cat((box, cls), dim=1)``.",
    {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}},
    "torch.Tensor", sd_detect_forward};

}  // namespace

void define_sd_detect(PyObject *module) {
    nrt::ClassBuilder cls(module, "SDDetectModule", py::make_tuple(module_base(module)),
                          "Executable SDDetect head with vectorized branch concatenation.");
    cls.method(&kInit);
    cls.method(&kForward);
    nrt::set_global(module, "SDDetectModule", cls.build());
}

}  // namespace graph_import
