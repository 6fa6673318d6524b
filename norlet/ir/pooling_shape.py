"""Shape and pooling nodes: flatten, max and average pooling, resampling."""

from .node import Node


class Flatten(Node):
    """Reshape that merges the axes start_dim ... end_dim into one.

    ``start_dim`` counts axes without the batch axis (0 is the first feature
    axis); ``end_dim`` is the index PyTorch uses, -1 being the last axis.
    """

    _fields = ("start_dim", "end_dim")
    _defaults = {"start_dim": 0, "end_dim": -1}


class MaxPool2d(Node):
    """2-D max pooling: y[c, u, v] = max over the window at (u, v) of x[c].

    Windows of ``kernel_size`` placed every ``stride`` (None: the kernel size)
    over the input padded by ``padding``, with ``dilation`` between taps.
    """

    _fields = ("kernel_size", "stride", "padding", "dilation", "ceil_mode")
    _defaults = {"padding": 0, "dilation": 1, "ceil_mode": False}


class AvgPool2d(Node):
    """2-D average pooling: y[c, u, v] = mean over the window at (u, v) of x[c].

    ``count_include_pad`` decides whether padded zeros count in the mean.
    """

    _fields = ("kernel_size", "stride", "padding", "ceil_mode", "count_include_pad")
    _defaults = {"padding": 0, "ceil_mode": False, "count_include_pad": True}


class Upsample(Node):
    """Spatial resampling to ``size`` or by ``scale_factor``.

    ``mode`` is the interpolation ("nearest", "bilinear", ...);
    ``align_corners`` applies to the interpolating modes.
    """

    _fields = ("size", "scale_factor", "mode", "align_corners")
    _defaults = {"mode": "nearest"}
