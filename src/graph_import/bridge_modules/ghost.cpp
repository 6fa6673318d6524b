// The pair normaliser _to_2tuple_int and the ghost-convolution family:
// SGhostConvModule and the stem and blocks built from it
// (SGhostEncoderLiteModule, GhostBasicBlock1Module, GhostBasicBlock2Module).
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// --- small helpers ----------------------------------------------------------------

// isinstance(value, cls), honouring __class__ and __instancecheck__ as Python does.
bool is_instance(py::handle value, PyTypeObject *cls) {
    int result = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject *>(cls));
    nrt::check_int(result);
    return result != 0;
}

// int(array.shape[i]); `shape` is read afresh, as the attribute access would be.
py::object dim_of(Call &c, py::handle array, Py_ssize_t i) {
    py::object shape = array.attr(c.name("shape"));
    return nrt::int_of(item(shape, i));
}

py::object half(py::handle value) {
    return nrt::steal(PyNumber_FloorDivide(value.ptr(), py::int_(2).ptr()));
}

// (k // 2, k' // 2) of dimensions 2 and 3 of a weight: padding that keeps the
// spatial size for odd kernels.
py::object same_padding(Call &c, py::handle weight) {
    py::object kh = dim_of(c, weight, 2);
    py::object kw = dim_of(c, weight, 3);
    return py::make_tuple(half(kh), half(kw));
}

// self.register_buffer(name, torch.from_numpy(array.astype(np.float32, copy=False))):
// a float32 array is wrapped without a copy, so the buffer shares its storage.
void register_float32_buffer(Call &c, py::handle self, const char *name, py::handle array) {
    py::object register_buffer = self.attr(c.name("register_buffer"));
    py::object from_numpy = c.global("torch").attr(c.name("from_numpy"));
    py::object astype = array.attr(c.name("astype"));
    py::object as_float32 = astype(c.global("np").attr(c.name("float32")), py::arg("copy") = false);
    register_buffer(c.name(name), from_numpy(as_float32));
}

// main[:, :split, :, :] or main[:, split:, :, :]
py::object channel_half(py::handle main, py::handle split, bool first) {
    py::object all = nrt::steal(PySlice_New(nullptr, nullptr, nullptr));
    py::object part = first ? nrt::steal(PySlice_New(nullptr, split.ptr(), nullptr))
                            : nrt::steal(PySlice_New(split.ptr(), nullptr, nullptr));
    py::tuple index = py::make_tuple(all, part, all, all);
    return nrt::steal(PyObject_GetItem(main.ptr(), index.ptr()));
}

py::object cat_channels(Call &c, py::handle a, py::handle b) {
    return c.global("torch").attr(c.name("cat"))(py::make_tuple(a, b), py::arg("dim") = 1);
}

// --- _to_2tuple_int -----------------------------------------------------------------

py::object to_2tuple_int(Call &c) {
    py::handle value = c[0];
    if (is_instance(value, &PyLong_Type)) {
        py::object first = nrt::int_of(value);
        return py::make_tuple(first, nrt::int_of(value));
    }
    if (is_instance(value, &PyTuple_Type) || is_instance(value, &PyList_Type)) {
        Py_ssize_t n = PyObject_Size(value.ptr());
        if (n < 0) throw nrt::python_error();
        if (n != 2) nrt::raise(PyExc_ValueError, py::str("Expected 2 values, got {}").format(n));
        py::object first = nrt::int_of(item(value, 0));
        return py::make_tuple(first, nrt::int_of(item(value, 1)));
    }
    if (has_attr(value, c.name("tolist"))) {
        py::object data = value.attr(c.name("tolist"))();
        if (is_instance(data, &PyLong_Type)) {
            py::object first = nrt::int_of(data);
            return py::make_tuple(first, nrt::int_of(data));
        }
        if (is_instance(data, &PyList_Type)) {
            Py_ssize_t n = PyObject_Size(data.ptr());
            if (n < 0) throw nrt::python_error();
            if (n == 2) {
                py::object first = nrt::int_of(item(data, 0));
                return py::make_tuple(first, nrt::int_of(item(data, 1)));
            }
        }
    }
    py::object type_name = py::handle(reinterpret_cast<PyObject *>(Py_TYPE(value.ptr()))).attr("__name__");
    nrt::raise(PyExc_TypeError, py::str("Expected int or length-2 iterable, got {}").format(type_name));
}

