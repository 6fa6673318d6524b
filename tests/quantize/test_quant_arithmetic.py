"""_compute_scale_zp and _quantize_tensor: exact double arithmetic, rounding
halves to even, the floors in their order, and the errors of the host."""
import math

import pytest
import torch
from hypothesis import given, settings, strategies as st

import norlet.bridge.quantize as q
import _quantize_twins as twins

NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("lo, hi, bits, sym, expected", [
    (-1.0, 0.5, 8, True, (0.007874015748031496, 0)),
    (-2.0, 1.0, 4, True, (0.2857142857142857, 0)),
    (-1.0, 1.0, 8, False, (0.00784313725490196, 128)),      # 127.5 -> 128
    (-0.5, 1.5, 4, False, (0.13333333333333333, 4)),        # 3.75 -> 4
    (-1.0, 509.0, 8, False, (2.0, 0)),                      # 0.5 -> 0
    (-3.0, 507.0, 8, False, (2.0, 2)),                      # 1.5 -> 2
    (0.0, 0.0, 8, True, (1e-08, 0)),
    (-1.0, -1.0, 8, False, (1e-08, 255)),                   # zero point of the unfloored scale
    (0.2, 1.0, 8, False, (0.0031372549019607846, 0)),       # -63.75 -> -64, clamped
    (5.0, -5.0, 8, True, (0.03937007874015748, 0)),
    (5.0, -5.0, 8, False, (1e-08, 0)),
    (0.0, 255.0, 8, False, (1.0, 0)),
    (-1.0, 1.0, 8.9, True, (1 / 127, 0)),                   # width truncated to 8
    (NAN, NAN, 32, False, (1.0, 0)),
    (-1.0, 1.0, 64, True, (1.0, 0)),
    (-1.0, 1.0, 10 ** 30, False, (1.0, 0)),
    (-2.0, NAN, 8, True, (2 / 127, 0)),                     # |NaN| > 2 is false: |min| taken
])
def test_compute_scale_zp(lo, hi, bits, sym, expected):
    result = q._compute_scale_zp(lo, hi, bits, sym)
    assert result == expected
    assert type(result) is tuple and type(result[0]) is float and type(result[1]) is int


def test_nan_lower_bound_gives_nan_scale_in_symmetric_mode():
    scale, zp = q._compute_scale_zp(min_val=NAN, max_val=1.0, bits=8, symmetric=True)
    assert math.isnan(scale) and zp == 0


class Real:
    def __float__(self):
        return 0.25


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


def test_arguments_are_converted_like_numbers():
    assert q._compute_scale_zp(Real(), torch.tensor(1.0), True, Truthy(False)) == \
        twins._compute_scale_zp(0.25, 1.0, 1, False)
    assert q._compute_scale_zp(-1, 1, 8, []) == q._compute_scale_zp(-1.0, 1.0, 8, False)


@pytest.mark.parametrize("args, error, message", [
    ((-1.0, 1.0, 1, True), ZeroDivisionError, "float division by zero"),
    ((-1.0, 1.0, 0, False), ZeroDivisionError, "float division by zero"),
    ((-1.0, 1.0, 0, True), ValueError, "negative shift count"),
    ((-1.0, 1.0, -1, False), ValueError, "negative shift count"),
    ((-1.0, 1.0, -10 ** 30, True), ValueError, "negative shift count"),
    ((NAN, 1.0, 8, False), ValueError, "cannot convert float NaN to integer"),
    ((-INF, 1.0, 8, False), ValueError, "cannot convert float NaN to integer"),
    ((-1e300, -1e300, 8, False), OverflowError, "cannot convert float infinity to integer"),
    (("1", 1.0, 32, True), TypeError, "must be real number, not str"),
    ((None, "x", "y", True), TypeError, "must be real number, not NoneType"),   # first argument first
    ((1.0, 1.0, "8", True), TypeError, "Argument 'bits' has incorrect type (expected int, got str)"),
    ((1.0, 1.0, None, True), TypeError, "Argument 'bits' has incorrect type (expected int, got NoneType)"),
])
def test_compute_scale_zp_errors(args, error, message):
    with pytest.raises(error) as info:
        q._compute_scale_zp(*args)
    assert str(info.value) == message


