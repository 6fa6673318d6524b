"""quantize_aware_training: attributes on every module and a fake-quantization
hook on every module under 32 bits, measuring each output anew."""
import collections
import inspect

import pytest
import torch

import norlet.bridge.quantize as q
from _quantize_twins import fake_quantize

CFG = q.QuantizationConfig()


def test_default_config_hooks_every_module_and_leaves_weights(mlp, hooks_of):
    before = {k: v.clone() for k, v in mlp.state_dict().items()}
    assert q.quantize_aware_training(mlp, CFG) is mlp
    for name, m in mlp.named_modules():
        assert (m._norlet_precision, m._norlet_accumulator_bits) == ("int8", 16), name
        assert not hasattr(m, "_norlet_weight_scale")
    assert {k: len(v) for k, v in hooks_of(mlp).items()} == {"": 1, "0": 1, "1": 1, "2": 1}
    assert all(torch.equal(mlp.state_dict()[k], v) for k, v in before.items())


def test_outputs_are_fake_quantized_at_every_level(mlp, batch):
    with torch.no_grad():
        h0 = fake_quantize(mlp[0](batch))
        h1 = fake_quantize(mlp[1](h0))
        h2 = fake_quantize(mlp[2](h1))
        expected = fake_quantize(h2)   # the root again, on its own range
    q.quantize_aware_training(mlp, CFG)
    out = mlp(batch)
    assert torch.equal(out, expected)
    big = torch.randn(500, 6) * 10
    assert mlp(big).unique().numel() <= 256 and mlp[0](big).unique().numel() <= 256


def test_wide_modules_get_no_hook_of_their_own(mlp, batch, hooks_of):
    q.quantize_aware_training(mlp, q.QuantizationConfig(per_node_precision={"0": "fp32", "": "int32"}))
    assert set(hooks_of(mlp)) == {"1", "2"}
    assert mlp[0]._norlet_precision == "fp32" and mlp._norlet_precision == "int32"
    with torch.no_grad():
        assert torch.equal(mlp[0](batch), batch @ mlp[0].weight.T + mlp[0].bias)


def test_tuple_outputs_keep_their_tail_in_a_plain_tuple(emit):
    Pair = collections.namedtuple("Pair", "spikes mem")
    mem = torch.tensor([-7.3, 2.1])
    spikes = torch.tensor([0.0, 0.5, 1.0, 0.3])
    layer = emit(lambda x: Pair(spikes, mem))
    q.quantize_aware_training(layer, q.QuantizationConfig(default_precision="int4"))
    out = layer(None)
    assert type(out) is tuple and len(out) == 2 and out[1] is mem
    assert torch.equal(out[0], fake_quantize(spikes, 4))


def test_an_output_whose_class_claims_tuple_is_taken_as_one(emit, claims_tuple):
    spikes, mem = torch.tensor([0.0, 0.5, 1.0, 0.3]), object()
    layer = emit(lambda x: claims_tuple(spikes, mem))
    q.quantize_aware_training(layer, q.QuantizationConfig(default_precision="int4"))
    out = layer(None)
    assert type(out) is tuple and len(out) == 2 and out[1] is mem
    assert torch.equal(out[0], fake_quantize(spikes, 4))


@pytest.mark.parametrize("make", [lambda: None, lambda: {"a": torch.ones(1)}, lambda: ("x", torch.ones(1)),
                                  lambda: [torch.ones(1)]])
def test_non_tensor_outputs_come_back_as_the_same_object(emit, make):
    value = make()
    layer = emit(lambda x: value)
    q.quantize_aware_training(layer, CFG)
    assert layer(None) is value


def test_two_preparations_quantize_twice_in_order(emit, hooks_of):
    torch.manual_seed(2)
    raw = torch.randn(300)
    layer = emit(lambda x: raw)
    q.quantize_aware_training(layer, q.QuantizationConfig(default_precision="int16"))
    q.quantize_aware_training(layer, q.QuantizationConfig(default_precision="int4", symmetric=False))
    assert len(hooks_of(layer)[""]) == 2 and layer._norlet_precision == "int4"
    assert torch.equal(layer(None), fake_quantize(fake_quantize(raw, 16), 4, symmetric=False))


