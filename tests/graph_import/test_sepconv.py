"""SepConv2dModule."""
import inspect
import pickle
from typing import Optional, Tuple

import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi


def arrays(in_ch=4, out_ch=6, kh=3, kw=3, dw_bias=True, pw_bias=True, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((in_ch, 1, kh, kw)).astype(dtype),
            rng.standard_normal((out_ch, in_ch, 1, 1)).astype(dtype),
            rng.standard_normal(in_ch).astype(dtype) if dw_bias else None,
            rng.standard_normal(out_ch).astype(dtype) if pw_bias else None)


def build(stride=(1, 1), padding=(0, 0), dilation=(1, 1), **kw):
    return gi.SepConv2dModule(*arrays(**kw), stride, padding, dilation)


def test_children_parameters_and_attributes():
    stride, padding, dilation = (2, 2), (1, 1), (1, 1)
    dw, pw, dwb, pwb = arrays(in_ch=16, out_ch=32)
    m = gi.SepConv2dModule(dw, pw, dwb, pwb, stride, padding, dilation)
    assert list(dict(m.named_children())) == ["depthwise", "pointwise"]
    d, p = m.depthwise, m.pointwise
    assert type(d) is torch.nn.Conv2d and type(p) is torch.nn.Conv2d
    assert (d.in_channels, d.out_channels, d.kernel_size, d.groups) == (16, 16, (3, 3), 16)
    assert (d.stride, d.padding, d.dilation) == (stride, padding, dilation)
    assert (p.in_channels, p.out_channels, p.kernel_size, p.stride, p.padding, p.dilation, p.groups) == (
        16, 32, (1, 1), (1, 1), (0, 0), (1, 1), 1)
    assert m.stride is stride and m.padding is padding and m.dilation is dilation
    for param, array in ((d.weight, dw), (d.bias, dwb), (p.weight, pw), (p.bias, pwb)):
        assert type(param) is torch.nn.Parameter and param.requires_grad
        assert param.dtype == torch.float32 and torch.equal(param, torch.from_numpy(array.astype(np.float32)))
    assert m(torch.zeros(1, 16, 32, 32)).shape == (1, 32, 16, 16)


@pytest.mark.parametrize("dw_bias, pw_bias, keys", [
    (False, False, ["depthwise.weight", "pointwise.weight"]),
    (True, False, ["depthwise.weight", "depthwise.bias", "pointwise.weight"]),
    (False, True, ["depthwise.weight", "pointwise.weight", "pointwise.bias"]),
    (True, True, ["depthwise.weight", "depthwise.bias", "pointwise.weight", "pointwise.bias"]),
])
def test_missing_bias_means_no_bias(dw_bias, pw_bias, keys):
    m = build(dw_bias=dw_bias, pw_bias=pw_bias)
    assert (m.depthwise.bias is None) is not dw_bias
    assert (m.pointwise.bias is None) is not pw_bias
    assert list(m.state_dict()) == keys


def test_forward_equals_the_two_convolutions():
    dw, pw, dwb, pwb = arrays(in_ch=3, out_ch=5, kh=3, kw=5)
    m = gi.SepConv2dModule(dw, pw, dwb, pwb, (1, 2), (1, 2), (2, 1))
    assert m.depthwise.kernel_size == (3, 5)
    x = torch.randn(2, 3, 11, 13)
    t = lambda a: torch.from_numpy(a.astype(np.float32))
    mid = torch.nn.functional.conv2d(x, t(dw), t(dwb), stride=(1, 2), padding=(1, 2), dilation=(2, 1), groups=3)
    expected = torch.nn.functional.conv2d(mid, t(pw), t(pwb))
    assert torch.allclose(m(x), expected, atol=1e-5)


def test_parameters_are_copies_even_of_float32_arrays():
    dw, pw, dwb, pwb = arrays(dtype=np.float32)
    m = gi.SepConv2dModule(dw, pw, dwb, pwb, (1, 1), (0, 0), (1, 1))
    before = [p.detach().clone() for p in m.parameters()]
    for a in (dw, pw, dwb, pwb):
        a[...] = 7.0
    assert all(torch.equal(a, b) for a, b in zip(before, m.parameters()))


def test_parameter_takes_the_arrays_shape_and_fails_only_in_forward():
    dw, pw, _, _ = arrays(in_ch=4)
    m = gi.SepConv2dModule(dw, pw[:, :3], None, np.zeros(2), (1, 1), (0, 0), (1, 1))
    assert m.pointwise.weight.shape == (6, 3, 1, 1) and m.pointwise.bias.shape == (2,)
    with pytest.raises(RuntimeError):
        m(torch.zeros(1, 4, 5, 5))


def test_children_are_called_as_modules():
    m = build()
    seen = []
    m.depthwise.register_forward_hook(lambda mod, i, o: seen.append("depthwise"))
    m.pointwise.register_forward_hook(lambda mod, i, o: seen.append("pointwise"))
    m(torch.zeros(1, 4, 5, 5))
    assert seen == ["depthwise", "pointwise"]


def test_trainable():
    m = build()
    m(torch.randn(1, 4, 5, 5)).sum().backward()
    assert all(p.grad is not None for p in m.parameters())


