"""Detection head: SDDetectModule."""
import inspect

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import norlet.bridge.graph_import as gi

NAMES = ["cv2_w0", "cv2_b0", "cv2_w1", "cv2_b1", "cv2_w2", "cv2_b2",
         "cv3_w0", "cv3_b0", "cv3_w1", "cv3_b1", "cv3_w2", "cv3_b2"]


def head_arrays(cin=6, mid=5, cbox=8, ccls=3, dtype=np.float32, seed=0):
    """Arrays of a head with 3x3, 3x3 and 1x1 kernels in both branches."""
    rng = np.random.default_rng(seed)
    shapes = [(mid, cin, 3, 3), (mid,), (mid, mid, 3, 3), (mid,), (cbox, mid, 1, 1), (cbox,),
              (mid, cin, 3, 3), (mid,), (mid, mid, 3, 3), (mid,), (ccls, mid, 1, 1), (ccls,)]
    return {name: rng.standard_normal(shape).astype(dtype) for name, shape in zip(NAMES, shapes)}


def make(arrays=None, num_classes=3, reg_max=2, stride=8):
    return gi.SDDetectModule(num_classes=num_classes, reg_max=reg_max, stride=stride, **(arrays or head_arrays()))


def branch(x, a, prefix):
    t = {k: torch.from_numpy(v).float() for k, v in a.items()}
    y = F.conv2d(x, t[prefix + "_w0"], t[prefix + "_b0"], padding=1)
    y = F.conv2d(y, t[prefix + "_w1"], t[prefix + "_b1"], padding=1)
    return F.conv2d(y, t[prefix + "_w2"], t[prefix + "_b2"])


def test_signature_and_doc():
    params = ", ".join(["self", "num_classes: 'int'", "reg_max: 'int'", "stride: 'int'"]
                       + [f"{n}: 'np.ndarray'" for n in NAMES])
    assert str(inspect.signature(gi.SDDetectModule.__init__)) == f"({params})"
    assert str(inspect.signature(gi.SDDetectModule.forward)) == "(self, x: 'torch.Tensor') -> 'torch.Tensor'"
    assert gi.SDDetectModule.__doc__ == "Executable SDDetect head with vectorized branch concatenation."


def test_forward_concatenates_box_then_cls():
    a = head_arrays()
    x = torch.randn(2, 6, 7, 9, generator=torch.Generator().manual_seed(0))
    out = make(a)(x)
    assert out.shape == (2, 11, 7, 9)
    torch.testing.assert_close(out[:, :8], branch(x, a, "cv2"))
    torch.testing.assert_close(out[:, 8:], branch(x, a, "cv3"))


def test_by_position_and_buffers_in_registration_order():
    a = head_arrays()
    m = gi.SDDetectModule(3, 2, 8, *[a[n] for n in NAMES])
    assert [name for name, _ in m.named_buffers()] == NAMES
    assert list(m.state_dict()) == NAMES
    assert list(m.parameters()) == [] and list(m.children()) == []
    assert all(b.dtype == torch.float32 for b in m.buffers())


def test_float32_arrays_are_shared_and_others_copied():
    a = head_arrays()
    m = make(a)
    x = torch.randn(1, 6, 4, 4)
    before = m(x)
    a["cv3_w2"] *= 2.0
    after = m(x)
    assert torch.equal(after[:, :8], before[:, :8]) and not torch.equal(after[:, 8:], before[:, 8:])
    assert all(np.shares_memory(getattr(m, n).numpy(), a[n]) for n in NAMES)

    wide = head_arrays(dtype=np.float64)
    kept = {n: v.copy() for n, v in wide.items()}
    m = make(wide)
    for b in m.buffers():
        b.fill_(0.0)
    assert all(np.array_equal(wide[n], kept[n]) for n in NAMES)
    assert all(getattr(m, n).dtype == torch.float32 for n in NAMES)


def test_sizes_are_truncated_ints_and_not_used_by_forward():
    m = make(num_classes=80.0, reg_max=16.9, stride=True)
    assert (m.num_classes, m.reg_max, m.stride) == (80, 16, 1)
    assert all(type(v) is int for v in (m.num_classes, m.reg_max, m.stride))
    x = torch.randn(1, 6, 3, 3)
    before = m(x)
    m.num_classes, m.reg_max, m.stride = "a", None, -1
    assert torch.equal(m(x), before)


@pytest.mark.parametrize("shape, text", [
    ((256, 20, 20), "SDDetect expects NCHW tensor, got shape (256, 20, 20)"),
    ((1, 1, 6, 2, 2), "SDDetect expects NCHW tensor, got shape (1, 1, 6, 2, 2)"),
    ((1, 128, 4, 4), "Input channels (128) do not match SDDetect channels (256)"),
])
def test_forward_errors(shape, text):
    m = make(head_arrays(cin=256, mid=2, cbox=2, ccls=1))
    with pytest.raises(ValueError) as info:
        m(torch.zeros(shape))
    assert str(info.value) == text


def test_mismatches_beyond_cv2_w0_are_pytorchs_errors():
    a = head_arrays()
    a["cv3_w0"] = np.zeros((5, 4, 3, 3), np.float32)
    with pytest.raises(RuntimeError, match="expected input"):
        make(a)(torch.zeros(1, 6, 4, 4))
    with pytest.raises(RuntimeError):
        make()(torch.zeros(1, 6, 4, 4, dtype=torch.float64))


@pytest.mark.parametrize("change, error, text", [
    ({"cv2_b1": [0.0] * 5}, AttributeError, "'list' object has no attribute 'astype'"),
    ({"cv3_b2": None}, AttributeError, "'NoneType' object has no attribute 'astype'"),
    ({"num_classes": "80"}, TypeError, "Argument 'num_classes' has incorrect type (expected int, got str)"),
    ({"stride": None}, TypeError, "Argument 'stride' has incorrect type (expected int, got NoneType)"),
])
def test_construction_errors(change, error, text):
    kwargs = dict(num_classes=3, reg_max=2, stride=8, **head_arrays())
    kwargs.update(change)
    with pytest.raises(error) as info:
        gi.SDDetectModule(**kwargs)
    assert str(info.value) == text


def test_missing_argument():
    a = head_arrays()
    del a["cv3_b2"]
    with pytest.raises(TypeError, match=r"^SDDetectModule.__init__\(\) missing 1 required positional argument: 'cv3_b2'$"):
        make(a)
