"""LIFModule and SpikeFunction."""
import inspect
import pickle
import sys
import types
from typing import Any, Optional, Tuple

import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi


def make_lif(tau=(2.0, 4.0), r=(1.0, 0.5), v_leak=(0.0, 0.1), v_threshold=(0.5, 0.7)):
    return gi.LIFModule(*(np.asarray(v, dtype=np.float64) for v in (tau, r, v_leak, v_threshold)))


def reference_step(tau, r, v_leak, v_threshold, x, mem):
    """The neuron written out with plain tensor arithmetic (float32 parameters)."""
    tau, r, v_leak, v_threshold = (torch.tensor(np.asarray(v, np.float32)) for v in (tau, r, v_leak, v_threshold))
    beta = 1.0 - 1.0 / tau
    mem = beta * mem + (1.0 - beta) * (v_leak + r * x)
    spk = (mem >= v_threshold).float()
    return spk, mem * (1 - spk)


# --- construction ---------------------------------------------------------------


def test_buffers_names_order_dtype_and_persistence():
    m = make_lif()
    assert list(dict(m.named_buffers())) == ["tau", "r", "v_leak", "v_threshold", "beta"]
    assert list(m.state_dict()) == ["tau", "r", "v_leak", "v_threshold", "beta"]
    assert all(b.dtype == torch.float32 for b in m.buffers())
    assert torch.equal(m.beta, torch.tensor([0.5, 0.75]))
    assert list(m.parameters()) == [] and list(m.children()) == []
    assert not hasattr(m, "_is_multi_output") and not hasattr(m, "skip_type")


@pytest.mark.parametrize("value, shape, first", [
    (np.array([2.0, 2.0, 2.0]), (1,), 2.0),          # uniform vector collapses
    (np.array([2.0, 4.0]), (2,), 2.0),               # distinct values stay
    (np.array([np.nan, np.nan]), (2,), np.nan),      # NaN never equals itself
    (np.array([3.0]), (1,), 3.0),                    # one element: untouched
    (np.array(3.0), (), 3.0),                        # 0-d stays 0-d
    (np.zeros((0,)), (0,), None),                    # empty stays empty
    (np.array([[1.0, 2.0], [1.0, 2.0], [1.0, 2.0]]), (1, 2), 1.0),  # equal rows: first row kept
    (np.array([[1.0, 2.0], [1.0, 3.0]]), (2, 2), 1.0),
])
def test_collapse_rule(value, shape, first):
    m = gi.LIFModule(value, np.ones(1), np.zeros(1), np.ones(1))
    assert tuple(m.tau.shape) == shape and m.tau.dtype == torch.float32
    assert m.beta.shape == m.tau.shape
    if first is not None:
        got = m.tau.reshape(-1)[0].item()
        assert (np.isnan(got) and np.isnan(first)) or got == first


def test_each_parameter_collapses_on_its_own():
    m = make_lif(tau=(2.0, 4.0, 8.0), r=(1.0, 1.0, 1.0), v_leak=(0.0, 0.0, 0.5), v_threshold=(0.3, 0.3, 0.3))
    assert [tuple(b.shape) for b in (m.tau, m.r, m.v_leak, m.v_threshold, m.beta)] == [(3,), (1,), (3,), (1,), (3,)]


def test_buffers_are_copies_even_of_float32_arrays():
    arrays = [np.array([2.0, 4.0], np.float32), np.array([1.0, 1.0], np.float32),
              np.array([0.0, 0.1], np.float32), np.array([0.5, 0.6], np.float32)]
    m = gi.LIFModule(*arrays)
    for a in arrays:
        a[...] = 99.0
    assert torch.equal(m.tau, torch.tensor([2.0, 4.0])) and torch.equal(m.r, torch.tensor([1.0]))
    assert torch.allclose(m.v_threshold, torch.tensor([0.5, 0.6]))


def test_collapsed_buffer_is_a_slice_of_the_copy():
    m = make_lif(tau=(2.0, 2.0, 2.0))
    assert m.tau._base is not None and m.tau._base.shape == (3,)


def test_zero_tau_gives_minus_infinity_beta_without_error():
    m = make_lif(tau=(0.0, 2.0))
    assert m.beta[0].item() == -np.inf and m.beta[1].item() == 0.5


