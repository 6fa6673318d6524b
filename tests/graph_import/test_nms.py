"""Non-maximum suppression: NMSModule and its greedy _nms_fallback."""
import inspect
import re
import sys
import types

import pytest
import torch
import torchvision
from hypothesis import HealthCheck, given, settings, strategies as st

import norlet.bridge.graph_import as gi

fallback = gi.NMSModule._nms_fallback


def reference_nms(boxes, scores, iou_threshold):
    """The fallback's greedy suppression in whole-tensor operations, line by line: a check of the
    port. What the suppression keeps is checked against torchvision and worked cases."""
    order = torch.argsort(scores, descending=True)
    boxes = boxes[order]
    keep = []
    suppressed = torch.zeros(boxes.shape[0], dtype=torch.bool, device=boxes.device)
    for i in range(boxes.shape[0]):
        if suppressed[i]:
            continue
        keep.append(i)
        remaining = torch.where(~suppressed)[0]
        remaining = remaining[remaining > i]
        if remaining.numel() == 0:
            continue
        xi1 = torch.max(boxes[i, 0], boxes[remaining, 0])
        yi1 = torch.max(boxes[i, 1], boxes[remaining, 1])
        xi2 = torch.min(boxes[i, 2], boxes[remaining, 2])
        yi2 = torch.min(boxes[i, 3], boxes[remaining, 3])
        inter = (xi2 - xi1).clamp(min=0) * (yi2 - yi1).clamp(min=0)
        area_i = (boxes[i, 2] - boxes[i, 0]) * (boxes[i, 3] - boxes[i, 1])
        area_r = (boxes[remaining, 2] - boxes[remaining, 0]) * (boxes[remaining, 3] - boxes[remaining, 1])
        iou = inter / (area_i + area_r - inter).clamp(min=1e-7)
        suppressed[remaining[iou > iou_threshold]] = True
    return order[torch.tensor(keep, dtype=torch.long, device=boxes.device)]


