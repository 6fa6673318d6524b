"""Graph boundary nodes: the graph input, the graph output and hybrid regions."""

from .node import Node


class Input(Node):
    """Graph input: y = x, the tensor handed to the network.

    Carries only ``input_type`` = {"input": shape}, the shape of one sample
    without the batch axis.
    """

    _fields = ()


class Output(Node):
    """Graph output: y = x, the tensor the network hands back.

    Carries only ``output_type`` = {"output": shape}, without the batch axis.
    """

    _fields = ()


class HybridRegion(Node):
    """Boundary between a spiking and a non-spiking part of a network.

    Values pass through unchanged (y = x); the node only marks where the
    accelerator switches between spike and real-valued processing.
    """

    _fields = ()