@pytest.mark.parametrize("bad_position", [0, 1, 2, 3])
def test_argument_without_astype_fails_before_any_buffer(bad_position, monkeypatch):
    args = [np.ones(2)] * 4
    args[bad_position] = [1.0, 2.0]
    registered = []
    original = torch.nn.Module.register_buffer
    monkeypatch.setattr(torch.nn.Module, "register_buffer",
                        lambda self, *a, **k: (registered.append(a[0]), original(self, *a, **k))[1])
    with pytest.raises(AttributeError, match="'list' object has no attribute 'astype'"):
        gi.LIFModule(*args)
    assert registered == []


def test_tau_error_comes_first():
    with pytest.raises(AttributeError, match="'float' object"):
        gi.LIFModule(1.0, "x", None, 3)


# --- forward ---------------------------------------------------------------------


@pytest.mark.parametrize("params", [
    dict(tau=(2.0, 4.0, 3.0), r=(1.0, 2.0, 0.5), v_leak=(0.0, 0.1, -0.2), v_threshold=(0.5, 0.6, 0.4)),
    dict(tau=(5.0, 5.0, 5.0), r=(1.5, 1.5, 1.5), v_leak=(0.2, 0.2, 0.2), v_threshold=(0.3, 0.3, 0.3)),
])
def test_forward_sequence_matches_reference(params):
    m = make_lif(**params)
    torch.manual_seed(0)
    xs = torch.rand(6, 4, 3) * 2
    mem = ref_mem = None
    for x in xs:
        spk, mem = m(x, mem)
        ref_spk, ref_mem = reference_step(**params, x=x,
                                          mem=torch.zeros_like(x) if ref_mem is None else ref_mem)
        assert torch.equal(spk, ref_spk) and torch.allclose(mem, ref_mem)
    assert spk.dtype == torch.float32


def test_first_step_integrates_from_zeros_and_threshold_fires():
    m = make_lif(tau=(2.0,), r=(1.0,), v_leak=(0.0,), v_threshold=(0.5,))
    spk, mem = m.forward(torch.tensor([1.0, 0.5, 0.2]))
    # mem before reset = 0.5 * x: 0.5 hits the threshold exactly and fires.
    assert torch.equal(spk, torch.tensor([1.0, 0.0, 0.0]))
    assert torch.equal(mem, torch.tensor([0.0, 0.25, 0.1]))


def test_float64_input_gives_float32_spikes_and_float64_mem():
    spk, mem = make_lif()(torch.ones(2, dtype=torch.float64), torch.zeros(2, dtype=torch.float64))
    assert spk.dtype == torch.float32 and mem.dtype == torch.float64


def test_forward_reads_spike_function_and_torch_at_call_time(monkeypatch):
    calls = []

    class Fake:
        @staticmethod
        def apply(mem, threshold):
            calls.append((mem.clone(), threshold))
            return torch.ones_like(mem)

    m = make_lif()
    monkeypatch.setattr(gi, "SpikeFunction", Fake)
    spk, mem = m(torch.ones(2), torch.zeros(2))
    assert len(calls) == 1 and calls[0][1] is m.v_threshold
    assert torch.equal(mem, torch.zeros(2))
    monkeypatch.setattr(gi, "torch", types.SimpleNamespace(zeros_like=lambda x: torch.full_like(x, 4.0)))
    _, mem = m(torch.zeros(2))
    # beta * 4 + (1 - beta) * v_leak, with x = 0
    assert torch.allclose(calls[-1][0], torch.tensor([2.0, 3.025]))
    monkeypatch.delattr(gi, "SpikeFunction")
    with pytest.raises(NameError, match="name 'SpikeFunction' is not defined"):
        m(torch.ones(2))


def test_forward_uses_the_buffers_as_they_are_now():
    m = make_lif()
    m.v_threshold = torch.tensor([10.0])
    spk, _ = m(torch.full((2,), 100.0))
    assert torch.equal(spk, torch.ones(2))
    assert "v_threshold" in m._buffers and m._buffers["v_threshold"].item() == 10.0


def test_shape_mismatch_fails_in_forward_with_torch_error():
    m = make_lif(tau=(2.0, 3.0, 4.0))
    with pytest.raises(RuntimeError, match="size of tensor"):
        m(torch.ones(2))


