// The box decoders: DFLDecodeModule (bin distributions to distances) and
// Dist2BBoxModule (distances to centre-size boxes in pixels).
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

// --- DFLDecodeModule -------------------------------------------------------------

constexpr nrt::Param kDflInitParams[] = {
    {"self"},
    {"reg_max", Kind::Int, false, "int"},
    {"dfl_weights", Kind::Any, false, "np.ndarray"}};

// The base __init__ has to run first, since a torch module accepts buffers only after it has set
// up its tables. The weights are checked against reg_max before they are registered: reg_max 16
// needs shape (16,), and (16, 1) or (17,) raises ValueError.
py::object dfl_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kDflInitParams, "self");
    constexpr size_t kRegMax = nrt::position(kDflInitParams, "reg_max");
    constexpr size_t kDflWeights = nrt::position(kDflInitParams, "dfl_weights");
    py::handle self = c[kSelf], weights = c[kDflWeights];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    nrt::setattr(self, c.name("reg_max"), nrt::int_of(c[kRegMax]));
    bool bad = nrt::compare_truth(nrt::getattr(weights, c.name("ndim")), 1, Py_NE);
    // Read the length only when ndim is 1: a 0-d array has an empty shape, and indexing it would
    // raise IndexError in place of the ValueError below.
    if (!bad) {
        py::object length = nrt::int_of(nrt::item(nrt::getattr(weights, c.name("shape")), 0));
        bad = nrt::compare_truth(length, c.self_attr(self, "reg_max"), Py_NE);
    }
    if (bad) {
        py::object reg_max = c.self_attr(self, "reg_max");
        py::object shape = nrt::getattr(weights, c.name("shape"));
        nrt::raise(PyExc_ValueError, nrt::format("dfl_weights must be 1D with length {}, got {}", {reg_max, shape}));
    }
    // As a buffer the weights follow the module through to() and state_dict() but are not trained.
    // The stored tensor is float32 whatever dtype came in.
    register_float32_buffer(c, self, "dfl_weights", weights);
    return py::none();
}

// probs = torch.softmax(x, dim=axis)
// (probs * weights.view(1, 1, self.reg_max, 1)).sum(dim=axis)   (axis 2)
// (probs * weights.view(1, self.reg_max, 1)).sum(dim=axis)      (axis 1)
py::object expectation(Call &c, py::handle self, py::handle x, py::handle weights, long axis) {
    // Softmax turns the reg_max logits of one side into probabilities, and the weighted sum gives
    // their mean bin value. With weights 0, 1, 2, 3 and probabilities 0.1, 0.2, 0.3, 0.4 the
    // distance is 0.2 + 0.6 + 1.2 = 2.0. The sum drops the bin axis, so (B, 4, reg_max, A) becomes
    // (B, 4, A).
    py::object softmax = nrt::getattr(c.global("torch"), c.name("softmax"));
    py::object dim = py::int_(axis);
    py::object probs = nrt::call(softmax, {x}, {{c.name("dim"), dim}});
    py::object view = nrt::getattr(weights, c.name("view"));
    py::object reg_max = c.self_attr(self, "reg_max");
    py::object one = py::int_(1);
    // The view must put reg_max on the same axis as the softmax, with ones elsewhere so that it
    // broadcasts: four dimensions for batched input, three for unbatched.
    py::object bins = axis == 2 ? nrt::call(view, {one, one, reg_max, one}) : nrt::call(view, {one, reg_max, one});
    py::object product = nrt::multiply(probs, bins);
    return nrt::call_method(product, c.name("sum"), {}, {{c.name("dim"), dim}});
}

constexpr nrt::Param kDflForwardParams[] = {{"self"}, {"logits", Kind::Any, false, "torch.Tensor"}};

