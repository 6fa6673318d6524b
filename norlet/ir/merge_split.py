"""Nodes that merge several inputs into one or split one input into several."""

from .node import Node


class Skip(Node):
    """Merge point of a skip connection.

    ``skip_type`` says how the node's inputs combine:
    "residual" (y = x_1 + x_2 + ...), "concatenate" (along the channel axis)
    or "passthrough" (a single input, y = x).
    """

    _fields = ("skip_type",)
    _defaults = {"skip_type": "residual"}


class Concat(Node):
    """Concatenation of ``num_inputs`` inputs along ``dim``:
    y = [x_1, x_2, ...] joined on that axis.

    ``dim`` counts axes without the batch axis (0 is the channel axis).
    """

    _fields = ("num_inputs", "dim")
    _defaults = {"num_inputs": 2, "dim": 0}


class ChannelSplit(Node):
    """Split along ``dim`` into consecutive chunks of the sizes in
    ``split_sections`` (a tuple); chunk k is the node's k-th output:
    y_k = x[o_k : o_k + split_sections[k]], o_k = sum of the sections before k.

    ``dim`` counts axes without the batch axis (0 is the channel axis).
    """

    _fields = ("split_sections", "dim")
    _defaults = {"dim": 0}