def test_hooks_keep_the_values_they_were_made_with(emit):
    raw = torch.linspace(0, 3, 100)
    layer = emit(lambda x: raw)
    cfg = q.QuantizationConfig(symmetric=True)
    q.quantize_aware_training(layer, cfg)
    cfg.symmetric = False
    cfg.default_precision = "int4"
    assert torch.equal(layer(None), fake_quantize(raw, 8, True))
    assert not torch.equal(layer(None), fake_quantize(raw, 8, False))


def test_constant_and_failing_outputs(emit):
    const = emit(lambda x: torch.full((3,), 0.0))
    q.quantize_aware_training(const, CFG)
    assert const(None).tolist() == [0.0, 0.0, 0.0]
    empty = emit(lambda x: torch.empty(0))
    q.quantize_aware_training(empty, CFG)
    with pytest.raises(RuntimeError, match=r"numel\(\) == 0"):
        empty(None)
    no_items = emit(lambda x: ())
    q.quantize_aware_training(no_items, CFG)
    with pytest.raises(IndexError, match="tuple index out of range"):
        no_items(None)


def test_gradients_flow_through_the_fake_quantization(mlp, batch):
    q.quantize_aware_training(mlp, CFG)
    mlp.train()
    out = mlp(batch)
    assert out.requires_grad and out.grad_fn is not None
    out.sum().backward()   # round's gradient is zero, so the weights get zeros, not an error
    assert torch.equal(mlp[0].weight.grad, torch.zeros_like(mlp[0].weight))


def test_hook_objects_look_like_python_closures(emit):
    layer = emit(lambda x: torch.ones(2))
    q.quantize_aware_training(layer, CFG)
    (hook,) = layer._forward_hooks.values()
    assert hook.__qualname__ == "quantize_aware_training.<locals>.make_fq_hook.<locals>.hook"
    assert hook.__module__ == "norlet.bridge.quantize"
    assert list(inspect.signature(hook).parameters) == ["mod", "inp", "out"]
    with pytest.raises(TypeError, match=r"^Argument 'inp' has incorrect type \(expected tuple, got list\)$"):
        hook(layer, [], torch.ones(1))


def test_width_and_mode_are_converted_when_the_hook_is_made(emit, monkeypatch):
    seen = []
    real = q._compute_scale_zp
    monkeypatch.setattr(q, "_compute_scale_zp", lambda *a: seen.append(a[2:]) or real(*a))
    monkeypatch.setitem(q._PRECISION_BITS, "odd", 6.7)
    layer = emit(lambda x: torch.ones(2))
    q.quantize_aware_training(layer, q.QuantizationConfig(default_precision="odd", symmetric=[0]))
    layer(None)
    assert seen == [(6, True)] and type(seen[0][0]) is int


def test_an_unknown_precision_stops_the_walk(mlp, hooks_of):
    with pytest.raises(ValueError, match="Unknown precision: bad"):
        q.quantize_aware_training(mlp, q.QuantizationConfig(per_node_precision={"1": "bad"}))
    assert set(hooks_of(mlp)) == {"", "0"} and not hasattr(mlp[1], "_norlet_precision")


def test_quantize_after_preparation_keeps_hooks_and_calibrates_through_them(mlp, batch, hooks_of):
    q.quantize_aware_training(mlp, CFG)
    with torch.no_grad():
        h0 = fake_quantize(mlp[0](batch))
    stats = q._collect_statistics(mlp, [batch], CFG)
    assert stats["0"] == {"min": float(h0.min()), "max": float(h0.max())}
    q.quantize(mlp, CFG, [batch])
    assert {k: len(v) for k, v in hooks_of(mlp).items()} == {"": 1, "0": 1, "1": 1, "2": 1}
