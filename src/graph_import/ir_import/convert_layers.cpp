// IR nodes that become standard torch.nn layers, and the call helpers the
// conversions share.
#include "graph_import/ir_import/convert.hpp"

#include <stdexcept>

namespace graph_import {
namespace import_detail {

py::object item(py::handle obj, long index) {
    py::object key = nrt::steal(PyLong_FromLong(index));
    return nrt::steal(PyObject_GetItem(obj.ptr(), key.ptr()));
}

py::object call_array(Call &c, py::handle fn, const py::object *values, size_t nargs, const char *const *kwnames,
                      size_t nkw) {
    constexpr size_t kMaxArgs = 24;
    if (nargs + nkw > kMaxArgs) throw std::logic_error("too many call arguments");
    PyObject *stack[kMaxArgs];
    for (size_t i = 0; i < nargs + nkw; ++i) stack[i] = values[i].ptr();
    py::object names;
    if (nkw > 0) {
        names = nrt::steal(PyTuple_New(static_cast<Py_ssize_t>(nkw)));
        for (size_t k = 0; k < nkw; ++k)
            PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(k), Py_NewRef(c.name(kwnames[k]).ptr()));
    }
    return nrt::steal(PyObject_Vectorcall(fn.ptr(), stack, nargs, names.ptr()));
}

py::object call(Call &c, py::handle fn, std::initializer_list<py::handle> args, Keywords kwargs) {
    constexpr size_t kMaxArgs = 24;
    if (args.size() + kwargs.size() > kMaxArgs) throw std::logic_error("too many call arguments");
    PyObject *stack[kMaxArgs];
    size_t n = 0;
    for (py::handle a : args) stack[n++] = a.ptr();
    py::object names;
    if (kwargs.size() > 0) {
        names = nrt::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t k = 0;
        for (const auto &kw : kwargs) {
            PyTuple_SET_ITEM(names.ptr(), k++, Py_NewRef(c.name(kw.first).ptr()));
            stack[n++] = kw.second.ptr();
        }
    }
    return nrt::steal(PyObject_Vectorcall(fn.ptr(), stack, args.size(), names.ptr()));
}

py::object nn_class(Call &c, const char *name) { return attr(c, c.global("nn"), name); }

void load_array(Call &c, py::handle module, py::handle node, const char *name) {
    py::object from_numpy = attr(c, c.global("torch"), "from_numpy");
    py::object astype = attr(c, attr(c, node, name), "astype");
    py::object float32 = attr(c, c.global("np"), "float32");
    py::object copy = nrt::steal(PyObject_CallOneArg(astype.ptr(), float32.ptr()));
    py::object tensor = nrt::steal(PyObject_CallOneArg(from_numpy.ptr(), copy.ptr()));
    py::object target = c.self_attr(module, name);
    nrt::check_int(PyObject_SetAttr(target.ptr(), c.name("data").ptr(), tensor.ptr()));
}

// IR axes count without the batch axis, module axes with it, so a
// non-negative axis moves up by one. A negative axis counts from the end and
// already names the same axis on the module: adding 1 to -1 would select the
// batch axis.
py::object module_axis(py::handle dim) {
    // "Negative" is whatever `dim < 0` says, so 0-d arrays and tensors and
    // floats keep their own comparison; a value that cannot be compared with
    // an int at all (None) fails at the addition below.
    py::object zero = nrt::steal(PyLong_FromLong(0));
    PyObject *less = PyObject_RichCompare(dim.ptr(), zero.ptr(), Py_LT);
    if (less == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nrt::python_error();
        PyErr_Clear();
    } else {
        py::object held = py::reinterpret_steal<py::object>(less);
        int negative = PyObject_IsTrue(held.ptr());
        nrt::check_int(negative);
        if (negative) return py::reinterpret_borrow<py::object>(dim);
    }
    py::object one = nrt::steal(PyLong_FromLong(1));
    return nrt::steal(PyNumber_Add(dim.ptr(), one.ptr()));
}

py::object pair(long a, long b) { return py::make_tuple(a, b); }

// to_tuple(value, default, name): always three positional arguments.
py::object to_tuple(Call &c, py::handle value, py::handle default_pair, const char *name) {
    return call(c, c.global("to_tuple"), {value, default_pair, c.name(name)});
}

namespace {

py::object truth(py::handle value) {
    int t = PyObject_IsTrue(value.ptr());
    nrt::check_int(t);
    return py::bool_(t != 0);
}

// Kernel, stride and padding of a 2-D pool: a None stride stays None, which
// PyTorch reads as "equal to the kernel".
struct PoolGeometry {
    py::object kernel, stride, padding;
};

PoolGeometry pool_geometry(Call &c, py::handle node) {
    PoolGeometry g;
    g.kernel = to_tuple(c, attr(c, node, "kernel_size"), pair(2, 2), "kernel_size");
    py::object stride = attr(c, node, "stride");
    g.stride = stride.is_none() ? stride : to_tuple(c, stride, g.kernel, "stride");
    g.padding = to_tuple(c, attr(c, node, "padding"), pair(0, 0), "padding");
    return g;
}

py::object batchnorm(Call &c, py::handle node, const char *cls_name) {
    py::object num_features = attr(c, node, "num_features");
    py::object eps = attr(c, node, "eps");
    py::object momentum = attr(c, node, "momentum");
    py::object m = call(c, nn_class(c, cls_name), {num_features}, {{"eps", eps}, {"momentum", momentum}});
    for (const char *name : {"weight", "bias", "running_mean", "running_var"}) load_array(c, m, node, name);
    // Imported statistics are meant to be used, not updated.
    attr(c, m, "eval")();
    return m;
}

}  // namespace

py::object convert_identity(Call &c, py::handle) { return call(c, nn_class(c, "Identity"), {}); }

// Affine and SpikingAffine: weight is [out features, in features]; the
// spiking options are not part of a plain dense layer.
py::object convert_dense(Call &c, py::handle node) {
    py::object shape = attr(c, attr(c, node, "weight"), "shape");
    py::object in_features = item(shape, 1);
    py::object out_features = item(shape, 0);
    py::object m = call(c, nn_class(c, "Linear"), {in_features, out_features});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

py::object convert_conv1d(Call &c, py::handle node) {
    py::object shape = attr(c, attr(c, node, "weight"), "shape");
    py::object out_channels = item(shape, 0);
    py::object per_group = item(shape, 1);
    py::object kernel = nrt::int_of(item(shape, 2));
    py::object groups = nrt::int_of(attr(c, node, "groups"));
    py::object in_channels = nrt::steal(PyNumber_Multiply(per_group.ptr(), groups.ptr()));
    py::object stride = nrt::int_of(attr(c, node, "stride"));
    py::object padding = nrt::int_of(attr(c, node, "padding"));
    py::object dilation = nrt::int_of(attr(c, node, "dilation"));
    py::object m = call(c, nn_class(c, "Conv1d"), {in_channels, out_channels, kernel},
                        {{"stride", stride}, {"padding", padding}, {"dilation", dilation}, {"groups", groups}});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

// The kernel always comes from the weight's shape, never from the node.
py::object convert_conv2d(Call &c, py::handle node) {
    py::object shape = attr(c, attr(c, node, "weight"), "shape");
    py::object out_channels = item(shape, 0);
    py::object per_group = item(shape, 1);
    py::object kh = item(shape, 2);
    py::object kw = item(shape, 3);
    py::object kernel = py::make_tuple(kh, kw);
    py::object stride = to_tuple(c, attr(c, node, "stride"), pair(1, 1), "stride");
    py::object padding = to_tuple(c, attr(c, node, "padding"), pair(0, 0), "padding");
    py::object dilation = to_tuple(c, attr(c, node, "dilation"), pair(1, 1), "dilation");
    py::object groups = nrt::int_of(attr(c, node, "groups"));
    py::object in_channels = nrt::steal(PyNumber_Multiply(per_group.ptr(), groups.ptr()));
    py::object m = call(c, nn_class(c, "Conv2d"), {in_channels, out_channels, kernel},
                        {{"stride", stride}, {"padding", padding}, {"dilation", dilation}, {"groups", groups}});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

py::object convert_flatten(Call &c, py::handle node) {
    py::object start_dim = module_axis(attr(c, node, "start_dim"));
    py::object end_dim = attr(c, node, "end_dim");
    return call(c, nn_class(c, "Flatten"), {}, {{"start_dim", start_dim}, {"end_dim", end_dim}});
}

py::object convert_maxpool2d(Call &c, py::handle node) {
    PoolGeometry g = pool_geometry(c, node);
    py::object dilation = to_tuple(c, attr(c, node, "dilation"), pair(1, 1), "dilation");
    py::object ceil_mode = truth(attr(c, node, "ceil_mode"));
    return call(c, nn_class(c, "MaxPool2d"), {},
                {{"kernel_size", g.kernel},
                 {"stride", g.stride},
                 {"padding", g.padding},
                 {"dilation", dilation},
                 {"ceil_mode", ceil_mode}});
}

py::object convert_avgpool2d(Call &c, py::handle node) {
    PoolGeometry g = pool_geometry(c, node);
    py::object ceil_mode = truth(attr(c, node, "ceil_mode"));
    py::object count_include_pad = truth(attr(c, node, "count_include_pad"));
    return call(c, nn_class(c, "AvgPool2d"), {},
                {{"kernel_size", g.kernel},
                 {"stride", g.stride},
                 {"padding", g.padding},
                 {"ceil_mode", ceil_mode},
                 {"count_include_pad", count_include_pad}});
}

// align_corners only means something to the interpolating mode we export;
// a node with both size and scale_factor is built by size.
py::object convert_upsample(Call &c, py::handle node) {
    py::object mode = attr(c, node, "mode");
    int bilinear = PyObject_RichCompareBool(mode.ptr(), c.name("bilinear").ptr(), Py_EQ);
    nrt::check_int(bilinear);
    py::object align_corners = bilinear ? truth(attr(c, node, "align_corners")) : py::none();
    py::object size = attr(c, node, "size");
    if (!size.is_none())
        return call(c, nn_class(c, "Upsample"), {},
                    {{"size", size}, {"mode", mode}, {"align_corners", align_corners}});
    py::object scale_factor = attr(c, node, "scale_factor");
    return call(c, nn_class(c, "Upsample"), {},
                {{"scale_factor", scale_factor}, {"mode", mode}, {"align_corners", align_corners}});
}

// A slope above 0 makes a leaky rectifier; 0 and negative slopes the plain one.
py::object convert_relu(Call &c, py::handle node) {
    py::object slope = attr(c, node, "negative_slope");
    py::object zero = nrt::steal(PyLong_FromLong(0));
    py::object positive = nrt::steal(PyObject_RichCompare(slope.ptr(), zero.ptr(), Py_GT));
    int leaky = PyObject_IsTrue(positive.ptr());
    nrt::check_int(leaky);
    if (leaky) {
        py::object cls = nn_class(c, "LeakyReLU");
        return call(c, cls, {}, {{"negative_slope", attr(c, node, "negative_slope")}});
    }
    return call(c, nn_class(c, "ReLU"), {});
}

py::object convert_sigmoid(Call &c, py::handle) { return call(c, nn_class(c, "Sigmoid"), {}); }

py::object convert_tanh(Call &c, py::handle) { return call(c, nn_class(c, "Tanh"), {}); }

// Softmax.dim already counts the batch axis: no shift.
py::object convert_softmax(Call &c, py::handle node) {
    py::object cls = nn_class(c, "Softmax");
    return call(c, cls, {}, {{"dim", attr(c, node, "dim")}});
}

py::object convert_gelu(Call &c, py::handle node) {
    py::object cls = nn_class(c, "GELU");
    int approximate = PyObject_IsTrue(attr(c, node, "approximate").ptr());
    nrt::check_int(approximate);
    return call(c, cls, {}, {{"approximate", c.name(approximate ? "tanh" : "none")}});
}

py::object convert_elu(Call &c, py::handle node) {
    py::object cls = nn_class(c, "ELU");
    return call(c, cls, {}, {{"alpha", attr(c, node, "alpha")}});
}

// One slope per element of the weight, whatever its shape.
py::object convert_prelu(Call &c, py::handle node) {
    py::object cls = nn_class(c, "PReLU");
    py::object size = attr(c, attr(c, node, "weight"), "size");
    py::object m = call(c, cls, {}, {{"num_parameters", size}});
    load_array(c, m, node, "weight");
    return m;
}

py::object convert_batchnorm1d(Call &c, py::handle node) { return batchnorm(c, node, "BatchNorm1d"); }

py::object convert_batchnorm2d(Call &c, py::handle node) { return batchnorm(c, node, "BatchNorm2d"); }

py::object convert_layernorm(Call &c, py::handle node) {
    py::object normalized_shape = attr(c, node, "normalized_shape");
    py::object eps = attr(c, node, "eps");
    py::object m = call(c, nn_class(c, "LayerNorm"), {normalized_shape}, {{"eps", eps}});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

py::object convert_dropout(Call &c, py::handle node) {
    py::object cls = nn_class(c, "Dropout");
    return call(c, cls, {}, {{"p", attr(c, node, "p")}});
}

}  // namespace import_detail
}  // namespace graph_import
