"""Element-wise activation nodes and dropout.

``features`` is the number of elements of one sample's output (without the
batch axis); the exporter fills it in, the importer does not need it.
"""

from .node import Node


class ReLU(Node):
    """Rectifier: y = max(0, x) + negative_slope * min(0, x)."""

    _fields = ("negative_slope", "features")
    _defaults = {"negative_slope": 0.0}


class Sigmoid(Node):
    """Logistic function: y = 1 / (1 + exp(-x))."""

    _fields = ("features",)


class Tanh(Node):
    """Hyperbolic tangent: y = tanh(x)."""

    _fields = ("features",)


class Softmax(Node):
    """Softmax along ``dim``: y_i = exp(x_i) / sum_j exp(x_j).

    ``dim`` is the index PyTorch uses (batch axis included, -1 the last axis).
    """

    _fields = ("dim", "features")
    _defaults = {"dim": -1}


class GELU(Node):
    """Gaussian error linear unit: y = x * Phi(x).

    With ``approximate`` true, Phi(x) is replaced by
    0.5 * (1 + tanh(sqrt(2 / pi) * (x + 0.044715 x^3))).
    """

    _fields = ("approximate", "features")
    _defaults = {"approximate": False}


class ELU(Node):
    """Exponential linear unit: y = x for x > 0, alpha * (exp(x) - 1) otherwise."""

    _fields = ("alpha", "features")
    _defaults = {"alpha": 1.0}


class PReLU(Node):
    """Parametric rectifier: y = max(0, x) + weight[c] * min(0, x).

    ``weight`` holds one slope, or one slope per channel c.
    """

    _fields = ("weight", "features")


class Dropout(Node):
    """Dropout: y = x at inference; in training each element is zeroed with
    probability ``p`` and the rest scaled by 1 / (1 - p)."""

    _fields = ("p", "features")
    _defaults = {"p": 0.5}
