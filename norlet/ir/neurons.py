"""Spiking neuron nodes."""

from .node import Node


class LIF(Node):
    """Leaky integrate-and-fire neuron (the NIR LIF equation):

    tau * dv/dt = (v_leak - v) + r * I

    A spike is emitted when v >= v_threshold, after which v is reset to 0.
    Each of ``tau``, ``r``, ``v_leak`` and ``v_threshold`` is an array holding
    one value per neuron, or a single value shared by all.
    """

    _fields = ("tau", "r", "v_leak", "v_threshold")
