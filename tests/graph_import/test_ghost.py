"""SGhostConvModule, and the class-level contract (signatures, members,
pickling) of the whole ghost family."""
import inspect
import pickle
import re
import types

import numpy as np
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

import norlet.bridge.graph_import as gi

_rng = np.random.default_rng(7)


def arr(*shape, dtype=np.float32):
    return _rng.standard_normal(shape).astype(dtype)


def ghost_arrays(c=4, cin=3, k=3, ck=1, dtype=np.float32):
    return dict(primary_weight=arr(c, cin, k, k, dtype=dtype), primary_bias=arr(c, dtype=dtype),
                cheap_weight=arr(c, 1, ck, ck, dtype=dtype), cheap_bias=arr(c, dtype=dtype))


def reference(x, a, ps=(1, 1), pp=(0, 0), cs=(1, 1), cp=(0, 0)):
    t = {k: torch.tensor(v, dtype=torch.float32) for k, v in a.items()}
    p = F.conv2d(x, t["primary_weight"], t["primary_bias"], stride=ps, padding=pp)
    q = F.conv2d(p, t["cheap_weight"], t["cheap_bias"], stride=cs, padding=cp, groups=p.shape[1])
    return torch.cat([p, q], 1)


def exact(message):
    return "^" + re.escape(message) + "$"


# --- SGhostConvModule -----------------------------------------------------------------------


def test_sghost_conv_defaults_and_output():
    a = ghost_arrays(c=4, cin=3, k=3, ck=1)
    m = gi.SGhostConvModule(**a)
    for name, pair in [("primary_stride", (1, 1)), ("primary_padding", (0, 0)),
                       ("cheap_stride", (1, 1)), ("cheap_padding", (0, 0))]:
        value = getattr(m, name)
        assert value == pair and type(value) is tuple and all(type(v) is int for v in value)
    x = torch.randn(2, 3, 9, 7)
    y = m(x)
    assert y.shape == (2, 8, 7, 5)
    torch.testing.assert_close(y, reference(x, a))
    assert list(m.state_dict()) == ["primary_weight", "primary_bias", "cheap_weight", "cheap_bias"]
    assert list(m.parameters()) == [] and list(m.children()) == []
    assert all(b.dtype == torch.float32 for b in m.buffers())


def test_sghost_conv_strides_paddings_and_positional_arguments():
    a = ghost_arrays(c=6, cin=2, k=3, ck=3)
    pairs = ((2, 2), (1, 1), (1, 1), (1, 1))
    m = gi.SGhostConvModule(*a.values(), *pairs)
    x = torch.randn(1, 2, 11, 11)
    y = m(x)
    assert y.shape == (1, 12, 6, 6)
    torch.testing.assert_close(y, reference(x, a, *pairs))
    # Pairs are converted by _to_2tuple_int: floats in a tuple are truncated.
    m = gi.SGhostConvModule(**a, primary_stride=(2.7, True), cheap_padding=(1.0, 1))
    assert (m.primary_stride, m.cheap_padding) == ((2, 1), (1, 1))


def test_sghost_conv_odd_cheap_kernel_needs_padding():
    a = ghost_arrays(c=4, cin=3, k=1, ck=3)
    x = torch.randn(1, 3, 8, 8)
    assert gi.SGhostConvModule(**a, cheap_padding=(1, 1))(x).shape == (1, 8, 8, 8)
    m = gi.SGhostConvModule(**a)
    with pytest.raises(RuntimeError, match="Sizes of tensors must match"):
        m(x)
    # The pairs are read at every call.
    m.cheap_padding = (1, 1)
    assert m(x).shape == (1, 8, 8, 8)


def test_sghost_conv_float32_arrays_share_storage():
    a = ghost_arrays()
    m = gi.SGhostConvModule(**a)
    for name, array in a.items():
        assert np.shares_memory(getattr(m, name).numpy(), array)
    x = torch.randn(1, 3, 5, 5)
    before = m(x)
    a["primary_weight"] *= 2
    assert not torch.allclose(m(x), before)
    # Moving or casting replaces the buffer by a new tensor.
    m.double()
    assert not np.shares_memory(m.primary_weight.numpy(), a["primary_weight"])


