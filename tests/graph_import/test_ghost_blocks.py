"""The ghost stem (SGhostEncoderLiteModule) and ghost blocks
(GhostBasicBlock1Module, GhostBasicBlock2Module); reference counts of the
whole ghost family, SGhostConvModule included."""
import gc
import re
import sys

import numpy as np
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

import norlet.bridge.graph_import as gi

_rng = np.random.default_rng(11)
PARTS = ("primary_weight", "primary_bias", "cheap_weight", "cheap_bias")


def arr(*shape, dtype=np.float32):
    return _rng.standard_normal(shape).astype(dtype)


def ghost(prefix, c, cin, k, ck=3, dtype=np.float32):
    shapes = ((c, cin, k, k), (c,), (c, 1, ck, ck), (c,))
    return {f"{prefix}{p}": arr(*s, dtype=dtype) for p, s in zip(PARTS, shapes)}


def stem_arrays(k1=3, gk=1, ck=3, dtype=np.float32):
    return dict(conv1_weight=arr(16, 3, k1, k1, dtype=dtype), conv1_bias=arr(16, dtype=dtype),
                **ghost("ghost_", 8, 16, gk, ck, dtype))


def block1_arrays(dtype=np.float32):
    return {**ghost("cvres_", 8, 16, 1, dtype=dtype), **ghost("cv0_", 8, 16, 3, dtype=dtype),
            **ghost("cv2_", 8, 8, 3, dtype=dtype)}


def block2_arrays(dtype=np.float32):
    return {**ghost("cv0_", 8, 16, 1, dtype=dtype), **ghost("cv2_", 8, 8, 3, dtype=dtype)}


def exact(message):
    return "^" + re.escape(message) + "$"


# Independent reference of the three forwards, straight from the arrays.
def ref_ghost(x, a, prefix, ps, pp, cs, cp):
    w, b, cw, cb = (torch.tensor(a[prefix + p], dtype=torch.float32) for p in PARTS)
    p = F.conv2d(x, w, b, stride=ps, padding=pp)
    return torch.cat([p, F.conv2d(p, cw, cb, stride=cs, padding=cp, groups=cw.shape[0])], 1)


