"""node_to_module for the node types that become standard torch.nn layers."""
import gc
import sys

import numpy as np
import pytest
import torch
import torch.nn as nn

import norlet.bridge.graph_import as gi
from norlet import ir
from norlet.bridge import utils


def logged(cls, log, **kwargs):
    """A node of (a subclass of) `cls` that logs every read of its IR attributes."""
    fields = set(cls.fields())

    class Logged(cls):
        def __getattribute__(self, name):
            if name in fields:
                log.append(name)
            return super().__getattribute__(name)

    return Logged(**kwargs)


def bn_arrays(n, dtype=np.float64):
    rng = np.random.default_rng(0)
    return dict(weight=(1 + rng.random(n)).astype(dtype), bias=rng.random(n).astype(dtype),
                running_mean=rng.random(n).astype(dtype), running_var=(0.5 + rng.random(n)).astype(dtype))


def assert_loaded(param, array):
    """param holds a float32 copy of array, in the array's shape, sharing no memory with it."""
    assert param.dtype == torch.float32
    assert tuple(param.shape) == array.shape
    np.testing.assert_array_equal(param.detach().numpy(), array.astype(np.float32))
    assert not np.shares_memory(param.detach().numpy(), array)


# --- dense and convolution -----------------------------------------------------

@pytest.mark.parametrize("make", [
    lambda w, b: ir.Affine(weight=w, bias=b),
    lambda w, b: ir.SpikingAffine(weight=w, bias=b, spike_mode="rate", weight_bits=4, accumulator_bits=9,
                                  weight_t="int4"),
])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_dense_nodes_become_linear_layers_with_copied_weights(make, dtype):
    rng = np.random.default_rng(1)
    w, b = rng.standard_normal((3, 5)).astype(dtype), rng.standard_normal(3).astype(dtype)
    m = gi.node_to_module(make(w, b))
    assert type(m) is nn.Linear and (m.in_features, m.out_features) == (5, 3)
    assert_loaded(m.weight, w)
    assert_loaded(m.bias, b)
    assert isinstance(m.weight, nn.Parameter) and m.weight.requires_grad and m.training
    assert [name for name, _ in m.named_parameters()] == ["weight", "bias"]
    before = m.weight.detach().clone()
    w[:] = 7.0
    assert torch.equal(m.weight.detach(), before)


def test_loaded_arrays_keep_their_own_shape():
    m = gi.node_to_module(ir.Affine(weight=np.ones((3, 5)), bias=np.arange(4.0)))
    assert tuple(m.bias.shape) == (4,) and isinstance(m.bias, nn.Parameter)
    m = gi.node_to_module(ir.PReLU(weight=np.full((2, 3), 0.5)))
    assert m.num_parameters == 6 and tuple(m.weight.shape) == (2, 3)


@pytest.mark.parametrize("node", [
    ir.Affine(weight=np.ones((3, 5)), bias=None),
    ir.Conv2d(weight=np.ones((2, 1, 3, 3)), bias=None),
    ir.BatchNorm1d(num_features=2, **{**bn_arrays(2), "running_var": None}),
    ir.LayerNorm(normalized_shape=(2,), weight=np.ones(2), bias=None),
])
def test_a_missing_array_fails_at_its_load(node):
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'astype'"):
        gi.node_to_module(node)


@pytest.mark.parametrize("weight, groups, stride, padding, dilation, expected", [
    ((8, 3, 5), 2, 2.7, 1, 1, dict(in_channels=6, out_channels=8, kernel_size=(5,), stride=(2,), padding=(1,),
                                   dilation=(1,), groups=2)),
    ((4, 4, 3), 1.9, np.int64(1), 2.2, True, dict(in_channels=4, out_channels=4, kernel_size=(3,), stride=(1,),
                                                   padding=(2,), dilation=(1,), groups=1)),
])
def test_conv1d_sizes_come_from_the_weight_and_int(weight, groups, stride, padding, dilation, expected):
    w = np.random.default_rng(2).standard_normal(weight)
    m = gi.node_to_module(ir.Conv1d(weight=w, bias=np.zeros(weight[0]), stride=stride, padding=padding,
                                    dilation=dilation, groups=groups))
    assert type(m) is nn.Conv1d
    assert {key: getattr(m, key) for key in expected} == expected
    assert all(type(v) is int for v in (m.in_channels, m.groups, *m.stride, *m.padding, *m.dilation))
    assert_loaded(m.weight, w)


