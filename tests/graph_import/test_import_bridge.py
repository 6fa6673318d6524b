"""node_to_module for the node types that become the package's bridge modules."""
import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi
from norlet import ir
from norlet.bridge import utils

from graphs import sample_nodes

BRIDGE_CLASSES = [
    "SepConv2dModule", "SkipModule", "ChannelSplitModule", "ConcatModule", "LIFModule", "SGhostConvModule",
    "SGhostEncoderLiteModule", "GhostBasicBlock1Module", "GhostBasicBlock2Module", "SDDetectModule",
    "DFLDecodeModule", "Dist2BBoxModule", "NMSModule",
]


class Recorded:
    log = None  # shared event list, set by the fixture

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs
        Recorded.log.append(("build", type(self).__name__))


@pytest.fixture
def log(monkeypatch):
    """Bridge classes and _to_2tuple_int replaced by stand-ins that record
    into the returned list, as do the logged nodes below."""
    events = []
    monkeypatch.setattr(Recorded, "log", events)
    for name in BRIDGE_CLASSES:
        monkeypatch.setattr(gi, name, type(name, (Recorded,), {}), raising=False)

    def pair(value):
        events.append(("pair", id(value)))
        return ("pair", value)

    monkeypatch.setattr(gi, "_to_2tuple_int", pair, raising=False)
    return events


def logged(cls, events, **kwargs):
    fields = set(cls.fields())

    class Logged(cls):
        def __getattribute__(self, name):
            if name in fields:
                events.append(("read", name))
            return super().__getattribute__(name)

    return Logged(**kwargs)


def arrays(*names):
    return {name: np.full(2, float(i)) for i, name in enumerate(names)}


GHOST = ("primary_weight", "primary_bias", "cheap_weight", "cheap_bias")
BLOCK1 = tuple(f"{p}_{n}" for p in ("cvres", "cv0", "cv2") for n in GHOST)
BLOCK2 = BLOCK1[4:]
DETECT = tuple(f"cv{b}_{k}{i}" for b in (2, 3) for i in range(3) for k in ("w", "b"))


def rd(*names):
    return [("read", name) for name in names]


# (IR class, node attributes, class built, positional args, keyword args, events);
# an argument given as a str names the node attribute whose very object is passed.
CASES = [
    (ir.Skip, dict(skip_type="concatenate"), "SkipModule", ("skip_type",), {}, rd("skip_type")),
    (ir.Skip, dict(skip_type="any text"), "SkipModule", ("skip_type",), {}, rd("skip_type")),
    (ir.ChannelSplit, dict(split_sections=(16, 16), dim=0), "ChannelSplitModule", ("split_sections",),
     dict(dim=1), rd("split_sections", "dim")),
    (ir.ChannelSplit, dict(split_sections=(1, 2, 3), dim=2), "ChannelSplitModule", ("split_sections",),
     dict(dim=3), rd("split_sections", "dim")),
    (ir.ChannelSplit, dict(split_sections=(4, 4), dim=-1), "ChannelSplitModule", ("split_sections",),
     dict(dim=-1), rd("split_sections", "dim")),
    (ir.Concat, dict(num_inputs=3, dim=0), "ConcatModule", ("num_inputs",), dict(dim=1), rd("num_inputs", "dim")),
    (ir.Concat, dict(num_inputs=2.5, dim=-3), "ConcatModule", ("num_inputs",), dict(dim=-3),
     rd("num_inputs", "dim")),
    (ir.LIF, arrays("tau", "r", "v_leak", "v_threshold"), "LIFModule", ("tau", "r", "v_leak", "v_threshold"), {},
     rd("tau", "r", "v_leak", "v_threshold")),
    (ir.SGhostConv, dict(arrays(*GHOST), primary_stride=2, primary_padding=(1, 1), cheap_stride=[1, 1],
                         cheap_padding=np.array([1, 1])),
     "SGhostConvModule", (), {**{n: n for n in GHOST}, **{n: ("pair", n) for n in
                                                          ("primary_stride", "primary_padding", "cheap_stride",
                                                           "cheap_padding")}},
     rd(*GHOST) + [e for n in ("primary_stride", "primary_padding", "cheap_stride", "cheap_padding")
                   for e in (("read", n), ("pair", n))]),  # each pair normalised right after its read
    (ir.SGhostEncoderLite, dict(arrays("conv1_weight", "conv1_bias", *("ghost_" + n for n in GHOST)), stride=2.0),
     "SGhostEncoderLiteModule", (),
     {**{n: n for n in ("conv1_weight", "conv1_bias", *("ghost_" + n for n in GHOST))}, "stride": 2},
     rd("conv1_weight", "conv1_bias", *("ghost_" + n for n in GHOST), "stride")),
    (ir.GhostBasicBlock1, dict(arrays(*BLOCK1), stride=np.int64(3)), "GhostBasicBlock1Module", (),
     {**{n: n for n in BLOCK1}, "stride": 3}, rd(*BLOCK1, "stride")),
    (ir.GhostBasicBlock1, dict(arrays(*BLOCK1), stride=2.7), "GhostBasicBlock1Module", (),
     {**{n: n for n in BLOCK1}, "stride": 2}, rd(*BLOCK1, "stride")),
    (ir.GhostBasicBlock2, arrays(*BLOCK2), "GhostBasicBlock2Module", (), {n: n for n in BLOCK2}, rd(*BLOCK2)),
    (ir.SDDetect, dict(arrays(*DETECT), num_classes=80.0, reg_max=16, stride=True), "SDDetectModule", (),
     {n: n for n in ("num_classes", "reg_max", "stride", *DETECT)}, rd("num_classes", "reg_max", "stride", *DETECT)),
    (ir.DFLDecode, dict(reg_max=16.7, dfl_weights=np.arange(16.0)), "DFLDecodeModule", ("reg_max", "dfl_weights"),
     {}, rd("reg_max", "dfl_weights")),
    (ir.Dist2BBox, dict(stride=8.9), "Dist2BBoxModule", ("stride",), {}, rd("stride")),
    (ir.NMS, dict(score_threshold=0.5, iou_threshold=0.6, max_detections=100), "NMSModule",
     ("score_threshold", "iou_threshold", "max_detections"), {}, rd("score_threshold", "iou_threshold",
                                                                    "max_detections")),
]


