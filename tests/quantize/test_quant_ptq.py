"""quantize: per-module precisions, weights and biases fake-quantized in place
from their own ranges, and the attributes the exporter reads afterwards."""
import sys
import types

import pytest
import torch
import torch.nn as nn

import norlet.bridge.quantize as q
from _quantize_twins import fake_quantize

CFG = q.QuantizationConfig()


def snapshot(model):
    return {k: v.clone() for k, v in model.state_dict().items()}


def test_a_single_layer_model_is_its_own_root():
    torch.manual_seed(0)
    layer = nn.Linear(8, 4)
    w, b = layer.weight.detach().clone(), layer.bias.detach().clone()
    weight_param = layer.weight
    assert q.quantize(layer, CFG) is layer
    assert layer.weight is weight_param   # same Parameter, new data
    assert torch.equal(layer.weight.data, fake_quantize(w)) and torch.equal(layer.bias.data, fake_quantize(b))
    assert (layer._norlet_precision, layer._norlet_accumulator_bits) == ("int8", 16)
    # The scale attributes hold the values of the last tensor, the bias.
    assert (layer._norlet_weight_scale, layer._norlet_weight_zp) == \
        q._compute_scale_zp(float(b.min()), float(b.max()), 8, True)


def test_root_precision_comes_from_the_empty_name():
    layer = nn.Linear(40, 40)
    q.quantize(layer, q.QuantizationConfig(per_node_precision={"": "int4", "nothing": "bogus"}))
    assert layer._norlet_precision == "int4" and layer.weight.unique().numel() <= 16


def test_sequential_default_config_and_exporter_attributes():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(2, 4, 3), nn.ReLU(), nn.Flatten(), nn.Linear(16, 3))
    before = snapshot(model)
    q.quantize(model, q.QuantizationConfig(accumulator_bits=24))
    for name, m in model.named_modules():
        assert (m._norlet_precision, m._norlet_accumulator_bits) == ("int8", 24), name
    for key, value in before.items():
        assert torch.equal(model.state_dict()[key], fake_quantize(value)), key
    assert all(not hasattr(m, "_norlet_weight_scale") for m in (model, model[1], model[2]))
    assert type(model[0]._norlet_weight_scale) is float and type(model[3]._norlet_weight_zp) is int


@pytest.mark.parametrize("precision", ["fp32", "int32"])
def test_wide_precisions_leave_tensors_untouched(mlp, precision):
    before = snapshot(mlp)
    q.quantize(mlp, q.QuantizationConfig(per_node_precision={"0": precision}))
    assert mlp[0]._norlet_precision == precision and mlp[0]._norlet_accumulator_bits == 16
    assert not hasattr(mlp[0], "_norlet_weight_scale")
    assert torch.equal(mlp[0].weight, before["0.weight"]) and torch.equal(mlp[0].bias, before["0.bias"])
    assert torch.equal(mlp[2].weight, fake_quantize(before["2.weight"]))


@pytest.mark.parametrize("precision, bits", [("fp16", 16), ("int16", 16), ("int4", 4)])
@pytest.mark.parametrize("symmetric", [True, False])
def test_grids_follow_the_width_and_mode(precision, bits, symmetric):
    torch.manual_seed(5)
    layer = nn.Linear(300, 300)
    w = layer.weight.detach().clone()
    q.quantize(layer, q.QuantizationConfig(default_precision=precision, symmetric=symmetric))
    assert torch.equal(layer.weight.data, fake_quantize(w, bits, symmetric))
    assert layer.weight.unique().numel() <= 2 ** bits


def test_only_weight_and_bias_parameters_are_quantized():
    class Odd(nn.Module):
        def __init__(self):
            super().__init__()
            self.register_buffer("weight", torch.linspace(-1, 1, 1000))
            self.bias = torch.linspace(-1, 1, 1000)       # plain tensor
            self.other = nn.Parameter(torch.linspace(-1, 1, 1000))
    odd, no_bias = Odd(), nn.Linear(50, 50, bias=False)
    w = no_bias.weight.detach().clone()
    q.quantize(nn.Sequential(odd, no_bias), CFG)
    assert all(t.unique().numel() == 1000 for t in (odd.weight, odd.bias, odd.other))
    assert not hasattr(odd, "_norlet_weight_scale")
    assert torch.equal(no_bias.weight.data, fake_quantize(w))
    assert (no_bias._norlet_weight_scale, no_bias._norlet_weight_zp) == \
        q._compute_scale_zp(float(w.min()), float(w.max()), 8, True)


