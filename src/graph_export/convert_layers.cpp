// The conversions of standard PyTorch layers (dense, convolution, shape,
// activation, dropout and normalisation layers), and the axis and product
// rules the frame of _convert_module shares with the bridge conversions.
#include "graph_export/convert.hpp"

namespace graph_export {
namespace export_detail {

namespace {

py::object np_attr(const Frame &f, const char *literal) { return nrt::getattr(f.c.global("np"), f.name(literal)); }

// np.<fn>(length, dtype=np.float32): the identity arrays of missing parameters.
py::object filled(const Frame &f, const char *fn, py::handle length) {
    py::object factory = np_attr(f, fn);
    py::object float32 = np_attr(f, "float32");
    return nrt::call(factory, {length}, {{f.name("dtype"), float32}});
}

// (v, v) for a value that is not a tuple.
py::object pair_rule(py::object value) {
    if (nrt::is_instance(value, nrt::Builtin::Tuple)) return value;
    return py::make_tuple(value, value);
}

// --- dense and convolution layers -------------------------------------------------------

// Weight array and bias array (float32 zeros when the layer has no bias).
std::pair<py::object, py::object> weight_and_bias(const Frame &f) {
    py::object w = f.array(f.m_attr("weight"));
    py::object bias = f.m_attr("bias");
    if (!bias.is_none()) return {w, f.array(bias)};
    // w.shape[0] through the sequence protocol: a mapping shape is a TypeError, not a lookup of key 0.
    py::object rows = nrt::sequence_item(nrt::getattr(w, f.name("shape")), 0);
    py::object zeros = np_attr(f, "zeros");
    py::object float32 = np_attr(f, "float32");
    return {w, nrt::call(zeros, {rows, float32})};
}

using Metadata = std::vector<std::pair<py::object, py::object>>;

// The entries of _extract_ir_metadata(m) that are not None, in its order.
Metadata metadata(const Frame &f) {
    py::object meta = nrt::call(f.c.global("_extract_ir_metadata"), {f.m});
    py::object items = nrt::call_method(meta, f.name("items"));
    Metadata entries;
    nrt::for_each(items, [&](py::handle item) {
        auto [key, value] = nrt::unpack_pair(item);
        if (!value.is_none()) entries.emplace_back(key, value);
    });
    return entries;
}

py::object build_with_metadata(const Frame &f, py::handle cls, nrt::Arguments &kw, Metadata &meta) {
    kw.keyword(f.name("input_type"), f.in_type);
    kw.keyword(f.name("output_type"), f.out_type);
    for (auto &entry : meta) kw.keyword_checked(cls, entry.first, entry.second);
    return kw.call(cls);
}

// _to_int1d(m.<name>, fallback), the helper looked up first.
py::object int1d(const Frame &f, const char *name, long fallback) {
    py::object to_int1d = f.c.global("_to_int1d");
    py::object value = f.m_attr(name);
    return nrt::call(to_int1d, {value, py::int_(fallback)});
}

// --- shape layers -----------------------------------------------------------------------

// Stride of the pools: a tuple as held, else (v, v), or None for a false value.
py::object stride_rule(py::object value) {
    if (nrt::is_instance(value, nrt::Builtin::Tuple)) return value;
    if (nrt::truth(value)) return py::make_tuple(value, value);
    return py::none();
}

enum class Pool { Max, Avg };

// MaxPool2d and AvgPool2d: the sizes by their rules first (dilation for the
// max pool only), the class, then the flags as held.
py::object pool(const Frame &f, Pool kind, const char *cls_name) {
    const bool max = kind == Pool::Max;
    py::object ks = pair_rule(f.m_attr("kernel_size"));
    py::object st = stride_rule(f.m_attr("stride"));
    py::object pd = pair_rule(f.m_attr("padding"));
    py::object dl = max ? pair_rule(f.m_attr("dilation")) : py::object();
    py::object cls = f.ir_class(cls_name);
    nrt::Arguments kw;
    kw.keyword(f.name("kernel_size"), ks).keyword(f.name("stride"), st).keyword(f.name("padding"), pd);
    if (max) kw.keyword(f.name("dilation"), dl);
    kw.keyword(f.name("ceil_mode"), f.m_attr("ceil_mode"));
    if (!max) kw.keyword(f.name("count_include_pad"), f.m_attr("count_include_pad"));
    return f.build(cls, kw);
}

// --- element-wise layers ----------------------------------------------------------------

// An element-wise node: `features` first, then (when given) the keyword
// `extra` with m.<extra>, read after the class lookup as a call's arguments are.
py::object elementwise(const Frame &f, const char *cls_name, const char *extra = nullptr) {
    py::object cls = f.ir_class(cls_name);
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size);
    if (extra) kw.keyword(f.name(extra), f.m_attr(extra));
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
    py::object num_features = f.m_attr("num_features");
    py::object weight = array_or(f, f.m_attr("weight"), "ones", num_features);
    py::object bias = array_or(f, f.m_attr("bias"), "zeros", num_features);
    py::object mean = array_or(f, f.m_attr("running_mean"), "zeros", num_features);
    py::object var = array_or(f, f.m_attr("running_var"), "ones", num_features);
    py::object eps = f.m_attr("eps");
    py::object momentum = f.m_attr("momentum");
    if (momentum.is_none()) momentum = py::float_(0.1);
    nrt::Arguments kw;
    kw.keyword(f.name("num_features"), num_features).keyword(f.name("weight"), weight).keyword(f.name("bias"), bias);
    kw.keyword(f.name("running_mean"), mean).keyword(f.name("running_var"), var);
    kw.keyword(f.name("eps"), eps).keyword(f.name("momentum"), momentum);
    return f.build(cls, kw);
}

}  // namespace

py::object prod_int(const Frame &f, py::handle shape) {
    // While np.prod is NumPy's own function, a tuple of plain ints whose
    // product fits its int64 arithmetic gives the same number computed here,
    // without the cost of an array reduction per module.
    py::object prod = np_attr(f, "prod");
    // hot path (once per module): the product of a tuple of exact ints read in place.
    if (prod.is(f.c.values<ExportValues>().numpy_prod) && PyTuple_CheckExact(shape.ptr())) {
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
    return nrt::int_of(nrt::call(prod, {shape}));
}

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

// --- dense and convolution layers -------------------------------------------------------

py::object convert_dense(const Frame &f) {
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

py::object convert_conv1d(const Frame &f) {
    auto [w, b] = weight_and_bias(f);
    py::object stride = int1d(f, "stride", 1);
    py::object padding = int1d(f, "padding", 0);
    py::object dilation = int1d(f, "dilation", 1);
    auto meta = metadata(f);
    py::object cls = f.ir_class("Conv1d");
    nrt::Arguments kw;
    kw.keyword(f.name("weight"), w).keyword(f.name("bias"), b);
    kw.keyword(f.name("stride"), stride).keyword(f.name("padding"), padding).keyword(f.name("dilation"), dilation);
    kw.keyword(f.name("groups"), f.m_attr("groups"));
    return build_with_metadata(f, cls, kw, meta);
}

py::object convert_conv2d(const Frame &f) {
    auto [w, b] = weight_and_bias(f);
    auto meta = metadata(f);
    py::object cls = f.ir_class("Conv2d");
    nrt::Arguments kw;
    kw.keyword(f.name("weight"), w).keyword(f.name("bias"), b);
    kw.keyword(f.name("stride"), f.m_attr("stride")).keyword(f.name("padding"), f.m_attr("padding"));
    kw.keyword(f.name("dilation"), f.m_attr("dilation")).keyword(f.name("groups"), f.m_attr("groups"));
    return build_with_metadata(f, cls, kw, meta);
}

// --- shape layers -----------------------------------------------------------------------

py::object convert_flatten(const Frame &f) {
    py::object start = ir_axis(f, f.m_attr("start_dim"));
    py::object end = f.m_attr("end_dim");
    if (!nrt::compare_truth(end, 0, Py_GT)) end = py::int_(-1);
    py::object cls = f.ir_class("Flatten");
    nrt::Arguments kw;
    kw.keyword(f.name("start_dim"), start).keyword(f.name("end_dim"), end);
    return f.build(cls, kw);
}

py::object convert_identity(const Frame &f) {
    py::object cls = f.ir_class("Skip");
    nrt::Arguments kw;
    kw.keyword(f.name("skip_type"), py::str("passthrough"));
    return f.build(cls, kw);
}

py::object convert_upsample(const Frame &f) {
    py::object scale_factor = py::none();
    py::object size = py::none();
    py::object held_size = f.m_attr("size");
    if (!held_size.is_none()) {
        if (nrt::has_attr(held_size, f.name("__iter__"))) size = nrt::tuple_of(held_size);
        else size = py::make_tuple(held_size, held_size);
    } else if (!f.m_attr("scale_factor").is_none()) {
        Py_ssize_t rank = nrt::length(f.out_shape);
        if (rank >= 2) {
            py::object height = nrt::item(f.out_shape, rank - 2);
            py::object width = nrt::item(f.out_shape, rank - 1);
            size = py::make_tuple(height, width);
        } else {
            py::object sf = f.m_attr("scale_factor");
            if (nrt::has_attr(sf, f.name("__iter__")))
                scale_factor = nrt::int_of(nrt::item(sf, 0));
            else
                scale_factor = nrt::int_of(sf);
        }
    }
    py::object cls = f.ir_class("Upsample");
    nrt::Arguments kw;
    kw.keyword(f.name("scale_factor"), scale_factor).keyword(f.name("size"), size);
    kw.keyword(f.name("mode"), f.m_attr("mode"));
    py::object align = nrt::compare_truth(f.m_attr("mode"), py::str("bilinear"), Py_EQ) ? f.m_attr("align_corners")
                                                                                       : py::object(py::bool_(false));
    kw.keyword(f.name("align_corners"), align);
    return f.build(cls, kw);
}

// --- element-wise layers ----------------------------------------------------------------

py::object convert_relu(const Frame &f) {
    py::object cls = f.ir_class("ReLU");
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size).keyword(f.name("negative_slope"), py::float_(0.0));
    return f.build(cls, kw);
}

py::object convert_softmax(const Frame &f) {
    py::object cls = f.ir_class("Softmax");
    py::object dim = f.m_attr("dim");
    if (dim.is_none()) dim = py::int_(-1);
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size).keyword(f.name("dim"), dim);
    return f.build(cls, kw);
}

py::object convert_gelu(const Frame &f) {
    // getattr(m, "approximate", "none")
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

py::object convert_prelu(const Frame &f) {
    py::object weight = f.array(f.m_attr("weight"));
    py::object cls = f.ir_class("PReLU");
    nrt::Arguments kw;
    kw.keyword(f.name("features"), f.out_size).keyword(f.name("weight"), weight);
    return f.build(cls, kw);
}

// --- normalisation layers ---------------------------------------------------------------

py::object convert_layer_norm(const Frame &f) {
    py::object shape = f.m_attr("normalized_shape");
    if (!nrt::is_instance(shape, nrt::Builtin::Tuple)) shape = nrt::tuple_of(shape);
    py::object cls = f.ir_class("LayerNorm");
    py::object weight = f.m_attr("weight");
    weight = weight.is_none() ? filled(f, "ones", prod_int(f, shape)) : f.array(weight);
    py::object bias = f.m_attr("bias");
    bias = bias.is_none() ? filled(f, "zeros", prod_int(f, shape)) : f.array(bias);
    nrt::Arguments kw;
    kw.keyword(f.name("normalized_shape"), shape).keyword(f.name("weight"), weight).keyword(f.name("bias"), bias);
    kw.keyword(f.name("eps"), f.m_attr("eps"));
    return f.build(cls, kw);
}

// --- the rows that share a rule -------------------------------------------------------

py::object convert_max_pool2d(const Frame &f) { return pool(f, Pool::Max, "MaxPool2d"); }
py::object convert_avg_pool2d(const Frame &f) { return pool(f, Pool::Avg, "AvgPool2d"); }
py::object convert_leaky_relu(const Frame &f) { return elementwise(f, "ReLU", "negative_slope"); }
py::object convert_sigmoid(const Frame &f) { return elementwise(f, "Sigmoid"); }
py::object convert_tanh(const Frame &f) { return elementwise(f, "Tanh"); }
py::object convert_elu(const Frame &f) { return elementwise(f, "ELU", "alpha"); }
py::object convert_dropout(const Frame &f) { return elementwise(f, "Dropout", "p"); }
py::object convert_batch_norm1d(const Frame &f) { return batch_norm(f, "BatchNorm1d"); }
py::object convert_batch_norm2d(const Frame &f) { return batch_norm(f, "BatchNorm2d"); }

}  // namespace export_detail
}  // namespace graph_export