const nrt::FunctionSpec kTo2TupleInt{
    "_to_2tuple_int",
    "Return ``value`` as a pair of ints.\n\n"
    "Accepts an int (bool included), a tuple or list of two elements, or an\n"
    "object whose ``tolist()`` gives an int or a list of two elements; each\n"
    "element goes through int(). A tuple or list of another length raises\n"
    "ValueError, anything else TypeError.",
    {{"value", Kind::Any, false, "Union[int, Tuple[int, int], List[int], np.ndarray]"}},
    "Tuple[int, int]", to_2tuple_int};

// --- SGhostConvModule -----------------------------------------------------------------

py::object sghost_conv_init(Call &c) {
    py::handle self = c[0];
    py::handle primary_weight = c[1], primary_bias = c[2], cheap_weight = c[3], cheap_bias = c[4];
    nrt::super_of(c, self).attr("__init__")();
    py::handle ndim = c.name("ndim");
    if (differs(primary_weight.attr(ndim), 4) || differs(cheap_weight.attr(ndim), 4))
        nrt::raise(PyExc_ValueError, "SGhostConv weights must be 4D");
    if (differs(primary_bias.attr(ndim), 1) || differs(cheap_bias.attr(ndim), 1))
        nrt::raise(PyExc_ValueError, "SGhostConv biases must be 1D");
    if (differs(item(cheap_weight.attr(c.name("shape")), 1), 1))
        nrt::raise(PyExc_ValueError, py::str("cheap_weight must be depthwise with shape[1]=1, got {}")
                                         .format(nrt::shape_tuple(cheap_weight)));
    py::object cheap_out = dim_of(c, cheap_weight, 0);
    py::object primary_out = dim_of(c, primary_weight, 0);
    if (differs(cheap_out, primary_out))
        nrt::raise(PyExc_ValueError,
                   py::str("cheap output channels must match primary output channels, got {} and {}")
                       .format(cheap_out, primary_out));
    if (differs(dim_of(c, primary_bias, 0), dim_of(c, primary_weight, 0)))
        nrt::raise(PyExc_ValueError, "primary_bias length must match primary_weight output channels");
    if (differs(dim_of(c, cheap_bias, 0), dim_of(c, cheap_weight, 0)))
        nrt::raise(PyExc_ValueError, "cheap_bias length must match cheap_weight output channels");

    register_float32_buffer(c, self, "primary_weight", primary_weight);
    register_float32_buffer(c, self, "primary_bias", primary_bias);
    register_float32_buffer(c, self, "cheap_weight", cheap_weight);
    register_float32_buffer(c, self, "cheap_bias", cheap_bias);

    self.attr(c.name("primary_stride")) = c.global("_to_2tuple_int")(c[5]);
    self.attr(c.name("primary_padding")) = c.global("_to_2tuple_int")(c[6]);
    self.attr(c.name("cheap_stride")) = c.global("_to_2tuple_int")(c[7]);
    self.attr(c.name("cheap_padding")) = c.global("_to_2tuple_int")(c[8]);
    return py::none();
}

py::object sghost_conv_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    if (differs(x.attr(c.name("ndim")), 4))
        nrt::raise(PyExc_ValueError,
                   py::str("SGhostConv expects NCHW tensor, got shape {}").format(nrt::shape_tuple(x)));
    py::object primary_weight = c.self_attr(self, "primary_weight");
    py::object in_channels = dim_of(c, x, 1);
    py::object weight_channels = dim_of(c, primary_weight, 1);
    if (differs(in_channels, weight_channels))
        nrt::raise(PyExc_ValueError,
                   py::str("Input channels ({}) do not match primary_weight input channels ({})")
                       .format(in_channels, weight_channels));
    py::object conv2d = c.global("F").attr(c.name("conv2d"));
    py::object primary = conv2d(x, primary_weight, c.self_attr(self, "primary_bias"),
                                py::arg("stride") = c.self_attr(self, "primary_stride"),
                                py::arg("padding") = c.self_attr(self, "primary_padding"));
    py::object cheap_weight = c.self_attr(self, "cheap_weight");
    py::object groups = dim_of(c, cheap_weight, 0);
    py::object cheap = c.global("F").attr(c.name("conv2d"))(
        primary, cheap_weight, c.self_attr(self, "cheap_bias"), py::arg("stride") = c.self_attr(self, "cheap_stride"),
        py::arg("padding") = c.self_attr(self, "cheap_padding"), py::arg("groups") = groups);
    return cat_channels(c, primary, cheap);
}

