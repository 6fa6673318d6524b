"""Box decoders: DFLDecodeModule and Dist2BBoxModule."""
import inspect

import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi


def dfl_reference(logits, bins):
    """Softmax over the bins of each side (side-major channels), then the expectation."""
    r = bins.numel()
    moved = logits.movedim(0 if logits.ndim == 2 else 1, -1)
    sides = moved.reshape(*moved.shape[:-1], 4, r).softmax(-1) @ bins.to(logits.dtype)
    return sides.movedim(-1, 0 if logits.ndim == 2 else 1)


def box_reference(distances, stride, anchor_x=None, anchor_y=None):
    b, _, h, w = distances.shape
    if anchor_x is None or anchor_y is None:
        anchor_y, anchor_x = torch.meshgrid(torch.arange(h), torch.arange(w), indexing="ij")
    l, t, r, btm = distances.unbind(1)
    x1, y1, x2, y2 = anchor_x - l, anchor_y - t, anchor_x + r, anchor_y + btm
    return torch.stack([(x1 + x2) * 0.5 * stride, (y1 + y2) * 0.5 * stride,
                        (x2 - x1) * stride, (y2 - y1) * stride], 1)


def test_signatures():
    assert str(inspect.signature(gi.DFLDecodeModule.__init__)) == (
        "(self, reg_max: 'int', dfl_weights: 'np.ndarray')")
    assert str(inspect.signature(gi.DFLDecodeModule.forward)) == "(self, logits: 'torch.Tensor') -> 'torch.Tensor'"
    assert str(inspect.signature(gi.Dist2BBoxModule.__init__)) == "(self, stride: 'int')"
    assert str(inspect.signature(gi.Dist2BBoxModule.forward)) == (
        "(self, distances: 'torch.Tensor', anchor_x: 'Optional[torch.Tensor]' = None, "
        "anchor_y: 'Optional[torch.Tensor]' = None) -> 'torch.Tensor'")
    assert gi.DFLDecodeModule.__doc__ == "Vectorized DFL decoder: softmax over bins + weighted expectation."
    assert gi.Dist2BBoxModule.__doc__ == "Vectorized distance-to-box decoder in pixel coordinates."


# --- DFLDecodeModule ----------------------------------------------------------------


def test_dfl_uniform_and_peaked_bins():
    m = gi.DFLDecodeModule(4, np.arange(4, dtype=np.float32))
    out = m(torch.zeros(16, 5))
    assert out.shape == (4, 5) and torch.all(out == 1.5)
    logits = torch.zeros(16, 5)
    logits[2 * 4 + 3] = 50.0  # side 2, bin 3
    out = m(logits)
    assert torch.allclose(out[2], torch.full((5,), 3.0)) and torch.all(out[[0, 1, 3]] == 1.5)


def test_dfl_channels_are_side_major():
    m = gi.DFLDecodeModule(4, np.arange(4, dtype=np.float32))
    base = m(torch.zeros(16, 3))
    logits = torch.zeros(16, 3)
    logits[5] = 2.0
    changed = (m(logits) != base).any(dim=1)
    assert changed.tolist() == [False, True, False, False]


@pytest.mark.parametrize("shape, out_shape", [
    ((1, 64, 80, 80), (1, 4, 80, 80)), ((2, 64, 8400), (2, 4, 8400)), ((64, 8400), (4, 8400)),
    ((3, 64, 2, 5), (3, 4, 2, 5)),
])
def test_dfl_ranks_match_the_reference(shape, out_shape):
    bins = np.linspace(0, 15, 16).astype(np.float32) ** 1.5
    logits = torch.randn(shape, generator=torch.Generator().manual_seed(0))
    out = gi.DFLDecodeModule(16, bins)(logits)
    assert out.shape == out_shape
    torch.testing.assert_close(out, dfl_reference(logits, torch.from_numpy(bins)))


def test_dfl_dtype_follows_the_input_and_gradients_flow():
    m = gi.DFLDecodeModule(4, np.arange(4, dtype=np.float32))
    # (This CPU softmax has no float16 kernel; bfloat16 shows the same rule.)
    low = m(torch.zeros(16, 2, dtype=torch.bfloat16))
    assert low.dtype == torch.bfloat16 and torch.all(low == 1.5) and m.dfl_weights.dtype == torch.float32
    assert m(torch.zeros(1, 16, 2, dtype=torch.float64)).dtype == torch.float64
    logits = torch.randn(2, 16, 3, requires_grad=True)
    m(logits).sum().backward()
    assert logits.grad is not None and logits.grad.abs().sum() > 0


