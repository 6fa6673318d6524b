"""Normalisation nodes."""

from .node import Node

_BATCH_NORM_FIELDS = ("num_features", "weight", "bias", "running_mean", "running_var", "eps", "momentum")


class BatchNorm1d(Node):
    """Batch normalisation over (N, C) or (N, C, L) input:

    y = (x - running_mean[c]) / sqrt(running_var[c] + eps) * weight[c] + bias[c]

    ``momentum`` is the update rate of the running statistics in training.
    """

    _fields = _BATCH_NORM_FIELDS
    _defaults = {"eps": 1e-5, "momentum": 0.1}


class BatchNorm2d(Node):
    """Batch normalisation over (N, C, H, W) input, per channel c:

    y = (x - running_mean[c]) / sqrt(running_var[c] + eps) * weight[c] + bias[c]
    """

    _fields = _BATCH_NORM_FIELDS
    _defaults = {"eps": 1e-5, "momentum": 0.1}


class LayerNorm(Node):
    """Layer normalisation over the trailing axes ``normalized_shape``:

    y = (x - mean(x)) / sqrt(var(x) + eps) * weight + bias

    with mean and (biased) variance taken over those axes of each sample.
    """

    _fields = ("normalized_shape", "weight", "bias", "eps")
    _defaults = {"eps": 1e-5}
