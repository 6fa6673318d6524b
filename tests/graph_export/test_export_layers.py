"""_convert_module: the frame and the rows of the standard PyTorch layers,
checked against the recording IR (node type, keywords and their order)."""

import sys
import types

import numpy as np
import pytest
import torch
import torch.nn as nn

from norlet.bridge import graph_export as ge

from export_stand_ins import ConcatStandIn, STAND_INS

PORTS = ["input_type", "output_type"]

# --- frame --------------------------------------------------------------------------


@pytest.mark.parametrize("out_shape, features", [((), 1), ((3, 0), 0), ((3, 4, 5), 60), ((7,), 7)])
def test_features_count_and_ports(rec_ir, convert, out_shape, features):
    node = convert(nn.Sigmoid(), (2, 3), out_shape)
    assert node.kind == "Sigmoid" and node.keys == ["features"] + PORTS
    assert node.features == features and type(node.features) is int
    assert list(node.input_type) == ["input"] and node.input_type["input"].tolist() == [2, 3]
    assert list(node.output_type) == ["output"] and node.output_type["output"].tolist() == list(out_shape)


@pytest.mark.parametrize("out_shape", [(2**40, 2**40), (2**70, 1), (-2, 3)])
def test_features_count_is_numpys_product(rec_ir, convert, out_shape):
    assert convert(nn.Tanh(), (), out_shape).features == int(np.prod(out_shape))


def test_features_count_uses_the_module_global_np(rec_ir, convert, monkeypatch):
    fake_np = types.SimpleNamespace(**{name: getattr(np, name) for name in ("array", "float32")})
    fake_np.prod = lambda shape: 99
    monkeypatch.setattr(ge, "np", fake_np)
    assert convert(nn.Tanh(), (), (4,)).features == 99


@pytest.mark.parametrize("in_shape, out_shape", [
    ([4], (4,)), (None, (4,)), ((4,), torch.Size([4])), ((4,), [4]),
])
def test_shapes_must_be_exact_tuples(rec_ir, convert, in_shape, out_shape):
    with pytest.raises(TypeError, match="has incorrect type \\(expected tuple"):
        convert(nn.ReLU(), in_shape, out_shape)
    assert rec_ir.calls == []


def test_standard_layers_never_load_bridge_types(rec_ir, monkeypatch):
    calls = []
    monkeypatch.setattr(ge, "_get_bridge_types", lambda: calls.append(1) or (type("Nothing", (), {}),) * 13)
    exporter = ge.NORLETExporter()
    for m in (nn.Linear(2, 2), nn.Upsample(size=2), nn.Dropout()):
        assert exporter._convert_module(m, (2,), (2,)) is not None
    assert calls == []
    # an unsupported layer asks once and gets None
    assert exporter._convert_module(nn.Hardswish(), (2,), (2,)) is None
    assert calls == [1]


def test_first_match_takes_subclasses_and_earlier_rows(rec_ir, convert):
    class MyLinear(nn.Linear):
        pass

    class Both(nn.ReLU, nn.Sigmoid):
        pass

    assert convert(MyLinear(2, 2)).kind == "Affine"
    assert convert(Both()).keys == ["features", "negative_slope"] + PORTS


def test_missing_required_ir_class_fails_only_that_kind(make_rec_ir, convert):
    make_rec_ir(missing={"Tanh"})
    assert convert(nn.Sigmoid()).kind == "Sigmoid"
    with pytest.raises(AttributeError):
        convert(nn.Tanh())


class _TracingNN(types.ModuleType):
    """torch.nn, recording each class looked up."""

    def __init__(self, events):
        super().__init__("traced_nn")
        self.events = events

    def __getattr__(self, name):
        self.events.append("nn." + name)
        return getattr(nn, name)


STANDARD_ROWS = ["nn." + name for name in (
    "Linear", "Conv1d", "Conv2d", "Flatten", "MaxPool2d", "AvgPool2d", "Identity", "ReLU", "LeakyReLU",
    "Sigmoid", "Tanh", "Softmax", "GELU", "ELU", "PReLU", "BatchNorm1d", "BatchNorm2d", "LayerNorm",
    "Dropout", "Upsample")]


