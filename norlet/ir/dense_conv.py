"""Dense and convolution nodes.

Affine, SpikingAffine, Conv1d and Conv2d also carry the fixed-point metadata
``weight_t``, ``bias_t``, ``accum_t``, ``result_t`` (type names such as
"int8") and ``reuse_factor`` (how many multiplications share one multiplier
in hardware). All five are None when the model was not quantized.
"""

from .node import Node

_METADATA = ("weight_t", "bias_t", "accum_t", "result_t", "reuse_factor")


class Affine(Node):
    """Dense layer: y = W x + b.

    ``weight`` has shape (out_features, in_features), ``bias`` (out_features,).
    """

    _fields = ("weight", "bias") + _METADATA


class SpikingAffine(Node):
    """Dense layer on spike inputs: y = W s + b, with s the incoming spikes.

    ``spike_mode`` names how spikes are encoded (for example "binary"),
    ``weight_bits`` and ``accumulator_bits`` the fixed-point widths of the
    weights and of the accumulator of the hardware synapse array.
    """

    _fields = ("weight", "bias", "spike_mode", "weight_bits", "accumulator_bits") + _METADATA


class Conv1d(Node):
    """1-D convolution:

    y[o, t] = b[o] + sum over i, k of W[o, i, k] * x[i, stride*t + dilation*k - padding]

    with i running over the input channels of the group of output channel o.
    ``weight`` has shape (C_out, C_in / groups, K); ``stride``, ``padding``,
    ``dilation`` and ``groups`` are integers.
    """

    _fields = ("weight", "bias", "stride", "padding", "dilation", "groups") + _METADATA
    _defaults = {"stride": 1, "padding": 0, "dilation": 1, "groups": 1}


class Conv2d(Node):
    """2-D convolution:

    y[o, u, v] = b[o] + sum over i, k, l of
                 W[o, i, k, l] * x[i, s0*u + d0*k - p0, s1*v + d1*l - p1]

    with i running over the input channels of the group of output channel o.
    ``weight`` has shape (C_out, C_in / groups, kH, kW); ``stride``, ``padding``
    and ``dilation`` are integers or (height, width) pairs.
    """

    _fields = ("weight", "bias", "stride", "padding", "dilation", "groups") + _METADATA
    _defaults = {"stride": 1, "padding": 0, "dilation": 1, "groups": 1}


class SepConv2d(Node):
    """Depthwise-separable 2-D convolution.

    z = depthwise(x): one (kH, kW) filter per input channel,
        ``depthwise_weight`` of shape (C_in, 1, kH, kW), with the node's
        ``stride``, ``padding`` and ``dilation``;
    y = pointwise(z): a 1x1 convolution, ``pointwise_weight`` of shape
        (C_out, C_in, 1, 1), stride 1.
    Either bias may be None (no bias).
    """

    _fields = (
        "depthwise_weight", "pointwise_weight", "depthwise_bias", "pointwise_bias",
        "stride", "padding", "dilation",
    )
    _defaults = {"stride": (1, 1), "padding": (0, 0), "dilation": (1, 1)}