// The three input ranks differ only in how they are reshaped to a bin axis before expectation, and
// in the 4D case in restoring the grid afterwards. Rank and channel count are checked first, so a
// wrong layout raises a ValueError that names the shape or the counts rather than a reshape error.
py::object dfl_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kDflForwardParams, "self");
    constexpr size_t kLogits = nrt::position(kDflForwardParams, "logits");
    py::handle self = c[kSelf];
    py::handle logits = c[kLogits];
    py::object ndim = nrt::getattr(logits, c.name("ndim"));
    if (!nrt::contains(py::make_tuple(2, 3, 4), ndim)) {
        py::object shape = nrt::shape_tuple(logits);
        nrt::raise(PyExc_ValueError, nrt::format("DFLDecode expects 2D/3D/4D tensor, got shape {}", {shape}));
    }
    // Batched input has its channels in dimension 1 and (C, A) input in dimension 0. For reg_max
    // 16 that dimension must be 4 * 16 = 64.
    bool deep = nrt::compare_truth(nrt::getattr(logits, c.name("ndim")), 3, Py_GE);
    py::object channels = nrt::int_of(nrt::item(nrt::getattr(logits, c.name("shape")), deep ? 1 : 0));
    py::object expected = nrt::multiply(py::int_(4), c.self_attr(self, "reg_max"));
    if (nrt::compare_truth(channels, expected, Py_NE))
        nrt::raise(PyExc_ValueError, nrt::format("DFLDecode expects {} channels, got {}", {expected, channels}));
    // Matching the dtype of the logits keeps half-precision input from being promoted to float32
    // by the multiplication. Only the dtype is passed, so the module and its input must already be
    // on the same device.
    py::object to = nrt::getattr(c.self_attr(self, "dfl_weights"), c.name("to"));
    py::object dtype = nrt::getattr(logits, c.name("dtype"));
    py::object weights = nrt::call(to, {}, {{c.name("dtype"), dtype}});

    py::object rank = nrt::getattr(logits, c.name("ndim"));
    py::object four = py::int_(4);
    if (nrt::compare_truth(rank, 4, Py_EQ)) {
        py::object shape = nrt::getattr(logits, c.name("shape"));
        py::object b = nrt::item(shape, 0), h = nrt::item(shape, 2), w = nrt::item(shape, 3);
        py::object reshape = nrt::getattr(logits, c.name("reshape"));
        py::object reg_max = c.self_attr(self, "reg_max");
        py::object cells = nrt::multiply(h, w);
        // Channels are side-major: with reg_max 16, channel 18 is side 1, bin 2. Splitting C into
        // (4, reg_max) in that order is what makes the reshape right; (reg_max, 4) would mix the
        // sides. The grid is flattened to h * w cells here, so (2, 64, 80, 80) becomes (2, 4, 16,
        // 6400).
        py::object x = nrt::call(reshape, {b, four, reg_max, cells});
        py::object out = expectation(c, self, x, weights, 2);
        // The flattening kept row-major cell order, so this reshape puts each cell back in its
        // place: (2, 4, 6400) becomes (2, 4, 80, 80).
        return nrt::call_method(out, c.name("reshape"), {b, four, h, w});
    }
    if (nrt::compare_truth(rank, 3, Py_EQ)) {
        py::object shape = nrt::getattr(logits, c.name("shape"));
        py::object b = nrt::item(shape, 0), a = nrt::item(shape, 2);
        py::object reshape = nrt::getattr(logits, c.name("reshape"));
        py::object reg_max = c.self_attr(self, "reg_max");
        // The anchors are one axis already, so (2, 64, 8400) becomes (2, 4, 16, 8400) and the
        // expectation (2, 4, 8400) is the result as it stands.
        py::object x = nrt::call(reshape, {b, four, reg_max, a});
        return expectation(c, self, x, weights, 2);
    }
    py::object anchors = nrt::item(nrt::getattr(logits, c.name("shape")), -1);
    py::object reshape = nrt::getattr(logits, c.name("reshape"));
    py::object reg_max = c.self_attr(self, "reg_max");
    // Without a batch axis the bins sit on axis 1: (64, 8400) becomes (4, 16, 8400) and then (4,
    // 8400).
    py::object x = nrt::call(reshape, {four, reg_max, anchors});
    return expectation(c, self, x, weights, 1);
}

const nrt::FunctionSpec kDflInit{"__init__", nullptr, kDflInitParams, nullptr, dfl_init};

const nrt::FunctionSpec kDflForward{
    "forward",
    "Decode side-major bin logits (4 * reg_max channels) into four distances.\n\n"
    "Accepts (B, C, H, W), (B, C, A) or (C, A) input and returns (B, 4, H, W),\n"
    "(B, 4, A) or (4, A) respectively.",
    kDflForwardParams, "torch.Tensor", dfl_forward};

// --- Dist2BBoxModule ---------------------------------------------------------------

constexpr nrt::Param kDist2BBoxInitParams[] = {{"self"}, {"stride", Kind::Int, false, "int"}};