@pytest.mark.parametrize("stride", ["x", (1,), None])
def test_conv1d_int_failures_propagate(stride):
    with pytest.raises(Exception) as expected:
        int(stride)
    with pytest.raises(type(expected.value)) as info:
        gi.node_to_module(ir.Conv1d(weight=np.ones((2, 1, 3)), bias=np.zeros(2), stride=stride))
    assert str(info.value) == str(expected.value)


@pytest.mark.parametrize("weight, groups, node_pairs, expected", [
    ((16, 4, 3, 5), 1, dict(stride=2, padding=(1, 2), dilation=1),
     dict(in_channels=4, out_channels=16, kernel_size=(3, 5), stride=(2, 2), padding=(1, 2), dilation=(1, 1),
          groups=1)),
    ((8, 2, 3, 3), 2.0, dict(stride=None, padding=None, dilation=np.array([2, 1])),
     dict(in_channels=4, out_channels=8, kernel_size=(3, 3), stride=(1, 1), padding=(0, 0), dilation=(2, 1),
          groups=2)),
])
def test_conv2d_kernel_from_weight_pairs_from_to_tuple(weight, groups, node_pairs, expected):
    w = np.random.default_rng(3).standard_normal(weight).astype(np.float32)
    b = np.arange(weight[0], dtype=np.float32)
    m = gi.node_to_module(ir.Conv2d(weight=w, bias=b, groups=groups, **node_pairs))
    assert type(m) is nn.Conv2d
    assert {key: getattr(m, key) for key in expected} == expected
    assert_loaded(m.weight, w)
    assert_loaded(m.bias, b)


@pytest.fixture
def to_tuple_calls(monkeypatch):
    """Records every call of the module's to_tuple and returns its result objects too."""
    calls = []

    def recording(*args, **kwargs):
        result = utils.to_tuple(*args, **kwargs)
        calls.append((args, kwargs, result))
        return result

    monkeypatch.setattr(gi, "to_tuple", recording)
    return calls


def test_conv2d_to_tuple_calls(to_tuple_calls):
    m = gi.node_to_module(ir.Conv2d(weight=np.ones((2, 1, 3, 3)), bias=np.zeros(2), stride=[2, 1], padding=1,
                                    dilation=None, groups=1))
    assert [c[:2] for c in to_tuple_calls] == [
        (([2, 1], (1, 1), "stride"), {}), ((1, (0, 0), "padding"), {}), ((None, (1, 1), "dilation"), {})]
    assert (m.stride, m.padding, m.dilation) == tuple(c[2] for c in to_tuple_calls)


@pytest.mark.parametrize("cls", [ir.MaxPool2d, ir.AvgPool2d])
def test_pool_stride_defaults_to_the_kernel_and_none_stays_none(cls, to_tuple_calls):
    extra = dict(dilation=1) if cls is ir.MaxPool2d else dict(count_include_pad=0)
    m = gi.node_to_module(cls(kernel_size=3, stride=None, padding=1, ceil_mode=1, **extra))
    args = [c[0] for c in to_tuple_calls]
    assert args[:2] == [(3, (2, 2), "kernel_size"), (1, (0, 0), "padding")]
    assert m.kernel_size == (3, 3) and m.stride == (3, 3) and m.padding == (1, 1) and m.ceil_mode is True
    if cls is ir.MaxPool2d:
        assert args[2:] == [(1, (1, 1), "dilation")] and m.dilation == (1, 1)
    else:
        assert len(args) == 2 and m.count_include_pad is False
    to_tuple_calls.clear()
    m = gi.node_to_module(cls(kernel_size=None, stride=1, padding=0, **extra))
    kernel_call, stride_call = to_tuple_calls[0], to_tuple_calls[1]
    assert kernel_call[0] == (None, (2, 2), "kernel_size")
    # The kernel just computed is the default of the stride.
    assert stride_call[0][0] == 1 and stride_call[0][1] is kernel_call[2] and stride_call[0][2] == "stride"
    assert m.kernel_size == (2, 2) and m.stride == (1, 1) and m.ceil_mode is False
    assert m.training


