// NMSModule: score filter and class-agnostic non-maximum suppression of
// detection rows, through torchvision.ops.nms when it imports and through the
// class's own greedy suppression (_nms_fallback) otherwise.
#include "graph_import/module.hpp"
#include "graph_import/bridge_modules/nms_kernel.hpp"

#include <cstdint>
#include <memory>

namespace graph_import {

namespace {

py::object get(Call &c, py::handle obj, const char *name) {
    return nrt::steal(PyObject_GetAttr(obj.ptr(), c.name(name).ptr()));
}

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    nrt::check_int(result);
    return result != 0;
}

// `a <op> b` as an expression: the object the comparison returns.
py::object cmp(py::handle a, py::handle b, int op) { return nrt::steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

py::object item(py::handle obj, py::handle index) { return nrt::steal(PyObject_GetItem(obj.ptr(), index.ptr())); }
py::object item(py::handle obj, Py_ssize_t i) { return item(obj, nrt::steal(PyLong_FromSsize_t(i))); }
// obj[a, b]
py::object item2(py::handle obj, py::handle a, py::handle b) { return item(obj, py::make_tuple(a, b)); }

py::object slice(PyObject *start, PyObject *stop) { return nrt::steal(PySlice_New(start, stop, nullptr)); }

py::object mul(py::handle a, py::handle b) { return nrt::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return nrt::steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object sub(py::handle a, py::handle b) { return nrt::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
py::object div(py::handle a, py::handle b) { return nrt::steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// --- _nms_fallback ------------------------------------------------------------------

// The greedy loop in whole-tensor operations over `boxes` (already sorted by
// descending score); returns order[torch.tensor(keep, ...)]. Every tensor
// that the native loop does not take comes here.
py::object suppress_with_tensors(Call &c, py::handle boxes, py::handle order, py::handle iou_threshold) {
    py::object zeros = get(c, c.global("torch"), "zeros");
    py::object size = item(get(c, boxes, "shape"), 0);
    py::object flag = get(c, c.global("torch"), "bool");
    py::object suppressed = zeros(size, py::arg("dtype") = flag, py::arg("device") = get(c, boxes, "device"));
    py::list keep;
    py::object stop = nrt::steal(PyNumber_Index(item(get(c, boxes, "shape"), 0).ptr()));
    Py_ssize_t count = PyLong_AsSsize_t(stop.ptr());
    if (count == -1 && PyErr_Occurred()) throw nrt::python_error();
    py::int_ zero(0), one(1), two(2), three(3);
    for (Py_ssize_t index = 0; index < count; ++index) {
        py::int_ i(index);
        if (truth(item(suppressed, i))) continue;
        keep.append(i);
        py::object free = nrt::steal(PyNumber_Invert(suppressed.ptr()));
        py::object remaining = item(get(c, c.global("torch"), "where")(free), 0);
        remaining = item(remaining, cmp(remaining, i, Py_GT));
        if (!truth(cmp(get(c, remaining, "numel")(), zero, Py_EQ))) {
            // torch.max(boxes[i, k], boxes[remaining, k]) and the same with torch.min
            auto extreme = [&](const char *name, py::handle k) {
                py::object fn = get(c, c.global("torch"), name);
                py::object a = item2(boxes, i, k);
                return fn(a, item2(boxes, remaining, k));
            };
            py::object xi1 = extreme("max", zero);
            py::object yi1 = extreme("max", one);
            py::object xi2 = extreme("min", two);
            py::object yi2 = extreme("min", three);
            py::object width = get(c, sub(xi2, xi1), "clamp")(py::arg("min") = 0);
            py::object inter = mul(width, get(c, sub(yi2, yi1), "clamp")(py::arg("min") = 0));
            // (rows[x2] - rows[x1]) * (rows[y2] - rows[y1]) for the row index `at`
            auto area = [&](py::handle at) {
                py::object x2 = item2(boxes, at, two);
                py::object w = sub(x2, item2(boxes, at, zero));
                py::object y2 = item2(boxes, at, three);
                return mul(w, sub(y2, item2(boxes, at, one)));
            };
            py::object area_i = area(i);
            py::object area_r = area(remaining);
            py::object denom = get(c, sub(add(area_i, area_r), inter), "clamp")(py::arg("min") = 1e-7);
            py::object iou = div(inter, denom);
            py::object drop = item(remaining, cmp(iou, iou_threshold, Py_GT));
            nrt::check_int(PyObject_SetItem(suppressed.ptr(), drop.ptr(), Py_True));
        }
    }
    py::object tensor = get(c, c.global("torch"), "tensor");
    py::object long_type = get(c, c.global("torch"), "long");
    py::object index = tensor(keep, py::arg("dtype") = long_type, py::arg("device") = get(c, boxes, "device"));
    return item(order, index);
}

// Whether `t` is a contiguous tensor of `numel` elements of `item_size` bytes,
// checked before its memory is touched directly.
bool holds(Call &c, py::handle t, Py_ssize_t numel, Py_ssize_t item_size) {
    py::object tensor_type = get(c, c.global("torch"), "Tensor");
    if (Py_TYPE(t.ptr()) != reinterpret_cast<PyTypeObject *>(tensor_type.ptr())) return false;
    if (!truth(get(c, t, "is_contiguous")())) return false;
    py::object count = get(c, t, "numel")();
    py::object size = get(c, t, "element_size")();
    if (!PyLong_CheckExact(count.ptr()) || !PyLong_CheckExact(size.ptr())) return false;
    Py_ssize_t have = PyLong_AsSsize_t(count.ptr());
    Py_ssize_t width = PyLong_AsSsize_t(size.ptr());
    if (PyErr_Occurred()) throw nrt::python_error();
    return have == numel && width == item_size;
}

// When the sorted boxes and the order are plain strided CPU tensors that the
// native loop can read (float32 or float64 boxes of at least four columns, an
// int64 order of one index per box), returns the same kept indices as the
// tensor form; otherwise returns an empty handle.
py::object suppress_natively(Call &c, py::handle sorted, py::handle order, py::handle iou_threshold) {
    py::object torch = c.global("torch");
    py::object tensor_type = get(c, torch, "Tensor");
    if (Py_TYPE(sorted.ptr()) != reinterpret_cast<PyTypeObject *>(tensor_type.ptr()) ||
        Py_TYPE(order.ptr()) != reinterpret_cast<PyTypeObject *>(tensor_type.ptr()))
        return py::object();
    py::object dtype = get(c, sorted, "dtype");
    bool is_float = dtype.is(get(c, torch, "float32"));
    if (!is_float && !dtype.is(get(c, torch, "float64"))) return py::object();
    py::object strided = get(c, torch, "strided");
    if (!get(c, sorted, "layout").is(strided) || !get(c, order, "layout").is(strided)) return py::object();
    if (!get(c, order, "dtype").is(get(c, torch, "int64"))) return py::object();
    py::object cpu = py::str("cpu");
    if (!truth(cmp(get(c, get(c, sorted, "device"), "type"), cpu, Py_EQ)) ||
        !truth(cmp(get(c, get(c, order, "device"), "type"), cpu, Py_EQ)))
        return py::object();
    // A negative view stores its values negated; leave those to the tensor form.
    if (truth(get(c, sorted, "is_neg")())) return py::object();
    py::object box_shape = nrt::steal(PySequence_Tuple(get(c, sorted, "shape").ptr()));
    py::object order_shape = nrt::steal(PySequence_Tuple(get(c, order, "shape").ptr()));
    if (PyTuple_GET_SIZE(box_shape.ptr()) != 2 || PyTuple_GET_SIZE(order_shape.ptr()) != 1) return py::object();
    Py_ssize_t n = PyLong_AsSsize_t(PyTuple_GET_ITEM(box_shape.ptr(), 0));
    Py_ssize_t columns = PyLong_AsSsize_t(PyTuple_GET_ITEM(box_shape.ptr(), 1));
    Py_ssize_t n_order = PyLong_AsSsize_t(PyTuple_GET_ITEM(order_shape.ptr(), 0));
    if (PyErr_Occurred()) throw nrt::python_error();
    if (columns < 4 || n != n_order) return py::object();

    // Both stay referenced here while their memory is read.
    py::object boxes_c = get(c, sorted, "contiguous")();
    py::object order_c = get(c, order, "contiguous")();
    if (!holds(c, boxes_c, n * columns, is_float ? 4 : 8) || !holds(c, order_c, n, 8)) return py::object();
    auto address = [&](py::handle t) {
        py::object value = get(c, t, "data_ptr")();
        void *ptr = PyLong_AsVoidPtr(value.ptr());
        if (ptr == nullptr && PyErr_Occurred()) throw nrt::python_error();
        return ptr;
    };
    const void *box_data = address(boxes_c);
    const int64_t *order_data = static_cast<const int64_t *>(address(order_c));

    std::unique_ptr<int64_t[]> keep(new int64_t[n > 0 ? n : 1]);
    size_t kept = 0;
    if (n > 0) {
        double threshold = PyFloat_AsDouble(iou_threshold.ptr());
        if (threshold == -1.0 && PyErr_Occurred()) throw nrt::python_error();
        // The loop reads only memory held above, so other threads may run.
        struct Unlocked {
            PyThreadState *state = PyEval_SaveThread();
            ~Unlocked() { PyEval_RestoreThread(state); }
        } unlocked;
        // The tensor form compares a float32 IoU with the threshold cast to float32.
        if (is_float)
            kept = nms_kernel::greedy_suppress(static_cast<const float *>(box_data), static_cast<size_t>(n),
                                               static_cast<size_t>(columns), static_cast<float>(threshold),
                                               keep.get());
        else
            kept = nms_kernel::greedy_suppress(static_cast<const double *>(box_data), static_cast<size_t>(n),
                                               static_cast<size_t>(columns), threshold, keep.get());
    }
    // order[keep]: a new int64 CPU tensor.
    py::object result = get(c, torch, "empty")(static_cast<Py_ssize_t>(kept), py::arg("dtype") = get(c, torch, "int64"));
    if (!holds(c, result, static_cast<Py_ssize_t>(kept), 8)) return py::object();
    if (kept > 0) {
        int64_t *out = static_cast<int64_t *>(address(result));
        for (size_t k = 0; k < kept; ++k) out[k] = order_data[keep[k]];
    }
    return result;
}

py::object nms_fallback(Call &c) {
    py::handle boxes = c[0], scores = c[1], iou_threshold = c[2];
    py::object order = get(c, c.global("torch"), "argsort")(scores, py::arg("descending") = true);
    py::object sorted = item(boxes, order);
    py::object kept = suppress_natively(c, sorted, order, iou_threshold);
    if (kept) return kept;
    return suppress_with_tensors(c, sorted, order, iou_threshold);
}

// --- NMSModule ----------------------------------------------------------------------------

py::object nms_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    // The declared kinds have already made the thresholds floats and the cap an int.
    self.attr(c.name("score_threshold")) = c[1];
    self.attr(c.name("iou_threshold")) = c[2];
    self.attr(c.name("max_detections")) = nrt::int_of(c[3]);
    return py::none();
}

// Runs `fn` as the body of `except ImportError:` for `error`: an exception it
// raises gets `error` as its __context__, as inside a handler.
template <typename Fn>
py::object handle_import_error(py::error_already_set &error, Fn fn) {
    if (!error.matches(PyExc_ImportError)) throw error;
    error.restore();
    nrt::PendingError pending = nrt::PendingError::fetch();
    nrt::Handling handling(pending);
    return fn();
}

py::object nms_forward(Call &c) {
    py::handle self = c[0];
    py::object detections = py::reinterpret_borrow<py::object>(c[1]);
    bool bad = truth(cmp(get(c, detections, "ndim"), py::int_(2), Py_NE));
    if (!bad) bad = truth(cmp(item(get(c, detections, "shape"), 1), py::int_(5), Py_LT));
    if (bad)
        nrt::raise(PyExc_ValueError, py::str("NMS expects (N, >=5), got {}").format(nrt::shape_tuple(detections)));
    if (truth(cmp(item(get(c, detections, "shape"), 0), py::int_(0), Py_EQ))) return detections;

    py::object all = slice(nullptr, nullptr);
    py::object obj = item2(detections, all, py::int_(4));
    py::object cls_max;
    if (truth(cmp(item(get(c, detections, "shape"), 1), py::int_(5), Py_GT))) {
        py::object classes = item2(detections, all, slice(py::int_(5).ptr(), nullptr));
        cls_max = get(c, get(c, classes, "max")(py::arg("dim") = 1), "values");
    } else {
        cls_max = get(c, c.global("torch"), "ones_like")(obj);
    }
    py::object scores = mul(obj, cls_max);

    py::object mask = cmp(scores, c.self_attr(self, "score_threshold"), Py_GE);
    detections = item(detections, mask);
    scores = item(scores, mask);
    if (truth(cmp(item(get(c, detections, "shape"), 0), py::int_(0), Py_EQ))) return detections;

    py::object boxes_cxcywh = item2(detections, all, slice(nullptr, py::int_(4).ptr()));
    py::object cx = item2(boxes_cxcywh, all, py::int_(0));
    py::object cy = item2(boxes_cxcywh, all, py::int_(1));
    py::object w = item2(boxes_cxcywh, all, py::int_(2));
    py::object h = item2(boxes_cxcywh, all, py::int_(3));
    py::object half = py::float_(0.5);
    py::object x1 = sub(cx, mul(w, half));
    py::object y1 = sub(cy, mul(h, half));
    py::object x2 = add(cx, mul(w, half));
    py::object y2 = add(cy, mul(h, half));
    py::object boxes_xyxy = get(c, c.global("torch"), "stack")(py::make_tuple(x1, y1, x2, y2), py::arg("dim") = 1);

    py::object keep;
    auto fallback = [&]() {
        return get(c, self, "_nms_fallback")(boxes_xyxy, scores, c.self_attr(self, "iou_threshold"));
    };
    try {
        py::object tv_nms = nrt::import_from(c.module(), "torchvision.ops", "nms", 0, false);
        keep = tv_nms(boxes_xyxy, scores, c.self_attr(self, "iou_threshold"));
    } catch (nrt::python_error &) {
        py::error_already_set error;
        keep = handle_import_error(error, fallback);
    } catch (py::error_already_set &error) {
        keep = handle_import_error(error, fallback);
    }

    py::object cap = c.self_attr(self, "max_detections");
    if (truth(cmp(cap, py::int_(0), Py_GT))) keep = item(keep, slice(nullptr, c.self_attr(self, "max_detections").ptr()));
    return item(detections, keep);
}

const nrt::FunctionSpec kInit{
    "__init__", nullptr,
    {{"self"},
     {"score_threshold", Kind::Float, false, "float", 0.25},
     {"iou_threshold", Kind::Float, false, "float", 0.45},
     {"max_detections", Kind::Int, false, "int", 300}},
    "None", nms_init};

const nrt::FunctionSpec kForward{
    "forward",
    "Filter detection rows by score and suppress overlapping boxes.\n\n"
    "``detections`` is (N, C) with C >= 5: cx, cy, w, h, objectness, then one\n"
    "score per class. The score of a row is its objectness times its best class\n"
    "score (the objectness alone without class columns). Returns the kept rows\n"
    "unchanged, by descending score, at most ``max_detections`` of them when\n"
    "that is positive.",
    {{"self"}, {"detections", Kind::Any, false, "torch.Tensor"}},
    "torch.Tensor", nms_forward};

const nrt::FunctionSpec kFallback{
    "_nms_fallback",
    "Greedy IoU suppression of (K, 4) x1, y1, x2, y2 boxes.\n\n"
    "Returns the int64 indices of the kept boxes by descending score; a box is\n"
    "dropped when its IoU with a kept, higher-scored box exceeds\n"
    "``iou_threshold``.",
    {{"boxes", Kind::Any, false, "torch.Tensor"},
     {"scores", Kind::Any, false, "torch.Tensor"},
     {"iou_threshold", Kind::Float, false, "float"}},
    "torch.Tensor", nms_fallback};

}  // namespace

void define_nms(PyObject *module) {
    nrt::ClassBuilder cls(module, "NMSModule", py::make_tuple(module_base(module)),
                          "Executable NMS: score filter and class-agnostic IoU suppression.\n\n"
                          "Uses ``torchvision.ops.nms`` when torchvision can be imported and\n"
                          "the greedy ``_nms_fallback`` otherwise.");
    cls.method(&kInit);
    cls.method(&kForward);
    cls.static_method(&kFallback, nrt::kept(nrt::state_of(module), "staticmethod"));
    nrt::set_global(module, "NMSModule", cls.build());
}

}  // namespace graph_import