@pytest.mark.parametrize("dtype", [np.float64, np.float16, np.int32])
def test_sghost_conv_other_dtypes_are_copied(dtype):
    a = ghost_arrays(dtype=dtype)
    saved = {k: v.copy() for k, v in a.items()}
    m = gi.SGhostConvModule(**a)
    for name, array in a.items():
        buf = getattr(m, name)
        assert buf.dtype == torch.float32
        assert not np.shares_memory(buf.numpy(), array)
        buf.add_(1)
        np.testing.assert_array_equal(array, saved[name])


def bad(**changes):
    a = ghost_arrays(c=16, cin=4)
    a.update(changes)
    return a


@pytest.mark.parametrize("arrays, message", [
    (bad(primary_weight=arr(16, 4, 3)), "SGhostConv weights must be 4D"),
    (bad(cheap_weight=arr(16, 3, 3)), "SGhostConv weights must be 4D"),
    (bad(primary_weight=arr(16, 4, 3), cheap_weight=arr(16, 1, 3), primary_bias=arr(2, 2)),
     "SGhostConv weights must be 4D"),
    (bad(primary_bias=arr(16, 1)), "SGhostConv biases must be 1D"),
    (bad(cheap_bias=arr()), "SGhostConv biases must be 1D"),
    (bad(cheap_weight=arr(16, 2, 3, 3), primary_bias=arr(3)), "cheap_weight must be depthwise with shape[1]=1, got (16, 2, 3, 3)"),
    (bad(cheap_weight=arr(8, 1, 3, 3), cheap_bias=arr(8)),
     "cheap output channels must match primary output channels, got 8 and 16"),
    (bad(primary_bias=arr(5), cheap_bias=arr(5)), "primary_bias length must match primary_weight output channels"),
    (bad(cheap_bias=arr(15)), "cheap_bias length must match cheap_weight output channels"),
])
def test_sghost_conv_constructor_checks_in_order(arrays, message):
    with pytest.raises(ValueError, match=exact(message)):
        gi.SGhostConvModule(**arrays)


@pytest.mark.parametrize("name, value, error, message", [
    ("primary_stride", [1, 1], TypeError, "Argument 'primary_stride' has incorrect type (expected tuple, got list)"),
    ("cheap_padding", None, TypeError, "Argument 'cheap_padding' has incorrect type (expected tuple, got NoneType)"),
    ("primary_padding", (1, 2, 3), ValueError, "Expected 2 values, got 3"),
    ("cheap_stride", (), ValueError, "Expected 2 values, got 0"),
])
def test_sghost_conv_pair_arguments(name, value, error, message):
    with pytest.raises(error, match=exact(message)):
        gi.SGhostConvModule(**ghost_arrays(), **{name: value})


def test_sghost_conv_registers_buffers_then_converts_pairs(monkeypatch):
    log = []

    class Logged(gi.SGhostConvModule):
        def register_buffer(self, name, tensor, persistent=True):
            log.append(name)
            super().register_buffer(name, tensor, persistent)

    real = gi._to_2tuple_int

    def spy(value):
        log.append(value)
        return real(value)

    monkeypatch.setattr(gi, "_to_2tuple_int", spy)
    with pytest.raises(ValueError, match="Expected 2 values, got 3"):
        Logged(**ghost_arrays(), primary_stride=(3, 3), primary_padding=(1, 2, 3))
    assert log == ["primary_weight", "primary_bias", "cheap_weight", "cheap_bias", (3, 3), (1, 2, 3)]
    log.clear()
    Logged(**ghost_arrays(), primary_stride=(3, 3), cheap_stride=(2, 2))
    assert log[4:] == [(3, 3), (0, 0), (2, 2), (0, 0)]


@pytest.mark.parametrize("name, value, error", [
    ("primary_weight", None, AttributeError),
    ("cheap_bias", [1.0, 2.0, 3.0, 4.0], AttributeError),
    ("primary_bias", torch.zeros(4), AttributeError),  # a tensor has ndim and shape, not astype
])
def test_sghost_conv_non_arrays_fail_with_host_errors(name, value, error):
    a = ghost_arrays()
    a[name] = value
    with pytest.raises(error):
        gi.SGhostConvModule(**a)


def test_sghost_conv_forward_checks():
    m = gi.SGhostConvModule(**bad())
    with pytest.raises(ValueError, match=exact("SGhostConv expects NCHW tensor, got shape (3, 32, 32)")):
        m(torch.zeros(3, 32, 32))
    with pytest.raises(ValueError, match=exact(
            "Input channels (3) do not match primary_weight input channels (4)")):
        m(torch.zeros(1, 3, 8, 8))
    with pytest.raises(RuntimeError):
        m(torch.zeros(1, 4, 8, 8, dtype=torch.float64))
    with pytest.raises(AttributeError):
        m(None)