def test_dispatch_reads_each_row_when_it_is_tested(make_rec_ir, bridge, monkeypatch):
    """nn looked up for every standard row tested; the bridge types fetched
    once, after the standard rows; an optional IR class tested only when its
    class matched; snnTorch imported and read last."""
    events = []
    ir = make_rec_ir(missing={"Concat"})
    ir_getattr = type(ir).__getattr__

    def traced_ir_getattr(self, name):
        events.append("ir." + name)
        return ir_getattr(self, name)

    monkeypatch.setattr(type(ir), "__getattr__", traced_ir_getattr)
    monkeypatch.setattr(ge, "nn", _TracingNN(events))
    monkeypatch.setattr(ge, "_get_bridge_types", lambda: events.append("bridge types") or STAND_INS)
    snntorch = types.ModuleType("snntorch")
    snntorch.__getattr__ = lambda name: events.append("snntorch." + name) or type(name, (), {})
    monkeypatch.setitem(sys.modules, "snntorch", snntorch)
    exporter = ge.NORLETExporter()

    assert exporter._convert_module(nn.Tanh(), (2,), (2,)).kind == "Tanh"
    assert events == STANDARD_ROWS[:STANDARD_ROWS.index("nn.Tanh") + 1] + ["ir.Tanh"]
    for module in (nn.Hardswish(), ConcatStandIn()):
        events.clear()
        assert exporter._convert_module(module, (2,), (2,)) is None
        concat_test = ["ir.Concat"] if isinstance(module, ConcatStandIn) else []
        assert events == STANDARD_ROWS + ["bridge types"] + concat_test + ["snntorch.Leaky"]


def test_bridge_types_must_unpack_into_13(rec_ir, monkeypatch):
    monkeypatch.setattr(ge, "_get_bridge_types", lambda: (object,) * 12)
    with pytest.raises(ValueError, match="not enough values to unpack"):
        ge.NORLETExporter()._convert_module(nn.Hardswish(), (), ())


# --- dense and convolution layers ---------------------------------------------------


def test_dense_layer_affine(rec_ir, convert):
    layer = nn.Linear(4, 3)
    node = convert(layer, (4,), (3,), spike_mode="rate", weight_bits=3)
    assert node.kind == "Affine" and node.keys == ["weight", "bias"] + PORTS
    assert np.array_equal(node.weight, layer.weight.detach().numpy())
    assert np.shares_memory(node.bias, layer.bias.detach().numpy())


def test_dense_layer_without_bias_gets_float32_zeros(rec_ir, convert):
    node = convert(nn.Linear(4, 3, bias=False).double(), (4,), (3,))
    assert node.weight.dtype == np.float64
    assert node.bias.dtype == np.float32 and node.bias.tolist() == [0.0, 0.0, 0.0]


def test_missing_bias_rows_read_the_weight_shape_as_a_sequence(rec_ir, convert):
    # w.shape[0] through the sequence protocol: a mapping shape is a TypeError, not a lookup of key 0.
    class Weight:
        def __init__(self, shape):
            self.shape = shape

        def detach(self):
            return self

        cpu = numpy = detach

    layer = nn.Linear(2, 3, bias=False)
    del layer.weight
    layer.weight = Weight([3, 2])
    assert convert(layer).bias.tolist() == [0.0] * 3
    layer.weight = Weight({0: 3})
    with pytest.raises(TypeError):
        convert(layer)


def test_dense_layer_spiking(rec_ir, convert):
    node = convert(nn.Linear(4, 3), spiking=True, spike_mode="whatever", weight_bits=8, accumulator_bits=-4)
    assert node.kind == "SpikingAffine"
    assert node.keys == ["weight", "bias", "spike_mode", "weight_bits", "accumulator_bits"] + PORTS
    assert (node.spike_mode, node.weight_bits, node.accumulator_bits) == ("whatever", 8, -4)


@pytest.mark.parametrize("layer", [nn.Linear(4, 3), nn.Conv1d(2, 2, 3), nn.Conv2d(2, 2, 3)])
def test_metadata_keywords_follow_the_ports(rec_ir, convert, layer):
    layer._norlet_precision = "int8"
    layer._norlet_accumulator_bits = 16
    layer._kzv_reuse_factor = 2
    node = convert(layer)
    assert node.keys[node.keys.index("output_type") + 1:] == ["weight_t", "bias_t", "accum_t", "reuse_factor"]
    assert (node.weight_t, node.bias_t, node.accum_t, node.reuse_factor) == ("int8", "int8", "int16", 2)


