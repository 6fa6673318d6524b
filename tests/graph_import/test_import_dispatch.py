"""node_to_module's dispatch: the order of the 35 tests, the hasattr guards of
the optional types, ir read afresh, first match wins."""
import copy
import sys
import types

import numpy as np
import pytest
import torch.nn as nn

import norlet.bridge.graph_import as gi
from norlet import ir

from graphs import sample_nodes

ORDER = [
    "Input", "Output", "Affine", "SpikingAffine", "Conv1d", "Conv2d", "Flatten", "MaxPool2d", "AvgPool2d",
    "SepConv2d", "Skip", "ChannelSplit", "Concat", "LIF", "Upsample", "SGhostConv", "SGhostEncoderLite",
    "GhostBasicBlock1", "GhostBasicBlock2", "SDDetect", "DFLDecode", "Dist2BBox", "NMS", "ReLU", "Sigmoid",
    "Tanh", "Softmax", "GELU", "ELU", "PReLU", "BatchNorm1d", "BatchNorm2d", "LayerNorm", "Dropout",
    "HybridRegion",
]
OPTIONAL = {"ChannelSplit", "Concat", "SGhostConv", "SGhostEncoderLite", "GhostBasicBlock1", "GhostBasicBlock2",
            "SDDetect", "DFLDecode", "Dist2BBox", "NMS"}

BRIDGE = {
    "SepConv2d": "SepConv2dModule", "Skip": "SkipModule", "ChannelSplit": "ChannelSplitModule",
    "Concat": "ConcatModule", "LIF": "LIFModule", "SGhostConv": "SGhostConvModule",
    "SGhostEncoderLite": "SGhostEncoderLiteModule", "GhostBasicBlock1": "GhostBasicBlock1Module",
    "GhostBasicBlock2": "GhostBasicBlock2Module", "SDDetect": "SDDetectModule", "DFLDecode": "DFLDecodeModule",
    "Dist2BBox": "Dist2BBoxModule", "NMS": "NMSModule",
}

# What each type becomes (bridge types: the stand-in recorded below).
LAYER = {
    "Input": nn.Identity, "Output": nn.Identity, "Affine": nn.Linear, "SpikingAffine": nn.Linear,
    "Conv1d": nn.Conv1d, "Conv2d": nn.Conv2d, "Flatten": nn.Flatten, "MaxPool2d": nn.MaxPool2d,
    "AvgPool2d": nn.AvgPool2d, "Upsample": nn.Upsample, "ReLU": nn.LeakyReLU, "Sigmoid": nn.Sigmoid,
    "Tanh": nn.Tanh, "Softmax": nn.Softmax, "GELU": nn.GELU, "ELU": nn.ELU, "PReLU": nn.PReLU,
    "BatchNorm1d": nn.BatchNorm1d, "BatchNorm2d": nn.BatchNorm2d, "LayerNorm": nn.LayerNorm,
    "Dropout": nn.Dropout, "HybridRegion": nn.Identity,
}


class Recorded:
    """Stand-in for a bridge class: keeps its arguments."""

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs


@pytest.fixture
def bridge_stand_ins(monkeypatch):
    """Every bridge class replaced by a recording stand-in of the same name."""
    classes = {}
    for class_name in BRIDGE.values():
        classes[class_name] = type(class_name, (Recorded,), {})
        monkeypatch.setattr(gi, class_name, classes[class_name], raising=False)
    # The SGhostConv branch needs a pair normaliser; record its calls as they are.
    monkeypatch.setattr(gi, "_to_2tuple_int", lambda v: ("pair", v), raising=False)
    return classes


class RecordingIR:
    """An IR library whose classes log every attribute read of the library and
    every isinstance test; `matches` names the classes whose test holds."""

    def __init__(self, log, matches=(), missing=()):
        self._log, self._classes = log, {}
        for name in ORDER:
            if name in missing:
                continue
            meta = type(f"Meta{name}", (type,), {
                "__instancecheck__": lambda cls, obj, name=name: log.append(("isinstance", name))
                or name in matches})
            self._classes[name] = meta(name, (), {})

    def __getattr__(self, name):
        self._log.append(("getattr", name))
        try:
            return self._classes[name]
        except KeyError:
            raise AttributeError(name) from None


def expected_log(until=None, missing=()):
    log = []
    for name in ORDER:
        log.append(("getattr", name))
        if name in missing:
            continue
        if name in OPTIONAL:
            log.append(("getattr", name))  # hasattr first, then the class itself
        log.append(("isinstance", name))
        if name == until:
            break
    return log


def test_tests_run_in_order_with_hasattr_guards_and_no_match_gives_none(monkeypatch):
    log = []
    monkeypatch.setattr(gi, "ir", RecordingIR(log))
    assert gi.node_to_module(object()) is None
    assert log == expected_log()


@pytest.mark.parametrize("type_name", ORDER)
def test_first_match_decides_and_converts(monkeypatch, bridge_stand_ins, type_name):
    log = []
    later = ORDER[ORDER.index(type_name) + 1:]
    # Later classes also match: only the first one counts.
    monkeypatch.setattr(gi, "ir", RecordingIR(log, matches={type_name, *later}))
    result = gi.node_to_module(sample_nodes()[type_name])
    assert log == expected_log(until=type_name)
    expected = bridge_stand_ins[BRIDGE[type_name]] if type_name in BRIDGE else LAYER[type_name]
    assert type(result) is expected