const nrt::FunctionSpec kSGhostConvInit{
    "__init__", nullptr,
    {{"self"},
     {"primary_weight", Kind::Any, false, "np.ndarray"},
     {"primary_bias", Kind::Any, false, "np.ndarray"},
     {"cheap_weight", Kind::Any, false, "np.ndarray"},
     {"cheap_bias", Kind::Any, false, "np.ndarray"},
     {"primary_stride", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(1, 1)},
     {"primary_padding", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(0, 0)},
     {"cheap_stride", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(1, 1)},
     {"cheap_padding", Kind::Tuple, false, "Tuple[int, int]", nrt::Default::pair(0, 0)}},
    nullptr, sghost_conv_init};
const nrt::FunctionSpec kSGhostConvForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", sghost_conv_forward};

// A child SGhostConvModule, built by keyword through the module global.
py::object ghost_child(Call &c, const py::handle arrays[4], py::handle primary_stride, py::handle primary_padding,
                       py::handle cheap_stride, py::handle cheap_padding) {
    return c.global("SGhostConvModule")(
        py::arg("primary_weight") = arrays[0], py::arg("primary_bias") = arrays[1],
        py::arg("cheap_weight") = arrays[2], py::arg("cheap_bias") = arrays[3],
        py::arg("primary_stride") = primary_stride, py::arg("primary_padding") = primary_padding,
        py::arg("cheap_stride") = cheap_stride, py::arg("cheap_padding") = cheap_padding);
}

// The four arrays of one child, starting at argument `first`.
struct ChildArrays {
    py::handle items[4];
    ChildArrays(Call &c, size_t first) {
        for (size_t i = 0; i < 4; ++i) items[i] = c[first + i];
    }
};

// (self.stride, self.stride), read back after it was set.
py::object stride_pair(Call &c, py::handle self) {
    py::object stride = c.self_attr(self, "stride");
    return py::make_tuple(stride, c.self_attr(self, "stride"));
}

// --- SGhostEncoderLiteModule ------------------------------------------------------------

py::object encoder_lite_init(Call &c) {
    py::handle self = c[0];
    py::handle conv1_weight = c[1], conv1_bias = c[2];
    nrt::super_of(c, self).attr("__init__")();
    py::handle ndim = c.name("ndim");
    if (differs(conv1_weight.attr(ndim), 4) || differs(conv1_bias.attr(ndim), 1))
        nrt::raise(PyExc_ValueError, "conv1 weight/bias must be 4D/1D");
    if (differs(dim_of(c, conv1_weight, 0), dim_of(c, conv1_bias, 0)))
        nrt::raise(PyExc_ValueError, "conv1_bias length must match conv1_weight output channels");
    py::object conv1_padding = same_padding(c, conv1_weight);
    register_float32_buffer(c, self, "conv1_weight", conv1_weight);
    register_float32_buffer(c, self, "conv1_bias", conv1_bias);
    self.attr(c.name("stride")) = nrt::int_of(c[7]);
    self.attr(c.name("conv1_padding")) = conv1_padding;
    py::object ghost_primary_padding = same_padding(c, c[3]);
    py::object ghost_cheap_padding = same_padding(c, c[5]);
    ChildArrays ghost(c, 3);
    self.attr(c.name("ghost")) = ghost_child(c, ghost.items, py::make_tuple(1, 1), ghost_primary_padding,
                                             py::make_tuple(1, 1), ghost_cheap_padding);
    return py::none();
}