def same(actual, expected, attrs):
    """expected: an attribute name (that very object), ("pair", name) (the
    normaliser's result for it), or a plain value of the same type."""
    if isinstance(expected, str):
        return actual is attrs[expected]
    if isinstance(expected, tuple) and expected[:1] == ("pair",):
        return actual[0] == "pair" and actual[1] is attrs[expected[1]]
    return actual == expected and type(actual) is type(expected)


@pytest.mark.parametrize("cls, attrs, built, args, kwargs, events", CASES,
                         ids=[f"{c[0].__name__}-{i}" for i, c in enumerate(CASES)])
def test_bridge_arguments(log, cls, attrs, built, args, kwargs, events):
    m = gi.node_to_module(logged(cls, log, **attrs))
    assert type(m).__name__ == built
    assert len(m.args) == len(args) and all(same(a, e, attrs) for a, e in zip(m.args, args))
    assert list(m.kwargs) == list(kwargs)  # in the constructor's order
    assert all(same(m.kwargs[key], expected, attrs) for key, expected in kwargs.items())
    expected_events = [("pair", id(attrs[e[1]])) if e[0] == "pair" else e for e in events]
    assert log == expected_events + [("build", built)]


def test_sepconv2d_pairs_through_to_tuple_then_arrays_by_position(log, monkeypatch):
    results = []

    def to_tuple(*args, **kwargs):
        log.append(("to_tuple", args, kwargs))
        results.append(utils.to_tuple(*args, **kwargs))
        return results[-1]

    monkeypatch.setattr(gi, "to_tuple", to_tuple)
    a = arrays("depthwise_weight", "pointwise_weight", "pointwise_bias")
    node = logged(ir.SepConv2d, log, **a, depthwise_bias=None, stride=2, padding=[1, 1], dilation=None)
    m = gi.node_to_module(node)
    assert log == [
        ("read", "stride"), ("to_tuple", (2, (1, 1), "stride"), {}),
        ("read", "padding"), ("to_tuple", ([1, 1], (0, 0), "padding"), {}),
        ("read", "dilation"), ("to_tuple", (None, (1, 1), "dilation"), {}),
        *rd("depthwise_weight", "pointwise_weight", "depthwise_bias", "pointwise_bias"),
        ("build", "SepConv2dModule"),
    ]
    assert m.kwargs == {}
    expected = (a["depthwise_weight"], a["pointwise_weight"], None, a["pointwise_bias"], *results)
    assert len(m.args) == 7 and all(x is y for x, y in zip(m.args, expected))
    assert results == [(2, 2), (1, 1), (1, 1)]


