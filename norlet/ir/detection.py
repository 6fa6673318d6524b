"""Nodes of spiking ghost-convolution detection networks.

Ghost convolutions and blocks (SGhostConv, SGhostEncoderLite,
GhostBasicBlock1/2), the detection head (SDDetect), its box decoders
(DFLDecode, Dist2BBox) and non-maximum suppression (NMS). Weights are
(C_out, C_in, kH, kW) arrays, biases (C_out,) arrays.
"""

from .node import Node

_GHOST_ARRAYS = ("primary_weight", "primary_bias", "cheap_weight", "cheap_bias")


def _ghost_arrays(prefix):
    return tuple(f"{prefix}_{name}" for name in _GHOST_ARRAYS)


class SGhostConv(Node):
    """Ghost convolution:

    p = conv(x, primary_weight, primary_bias), stride/padding primary_*
    c = depthwise conv(p, cheap_weight, cheap_bias), stride/padding cheap_*
    y = concat(p, c) on the channel axis, so y has twice the channels of p.
    """

    _fields = _GHOST_ARRAYS + ("primary_stride", "primary_padding", "cheap_stride", "cheap_padding")
    _defaults = {
        "primary_stride": (1, 1), "primary_padding": (0, 0),
        "cheap_stride": (1, 1), "cheap_padding": (0, 0),
    }


class SGhostEncoderLite(Node):
    """Ghost stem: y = ghost(conv(x, conv1_weight, conv1_bias)), where the
    first convolution has the given ``stride`` and half-kernel padding, and
    ``ghost`` is a ghost convolution with the ``ghost_*`` arrays."""

    _fields = ("conv1_weight", "conv1_bias") + _ghost_arrays("ghost") + ("stride",)
    _defaults = {"stride": 2}


class GhostBasicBlock1(Node):
    """Downsampling ghost block with a residual branch:

    a, b = halves of cv0(x) on the channel axis   (cv0 strided by ``stride``)
    y = concat(a, cv2(b) + cvres(x))              (cvres strided alike)

    cv0, cv2 and cvres are ghost convolutions with the arrays of their prefix.
    """

    _fields = _ghost_arrays("cvres") + _ghost_arrays("cv0") + _ghost_arrays("cv2") + ("stride",)
    _defaults = {"stride": 2}


class GhostBasicBlock2(Node):
    """Ghost block without stride: a, b = halves of cv0(x); y = concat(a, cv2(b)).

    cv0 and cv2 are ghost convolutions with the arrays of their prefix.
    """

    _fields = _ghost_arrays("cv0") + _ghost_arrays("cv2")


class SDDetect(Node):
    """Detection head on one feature map of the given ``stride``:

    box = cv2_2(cv2_1(cv2_0(x)))   (4 * reg_max channels)
    cls = cv3_2(cv3_1(cv3_0(x)))   (num_classes channels)
    y = concat(box, cls) on the channel axis

    Convolutions 0 and 1 of each branch are 3x3 with padding 1, convolution
    2 is 1x1; ``cvB_wK`` / ``cvB_bK`` are the weight and bias of convolution K
    of branch B.
    """

    _fields = ("num_classes", "reg_max", "stride") + tuple(
        f"cv{branch}_{kind}{k}" for branch in (2, 3) for k in range(3) for kind in ("w", "b")
    )


class DFLDecode(Node):
    """Distribution focal loss decoder: for each box side s,

    d_s = sum_j softmax_j(logits[s * reg_max + j]) * dfl_weights[j]

    over the ``reg_max`` bins j; the input has 4 * reg_max channels.
    """

    _fields = ("reg_max", "dfl_weights")


class Dist2BBox(Node):
    """Distances to boxes: with the anchor point (a_x, a_y) of a cell (by
    default its column and row index) and the distances (l, t, r, b) from it
    to the box's sides, in cells,

    x = (a_x + (r - l) / 2) * stride, y = (a_y + (b - t) / 2) * stride,
    w = (l + r) * stride, h = (t + b) * stride.
    """

    _fields = ("stride",)


class NMS(Node):
    """Class-agnostic non-maximum suppression over detection rows
    (x1, y1, x2, y2, score, ...): rows with score >= ``score_threshold`` are
    kept, then greedily, in order of score, every row whose IoU with a kept
    row exceeds ``iou_threshold`` is dropped; at most ``max_detections`` rows
    remain."""

    _fields = ("score_threshold", "iou_threshold", "max_detections")
    _defaults = {"score_threshold": 0.25, "iou_threshold": 0.45, "max_detections": 300}