py::object encoder_lite_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    if (differs(x.attr(c.name("ndim")), 4))
        nrt::raise(PyExc_ValueError,
                   py::str("SGhostEncoderLite expects NCHW tensor, got shape {}").format(nrt::shape_tuple(x)));
    py::object conv1_weight = c.self_attr(self, "conv1_weight");
    py::object in_channels = dim_of(c, x, 1);
    py::object weight_channels = dim_of(c, conv1_weight, 1);
    if (differs(in_channels, weight_channels))
        nrt::raise(PyExc_ValueError, py::str("Input channels ({}) do not match conv1 input channels ({})")
                                         .format(in_channels, weight_channels));
    py::object y = c.global("F").attr(c.name("conv2d"))(x, conv1_weight, c.self_attr(self, "conv1_bias"),
                                                        py::arg("stride") = stride_pair(c, self),
                                                        py::arg("padding") = c.self_attr(self, "conv1_padding"));
    return c.self_attr(self, "ghost")(y);
}

const nrt::FunctionSpec kEncoderLiteInit{
    "__init__", nullptr,
    {{"self"},
     {"conv1_weight", Kind::Any, false, "np.ndarray"},
     {"conv1_bias", Kind::Any, false, "np.ndarray"},
     {"ghost_primary_weight", Kind::Any, false, "np.ndarray"},
     {"ghost_primary_bias", Kind::Any, false, "np.ndarray"},
     {"ghost_cheap_weight", Kind::Any, false, "np.ndarray"},
     {"ghost_cheap_bias", Kind::Any, false, "np.ndarray"},
     {"stride", Kind::Int, false, "int", 2}},
    nullptr, encoder_lite_init};
const nrt::FunctionSpec kEncoderLiteForward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", encoder_lite_forward};

// --- GhostBasicBlock1Module ----------------------------------------------------------------

py::object block1_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    self.attr(c.name("stride")) = nrt::int_of(c[13]);
    ChildArrays cvres(c, 1), cv0(c, 5), cv2(c, 9);
    self.attr(c.name("cvres")) = ghost_child(c, cvres.items, stride_pair(c, self), py::make_tuple(0, 0),
                                             py::make_tuple(1, 1), py::make_tuple(1, 1));
    self.attr(c.name("cv0")) = ghost_child(c, cv0.items, stride_pair(c, self), py::make_tuple(1, 1),
                                           py::make_tuple(1, 1), py::make_tuple(1, 1));
    self.attr(c.name("cv2")) = ghost_child(c, cv2.items, py::make_tuple(1, 1), py::make_tuple(1, 1),
                                           py::make_tuple(1, 1), py::make_tuple(1, 1));
    return py::none();
}

// int(main.shape[1]), refused with `message` when odd.
py::object even_channels(Call &c, py::handle main, const char *message) {
    py::object c2 = dim_of(c, main, 1);
    py::object rest = nrt::steal(PyNumber_Remainder(c2.ptr(), py::int_(2).ptr()));
    if (differs(rest, 0)) nrt::raise(PyExc_ValueError, py::str(message).format(c2));
    return c2;
}

py::object block1_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    py::object main = c.self_attr(self, "cv0")(x);
    py::object residual = c.self_attr(self, "cvres")(x);
    py::object c2 = even_channels(c, main, "GhostBasicBlock1 requires even main channels, got {}");
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    py::object refined = c.self_attr(self, "cv2")(z3);
    z3 = nrt::steal(PyNumber_Add(refined.ptr(), residual.ptr()));
    return cat_channels(c, z1, z3);
}

const nrt::FunctionSpec kBlock1Init{
    "__init__", nullptr,
    {{"self"},
     {"cvres_primary_weight", Kind::Any, false, "np.ndarray"},
     {"cvres_primary_bias", Kind::Any, false, "np.ndarray"},
     {"cvres_cheap_weight", Kind::Any, false, "np.ndarray"},
     {"cvres_cheap_bias", Kind::Any, false, "np.ndarray"},
     {"cv0_primary_weight", Kind::Any, false, "np.ndarray"},
     {"cv0_primary_bias", Kind::Any, false, "np.ndarray"},
     {"cv0_cheap_weight", Kind::Any, false, "np.ndarray"},
     {"cv0_cheap_bias", Kind::Any, false, "np.ndarray"},
     {"cv2_primary_weight", Kind::Any, false, "np.ndarray"},
     {"cv2_primary_bias", Kind::Any, false, "np.ndarray"},
     {"cv2_cheap_weight", Kind::Any, false, "np.ndarray"},
     {"cv2_cheap_bias", Kind::Any, false, "np.ndarray"},
     {"stride", Kind::Int, false, "int", 2}},
    nullptr, block1_init};
