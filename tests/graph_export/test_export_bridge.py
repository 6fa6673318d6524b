"""_convert_module on the bridge modules (stand-ins with the
bridge classes' attribute names, put into the bridge-type cache), the ghost
blocks, the detection head and the snnTorch Leaky neuron."""

import sys
import types

import numpy as np
import pytest
import torch
import torch.nn as nn

from norlet.bridge import graph_export as ge

from export_stand_ins import (Block1StandIn, Block2StandIn, ChannelSplitStandIn, ConcatStandIn, DetectStandIn,
                      DFLStandIn, Dist2BBoxStandIn, EncoderStandIn, GhostStandIn, LIFStandIn, SepConvStandIn,
                      SkipStandIn)

PORTS = ["input_type", "output_type"]
GHOST = ["primary_weight", "primary_bias", "cheap_weight", "cheap_bias"]

# --- LIF, merge markers, split, separable convolution -------------------------------


def test_lif_one_value_buffers_repeat_over_the_features(rec_ir, convert):
    node = convert(LIFStandIn(2.0, 1.0, 0.0, 1.0), (4, 8, 8), (4, 8, 8))
    assert node.kind == "LIF" and node.keys == ["tau", "r", "v_leak", "v_threshold"] + PORTS
    for name, value in (("tau", 2.0), ("r", 1.0), ("v_leak", 0.0), ("v_threshold", 1.0)):
        array = getattr(node, name)
        assert array.dtype == np.float32 and array.shape == (256,) and set(array.tolist()) == {value}


def test_lif_vector_buffers_keep_their_values(rec_ir, convert):
    tau = np.arange(1, 11, dtype=np.float32)
    lif = LIFStandIn(tau=tau)
    node = convert(lif, (20,), (20,))
    assert node.tau.tolist() == tau.tolist()
    assert not np.shares_memory(node.tau, lif.tau.numpy())
    assert node.r.shape == (20,)


def test_skip_type_passes_unchanged(rec_ir, convert):
    node = convert(SkipStandIn("residual"))
    assert node.kind == "Skip" and node.keys == ["skip_type"] + PORTS and node.skip_type == "residual"
    assert convert(SkipStandIn("anything")).skip_type == "anything"


@pytest.mark.parametrize("dim, in_shape, ir_dim", [
    (1, (8, 4, 4), 0), (3, (8, 4, 4), 2), (0, (8, 4, 4), 0),
    (-1, (8, 4, 4), 2),   # the last axis of a rank-4 input
    (-3, (8, 4, 4), 0),   # the channel axis
    (-1, (8,), 0),
    (-1, (), 0),          # no input shape known: clamped
])
def test_concat_axis(rec_ir, convert, dim, in_shape, ir_dim):
    node = convert(ConcatStandIn(3, dim), in_shape, in_shape)
    assert node.kind == "Concat" and node.keys == ["num_inputs", "dim"] + PORTS
    assert (node.num_inputs, node.dim) == (3, ir_dim)


@pytest.mark.parametrize("dim, ir_dim", [(1, 0), (2, 1), (-1, 0), (-2, 0)])
def test_channel_split_has_no_output_type(rec_ir, convert, dim, ir_dim):
    node = convert(ChannelSplitStandIn((2, 2), dim), (4,), (2,))
    assert node.kind == "ChannelSplit" and node.keys == ["split_sections", "dim", "input_type"]
    assert node.split_sections == (2, 2) and node.dim == ir_dim and node.output_type is None


def test_split_axis_counts_from_the_end_of_a_known_shape(rec_ir, convert):
    assert convert(ChannelSplitStandIn((2, 2), -1), (3, 4), (3, 2)).dim == 1


@pytest.mark.parametrize("bias", [True, False])
def test_sep_conv(rec_ir, convert, bias):
    sep = SepConvStandIn(bias=bias, stride=(2, 2), padding=(1, 1), dilation=(1, 1))
    node = convert(sep, (2, 8, 8), (3, 4, 4))
    assert node.kind == "SepConv2d"
    assert node.keys == ["depthwise_weight", "depthwise_bias", "pointwise_weight", "pointwise_bias",
                         "stride", "padding", "dilation"] + PORTS
    assert node.depthwise_weight.shape == (2, 1, 3, 3) and node.pointwise_weight.shape == (3, 2, 1, 1)
    assert np.shares_memory(node.depthwise_weight, sep.depthwise.weight.detach().numpy())
    assert (node.stride, node.padding, node.dilation) == ((2, 2), (1, 1), (1, 1))
    if bias:
        assert node.depthwise_bias.shape == (2,) and node.pointwise_bias.shape == (3,)
    else:
        assert node.depthwise_bias is None and node.pointwise_bias is None