// The stride is the factor from feature-map cells to pixels that forward applies to centres and
// sizes alike.
py::object dist2bbox_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kDist2BBoxInitParams, "self");
    constexpr size_t kStride = nrt::position(kDist2BBoxInitParams, "stride");
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    nrt::setattr(self, c.name("stride"), nrt::int_of(c[kStride]));
    return py::none();
}

// t.view(1, H, W).expand(B, -1, -1)
py::object broadcast_grid(Call &c, py::handle grid, py::handle b, py::handle h, py::handle w) {
    // expand repeats the grid over the batch without copying it, so the batch entries share memory
    // and the result must not be written in place. The -1 entries keep H and W as they are.
    py::object view = nrt::call_method(grid, c.name("view"), {py::int_(1), h, w});
    py::object rest = py::int_(-1);
    return nrt::call_method(view, c.name("expand"), {b, rest, rest});
}

// anchor.to(device=distances.device, dtype=distances.dtype)
py::object as_anchor(Call &c, py::handle anchor, py::handle distances) {
    // Caller anchors may be on another device or in another dtype; converting them first lets the
    // later sums with the distances run and keep the dtype of the distances.
    py::object to = nrt::getattr(anchor, c.name("to"));
    py::object device = nrt::getattr(distances, c.name("device"));
    py::object dtype = nrt::getattr(distances, c.name("dtype"));
    return nrt::call(to, {}, {{c.name("device"), device}, {c.name("dtype"), dtype}});
}

// torch.arange(n, device=distances.device, dtype=distances.dtype)
py::object grid_range(Call &c, py::handle n, py::handle distances) {
    py::object arange = nrt::getattr(c.global("torch"), c.name("arange"));
    py::object device = nrt::getattr(distances, c.name("device"));
    py::object dtype = nrt::getattr(distances, c.name("dtype"));
    return nrt::call(arange, {n}, {{c.name("device"), device}, {c.name("dtype"), dtype}});
}

// t.unsqueeze(0) if t.ndim == 2 else t
py::object batched(Call &c, py::object anchor) {
    // An (H, W) anchor becomes (1, H, W). Other ranks pass through unchanged and are judged by the
    // shape check in the caller.
    if (!nrt::compare_truth(nrt::getattr(anchor, c.name("ndim")), 2, Py_EQ)) return anchor;
    return nrt::call_method(anchor, c.name("unsqueeze"), {py::int_(0)});
}

constexpr nrt::Param kDist2BBoxForwardParams[] = {
    {"self"},
    {"distances", Kind::Any, false, "torch.Tensor"},
    {"anchor_x", Kind::Any, false, "Optional[torch.Tensor]", nrt::None},
    {"anchor_y", Kind::Any, false, "Optional[torch.Tensor]", nrt::None}};

