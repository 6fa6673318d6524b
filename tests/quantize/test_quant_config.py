"""Start-up of norlet.bridge.quantize, QuantizationConfig, _PRECISION_BITS and _get_bits."""
import dataclasses
import inspect
import pickle
import typing

import numpy as np
import pytest
import torch
import torch.nn as nn

import norlet.bridge.quantize as q
import _quantize_twins as twins


def test_namespace_is_bound_in_load_order():
    # Read in a fresh interpreter: in this one, a test that deletes a global and puts it back
    # (monkeypatch.delattr) moves that name to the end of vars(q).
    import json
    import subprocess
    import sys
    code = ("import json, norlet.bridge.quantize as q; "
            "print(json.dumps([k for k in vars(q) if not k.startswith('__')]))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    names = json.loads(out.stdout)
    assert names == ["dataclass", "field", "Any", "Callable", "Dict", "List", "Optional", "Tuple", "np",
                     "torch", "nn", "QuantizationConfig", "_PRECISION_BITS", "_get_bits", "_compute_scale_zp",
                     "_quantize_tensor", "_collect_statistics", "quantize", "quantize_aware_training",
                     "get_precision_map"]
    assert q.dataclass is dataclasses.dataclass and q.field is dataclasses.field
    assert (q.Any, q.Callable, q.Dict, q.List, q.Optional, q.Tuple) == \
        (typing.Any, typing.Callable, typing.Dict, typing.List, typing.Optional, typing.Tuple)
    assert (q.np, q.torch, q.nn) == (np, torch, nn)
    assert q.__name__ == "norlet.bridge.quantize" and q.__doc__


def test_loading_imports_no_other_bridge_module():
    import subprocess
    import sys
    code = ("import sys, norlet.bridge.quantize; "
            "print(sorted(m for m in sys.modules if m.startswith('norlet.bridge.') and m != 'norlet.bridge.quantize'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_config_is_a_dataclass_like_its_python_twin():
    Q, T = q.QuantizationConfig, twins.QuantizationConfig
    assert dataclasses.is_dataclass(Q) and Q.__bases__ == (object,)
    assert Q.__module__ == "norlet.bridge.quantize" and Q.__qualname__ == "QuantizationConfig"
    assert "percentile" in Q.__doc__
    assert Q.__annotations__ == T.__annotations__ == {
        "default_precision": "str", "per_node_precision": "Optional[Dict[str, str]]", "accumulator_bits": "int",
        "symmetric": "bool", "calibration_method": "str", "percentile": "float"}
    ours = [(f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.compare) for f in dataclasses.fields(Q)]
    theirs = [(f.name, f.type, f.default, f.default_factory, f.init, f.repr, f.compare) for f in dataclasses.fields(T)]
    assert ours == theirs
    assert str(inspect.signature(Q)) == str(inspect.signature(T))
    assert repr(Q.__dataclass_params__) == repr(T.__dataclass_params__)   # decorator without arguments
    assert typing.get_type_hints(Q) == {
        "default_precision": str, "per_node_precision": typing.Optional[typing.Dict[str, str]],
        "accumulator_bits": int, "symmetric": bool, "calibration_method": str, "percentile": float}


def test_config_defaults_repr_equality_and_no_hash():
    c = q.QuantizationConfig()
    assert c == q.QuantizationConfig("int8", None, 16, True, "minmax", 99.99)
    assert repr(c) == ("QuantizationConfig(default_precision='int8', per_node_precision=None, accumulator_bits=16, "
                       "symmetric=True, calibration_method='minmax', percentile=99.99)")
    assert c != q.QuantizationConfig(percentile=99.0)
    assert c != twins.QuantizationConfig()  # another class, even with equal fields
    assert q.QuantizationConfig.__hash__ is None
    with pytest.raises(TypeError, match="unhashable type: 'QuantizationConfig'"):
        hash(c)
    c.accumulator_bits = 24  # mutable
    assert c == q.QuantizationConfig(accumulator_bits=24)


def test_config_stores_anything_without_validation():
    c = q.QuantizationConfig("bogus", per_node_precision=[1], accumulator_bits="x", symmetric=None,
                             calibration_method=3, percentile="high")
    assert (c.default_precision, c.per_node_precision, c.accumulator_bits, c.symmetric, c.calibration_method,
            c.percentile) == ("bogus", [1], "x", None, 3, "high")


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_config_pickles_by_reference_to_its_class(protocol):
    c = q.QuantizationConfig("int4", {"0": "fp32", "": "int16"}, 20, False, "percentile", 99.5)
    back = pickle.loads(pickle.dumps(c, protocol))
    assert type(back) is q.QuantizationConfig
    assert back == c and back.per_node_precision is not c.per_node_precision


@pytest.mark.parametrize("name", ["_get_bits", "_compute_scale_zp", "_quantize_tensor", "_collect_statistics",
                                  "quantize", "quantize_aware_training", "get_precision_map"])
def test_functions_match_python_signatures_and_pickle_by_name(name):
    ours, twin = getattr(q, name), getattr(twins, name)
    assert inspect.signature(ours) == inspect.signature(twin)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert (ours.__name__, ours.__qualname__) == (name, name)
    assert ours.__module__ == "norlet.bridge.quantize" and ours.__globals__ is vars(q)
    assert ours.__annotations__ == twin.__annotations__
    assert ours.__defaults__ == twin.__defaults__ and ours.__kwdefaults__ is None
    assert typing.get_type_hints(ours) == typing.get_type_hints(twin, vars(q))  # the same strings, resolved alike
    assert pickle.loads(pickle.dumps(ours)) is ours


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3, 4), {}),
    ((1, 2), {"model": 1}),
    ((1, 2), {"calibration": None}),
])
def test_quantize_arity_errors_are_cpythons(args, kwargs):
    def text(fn):
        with pytest.raises(TypeError) as info:
            fn(*args, **kwargs)
        return str(info.value)
    assert text(q.quantize) == text(twins.quantize)