# --- ghost blocks and detection head ------------------------------------------------


def _prefixed(prefix):
    return [f"{prefix}_{name}" for name in GHOST]


@pytest.mark.parametrize("module, kind, keys", [
    (GhostStandIn(), "SGhostConv",
     GHOST + ["primary_stride", "primary_padding", "cheap_stride", "cheap_padding"]),
    (EncoderStandIn(), "SGhostEncoderLite", ["conv1_weight", "conv1_bias"] + _prefixed("ghost") + ["stride"]),
    (Block1StandIn(), "GhostBasicBlock1", _prefixed("cvres") + _prefixed("cv0") + _prefixed("cv2") + ["stride"]),
    (Block2StandIn(), "GhostBasicBlock2", _prefixed("cv0") + _prefixed("cv2")),
    (DetectStandIn(), "SDDetect", ["num_classes", "reg_max", "stride"] + [
        f"cv{b}_{kind}{k}" for b in (2, 3) for k in range(3) for kind in ("w", "b")]),
    (DFLStandIn(16), "DFLDecode", ["reg_max", "dfl_weights"]),
    (Dist2BBoxStandIn(8), "Dist2BBox", ["stride"]),
])
def test_ghost_and_detection_keywords(rec_ir, convert, module, kind, keys):
    node = convert(module, (4, 8, 8), (8, 4, 4))
    assert node.kind == kind and node.keys == keys + PORTS
    # every array is the buffer it is named after, shared with a CPU module
    for key in keys:
        value = getattr(node, key)
        if isinstance(value, np.ndarray):
            if key in module._buffers:
                tensor = module._buffers[key]
            else:
                child, buffer = key.split("_", 1)
                tensor = getattr(getattr(module, child), buffer)
            assert np.shares_memory(value, tensor.numpy())


def test_ghost_settings_pass_as_held(rec_ir, convert):
    ghost = GhostStandIn()
    node = convert(ghost)
    assert (node.primary_stride, node.primary_padding) == ((2, 2), (1, 1))
    block = Block1StandIn()
    block.stride = 1.5
    assert convert(block).stride == 1.5
    dfl = DFLStandIn(16)
    node = convert(dfl)
    assert node.reg_max == 16 and node.dfl_weights.tolist() == list(range(16))


def test_half_precision_ghost_exports_float16(rec_ir, convert):
    assert convert(GhostStandIn().half()).primary_weight.dtype == np.float16


def test_bias_replaced_by_none_fails(rec_ir, convert):
    ghost = GhostStandIn()
    ghost.primary_bias = None
    with pytest.raises(AttributeError):
        convert(ghost)


OPTIONAL = [
    (ConcatStandIn, "Concat"), (ChannelSplitStandIn, "ChannelSplit"), (GhostStandIn, "SGhostConv"),
    (EncoderStandIn, "SGhostEncoderLite"), (Block1StandIn, "GhostBasicBlock1"),
    (Block2StandIn, "GhostBasicBlock2"), (DetectStandIn, "SDDetect"), (DFLStandIn, "DFLDecode"),
    (Dist2BBoxStandIn, "Dist2BBox"),
]


@pytest.mark.parametrize("cls, ir_name", OPTIONAL)
def test_optional_ir_class_missing_gives_no_node(make_rec_ir, convert, cls, ir_name):
    ir = make_rec_ir(missing={ir_name})
    assert convert(cls()) is None
    assert ir.calls == []


def test_presence_test_only_swallows_attribute_error(monkeypatch, convert):
    class Picky(types.ModuleType):
        def __getattr__(self, name):
            raise KeyError(name)

    monkeypatch.setattr(ge, "ir", Picky("picky"))
    with pytest.raises(KeyError):
        convert(DFLStandIn())


def test_nms_like_module_gives_no_node(rec_ir, convert):
    class NMSModule(nn.Module):
        pass

    assert convert(NMSModule()) is None