def test_symmetric_truth_test_errors_propagate():
    class Bad:
        def __bool__(self):
            raise KeyError("truth")
    with pytest.raises(KeyError, match="truth"):
        q._compute_scale_zp(0.0, 1.0, 8, Bad())


finite = st.floats(allow_nan=False, allow_infinity=False, width=64)


@settings(max_examples=400, deadline=None)
@given(lo=finite, hi=finite, bits=st.sampled_from([2, 4, 8, 16, 31]), sym=st.booleans())
def test_compute_scale_zp_matches_python_bit_for_bit(lo, hi, bits, sym):
    try:
        expected = twins._compute_scale_zp(lo, hi, bits, sym)
    except (OverflowError, ValueError) as e:
        with pytest.raises(type(e)):
            q._compute_scale_zp(lo, hi, bits, sym)
        return
    scale, zp = q._compute_scale_zp(lo, hi, bits, sym)
    assert (scale.hex(), zp) == (expected[0].hex(), expected[1])


@pytest.mark.parametrize("values, scale, zp, bits, expected", [
    ([-100.0, 0.25, 0.75, 1.25, 100.0], 0.5, 0, 8, [-64.0, 0.0, 1.0, 1.0, 63.5]),
    ([-20.0, -3.0, 2.6, 9.0], 1.0, 10, 4, [-10.0, -3.0, 3.0, 5.0]),
    ([0.0, 100.0, 200.0, 255.0], 1.0, 0, 8, [0.0, 100.0, 127.0, 127.0]),   # zero point 0: signed grid
    ([-10.0, 0.0, 20.0], 1.0, -3, 4, [3.0, 3.0, 18.0]),                    # negative: unsigned grid 0..15
    ([-1.0, 0.5, 1.5, 2.5], 1.0, 0, 2.7, [-1.0, 0.0, 1.0, 1.0]),           # width 2, halves to even
])
def test_quantize_tensor(values, scale, zp, bits, expected):
    t = torch.tensor(values)
    before = t.clone()
    out = q._quantize_tensor(t, scale, zp, bits)
    assert out.tolist() == expected and out.dtype == torch.float32
    assert torch.equal(t, before)


def test_quantize_tensor_keeps_the_input_dtype_and_matches_python():
    torch.manual_seed(3)
    t = torch.randn(50, dtype=torch.float64) * 7
    for bits in (4, 8, 16):
        for sym in (True, False):
            s, zp = q._compute_scale_zp(float(t.min()), float(t.max()), bits, sym)
            out = q._quantize_tensor(t, s, zp, bits)
            assert out.dtype == torch.float64
            assert torch.equal(out, twins._quantize_tensor(t, s, zp, bits))
            assert out.unique().numel() <= 2 ** bits


# --- the arithmetic by its properties, apart from the line-by-line twin ------------------

def grid_of(zero_point, bits):
    """The integer grid that _quantize_tensor rounds onto: signed for zero point 0, unsigned otherwise."""
    if zero_point == 0:
        return -(2 ** (bits - 1)), 2 ** (bits - 1) - 1
    return 0, 2 ** bits - 1


def assert_fake_quantized(t, out, scale, zero_point, bits):
    """`out` lies on the grid of `scale` and `zero_point`, at most 2**bits levels, each value of `t`
    inside the grid's range within half a step of it and each one outside at the nearest end."""
    qmin, qmax = grid_of(zero_point, bits)
    steps = out / scale + zero_point
    assert torch.allclose(steps, torch.round(steps), rtol=0, atol=1e-6)
    assert qmin <= float(torch.round(steps).min()) and float(torch.round(steps).max()) <= qmax
    assert out.unique().numel() <= 2 ** bits
    low, high = (qmin - zero_point) * scale, (qmax - zero_point) * scale
    inside = (t >= low) & (t <= high)
    assert bool(((out - t)[inside].abs() <= scale * (0.5 + 1e-9)).all())
    torch.testing.assert_close(out[t < low], torch.full_like(out[t < low], low), rtol=1e-12, atol=0)
    torch.testing.assert_close(out[t > high], torch.full_like(out[t > high], high), rtol=1e-12, atol=0)


values = st.lists(st.floats(-1e3, 1e3, allow_nan=False), min_size=1, max_size=60)
widths = st.sampled_from([2, 3, 4, 8])


