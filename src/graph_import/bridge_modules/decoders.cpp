// The box decoders: DFLDecodeModule (bin distributions to distances) and
// Dist2BBoxModule (distances to centre-size boxes in pixels).
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

py::object get(Call &c, py::handle obj, const char *name) {
    return nrt::steal(PyObject_GetAttr(obj.ptr(), c.name(name).ptr()));
}

py::object mul(py::handle a, py::handle b) { return nrt::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return nrt::steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return nrt::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

// --- DFLDecodeModule -------------------------------------------------------------

py::object dfl_init(Call &c) {
    py::handle self = c[0];
    py::handle weights = c[2];
    nrt::super_of(c, self).attr("__init__")();
    self.attr(c.name("reg_max")) = nrt::int_of(c[1]);
    bool bad = differs(get(c, weights, "ndim"), 1);
    if (!bad) {
        py::object length = nrt::int_of(item(get(c, weights, "shape"), 0));
        bad = differs(length, c.self_attr(self, "reg_max"));
    }
    if (bad) {
        py::object reg_max = c.self_attr(self, "reg_max");
        py::object shape = get(c, weights, "shape");
        nrt::raise(PyExc_ValueError, py::str("dfl_weights must be 1D with length {}, got {}").format(reg_max, shape));
    }
    // A float32 array is wrapped as it is, so the buffer shares its storage.
    py::object register_buffer = get(c, self, "register_buffer");
    py::object from_numpy = get(c, c.global("torch"), "from_numpy");
    py::object astype = get(c, weights, "astype");
    py::object as_float32 = astype(get(c, c.global("np"), "float32"), py::arg("copy") = false);
    register_buffer(c.name("dfl_weights"), from_numpy(as_float32));
    return py::none();
}

// probs = torch.softmax(x, dim=axis)
// (probs * weights.view(1, 1, self.reg_max, 1)).sum(dim=axis)   (axis 2)
// (probs * weights.view(1, self.reg_max, 1)).sum(dim=axis)      (axis 1)
py::object expectation(Call &c, py::handle self, py::handle x, py::handle weights, int axis) {
    py::object probs = get(c, c.global("torch"), "softmax")(x, py::arg("dim") = axis);
    py::object view = get(c, weights, "view");
    py::object bins = axis == 2 ? view(1, 1, c.self_attr(self, "reg_max"), 1) : view(1, c.self_attr(self, "reg_max"), 1);
    return get(c, mul(probs, bins), "sum")(py::arg("dim") = axis);
}

py::object dfl_forward(Call &c) {
    py::handle self = c[0];
    py::handle logits = c[1];
    py::object ndim = get(c, logits, "ndim");
    int rank_ok = PySequence_Contains(py::make_tuple(2, 3, 4).ptr(), ndim.ptr());
    nrt::check_int(rank_ok);
    if (!rank_ok)
        nrt::raise(PyExc_ValueError,
                   py::str("DFLDecode expects 2D/3D/4D tensor, got shape {}").format(nrt::shape_tuple(logits)));
    py::object ge3 = nrt::steal(PyObject_RichCompare(get(c, logits, "ndim").ptr(), py::int_(3).ptr(), Py_GE));
    int deep = PyObject_IsTrue(ge3.ptr());
    nrt::check_int(deep);
    py::object channels = nrt::int_of(item(get(c, logits, "shape"), deep ? 1 : 0));
    py::object expected = mul(py::int_(4), c.self_attr(self, "reg_max"));
    if (differs(channels, expected))
        nrt::raise(PyExc_ValueError, py::str("DFLDecode expects {} channels, got {}").format(expected, channels));
    py::object weights =
        get(c, c.self_attr(self, "dfl_weights"), "to")(py::arg("dtype") = get(c, logits, "dtype"));

    py::object rank = get(c, logits, "ndim");
    if (equals(rank, 4)) {
        py::object shape = get(c, logits, "shape");
        py::object b = item(shape, 0), h = item(shape, 2), w = item(shape, 3);
        py::object reshape = get(c, logits, "reshape");
        py::object reg_max = c.self_attr(self, "reg_max");
        py::object x = reshape(b, 4, reg_max, mul(h, w));
        py::object out = expectation(c, self, x, weights, 2);
        return get(c, out, "reshape")(b, 4, h, w);
    }
    if (equals(rank, 3)) {
        py::object shape = get(c, logits, "shape");
        py::object b = item(shape, 0), a = item(shape, 2);
        py::object reshape = get(c, logits, "reshape");
        py::object x = reshape(b, 4, c.self_attr(self, "reg_max"), a);
        return expectation(c, self, x, weights, 2);
    }
    py::object anchors = item(get(c, logits, "shape"), -1);
    py::object reshape = get(c, logits, "reshape");
    py::object x = reshape(4, c.self_attr(self, "reg_max"), anchors);
    return expectation(c, self, x, weights, 1);
}

const nrt::FunctionSpec kDflInit{
    "__init__", nullptr,
    {{"self"}, {"reg_max", Kind::Int, false, "int"}, {"dfl_weights", Kind::Any, false, "np.ndarray"}},
    nullptr, dfl_init};

const nrt::FunctionSpec kDflForward{
    "forward",
    "Decode side-major bin logits (4 * reg_max channels) into four distances.\n\n"
    "Accepts (B, C, H, W), (B, C, A) or (C, A) input and returns (B, 4, H, W),\n"
    "(B, 4, A) or (4, A) respectively.",
    {{"self"}, {"logits", Kind::Any, false, "torch.Tensor"}},
    "torch.Tensor", dfl_forward};

// --- Dist2BBoxModule ---------------------------------------------------------------

py::object dist2bbox_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    self.attr(c.name("stride")) = nrt::int_of(c[1]);
    return py::none();
}