def test_precision_table():
    assert list(q._PRECISION_BITS.items()) == [("fp32", 32), ("fp16", 16), ("int32", 32), ("int16", 16),
                                               ("int8", 8), ("int4", 4)]
    assert type(q._PRECISION_BITS) is dict


@pytest.mark.parametrize("name, bits", [("fp32", 32), ("fp16", 16), ("int32", 32), ("int16", 16), ("int8", 8),
                                        ("int4", 4)])
def test_get_bits(name, bits):
    assert q._get_bits(name) == bits and type(q._get_bits(precision=name)) is int


KEYS = "['fp32', 'fp16', 'int32', 'int16', 'int8', 'int4']"


@pytest.mark.parametrize("name, message", [
    ("INT8", "Unknown precision: INT8. Use one of " + KEYS),
    ("", "Unknown precision: . Use one of " + KEYS),
    ("int8 ", "Unknown precision: int8 . Use one of " + KEYS),
])
def test_get_bits_rejects_unknown_names(name, message):
    with pytest.raises(ValueError) as info:
        q._get_bits(name)
    assert str(info.value) == message


class Name(str):
    pass


@pytest.mark.parametrize("value, got", [(8, "int"), (None, "NoneType"), (Name("int8"), "Name"), (b"int8", "bytes")])
def test_get_bits_takes_exactly_str(value, got):
    with pytest.raises(TypeError) as info:
        q._get_bits(value)
    assert str(info.value) == "Argument 'precision' has incorrect type (expected str, got %s)" % got


def test_get_bits_reads_the_table_at_call_time(monkeypatch):
    monkeypatch.setitem(q._PRECISION_BITS, "int2", 2)
    assert q._get_bits("int2") == 2
    with pytest.raises(ValueError, match=r"Use one of \['fp32', .*'int4', 'int2'\]$"):
        q._get_bits("int3")
    monkeypatch.setattr(q, "_PRECISION_BITS", {"only": 7})
    assert q._get_bits("only") == 7
    with pytest.raises(ValueError, match=r"^Unknown precision: int8. Use one of \['only'\]$"):
        q._get_bits("int8")
    monkeypatch.delattr(q, "_PRECISION_BITS")
    with pytest.raises(NameError, match="name '_PRECISION_BITS' is not defined"):
        q._get_bits("int8")
