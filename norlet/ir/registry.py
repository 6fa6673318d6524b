"""Mapping from node type names to node classes.

Graph files name each node's type; only the names listed here are accepted
when a file is read.
"""

from .activations import ELU, GELU, PReLU, ReLU, Sigmoid, Softmax, Tanh, Dropout
from .dense_conv import Affine, Conv1d, Conv2d, SepConv2d, SpikingAffine
from .detection import (
    DFLDecode, Dist2BBox, GhostBasicBlock1, GhostBasicBlock2, NMS, SDDetect, SGhostConv,
    SGhostEncoderLite,
)
from .merge_split import ChannelSplit, Concat, Skip
from .neurons import LIF
from .nodes_io import HybridRegion, Input, Output
from .normalisation import BatchNorm1d, BatchNorm2d, LayerNorm
from .pooling_shape import AvgPool2d, Flatten, MaxPool2d, Upsample

NODE_CLASSES = (
    Input, Output, HybridRegion,
    Affine, SpikingAffine, Conv1d, Conv2d, SepConv2d,
    Flatten, MaxPool2d, AvgPool2d, Upsample,
    ReLU, Sigmoid, Tanh, Softmax, GELU, ELU, PReLU, Dropout,
    BatchNorm1d, BatchNorm2d, LayerNorm,
    Skip, Concat, ChannelSplit,
    LIF,
    SGhostConv, SGhostEncoderLite, GhostBasicBlock1, GhostBasicBlock2,
    SDDetect, DFLDecode, Dist2BBox, NMS,
)

NODE_TYPES = {cls.__name__: cls for cls in NODE_CLASSES}
