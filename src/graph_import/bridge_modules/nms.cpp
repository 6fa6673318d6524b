// NMSModule: score filter and class-agnostic non-maximum suppression of
// detection rows, through torchvision.ops.nms when it imports and through the
// class's own greedy suppression (_nms_fallback) otherwise.
#include "graph_import/module.hpp"
#include "graph_import/bridge_modules/nms_kernel.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

namespace graph_import {

namespace {

// --- _nms_fallback ------------------------------------------------------------------

// The greedy loop in whole-tensor operations over `boxes` (already sorted by
// descending score); returns order[torch.tensor(keep, ...)]. Every tensor
// that the native loop does not take comes here.
py::object suppress_with_tensors(Call &c, py::handle boxes, py::handle order, py::handle iou_threshold) {
    py::object zeros = nrt::getattr(c.global("torch"), c.name("zeros"));
    py::object size = nrt::item(nrt::getattr(boxes, c.name("shape")), 0);
    py::object flag = nrt::getattr(c.global("torch"), c.name("bool"));
    py::object boxes_device = nrt::getattr(boxes, c.name("device"));
    py::object suppressed = nrt::call(zeros, {size}, {{c.name("dtype"), flag}, {c.name("device"), boxes_device}});
    py::list keep;
    Py_ssize_t count = nrt::index_of(nrt::item(nrt::getattr(boxes, c.name("shape")), 0));
    py::int_ zero(0), one(1), two(2), three(3);
    for (Py_ssize_t index = 0; index < count; ++index) {
        py::int_ i(index);
        if (nrt::truth(nrt::item(suppressed, i))) continue;
        nrt::list_append(keep, i);
        // The positions not yet suppressed, then those past i.
        py::object free = nrt::invert(suppressed);
        py::object where = nrt::getattr(c.global("torch"), c.name("where"));
        py::object remaining = nrt::item(nrt::call(where, {free}), 0);
        remaining = nrt::item(remaining, nrt::compare(remaining, i, Py_GT));
        if (!nrt::compare_truth(nrt::call_method(remaining, c.name("numel")), zero, Py_EQ)) {
            // torch.max(boxes[i, k], boxes[remaining, k]) and the same with torch.min
            auto extreme = [&](const char *name, py::handle k) {
                py::object fn = nrt::getattr(c.global("torch"), c.name(name));
                py::object a = nrt::item(boxes, py::make_tuple(i, k));
                py::object b = nrt::item(boxes, py::make_tuple(remaining, k));
                return nrt::call(fn, {a, b});
            };
            py::object xi1 = extreme("max", zero);
            py::object yi1 = extreme("max", one);
            py::object xi2 = extreme("min", two);
            py::object yi2 = extreme("min", three);
            // t.clamp(min=low)
            auto clamp_below = [&](py::handle t, py::handle low) {
                return nrt::call_method(t, c.name("clamp"), {}, {{c.name("min"), low}});
            };
            py::object width = clamp_below(nrt::subtract(xi2, xi1), zero);
            py::object height = clamp_below(nrt::subtract(yi2, yi1), zero);
            py::object inter = nrt::multiply(width, height);
            // (boxes[at, 2] - boxes[at, 0]) * (boxes[at, 3] - boxes[at, 1]) for the row index `at`
            auto area = [&](py::handle at) {
                py::object x2 = nrt::item(boxes, py::make_tuple(at, two));
                py::object w = nrt::subtract(x2, nrt::item(boxes, py::make_tuple(at, zero)));
                py::object y2 = nrt::item(boxes, py::make_tuple(at, three));
                py::object h = nrt::subtract(y2, nrt::item(boxes, py::make_tuple(at, one)));
                return nrt::multiply(w, h);
            };
            py::object area_i = area(i);
            py::object area_r = area(remaining);
            py::object denom = clamp_below(nrt::subtract(nrt::add(area_i, area_r), inter), py::float_(1e-7));
            py::object iou = nrt::true_divide(inter, denom);
            py::object drop = nrt::item(remaining, nrt::compare(iou, iou_threshold, Py_GT));
            nrt::set_item(suppressed, drop, Py_True);
        }
    }
    py::object tensor = nrt::getattr(c.global("torch"), c.name("tensor"));
    py::object long_type = nrt::getattr(c.global("torch"), c.name("long"));
    boxes_device = nrt::getattr(boxes, c.name("device"));
    py::object index = nrt::call(tensor, {keep}, {{c.name("dtype"), long_type}, {c.name("device"), boxes_device}});
    return nrt::item(order, index);
}

// `t`'s values as `rows` rows of `columns`, copied by the tensor library into
// a buffer made here: torch.frombuffer(buffer, dtype=dtype).view(rows,
// columns).copy_(t). The loop reads only this copy, so nothing that those
// calls run (a patched method, a __getitem__ that handed out a tensor it
// keeps, another thread) can move, free or resize the memory it reads.
// False when the size does not fit, or the buffer no longer holds the rows
// afterwards (then the tensor form runs).
template <typename T>
bool copy_rows(Call &c, py::handle torch, py::handle t, py::handle dtype, Py_ssize_t rows, Py_ssize_t columns,
               std::vector<T> &values) {
    Py_ssize_t count = 0, bytes = 0;
    if (__builtin_mul_overflow(rows, columns, &count) ||
        __builtin_mul_overflow(count, static_cast<Py_ssize_t>(sizeof(T)), &bytes))
        return false;
    // hot path: a zeroed buffer of our own, written by the tensor library
    // and read straight through its storage.
    py::object buffer = nrt::steal(PyByteArray_FromStringAndSize(nullptr, bytes));
    std::memset(PyByteArray_AS_STRING(buffer.ptr()), 0, static_cast<size_t>(bytes));
    py::object frombuffer = nrt::getattr(torch, c.name("frombuffer"));
    py::object flat = nrt::call(frombuffer, {buffer}, {{c.name("dtype"), dtype}});
    py::object grid = nrt::call_method(flat, c.name("view"), {py::int_(rows), py::int_(columns)});
    nrt::call_method(grid, c.name("copy_"), {t});
    // hot path: the buffer's size and bytes, once the copy is done.
    if (PyByteArray_GET_SIZE(buffer.ptr()) != bytes) return false;
    values.resize(static_cast<size_t>(count));
    std::memcpy(values.data(), PyByteArray_AS_STRING(buffer.ptr()), static_cast<size_t>(bytes));
    return true;
}

// The kept row positions of the boxes in `t` (n rows of `columns`), or false
// when they could not be copied.
template <typename T>
bool suppress_rows(Call &c, py::handle torch, py::handle t, py::handle dtype, Py_ssize_t n, Py_ssize_t columns,
                   py::handle iou_threshold, std::vector<int64_t> &keep) {
    std::vector<T> boxes;
    if (!copy_rows(c, torch, t, dtype, n, columns, boxes)) return false;
    // The declared kind made the threshold a float.
    double threshold = nrt::as_double(iou_threshold);
    keep.resize(static_cast<size_t>(n));
    // hot path: the interpreter released while the loop reads only memory of this call.
    struct Unlocked {
        PyThreadState *state = PyEval_SaveThread();
        ~Unlocked() { PyEval_RestoreThread(state); }
    } unlocked;
    // The tensor form compares a float32 IoU with the threshold cast to float32.
    keep.resize(nms_kernel::greedy_suppress(boxes.data(), static_cast<size_t>(n), static_cast<size_t>(columns),
                                            static_cast<T>(threshold), keep.data()));
    return true;
}

// When the sorted boxes and the order are plain strided CPU tensors that the
// native loop can take (float32 or float64 boxes of at least four columns, an
// int64 order of one index per box), returns the same kept indices as the
// tensor form; otherwise returns an empty handle.
py::object suppress_natively(Call &c, py::handle sorted, py::handle order, py::handle iou_threshold) {
    py::object torch = c.global("torch");
    py::object tensor_type = nrt::getattr(torch, c.name("Tensor"));
    if (!py::type::handle_of(sorted).is(tensor_type) || !py::type::handle_of(order).is(tensor_type))
        return py::object();
    py::object dtype = nrt::getattr(sorted, c.name("dtype"));
    bool is_float = dtype.is(nrt::getattr(torch, c.name("float32")));
    if (!is_float && !dtype.is(nrt::getattr(torch, c.name("float64")))) return py::object();
    py::object strided = nrt::getattr(torch, c.name("strided"));
    if (!nrt::getattr(sorted, c.name("layout")).is(strided) || !nrt::getattr(order, c.name("layout")).is(strided))
        return py::object();
    py::object order_dtype = nrt::getattr(order, c.name("dtype"));
    if (!order_dtype.is(nrt::getattr(torch, c.name("int64")))) return py::object();
    py::object cpu = py::str("cpu");
    py::handle type = c.name("type"), device = c.name("device");
    if (!nrt::compare_truth(nrt::getattr(nrt::getattr(sorted, device), type), cpu, Py_EQ) ||
        !nrt::compare_truth(nrt::getattr(nrt::getattr(order, device), type), cpu, Py_EQ))
        return py::object();
    // A negative view stores its values negated; leave those to the tensor form.
    if (nrt::truth(nrt::call_method(sorted, c.name("is_neg")))) return py::object();
    py::object box_shape = nrt::tuple_of(nrt::getattr(sorted, c.name("shape")));
    py::object order_shape = nrt::tuple_of(nrt::getattr(order, c.name("shape")));
    // hot path: the sizes as C integers, read from the exact tuples just made,
    // each conversion checked before the next one runs.
    if (PyTuple_GET_SIZE(box_shape.ptr()) != 2 || PyTuple_GET_SIZE(order_shape.ptr()) != 1) return py::object();
    auto extent = [](PyObject *value) {
        Py_ssize_t size = PyLong_AsSsize_t(value);
        if (size == -1 && PyErr_Occurred()) throw nrt::python_error();
        return size;
    };
    const Py_ssize_t n = extent(PyTuple_GET_ITEM(box_shape.ptr(), 0));
    const Py_ssize_t columns = extent(PyTuple_GET_ITEM(box_shape.ptr(), 1));
    const Py_ssize_t n_order = extent(PyTuple_GET_ITEM(order_shape.ptr(), 0));
    if (n < 0 || columns < 4 || n != n_order) return py::object();

    py::object int64 = nrt::getattr(torch, c.name("int64"));
    if (n == 0) {
        py::object empty = nrt::getattr(torch, c.name("empty"));
        return nrt::call(empty, {py::int_(0)}, {{c.name("dtype"), int64}});
    }
    std::vector<int64_t> keep;
    bool copied = is_float ? suppress_rows<float>(c, torch, sorted, dtype, n, columns, iou_threshold, keep)
                           : suppress_rows<double>(c, torch, sorted, dtype, n, columns, iou_threshold, keep);
    if (!copied) return py::object();
    // order[positions], as the tensor form ends, the positions in a buffer of their own.
    // hot path: the kept positions copied into a new bytearray in one step.
    py::object positions = nrt::steal(PyByteArray_FromStringAndSize(
        reinterpret_cast<const char *>(keep.data()), static_cast<Py_ssize_t>(keep.size() * sizeof(int64_t))));
    py::object frombuffer = nrt::getattr(torch, c.name("frombuffer"));
    py::object index = nrt::call(frombuffer, {positions}, {{c.name("dtype"), int64}});
    return nrt::item(order, index);
}

constexpr nrt::Param kNmsFallbackParams[] = {
    {"boxes", Kind::Any, false, "torch.Tensor"},
    {"scores", Kind::Any, false, "torch.Tensor"},
    {"iou_threshold", Kind::Float, false, "float"}};

py::object nms_fallback(Call &c) {
    constexpr size_t kBoxes = nrt::position(kNmsFallbackParams, "boxes");
    constexpr size_t kScores = nrt::position(kNmsFallbackParams, "scores");
    constexpr size_t kIouThreshold = nrt::position(kNmsFallbackParams, "iou_threshold");
    py::handle boxes = c[kBoxes], scores = c[kScores], iou_threshold = c[kIouThreshold];
    py::object argsort = nrt::getattr(c.global("torch"), c.name("argsort"));
    py::object order = nrt::call(argsort, {scores}, {{c.name("descending"), py::handle(Py_True)}});
    py::object sorted = nrt::item(boxes, order);
    py::object kept = suppress_natively(c, sorted, order, iou_threshold);
    if (kept) return kept;
    return suppress_with_tensors(c, sorted, order, iou_threshold);
}

// --- NMSModule ----------------------------------------------------------------------------

constexpr nrt::Param kNmsInitParams[] = {
    {"self"},
    {"score_threshold", Kind::Float, false, "float", 0.25},
    {"iou_threshold", Kind::Float, false, "float", 0.45},
    {"max_detections", Kind::Int, false, "int", 300}};

py::object nms_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kNmsInitParams, "self");
    constexpr size_t kScoreThreshold = nrt::position(kNmsInitParams, "score_threshold");
    constexpr size_t kIouThreshold = nrt::position(kNmsInitParams, "iou_threshold");
    constexpr size_t kMaxDetections = nrt::position(kNmsInitParams, "max_detections");
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    // The declared kinds have already made the thresholds floats and the cap an int.
    nrt::setattr(self, c.name("score_threshold"), c[kScoreThreshold]);
    nrt::setattr(self, c.name("iou_threshold"), c[kIouThreshold]);
    nrt::setattr(self, c.name("max_detections"), nrt::int_of(c[kMaxDetections]));
    return py::none();
}

