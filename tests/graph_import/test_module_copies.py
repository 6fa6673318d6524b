"""Copies of module instances: pickle, torch.save / torch.load and copy.deepcopy
give a module of the same type with the same attributes, tensors of its own
with the same values, and the same results."""
import copy
import io
import pickle
from typing import Callable, NamedTuple, Optional

import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi

DETECT_NAMES = ["cv2_w0", "cv2_b0", "cv2_w1", "cv2_b1", "cv2_w2", "cv2_b2",
                "cv3_w0", "cv3_b0", "cv3_w1", "cv3_b1", "cv3_w2", "cv3_b2"]


def _arrays(seed, *shapes, dtype=np.float32):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(shape).astype(dtype) for shape in shapes]


def _ghost(seed, c, cin, k):
    """Primary weight and bias, cheap 3x3 depthwise weight and bias of a ghost convolution."""
    return _arrays(seed, (c, cin, k, k), (c,), (c, 1, 3, 3), (c,))


def _detect():
    mid, cin = 5, 6
    branch = lambda c_out: [(mid, cin, 3, 3), (mid,), (mid, mid, 3, 3), (mid,), (c_out, mid, 1, 1), (c_out,)]
    return gi.SDDetectModule(3, 2, 8, *_arrays(0, *branch(8), *branch(3)))


def _sepconv():
    dw, pw, pwb = _arrays(0, (4, 1, 3, 3), (6, 4, 1, 1), (6,), dtype=np.float64)
    return gi.SepConv2dModule(dw, pw, None, pwb, (2, 2), (1, 1), (1, 1))


def _lif():
    tau, r, v_leak, v_threshold = ((2.0, 4.0), (1.0, 0.5), (0.0, 0.1), (0.5, 0.5))
    return gi.LIFModule(*(np.asarray(v, dtype=np.float64) for v in (tau, r, v_leak, v_threshold)))


def _close(a, b):
    torch.testing.assert_close(a, b)
    return True


def _detections():
    """Rows (cx, cy, w, h, score): two equal boxes and one apart."""
    return torch.tensor([[5, 5, 10, 10, 0.9], [5, 5, 10, 10, 0.8], [50, 50, 4, 4, 0.7]])


class Case(NamedTuple):
    make: Callable[[], torch.nn.Module]
    make_input: Optional[Callable[[], torch.Tensor]] = None  # None: no forward call
    attributes: dict = {}  # attribute values the copy must have
    buffers: Optional[list] = None  # buffer names the copy must have, in order
    same: Callable = torch.equal  # outputs match


CASES = {
    "ChannelSplitModule": Case(lambda: gi.ChannelSplitModule((3, 5), dim=2)),
    "ConcatModule": Case(lambda: gi.ConcatModule(4, dim=0)),
    "SkipModule": Case(lambda: gi.SkipModule("passthrough")),
    "DFLDecodeModule": Case(lambda: gi.DFLDecodeModule(4, np.arange(4, dtype=np.float32)),
                            lambda: torch.randn(2, 16, 3)),
    "Dist2BBoxModule": Case(lambda: gi.Dist2BBoxModule(8), lambda: torch.randn(2, 4, 3, 3)),
    "NMSModule": Case(lambda: gi.NMSModule(0.3, 0.6, 12), _detections,
                      attributes={"score_threshold": 0.3, "iou_threshold": 0.6, "max_detections": 12}),
    "SDDetectModule": Case(_detect, lambda: torch.randn(1, 6, 5, 5),
                           attributes={"num_classes": 3, "reg_max": 2, "stride": 8}, buffers=DETECT_NAMES),
    "SepConv2dModule": Case(_sepconv, lambda: torch.randn(1, 4, 8, 8),
                            attributes={"stride": (2, 2), "padding": (1, 1), "dilation": (1, 1)},
                            same=torch.allclose),
    "SGhostConvModule": Case(lambda: gi.SGhostConvModule(*_ghost(3, 4, 3, 3), cheap_padding=(1, 1)),
                             lambda: torch.randn(1, 3, 8, 8), same=_close),
    "SGhostEncoderLiteModule": Case(
        lambda: gi.SGhostEncoderLiteModule(*_arrays(3, (8, 3, 3, 3), (8,)), *_ghost(4, 4, 8, 1)),
        lambda: torch.randn(1, 3, 16, 16), same=_close),
    "GhostBasicBlock1Module": Case(
        lambda: gi.GhostBasicBlock1Module(*_ghost(3, 4, 8, 1), *_ghost(4, 4, 8, 3), *_ghost(5, 4, 4, 3)),
        lambda: torch.randn(1, 8, 16, 16), same=_close),
    "GhostBasicBlock2Module": Case(lambda: gi.GhostBasicBlock2Module(*_ghost(3, 4, 8, 1), *_ghost(4, 4, 4, 3)),
                                   lambda: torch.randn(1, 8, 8, 8), same=_close),
    "LIFModule": Case(_lif, lambda: torch.tensor([1.0, 0.8])),
}


def _pickle(m):
    return pickle.loads(pickle.dumps(m))


def _torch_save(m):
    buf = io.BytesIO()
    torch.save(m, buf)
    buf.seek(0)
    return torch.load(buf)


def _public(m):
    return {k: v for k, v in vars(m).items() if not k.startswith("_")}


def test_every_module_class_has_a_case():
    classes = {k for k, v in vars(gi).items() if isinstance(v, type) and issubclass(v, torch.nn.Module)}
    assert classes == set(CASES)


@pytest.mark.parametrize("copier", [_pickle, _torch_save, copy.deepcopy], ids=["pickle", "torch.save", "deepcopy"])
@pytest.mark.parametrize("name", list(CASES))
def test_copies(name, copier):
    case = CASES[name]
    m = case.make()
    x = case.make_input() if case.make_input else None
    expected = m(x) if case.make_input else None
    clone = copier(m)
    assert type(clone) is type(m) and type(m).__name__ == name
    assert _public(clone) == _public(m)
    assert {k: getattr(clone, k) for k in case.attributes} == case.attributes
    assert [n for n, _ in clone.named_buffers()] == [n for n, _ in m.named_buffers()]
    if case.buffers is not None:
        assert [n for n, _ in clone.named_buffers()] == case.buffers
    assert list(clone.state_dict()) == list(m.state_dict())
    for (k, a), b in zip(m.state_dict().items(), clone.state_dict().values()):
        assert torch.equal(a, b) and a.data_ptr() != b.data_ptr(), k
    assert repr(clone) == repr(m) and repr(m).startswith(name + "(")
    if case.make_input is None:
        return
    got = clone(x)
    if isinstance(expected, tuple):
        assert type(got) is tuple and len(got) == len(expected)
        assert all(case.same(a, b) for a, b in zip(got, expected))
    else:
        assert case.same(got, expected)