def test_a_shared_parameter_is_quantized_once_per_holder(monkeypatch):
    calls = []
    real = q._quantize_tensor

    def spy(t, scale, zp, bits):
        out = real(t, scale, zp, bits)
        calls.append((t, out))
        return out
    monkeypatch.setattr(q, "_quantize_tensor", spy)   # looked up at call time
    a, b = nn.Linear(4, 4, bias=False), nn.Linear(4, 4, bias=False)
    b.weight = a.weight
    q.quantize(nn.Sequential(a, b), q.QuantizationConfig(symmetric=False))
    assert len(calls) == 2
    first_out, second_in = calls[0][1], calls[1][0]
    assert second_in.data_ptr() == first_out.data_ptr() and torch.equal(second_in, first_out)
    assert torch.equal(a.weight.data, calls[1][1])


def test_calibration_runs_but_does_not_change_the_result(mlp, batch, monkeypatch):
    reference = nn.Sequential(nn.Linear(6, 5), nn.ReLU(), nn.Linear(5, 3))
    reference.load_state_dict(mlp.state_dict())
    q.quantize(reference, CFG)
    got = []
    real = q._collect_statistics
    monkeypatch.setattr(q, "_collect_statistics", lambda *a: got.append(a) or real(*a))
    data = [batch, batch * 3]
    q.quantize(mlp, CFG, data)
    assert got == [(mlp, data, CFG)] and not mlp.training
    for key, value in reference.state_dict().items():
        assert torch.equal(mlp.state_dict()[key], value)


def test_empty_calibration_still_sets_eval_and_tuples_are_rejected(mlp):
    q.quantize(mlp, CFG, calibration_data=[])
    assert not mlp.training
    with pytest.raises(TypeError, match=r"Argument 'calibration_data' has incorrect type \(expected list, got tuple\)"):
        q.quantize(mlp, CFG, ())


def test_a_failing_calibration_touches_nothing(mlp):
    before = snapshot(mlp)
    with pytest.raises(RuntimeError):
        q.quantize(mlp, CFG, [torch.ones(2, 99)])
    assert not hasattr(mlp, "_norlet_precision")
    assert all(torch.equal(mlp.state_dict()[k], v) for k, v in before.items())


def test_an_unknown_precision_stops_the_walk_without_rollback():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Linear(3, 3), nn.Linear(3, 3), nn.Linear(3, 3))
    before = snapshot(model)
    with pytest.raises(ValueError, match="^Unknown precision: int7. Use one of"):
        q.quantize(model, q.QuantizationConfig(per_node_precision={"1": "int7"}))
    assert model._norlet_precision == "int8" and model[0]._norlet_precision == "int8"
    assert torch.equal(model[0].weight, fake_quantize(before["0.weight"]))
    assert not hasattr(model[1], "_norlet_precision") and not hasattr(model[2], "_norlet_precision")
    assert torch.equal(model[1].weight, before["1.weight"])
    with pytest.raises(TypeError, match="Argument 'precision' has incorrect type"):
        q.quantize(model, q.QuantizationConfig(default_precision=None))


def test_partial_writes_on_the_failing_module():
    class NoAccumulator:
        per_node_precision = None
        default_precision = "int8"
        symmetric = True
    layer = nn.Linear(2, 2)
    with pytest.raises(AttributeError, match="accumulator_bits"):
        q.quantize(layer, NoAccumulator())
    assert layer._norlet_precision == "int8" and not hasattr(layer, "_norlet_accumulator_bits")

    layer = nn.Linear(2, 1)   # a weight with elements, a bias without
    layer.weight = nn.Parameter(torch.tensor([[1.0, -1.0]]))
    layer.bias = nn.Parameter(torch.empty(0))
    with pytest.raises(RuntimeError, match=r"numel\(\) == 0"):
        q.quantize(layer, CFG)
    assert layer.weight.tolist() == [[1.0, -1.0]] and layer._norlet_weight_scale == 1 / 127


