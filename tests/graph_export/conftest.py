"""Fixtures of the graph_export tests: a recording stand-in IR library, so
that keyword names and their order can be checked, and the bridge-type cache
filled with stand-in classes (export_stand_ins.py)."""

import types

import pytest

from norlet.bridge import graph_export as ge

from export_stand_ins import STAND_INS


class Rec:
    """A node made by the recording IR: its type name and its keywords in call order."""

    def __init__(self, kind, kwargs):
        self.kind = kind
        self.keys = list(kwargs)
        self.kwargs = dict(kwargs)
        self.input_type = kwargs.get("input_type")
        self.output_type = kwargs.get("output_type")
        for key, value in kwargs.items():
            if key not in ("input_type", "output_type"):
                setattr(self, key, value)

    def __repr__(self):
        return f"Rec({self.kind}, {self.keys})"


class RecordingIR(types.ModuleType):
    """Any attribute is a node class that records its keyword-only call;
    names in `missing` are absent, like the optional classes of a smaller library."""

    def __init__(self, missing=()):
        super().__init__("recording_ir")
        self._missing = set(missing)
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__") or name in self._missing:
            raise AttributeError(name)

        def make(*args, **kwargs):
            assert not args, f"{name} called with positional arguments"
            node = Rec(name, kwargs)
            self.calls.append(node)
            return node

        return make


@pytest.fixture
def rec_ir(monkeypatch):
    ir = RecordingIR()
    monkeypatch.setattr(ge, "ir", ir)
    return ir


@pytest.fixture
def make_rec_ir(monkeypatch):
    def make(missing=()):
        ir = RecordingIR(missing)
        monkeypatch.setattr(ge, "ir", ir)
        return ir

    return make


@pytest.fixture
def bridge(monkeypatch):
    """The bridge-type cache filled with the stand-in classes."""
    monkeypatch.setattr(ge, "_CACHED_TYPES", STAND_INS)
    return types.SimpleNamespace(**{cls.__name__: cls for cls in STAND_INS})


@pytest.fixture
def convert(bridge):
    """_convert_module of a fresh exporter: convert(m, in_shape, out_shape, **options)."""

    def run(m, in_shape=(4,), out_shape=(4,), **options):
        return ge.NORLETExporter(**options)._convert_module(m, in_shape, out_shape)

    return run
