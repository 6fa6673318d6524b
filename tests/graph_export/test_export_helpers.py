"""to_array, _to_int1d and _extract_ir_metadata."""

import types

import numpy as np
import pytest
import torch
import torch.nn as nn

from norlet.bridge import graph_export as ge

# --- to_array -------------------------------------------------------------------------


@pytest.mark.parametrize("val, size, expected", [
    (0.5, 3, [0.5, 0.5, 0.5]),
    (2, 1, [2.0]),
    (torch.tensor([7.0]), 4, [7.0] * 4),
    (np.array([[7.0]]), 4, [7.0] * 4),
    ([7.0], 4, [7.0] * 4),
    (np.array([1, 2]), 5, [1.0, 2.0]),        # several values: no repetition, no length check
    (np.array([]), 3, []),
    (1.0, 0, []),
    (1.0, 2.9, [1.0, 1.0]),                    # size truncated
    (1.0, True, [1.0]),
])
def test_to_array_values(val, size, expected):
    result = ge.to_array(val, size)
    assert result.dtype == np.float32 and result.ndim == 1
    assert result.tolist() == expected


def test_to_array_keeps_shape_of_several_values_and_never_shares():
    src = np.arange(6, dtype=np.float32).reshape(2, 3)
    result = ge.to_array(src, 10)
    assert result.shape == (2, 3) and result.dtype == np.float32
    result[0, 0] = 99
    assert src[0, 0] == 0
    one = np.array([3.0], dtype=np.float32)
    ge.to_array(one, 1)[0] = 5
    assert one[0] == 3.0


def test_to_array_detaches_a_parameter():
    p = nn.Parameter(torch.tensor([1.5, 2.5]))
    assert ge.to_array(val=p, size=2).tolist() == [1.5, 2.5]


@pytest.mark.parametrize("size, error", [("3", TypeError), (None, TypeError), (-1, ValueError)])
def test_to_array_size_errors(size, error):
    with pytest.raises(error) as info:
        ge.to_array(1.0, size)
    if error is TypeError:
        assert str(info.value) == (
            f"Argument 'size' has incorrect type (expected int, got {type(size).__name__})")


class _TracedNumPy(types.ModuleType):
    """The few NumPy names to_array uses, recording each read; atleast_1d
    gives an array-like of `count` elements whose method reads are recorded."""

    def __init__(self, events, count, float32="f32", on_item=None):
        super().__init__("traced_np")
        self.events, self.count, self.f32, self.on_item = events, count, float32, on_item

    def __getattr__(self, name):
        self.events.append("np." + name)
        events, on_item = self.events, self.on_item

        class Array:
            size = self.count

            def __getattr__(self, method):
                events.append(method)
                if method == "item":
                    return lambda: on_item() or 2.0
                return lambda dtype: ("astype", dtype)

        return {"float32": self.f32, "asarray": lambda v, dtype: v, "atleast_1d": lambda a: Array(),
                "full": lambda n, v, dtype: ("full", n, v, dtype)}[name]


def test_to_array_reads_in_pythons_order(monkeypatch):
    # arr.astype(np.float32): the method is read before np is looked up again.
    events = []
    monkeypatch.setattr(ge, "np", _TracedNumPy(events, count=2))
    assert ge.to_array(1.0, 3) == ("astype", "f32")
    assert events == ["np.atleast_1d", "np.asarray", "np.float32", "astype", "np.float32"]
    # np.full(size, arr.item(), dtype=np.float32): np is looked up again after arr.item(),
    # which may rebind it.
    events.clear()
    rebound = _TracedNumPy(events, count=1, float32="f32 of the rebound np")
    monkeypatch.setattr(ge, "np", _TracedNumPy(events, count=1, on_item=lambda: setattr(ge, "np", rebound)))
    assert ge.to_array(1.0, 3) == ("full", 3, 2.0, "f32 of the rebound np")
    assert events == ["np.atleast_1d", "np.asarray", "np.float32", "np.full", "item", "np.float32"]


# --- _to_int1d ------------------------------------------------------------------------


class _WithToList:
    def __init__(self, value):
        self.value = value

    def tolist(self):
        return self.value


@pytest.mark.parametrize("args, expected", [
    ((None,), 1),
    ((None, 0), 0),
    ((None, 2.7), 2),
    ((True,), 1),
    ((5,), 5),
    (((3, 5),), 3),
    (([4],), 4),
    ((2.9,), 2),
    (("12",), 12),
    ((torch.tensor([4]),), 4),
    ((np.int64(6),), 6),
    ((_WithToList(7.5),), 7),
    ((_WithToList((8, 1)),), 8),
])
def test_to_int1d(args, expected):
    result = ge._to_int1d(*args)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("args, error", [
    (([],), TypeError),                 # an empty list has no tolist: int([]) fails
    ((torch.tensor([]),), IndexError),  # tolist gives []
    (("ab",), ValueError),
    ((3, "x"), TypeError),              # the default is checked whatever val is
])
def test_to_int1d_errors(args, error):
    with pytest.raises(error):
        ge._to_int1d(*args)