@pytest.mark.parametrize("cls, attrs, error, message", [
    (ir.ChannelSplit, dict(split_sections=(1, 1), dim=None), TypeError, r"unsupported operand type\(s\) for \+"),
    (ir.Concat, dict(num_inputs=2, dim="0"), TypeError, "can only concatenate str"),
    (ir.SGhostEncoderLite, dict(arrays("conv1_weight", "conv1_bias", *("ghost_" + n for n in GHOST)), stride=None),
     TypeError, "int\\(\\) argument must be"),
    (ir.GhostBasicBlock1, dict(arrays(*BLOCK1), stride="two"), ValueError, "invalid literal for int"),
])
def test_conversion_errors_come_before_the_constructor(log, cls, attrs, error, message):
    with pytest.raises(error, match=message):
        gi.node_to_module(cls(**attrs))
    assert ("build", cls.__name__ + "Module") not in log


def test_first_missing_attribute_is_named(log):
    node = ir.LIF(tau=np.ones(2), r=np.ones(2), v_leak=np.ones(2), v_threshold=np.ones(2))
    del node.r, node.v_threshold
    with pytest.raises(AttributeError, match="'r'"):
        gi.node_to_module(node)
    node = ir.SDDetect(**arrays(*DETECT), num_classes=1, reg_max=1, stride=1)
    del node.cv3_b2, node.cv2_w1
    with pytest.raises(AttributeError, match="'cv2_w1'"):
        gi.node_to_module(node)
    assert not any(e[0] == "build" for e in log)


# --- with the real bridge classes ----------------------------------------------

@pytest.mark.parametrize("node, message", [
    (ir.Skip(skip_type=3), "Argument 'skip_type' has incorrect type (expected str, got int)"),
    (ir.ChannelSplit(split_sections=[2, 2], dim=0),
     "Argument 'split_sections' has incorrect type (expected tuple, got list)"),
    (ir.SepConv2d(depthwise_weight=np.ones((2, 1, 3, 3)), pointwise_weight=np.ones((2, 2, 1, 1))),
     None),
])
def test_constructor_type_errors_propagate(node, message, monkeypatch):
    if message is None:  # a to_tuple that gives lists fails in SepConv2dModule's own check
        monkeypatch.setattr(gi, "to_tuple", lambda value, default, name: list(utils.to_tuple(value, default, name)))
        message = "Argument 'stride' has incorrect type (expected tuple, got list)"
    with pytest.raises(TypeError) as info:
        gi.node_to_module(node)
    assert str(info.value) == message


@pytest.mark.parametrize("node, message", [
    (ir.Concat(num_inputs=1, dim=0), "Concat requires at least 2 inputs, got 1"),
    (ir.ChannelSplit(split_sections=(), dim=0), "split_sections must be non-empty"),
    (ir.ChannelSplit(split_sections=(2, 0), dim=0), "All split_sections must be positive integers"),
])
def test_constructor_value_errors_propagate(node, message):
    with pytest.raises(ValueError) as info:
        gi.node_to_module(node)
    assert str(info.value) == message


def test_merge_and_split_modules():
    m = gi.node_to_module(ir.ChannelSplit(split_sections=(16, 16), dim=0))
    assert type(m) is gi.ChannelSplitModule and (m.split_sections, m.dim) == ((16, 16), 1)
    chunks = m(torch.arange(64.0).reshape(2, 32))
    assert [tuple(c.shape) for c in chunks] == [(2, 16), (2, 16)]
    m = gi.node_to_module(ir.ChannelSplit(split_sections=(1, 3), dim=-1))
    assert m.dim == -1 and [c.shape[-1] for c in m(torch.zeros(2, 5, 4))] == [1, 3]
    m = gi.node_to_module(ir.Concat(num_inputs=3, dim=0))
    assert type(m) is gi.ConcatModule and (m.num_inputs, m.dim, m.skip_type) == (3, 1, "concatenate")
    m = gi.node_to_module(ir.Skip(skip_type="concatenate"))
    assert type(m) is gi.SkipModule and m.skip_type == "concatenate" and m.training