// Distances and anchors are in cells until the last multiplication. For an anchor at x = 5 with
// left 1, right 3 and stride 8, the edges are 4 and 8, the centre is 6 * 8 = 48 and the width 4 *
// 8 = 32.
py::object dist2bbox_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kDist2BBoxForwardParams, "self");
    constexpr size_t kDistances = nrt::position(kDist2BBoxForwardParams, "distances");
    constexpr size_t kAnchorX = nrt::position(kDist2BBoxForwardParams, "anchor_x");
    constexpr size_t kAnchorY = nrt::position(kDist2BBoxForwardParams, "anchor_y");
    py::handle self = c[kSelf];
    py::handle distances = c[kDistances];
    py::handle anchor_x = c[kAnchorX], anchor_y = c[kAnchorY];
    bool bad = nrt::compare_truth(nrt::getattr(distances, c.name("ndim")), 4, Py_NE);
    // The channel count is read only for 4D input, so lower ranks reach the ValueError below
    // instead of failing on the index.
    if (!bad) bad = nrt::compare_truth(nrt::int_of(nrt::item(nrt::getattr(distances, c.name("shape")), 1)), 4, Py_NE);
    if (bad) {
        py::object shape = nrt::shape_tuple(distances);
        nrt::raise(PyExc_ValueError, nrt::format("Dist2BBox expects tensor of shape [B,4,H,W], got {}", {shape}));
    }
    py::object shape = nrt::getattr(distances, c.name("shape"));
    py::object b = nrt::item(shape, 0), h = nrt::item(shape, 2), w = nrt::item(shape, 3);

    py::object ax, ay;
    // One anchor alone is not used: if either is None, both come from the grid.
    if (anchor_x.is_none() || anchor_y.is_none()) {
        // rows, cols = arange(h, ...), arange(w, ...)
        // yy, xx = torch.meshgrid(rows, cols, indexing="ij")
        py::object rows = grid_range(c, h, distances);
        py::object cols = grid_range(c, w, distances);
        py::object meshgrid = nrt::getattr(c.global("torch"), c.name("meshgrid"));
        py::object grids = nrt::call(meshgrid, {rows, cols}, {{c.name("indexing"), py::str("ij")}});
        // With "ij" indexing the first grid varies along the rows, so it is y. For h = 2 and w =
        // 3, yy is [[0, 0, 0], [1, 1, 1]] and xx is [[0, 1, 2], [0, 1, 2]]; swapping the names
        // would transpose the boxes.
        auto [yy, xx] = nrt::unpack_pair(grids);
        ax = broadcast_grid(c, xx, b, h, w);
        ay = broadcast_grid(c, yy, b, h, w);
    } else {
        ax = as_anchor(c, anchor_x, distances);
        ay = as_anchor(c, anchor_y, distances);
        ax = batched(c, std::move(ax));
        ay = batched(c, std::move(ay));
        py::object want = py::make_tuple(b, h, w);
        // The shape must equal (b, h, w) exactly, with no broadcasting over the batch: an (H, W)
        // anchor, now (1, H, W), passes only when b is 1. torch.Size is a tuple, so it compares
        // directly with want.
        bool mismatch = nrt::compare_truth(nrt::getattr(ax, c.name("shape")), want, Py_NE);
        if (!mismatch) mismatch = nrt::compare_truth(nrt::getattr(ay, c.name("shape")), want, Py_NE);
        if (mismatch) {
            py::object ax_shape = nrt::shape_tuple(ax);
            py::object ay_shape = nrt::shape_tuple(ay);
            nrt::raise(PyExc_ValueError, nrt::format("anchor_x/anchor_y must have shape {}, got {} and {}",
                                                     {want, ax_shape, ay_shape}));
        }
    }

    // distances[:, k]
    py::object all = nrt::slice(py::handle(), py::handle());
    // Indexing with an integer drops the channel axis, which leaves (B, H, W), the shape of ax and
    // ay.
    auto side = [&](long k) { return nrt::item(distances, py::make_tuple(all, k)); };
    py::object l = side(0), t = side(1), r = side(2), btm = side(3);
    py::object x1 = nrt::subtract(ax, l);
    py::object y1 = nrt::subtract(ay, t);
    py::object x2 = nrt::add(ax, r);
    py::object y2 = nrt::add(ay, btm);
    py::object half = py::float_(0.5);
    // Left to right, with self.stride read where the expression reaches it.
    auto times_stride = [&](py::object value) { return nrt::multiply(value, c.self_attr(self, "stride")); };
    py::object cx = times_stride(nrt::multiply(nrt::add(x1, x2), half));
    py::object cy = times_stride(nrt::multiply(nrt::add(y1, y2), half));
    py::object bw = times_stride(nrt::subtract(x2, x1));
    py::object bh = times_stride(nrt::subtract(y2, y1));
    py::object stack = nrt::getattr(c.global("torch"), c.name("stack"));
    // Stacking on a new axis 1 restores (B, 4, H, W), with the channels now cx, cy, w, h.
    return nrt::call(stack, {py::make_tuple(cx, cy, bw, bh)}, {{c.name("dim"), py::int_(1)}});
}

const nrt::FunctionSpec kDist2BBoxInit{"__init__", nullptr, kDist2BBoxInitParams, nullptr, dist2bbox_init};

const nrt::FunctionSpec kDist2BBoxForward{
    "forward",
    "Turn (left, top, right, bottom) cell distances into (cx, cy, w, h) pixel boxes.\n\n"
    "Without both anchors the cell indices of the feature map are the anchor\n"
    "points (x = column, y = row).",
    kDist2BBoxForwardParams, "torch.Tensor", dist2bbox_forward};

}  // namespace

// The two specs are passed by address; they are namespace-scope constants, so the pointers stay
// valid after this returns.
void define_dfl_decode(PyObject *module) {
    define_module_class(module, "DFLDecodeModule", "Vectorized DFL decoder: softmax over bins + weighted expectation.",
                        &kDflInit, &kDflForward);
}

void define_dist2bbox(PyObject *module) {
    define_module_class(module, "Dist2BBoxModule", "Vectorized distance-to-box decoder in pixel coordinates.",
                        &kDist2BBoxInit, &kDist2BBoxForward);
}

}  // namespace graph_import