# --- snnTorch Leaky -------------------------------------------------------------------


class Leaky(nn.Module):
    def __init__(self, beta, threshold=1.0):
        super().__init__()
        self.beta, self.threshold = beta, threshold


@pytest.fixture
def snntorch(monkeypatch):
    fake = types.ModuleType("snntorch")
    fake.Leaky = Leaky
    monkeypatch.setitem(sys.modules, "snntorch", fake)
    return fake


@pytest.mark.parametrize("beta, tau", [(0.9, 10.0), (1.0, 1e9), (0.0, 1.0)])
def test_leaky_numbers(rec_ir, convert, snntorch, beta, tau):
    node = convert(Leaky(beta, 1.0), (4,), (4,))
    assert node.kind == "LIF" and node.keys == ["tau", "r", "v_leak", "v_threshold"] + PORTS
    expected = np.float32(1.0 / (1.0 - beta + 1e-9))
    assert node.tau.dtype == np.float32 and node.tau.tolist() == [expected] * 4
    assert node.tau[0] == pytest.approx(tau, rel=1e-6)
    assert node.r.tolist() == node.tau.tolist() and node.r is not node.tau
    assert node.v_leak.tolist() == [0.0] * 4 and node.v_threshold.tolist() == [1.0] * 4


def test_leaky_tensors(rec_ir, convert, snntorch):
    node = convert(Leaky(torch.tensor([0.5]), torch.tensor(2.0)), (8,), (8,))
    assert node.tau.tolist() == pytest.approx([2.0] * 8)
    node = convert(Leaky(torch.linspace(0.1, 0.9, 16), 1.0), (8,), (8,))
    assert node.tau.shape == (16,) and node.r.shape == (16,) and node.v_threshold.shape == (8,)


def test_leaky_subclass_and_other_modules(rec_ir, convert, snntorch):
    class MyLeaky(Leaky):
        pass

    assert convert(MyLeaky(0.5)).kind == "LIF"
    assert convert(nn.Hardswish()) is None


def test_without_snntorch_nothing_is_raised(rec_ir, convert, monkeypatch):
    monkeypatch.setitem(sys.modules, "snntorch", None)   # import raises ImportError
    assert convert(Leaky(0.5)) is None
    assert convert(nn.Module()) is None


def test_import_error_inside_the_rule_gives_none(monkeypatch, convert, snntorch, rec_ir):
    def lif(**kwargs):
        raise ModuleNotFoundError("from the IR library")

    monkeypatch.setattr(rec_ir, "LIF", lif, raising=False)
    assert convert(Leaky(0.5)) is None


@pytest.mark.parametrize("change, error", [
    (lambda fake, m: delattr(fake, "Leaky"), AttributeError),
    (lambda fake, m: delattr(m, "threshold"), AttributeError),
    (lambda fake, m: setattr(m, "beta", "high"), ValueError),
])
def test_leaky_other_errors_propagate(rec_ir, convert, snntorch, change, error):
    leaky = Leaky(0.5)
    change(snntorch, leaky)
    with pytest.raises(error):
        convert(leaky)


def test_leaky_value_is_read_before_the_tensor_class(rec_ir, convert, snntorch, monkeypatch):
    events = []

    class Recorded(Leaky):
        def __init__(self):
            nn.Module.__init__(self)
            self.threshold = 1.0

        @property
        def beta(self):
            events.append("beta")
            return 0.5

    class Torch:
        @property
        def Tensor(self):
            events.append("Tensor")
            return torch.Tensor

    monkeypatch.setattr(ge, "torch", Torch())
    assert convert(Recorded()).kind == "LIF"
    # beta: read, tested, read again for float(); then the threshold test and the four to_array calls
    assert events == ["beta", "Tensor", "beta"] + ["Tensor"] * 5


def test_leaky_import_goes_through_builtins_import(rec_ir, convert, snntorch, monkeypatch):
    import builtins

    real_import = builtins.__import__
    seen = []

    def fake_import(name, globals=None, locals=None, fromlist=(), level=0):
        if name == "snntorch":
            seen.append((fromlist, level))
            raise ImportError("snntorch hidden")
        return real_import(name, globals, locals, fromlist, level)

    monkeypatch.setattr(builtins, "__import__", fake_import)
    assert convert(Leaky(0.5)) is None
    assert seen == [(None, 0)]
