"""The NORLET intermediate representation.

A network is a ``Graph`` of named nodes, one class per node type (all built by
keyword, every keyword readable as an attribute), joined by edges that name
their source and destination nodes. ``write(graph, path)`` and ``read(path)``
store a graph in, and load it from, a single graph file (such as
"model.kzv").
"""

from .activations import ELU, GELU, Dropout, PReLU, ReLU, Sigmoid, Softmax, Tanh
from .dense_conv import Affine, Conv1d, Conv2d, SepConv2d, SpikingAffine
from .detection import (
    DFLDecode, Dist2BBox, GhostBasicBlock1, GhostBasicBlock2, NMS, SDDetect, SGhostConv,
    SGhostEncoderLite,
)
from .graph import Graph
from .merge_split import ChannelSplit, Concat, Skip
from .neurons import LIF
from .node import Node
from .nodes_io import HybridRegion, Input, Output
from .normalisation import BatchNorm1d, BatchNorm2d, LayerNorm
from .pooling_shape import AvgPool2d, Flatten, MaxPool2d, Upsample
from .registry import NODE_CLASSES, NODE_TYPES
from .serialization import read, write

__all__ = [
    "Node", "Graph", "NODE_CLASSES", "NODE_TYPES", "read", "write", "Input", "Output",
    "HybridRegion", "Affine", "SpikingAffine", "Conv1d", "Conv2d", "SepConv2d", "Flatten",
    "MaxPool2d", "AvgPool2d", "Upsample", "ReLU", "Sigmoid", "Tanh", "Softmax", "GELU", "ELU",
    "PReLU", "Dropout", "BatchNorm1d", "BatchNorm2d", "LayerNorm", "Skip", "Concat",
    "ChannelSplit", "LIF", "SGhostConv", "SGhostEncoderLite", "GhostBasicBlock1",
    "GhostBasicBlock2", "SDDetect", "DFLDecode", "Dist2BBox", "NMS",
]