@pytest.mark.parametrize("type_name", sorted(OPTIONAL))
def test_absent_optional_type_counts_as_no_match(monkeypatch, type_name):
    log = []
    monkeypatch.setattr(gi, "ir", RecordingIR(log, matches={type_name}, missing={type_name}))
    assert gi.node_to_module(object()) is None
    assert log == expected_log(missing={type_name})


def test_real_node_of_an_absent_optional_type_falls_through(monkeypatch):
    reduced = types.SimpleNamespace(**{name: getattr(ir, name) for name in ORDER if name != "Concat"})
    monkeypatch.setattr(gi, "ir", reduced)
    assert gi.node_to_module(ir.Concat(num_inputs=2, dim=0)) is None
    split = gi.node_to_module(ir.ChannelSplit(split_sections=(1, 1), dim=0))
    assert type(split).__name__ == "ChannelSplitModule" and split.dim == 1


def test_absent_required_type_fails_only_nodes_that_reach_it(monkeypatch):
    reduced = types.SimpleNamespace(**{name: getattr(ir, name) for name in ORDER if name != "ReLU"})
    monkeypatch.setattr(gi, "ir", reduced)
    assert isinstance(gi.node_to_module(ir.Input()), nn.Identity)
    with pytest.raises(AttributeError, match="has no attribute 'ReLU'"):
        gi.node_to_module(ir.Sigmoid())
    with pytest.raises(AttributeError, match="has no attribute 'ReLU'"):
        gi.node_to_module(None)


def test_lookup_errors_other_than_attribute_error_propagate(monkeypatch):
    error = RuntimeError("broken library")

    class BrokenIR:
        def __getattr__(self, name):
            if name == "Concat":
                raise error
            return getattr(ir, name)

    monkeypatch.setattr(gi, "ir", BrokenIR())
    assert isinstance(gi.node_to_module(ir.Input()), nn.Identity)
    with pytest.raises(RuntimeError) as info:
        gi.node_to_module(ir.ReLU())
    assert info.value is error


def test_ir_is_read_afresh_for_every_test(monkeypatch):
    log_a, log_b = [], []
    second = RecordingIR(log_b, matches={"Sigmoid"})

    class SwitchingIR(RecordingIR):
        def __getattr__(self, name):
            if name == "Flatten":
                monkeypatch.setattr(gi, "ir", second)
            return super().__getattr__(name)

    monkeypatch.setattr(gi, "ir", SwitchingIR(log_a))
    assert isinstance(gi.node_to_module(object()), nn.Sigmoid)
    # The class read before the switch is still tested; every later read goes to the new library.
    assert log_a == expected_log(until="Flatten")
    assert log_b == expected_log(until="Sigmoid")[len(log_a):]


def test_subclasses_and_several_classes():
    class MyReLU(ir.ReLU):
        pass

    class InputAndAffine(ir.Affine, ir.Input):
        pass

    assert isinstance(gi.node_to_module(MyReLU(negative_slope=0.0)), nn.ReLU)
    # Input is tested before Affine, so the node's missing weight is never read.
    assert isinstance(gi.node_to_module(InputAndAffine()), nn.Identity)


@pytest.mark.parametrize("obj", [None, 3, "Affine", ir.Affine, np.zeros(3), nn.Linear(2, 2), ir.Graph()])
def test_objects_of_no_ir_type_give_none(obj):
    assert gi.node_to_module(obj) is None


class Hostile:
    """A value that fails every operation the conversions might try on it."""

    def __getattr__(self, name):
        raise RuntimeError(f"no {name}")

    def __bool__(self):
        raise RuntimeError("no truth value")

    def __index__(self):
        raise RuntimeError("no index")

    def __gt__(self, other):
        raise RuntimeError("no order")

    __lt__ = __gt__

    def __eq__(self, other):
        raise RuntimeError("no equality")

    __hash__ = None


WEIRD = [None, "x", -1, 10 ** 100, 2.5, float("nan"), (), [1, 2, 3], {"a": 1}, np.array(["a"]),
         np.zeros((0,)), Hostile()]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("type_name", ORDER)
def test_any_attribute_value_gives_a_module_or_a_python_exception(type_name):
    sample = sample_nodes()[type_name]
    fields = [f for f in type(sample).fields() if f not in ("input_type", "output_type")]
    for field in fields:
        for value in WEIRD:
            node = copy.copy(sample)
            setattr(node, field, value)
            try:
                result = gi.node_to_module(node)
            except SystemError:
                raise  # a C-API misuse, not an error of the value
            except Exception:
                continue
            assert isinstance(result, nn.Module), (field, value, result)


@pytest.mark.parametrize("type_name", ORDER)
def test_conversions_leak_no_references(type_name):
    node = sample_nodes()[type_name]
    # Shared constants (None, small ints, strings) have counts that move with unrelated code.
    values = [v for v in (getattr(node, name) for name in type(node).fields())
              if v is not None and not isinstance(v, (int, float, str))]
    before = [sys.getrefcount(v) for v in values] + [sys.getrefcount(node)]
    for _ in range(10):
        assert gi.node_to_module(node) is not None
    assert [sys.getrefcount(v) for v in values] + [sys.getrefcount(node)] == before