// t.view(1, H, W).expand(B, -1, -1)
py::object broadcast_grid(Call &c, py::handle grid, py::handle b, py::handle h, py::handle w) {
    py::object view = get(c, grid, "view")(1, h, w);
    return get(c, view, "expand")(b, -1, -1);
}

// anchor.to(device=distances.device, dtype=distances.dtype)
py::object as_anchor(Call &c, py::handle anchor, py::handle distances) {
    py::object to = get(c, anchor, "to");
    py::object device = get(c, distances, "device");
    return to(py::arg("device") = device, py::arg("dtype") = get(c, distances, "dtype"));
}

py::object dist2bbox_forward(Call &c) {
    py::handle self = c[0];
    py::handle distances = c[1];
    py::handle anchor_x = c[2], anchor_y = c[3];
    bool bad = differs(get(c, distances, "ndim"), 4);
    if (!bad) bad = differs(nrt::int_of(item(get(c, distances, "shape"), 1)), 4);
    if (bad)
        nrt::raise(PyExc_ValueError, py::str("Dist2BBox expects tensor of shape [B,4,H,W], got {}")
                                         .format(nrt::shape_tuple(distances)));
    py::object shape = get(c, distances, "shape");
    py::object b = item(shape, 0), h = item(shape, 2), w = item(shape, 3);

    py::object ax, ay;
    if (anchor_x.is_none() || anchor_y.is_none()) {
        py::object torch = c.global("torch");
        py::object arange = get(c, torch, "arange");
        py::object device = get(c, distances, "device");
        py::object rows = arange(h, py::arg("device") = device, py::arg("dtype") = get(c, distances, "dtype"));
        arange = get(c, torch, "arange");
        device = get(c, distances, "device");
        py::object cols = arange(w, py::arg("device") = device, py::arg("dtype") = get(c, distances, "dtype"));
        py::object grids = get(c, c.global("torch"), "meshgrid")(rows, cols, py::arg("indexing") = "ij");
        py::object yy, xx;
        std::tie(yy, xx) = nrt::unpack_pair(grids);
        ax = broadcast_grid(c, xx, b, h, w);
        ay = broadcast_grid(c, yy, b, h, w);
    } else {
        ax = as_anchor(c, anchor_x, distances);
        ay = as_anchor(c, anchor_y, distances);
        if (equals(get(c, ax, "ndim"), 2)) ax = get(c, ax, "unsqueeze")(0);
        if (equals(get(c, ay, "ndim"), 2)) ay = get(c, ay, "unsqueeze")(0);
        py::object want = py::make_tuple(b, h, w);
        bool mismatch = differs(get(c, ax, "shape"), want);
        if (!mismatch) mismatch = differs(get(c, ay, "shape"), want);
        if (mismatch)
            nrt::raise(PyExc_ValueError, py::str("anchor_x/anchor_y must have shape {}, got {} and {}")
                                             .format(want, nrt::shape_tuple(ax), nrt::shape_tuple(ay)));
    }

    // distances[:, k]
    py::object all = nrt::steal(PySlice_New(nullptr, nullptr, nullptr));
    auto side = [&](long k) {
        return nrt::steal(PyObject_GetItem(distances.ptr(), py::make_tuple(all, k).ptr()));
    };
    py::object l = side(0), t = side(1), r = side(2), btm = side(3);
    py::object x1 = sub(ax, l);
    py::object y1 = sub(ay, t);
    py::object x2 = add(ax, r);
    py::object y2 = add(ay, btm);
    py::object half = py::float_(0.5);
    // Left to right, with self.stride read where the expression reaches it.
    auto times_stride = [&](py::object value) { return mul(value, c.self_attr(self, "stride")); };
    py::object cx = times_stride(mul(add(x1, x2), half));
    py::object cy = times_stride(mul(add(y1, y2), half));
    py::object bw = times_stride(sub(x2, x1));
    py::object bh = times_stride(sub(y2, y1));
    return get(c, c.global("torch"), "stack")(py::make_tuple(cx, cy, bw, bh), py::arg("dim") = 1);
}

const nrt::FunctionSpec kDist2BBoxInit{
    "__init__", nullptr, {{"self"}, {"stride", Kind::Int, false, "int"}}, nullptr, dist2bbox_init};

const nrt::FunctionSpec kDist2BBoxForward{
    "forward",
    "Turn (left, top, right, bottom) cell distances into (cx, cy, w, h) pixel boxes.\n\n"
    "Without both anchors the cell indices of the feature map are the anchor\n"
    "points (x = column, y = row).",
    {{"self"},
     {"distances", Kind::Any, false, "torch.Tensor"},
     {"anchor_x", Kind::Any, false, "Optional[torch.Tensor]", nrt::None},
     {"anchor_y", Kind::Any, false, "Optional[torch.Tensor]", nrt::None}},
    "torch.Tensor", dist2bbox_forward};

}  // namespace

void define_dfl_decode(PyObject *module) {
    nrt::ClassBuilder cls(module, "DFLDecodeModule", py::make_tuple(module_base(module)),
                          "Vectorized DFL decoder: softmax over bins + weighted expectation.");
    cls.method(&kDflInit);
    cls.method(&kDflForward);
    nrt::set_global(module, "DFLDecodeModule", cls.build());
}

void define_dist2bbox(PyObject *module) {
    nrt::ClassBuilder cls(module, "Dist2BBoxModule", py::make_tuple(module_base(module)),
                          "Vectorized distance-to-box decoder in pixel coordinates.");
    cls.method(&kDist2BBoxInit);
    cls.method(&kDist2BBoxForward);
    nrt::set_global(module, "Dist2BBoxModule", cls.build());
}

}  // namespace graph_import
