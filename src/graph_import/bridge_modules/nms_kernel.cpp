// Greedy non-maximum suppression on raw arrays.
//
// The boxes still alive are kept packed, in score order, in structure-of-arrays
// columns. Each round keeps the first of them, marks the ones its IoU test
// suppresses in one branch-free pass (which the compiler vectorises), and packs
// the survivors down only from the first suppressed box on; a round in which
// nothing is suppressed moves no data at all.
#include "graph_import/bridge_modules/nms_kernel.hpp"

#include <memory>
#include <type_traits>

namespace graph_import {
namespace nms_kernel {

namespace {

// torch.maximum / torch.minimum: NaN when either side is NaN. (A NaN
// coordinate also makes an area and so the IoU NaN; the sign of a zero result
// cannot change any later comparison, so it is not matched.)
template <typename T>
inline T maximum(T a, T b) {
    return (a > b || a != a) ? a : b;
}
template <typename T>
inline T minimum(T a, T b) {
    return (a < b || a != a) ? a : b;
}
// Tensor.clamp(min=lo): NaN passes through.
template <typename T>
inline T clamp_min(T v, T lo) {
    return v < lo ? lo : v;
}

// A mask lane as wide as T, so that the marking pass vectorises cleanly.
template <typename T>
using Lane = std::conditional_t<sizeof(T) == 4, int32_t, int64_t>;

template <typename T>
struct Columns {
    T *__restrict x1;
    T *__restrict y1;
    T *__restrict x2;
    T *__restrict y2;
    T *__restrict area;
};

// drop[j] = IoU(box, j) > threshold for j in [lo, hi); returns whether any is set.
template <typename T>
bool mark(const Columns<T> &col, size_t lo, size_t hi, const T box[5], T threshold, Lane<T> *__restrict drop) {
    const T bx1 = box[0], by1 = box[1], bx2 = box[2], by2 = box[3], barea = box[4];
    const T eps = static_cast<T>(1e-7);
    const T zero = T(0);
    Lane<T> any = 0;
    for (size_t j = lo; j < hi; ++j) {
        const T xx1 = maximum(bx1, col.x1[j]);
        const T yy1 = maximum(by1, col.y1[j]);
        const T xx2 = minimum(bx2, col.x2[j]);
        const T yy2 = minimum(by2, col.y2[j]);
        const T inter = clamp_min(xx2 - xx1, zero) * clamp_min(yy2 - yy1, zero);
        const T denom = clamp_min(barea + col.area[j] - inter, eps);
        const T iou = inter / denom;
        // A NaN IoU compares false: such a box is not suppressed.
        const Lane<T> hit = iou > threshold ? 1 : 0;
        drop[j] = hit;
        any |= hit;
    }
    return any != 0;
}

template <typename T>
size_t greedy(const T *boxes, size_t n, size_t row_stride, T iou_threshold, int64_t *keep) {
    if (n == 0) return 0;
    std::unique_ptr<T[]> storage(new T[5 * n]);
    Columns<T> col{storage.get(), storage.get() + n, storage.get() + 2 * n, storage.get() + 3 * n,
                   storage.get() + 4 * n};
    std::unique_ptr<int64_t[]> position(new int64_t[n]);
    std::unique_ptr<Lane<T>[]> drop(new Lane<T>[n]);
    for (size_t i = 0; i < n; ++i) {
        const T *row = boxes + i * row_stride;
        col.x1[i] = row[0];
        col.y1[i] = row[1];
        col.x2[i] = row[2];
        col.y2[i] = row[3];
        // The tensor form's (x2 - x1) * (y2 - y1): the same roundings, once per box.
        col.area[i] = (row[2] - row[0]) * (row[3] - row[1]);
        position[i] = static_cast<int64_t>(i);
    }
    size_t begin = 0, end = n, kept = 0;
    while (begin < end) {
        // The first box alive is the best one left: it is kept.
        const T box[5] = {col.x1[begin], col.y1[begin], col.x2[begin], col.y2[begin], col.area[begin]};
        keep[kept++] = position[begin];
        ++begin;
        if (!mark(col, begin, end, box, iou_threshold, drop.get())) continue;
        size_t j = begin;
        while (!drop[j]) ++j;  // the first suppressed box; one exists
        size_t out = j;
        for (; j < end; ++j) {
            col.x1[out] = col.x1[j];
            col.y1[out] = col.y1[j];
            col.x2[out] = col.x2[j];
            col.y2[out] = col.y2[j];
            col.area[out] = col.area[j];
            position[out] = position[j];
            out += drop[j] ? 0 : 1;
        }
        end = out;
    }
    return kept;
}

}  // namespace

size_t greedy_suppress(const float *boxes, size_t n, size_t row_stride, float iou_threshold, int64_t *keep) {
    return greedy(boxes, n, row_stride, iou_threshold, keep);
}

size_t greedy_suppress(const double *boxes, size_t n, size_t row_stride, double iou_threshold, int64_t *keep) {
    return greedy(boxes, n, row_stride, iou_threshold, keep);
}

}  // namespace nms_kernel
}  // namespace graph_import