def test_gradient_flows_through_spike_and_reset():
    m = make_lif(tau=(2.0,), r=(1.0,), v_leak=(0.0,), v_threshold=(0.5,))
    x = torch.tensor([1.0, 0.6, 0.2], requires_grad=True)
    spk, mem = m(x)
    (spk.sum() + mem.sum()).backward()
    v = 0.5 * x.detach()
    dspk = 25.0 * torch.exp(-25.0 * (v - 0.5).abs()) * 0.5   # d spk / d x
    expected = dspk + 0.5 * (1 - (v >= 0.5).float()) - v * dspk
    assert torch.allclose(x.grad, expected)


def test_buffers_follow_dtype_moves():
    m = make_lif().double()
    assert all(b.dtype == torch.float64 for b in m.buffers())
    spk, mem = m(torch.ones(2, dtype=torch.float64))
    assert spk.dtype == torch.float32 and mem.dtype == torch.float64


# --- SpikeFunction -----------------------------------------------------------------


def test_spike_function_class_layout():
    assert gi.SpikeFunction.__bases__ == (torch.autograd.Function,)
    assert type(gi.SpikeFunction) is type(torch.autograd.Function)
    own = [k for k in vars(gi.SpikeFunction) if k in ("forward", "backward", "__init__")]
    assert own == ["forward", "backward"]
    assert all(isinstance(vars(gi.SpikeFunction)[k], staticmethod) for k in own)


def test_spike_forward_values_and_saved_state():
    mem = torch.tensor([0.2, 0.5, 0.9], dtype=torch.float64)
    threshold = torch.tensor(0.5)
    out = gi.SpikeFunction.apply(mem, threshold)
    assert out.dtype == torch.float32 and torch.equal(out, torch.tensor([0.0, 1.0, 1.0]))
    ctx = types.SimpleNamespace()
    ctx.save_for_backward = lambda *t: setattr(ctx, "saved", t)
    gi.SpikeFunction.forward(ctx, mem, threshold, 3)
    assert ctx.saved[0] is mem and ctx.saved[1] is threshold
    assert ctx.slope == 3.0 and type(ctx.slope) is float


@pytest.mark.parametrize("slope", [None, 25.0, 10, 2.5])
def test_surrogate_gradient_matches_formula(slope):
    mem = torch.tensor([0.1, 0.5, 0.52, 1.3], dtype=torch.float64, requires_grad=True)
    threshold = torch.tensor([0.5], dtype=torch.float64, requires_grad=True)
    args = (mem, threshold) if slope is None else (mem, threshold, slope)
    spk = gi.SpikeFunction.apply(*args)
    upstream = torch.tensor([1.0, 2.0, -1.0, 0.5])
    (grad,) = torch.autograd.grad(spk, mem, upstream)
    s = 25.0 if slope is None else float(slope)
    expected = upstream * s * torch.exp(-s * (mem.detach() - 0.5).abs())
    assert torch.allclose(grad, expected)
    assert threshold.grad is None


def test_backward_called_directly_returns_grad_and_two_nones():
    ctx = types.SimpleNamespace(saved_tensors=(torch.tensor([0.5, 0.6]), torch.tensor(0.5)), slope=25.0)
    grad, g_thr, g_slope = gi.SpikeFunction.backward(ctx, torch.tensor([2.0, 1.0]))
    assert g_thr is None and g_slope is None
    assert torch.allclose(grad, torch.tensor([50.0, 25.0 * float(np.exp(-2.5))]))