def test_dfl_buffer_shares_float32_storage_and_copies_other_dtypes():
    bins = np.arange(4, dtype=np.float32)
    m = gi.DFLDecodeModule(4, bins)
    assert np.shares_memory(m.dfl_weights.numpy(), bins)
    bins[:] = 2.0
    assert torch.all(m(torch.zeros(16, 1)) == 2.0)
    wide = np.arange(4, dtype=np.float64)
    m = gi.DFLDecodeModule(4, wide)
    assert m.dfl_weights.dtype == torch.float32 and not np.shares_memory(m.dfl_weights.numpy(), wide)
    m.dfl_weights.fill_(9.0)
    assert wide.tolist() == [0.0, 1.0, 2.0, 3.0]
    assert list(m.state_dict()) == ["dfl_weights"] and list(m.parameters()) == []


def test_dfl_reg_max_is_truncated():
    m = gi.DFLDecodeModule(16.7, np.zeros(16, np.float32))
    assert m.reg_max == 16 and type(m.reg_max) is int


@pytest.mark.parametrize("reg_max, bins, error, text", [
    (16, np.zeros((16, 1)), ValueError, "dfl_weights must be 1D with length 16, got (16, 1)"),
    (16, np.zeros(8), ValueError, "dfl_weights must be 1D with length 16, got (8,)"),
    (-4, np.zeros(4), ValueError, "dfl_weights must be 1D with length -4, got (4,)"),
    (4, [0, 1, 2, 3], AttributeError, "'list' object has no attribute 'ndim'"),
    ("4", np.zeros(4), TypeError, "Argument 'reg_max' has incorrect type (expected int, got str)"),
])
def test_dfl_construction_errors(reg_max, bins, error, text):
    with pytest.raises(error) as info:
        gi.DFLDecodeModule(reg_max, bins)
    assert str(info.value) == text


@pytest.mark.parametrize("shape, text", [
    ((64,), "DFLDecode expects 2D/3D/4D tensor, got shape (64,)"),
    ((1, 64, 2, 2, 2), "DFLDecode expects 2D/3D/4D tensor, got shape (1, 64, 2, 2, 2)"),
    ((2, 60, 100), "DFLDecode expects 64 channels, got 60"),
    ((100, 64), "DFLDecode expects 64 channels, got 100"),
    ((1, 63, 2, 2), "DFLDecode expects 64 channels, got 63"),
])
def test_dfl_forward_errors(shape, text):
    with pytest.raises(ValueError) as info:
        gi.DFLDecodeModule(16, np.zeros(16, np.float32))(torch.zeros(shape))
    assert str(info.value) == text


def test_dfl_reg_max_is_read_at_each_call():
    m = gi.DFLDecodeModule(4, np.arange(4, dtype=np.float32))
    m.reg_max = 2
    with pytest.raises(ValueError, match="^DFLDecode expects 8 channels, got 16$"):
        m(torch.zeros(16, 3))
    with pytest.raises(RuntimeError, match="shape '\\[1, 2, 1\\]' is invalid"):
        m(torch.zeros(8, 3))


# --- Dist2BBoxModule ------------------------------------------------------------------


def test_dist2bbox_grid_anchors():
    out = gi.Dist2BBoxModule(8)(torch.zeros(1, 4, 2, 3))
    assert out.shape == (1, 4, 2, 3)
    assert out[0, 0].tolist() == [[0, 8, 16], [0, 8, 16]]
    assert out[0, 1].tolist() == [[0, 0, 0], [8, 8, 8]]
    assert torch.all(out[0, 2:] == 0)


def test_dist2bbox_one_cell():
    d = torch.zeros(1, 4, 2, 2)
    d[0, :, 0, 0] = torch.tensor([1.0, 2.0, 3.0, 4.0])
    assert gi.Dist2BBoxModule(2)(d)[0, :, 0, 0].tolist() == [2.0, 2.0, 8.0, 12.0]