@settings(max_examples=300, deadline=None)
@given(values=values, bits=widths, scale=st.floats(1e-3, 1e2), data=st.data())
def test_quantize_tensor_rounds_onto_its_grid(values, bits, scale, data):
    zero_point = data.draw(st.integers(0, 2 ** bits - 1))
    t = torch.tensor(values, dtype=torch.float64)
    assert_fake_quantized(t, q._quantize_tensor(t, scale, zero_point, bits), scale, zero_point, bits)


@settings(max_examples=300, deadline=None)
@given(values=values, bits=widths, symmetric=st.booleans())
def test_the_grid_of_a_range_holds_the_range(values, bits, symmetric):
    t = torch.tensor(values, dtype=torch.float64)
    lo, hi = float(t.min()), float(t.max())
    scale, zero_point = q._compute_scale_zp(lo, hi, bits, symmetric)
    out = q._quantize_tensor(t, scale, zero_point, bits)
    assert_fake_quantized(t, out, scale, zero_point, bits)
    if symmetric:
        # Zero point 0 and the largest magnitude at the top of the signed grid (above it
        # when the scale is floored).
        assert zero_point == 0
        grid_span, data_span = scale * (2 ** (bits - 1) - 1), max(abs(lo), abs(hi))
        holds_every_value = True
    else:
        # The unsigned grid spans max - min; it holds every value when the zero point is
        # strictly inside it (a range across 0).
        assert 0 <= zero_point <= 2 ** bits - 1
        grid_span, data_span = scale * (2 ** bits - 1), hi - lo
        holds_every_value = 0 < zero_point < 2 ** bits - 1
    if scale > 1e-8 and data_span >= 1e-8:
        assert math.isclose(grid_span, data_span, rel_tol=1e-12)
    else:
        assert grid_span >= data_span
    if holds_every_value:
        assert float((out - t).abs().max()) <= scale * (0.5 + 1e-9)


@pytest.mark.parametrize("bits", [32, 64, 32.5])
def test_wide_quantize_tensor_returns_its_argument(bits):
    t = torch.randn(3)
    assert q._quantize_tensor(t, 0.1, 5, bits) is t
    marker = object()
    assert q._quantize_tensor(marker, 1.0, 0, bits) is marker


@pytest.mark.parametrize("args, error, message", [
    ((torch.ones(2), "0.5", 0, 32), TypeError, "must be real number, not str"),
    ((torch.ones(2), 0.5, "0", 32), TypeError, "Argument 'zero_point' has incorrect type (expected int, got str)"),
    ((torch.ones(2), 0.5, 0, None), TypeError, "Argument 'bits' has incorrect type (expected int, got NoneType)"),
    ((torch.ones(2), 0.5, 0, 0), ValueError, "negative shift count"),
    ((torch.ones(2), 0.5, 1, -1), ValueError, "negative shift count"),
    (([1.0], 0.5, 0, 8), TypeError, "unsupported operand type(s) for /: 'list' and 'float'"),
])
def test_quantize_tensor_errors(args, error, message):
    with pytest.raises(error) as info:
        q._quantize_tensor(*args)
    assert str(info.value) == message


def test_quantize_tensor_uses_torch_of_the_module_at_call_time(monkeypatch):
    calls = []

    class Recorder:
        def __getattr__(self, name):
            calls.append(name)
            return getattr(torch, name)
    monkeypatch.setattr(q, "torch", Recorder())
    q._quantize_tensor(torch.ones(2), 0.5, 0, 8)
    assert calls == ["clamp", "round"]


def test_quantize_tensor_reads_the_global_torch_again_for_round(monkeypatch):
    # torch.clamp(torch.round(...) + zp, ...) looks torch up once per function.
    calls = []

    class Rebinding:
        def __init__(self, label, then=None):
            self.label, self.then = label, then

        def __getattr__(self, name):
            calls.append((self.label, name))
            if self.then is not None:
                monkeypatch.setattr(q, "torch", self.then)
            return getattr(torch, name)
    monkeypatch.setattr(q, "torch", Rebinding("first", then=Rebinding("second")))
    q._quantize_tensor(torch.ones(2), 0.5, 0, 8)
    assert calls == [("first", "clamp"), ("second", "round")]