def test_pool_layers_compute_like_torch():
    x = torch.randn(1, 2, 7, 7)
    m = gi.node_to_module(ir.MaxPool2d(kernel_size=3, stride=2, padding=1, dilation=2, ceil_mode=True))
    assert torch.equal(m(x), nn.functional.max_pool2d(x, 3, 2, 1, 2, ceil_mode=True))
    m = gi.node_to_module(ir.AvgPool2d(kernel_size=2, stride=None, padding=1, ceil_mode=False,
                                       count_include_pad=False))
    assert torch.equal(m(x), nn.functional.avg_pool2d(x, 2, 2, 1, count_include_pad=False))


# --- flatten ----------------------------------------------------------------

@pytest.mark.parametrize("start_dim, end_dim, expected", [
    (0, -1, (1, -1)),
    (1, 2, (2, 2)),
    (np.int64(0), -1, (1, -1)),
    (True, -1, (2, -1)),
    # A negative IR axis counts from the end and names the same module axis.
    (-1, -1, (-1, -1)),
    (-2, -1, (-2, -1)),
    (np.int64(-3), -2, (-3, -2)),
    (-1.0, -1, (-1, -1)),
    (0.0, -1, (1, -1)),
])
def test_flatten_start_dim_moves_past_the_batch_axis(start_dim, end_dim, expected):
    m = gi.node_to_module(ir.Flatten(start_dim=start_dim, end_dim=end_dim))
    assert type(m) is nn.Flatten and (m.start_dim, m.end_dim) == expected


@pytest.mark.parametrize("start_dim, expected", [
    (np.array([0]), np.array([1])),
    (np.array(-2), np.array(-2)),
    (torch.tensor(0), torch.tensor(1)),
    (torch.tensor(-1), torch.tensor(-1)),
    (2.5, 3.5),
    (-0.5, -0.5),
])
def test_flatten_axis_shift_goes_by_the_values_own_comparison(start_dim, expected):
    m = gi.node_to_module(ir.Flatten(start_dim=start_dim, end_dim=-1))
    assert type(m.start_dim) is type(expected)
    assert np.array_equal(np.asarray(m.start_dim), np.asarray(expected))


def test_flatten_axis_that_cannot_be_compared_fails_at_the_addition():
    with pytest.raises(TypeError, match=r"unsupported operand type\(s\) for \+: 'NoneType' and 'int'"):
        gi.node_to_module(ir.Flatten(start_dim=None, end_dim=-1))


def test_flatten_axis_comparison_errors_other_than_type_propagate():
    with pytest.raises(ValueError, match="ambiguous"):
        gi.node_to_module(ir.Flatten(start_dim=np.array([0, 1]), end_dim=-1))


def test_flatten_negative_start_keeps_the_batch_axis():
    x = torch.randn(2, 3, 4, 5)
    assert gi.node_to_module(ir.Flatten(start_dim=-2, end_dim=-1))(x).shape == (2, 3, 20)
    assert gi.node_to_module(ir.Flatten(start_dim=0, end_dim=-1))(x).shape == (2, 60)
    assert gi.node_to_module(ir.Flatten(start_dim=-1, end_dim=-1))(x).shape == (2, 3, 4, 5)


class Axis:
    """An axis whose `< 0` raises `less` and whose truth raises `truth`, when given; `+` marks the shift."""

    def __init__(self, less=None, truth=None):
        self.less, self.truth = less, truth

    def __lt__(self, other):
        if self.less is not None:
            raise self.less
        return self

    def __bool__(self):
        if self.truth is not None:
            raise self.truth
        return False

    def __add__(self, other):
        return ("shifted", other)


def test_flatten_axis_whose_comparison_raises_type_error_is_shifted():
    m = gi.node_to_module(ir.Flatten(start_dim=Axis(less=TypeError("no order")), end_dim=-1))
    assert m.start_dim == ("shifted", 1)


