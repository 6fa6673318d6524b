// The frame of _convert_module and its conversions of standard PyTorch layers
// (dense, convolution, shape, activation, dropout and normalisation layers).
#include "graph_export/convert.hpp"

namespace graph_export {

namespace {

bool nn_is(const Frame &f, const char *cls) {
    return nrt::is_instance(f.m, f.c.global("nn").attr(f.name(cls)));
}

py::object np_attr(const Frame &f, const char *literal) { return f.c.global("np").attr(f.name(literal)); }

// np.<fn>(length, dtype=np.float32): the identity arrays of missing parameters.
py::object filled(const Frame &f, const char *fn, py::handle length) {
    py::object factory = np_attr(f, fn);
    return factory(length, py::arg("dtype") = np_attr(f, "float32"));
}

// int(np.prod(shape)). While np.prod is NumPy's own function, a tuple of
// plain ints whose product fits its int64 arithmetic gives the same number
// computed here, without the cost of an array reduction per module.
py::object prod_int(const Frame &f, py::handle shape) {
    py::object prod = np_attr(f, "prod");
    // hot path (once per module): the product of a tuple of exact ints read in place.
    if (prod.ptr() == nrt::load_time_value(f.c.state(), "numpy.prod").ptr() && PyTuple_CheckExact(shape.ptr())) {
        long long product = 1;
        bool exact = true;
        for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(shape.ptr()); i < n && exact; ++i) {
            PyObject *item = PyTuple_GET_ITEM(shape.ptr(), i);
            int overflow = 0;
            long long value = PyLong_CheckExact(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : 0;
            exact = PyLong_CheckExact(item) && !overflow && !__builtin_mul_overflow(product, value, &product);
        }
        if (exact) return py::int_(product);
    }
    return nrt::int_of(prod(shape));
}

// (v, v) for a value that is not a tuple.
py::object pair_rule(py::object value) {
    if (py::isinstance<py::tuple>(value)) return value;
    return py::make_tuple(value, value);
}

// --- dense and convolution layers -------------------------------------------------------

// Weight array and bias array (float32 zeros when the layer has no bias).
std::pair<py::object, py::object> weight_and_bias(const Frame &f) {
    py::object w = f.array(f.attr("weight"));
    py::object bias = f.attr("bias");
    if (!bias.is_none()) return {w, f.array(bias)};
    // w.shape[0] as PySequence_GetItem reads it: a mapping shape is a TypeError, not a lookup of key 0.
    py::object rows = nrt::steal(PySequence_GetItem(nrt::getattr(w, f.name("shape")).ptr(), 0));
    py::object zeros = np_attr(f, "zeros");
    return {w, zeros(rows, np_attr(f, "float32"))};
}

// The entries of _extract_ir_metadata(m) that are not None, in its order.
std::vector<std::pair<py::object, py::object>> metadata(const Frame &f) {
    py::object meta = f.c.global("_extract_ir_metadata")(f.m);
    py::object items = meta.attr(f.name("items"))();
    std::vector<std::pair<py::object, py::object>> entries;
    for (py::handle item : items) {
        auto [key, value] = nrt::unpack_pair(item);
        if (!value.is_none()) entries.emplace_back(key, value);
    }
    return entries;
}

py::object build_with_metadata(const Frame &f, py::handle cls, nrt::Arguments &kw,
                               std::vector<std::pair<py::object, py::object>> &meta) {
    kw.keyword(f.name("input_type"), f.in_type);
    kw.keyword(f.name("output_type"), f.out_type);
    for (auto &entry : meta) kw.keyword_checked(cls, entry.first, entry.second);
    return kw.call(cls);
}

py::object dense(const Frame &f) {
    auto [w, b] = weight_and_bias(f);
    auto meta = metadata(f);
    nrt::Arguments kw;
    if (nrt::truth(nrt::getattr(f.self, f.name("_spiking")))) {
        py::object cls = f.ir_class("SpikingAffine");
        kw.keyword(f.name("weight"), w).keyword(f.name("bias"), b);
        kw.keyword(f.name("spike_mode"), nrt::getattr(f.self, f.name("_spike_mode")));
        kw.keyword(f.name("weight_bits"), nrt::getattr(f.self, f.name("_weight_bits")));
        kw.keyword(f.name("accumulator_bits"), nrt::getattr(f.self, f.name("_accumulator_bits")));
        return build_with_metadata(f, cls, kw, meta);
    }
    py::object cls = f.ir_class("Affine");
    kw.keyword(f.name("weight"), w).keyword(f.name("bias"), b);
    return build_with_metadata(f, cls, kw, meta);
}

py::object conv1d(const Frame &f) {
    auto [w, b] = weight_and_bias(f);
    py::object stride = f.c.global("_to_int1d")(f.attr("stride"), 1);
    py::object padding = f.c.global("_to_int1d")(f.attr("padding"), 0);
    py::object dilation = f.c.global("_to_int1d")(f.attr("dilation"), 1);
    auto meta = metadata(f);
    py::object cls = f.ir_class("Conv1d");
    nrt::Arguments kw;
    kw.keyword(f.name("weight"), w).keyword(f.name("bias"), b);
    kw.keyword(f.name("stride"), stride).keyword(f.name("padding"), padding).keyword(f.name("dilation"), dilation);
    kw.keyword(f.name("groups"), f.attr("groups"));
    return build_with_metadata(f, cls, kw, meta);
}

py::object conv2d(const Frame &f) {
    auto [w, b] = weight_and_bias(f);
    auto meta = metadata(f);
    py::object cls = f.ir_class("Conv2d");
    nrt::Arguments kw;
    kw.keyword(f.name("weight"), w).keyword(f.name("bias"), b);
    kw.keyword(f.name("stride"), f.attr("stride")).keyword(f.name("padding"), f.attr("padding"));
    kw.keyword(f.name("dilation"), f.attr("dilation")).keyword(f.name("groups"), f.attr("groups"));
    return build_with_metadata(f, cls, kw, meta);
}

// --- shape layers -----------------------------------------------------------------------

py::object flatten(const Frame &f) {
    py::object start = ir_axis(f, f.attr("start_dim"));
    py::object end = f.attr("end_dim");
    if (!nrt::compare_truth(end, 0, Py_GT)) end = py::int_(-1);
    py::object cls = f.ir_class("Flatten");
    nrt::Arguments kw;
    kw.keyword(f.name("start_dim"), start).keyword(f.name("end_dim"), end);
    return f.build(cls, kw);
}

// Stride of the pools: a tuple as held, else (v, v), or None for a false value.
py::object stride_rule(py::object value) {
    if (py::isinstance<py::tuple>(value)) return value;
    if (nrt::truth(value)) return py::make_tuple(value, value);
    return py::none();
}

py::object max_pool(const Frame &f) {
    py::object ks = pair_rule(f.attr("kernel_size"));
    py::object st = stride_rule(f.attr("stride"));
    py::object pd = pair_rule(f.attr("padding"));
    py::object dl = pair_rule(f.attr("dilation"));
    py::object cls = f.ir_class("MaxPool2d");
    nrt::Arguments kw;
    kw.keyword(f.name("kernel_size"), ks).keyword(f.name("stride"), st).keyword(f.name("padding"), pd);
    kw.keyword(f.name("dilation"), dl).keyword(f.name("ceil_mode"), f.attr("ceil_mode"));
    return f.build(cls, kw);
}

py::object avg_pool(const Frame &f) {
    py::object ks = pair_rule(f.attr("kernel_size"));
    py::object st = stride_rule(f.attr("stride"));
    py::object pd = pair_rule(f.attr("padding"));
    py::object cls = f.ir_class("AvgPool2d");
    nrt::Arguments kw;
    kw.keyword(f.name("kernel_size"), ks).keyword(f.name("stride"), st).keyword(f.name("padding"), pd);
    kw.keyword(f.name("ceil_mode"), f.attr("ceil_mode"));
    kw.keyword(f.name("count_include_pad"), f.attr("count_include_pad"));
    return f.build(cls, kw);
}

py::object identity(const Frame &f) {
    py::object cls = f.ir_class("Skip");
    nrt::Arguments kw;
    kw.keyword(f.name("skip_type"), py::str("passthrough"));
    return f.build(cls, kw);
}

py::object upsample(const Frame &f) {
    py::object scale_factor = py::none();
    py::object size = py::none();
    py::object held_size = f.attr("size");
    if (!held_size.is_none()) {
        if (nrt::has_attr(held_size, f.name("__iter__"))) size = nrt::tuple_of(held_size);
        else size = py::make_tuple(held_size, held_size);
    } else if (!f.attr("scale_factor").is_none()) {
        Py_ssize_t rank = nrt::length(f.out_shape);
        if (rank >= 2) {
            size = py::make_tuple(nrt::item(f.out_shape, rank - 2), nrt::item(f.out_shape, rank - 1));
        } else {
            py::object sf = f.attr("scale_factor");
            if (nrt::has_attr(sf, f.name("__iter__")))
                scale_factor = nrt::int_of(nrt::item(sf, 0));
            else
                scale_factor = nrt::int_of(sf);
        }
    }
    py::object cls = f.ir_class("Upsample");
    nrt::Arguments kw;
    kw.keyword(f.name("scale_factor"), scale_factor).keyword(f.name("size"), size);
    kw.keyword(f.name("mode"), f.attr("mode"));
    py::object align = nrt::compare_truth(f.attr("mode"), py::str("bilinear"), Py_EQ) ? f.attr("align_corners")
                                                                                       : py::object(py::bool_(false));
    kw.keyword(f.name("align_corners"), align);
    return f.build(cls, kw);
}

// --- element-wise layers ----------------------------------------------------------------

// An element-wise node: `features` first, then the keyword `extra` whose value
// is read after the class lookup, as a call's arguments are.
template <class Value>
py::object elementwise(const Frame &f, const char *cls_name, const char *extra, Value &&value) {
    py::object cls = f.ir_class(cls_name);
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size);
    if (extra) kw.keyword(f.name(extra), value());
    return f.build(cls, kw);
}

py::object elementwise(const Frame &f, const char *cls_name) {
    return elementwise(f, cls_name, nullptr, [] { return py::object(); });
}

py::object softmax(const Frame &f) {
    py::object cls = f.ir_class("Softmax");
    py::object dim = f.attr("dim");
    if (dim.is_none()) dim = py::int_(-1);
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size).keyword(f.name("dim"), dim);
    return f.build(cls, kw);
}

