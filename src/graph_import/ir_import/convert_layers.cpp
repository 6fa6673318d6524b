// IR nodes that become standard torch.nn layers, and the conversions' shared
// pieces (to_tuple, module_axis).
#include "graph_import/ir_import/convert.hpp"

namespace graph_import {
namespace import_detail {

// IR axes count without the batch axis, module axes with it, so a
// non-negative axis moves up by one. A negative axis counts from the end and
// already names the same axis on the module: adding 1 to -1 would select the
// batch axis.
py::object module_axis(py::handle dim) {
    // "Negative" is whatever `dim < 0` says, so 0-d arrays and tensors and
    // floats keep their own comparison; a value that cannot be compared with
    // an int at all (None) fails at the addition below. Only the comparison
    // itself may fail with TypeError; the truth of its result may not.
    py::object less;
    nrt::try_except([&] { less = nrt::compare(dim, py::int_(0), Py_LT); }, PyExc_TypeError,
                    [](const nrt::PendingError &) {});
    if (less && nrt::truth(less)) return py::reinterpret_borrow<py::object>(dim);
    return nrt::add(dim, py::int_(1));
}

// to_tuple(value, default, name): always three positional arguments.
py::object to_tuple(Call &c, py::handle value, py::handle default_pair, const char *name) {
    return nrt::call(c.global("to_tuple"), {value, default_pair, c.name(name)});
}

namespace {

// module.<name>.data = torch.from_numpy(node.<name>.astype(np.float32)):
// a new float32 copy of the node's array replaces the tensor's data whole.
void load_array(Call &c, py::handle module, py::handle node, const char *name) {
    py::object tensor = float32_tensor(c, node, Float32::Copy, name);
    py::object target = c.self_attr(module, name);
    nrt::setattr(target, c.name("data"), tensor);
}

// Kernel, stride and padding of a 2-D pool: a None stride stays None, which
// PyTorch reads as "equal to the kernel".
struct PoolGeometry {
    py::object kernel, stride, padding;
};

PoolGeometry pool_geometry(Call &c, py::handle node) {
    PoolGeometry g;
    g.kernel = to_tuple(c, nrt::getattr(node, c.name("kernel_size")), pair(2, 2), "kernel_size");
    py::object stride = nrt::getattr(node, c.name("stride"));
    g.stride = stride.is_none() ? stride : to_tuple(c, stride, g.kernel, "stride");
    g.padding = to_tuple(c, nrt::getattr(node, c.name("padding")), pair(0, 0), "padding");
    return g;
}

py::object batch_norm(Call &c, py::handle node, const char *cls_name) {
    py::object num_features = nrt::getattr(node, c.name("num_features"));
    py::object eps = nrt::getattr(node, c.name("eps"));
    py::object momentum = nrt::getattr(node, c.name("momentum"));
    py::object m =
        nrt::call(nn_class(c, cls_name), {num_features}, {{c.name("eps"), eps}, {c.name("momentum"), momentum}});
    for (const char *name : {"weight", "bias", "running_mean", "running_var"}) load_array(c, m, node, name);
    // Imported statistics are meant to be used, not updated.
    nrt::call(nrt::getattr(m, c.name("eval")));
    return m;
}

// The arguments of a convolution layer, read from the node in each
// conversion's own order.
struct ConvSettings {
    py::object in_channels, out_channels, kernel, stride, padding, dilation, groups;
};

// nn.<cls_name>(in_channels, out_channels, kernel, stride=, padding=,
// dilation=, groups=) with the node's weight and bias loaded.
py::object conv_layer(Call &c, py::handle node, const char *cls_name, const ConvSettings &s) {
    py::object m = nrt::call(nn_class(c, cls_name), {s.in_channels, s.out_channels, s.kernel},
                             {{c.name("stride"), s.stride},
                              {c.name("padding"), s.padding},
                              {c.name("dilation"), s.dilation},
                              {c.name("groups"), s.groups}});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

}  // namespace

py::object convert_identity(Call &c, py::handle) { return nrt::call(nn_class(c, "Identity")); }

// Affine and SpikingAffine: weight is [out features, in features]; the
// spiking options are not part of a plain dense layer.
py::object convert_dense(Call &c, py::handle node) {
    py::object shape = nrt::getattr(nrt::getattr(node, c.name("weight")), c.name("shape"));
    py::object in_features = nrt::item(shape, 1);
    py::object out_features = nrt::item(shape, 0);
    py::object m = nrt::call(nn_class(c, "Linear"), {in_features, out_features});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

py::object convert_conv1d(Call &c, py::handle node) {
    ConvSettings s;
    py::object shape = nrt::getattr(nrt::getattr(node, c.name("weight")), c.name("shape"));
    s.out_channels = nrt::item(shape, 0);
    py::object per_group = nrt::item(shape, 1);
    s.kernel = nrt::int_of(nrt::item(shape, 2));
    s.groups = nrt::int_of(nrt::getattr(node, c.name("groups")));
    s.in_channels = nrt::multiply(per_group, s.groups);
    s.stride = nrt::int_of(nrt::getattr(node, c.name("stride")));
    s.padding = nrt::int_of(nrt::getattr(node, c.name("padding")));
    s.dilation = nrt::int_of(nrt::getattr(node, c.name("dilation")));
    return conv_layer(c, node, "Conv1d", s);
}

// The kernel always comes from the weight's shape, never from the node.
py::object convert_conv2d(Call &c, py::handle node) {
    ConvSettings s;
    py::object shape = nrt::getattr(nrt::getattr(node, c.name("weight")), c.name("shape"));
    s.out_channels = nrt::item(shape, 0);
    py::object per_group = nrt::item(shape, 1);
    py::object kh = nrt::item(shape, 2);
    py::object kw = nrt::item(shape, 3);
    s.kernel = py::make_tuple(kh, kw);
    s.stride = to_tuple(c, nrt::getattr(node, c.name("stride")), pair(1, 1), "stride");
    s.padding = to_tuple(c, nrt::getattr(node, c.name("padding")), pair(0, 0), "padding");
    s.dilation = to_tuple(c, nrt::getattr(node, c.name("dilation")), pair(1, 1), "dilation");
    s.groups = nrt::int_of(nrt::getattr(node, c.name("groups")));
    s.in_channels = nrt::multiply(per_group, s.groups);
    return conv_layer(c, node, "Conv2d", s);
}

py::object convert_flatten(Call &c, py::handle node) {
    py::object start_dim = module_axis(nrt::getattr(node, c.name("start_dim")));
    py::object end_dim = nrt::getattr(node, c.name("end_dim"));
    return nrt::call(nn_class(c, "Flatten"), {}, {{c.name("start_dim"), start_dim}, {c.name("end_dim"), end_dim}});
}

py::object convert_max_pool2d(Call &c, py::handle node) {
    PoolGeometry g = pool_geometry(c, node);
    py::object dilation = to_tuple(c, nrt::getattr(node, c.name("dilation")), pair(1, 1), "dilation");
    py::object ceil_mode = py::bool_(nrt::truth(nrt::getattr(node, c.name("ceil_mode"))));
    return nrt::call(nn_class(c, "MaxPool2d"), {},
                     {{c.name("kernel_size"), g.kernel},
                      {c.name("stride"), g.stride},
                      {c.name("padding"), g.padding},
                      {c.name("dilation"), dilation},
                      {c.name("ceil_mode"), ceil_mode}});
}

py::object convert_avg_pool2d(Call &c, py::handle node) {
    PoolGeometry g = pool_geometry(c, node);
    py::object ceil_mode = py::bool_(nrt::truth(nrt::getattr(node, c.name("ceil_mode"))));
    py::object count_include_pad = py::bool_(nrt::truth(nrt::getattr(node, c.name("count_include_pad"))));
    return nrt::call(nn_class(c, "AvgPool2d"), {},
                     {{c.name("kernel_size"), g.kernel},
                      {c.name("stride"), g.stride},
                      {c.name("padding"), g.padding},
                      {c.name("ceil_mode"), ceil_mode},
                      {c.name("count_include_pad"), count_include_pad}});
}

// align_corners only means something to the interpolating mode we export;
// a node with both size and scale_factor is built by size.
py::object convert_upsample(Call &c, py::handle node) {
    py::object mode = nrt::getattr(node, c.name("mode"));
    bool bilinear = nrt::compare_truth(mode, c.name("bilinear"), Py_EQ);
    py::object align_corners = py::none();
    if (bilinear) align_corners = py::bool_(nrt::truth(nrt::getattr(node, c.name("align_corners"))));
    py::object size = nrt::getattr(node, c.name("size"));
    if (!size.is_none())
        return nrt::call(nn_class(c, "Upsample"), {},
                         {{c.name("size"), size}, {c.name("mode"), mode}, {c.name("align_corners"), align_corners}});
    py::object scale_factor = nrt::getattr(node, c.name("scale_factor"));
    return nrt::call(nn_class(c, "Upsample"), {},
                     {{c.name("scale_factor"), scale_factor},
                      {c.name("mode"), mode},
                      {c.name("align_corners"), align_corners}});
}

// A slope above 0 makes a leaky rectifier; 0 and negative slopes the plain one.
py::object convert_relu(Call &c, py::handle node) {
    py::object slope = nrt::getattr(node, c.name("negative_slope"));
    if (nrt::compare_truth(slope, 0, Py_GT)) {
        py::object cls = nn_class(c, "LeakyReLU");
        return nrt::call(cls, {}, {{c.name("negative_slope"), nrt::getattr(node, c.name("negative_slope"))}});
    }
    return nrt::call(nn_class(c, "ReLU"));
}

py::object convert_sigmoid(Call &c, py::handle) { return nrt::call(nn_class(c, "Sigmoid")); }

py::object convert_tanh(Call &c, py::handle) { return nrt::call(nn_class(c, "Tanh")); }

// Softmax.dim already counts the batch axis: no shift.
py::object convert_softmax(Call &c, py::handle node) {
    py::object cls = nn_class(c, "Softmax");
    return nrt::call(cls, {}, {{c.name("dim"), nrt::getattr(node, c.name("dim"))}});
}

py::object convert_gelu(Call &c, py::handle node) {
    py::object cls = nn_class(c, "GELU");
    bool approximate = nrt::truth(nrt::getattr(node, c.name("approximate")));
    return nrt::call(cls, {}, {{c.name("approximate"), c.name(approximate ? "tanh" : "none")}});
}

py::object convert_elu(Call &c, py::handle node) {
    py::object cls = nn_class(c, "ELU");
    return nrt::call(cls, {}, {{c.name("alpha"), nrt::getattr(node, c.name("alpha"))}});
}

// One slope per element of the weight, whatever its shape.
py::object convert_prelu(Call &c, py::handle node) {
    py::object cls = nn_class(c, "PReLU");
    py::object size = nrt::getattr(nrt::getattr(node, c.name("weight")), c.name("size"));
    py::object m = nrt::call(cls, {}, {{c.name("num_parameters"), size}});
    load_array(c, m, node, "weight");
    return m;
}

py::object convert_batch_norm1d(Call &c, py::handle node) { return batch_norm(c, node, "BatchNorm1d"); }

py::object convert_batch_norm2d(Call &c, py::handle node) { return batch_norm(c, node, "BatchNorm2d"); }

py::object convert_layer_norm(Call &c, py::handle node) {
    py::object normalized_shape = nrt::getattr(node, c.name("normalized_shape"));
    py::object eps = nrt::getattr(node, c.name("eps"));
    py::object m = nrt::call(nn_class(c, "LayerNorm"), {normalized_shape}, {{c.name("eps"), eps}});
    load_array(c, m, node, "weight");
    load_array(c, m, node, "bias");
    return m;
}

py::object convert_dropout(Call &c, py::handle node) {
    py::object cls = nn_class(c, "Dropout");
    return nrt::call(cls, {}, {{c.name("p"), nrt::getattr(node, c.name("p"))}});
}

}  // namespace import_detail
}  // namespace graph_import