constexpr nrt::Param kNmsForwardParams[] = {{"self"}, {"detections", Kind::Any, false, "torch.Tensor"}};

py::object nms_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kNmsForwardParams, "self");
    constexpr size_t kDetections = nrt::position(kNmsForwardParams, "detections");
    py::handle self = c[kSelf];
    py::object detections = py::reinterpret_borrow<py::object>(c[kDetections]);
    py::handle shape = c.name("shape");
    bool bad = nrt::compare_truth(nrt::getattr(detections, c.name("ndim")), 2, Py_NE);
    if (!bad) bad = nrt::compare_truth(nrt::item(nrt::getattr(detections, shape), 1), 5, Py_LT);
    if (bad) {
        py::object got = nrt::shape_tuple(detections);
        nrt::raise(PyExc_ValueError, nrt::format("NMS expects (N, >=5), got {}", {got}));
    }
    if (nrt::compare_truth(nrt::item(nrt::getattr(detections, shape), 0), 0, Py_EQ)) return detections;

    // rows[:, k]
    py::object all = nrt::slice(py::handle(), py::handle());
    auto column = [&](py::handle rows, py::handle k) { return nrt::item(rows, py::make_tuple(all, k)); };
    py::object obj = column(detections, py::int_(4));
    py::object cls_max;
    if (nrt::compare_truth(nrt::item(nrt::getattr(detections, shape), 1), 5, Py_GT)) {
        py::object classes = column(detections, nrt::slice(py::int_(5), py::handle()));
        py::object best = nrt::call_method(classes, c.name("max"), {}, {{c.name("dim"), py::int_(1)}});
        cls_max = nrt::getattr(best, c.name("values"));
    } else {
        cls_max = nrt::call(nrt::getattr(c.global("torch"), c.name("ones_like")), {obj});
    }
    py::object scores = nrt::multiply(obj, cls_max);

    py::object mask = nrt::compare(scores, c.self_attr(self, "score_threshold"), Py_GE);
    detections = nrt::item(detections, mask);
    scores = nrt::item(scores, mask);
    if (nrt::compare_truth(nrt::item(nrt::getattr(detections, shape), 0), 0, Py_EQ)) return detections;

    py::object boxes_cxcywh = column(detections, nrt::slice(py::handle(), py::int_(4)));
    py::object cx = column(boxes_cxcywh, py::int_(0));
    py::object cy = column(boxes_cxcywh, py::int_(1));
    py::object w = column(boxes_cxcywh, py::int_(2));
    py::object h = column(boxes_cxcywh, py::int_(3));
    py::object half = py::float_(0.5);
    py::object x1 = nrt::subtract(cx, nrt::multiply(w, half));
    py::object y1 = nrt::subtract(cy, nrt::multiply(h, half));
    py::object x2 = nrt::add(cx, nrt::multiply(w, half));
    py::object y2 = nrt::add(cy, nrt::multiply(h, half));
    py::object stack = nrt::getattr(c.global("torch"), c.name("stack"));
    py::object boxes_xyxy = nrt::call(stack, {py::make_tuple(x1, y1, x2, y2)}, {{c.name("dim"), py::int_(1)}});

    // try: keep = torchvision.ops.nms(...)
    // except ImportError: keep = self._nms_fallback(...)
    // The fallback runs while the ImportError is being handled, so an error it
    // raises carries that ImportError as its __context__.
    py::object keep;
    nrt::try_except(
        [&] {
            py::object tv_nms = nrt::import_from(c.module(), "torchvision.ops", "nms", 0, false);
            py::object threshold = c.self_attr(self, "iou_threshold");
            keep = nrt::call(tv_nms, {boxes_xyxy, scores, threshold});
        },
        PyExc_ImportError,
        [&](const nrt::PendingError &) {
            py::object fallback = nrt::getattr(self, c.name("_nms_fallback"));
            py::object threshold = c.self_attr(self, "iou_threshold");
            keep = nrt::call(fallback, {boxes_xyxy, scores, threshold});
        });

    py::object cap = c.self_attr(self, "max_detections");
    if (nrt::compare_truth(cap, 0, Py_GT))
        keep = nrt::item(keep, nrt::slice(py::handle(), c.self_attr(self, "max_detections")));
    return nrt::item(detections, keep);
}