py::object gelu(const Frame &f) {
    PyObject *held = nullptr;
    py::object approximate = nrt::lookup_attr(f.m.ptr(), f.name("approximate").ptr(), &held)
                                 ? py::reinterpret_steal<py::object>(held)
                                 : py::object(py::str("none"));
    // The comparison's own result object is the keyword's value, as `approximate == "tanh"` gives it.
    py::object is_tanh = nrt::compare(approximate, py::str("tanh"), Py_EQ);
    py::object cls = f.ir_class("GELU");
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size).keyword(f.name("approximate"), is_tanh);
    return f.build(cls, kw);
}

py::object prelu(const Frame &f) {
    py::object weight = f.array(f.attr("weight"));
    py::object cls = f.ir_class("PReLU");
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size).keyword(f.name("weight"), weight);
    return f.build(cls, kw);
}

// --- normalisation layers ---------------------------------------------------------------

// The tensor as an array, or the identity array np.<fn>(length) when it is None.
py::object array_or(const Frame &f, py::object tensor, const char *fn, py::handle length) {
    if (tensor.is_none()) return filled(f, fn, length);
    return f.array(tensor);
}

py::object batch_norm(const Frame &f, const char *cls_name) {
    py::object cls = f.ir_class(cls_name);
    py::object num_features = f.attr("num_features");
    py::object weight = array_or(f, f.attr("weight"), "ones", num_features);
    py::object bias = array_or(f, f.attr("bias"), "zeros", num_features);
    py::object mean = array_or(f, f.attr("running_mean"), "zeros", num_features);
    py::object var = array_or(f, f.attr("running_var"), "ones", num_features);
    py::object eps = f.attr("eps");
    py::object momentum = f.attr("momentum");
    if (momentum.is_none()) momentum = py::float_(0.1);
    nrt::Arguments kw;
    kw.keyword(f.name("num_features"), num_features).keyword(f.name("weight"), weight).keyword(f.name("bias"), bias);
    kw.keyword(f.name("running_mean"), mean).keyword(f.name("running_var"), var);
    kw.keyword(f.name("eps"), eps).keyword(f.name("momentum"), momentum);
    return f.build(cls, kw);
}

