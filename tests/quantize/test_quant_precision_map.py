"""get_precision_map: the recorded precision of each module, with
_kzv_precision as the fallback when _norlet_precision is false or missing."""
import types

import pytest
import torch.nn as nn

import norlet.bridge.quantize as q


def test_unquantized_model_gives_an_empty_map(mlp):
    assert q.get_precision_map(mlp) == {}


def test_after_quantize_and_with_an_override(mlp):
    q.quantize(mlp, q.QuantizationConfig())
    assert q.get_precision_map(model=mlp) == {"": "int8", "0": "int8", "1": "int8", "2": "int8"}
    q.quantize_aware_training(mlp, q.QuantizationConfig(per_node_precision={"1": "int4"}))
    assert q.get_precision_map(mlp) == {"": "int8", "0": "int8", "1": "int4", "2": "int8"}


@pytest.mark.parametrize("attrs, expected", [
    ({"_norlet_precision": "", "_kzv_precision": "int16"}, {"": "int16"}),
    ({"_norlet_precision": ""}, {}),
    ({"_kzv_precision": ""}, {"": ""}),
    ({"_norlet_precision": 8}, {"": 8}),
    ({"_norlet_precision": 0, "_kzv_precision": False}, {"": False}),
    ({"_norlet_precision": None, "_kzv_precision": None}, {}),
    ({"_norlet_precision": "int4", "_kzv_precision": "int16"}, {"": "int4"}),
])
def test_fallback_to_kzv_precision(attrs, expected):
    layer = nn.ReLU()
    for k, v in attrs.items():
        setattr(layer, k, v)
    assert q.get_precision_map(layer) == expected


def test_each_call_returns_a_new_dictionary(mlp):
    q.quantize(mlp, q.QuantizationConfig())
    first, second = q.get_precision_map(mlp), q.get_precision_map(mlp)
    assert first == second and first is not second
    first.clear()
    assert mlp[0]._norlet_precision == "int8"


def test_errors_other_than_a_missing_attribute_propagate_unchanged():
    error = KeyError("broken")

    class Broken(nn.Module):
        @property
        def _norlet_precision(self):
            raise error
    with pytest.raises(KeyError) as info:
        q.get_precision_map(nn.Sequential(nn.ReLU(), Broken()))
    assert info.value is error
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        q.get_precision_map(types.SimpleNamespace(named_modules=lambda: [("a", nn.ReLU(), 3)]))
    with pytest.raises(TypeError, match="'int' object is not iterable"):
        q.get_precision_map(types.SimpleNamespace(named_modules=lambda: 3))
    with pytest.raises(AttributeError, match="named_modules"):
        q.get_precision_map(object())