class _ClaimsInt:
    __class__ = property(lambda self: int)

    def __int__(self):
        return 3

    def tolist(self):
        return [7]


class _ClaimsList:
    __class__ = property(lambda self: list)

    def __len__(self):
        return 1

    def __getitem__(self, index):
        return 4.5


@pytest.mark.parametrize("val, expected", [(_ClaimsInt(), 3), (_ClaimsList(), 4)], ids=["int", "list"])
def test_to_int1d_isinstance_is_pythons(val, expected):
    # An object whose __class__ claims int or list is taken as one.
    assert ge._to_int1d(val) == expected


def test_to_int1d_keywords():
    assert ge._to_int1d(val=None, default=9) == 9


# --- _extract_ir_metadata -------------------------------------------------------------

NONE_META = {"weight_t": None, "bias_t": None, "accum_t": None, "result_t": None, "reuse_factor": None}


def _layer(**attrs):
    layer = nn.Linear(2, 2)
    for key, value in attrs.items():
        setattr(layer, key, value)
    return layer


def _qconfig(weight_dtype=None, activation_dtype=None):
    def observer(dtype):
        return None if dtype is None else types.SimpleNamespace(dtype=dtype)

    return types.SimpleNamespace(weight=observer(weight_dtype), activation=observer(activation_dtype))


@pytest.mark.parametrize("attrs, expected", [
    ({}, {}),
    ({"_norlet_precision": "int8", "_norlet_accumulator_bits": 16},
     {"weight_t": "int8", "bias_t": "int8", "accum_t": "int16"}),
    ({"_norlet_weight_t": "int4", "_norlet_precision": "int8"}, {"weight_t": "int4", "bias_t": "int8"}),
    ({"_norlet_precision": "", "_kzv_precision": "int16"}, {"weight_t": "int16", "bias_t": "int16"}),
    ({"_norlet_accumulator_bits": 0}, {}),
    ({"_norlet_accumulator_bits": 0, "_kzv_accumulator_bits": 0}, {"accum_t": "int0"}),  # fallback as read
    ({"_norlet_accum_t": "int32", "_norlet_accumulator_bits": 16}, {"accum_t": "int32"}),
    ({"_norlet_accumulator_bits": 16.0}, {"accum_t": "int16.0"}),
    ({"_norlet_accumulator_bits": True}, {"accum_t": "intTrue"}),
    ({"_norlet_accumulator_bits": "24"}, {"accum_t": "int24"}),
    ({"_kzv_result_t": "int8", "_norlet_reuse_factor": 4, "_kzv_bias_t": 0},
     {"result_t": "int8", "reuse_factor": 4, "bias_t": 0}),
    ({"qconfig": _qconfig(torch.qint8, torch.quint8)}, {"weight_t": "qint8", "result_t": "quint8"}),
    ({"qconfig": _qconfig(torch.qint8, torch.quint8), "_norlet_precision": "int8"},
     {"weight_t": "int8", "bias_t": "int8", "result_t": "quint8"}),
    ({"qconfig": _qconfig(torch.float32, "torch.int8")}, {"weight_t": "float32", "result_t": "int8"}),
    ({"qconfig": types.SimpleNamespace(weight=None, activation=object())}, {}),
])
def test_extract_ir_metadata(attrs, expected):
    result = ge._extract_ir_metadata(_layer(**attrs))
    assert list(result) == list(NONE_META)
    assert result == {**NONE_META, **expected}


def test_extract_ir_metadata_reads_plain_objects_and_keywords():
    obj = types.SimpleNamespace(_kzv_weight_t="int2")
    assert ge._extract_ir_metadata(m=obj)["weight_t"] == "int2"
    assert ge._extract_ir_metadata(object()) == NONE_META


def test_extract_ir_metadata_errors_propagate():
    class Failing(nn.Linear):
        @property
        def _norlet_bias_t(self):
            raise KeyError("boom")

    with pytest.raises(KeyError):
        ge._extract_ir_metadata(Failing(2, 2))
    # qconfig.weight is read without a default, once weight_t is still open
    with pytest.raises(AttributeError):
        ge._extract_ir_metadata(_layer(qconfig=object()))
    # the truth test of a several-valued primary attribute fails
    with pytest.raises(RuntimeError):
        ge._extract_ir_metadata(_layer(_norlet_precision=torch.ones(3)))