py::object layer_norm(const Frame &f) {
    py::object shape = f.attr("normalized_shape");
    if (!py::isinstance<py::tuple>(shape)) shape = nrt::tuple_of(shape);
    py::object cls = f.ir_class("LayerNorm");
    py::object weight = f.attr("weight");
    weight = weight.is_none() ? filled(f, "ones", prod_int(f, shape)) : f.array(weight);
    py::object bias = f.attr("bias");
    bias = bias.is_none() ? filled(f, "zeros", prod_int(f, shape)) : f.array(bias);
    nrt::Arguments kw;
    kw.keyword(f.name("normalized_shape"), shape).keyword(f.name("weight"), weight).keyword(f.name("bias"), bias);
    kw.keyword(f.name("eps"), f.attr("eps"));
    return f.build(cls, kw);
}

}  // namespace

py::object ir_axis(const Frame &f, py::handle dim) {
    py::object d = py::reinterpret_borrow<py::object>(dim);
    // A negative axis counts from the end of the module's input: resolve it
    // against the input's rank (with the batch axis) so that the IR names the
    // same axis; without a known input shape it can only be clamped.
    Py_ssize_t rank = nrt::length(f.in_shape);
    if (rank > 0 && nrt::compare_truth(d, 0, Py_LT)) d = nrt::add(d, py::int_(rank + 1));
    py::object shifted = nrt::subtract(d, py::int_(1));
    if (nrt::compare_truth(shifted, 0, Py_GT)) return shifted;
    return py::int_(0);
}