@pytest.mark.parametrize("saved, error, text", [
    ((torch.ones(1),), ValueError, "not enough values to unpack (expected 2, got 1)"),
    ((torch.ones(1),) * 3, ValueError, "too many values to unpack (expected 2)"),
    (iter([torch.ones(1)] * 3), ValueError, "too many values to unpack (expected 2)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_backward_unpacks_saved_tensors_like_python(saved, error, text):
    ctx = types.SimpleNamespace(saved_tensors=saved, slope=1.0)
    with pytest.raises(error) as info:
        gi.SpikeFunction.backward(ctx, torch.ones(1))
    assert str(info.value) == text


def test_backward_reads_torch_at_call_time(monkeypatch):
    seen = []
    fake = types.SimpleNamespace(exp=lambda t: seen.append("exp") or torch.exp(t),
                                 abs=lambda t: seen.append("abs") or torch.abs(t))
    monkeypatch.setattr(gi, "torch", fake)
    ctx = types.SimpleNamespace(saved_tensors=[torch.zeros(1), torch.zeros(1)], slope=2.0)
    grad, _, _ = gi.SpikeFunction.backward(ctx, torch.ones(1))
    assert seen == ["abs", "exp"] and grad.item() == 2.0


@pytest.mark.parametrize("slope", ["2", None, 1j])
def test_non_real_slope_fails_before_anything_is_saved(slope):
    ctx = types.SimpleNamespace(save_for_backward=lambda *a: pytest.fail("saved"))
    with pytest.raises(TypeError) as info:
        gi.SpikeFunction.forward(ctx, torch.ones(1), torch.ones(1), slope)
    assert str(info.value) == ("Argument 'slope' has incorrect type (expected float, got %s)"
                               % type(slope).__name__)


def test_errors_from_ctx_and_tensors_propagate_unchanged():
    boom = KeyError("boom")

    def save(*a):
        raise boom

    with pytest.raises(KeyError) as info:
        gi.SpikeFunction.forward(types.SimpleNamespace(save_for_backward=save), torch.ones(1), torch.ones(1))
    assert info.value is boom
    with pytest.raises(AttributeError):
        gi.SpikeFunction.backward(object(), torch.ones(1))


# --- signatures and instances --------------------------------------------------------


def _lif_init(self, tau: "np.ndarray", r: "np.ndarray", v_leak: "np.ndarray", v_threshold: "np.ndarray"): pass
def _lif_forward(self, x: "torch.Tensor", mem: "Optional[torch.Tensor]" = None) -> "Tuple[torch.Tensor, torch.Tensor]": pass
def _spike_forward(ctx: "Any", mem: "torch.Tensor", threshold: "torch.Tensor", slope: "float" = 25.0) -> "torch.Tensor": pass
def _spike_backward(ctx: "Any", grad_output: "torch.Tensor") -> "Tuple[torch.Tensor, None, None]": pass


@pytest.mark.parametrize("ours, reference", [
    (gi.LIFModule.__init__, _lif_init),
    (gi.LIFModule.forward, _lif_forward),
    (gi.SpikeFunction.forward, _spike_forward),
    (gi.SpikeFunction.backward, _spike_backward),
])
def test_signatures_and_annotations(ours, reference):
    assert inspect.signature(ours) == inspect.signature(reference)
    assert ours.__annotations__ == reference.__annotations__
    assert ours.__defaults__ == reference.__defaults__
    assert pickle.loads(pickle.dumps(ours)) is ours


def test_forward_default_and_arity():
    assert gi.LIFModule.forward.__defaults__ == (None,)
    with pytest.raises(TypeError, match=r"LIFModule.forward\(\) takes from 2 to 3 positional arguments but 4 were given"):
        make_lif().forward(torch.ones(2), None, None)
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'v_threshold'"):
        gi.LIFModule(np.ones(1), np.ones(1), np.ones(1))


def test_state_dict_loads_into_another_instance():
    m = make_lif(tau=(2.0, 4.0), v_threshold=(0.5, 0.5))
    fresh = make_lif(tau=(9.0, 9.5), v_threshold=(1.0, 1.0))
    fresh.load_state_dict(m.state_dict())
    assert torch.equal(fresh.v_threshold, torch.tensor([0.5])) and torch.equal(fresh.beta, m.beta)


def test_no_reference_leaks_per_step():
    m = make_lif()
    x, mem = torch.ones(2), torch.zeros(2)
    for _ in range(3):
        m.forward(x, mem)
    before = (sys.getrefcount(x), sys.getrefcount(mem), sys.getrefcount(m.beta), sys.getrefcount(gi.SpikeFunction))
    for _ in range(50):
        m.forward(x, mem)
    after = (sys.getrefcount(x), sys.getrefcount(mem), sys.getrefcount(m.beta), sys.getrefcount(gi.SpikeFunction))
    assert before == after


def test_no_reference_leaks_through_autograd():
    mem = torch.tensor([0.4, 0.5, 0.6], requires_grad=True)
    threshold = torch.tensor(0.5)
    upstream = torch.ones(3)

    def step():
        torch.autograd.grad(gi.SpikeFunction.apply(mem, threshold, 5.0), mem, upstream)

    step()
    before = (sys.getrefcount(mem), sys.getrefcount(threshold), sys.getrefcount(upstream))
    for _ in range(50):
        step()
    assert (sys.getrefcount(mem), sys.getrefcount(threshold), sys.getrefcount(upstream)) == before
