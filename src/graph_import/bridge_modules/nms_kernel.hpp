// Greedy non-maximum suppression over raw box arrays (no Python involved).
#pragma once

#include <cstddef>
#include <cstdint>

namespace graph_import {
namespace nms_kernel {

// `boxes` holds `n` rows of `row_stride` values each, sorted by descending
// score; the first four values of a row are x1, y1, x2, y2. Visits the rows in
// order, keeps every row not yet suppressed and suppresses each later row whose
// IoU with it is strictly greater than `iou_threshold`. The arithmetic is that
// of the element-wise tensor form, in T: intersections through NaN-propagating
// max/min, widths and heights clamped below at 0, areas unclamped, the
// denominator clamped below at T(1e-7); a NaN IoU never suppresses.
// Writes the kept row positions, ascending, to `keep` (room for n) and
// returns how many there are.
size_t greedy_suppress(const float *boxes, size_t n, size_t row_stride, float iou_threshold, int64_t *keep);
size_t greedy_suppress(const double *boxes, size_t n, size_t row_stride, double iou_threshold, int64_t *keep);

}  // namespace nms_kernel
}  // namespace graph_import