def random_boxes(n, seed, spread=200.0, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    xy = torch.rand(n, 2, generator=g, dtype=torch.float64) * spread
    wh = torch.rand(n, 2, generator=g, dtype=torch.float64) * 60 + 1
    boxes = torch.cat([xy, xy + wh], 1).to(dtype)
    return boxes, torch.rand(n, generator=g, dtype=torch.float64).to(dtype)


def rows(boxes_cxcywh, scores, classes=()):
    """Detection rows (cx, cy, w, h, objectness, class scores...)."""
    out = []
    for box, score in zip(boxes_cxcywh, scores):
        out.append(list(box) + [score] + list(classes or []))
    return torch.tensor(out, dtype=torch.float32)


@pytest.fixture
def no_torchvision(monkeypatch):
    monkeypatch.setitem(sys.modules, "torchvision", None)
    monkeypatch.setitem(sys.modules, "torchvision.ops", None)


def stand_in_ops(monkeypatch, nms=None):
    ops = types.ModuleType("torchvision.ops")
    if nms is not None:
        ops.nms = nms
    monkeypatch.setitem(sys.modules, "torchvision.ops", ops)
    return ops


# --- the fallback against the tensor form and torchvision --------------------------

# A small pool of coordinates makes ties, duplicate boxes, zero and negative
# widths and IoUs exactly at the threshold common; NaN and infinities included.
coordinate = st.sampled_from([0.0, 1.0, 2.0, 2.5, 3.0, 5.0, 10.0, -4.0, 1e-4, float("inf"), float("-inf"),
                              float("nan")])
score = st.sampled_from([0.1, 0.5, 0.5, 0.9, 1.0, 0.0, float("nan"), float("inf")])


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(data=st.lists(st.tuples(st.tuples(coordinate, coordinate, coordinate, coordinate), score),
                     min_size=0, max_size=14),
       threshold=st.sampled_from([0.0, 0.25, 0.5, 0.5 - 1e-12, 1.0, -1.0, 0.45, float("nan"), 1e300]),
       dtype=st.sampled_from([torch.float32, torch.float64]))
def test_fallback_matches_tensor_form_on_edge_values(data, threshold, dtype):
    boxes = torch.tensor([list(b) for b, _ in data], dtype=dtype).reshape(-1, 4)
    scores = torch.tensor([s for _, s in data], dtype=dtype)
    got = fallback(boxes, scores, threshold)
    want = reference_nms(boxes, scores, threshold)
    assert got.dtype == torch.int64 and got.device == boxes.device
    assert torch.equal(got, want)


@pytest.mark.parametrize("n, seed, spread, dtype", [
    (300, 0, 200.0, torch.float32), (2000, 1, 400.0, torch.float32),
    (300, 2, 100.0, torch.float64), (1000, 3, 1000.0, torch.float64),
])
def test_fallback_matches_tensor_form_and_torchvision_on_random_boxes(n, seed, spread, dtype):
    boxes, scores = random_boxes(n, seed, spread, dtype)
    # Ties: a block of equal scores (on boxes apart from all others, so that the
    # order among them cannot change what is kept); duplicates: identical boxes
    # with equal scores.
    scores[10:40] = 0.5
    boxes[10:40] = torch.arange(30, dtype=dtype)[:, None] * 100 + torch.tensor([1e4, 0, 1e4 + 5, 5], dtype=dtype)
    boxes[50:60] = boxes[60:70]
    scores[50:60] = scores[60:70]
    got = fallback(boxes, scores, 0.45)
    assert torch.equal(got, reference_nms(boxes, scores, 0.45))
    tv = torchvision.ops.nms(boxes, scores, 0.45)
    # torchvision may order equal scores differently; the kept rows are the same.
    def kept(index):
        return sorted(tuple(boxes[i].tolist()) + (scores[i].item(),) for i in index.tolist())
    assert kept(got) == kept(tv)
    distinct = torch.unique(scores).numel() == n
    if distinct:
        assert torch.equal(got, tv)


def test_fallback_without_ties_equals_torchvision_exactly():
    boxes, scores = random_boxes(3000, 7, 300.0)
    scores = torch.randperm(3000, generator=torch.Generator().manual_seed(1)).float()
    assert torch.equal(fallback(boxes, scores, 0.3), torchvision.ops.nms(boxes, scores, 0.3))


@pytest.mark.parametrize("make, for_torchvision", [
    (lambda b: b.to(torch.float16), None),      # torchvision has no float16 kernel: see the float16 test
    (lambda b: b.to(torch.bfloat16), None),     # nor a bfloat16 one: see the bfloat16 tests
    (lambda b: torch.cat([b, torch.zeros(len(b), 2)], 1)[:, :4], lambda b: b),   # a non-contiguous view
    (lambda b: torch.cat([b, torch.full((len(b), 1), 7.0)], 1), lambda b: b[:, :4]),   # extra columns ignored
    (lambda b: b.t().contiguous().t(), lambda b: b),
    # Integer corners are exact in float32, where torchvision computes the IoU.
    (lambda b: b.to(torch.int64), lambda b: b.to(torch.float32)),
    (lambda b: torch.nn.Parameter(b), lambda b: b.detach()),
], ids=["float16", "bfloat16", "view", "extra-columns", "transposed", "int64", "parameter"])
def test_other_layouts_and_dtypes_keep_what_the_tensor_form_keeps(make, for_torchvision):
    boxes, scores = random_boxes(120, 5, 100.0)
    boxes = make(boxes * 4)
    if boxes.is_floating_point():
        scores = scores.to(boxes.dtype)
    try:
        want = reference_nms(boxes, scores, 0.2)
    except Exception as error:
        with pytest.raises(type(error), match="^" + re.escape(str(error)) + "$"):
            fallback(boxes, scores, 0.2)
    else:
        got = fallback(boxes, scores, 0.2)
        assert torch.equal(got, want)
        if for_torchvision is not None:
            # The scores are distinct, so the order of the kept rows is torchvision's too.
            assert torch.equal(got, torchvision.ops.nms(for_torchvision(boxes), scores.float(), 0.2))


# Box 0 has area 17 * 19 = 323 and holds box 1 (area 81): the IoU is 81/323, just above 0.25.
# In bfloat16, 323 rounds to 324 and the IoU is exactly 0.25, which does not suppress.
@pytest.mark.parametrize("dtype, kept", [
    (torch.float32, [0]),
    (torch.float64, [0]),
    (torch.int64, [0]),
    (torch.bfloat16, [0, 1]),
], ids=["float32", "float64", "int64", "bfloat16"])
def test_iou_is_computed_in_the_dtype_of_the_boxes(dtype, kept):
    boxes = torch.tensor([[0, 0, 17, 19], [0, 0, 9, 9]], dtype=dtype)
    assert fallback(boxes, torch.tensor([0.9, 0.8]), 0.25).tolist() == kept


# Thresholds exact in bfloat16: the tensor form compares in the boxes' dtype, torchvision in double.
@pytest.mark.parametrize("threshold", [0.25, 0.375, 0.5])
def test_bfloat16_boxes_of_exact_arithmetic_keep_what_torchvision_keeps(threshold):
    # Small integer corners: bfloat16 holds every corner, area and union exactly, and
    # rounds an IoU by less than its distance to these thresholds.
    g = torch.Generator().manual_seed(11)
    corners = torch.randint(0, 13, (150, 2), generator=g)
    boxes = torch.cat([corners, corners + torch.randint(1, 5, (150, 2), generator=g)], 1)
    scores = torch.randperm(150, generator=g).float()     # distinct, and exact in bfloat16
    got = fallback(boxes.to(torch.bfloat16), scores.to(torch.bfloat16), threshold)
    want = torchvision.ops.nms(boxes.float(), scores, threshold)
    assert torch.equal(got, want) and 0 < len(want) < 150


def test_float16_boxes_fail_where_torch_has_no_float16_clamp():
    boxes = torch.tensor([[0, 0, 17, 19], [0, 0, 9, 9]], dtype=torch.float16)
    with pytest.raises(RuntimeError, match="not implemented for 'Half'"):
        fallback(boxes, torch.tensor([0.9, 0.8], dtype=torch.float16), 0.25)


def test_threshold_is_compared_in_the_boxes_precision():
    # IoU exactly 0.5; the threshold just below 0.5 rounds to 0.5 in float32.
    boxes = [[0.0, 0.0, 10.0, 10.0], [0.0, 0.0, 10.0, 5.0]]
    scores = [0.9, 0.8]
    threshold = 0.5 - 1e-12
    f32 = fallback(torch.tensor(boxes), torch.tensor(scores), threshold)
    f64 = fallback(torch.tensor(boxes, dtype=torch.float64), torch.tensor(scores, dtype=torch.float64), threshold)
    assert f32.tolist() == [0, 1] and f64.tolist() == [0]
    assert fallback(torch.tensor(boxes), torch.tensor(scores), 0.5).tolist() == [0, 1]


@pytest.mark.parametrize("boxes, scores, threshold, kept", [
    ([[0, 0, 0, 10], [0, 0, 0, 10]], [0.9, 0.8], 0.0, [0, 1]),        # zero width: IoU 0
    ([[0, 0, 10, 10], [1, 1, 9, 9]], [0.2, 0.9], 0.5, [1]),            # best first, caller's indices
    ([[0, 0, 10, 10], [0, 0, 10, 10]], [0.5, float("nan")], 0.5, [1]),  # argsort puts NaN first
    ([[0, 0, 10, float("nan")], [0, 0, 10, 10]], [0.9, 0.8], 0.1, [0, 1]),
    ([[0, 0, 10, 10], [0, 0, 10, 10]], [0.9, 0.8], float("nan"), [0, 1]),
    ([[10, 0, 0, 10], [10, 0, 0, 10]], [0.9, 0.8], -1.0, [0]),         # IoU 0 exceeds a negative threshold
])
def test_fallback_cases(boxes, scores, threshold, kept):
    got = fallback(torch.tensor(boxes, dtype=torch.float32), torch.tensor(scores), threshold)
    assert got.tolist() == kept


def test_fallback_empty_and_static():
    empty = fallback(torch.zeros(0, 4), torch.zeros(0), 0.5)
    assert empty.dtype == torch.int64 and empty.shape == (0,)
    assert isinstance(vars(gi.NMSModule)["_nms_fallback"], staticmethod)
    boxes = torch.tensor([[0.0, 0.0, 1.0, 1.0]])
    assert gi.NMSModule()._nms_fallback(boxes, torch.ones(1), 1).tolist() == [0]


@pytest.mark.parametrize("args, error", [
    ((torch.zeros(3, 4), torch.zeros(3), "0.5"), TypeError),
    ((torch.zeros(3, 3), torch.tensor([0.3, 0.2, 0.1]), 0.5), IndexError),
    ((torch.zeros(3, 4), torch.zeros(5), 0.5), IndexError),
    (([[0, 0, 1, 1]], torch.zeros(1), 0.5), AttributeError),
    ((torch.zeros(2, 4), None, 0.5), TypeError),
])
def test_fallback_errors_are_those_of_the_tensor_form(args, error):
    with pytest.raises(error) as ours:
        fallback(*args)
    if not isinstance(args[2], str):
        with pytest.raises(error) as theirs:
            reference_nms(*args)
        assert str(ours.value) == str(theirs.value)
    else:
        assert str(ours.value) == "Argument 'iou_threshold' has incorrect type (expected float, got str)"


# --- construction and signature ----------------------------------------------------------


def test_signatures():
    assert str(inspect.signature(gi.NMSModule.__init__)) == (
        "(self, score_threshold: 'float' = 0.25, iou_threshold: 'float' = 0.45, "
        "max_detections: 'int' = 300) -> 'None'")
    assert str(inspect.signature(gi.NMSModule.forward)) == "(self, detections: 'torch.Tensor') -> 'torch.Tensor'"
    assert str(inspect.signature(fallback)) == (
        "(boxes: 'torch.Tensor', scores: 'torch.Tensor', iou_threshold: 'float') -> 'torch.Tensor'")
    assert fallback.__qualname__ == "NMSModule._nms_fallback"


def test_construction_converts_and_stores_without_range_checks():
    m = gi.NMSModule()
    assert (m.score_threshold, m.iou_threshold, m.max_detections) == (0.25, 0.45, 300)
    m = gi.NMSModule(1, True, 5.7)
    assert (m.score_threshold, m.iou_threshold, m.max_detections) == (1.0, 1.0, 5)
    assert [type(v) for v in (m.score_threshold, m.iou_threshold, m.max_detections)] == [float, float, int]
    m = gi.NMSModule(-3.0, 7.5, -2)
    assert (m.score_threshold, m.iou_threshold, m.max_detections) == (-3.0, 7.5, -2)
    assert m.state_dict() == {} and list(m.children()) == []
    with pytest.raises(TypeError, match=r"^Argument 'max_detections' has incorrect type \(expected int, got str\)$"):
        gi.NMSModule(max_detections="3")


# --- forward --------------------------------------------------------------------------------


@pytest.mark.parametrize("shape", [(3, 4), (6,), (1, 10, 6), ()])
def test_forward_shape_errors(shape):
    with pytest.raises(ValueError) as info:
        gi.NMSModule()(torch.zeros(shape))
    assert str(info.value) == "NMS expects (N, >=5), got " + str(shape)


def test_forward_empty_input_is_returned_itself_and_empty_result_is_new():
    empty = torch.zeros(0, 6)
    assert gi.NMSModule()(empty) is empty
    det = rows([(5, 5, 2, 2), (9, 9, 2, 2)], [0.1, 0.2], classes=[0.5, 0.3])
    out = gi.NMSModule()(det)
    assert out.shape == (0, 7) and out is not det


@pytest.mark.parametrize("use_torchvision", [True, False])
class TestForward:
    @pytest.fixture(autouse=True)
    def _road(self, use_torchvision, request):
        if not use_torchvision:
            request.getfixturevalue("no_torchvision")

    def test_score_filter_with_objectness_only(self, use_torchvision):
        det = rows([(5, 5, 2, 2), (50, 50, 2, 2), (90, 90, 2, 2)], [0.25, 0.2499, float("nan")])
        assert torch.equal(gi.NMSModule()(det), det[:1])

    def test_score_is_objectness_times_best_class(self, use_torchvision):
        det = torch.tensor([[5, 5, 2, 2, 0.5, 0.1, 0.5],    # 0.25: kept, equal to the threshold
                            [50, 50, 2, 2, 0.9, 0.2, 0.1],  # 0.18: dropped
                            [90, 90, 2, 2, 1.0, 0.3, 0.9]])  # 0.9
        assert torch.equal(gi.NMSModule()(det), det[[2, 0]])

    def test_identical_boxes_keep_the_best_row_whatever_the_class(self, use_torchvision):
        det = torch.tensor([[5, 5, 10, 10, 0.8, 1.0, 0.0],
                            [5, 5, 10, 10, 0.9, 0.0, 1.0]])
        assert torch.equal(gi.NMSModule()(det), det[1:])

    def test_iou_equal_to_threshold_does_not_suppress(self, use_torchvision):
        det = rows([(5, 5, 10, 10), (5, 2.5, 10, 5)], [0.9, 0.8])
        assert torch.equal(gi.NMSModule(iou_threshold=0.5)(det), det)
        assert torch.equal(gi.NMSModule(iou_threshold=0.49)(det), det[:1])

    def test_rows_come_back_unchanged_by_descending_score(self, use_torchvision):
        det = rows([(5, 5, 2, 2), (50, 50, 2, 2), (90, 90, 2, 2)], [0.4, 0.9, 0.6], classes=[1.0, 0.5])
        assert torch.equal(gi.NMSModule()(det), det[[1, 2, 0]])

    @pytest.mark.parametrize("cap, kept", [(1, [1]), (2, [1, 2]), (0, [1, 2, 0]), (-5, [1, 2, 0])])
    def test_max_detections(self, use_torchvision, cap, kept):
        det = rows([(5, 5, 2, 2), (50, 50, 2, 2), (90, 90, 2, 2)], [0.4, 0.9, 0.6])
        assert torch.equal(gi.NMSModule(max_detections=cap)(det), det[kept])

    def test_attributes_are_read_at_each_call(self, use_torchvision):
        det = rows([(5, 5, 2, 2), (50, 50, 2, 2), (5, 5, 2, 1.9)], [0.4, 0.9, 0.6])
        m = gi.NMSModule(max_detections=1)
        assert m(det).shape[0] == 1
        m.max_detections = 0
        assert torch.equal(m(det), det[[1, 2]])
        m.iou_threshold = 0.99
        assert torch.equal(m(det), det[[1, 2, 0]])
        m.score_threshold = 0.5
        assert torch.equal(m(det), det[[1, 2]])


def test_forward_without_torchvision_keeps_the_same_rows(monkeypatch):
    g = torch.Generator().manual_seed(3)
    det = torch.cat([torch.rand(400, 2, generator=g) * 300, torch.rand(400, 2, generator=g) * 40 + 2,
                     torch.rand(400, 4, generator=g)], 1)
    with_tv = gi.NMSModule(0.1, 0.4, 0)(det)
    monkeypatch.setitem(sys.modules, "torchvision", None)
    monkeypatch.setitem(sys.modules, "torchvision.ops", None)
    assert torch.equal(gi.NMSModule(0.1, 0.4, 0)(det), with_tv)


def test_torchvision_is_called_positionally_and_imported_on_every_call(monkeypatch):
    calls = []

    def fake_nms(*args, **kwargs):
        calls.append((args, kwargs))
        return torch.tensor([1, 0])

    det = rows([(5, 5, 2, 4), (50, 50, 2, 2)], [0.4, 0.9])
    stand_in_ops(monkeypatch, fake_nms)
    out = gi.NMSModule(iou_threshold=0.3)(det)
    assert torch.equal(out, det[[1, 0]])
    ((boxes, scores, threshold), kwargs), = calls
    assert kwargs == {} and type(threshold) is float and threshold == 0.3
    assert torch.equal(boxes, torch.tensor([[4.0, 3.0, 6.0, 7.0], [49.0, 49.0, 51.0, 51.0]]))
    assert torch.allclose(scores, torch.tensor([0.4, 0.9]))
    monkeypatch.undo()
    gi.NMSModule()(det)
    assert len(calls) == 1


@pytest.mark.parametrize("ops", ["no module", "no nms", "nms raises ImportError subclass"])
def test_import_errors_fall_back_to_the_greedy_suppression(monkeypatch, ops):
    if ops == "no module":
        monkeypatch.setitem(sys.modules, "torchvision.ops", None)
    elif ops == "no nms":
        stand_in_ops(monkeypatch)
    else:
        def fake_nms(*args):
            raise ModuleNotFoundError("backend missing")
        stand_in_ops(monkeypatch, fake_nms)
    calls = []

    class Counting(gi.NMSModule):
        @staticmethod
        def _nms_fallback(boxes, scores, iou_threshold):
            calls.append(iou_threshold)
            return gi.NMSModule._nms_fallback(boxes, scores, iou_threshold)

    det = rows([(5, 5, 10, 10), (5, 5, 10, 10), (50, 50, 2, 2)], [0.9, 0.8, 0.5])
    assert torch.equal(Counting()(det), det[[0, 2]])
    assert calls == [0.45]


def test_other_torchvision_errors_propagate_unchanged(monkeypatch):
    error = RuntimeError("unsupported device")

    def fake_nms(*args):
        raise error

    stand_in_ops(monkeypatch, fake_nms)
    with pytest.raises(RuntimeError) as info:
        gi.NMSModule()(rows([(5, 5, 2, 2)], [0.9]))
    assert info.value is error


def test_error_in_the_fallback_carries_the_import_error_as_context(no_torchvision):
    m = gi.NMSModule()
    m._nms_fallback = lambda *args: 1 / 0
    with pytest.raises(ZeroDivisionError) as info:
        m(rows([(5, 5, 2, 2)], [0.9]))
    assert isinstance(info.value.__context__, ImportError)
    assert sys.exc_info() == (None, None, None)