const nrt::FunctionSpec kBlock1Forward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", block1_forward};

// --- GhostBasicBlock2Module ----------------------------------------------------------------

py::object block2_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    ChildArrays cv0(c, 1), cv2(c, 5);
    self.attr(c.name("cv0")) = ghost_child(c, cv0.items, py::make_tuple(1, 1), py::make_tuple(0, 0),
                                           py::make_tuple(1, 1), py::make_tuple(1, 1));
    self.attr(c.name("cv2")) = ghost_child(c, cv2.items, py::make_tuple(1, 1), py::make_tuple(1, 1),
                                           py::make_tuple(1, 1), py::make_tuple(1, 1));
    return py::none();
}

py::object block2_forward(Call &c) {
    py::handle self = c[0];
    py::handle x = c[1];
    py::object main = c.self_attr(self, "cv0")(x);
    py::object c2 = even_channels(c, main, "GhostBasicBlock2 requires even channels, got {}");
    py::object split = half(c2);
    py::object z1 = channel_half(main, split, true);
    py::object z3 = channel_half(main, split, false);
    z3 = c.self_attr(self, "cv2")(z3);
    return cat_channels(c, z1, z3);
}

const nrt::FunctionSpec kBlock2Init{
    "__init__", nullptr,
    {{"self"},
     {"cv0_primary_weight", Kind::Any, false, "np.ndarray"},
     {"cv0_primary_bias", Kind::Any, false, "np.ndarray"},
     {"cv0_cheap_weight", Kind::Any, false, "np.ndarray"},
     {"cv0_cheap_bias", Kind::Any, false, "np.ndarray"},
     {"cv2_primary_weight", Kind::Any, false, "np.ndarray"},
     {"cv2_primary_bias", Kind::Any, false, "np.ndarray"},
     {"cv2_cheap_weight", Kind::Any, false, "np.ndarray"},
     {"cv2_cheap_bias", Kind::Any, false, "np.ndarray"}},
    nullptr, block2_init};
const nrt::FunctionSpec kBlock2Forward{
    "forward", nullptr, {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}}, "torch.Tensor", block2_forward};

}  // namespace

void define_to_2tuple_int(PyObject *module) {
    nrt::set_global(module, "_to_2tuple_int", nrt::make_function(module, &kTo2TupleInt, "_to_2tuple_int"));
}

void define_sghost_conv(PyObject *module) {
    nrt::ClassBuilder cls(module, "SGhostConvModule", py::make_tuple(module_base(module)),
                          "Executable SGhostConv: primary conv + cheap depthwise conv + concat.");
    cls.method(&kSGhostConvInit);
    cls.method(&kSGhostConvForward);
    nrt::set_global(module, "SGhostConvModule", cls.build());
}

void define_sghost_encoder_lite(PyObject *module) {
    nrt::ClassBuilder cls(module, "SGhostEncoderLiteModule", py::make_tuple(module_base(module)),
                          "Executable SGhostEncoderLite stem block.");
    cls.method(&kEncoderLiteInit);
    cls.method(&kEncoderLiteForward);
    nrt::set_global(module, "SGhostEncoderLiteModule", cls.build());
}

void define_ghost_basic_block1(PyObject *module) {
    nrt::ClassBuilder cls(module, "GhostBasicBlock1Module", py::make_tuple(module_base(module)),
                          "Executable GhostBasicBlock1: downsample + split + residual merge.");
    cls.method(&kBlock1Init);
    cls.method(&kBlock1Forward);
    nrt::set_global(module, "GhostBasicBlock1Module", cls.build());
}

void define_ghost_basic_block2(PyObject *module) {
    nrt::ClassBuilder cls(module, "GhostBasicBlock2Module", py::make_tuple(module_base(module)),
                          "Executable GhostBasicBlock2: no-stride split + refinement + concat.");
    cls.method(&kBlock2Init);
    cls.method(&kBlock2Forward);
    nrt::set_global(module, "GhostBasicBlock2Module", cls.build());
}

}  // namespace graph_import