@pytest.mark.parametrize("axis, error, match", [
    (Axis(less=ValueError("no order")), ValueError, "^no order$"),
    (Axis(truth=TypeError("no truth")), TypeError, "^no truth$"),
], ids=["comparison", "truth"])
def test_flatten_axis_errors_other_than_the_comparisons_type_error_propagate(axis, error, match):
    with pytest.raises(error, match=match):
        gi.node_to_module(ir.Flatten(start_dim=axis, end_dim=-1))


# --- upsample ---------------------------------------------------------------

@pytest.mark.parametrize("attrs, expected", [
    (dict(size=None, scale_factor=2.0, mode="nearest", align_corners=True),
     dict(size=None, scale_factor=2.0, mode="nearest", align_corners=None)),
    (dict(size=None, scale_factor=2.0, mode="bilinear", align_corners=0),
     dict(size=None, scale_factor=2.0, mode="bilinear", align_corners=False)),
    (dict(size=(4, 6), scale_factor=3.0, mode="bilinear", align_corners="yes"),
     dict(size=(4, 6), scale_factor=None, mode="bilinear", align_corners=True)),
    (dict(size=5, scale_factor=None, mode="bicubic", align_corners=False),
     dict(size=5, scale_factor=None, mode="bicubic", align_corners=None)),
])
def test_upsample(attrs, expected):
    m = gi.node_to_module(ir.Upsample(**attrs))
    assert type(m) is nn.Upsample and m.training
    assert {key: getattr(m, key) for key in expected} == expected


def test_upsample_reads_align_corners_only_for_bilinear():
    node = ir.Upsample(scale_factor=2, mode="nearest")
    del node.align_corners
    assert gi.node_to_module(node).align_corners is None
    node.mode = "bilinear"
    with pytest.raises(AttributeError, match="align_corners"):
        gi.node_to_module(node)


# --- activations, normalisation, dropout --------------------------------------

@pytest.mark.parametrize("node, cls, expected", [
    (ir.ReLU(negative_slope=0), nn.ReLU, {}),
    (ir.ReLU(negative_slope=0.0), nn.ReLU, {}),
    (ir.ReLU(negative_slope=-0.1), nn.ReLU, {}),
    (ir.ReLU(negative_slope=0.01), nn.LeakyReLU, dict(negative_slope=0.01)),
    (ir.ReLU(negative_slope=np.float32(0.5)), nn.LeakyReLU, dict(negative_slope=np.float32(0.5))),
    (ir.Sigmoid(features=9), nn.Sigmoid, {}),
    (ir.Tanh(), nn.Tanh, {}),
    (ir.Softmax(dim=None), nn.Softmax, dict(dim=None)),
    (ir.Softmax(dim=-1), nn.Softmax, dict(dim=-1)),
    (ir.Softmax(dim=1), nn.Softmax, dict(dim=1)),
    (ir.GELU(approximate=True), nn.GELU, dict(approximate="tanh")),
    (ir.GELU(approximate="none"), nn.GELU, dict(approximate="tanh")),
    (ir.GELU(approximate=False), nn.GELU, dict(approximate="none")),
    (ir.GELU(approximate=None), nn.GELU, dict(approximate="none")),
    (ir.GELU(approximate=0), nn.GELU, dict(approximate="none")),
    (ir.ELU(alpha=0.3), nn.ELU, dict(alpha=0.3)),
    (ir.Dropout(p=0.2), nn.Dropout, dict(p=0.2, training=True)),
    (ir.Input(input_type={"input": np.array([3])}), nn.Identity, {}),
    (ir.Output(), nn.Identity, {}),
    (ir.HybridRegion(output_type={"output": 1}), nn.Identity, {}),
])
def test_parameterless_layers(node, cls, expected):
    m = gi.node_to_module(node)
    assert type(m) is cls and m.training
    assert {key: getattr(m, key) for key in expected} == expected