def test_any_config_object_and_mapping_serve(mlp):
    class Table(dict):
        def get(self, key, default):
            return "int4" if key == "2" else default
    cfg = types.SimpleNamespace(per_node_precision=Table(x=1), default_precision="int16", accumulator_bits="acc",
                                symmetric=0)
    w = mlp[2].weight.detach().clone()
    q.quantize(mlp, cfg)
    assert q.get_precision_map(mlp) == {"": "int16", "0": "int16", "1": "int16", "2": "int4"}
    assert mlp[2]._norlet_accumulator_bits == "acc"
    assert torch.equal(mlp[2].weight.data, fake_quantize(w, 4, symmetric=False))
    empty = types.SimpleNamespace(per_node_precision={}, default_precision="int4", accumulator_bits=8, symmetric=1)
    q.quantize(mlp, empty)
    assert mlp[0]._norlet_precision == "int4"


def test_quantizing_twice_requantizes_from_current_values(mlp):
    q.quantize(mlp, q.QuantizationConfig(default_precision="int16"))
    once = mlp[0].weight.detach().clone()
    q.quantize(mlp, q.QuantizationConfig(default_precision="int4", accumulator_bits=12))
    assert torch.equal(mlp[0].weight.data, fake_quantize(once, 4)) and mlp[0]._norlet_accumulator_bits == 12


def test_no_reference_is_leaked(mlp, batch, emit):
    cfg = q.QuantizationConfig(per_node_precision={"1": "fp32"})
    bad = q.QuantizationConfig(per_node_precision={"2": "bad"})
    data = [batch]
    qat = nn.Sequential(nn.Linear(6, 2), emit(lambda x: (x, x)))
    q.quantize_aware_training(qat, cfg)

    def run():
        q.quantize(mlp, cfg, data)
        q._collect_statistics(mlp, data, cfg)
        q.get_precision_map(mlp)
        qat(batch)
        with pytest.raises(ValueError):
            q.quantize(mlp, bad)
        with pytest.raises(RuntimeError):
            q._collect_statistics(mlp, [torch.ones(1, 2)], cfg)
    run()
    watched = (mlp, cfg, bad, data, batch, mlp[0].weight, cfg.per_node_precision, qat)
    counts = [sys.getrefcount(x) for x in watched]
    for _ in range(5):
        run()
    assert [sys.getrefcount(x) for x in watched] == counts


@pytest.mark.parametrize("call", [
    lambda: q.quantize(None, None),
    lambda: q.quantize(nn.ReLU(), None),
    lambda: q.quantize(types.SimpleNamespace(named_modules=lambda: [("", None)]), q.QuantizationConfig()),
    lambda: q.quantize(types.SimpleNamespace(named_modules=lambda: [("", 5)]),
                       q.QuantizationConfig(default_precision="fp32")),
    lambda: q.quantize_aware_training(types.SimpleNamespace(named_modules=lambda: [("", object())]),
                                      q.QuantizationConfig()),
    lambda: q._collect_statistics(types.SimpleNamespace(named_modules=lambda: [("a", 1)]), None, None),
    lambda: q._collect_statistics(nn.Sequential(nn.ReLU()), [1], q.QuantizationConfig()),
    lambda: q.get_precision_map([]),
    lambda: q._quantize_tensor(object(), 1.0, 0, 8),
])
def test_odd_arguments_raise_python_errors(call):
    with pytest.raises((TypeError, AttributeError, ValueError)):
        call()


def test_an_object_without_tensors_still_gets_its_attributes():
    target = types.SimpleNamespace()
    q.quantize(types.SimpleNamespace(named_modules=lambda: [("", target)]), q.QuantizationConfig())
    assert (target._norlet_precision, target._norlet_accumulator_bits) == ("int8", 16)


def test_export_after_quantize_carries_precisions_and_rewritten_weights():
    from norlet.bridge.graph_export import graph_export
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(1, 2, 3), nn.Flatten(), nn.Linear(8, 3))
    q.quantize(model, q.QuantizationConfig(per_node_precision={"2": "int4"}, accumulator_bits=20))
    graph = graph_export(model, torch.randn(1, 1, 4, 4))
    conv, dense = graph.nodes["0"], graph.nodes["2"]
    assert (conv.weight_t, conv.bias_t, conv.accum_t) == ("int8", "int8", "int20")
    assert (dense.weight_t, dense.bias_t, dense.accum_t) == ("int4", "int4", "int20")
    assert torch.equal(torch.from_numpy(dense.weight), model[2].weight.data)
    assert len(set(dense.weight.ravel().tolist())) <= 16