def test_sghost_conv_uses_module_globals_at_call_time(monkeypatch):
    m = gi.SGhostConvModule(**ghost_arrays(), cheap_padding=(0, 0))
    calls = []

    def conv2d(*args, **kwargs):
        calls.append(kwargs)
        return F.conv2d(*args, **kwargs)

    monkeypatch.setattr(gi, "F", types.SimpleNamespace(conv2d=conv2d))
    m(torch.randn(1, 3, 6, 6))
    assert [c.get("groups", 1) for c in calls] == [1, 4]
    assert calls[0]["stride"] == (1, 1) and calls[1]["padding"] == (0, 0)


# --- contract of the four classes ------------------------------------------------------------

ARR = "'np.ndarray'"
SIGNATURES = {
    "SGhostConvModule": (
        "Executable SGhostConv: primary conv + cheap depthwise conv + concat.",
        "(self, primary_weight: 'np.ndarray', primary_bias: 'np.ndarray', cheap_weight: 'np.ndarray', "
        "cheap_bias: 'np.ndarray', primary_stride: 'Tuple[int, int]' = (1, 1), "
        "primary_padding: 'Tuple[int, int]' = (0, 0), cheap_stride: 'Tuple[int, int]' = (1, 1), "
        "cheap_padding: 'Tuple[int, int]' = (0, 0))"),
    "SGhostEncoderLiteModule": (
        "Executable SGhostEncoderLite stem block.",
        "(self, " + ", ".join(f"{n}: {ARR}" for n in [
            "conv1_weight", "conv1_bias", "ghost_primary_weight", "ghost_primary_bias",
            "ghost_cheap_weight", "ghost_cheap_bias"]) + ", stride: 'int' = 2)"),
    "GhostBasicBlock1Module": (
        "Executable GhostBasicBlock1: downsample + split + residual merge.",
        "(self, " + ", ".join(f"{c}_{n}: {ARR}" for c in ("cvres", "cv0", "cv2") for n in [
            "primary_weight", "primary_bias", "cheap_weight", "cheap_bias"]) + ", stride: 'int' = 2)"),
    "GhostBasicBlock2Module": (
        "Executable GhostBasicBlock2: no-stride split + refinement + concat.",
        "(self, " + ", ".join(f"{c}_{n}: {ARR}" for c in ("cv0", "cv2") for n in [
            "primary_weight", "primary_bias", "cheap_weight", "cheap_bias"]) + ")"),
}


@pytest.mark.parametrize("name", list(SIGNATURES))
def test_class_contract(name):
    cls = getattr(gi, name)
    doc, init_signature = SIGNATURES[name]
    assert cls.__bases__ == (nn.Module,)
    assert (cls.__module__, cls.__qualname__, cls.__doc__) == ("norlet.bridge.graph_import", name, doc)
    # copyreg caches __slotnames__ on the class once an instance has been pickled or copied.
    own = set(vars(cls)) - {"__module__", "__doc__", "__qualname__", "__dict__", "__weakref__", "__slotnames__"}
    assert own == {"__init__", "forward"}
    assert str(inspect.signature(cls.__init__)) == init_signature
    assert str(inspect.signature(cls)) == init_signature.replace("(self, ", "(")
    assert str(inspect.signature(cls.forward)) == "(self, x: 'torch.Tensor') -> 'torch.Tensor'"
    assert cls.__init__.__qualname__ == name + ".__init__"
    assert cls.forward.__qualname__ == name + ".forward"
    assert cls.__init__.__doc__ is None and cls.forward.__doc__ is None
    assert not hasattr(cls, "_is_multi_output")
    assert pickle.loads(pickle.dumps(cls)) is cls


def test_default_values_are_stored_exactly():
    assert gi.SGhostConvModule.__init__.__defaults__ == ((1, 1), (0, 0), (1, 1), (0, 0))
    for cls in (gi.SGhostEncoderLiteModule, gi.GhostBasicBlock1Module):
        assert cls.__init__.__defaults__ == (2,) and type(cls.__init__.__defaults__[0]) is int
    assert gi.GhostBasicBlock2Module.__init__.__defaults__ is None