@pytest.mark.parametrize("name, position", [("stride", 4), ("padding", 5), ("dilation", 6)])
@pytest.mark.parametrize("bad", [[1, 1], None, type("Pair", (tuple,), {})((1, 1))])
def test_pairs_must_be_exact_tuples(name, position, bad):
    args = list(arrays()) + [(1, 1), (0, 0), (1, 1)]
    args[position] = bad
    with pytest.raises(TypeError) as info:
        gi.SepConv2dModule(*args)
    assert str(info.value) == "Argument '%s' has incorrect type (expected tuple, got %s)" % (name, type(bad).__name__)


def test_first_bad_pair_is_reported():
    with pytest.raises(TypeError, match="Argument 'padding'"):
        gi.SepConv2dModule(*arrays(), (1, 1), [0, 0], None)


def test_nn_is_read_at_call_time(monkeypatch):
    made = []

    class Conv(torch.nn.Conv2d):
        def __init__(self, *args, **kwargs):
            made.append((args, list(kwargs.items())))
            super().__init__(*args, **kwargs)

    monkeypatch.setattr(gi, "nn", type("nn", (), {"Conv2d": Conv}))
    m = build(in_ch=4, out_ch=6, stride=(2, 1), padding=(1, 0), dilation=(1, 1), dw_bias=False)
    assert made == [((4, 4, (3, 3)), [("stride", (2, 1)), ("padding", (1, 0)), ("dilation", (1, 1)),
                                       ("groups", 4), ("bias", False)]),
                    ((4, 6, (1, 1)), [("bias", True)])]
    assert type(m.depthwise) is Conv


class Traced:
    """An array whose `astype` reads are logged, with its shape readable as usual."""

    def __init__(self, label, array, log):
        self._label, self._array, self._log, self.shape = label, array, log, array.shape

    @property
    def astype(self):
        self._log.append(self._label + ".astype")
        return self._array.astype


def test_each_load_reads_from_numpy_then_astype_then_float32(monkeypatch):
    # torch.from_numpy(array.astype(np.float32)) evaluated as Python does, for every array.
    log = []

    class LoggedNumpy:
        @property
        def float32(self):
            log.append("np.float32")
            return np.float32

    class LoggedTorch:
        def __getattr__(self, name):
            log.append("torch." + name)
            return getattr(torch, name)

    monkeypatch.setattr(gi, "np", LoggedNumpy())
    monkeypatch.setattr(gi, "torch", LoggedTorch())
    labels = ["depthwise_weight", "pointwise_weight", "depthwise_bias", "pointwise_bias"]
    traced = [Traced(label, array, log) for label, array in zip(labels, arrays())]
    m = gi.SepConv2dModule(*traced, (1, 1), (0, 0), (1, 1))
    load_order = ["depthwise_weight", "depthwise_bias", "pointwise_weight", "pointwise_bias"]
    assert log == [entry for label in load_order for entry in ("torch.from_numpy", label + ".astype", "np.float32")]
    assert torch.equal(m.pointwise.bias, torch.from_numpy(traced[3]._array.astype(np.float32)))


@pytest.mark.parametrize("args, error", [
    ((np.ones((4, 1, 3)), np.ones((6, 4, 1, 1)), None, None), IndexError),       # 3-D depthwise weight
    ((np.ones((4, 1, 3, 3)), np.ones((6, 4, 1, 1)), [1.0] * 4, None), AttributeError),  # bias without astype
    ((np.ones((4, 1, 3, 3)), "w", None, None), AttributeError),                  # str: no shape
    ((np.ones((0, 1, 3, 3)), np.ones((6, 0, 1, 1)), None, None), ValueError),    # torch refuses 0 channels
])
def test_errors_propagate(args, error):
    with pytest.raises(error):
        gi.SepConv2dModule(*args, (1, 1), (0, 0), (1, 1))


def _init(self, depthwise_weight: "np.ndarray", pointwise_weight: "np.ndarray",
          depthwise_bias: "Optional[np.ndarray]", pointwise_bias: "Optional[np.ndarray]",
          stride: "Tuple[int, int]", padding: "Tuple[int, int]", dilation: "Tuple[int, int]"): pass
def _forward(self, x: "torch.Tensor") -> "torch.Tensor": pass


@pytest.mark.parametrize("ours, reference", [(gi.SepConv2dModule.__init__, _init),
                                             (gi.SepConv2dModule.forward, _forward)])
def test_signatures(ours, reference):
    assert inspect.signature(ours) == inspect.signature(reference)
    assert ours.__annotations__ == reference.__annotations__
    assert ours.__defaults__ is None
    assert pickle.loads(pickle.dumps(ours)) is ours


def test_keywords_bind_in_parameter_order():
    dw, pw, dwb, pwb = arrays()
    m = gi.SepConv2dModule(pointwise_bias=pwb, dilation=(1, 1), padding=(0, 0), stride=(1, 1),
                           depthwise_bias=dwb, pointwise_weight=pw, depthwise_weight=dw)
    assert m.pointwise.weight.shape == pw.shape and m.depthwise.weight.shape == dw.shape


def test_state_dict_loads_into_another_instance():
    m = build(stride=(2, 2), padding=(1, 1), dw_bias=False)
    x = torch.randn(1, 4, 8, 8)
    expected = m(x)
    other = build(stride=(2, 2), padding=(1, 1), dw_bias=False, seed=5)
    other.load_state_dict(m.state_dict())
    assert torch.allclose(other(x), expected)