py::object convert_module(Call &c) {
    Frame f{c, c[0], c[1], c[2], c[3], {}, {}, {}};
    f.in_type = port_dict(c, "input", f.in_shape);
    f.out_type = port_dict(c, "output", f.out_shape);
    f.out_size = nrt::length(f.out_shape) > 0 ? prod_int(f, f.out_shape) : py::int_(1);

    if (nn_is(f, "Linear")) return dense(f);
    if (nn_is(f, "Conv1d")) return conv1d(f);
    if (nn_is(f, "Conv2d")) return conv2d(f);
    if (nn_is(f, "Flatten")) return flatten(f);
    if (nn_is(f, "MaxPool2d")) return max_pool(f);
    if (nn_is(f, "AvgPool2d")) return avg_pool(f);
    if (nn_is(f, "Identity")) return identity(f);
    if (nn_is(f, "ReLU")) return elementwise(f, "ReLU", "negative_slope", [] { return py::object(py::float_(0.0)); });
    if (nn_is(f, "LeakyReLU"))
        return elementwise(f, "ReLU", "negative_slope", [&] { return f.attr("negative_slope"); });
    if (nn_is(f, "Sigmoid")) return elementwise(f, "Sigmoid");
    if (nn_is(f, "Tanh")) return elementwise(f, "Tanh");
    if (nn_is(f, "Softmax")) return softmax(f);
    if (nn_is(f, "GELU")) return gelu(f);
    if (nn_is(f, "ELU")) return elementwise(f, "ELU", "alpha", [&] { return f.attr("alpha"); });
    if (nn_is(f, "PReLU")) return prelu(f);
    if (nn_is(f, "BatchNorm1d")) return batch_norm(f, "BatchNorm1d");
    if (nn_is(f, "BatchNorm2d")) return batch_norm(f, "BatchNorm2d");
    if (nn_is(f, "LayerNorm")) return layer_norm(f);
    if (nn_is(f, "Dropout")) return elementwise(f, "Dropout", "p", [&] { return f.attr("p"); });
    if (nn_is(f, "Upsample")) return upsample(f);
    return convert_bridge(f);
}

}  // namespace graph_export