@pytest.mark.parametrize("node, error", [
    (ir.ReLU(negative_slope=None), TypeError),
    (ir.Dropout(p=1.5), ValueError),
    (ir.Softmax(), AttributeError),
])
def test_comparison_constructor_and_attribute_errors_propagate(node, error):
    if error is AttributeError:
        del node.dim
    with pytest.raises(error):
        gi.node_to_module(node)


@pytest.mark.parametrize("size", [1, 8])
def test_prelu_has_one_slope_per_weight_element(size):
    w = np.linspace(0.1, 0.8, size)
    m = gi.node_to_module(ir.PReLU(weight=w))
    assert type(m) is nn.PReLU and m.num_parameters == size
    assert_loaded(m.weight, w)


@pytest.mark.parametrize("node_cls, layer_cls, shape", [
    (ir.BatchNorm1d, nn.BatchNorm1d, (4, 3)),
    (ir.BatchNorm2d, nn.BatchNorm2d, (4, 3, 2, 2)),
])
def test_batchnorm_is_loaded_and_in_eval_mode(node_cls, layer_cls, shape):
    arrays = bn_arrays(3)
    m = gi.node_to_module(node_cls(num_features=3, eps=1e-3, momentum=None, **arrays))
    assert type(m) is layer_cls and not m.training
    assert (m.num_features, m.eps, m.momentum) == (3, 1e-3, None)
    for name, array in arrays.items():
        assert_loaded(getattr(m, name), array)
    assert isinstance(m.weight, nn.Parameter) and not isinstance(m.running_mean, nn.Parameter)
    assert m.num_batches_tracked.item() == 0
    x = torch.randn(shape)
    ref = nn.functional.batch_norm(x, torch.tensor(arrays["running_mean"], dtype=torch.float32),
                                   torch.tensor(arrays["running_var"], dtype=torch.float32),
                                   torch.tensor(arrays["weight"], dtype=torch.float32),
                                   torch.tensor(arrays["bias"], dtype=torch.float32), False, 0.0, 1e-3)
    assert torch.allclose(m(x), ref)


def test_layernorm_is_loaded_in_training_mode_without_shape_checks():
    w, b = np.linspace(1, 2, 4), np.linspace(-1, 0, 4)
    m = gi.node_to_module(ir.LayerNorm(normalized_shape=(4,), weight=w, bias=b, eps=1e-4))
    assert type(m) is nn.LayerNorm and m.training and m.normalized_shape == (4,) and m.eps == 1e-4
    assert_loaded(m.weight, w)
    assert_loaded(m.bias, b)
    flat = gi.node_to_module(ir.LayerNorm(normalized_shape=(2, 2), weight=w, bias=b, eps=1e-5))
    assert tuple(flat.weight.shape) == (4,)
    with pytest.raises(RuntimeError):
        flat(torch.randn(3, 2, 2))


# --- what is read, and in which order ---------------------------------------------

BN = bn_arrays(2)


@pytest.mark.parametrize("cls, attrs, reads", [
    (ir.Input, {}, []),
    (ir.HybridRegion, {}, []),
    (ir.Sigmoid, dict(features=3), []),
    (ir.Affine, dict(weight=np.ones((2, 3)), bias=np.zeros(2)), ["weight", "weight", "bias"]),
    (ir.SpikingAffine, dict(weight=np.ones((2, 3)), bias=np.zeros(2), spike_mode="x"),
     ["weight", "weight", "bias"]),
    (ir.Conv1d, dict(weight=np.ones((2, 1, 3)), bias=np.zeros(2)),
     ["weight", "groups", "stride", "padding", "dilation", "weight", "bias"]),
    (ir.Conv2d, dict(weight=np.ones((2, 1, 3, 3)), bias=np.zeros(2)),
     ["weight", "stride", "padding", "dilation", "groups", "weight", "bias"]),
    (ir.Flatten, {}, ["start_dim", "end_dim"]),
    (ir.MaxPool2d, dict(kernel_size=2), ["kernel_size", "stride", "padding", "dilation", "ceil_mode"]),
    (ir.AvgPool2d, dict(kernel_size=2, stride=1),
     ["kernel_size", "stride", "padding", "ceil_mode", "count_include_pad"]),
    (ir.Upsample, dict(scale_factor=2), ["mode", "size", "scale_factor"]),
    (ir.Upsample, dict(size=3, mode="bilinear"), ["mode", "align_corners", "size"]),
    (ir.ReLU, dict(negative_slope=0.0), ["negative_slope"]),
    (ir.ReLU, dict(negative_slope=0.2), ["negative_slope", "negative_slope"]),
    (ir.Softmax, {}, ["dim"]),
    (ir.GELU, {}, ["approximate"]),
    (ir.ELU, {}, ["alpha"]),
    (ir.PReLU, dict(weight=np.ones(2)), ["weight", "weight"]),
    (ir.BatchNorm2d, dict(num_features=2, **BN),
     ["num_features", "eps", "momentum", "weight", "bias", "running_mean", "running_var"]),
    (ir.LayerNorm, dict(normalized_shape=(2,), weight=np.ones(2), bias=np.zeros(2)),
     ["normalized_shape", "eps", "weight", "bias"]),
    (ir.Dropout, {}, ["p"]),
])
def test_attributes_read_in_order(cls, attrs, reads):
    log = []
    node = logged(cls, log, **attrs)
    assert gi.node_to_module(node) is not None
    assert log == reads