def test_metadata_reader_is_a_module_global(rec_ir, convert, monkeypatch):
    monkeypatch.setattr(ge, "_extract_ir_metadata", lambda m: {"result_t": "x", "weight_t": None})
    assert convert(nn.Linear(2, 2)).keys[-1:] == ["result_t"]
    monkeypatch.setattr(ge, "_extract_ir_metadata", lambda m: {"bias": 1})
    with pytest.raises(TypeError, match="multiple values for keyword argument 'bias'"):
        convert(nn.Linear(2, 2))
    monkeypatch.setattr(ge, "_extract_ir_metadata", lambda m: [("weight_t", 1)])
    with pytest.raises(AttributeError):
        convert(nn.Linear(2, 2))


def test_repeated_metadata_keyword_message_lets_other_errors_through(convert, monkeypatch):
    class Affine:
        def __getattr__(self, name):
            raise ValueError("no " + name)

    monkeypatch.setattr(ge, "ir", types.SimpleNamespace(Affine=Affine()))
    monkeypatch.setattr(ge, "_extract_ir_metadata", lambda m: {"bias": 1})
    with pytest.raises(ValueError, match="^no __qualname__$"):
        convert(nn.Linear(2, 2))


def test_conv1d_sizes_become_plain_ints(rec_ir, convert):
    layer = nn.Conv1d(4, 6, 3, stride=2, padding=1, dilation=1, groups=2)
    node = convert(layer, (4, 10), (6, 5))
    assert node.kind == "Conv1d"
    assert node.keys == ["weight", "bias", "stride", "padding", "dilation", "groups"] + PORTS
    assert (node.stride, node.padding, node.dilation, node.groups) == (2, 1, 1, 2)
    assert all(type(v) is int for v in (node.stride, node.padding, node.dilation))
    layer.stride, layer.padding, layer.dilation = None, None, None
    node = convert(layer, (4, 10), (6, 5))
    assert (node.stride, node.padding, node.dilation) == (1, 0, 1)


def test_conv1d_named_padding_fails(rec_ir, convert):
    with pytest.raises(ValueError):
        convert(nn.Conv1d(2, 2, 3, padding="same"))


def test_conv2d_values_as_held(rec_ir, convert):
    layer = nn.Conv2d(2, 4, 3, stride=(2, 2), padding="valid", bias=False)
    node = convert(layer, (2, 8, 8), (4, 3, 3))
    assert node.kind == "Conv2d"
    assert node.keys == ["weight", "bias", "stride", "padding", "dilation", "groups"] + PORTS
    assert (node.stride, node.padding, node.dilation, node.groups) == ((2, 2), "valid", (1, 1), 1)
    assert node.bias.dtype == np.float32 and node.bias.shape == (4,)


# --- shape layers -------------------------------------------------------------------


@pytest.mark.parametrize("start, end, in_shape, ir_start, ir_end", [
    (1, -1, (4, 5), 0, -1),
    (0, -1, (4, 5), 0, -1),
    (3, 2, (4, 5, 6), 2, 2),
    (1, 0, (4,), 0, -1),
    (1, -2, (4,), 0, -1),
    # a negative start counts from the end of the input (rank with the batch axis)
    (-1, -1, (4, 5), 1, -1),
    (-2, -1, (4, 5), 0, -1),
    (-3, -1, (4, 5, 6), 0, -1),
    (-9, -1, (4, 5), 0, -1),
    # without a known input shape a negative start can only be clamped
    (-1, -1, (), 0, -1),
])
def test_flatten_axes(rec_ir, convert, start, end, in_shape, ir_start, ir_end):
    node = convert(nn.Flatten(start, end), in_shape, (20,))
    assert node.kind == "Flatten" and node.keys == ["start_dim", "end_dim"] + PORTS
    assert (node.start_dim, node.end_dim) == (ir_start, ir_end)


def test_max_pool(rec_ir, convert):
    node = convert(nn.MaxPool2d(3, 2, 1, 1, ceil_mode=False))
    assert node.kind == "MaxPool2d"
    assert node.keys == ["kernel_size", "stride", "padding", "dilation", "ceil_mode"] + PORTS
    assert (node.kernel_size, node.stride, node.padding, node.dilation, node.ceil_mode) == (
        (3, 3), (2, 2), (1, 1), (1, 1), False)


@pytest.mark.parametrize("held_stride, stride", [((2, 1), (2, 1)), (0, None), (None, None), ((), ())])
def test_pool_stride_rule(rec_ir, convert, held_stride, stride):
    pool = nn.MaxPool2d(2)
    pool.stride = held_stride
    pool.kernel_size = [2, 2]
    node = convert(pool)
    assert node.stride == stride
    assert node.kernel_size == ([2, 2], [2, 2])