def test_dist2bbox_random_input_matches_the_reference_and_gradients_flow():
    g = torch.Generator().manual_seed(0)
    d = torch.rand(3, 4, 5, 7, generator=g, requires_grad=True)
    ax, ay = torch.rand(3, 5, 7, generator=g), torch.rand(3, 5, 7, generator=g, requires_grad=True)
    m = gi.Dist2BBoxModule(16)
    torch.testing.assert_close(m(d), box_reference(d, 16))
    out = m(d, ax, ay)
    torch.testing.assert_close(out, box_reference(d, 16, ax, ay))
    out.sum().backward()
    assert d.grad is not None and ay.grad is not None


def test_dist2bbox_anchors():
    d = torch.rand(2, 4, 8, 8)
    m = gi.Dist2BBoxModule(4)
    grid = m(d)
    ax = torch.rand(8, 8)
    assert torch.equal(m(d, anchor_x=ax), grid) and torch.equal(m(d, None, ax), grid)
    yy, xx = torch.meshgrid(torch.arange(8.0), torch.arange(8.0), indexing="ij")
    wide_x, wide_y = xx.double().expand(2, 8, 8), yy.double().expand(2, 8, 8)
    same = m(d, wide_x, wide_y)
    assert same.dtype == torch.float32 and torch.equal(same, grid)
    single = d[:1]
    assert torch.equal(m(single, xx, yy), m(single))


@pytest.mark.parametrize("d_shape, ax_shape, ay_shape, text", [
    ((2, 4, 8, 8), (8, 8), (8, 8), "anchor_x/anchor_y must have shape (2, 8, 8), got (1, 8, 8) and (1, 8, 8)"),
    ((1, 4, 8, 8), (1, 8, 8), (8, 7), "anchor_x/anchor_y must have shape (1, 8, 8), got (1, 8, 8) and (1, 8, 7)"),
    ((1, 4, 3, 3), (3,), (3, 3), "anchor_x/anchor_y must have shape (1, 3, 3), got (3,) and (1, 3, 3)"),
    ((2, 5, 8, 8), (8, 8), (8, 8), "Dist2BBox expects tensor of shape [B,4,H,W], got (2, 5, 8, 8)"),
    ((4, 8, 8), None, None, "Dist2BBox expects tensor of shape [B,4,H,W], got (4, 8, 8)"),
])
def test_dist2bbox_errors(d_shape, ax_shape, ay_shape, text):
    ax = None if ax_shape is None else torch.zeros(ax_shape)
    ay = None if ay_shape is None else torch.zeros(ay_shape)
    with pytest.raises(ValueError) as info:
        gi.Dist2BBoxModule(8)(torch.zeros(d_shape), ax, ay)
    assert str(info.value) == text


def test_dist2bbox_anchor_shapes_are_read_in_message_order():
    # The shape test reads anchor_x's shape; the message then reads anchor_x's before anchor_y's.
    log = []

    class Anchor:
        ndim = 3

        def __init__(self, label, shape):
            self._label, self._shape = label, shape

        def to(self, device, dtype):
            return self

        @property
        def shape(self):
            log.append(self._label)
            return self._shape

    with pytest.raises(ValueError) as info:
        gi.Dist2BBoxModule(8)(torch.zeros(1, 4, 2, 3), Anchor("x", (1, 2, 2)), Anchor("y", (1, 2, 3)))
    assert str(info.value) == "anchor_x/anchor_y must have shape (1, 2, 3), got (1, 2, 2) and (1, 2, 3)"
    assert log == ["x", "x", "y"]


def test_dist2bbox_anchor_without_to_fails_with_the_interpreters_error():
    with pytest.raises(AttributeError, match="'numpy.ndarray' object has no attribute 'to'"):
        gi.Dist2BBoxModule(8)(torch.zeros(1, 4, 2, 2), torch.zeros(2, 2), np.zeros((2, 2)))


def test_dist2bbox_stride_is_truncated_and_read_at_each_call():
    m = gi.Dist2BBoxModule(8.9)
    assert m.stride == 8 and type(m.stride) is int
    assert gi.Dist2BBoxModule(-3).stride == -3
    d = torch.ones(1, 4, 1, 1)
    assert m(d)[0, :, 0, 0].tolist() == [0.0, 0.0, 16.0, 16.0]
    m.stride = 0.5
    assert m(d)[0, :, 0, 0].tolist() == [0.0, 0.0, 1.0, 1.0]
    with pytest.raises(TypeError, match=r"^Argument 'stride' has incorrect type \(expected int, got NoneType\)$"):
        gi.Dist2BBoxModule(None)
