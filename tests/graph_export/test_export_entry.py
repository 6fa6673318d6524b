"""Module start-up, the lazy bridge-type cache, graph_export, NORLETExporter
and the road choice of export."""

import inspect
import os
import pickle
import subprocess
import sys
import types

import pytest
import torch
import torch.nn as nn

from norlet.bridge import graph_export as ge

from export_stand_ins import STAND_INS


def test_globals_in_load_order():
    names = [n for n in vars(ge) if not n.startswith("__")]
    assert names == ["Any", "Callable", "Dict", "List", "Optional", "Tuple", "Type", "Union", "np", "torch", "nn",
                     "ir", "sanitize_module_name", "_CACHED_TYPES", "_get_bridge_types", "to_array", "_to_int1d",
                     "_extract_ir_metadata", "NORLETExporter", "graph_export", "_ir_types"]
    import typing

    from norlet import ir
    from norlet.bridge.utils import sanitize_module_name
    assert ge.Type is typing.Type and ge.ir is ir and ge.sanitize_module_name is sanitize_module_name
    assert ge.nn is nn and ge.torch is torch


def test_loading_imports_neither_graph_import_nor_the_executor():
    code = ("import sys; import norlet.bridge.graph_export as ge; "
            "print(ge._CACHED_TYPES, 'norlet.bridge.graph_import' in sys.modules, "
            "'norlet.bridge.executor' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    assert out.stdout.split() == ["None", "False", "False"]


@pytest.mark.parametrize("fn, signature", [
    (ge.graph_export,
     "(model: 'nn.Module', sample: 'torch.Tensor', custom_map: 'Optional[Dict[Type[nn.Module], Callable]]' = None, "
     "spiking: 'bool' = False, spike_mode: 'str' = 'binary', weight_bits: 'int' = 8, "
     "accumulator_bits: 'int' = 16) -> 'ir.Graph'"),
    (ge.NORLETExporter,
     "(spiking: 'bool' = False, spike_mode: 'str' = 'binary', weight_bits: 'int' = 8, "
     "accumulator_bits: 'int' = 16)"),
    (ge.NORLETExporter.export,
     "(self, model: 'nn.Module', sample: 'torch.Tensor', "
     "custom_map: 'Optional[Dict[Type[nn.Module], Callable]]' = None) -> 'ir.Graph'"),
    (ge.NORLETExporter._capture_shapes, "(self, model: 'nn.Module', sample: 'torch.Tensor') -> 'None'"),
    (ge.NORLETExporter._convert_module,
     "(self, m: 'nn.Module', in_shape: 'Tuple[int, ...]', out_shape: 'Tuple[int, ...]') -> 'Optional[Any]'"),
    (ge._get_bridge_types, "() -> 'tuple'"),
    (ge.to_array, "(val: 'Any', size: 'int') -> 'np.ndarray'"),
    (ge._to_int1d, "(val: 'Any', default: 'int' = 1) -> 'int'"),
    (ge._extract_ir_metadata, "(m: 'nn.Module') -> 'Dict[str, Any]'"),
])
def test_signatures(fn, signature):
    assert str(inspect.signature(fn)) == signature


def test_class_shape_and_docstrings():
    cls = ge.NORLETExporter
    assert cls.__bases__ == (object,) and cls.__module__ == "norlet.bridge.graph_export"
    methods = [n for n, v in vars(cls).items() if callable(v)]
    assert methods == ["__init__", "_capture_shapes", "_convert_module", "export", "_export_graph_executor",
                       "_export_sequential"]
    assert cls.export.__qualname__ == "NORLETExporter.export"
    for obj in (ge, cls, ge.graph_export, ge.to_array, ge._to_int1d, ge._extract_ir_metadata):
        assert obj.__doc__
    assert all(word in cls.__doc__ for word in ("binary", "graded", "rate"))


def test_pickling_by_reference():
    for obj in (ge.graph_export, ge.to_array, ge._get_bridge_types, ge.NORLETExporter, ge.NORLETExporter.export):
        assert pickle.loads(pickle.dumps(obj)) is obj
    exporter = pickle.loads(pickle.dumps(ge.NORLETExporter(True, "rate", 4, 9)))
    assert vars(exporter) == {"_input_shapes": {}, "_output_shapes": {}, "_spiking": True, "_spike_mode": "rate",
                              "_weight_bits": 4, "_accumulator_bits": 9}


# --- constructor and graph_export argument typing ------------------------------------


def test_constructor_attributes_in_order():
    exporter = ge.NORLETExporter(1, "no such mode", 7.9, -4)
    assert list(vars(exporter)) == ["_input_shapes", "_output_shapes", "_spiking", "_spike_mode", "_weight_bits",
                                    "_accumulator_bits"]
    assert (exporter._spiking, exporter._spike_mode, exporter._weight_bits, exporter._accumulator_bits) == (
        True, "no such mode", 7, -4)
    assert type(exporter._weight_bits) is int
    assert vars(ge.NORLETExporter())["_spike_mode"] == "binary"


@pytest.mark.parametrize("kwargs, message", [
    ({"spike_mode": None}, "Argument 'spike_mode' has incorrect type (expected str, got NoneType)"),
    ({"custom_map": []}, "Argument 'custom_map' has incorrect type (expected dict, got list)"),
    ({"weight_bits": "8"}, "Argument 'weight_bits' has incorrect type (expected int, got str)"),
    ({"accumulator_bits": None}, "Argument 'accumulator_bits' has incorrect type (expected int, got NoneType)"),
])
def test_graph_export_argument_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        ge.graph_export(nn.ReLU(), torch.zeros(1, 2), **kwargs)
    assert str(info.value) == message


def test_graph_export_builds_a_fresh_exporter_by_position(monkeypatch):
    calls = []

    class Recorder:
        def __init__(self, *args, **kwargs):
            calls.append(("init", args, kwargs))

        def export(self, *args, **kwargs):
            calls.append(("export", args, kwargs))
            return "graph"

    monkeypatch.setattr(ge, "NORLETExporter", Recorder)
    model, sample, cmap = object(), object(), {}
    assert ge.graph_export(model, sample, cmap, 1, "rate", 7.9, 12.2) == "graph"
    assert calls == [("init", (True, "rate", 7, 12), {}), ("export", (model, sample, cmap), {})]


# --- _get_bridge_types --------------------------------------------------------------


def _fake_graph_import(**drop):
    module = types.ModuleType("norlet.bridge.graph_import")
    names = ["LIFModule", "SkipModule", "SepConv2dModule", "ChannelSplitModule", "ConcatModule", "SGhostConvModule",
             "SGhostEncoderLiteModule", "GhostBasicBlock1Module", "GhostBasicBlock2Module", "SDDetectModule",
             "DFLDecodeModule", "Dist2BBoxModule"]
    for name, cls in zip(names, STAND_INS):
        if name not in drop:
            setattr(module, name, cls)
    return module


@pytest.fixture
def fresh_cache(monkeypatch):
    """An empty cache and a graph_import made of stand-ins (restored afterwards)."""
    monkeypatch.setattr(ge, "_CACHED_TYPES", None)
    monkeypatch.setitem(sys.modules, "norlet.bridge.graph_import", _fake_graph_import())
    return monkeypatch


def test_bridge_types_cached_after_first_success(fresh_cache):
    from norlet.bridge.executor import GraphExecutor
    types_ = ge._get_bridge_types()
    assert types_ == STAND_INS[:12] + (GraphExecutor,) and ge._CACHED_TYPES is types_
    fresh_cache.setitem(sys.modules, "norlet.bridge.graph_import", None)  # no second import
    assert ge._get_bridge_types() is types_


def test_failed_import_leaves_the_cache_empty_and_is_retried(fresh_cache):
    import norlet.bridge.executor as executor
    fresh_cache.setitem(sys.modules, "norlet.bridge.executor", None)
    model = nn.Sequential(nn.Linear(2, 2))
    exporter = ge.NORLETExporter()
    with pytest.raises(ImportError):
        exporter.export(model, torch.zeros(1, 2))
    assert ge._CACHED_TYPES is None
    assert exporter._output_shapes[model[0]] == (2,)   # the capture ran first
    sys.modules["norlet.bridge.executor"] = executor   # importable again
    assert list(exporter.export(model, torch.zeros(1, 2)).nodes) == ["input", "0", "output"]
    assert len(ge._CACHED_TYPES) == 13


def test_missing_bridge_name_is_an_import_error(fresh_cache):
    fresh_cache.setitem(sys.modules, "norlet.bridge.graph_import", _fake_graph_import(ConcatModule=1))
    with pytest.raises(ImportError, match="cannot import name 'ConcatModule' from 'norlet.bridge.graph_import'"):
        ge._get_bridge_types()
    assert ge._CACHED_TYPES is None


def test_bridge_imports_go_through_builtins_import(fresh_cache):
    import builtins

    real_import = builtins.__import__
    seen = []

    def recording_import(name, globals=None, locals=None, fromlist=(), level=0):
        if globals and globals.get("__name__") == ge.__name__:
            seen.append((name, fromlist, level))
        return real_import(name, globals, locals, fromlist, level)

    fresh_cache.setattr(builtins, "__import__", recording_import)
    assert len(ge._get_bridge_types()) == 13
    assert seen == [("graph_import", ("LIFModule", "SkipModule", "SepConv2dModule", "ChannelSplitModule",
                                      "ConcatModule", "SGhostConvModule", "SGhostEncoderLiteModule",
                                      "GhostBasicBlock1Module", "GhostBasicBlock2Module", "SDDetectModule",
                                      "DFLDecodeModule", "Dist2BBoxModule"), 1),
                    ("executor", ("GraphExecutor",), 1)]


@pytest.mark.parametrize("value", [[1, 2], "abc"])
def test_cache_must_hold_a_tuple(monkeypatch, value):
    monkeypatch.setattr(ge, "_CACHED_TYPES", value)
    with pytest.raises(TypeError, match=f"^Expected tuple, got {type(value).__name__}$"):
        ge._get_bridge_types()


def test_empty_sample_fails_before_any_bridge_import(fresh_cache):
    fresh_cache.setitem(sys.modules, "norlet.bridge.executor", None)
    with pytest.raises(ValueError, match="Sample tensor cannot be empty"):
        ge.graph_export(nn.ReLU(), torch.zeros(0, 3))
    assert ge._CACHED_TYPES is None


# --- export -------------------------------------------------------------------------


class Spy(ge.NORLETExporter):
    """Records which methods export calls."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def _capture_shapes(self, model, sample):
        self.calls.append("capture")
        return super()._capture_shapes(model, sample)

    def _export_sequential(self, model, sample, custom_map=None):
        self.calls.append(("sequential", custom_map))
        return "seq"

    def _export_graph_executor(self, executor, sample, custom_map=None):
        self.calls.append(("executor", custom_map))
        return "exe"


def test_export_chooses_the_road(bridge):
    class MyExecutor(bridge.ExecutorStandIn):
        def forward(self, x):
            return x

    spy = Spy()
    cmap = {nn.ReLU: None}
    assert spy.export(nn.ReLU(), torch.zeros(1, 2), cmap) == "seq"
    assert spy.export(MyExecutor(), torch.zeros(1, 2)) == "exe"
    assert spy.calls == ["capture", ("sequential", cmap), "capture", ("executor", None)]


def test_export_empties_the_tables_between_models(bridge):
    exporter = ge.NORLETExporter()
    first, second = nn.Sequential(nn.ReLU()), nn.Sequential(nn.Tanh())
    tables = exporter._input_shapes, exporter._output_shapes
    exporter.export(first, torch.zeros(1, 2))
    exporter.export(second, torch.zeros(1, 2))
    assert set(exporter._input_shapes) == {second, second[0]} == set(exporter._output_shapes)
    assert (exporter._input_shapes, exporter._output_shapes) == tables
    assert exporter._input_shapes is tables[0]