class ClaimsTuple:
    """No tuple, but its __class__ says it is one: Python's isinstance counts it."""

    __class__ = property(lambda self: tuple)


@pytest.mark.parametrize("layer, name", [
    (nn.MaxPool2d(2), "kernel_size"), (nn.MaxPool2d(2), "stride"), (nn.MaxPool2d(2), "padding"),
    (nn.MaxPool2d(2), "dilation"), (nn.AvgPool2d(2), "kernel_size"), (nn.LayerNorm(4), "normalized_shape"),
])
def test_a_value_whose_class_claims_tuple_passes_as_a_tuple(rec_ir, convert, layer, name):
    claim = ClaimsTuple()
    setattr(layer, name, claim)
    assert getattr(convert(layer), name) is claim


def test_avg_pool(rec_ir, convert):
    node = convert(nn.AvgPool2d(2, ceil_mode=True, count_include_pad=False))
    assert node.kind == "AvgPool2d"
    assert node.keys == ["kernel_size", "stride", "padding", "ceil_mode", "count_include_pad"] + PORTS
    assert (node.kernel_size, node.stride, node.padding, node.ceil_mode, node.count_include_pad) == (
        (2, 2), (2, 2), (0, 0), True, False)


def test_identity_is_a_passthrough_skip(rec_ir, convert):
    node = convert(nn.Identity(), (3, 4), (3, 4))
    assert node.kind == "Skip" and node.keys == ["skip_type"] + PORTS
    assert node.skip_type == "passthrough" and node.output_type["output"].tolist() == [3, 4]


@pytest.mark.parametrize("kwargs, out_shape, size, scale_factor", [
    ({"size": 8}, (16, 8, 8), (8, 8), None),
    ({"size": [4, 6]}, (16, 4, 6), (4, 6), None),
    ({"scale_factor": 2.0}, (16, 64, 64), (64, 64), None),
    ({"scale_factor": 2.0}, (16, 64), (16, 64), None),
    ({"scale_factor": 2.0}, (), None, 2),
    ({"scale_factor": 1.5}, (32,), None, 1),
    ({"scale_factor": (2.0, 3.0)}, (32,), None, 2),
    ({}, (4,), None, None),
])
def test_upsample_size_rule(rec_ir, convert, kwargs, out_shape, size, scale_factor):
    node = convert(nn.Upsample(**kwargs), (4,), out_shape)
    assert node.kind == "Upsample"
    assert node.keys == ["scale_factor", "size", "mode", "align_corners"] + PORTS
    assert (node.size, node.scale_factor) == (size, scale_factor)
    assert type(node.scale_factor) in (int, type(None))


@pytest.mark.parametrize("layer, align", [
    (nn.Upsample(size=4, mode="bilinear", align_corners=None), None),
    (nn.Upsample(size=4, mode="bilinear", align_corners=True), True),
    (nn.Upsample(size=4, mode="nearest", align_corners=True), False),
    (nn.UpsamplingBilinear2d(size=4), True),   # a subclass exports its own mode and corners
])
def test_upsample_align_corners(rec_ir, convert, layer, align):
    node = convert(layer)
    assert node.mode == layer.mode and node.align_corners is align


# --- element-wise layers ------------------------------------------------------------


@pytest.mark.parametrize("layer, kind, extra", [
    (nn.ReLU(), "ReLU", {"negative_slope": 0.0}),
    (nn.LeakyReLU(0.01), "ReLU", {"negative_slope": 0.01}),
    (nn.LeakyReLU(0), "ReLU", {"negative_slope": 0}),
    (nn.Tanh(), "Tanh", {}),
    (nn.Softmax(dim=None), "Softmax", {"dim": -1}),
    (nn.Softmax(dim=1), "Softmax", {"dim": 1}),
    (nn.Softmax(dim=-1), "Softmax", {"dim": -1}),
    (nn.GELU(), "GELU", {"approximate": False}),
    (nn.GELU(approximate="tanh"), "GELU", {"approximate": True}),
    (nn.ELU(alpha=-0.5), "ELU", {"alpha": -0.5}),
    (nn.Dropout(p=0.5).train(), "Dropout", {"p": 0.5}),
    (nn.Dropout(p=0.5).eval(), "Dropout", {"p": 0.5}),
])
def test_elementwise_layers(rec_ir, convert, layer, kind, extra):
    node = convert(layer, (16, 8, 8), (16, 8, 8))
    assert node.kind == kind
    assert node.keys == ["features"] + list(extra) + PORTS
    assert node.features == 1024
    for key, value in extra.items():
        assert getattr(node, key) == value and type(getattr(node, key)) is type(value)