def ref_stem(x, a, stride):
    w = torch.tensor(a["conv1_weight"], dtype=torch.float32)
    k, kg, kc = w.shape[2], a["ghost_primary_weight"].shape[2], a["ghost_cheap_weight"].shape[2]
    y = F.conv2d(x, w, torch.tensor(a["conv1_bias"], dtype=torch.float32), stride=stride, padding=k // 2)
    return ref_ghost(y, a, "ghost_", 1, kg // 2, 1, kc // 2)


def ref_block1(x, a, stride):
    main = ref_ghost(x, a, "cv0_", stride, 1, 1, 1)
    res = ref_ghost(x, a, "cvres_", stride, 0, 1, 1)
    h = main.shape[1] // 2
    return torch.cat([main[:, :h], ref_ghost(main[:, h:], a, "cv2_", 1, 1, 1, 1) + res], 1)


def ref_block2(x, a):
    main = ref_ghost(x, a, "cv0_", 1, 0, 1, 1)
    h = main.shape[1] // 2
    return torch.cat([main[:, :h], ref_ghost(main[:, h:], a, "cv2_", 1, 1, 1, 1)], 1)


# --- worked shapes and results ---------------------------------------------------------------


def test_stem_worked_shapes_and_result():
    a = stem_arrays()
    m = gi.SGhostEncoderLiteModule(**a)
    assert m.stride == 2 and m.conv1_padding == (1, 1)
    assert (m.ghost.primary_stride, m.ghost.primary_padding, m.ghost.cheap_stride, m.ghost.cheap_padding) == \
        ((1, 1), (0, 0), (1, 1), (1, 1))
    x = torch.randn(1, 3, 64, 64)
    y = m(x)
    assert y.shape == (1, 16, 32, 32)
    torch.testing.assert_close(y, ref_stem(x, a, 2))


@pytest.mark.parametrize("k1, gk, ck, stride, size, expected", [
    (4, 1, 3, 2, 64, (1, 16, 33, 33)),   # even conv1 kernel: padding 2, y is 33 x 33
    (5, 3, 5, 1, 10, (1, 16, 10, 10)),
    (1, 3, 1, 3.7, 9, (1, 16, 3, 3)),    # stride truncated to 3
])
def test_stem_paddings_follow_the_kernels(k1, gk, ck, stride, size, expected):
    a = stem_arrays(k1=k1, gk=gk, ck=ck)
    m = gi.SGhostEncoderLiteModule(**a, stride=stride)
    assert m.conv1_padding == (k1 // 2, k1 // 2) and type(m.stride) is int
    assert (m.ghost.primary_padding, m.ghost.cheap_padding) == ((gk // 2,) * 2, (ck // 2,) * 2)
    x = torch.randn(1, 3, size, size)
    y = m(x)
    assert y.shape == expected
    torch.testing.assert_close(y, ref_stem(x, a, int(stride)))


def test_stem_rectangular_kernels_give_per_axis_paddings():
    a = stem_arrays()
    a["conv1_weight"] = arr(16, 3, 5, 2)
    a["ghost_primary_weight"] = arr(8, 16, 3, 1)
    a["ghost_cheap_weight"] = arr(8, 1, 1, 5)
    m = gi.SGhostEncoderLiteModule(**a)
    assert (m.conv1_padding, m.ghost.primary_padding, m.ghost.cheap_padding) == ((2, 1), (1, 0), (0, 2))


@pytest.mark.parametrize("stride, shape, out", [(2, (1, 16, 32, 32), (1, 24, 16, 16)),
                                                (1, (2, 16, 7, 5), (2, 24, 7, 5)),
                                                (3.7, (1, 16, 9, 9), (1, 24, 3, 3))])
def test_block1_worked_shapes_and_result(stride, shape, out):
    a = block1_arrays()
    m = gi.GhostBasicBlock1Module(**a, stride=stride)
    x = torch.randn(shape)
    y = m(x)
    assert y.shape == out
    torch.testing.assert_close(y, ref_block1(x, a, int(stride)))


def test_block2_worked_shapes_and_result():
    a = block2_arrays()
    m = gi.GhostBasicBlock2Module(**a)
    x = torch.randn(1, 16, 16, 16)
    y = m(x)
    assert y.shape == (1, 24, 16, 16)
    torch.testing.assert_close(y, ref_block2(x, a))
    assert not hasattr(m, "stride")


# --- members ------------------------------------------------------------------------------

S = lambda s: (s, s)
CHILD_PAIRS = [
    # module, stride argument, child, (primary_stride, primary_padding, cheap_stride, cheap_padding)
    ("GhostBasicBlock1Module", {}, "cvres", (S(2), (0, 0), (1, 1), (1, 1))),
    ("GhostBasicBlock1Module", {}, "cv0", (S(2), (1, 1), (1, 1), (1, 1))),
    ("GhostBasicBlock1Module", {"stride": 3.7}, "cvres", (S(3), (0, 0), (1, 1), (1, 1))),
    ("GhostBasicBlock1Module", {"stride": 3.7}, "cv0", (S(3), (1, 1), (1, 1), (1, 1))),
    ("GhostBasicBlock1Module", {"stride": 3.7}, "cv2", ((1, 1), (1, 1), (1, 1), (1, 1))),
    ("GhostBasicBlock2Module", {}, "cv0", ((1, 1), (0, 0), (1, 1), (1, 1))),
    ("GhostBasicBlock2Module", {}, "cv2", ((1, 1), (1, 1), (1, 1), (1, 1))),
]
ARRAYS = {"SGhostEncoderLiteModule": stem_arrays, "GhostBasicBlock1Module": block1_arrays,
          "GhostBasicBlock2Module": block2_arrays}


@pytest.mark.parametrize("name, kw, child, pairs", CHILD_PAIRS)
def test_block_children_strides_and_paddings(name, kw, child, pairs):
    m = getattr(gi, name)(**ARRAYS[name](), **kw)
    c = getattr(m, child)
    got = (c.primary_stride, c.primary_padding, c.cheap_stride, c.cheap_padding)
    assert got == pairs
    assert all(type(v) is int for pair in got for v in pair)


@pytest.mark.parametrize("name, children", [
    ("SGhostEncoderLiteModule", ["ghost"]),
    ("GhostBasicBlock1Module", ["cvres", "cv0", "cv2"]),
    ("GhostBasicBlock2Module", ["cv0", "cv2"]),
])
def test_children_buffers_and_state_dict_order(name, children):
    m = getattr(gi, name)(**ARRAYS[name]())
    assert [n for n, _ in m.named_children()] == children
    assert all(type(c) is gi.SGhostConvModule for c in m.children())
    assert list(m.parameters()) == []
    own = ["conv1_weight", "conv1_bias"] if name == "SGhostEncoderLiteModule" else []
    assert list(m.state_dict()) == own + [f"{c}.{p}" for c in children for p in PARTS]
    assert "stride" not in m.state_dict() and "conv1_padding" not in m.state_dict()


@pytest.mark.parametrize("name", list(ARRAYS))
def test_float32_arrays_share_storage_other_dtypes_are_copied(name):
    a = ARRAYS[name]()
    m = getattr(gi, name)(**a)
    for key, array in a.items():
        head, _, tail = key.partition("_")
        buf = getattr(m, key) if head == "conv1" else getattr(getattr(m, head), tail)
        assert np.shares_memory(buf.numpy(), array), key
    shape = {"SGhostEncoderLiteModule": (1, 3, 16, 16), "GhostBasicBlock1Module": (1, 16, 8, 8),
             "GhostBasicBlock2Module": (1, 16, 8, 8)}[name]
    x = torch.randn(shape)
    before = m(x)
    first = next(iter(a))
    a[first] += 1
    assert not torch.allclose(m(x), before)

    a64 = ARRAYS[name](dtype=np.float64)
    m64 = getattr(gi, name)(**a64)
    assert all(b.dtype == torch.float32 for b in m64.buffers())
    before = m64(x)
    for array in a64.values():
        array += 1
    torch.testing.assert_close(m64(x), before)


# --- arguments and errors ------------------------------------------------------------------


@pytest.mark.parametrize("changes, message", [
    ({"conv1_weight": arr(16, 3, 3)}, "conv1 weight/bias must be 4D/1D"),
    ({"conv1_bias": arr(16, 1)}, "conv1 weight/bias must be 4D/1D"),
    ({"conv1_weight": arr(16, 3, 3), "conv1_bias": arr(8)}, "conv1 weight/bias must be 4D/1D"),
    ({"conv1_bias": arr(8)}, "conv1_bias length must match conv1_weight output channels"),
    ({"ghost_cheap_weight": arr(8, 2, 3, 3)}, "cheap_weight must be depthwise with shape[1]=1, got (8, 2, 3, 3)"),
    ({"ghost_cheap_bias": arr(4)}, "cheap_bias length must match cheap_weight output channels"),
])
def test_stem_constructor_errors(changes, message):
    a = {**stem_arrays(), **changes}
    with pytest.raises(ValueError, match=exact(message)):
        gi.SGhostEncoderLiteModule(**a)


def test_stem_constructor_host_errors():
    # The ghost kernel sizes are read before the child checks the arrays.
    with pytest.raises(IndexError):
        gi.SGhostEncoderLiteModule(**{**stem_arrays(), "ghost_primary_weight": arr(8, 16)})
    with pytest.raises(AttributeError, match="ndim"):
        gi.SGhostEncoderLiteModule(**{**stem_arrays(), "conv1_bias": None})
    # A bias without ndim is never read when the weight already fails.
    with pytest.raises(ValueError, match="4D/1D"):
        gi.SGhostEncoderLiteModule(**{**stem_arrays(), "conv1_weight": arr(3), "conv1_bias": None})
    with pytest.raises(TypeError, match=exact("Argument 'stride' has incorrect type (expected int, got str)")):
        gi.SGhostEncoderLiteModule(**stem_arrays(), stride="2")
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'ghost_cheap_bias'"):
        gi.SGhostEncoderLiteModule(*list(stem_arrays().values())[:5])


def test_stem_forward_errors():
    m = gi.SGhostEncoderLiteModule(**stem_arrays())
    with pytest.raises(ValueError, match=exact("SGhostEncoderLite expects NCHW tensor, got shape (2, 3, 64)")):
        m(torch.zeros(2, 3, 64))
    with pytest.raises(ValueError, match=exact("Input channels (4) do not match conv1 input channels (3)")):
        m(torch.zeros(1, 4, 8, 8))


def test_stem_even_ghost_cheap_kernel_fails_at_first_forward():
    m = gi.SGhostEncoderLiteModule(**stem_arrays(ck=2))
    assert m.ghost.cheap_padding == (1, 1)
    with pytest.raises(RuntimeError, match="Sizes of tensors must match"):
        m(torch.zeros(1, 3, 16, 16))


def test_stride_is_not_checked_until_forward():
    m = gi.GhostBasicBlock1Module(**block1_arrays(), stride=0)
    assert m.cv0.primary_stride == (0, 0)
    with pytest.raises(RuntimeError):
        m(torch.zeros(1, 16, 8, 8))


class Counting(nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return self.inner(x)


class Odd(nn.Module):
    def forward(self, x):
        return torch.zeros(x.shape[0], 7, x.shape[2], x.shape[3])


def test_blocks_refuse_odd_main_channels():
    m = gi.GhostBasicBlock1Module(**block1_arrays(), stride=1)
    m.cv0 = Odd()
    m.cvres = Counting(m.cvres)
    with pytest.raises(ValueError, match=exact("GhostBasicBlock1 requires even main channels, got 7")):
        m(torch.zeros(1, 16, 4, 4))
    assert m.cvres.calls == 1  # the residual runs before the split is checked

    m = gi.GhostBasicBlock2Module(**block2_arrays())
    m.cv0 = Odd()
    with pytest.raises(ValueError, match=exact("GhostBasicBlock2 requires even channels, got 7")):
        m(torch.zeros(1, 16, 4, 4))


def test_block1_input_is_checked_by_cv0_first():
    m = gi.GhostBasicBlock1Module(**block1_arrays())
    m.cvres = Counting(m.cvres)
    with pytest.raises(ValueError, match=exact("Input channels (8) do not match primary_weight input channels (16)")):
        m(torch.zeros(1, 8, 8, 8))
    with pytest.raises(ValueError, match=exact("SGhostConv expects NCHW tensor, got shape (16, 8, 8)")):
        m(torch.zeros(16, 8, 8))
    assert m.cvres.calls == 0


def test_block1_cvres_checks_input_against_its_own_weight():
    a = block1_arrays()
    a["cvres_primary_weight"] = arr(8, 12, 1, 1)
    m = gi.GhostBasicBlock1Module(**a)
    with pytest.raises(ValueError, match=exact("Input channels (16) do not match primary_weight input channels (12)")):
        m(torch.zeros(1, 16, 8, 8))


@pytest.mark.parametrize("name, kw, expected", [
    ("SGhostEncoderLiteModule", {}, [("ghost", (1, 1), (0, 0), (1, 1), (1, 1))]),
    ("GhostBasicBlock1Module", {"stride": 3.7}, [("cvres", (3, 3), (0, 0), (1, 1), (1, 1)),
                                                 ("cv0", (3, 3), (1, 1), (1, 1), (1, 1)),
                                                 ("cv2", (1, 1), (1, 1), (1, 1), (1, 1))]),
    ("GhostBasicBlock2Module", {}, [("cv0", (1, 1), (0, 0), (1, 1), (1, 1)),
                                    ("cv2", (1, 1), (1, 1), (1, 1), (1, 1))]),
])
def test_children_built_by_keyword_through_the_module_global(monkeypatch, name, kw, expected):
    a = ARRAYS[name]()
    made = []
    real = gi.SGhostConvModule

    def recorder(*args, **kwargs):
        assert args == ()
        made.append(kwargs)
        return real(**kwargs)

    monkeypatch.setattr(gi, "SGhostConvModule", recorder)
    getattr(gi, name)(**a, **kw)
    assert len(made) == len(expected)
    for kwargs, (child, *pairs) in zip(made, expected):
        prefix = "ghost_" if child == "ghost" else child + "_"
        assert list(kwargs) == list(PARTS) + ["primary_stride", "primary_padding", "cheap_stride", "cheap_padding"]
        assert all(kwargs[p] is a[prefix + p] for p in PARTS)
        assert [kwargs[k] for k in list(kwargs)[4:]] == pairs
        assert all(type(kwargs[k]) is tuple for k in list(kwargs)[4:])


def test_child_error_stops_the_later_children(monkeypatch):
    a = block1_arrays()
    a["cv0_cheap_bias"] = arr(3)
    made = []
    real = gi.SGhostConvModule

    def recorder(**kwargs):
        made.append(kwargs["primary_weight"].shape)
        return real(**kwargs)

    monkeypatch.setattr(gi, "SGhostConvModule", recorder)
    with pytest.raises(ValueError, match=exact("cheap_bias length must match cheap_weight output channels")):
        gi.GhostBasicBlock1Module(**a)
    assert made == [(8, 16, 1, 1), (8, 16, 3, 3)]


def test_stem_uses_f_at_call_time(monkeypatch):
    m = gi.SGhostEncoderLiteModule(**stem_arrays())
    calls = []

    class FakeF:
        @staticmethod
        def conv2d(*args, **kwargs):
            calls.append(sorted(kwargs))
            return F.conv2d(*args, **kwargs)

    monkeypatch.setattr(gi, "F", FakeF)
    m(torch.zeros(1, 3, 8, 8))
    assert calls[0] == ["padding", "stride"] and len(calls) == 3


# --- read order: Python's, argument by argument ------------------------------------------


class TracedArray:
    """An array whose attribute reads are logged as "<name>.<attribute>"."""

    def __init__(self, log, name, array):
        self._log, self._name, self._array = log, name, array

    def __getattr__(self, attribute):
        self._log.append(f"{self._name}.{attribute}")
        return getattr(self._array, attribute)


def ghost_reads(prefix=""):
    """What SGhostConvModule's constructor reads of its arrays, in order."""
    reads = ["primary_weight.ndim", "cheap_weight.ndim", "primary_bias.ndim", "cheap_bias.ndim",
             "cheap_weight.shape",                                 # cheap_weight.shape[1] == 1
             "primary_weight.shape", "cheap_weight.shape",         # primary and cheap output channels
             "primary_bias.shape", "primary_weight.shape",         # primary_bias.shape[0] != primary_weight.shape[0]
             "cheap_bias.shape", "cheap_weight.shape",             # cheap_bias.shape[0] != cheap_weight.shape[0]
             *(p + ".astype" for p in PARTS)]
    return [prefix + r for r in reads]


STEM_READS = (["conv1_weight.ndim", "conv1_bias.ndim",
               "conv1_weight.shape", "conv1_bias.shape",           # conv1_weight.shape[0] != conv1_bias.shape[0]
               "conv1_weight.shape", "conv1_weight.shape", "conv1_weight.astype", "conv1_bias.astype",
               "ghost_primary_weight.shape", "ghost_primary_weight.shape",
               "ghost_cheap_weight.shape", "ghost_cheap_weight.shape"] + ghost_reads("ghost_"))


@pytest.mark.parametrize("name, expected", [
    ("SGhostConvModule", ghost_reads()),
    ("SGhostEncoderLiteModule", STEM_READS),
    ("GhostBasicBlock1Module", ghost_reads("cvres_") + ghost_reads("cv0_") + ghost_reads("cv2_")),
    ("GhostBasicBlock2Module", ghost_reads("cv0_") + ghost_reads("cv2_")),
])
def test_constructor_reads_the_arrays_in_python_order(name, expected):
    arrays = {**ARRAYS, "SGhostConvModule": FAMILY["SGhostConvModule"][0]}[name]()
    log = []
    getattr(gi, name)(**{k: TracedArray(log, k, v) for k, v in arrays.items()})
    assert log == expected


@pytest.mark.parametrize("name, expected", [
    ("SGhostConvModule",
     ["primary_weight", "F.conv2d", "primary_bias", "primary_stride", "primary_padding",
      "cheap_weight", "F.conv2d", "cheap_bias", "cheap_stride", "cheap_padding"]),
    # The ghost child is no Traced instance: only its two F.conv2d reads show.
    ("SGhostEncoderLiteModule",
     ["conv1_weight", "F.conv2d", "conv1_bias", "stride", "stride", "conv1_padding", "ghost",
      "F.conv2d", "F.conv2d"]),
])
def test_forward_reads_as_the_call_lists_them(monkeypatch, name, expected):
    make_arrays, shape = FAMILY[name]
    log = []
    traced = {n for n in expected if not n.startswith("F.")}

    class Traced(getattr(gi, name)):
        def __getattribute__(self, attribute):
            if attribute in traced:
                log.append(attribute)
            return super().__getattribute__(attribute)

    class TracedF:
        def __getattr__(self, attribute):
            log.append("F." + attribute)
            return getattr(F, attribute)

    m = Traced(**make_arrays())
    monkeypatch.setattr(gi, "F", TracedF())
    log.clear()
    m(torch.randn(shape))
    assert log == expected


def test_block1_looks_up_each_child_class_before_reading_stride(monkeypatch):
    log = []

    class Traced(gi.GhostBasicBlock1Module):
        def __getattribute__(self, attribute):
            if attribute == "stride":
                log.append(attribute)
            return super().__getattribute__(attribute)

    real = gi.SGhostConvModule
    monkeypatch.delattr(gi, "SGhostConvModule")
    with pytest.raises(NameError, match="'SGhostConvModule'"):
        Traced(**block1_arrays())
    assert log == []
    monkeypatch.setattr(gi, "SGhostConvModule", lambda **kw: log.append("build") or real(**kw), raising=False)
    Traced(**block1_arrays())
    assert log == ["stride", "stride", "build", "stride", "stride", "build", "build"]


def live_tensors():
    # type() rather than isinstance(): some lazy module objects warn on __class__.
    return sum(issubclass(type(o), torch.Tensor) for o in gc.get_objects())


# The whole ghost family: arrays and input shape.
FAMILY = {"SGhostConvModule": (lambda: ghost("", 4, 3, 3, ck=1), (1, 3, 5, 5)),
          "SGhostEncoderLiteModule": (stem_arrays, (1, 3, 8, 8)),
          "GhostBasicBlock1Module": (block1_arrays, (1, 16, 8, 8)),
          "GhostBasicBlock2Module": (block2_arrays, (1, 16, 8, 8))}


@pytest.mark.parametrize("name", list(FAMILY))
def test_reference_counts_are_kept(name):
    make_arrays, shape = FAMILY[name]
    a = make_arrays()
    x = torch.randn(shape)
    counts = lambda: [sys.getrefcount(v) for v in (x, *a.values())]
    before = counts()
    m = getattr(gi, name)(**a)
    m(x)
    gc.collect()
    live = live_tensors()
    for _ in range(50):
        m(x)
        with pytest.raises(ValueError):
            m(x[0])
    m.eval()
    m(x)
    gc.collect()
    assert live_tensors() == live  # no intermediate result is kept alive
    del m
    gc.collect()
    assert counts() == before