def test_libraries_are_looked_up_at_call_time(monkeypatch):
    made = []

    class FakeNN:
        def __getattr__(self, name):
            def build(*args, **kwargs):
                made.append((name, args, kwargs))
                return getattr(nn, name)(*args, **kwargs)
            return build

    monkeypatch.setattr(gi, "nn", FakeNN())
    gi.node_to_module(ir.Conv2d(weight=np.ones((4, 2, 3, 1)), bias=np.zeros(4), groups=2, stride=2))
    gi.node_to_module(ir.BatchNorm1d(num_features=2, eps=0.1, momentum=0.2, **BN))
    gi.node_to_module(ir.LayerNorm(normalized_shape=(2,), weight=np.ones(2), bias=np.zeros(2), eps=0.3))
    gi.node_to_module(ir.Flatten(start_dim=0, end_dim=-1))
    gi.node_to_module(ir.Affine(weight=np.ones((2, 3)), bias=np.zeros(2)))
    # Positional and keyword arguments exactly as PyTorch gets them.
    assert made == [
        ("Conv2d", (4, 4, (3, 1)), dict(stride=(2, 2), padding=(0, 0), dilation=(1, 1), groups=2)),
        ("BatchNorm1d", (2,), dict(eps=0.1, momentum=0.2)),
        ("LayerNorm", ((2,),), dict(eps=0.3)),
        ("Flatten", (), dict(start_dim=1, end_dim=-1)),
        ("Linear", (3, 2), {}),
    ]
    loads = []
    monkeypatch.setattr(gi, "torch", type("T", (), {"from_numpy": staticmethod(
        lambda a: loads.append(a.dtype) or torch.from_numpy(a))}))
    monkeypatch.setattr(gi, "nn", nn)
    gi.node_to_module(ir.Affine(weight=np.ones((2, 3), np.int64), bias=np.zeros(2, np.float16)))
    assert loads == [np.float32, np.float32]


@pytest.mark.parametrize("node", [
    ir.Affine(weight=np.ones((2, 3)), bias=np.zeros(2)),
    ir.BatchNorm2d(num_features=2, eps=1e-5, momentum=0.1, **BN),
    ir.Affine(weight=np.ones((2, 3)), bias=None),
    ir.Conv1d(weight=np.ones((2, 1, 3)), bias=np.zeros(2), stride="x"),
])
def test_no_references_are_leaked(node):
    values = [getattr(node, name) for name in type(node).fields()]
    # Small ints are shared process-wide: collect first, so that garbage
    # elsewhere letting go of them does not count.
    gc.collect()
    before = [sys.getrefcount(v) for v in values] + [sys.getrefcount(node)]
    for _ in range(20):
        try:
            gi.node_to_module(node)
        except (AttributeError, ValueError):
            pass
    gc.collect()
    after = [sys.getrefcount(v) for v in values] + [sys.getrefcount(node)]
    assert after == before