def test_real_bridge_modules_from_ir_nodes():
    samples = sample_nodes()
    sep = ir.SepConv2d(depthwise_weight=np.ones((4, 1, 3, 5)), pointwise_weight=np.ones((6, 4, 1, 1)),
                       stride=2, padding=None, dilation=[1, 2])
    m = gi.node_to_module(sep)
    assert type(m) is gi.SepConv2dModule
    assert m.depthwise.bias is None and m.pointwise.bias is None
    assert (m.stride, m.padding, m.dilation) == ((2, 2), (0, 0), (1, 2))
    assert all(type(v) is tuple for v in (m.stride, m.padding, m.dilation))
    assert m.depthwise.kernel_size == (3, 5) and m.depthwise.stride == (2, 2)

    lif = gi.node_to_module(ir.LIF(tau=np.full(3, 2.0), r=np.ones(3), v_leak=np.zeros(3),
                                   v_threshold=np.array([1.0, 2.0, 3.0])))
    assert type(lif) is gi.LIFModule
    assert [tuple(getattr(lif, n).shape) for n in ("tau", "r", "v_leak", "v_threshold")] == [(1,), (1,), (1,), (3,)]

    ghost = gi.node_to_module(ir.SGhostConv(
        primary_weight=np.ones((2, 3, 1, 1), np.float32), primary_bias=np.zeros(2, np.float32),
        cheap_weight=np.ones((2, 1, 3, 3), np.float32), cheap_bias=np.zeros(2, np.float32),
        primary_stride=2, primary_padding=(0, 0), cheap_stride=(1, 1), cheap_padding=[1, 1]))
    assert type(ghost) is gi.SGhostConvModule
    assert (ghost.primary_stride, ghost.cheap_padding) == ((2, 2), (1, 1))

    for type_name in ("SGhostEncoderLite", "GhostBasicBlock1"):
        node = samples[type_name]
        node.stride = 2.0
        m = gi.node_to_module(node)
        assert type(m).__name__ == type_name + "Module" and m.stride == 2 and type(m.stride) is int

    nms = gi.node_to_module(ir.NMS(score_threshold=0.5, iou_threshold=0.6, max_detections=100))
    assert type(nms) is gi.NMSModule
    assert (nms.score_threshold, nms.iou_threshold, nms.max_detections) == (0.5, 0.6, 100)
    assert type(gi.node_to_module(samples["Dist2BBox"])) is gi.Dist2BBoxModule
    assert type(gi.node_to_module(samples["DFLDecode"])) is gi.DFLDecodeModule
    assert type(gi.node_to_module(samples["SDDetect"])) is gi.SDDetectModule
    assert type(gi.node_to_module(samples["GhostBasicBlock2"])) is gi.GhostBasicBlock2Module


@pytest.mark.parametrize("field, value, error, message", [
    ("primary_stride", np.array([1, 2, 3]), TypeError, "Expected int or length-2 iterable, got ndarray"),
    ("primary_padding", (1, 1, 1), ValueError, "Expected 2 values, got 3"),
    ("cheap_padding", None, TypeError, "Expected int or length-2 iterable, got NoneType"),
])
def test_sghost_pairs_that_the_normaliser_refuses(field, value, error, message):
    node = sample_nodes()["SGhostConv"]
    setattr(node, field, value)
    with pytest.raises(error) as info:
        gi.node_to_module(node)
    assert str(info.value) == message


def test_float32_arrays_are_shared_with_bridge_buffers_and_copied_into_layers():
    samples = sample_nodes()
    ghost_node = samples["SGhostConv"]
    ghost = gi.node_to_module(ghost_node)
    assert np.shares_memory(ghost.primary_weight.numpy(), ghost_node.primary_weight)
    lif_node = samples["LIF"]
    lif = gi.node_to_module(lif_node)
    assert not np.shares_memory(lif.tau.numpy(), lif_node.tau)
    sep_node = samples["SepConv2d"]
    sep_node.depthwise_weight = sep_node.depthwise_weight.astype(np.float32)
    sep = gi.node_to_module(sep_node)
    assert not np.shares_memory(sep.depthwise.weight.detach().numpy(), sep_node.depthwise_weight)
