"""Stand-ins for the bridge classes of graph_import: the attribute, buffer
and child names that the exporter reads, nothing more."""

import numpy as np
import torch
import torch.nn as nn

class LIFStandIn(nn.Module):
    def __init__(self, tau=2.0, r=1.0, v_leak=0.0, v_threshold=1.0):
        super().__init__()
        for name, value in (("tau", tau), ("r", r), ("v_leak", v_leak), ("v_threshold", v_threshold)):
            self.register_buffer(name, torch.as_tensor(np.atleast_1d(value), dtype=torch.float32))
        self.register_buffer("beta", torch.zeros(1))

    def forward(self, x):
        return x, x


class SkipStandIn(nn.Module):
    def __init__(self, skip_type="residual"):
        super().__init__()
        self.skip_type = skip_type

    def forward(self, x):
        return x


class ConcatStandIn(nn.Module):
    def __init__(self, num_inputs=2, dim=1):
        super().__init__()
        self.num_inputs, self.dim, self.skip_type = num_inputs, dim, "concatenate"

    def forward(self, x):
        return x


class ChannelSplitStandIn(nn.Module):
    _is_multi_output = True

    def __init__(self, split_sections=(2, 2), dim=1):
        super().__init__()
        self.split_sections, self.dim = tuple(split_sections), dim

    def forward(self, x):
        return torch.split(x, self.split_sections, dim=self.dim)


class SepConvStandIn(nn.Module):
    def __init__(self, cin=2, cout=3, bias=True, stride=(1, 1), padding=(1, 1), dilation=(1, 1)):
        super().__init__()
        self.depthwise = nn.Conv2d(cin, cin, 3, stride, padding, dilation, groups=cin, bias=bias)
        self.pointwise = nn.Conv2d(cin, cout, 1, bias=bias)
        self.stride, self.padding, self.dilation = stride, padding, dilation

    def forward(self, x):
        return self.pointwise(self.depthwise(x))


class GhostStandIn(nn.Module):
    def __init__(self, seed=0):
        super().__init__()
        g = torch.Generator().manual_seed(seed)
        self.register_buffer("primary_weight", torch.randn(2, 2, 3, 3, generator=g))
        self.register_buffer("primary_bias", torch.randn(2, generator=g))
        self.register_buffer("cheap_weight", torch.randn(2, 1, 3, 3, generator=g))
        self.register_buffer("cheap_bias", torch.randn(2, generator=g))
        self.primary_stride, self.primary_padding = (2, 2), (1, 1)
        self.cheap_stride, self.cheap_padding = (1, 1), (1, 1)


class EncoderStandIn(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("conv1_weight", torch.randn(2, 3, 3, 3))
        self.register_buffer("conv1_bias", torch.randn(2))
        self.conv1_padding = 1
        self.stride = 2
        self.ghost = GhostStandIn(1)


class Block1StandIn(nn.Module):
    def __init__(self):
        super().__init__()
        self.stride = 2
        self.cvres, self.cv0, self.cv2 = GhostStandIn(1), GhostStandIn(2), GhostStandIn(3)


class Block2StandIn(nn.Module):
    def __init__(self):
        super().__init__()
        self.cv0, self.cv2 = GhostStandIn(4), GhostStandIn(5)


class DetectStandIn(nn.Module):
    def __init__(self):
        super().__init__()
        self.num_classes, self.reg_max, self.stride = 3, 4, 8
        for branch in (2, 3):
            for k in range(3):
                self.register_buffer(f"cv{branch}_w{k}", torch.randn(4, 4, 1, 1))
                self.register_buffer(f"cv{branch}_b{k}", torch.randn(4))


class DFLStandIn(nn.Module):
    def __init__(self, reg_max=16):
        super().__init__()
        self.reg_max = reg_max
        self.register_buffer("dfl_weights", torch.arange(reg_max, dtype=torch.float32))


class Dist2BBoxStandIn(nn.Module):
    def __init__(self, stride=8):
        super().__init__()
        self.stride = stride


class ExecutorStandIn(nn.Module):
    """Stands in for GraphExecutor where only the road choice matters."""


STAND_INS = (
    LIFStandIn, SkipStandIn, SepConvStandIn, ChannelSplitStandIn, ConcatStandIn, GhostStandIn, EncoderStandIn,
    Block1StandIn, Block2StandIn, DetectStandIn, DFLStandIn, Dist2BBoxStandIn, ExecutorStandIn,
)