def test_plain_relu_slope_is_a_float(rec_ir, convert):
    assert type(convert(nn.ReLU()).negative_slope) is float


def test_gelu_without_attribute(rec_ir, convert):
    gelu = nn.GELU()
    del gelu.approximate
    assert convert(gelu).approximate is False


def test_prelu_weight(rec_ir, convert):
    layer = nn.PReLU(3)
    node = convert(layer, (3, 4), (3, 4))
    assert node.keys == ["features", "weight"] + PORTS
    assert isinstance(node.weight, np.ndarray) and node.weight.shape == (3,)


# --- normalisation layers -----------------------------------------------------------

BN_KEYS = ["num_features", "weight", "bias", "running_mean", "running_var", "eps", "momentum"] + PORTS


@pytest.mark.parametrize("cls, kind", [(nn.BatchNorm1d, "BatchNorm1d"), (nn.BatchNorm2d, "BatchNorm2d")])
def test_batch_norm_with_everything(rec_ir, convert, cls, kind):
    bn = cls(8, eps=1e-3, momentum=0.3)
    with torch.no_grad():
        bn.weight.uniform_()
        bn.running_var.uniform_(1, 2)
    node = convert(bn, (8,), (8,))
    assert node.kind == kind and node.keys == BN_KEYS
    for name in ("weight", "bias", "running_mean", "running_var"):
        assert np.array_equal(getattr(node, name), getattr(bn, name).detach().numpy())
    assert (node.num_features, node.eps, node.momentum) == (8, 1e-3, 0.3)
    assert not hasattr(node, "features")


def test_batch_norm_identity_arrays(rec_ir, convert):
    bn = nn.BatchNorm1d(8, affine=False, track_running_stats=False, momentum=None)
    node = convert(bn)
    for name, value in (("weight", 1.0), ("bias", 0.0), ("running_mean", 0.0), ("running_var", 1.0)):
        array = getattr(node, name)
        assert array.dtype == np.float32 and array.tolist() == [value] * 8
    assert node.momentum == 0.1
    assert convert(nn.BatchNorm1d(2, momentum=0.0)).momentum == 0.0


def test_batch_norm_half_precision_keeps_dtypes(rec_ir, convert):
    node = convert(nn.BatchNorm2d(4, track_running_stats=False).half())
    assert (node.weight.dtype, node.bias.dtype) == (np.float16, np.float16)
    assert (node.running_mean.dtype, node.running_var.dtype) == (np.float32, np.float32)


def test_batch_norm_subclass_and_missing_attribute(rec_ir, convert):
    class MyNorm(nn.BatchNorm2d):
        pass

    assert convert(MyNorm(2)).kind == "BatchNorm2d"
    bn = nn.BatchNorm1d(2)
    del bn.num_features
    with pytest.raises(AttributeError):
        convert(bn)


@pytest.mark.parametrize("shape, affine, bias, weight_shape, bias_shape", [
    ((16,), True, True, (16,), (16,)),
    ((4, 5), False, False, (20,), (20,)),
    ((4, 5), True, False, (4, 5), (20,)),
])
def test_layer_norm(rec_ir, convert, shape, affine, bias, weight_shape, bias_shape):
    ln = nn.LayerNorm(shape, elementwise_affine=affine)
    if affine and not bias:
        ln.bias = None
    node = convert(ln)
    assert node.kind == "LayerNorm"
    assert node.keys == ["normalized_shape", "weight", "bias", "eps"] + PORTS
    assert node.normalized_shape == shape
    assert (node.weight.shape, node.bias.shape) == (weight_shape, bias_shape)
    if not affine:
        assert node.weight.dtype == np.float32 and node.weight.tolist() == [1.0] * 20
        assert node.bias.tolist() == [0.0] * 20


def test_layer_norm_list_shape_becomes_tuple(rec_ir, convert):
    ln = nn.LayerNorm(5, elementwise_affine=False)
    ln.normalized_shape = [4, 5]
    assert convert(ln).normalized_shape == (4, 5)