const nrt::FunctionSpec kInit{"__init__", nullptr, kNmsInitParams, "None", nms_init};

const nrt::FunctionSpec kForward{
    "forward",
    "Filter detection rows by score and suppress overlapping boxes.\n\n"
    "``detections`` is (N, C) with C >= 5: cx, cy, w, h, objectness, then one\n"
    "score per class. The score of a row is its objectness times its best class\n"
    "score (the objectness alone without class columns). Returns the kept rows\n"
    "unchanged, by descending score, at most ``max_detections`` of them when\n"
    "that is positive.",
    kNmsForwardParams, "torch.Tensor", nms_forward};

const nrt::FunctionSpec kFallback{
    "_nms_fallback",
    "Greedy IoU suppression of (K, 4) x1, y1, x2, y2 boxes.\n\n"
    "Returns the int64 indices of the kept boxes by descending score; a box is\n"
    "dropped when its IoU with a kept, higher-scored box exceeds\n"
    "``iou_threshold``.",
    kNmsFallbackParams, "torch.Tensor", nms_fallback};

}  // namespace

void define_nms(PyObject *module) {
    define_module_class(module, "NMSModule",
                        "Executable NMS: score filter and class-agnostic IoU suppression.\n\n"
                        "Uses ``torchvision.ops.nms`` when torchvision can be imported and\n"
                        "the greedy ``_nms_fallback`` otherwise.",
                        &kInit, &kForward, &kFallback);
}

}  // namespace graph_import
