"""Import, execution by GraphExecutor and export give back the graph.

The graphs of the import tests (tests/graph_import/graphs.py, all 35 node
types between them) go through graph_import, a GraphExecutor and the
executor road of graph_export; the result must have the same node names,
node types, edges and attributes, except for these expected losses:

* NMS is not exported: its node is missing, its edges stay.
* Spiking options do not survive an import: SpikingAffine comes back as
  Affine, without spike_mode, weight_bits and accumulator_bits.
* HybridRegion comes back as Skip with skip_type "passthrough".
* An Upsample scale factor becomes an explicit size: the last two extents of
  the captured output shape.
* A one-value LIF parameter comes back repeated over the node's features.
* Identity arrays stand in for switched-off normalisation parameters (a
  PyTorch model without them, exported and imported back).

Forms that mean the same are not losses: arrays come back as float32 (the
weight convention), sizes that PyTorch or the ghost constructor keep as
pairs come back as pairs, a pool stride of None comes back as the kernel
size, and a list of two sizes as a tuple. The export-only attributes
(`features` of the element-wise nodes, the port types) are filled from the
captured shapes.
"""

import os
import sys
import types

import numpy as np
import pytest
import torch
import torch.nn as nn

from norlet.bridge import graph_export as ge
from norlet.bridge import graph_import as gi
from norlet.bridge.executor import GraphExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "graph_import"))
import graphs  # noqa: E402

TYPE_AFTER_ROUND_TRIP = {"SpikingAffine": "Affine", "HybridRegion": "Skip"}
LOST_ATTRIBUTES = {"SpikingAffine": {"spike_mode", "weight_bits", "accumulator_bits"}}
EXPORT_ONLY = {"features", "input_type", "output_type"}
PAIR_ATTRIBUTES = {
    "Conv2d": ("stride", "padding", "dilation"),
    "MaxPool2d": ("kernel_size", "stride", "padding", "dilation"),
    "AvgPool2d": ("kernel_size", "stride", "padding"),
    "SGhostConv": ("primary_stride", "primary_padding", "cheap_stride", "cheap_padding"),
    "SepConv2d": ("stride", "padding", "dilation"),
}


def _pair(value):
    return tuple(value) if isinstance(value, (tuple, list)) else (value, value)


def _expected_pair(node, name):
    value = getattr(node, name)
    if name == "stride" and value is None:   # PyTorch pools stride by their kernel size
        value = node.kernel_size
    return _pair(value)


def _sample(shape):
    torch.manual_seed(0)
    return torch.randn(*shape)


def round_trip(graph, sample):
    """The executor of the imported graph, the exported graph and the
    exporter, whose tables keep the shapes that the export captured."""
    modules = gi.graph_import(graph)
    executor = GraphExecutor(modules, graph.edges)
    exporter = ge.NORLETExporter()
    return executor, exporter.export(executor, sample), exporter


def assert_same_node(name, original, exported, captured_out):
    kind = type(original).__name__
    assert type(exported).__name__ == TYPE_AFTER_ROUND_TRIP.get(kind, kind), name
    if kind == "HybridRegion":
        assert exported.skip_type == "passthrough"
        return
    for field in set(original.fields()) - EXPORT_ONLY - LOST_ATTRIBUTES.get(kind, set()):
        before, after = getattr(original, field), getattr(exported, field)
        where = f"{name}.{field}"
        if kind == "Upsample" and field in ("size", "scale_factor"):
            continue   # checked below
        if isinstance(before, np.ndarray):
            assert isinstance(after, np.ndarray) and after.dtype == np.float32, where
            np.testing.assert_array_equal(after, before.astype(np.float32), err_msg=where)
        elif field in PAIR_ATTRIBUTES.get(kind, ()):
            assert after == _expected_pair(original, field), where
        else:
            assert after == before and type(after) is type(before), (where, before, after)
    if kind == "Upsample":
        assert original.size is None and original.scale_factor is not None
        assert exported.size == tuple(captured_out[-2:]) and exported.scale_factor is None
    if "features" in exported.fields() and kind not in ("Input", "Output"):
        assert exported.features == int(np.prod(captured_out))


@pytest.mark.parametrize("name", ["dense", "conv", "detect", "spiking"])
def test_graph_comes_back(name):
    builder, shape = graphs.GRAPHS[name]
    graph = builder()
    executor, exported, exporter = round_trip(graph, _sample(shape))
    assert list(exported.nodes) == list(graph.nodes)
    assert exported.edges == graph.edges
    children = dict(executor.named_children())
    for node_name, original in graph.nodes.items():
        module = children[executor._sanitized_names[node_name]]
        assert_same_node(node_name, original, exported.nodes[node_name], exporter._output_shapes[module])


def test_ports_carry_the_captured_shapes():
    graph = graphs.detect_graph()
    _, exported, _ = round_trip(graph, _sample(graphs.DETECT_INPUT))
    assert exported.nodes["input"].input_type["input"].tolist() == list(graphs.DETECT_INPUT[1:])
    split = exported.nodes["split"]
    assert split.output_type is None and split.input_type["input"].tolist() == [18, 8, 8]
    assert exported.nodes["output_scores"].output_type["output"].tolist() == [2, 8, 8]
    for name, node in exported.nodes.items():
        if name not in ("input", "split") and not name.startswith("output"):
            assert set(node.input_type) == {"input"} and set(node.output_type) == {"output"}


def test_nms_is_not_exported():
    graph = graphs.nms_graph()
    _, exported, _ = round_trip(graph, torch.from_numpy(graphs.nms_rows()))
    assert list(exported.nodes) == ["input", "output"]
    assert exported.edges == graph.edges == [("input", "nms"), ("nms", "output")]


def test_one_value_lif_parameter_comes_back_repeated():
    graph = graphs.spiking_graph()
    lout = graph.nodes["lout"]
    lout.v_threshold = np.array([0.4])
    lout.tau = np.full(3, 5.0)          # all equal: kept as one value by the module
    _, exported, _ = round_trip(graph, _sample(graphs.SPIKING_INPUT))
    node = exported.nodes["lout"]
    assert node.v_threshold.tolist() == [np.float32(0.4)] * 3
    assert node.tau.tolist() == [5.0] * 3


# --- models that take the sequential road ----------------------------------------


def test_plain_sequential_exports_and_imports_back():
    torch.manual_seed(1)
    model = nn.Sequential(nn.Linear(6, 8), nn.ReLU(), nn.BatchNorm1d(8), nn.Dropout(0.2), nn.Linear(8, 3),
                          nn.Softmax(dim=1)).eval()
    with torch.no_grad():
        model[2].running_mean.uniform_(-1, 1)
    sample = torch.randn(5, 6)
    graph = ge.graph_export(model, sample)
    assert list(graph.nodes) == ["input", "0", "1", "2", "3", "4", "5", "output"]
    assert graph.edges == list(zip(list(graph.nodes)[:-1], list(graph.nodes)[1:]))
    assert [type(n).__name__ for n in graph.nodes.values()] == [
        "Input", "Affine", "ReLU", "BatchNorm1d", "Dropout", "Affine", "Softmax", "Output"]
    executor = GraphExecutor(gi.graph_import(graph), graph.edges).eval()
    with torch.no_grad():
        torch.testing.assert_close(executor(sample), model(sample))


def test_switched_off_normalisation_comes_back_as_identity_arrays():
    model = nn.Sequential(nn.Linear(4, 4), nn.BatchNorm1d(4, affine=False, track_running_stats=False),
                          nn.LayerNorm(4, elementwise_affine=False))
    graph = ge.graph_export(model, torch.randn(3, 4))
    bn, ln = gi.graph_import(graph)["1"], gi.graph_import(graph)["2"]
    # the switches are lost: the imported layers hold parameters and statistics
    assert bn.affine and bn.track_running_stats and ln.elementwise_affine
    for tensor, value in ((bn.weight, 1.0), (bn.bias, 0.0), (bn.running_mean, 0.0), (bn.running_var, 1.0),
                          (ln.weight, 1.0), (ln.bias, 0.0)):
        assert tensor.tolist() == [value] * 4


class Leaky(nn.Module):
    """snnTorch-style leaky neuron: returns (spikes, membrane potential)."""

    def __init__(self, beta, threshold=1.0):
        super().__init__()
        self.beta, self.threshold = beta, threshold

    def forward(self, x):
        mem = self.beta * torch.zeros_like(x) + x
        return (mem > self.threshold).float(), mem


class SpikingNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1, self.lif1 = nn.Linear(6, 4), Leaky(0.9)
        self.fc2, self.lif2 = nn.Linear(4, 2), Leaky(torch.tensor([0.5]), 0.3)

    def forward(self, x):
        spk, _ = self.lif1(self.fc1(x))
        spk, _ = self.lif2(self.fc2(spk))
        return spk


def test_leaky_model_exports_by_the_sequential_road(monkeypatch):
    fake = types.ModuleType("snntorch")
    fake.Leaky = Leaky
    monkeypatch.setitem(sys.modules, "snntorch", fake)
    graph = ge.graph_export(SpikingNet(), torch.randn(2, 6))
    assert [(name, type(n).__name__) for name, n in graph.nodes.items()] == [
        ("input", "Input"), ("fc1", "Affine"), ("lif1", "LIF"), ("fc2", "Affine"), ("lif2", "LIF"),
        ("output", "Output")]
    first, second = graph.nodes["lif1"], graph.nodes["lif2"]
    np.testing.assert_allclose(first.tau, [10.0] * 4, rtol=1e-6)
    np.testing.assert_allclose(second.tau, [2.0] * 2, rtol=1e-6)
    assert second.v_threshold.tolist() == [np.float32(0.3)] * 2
    assert graph.nodes["output"].output_type["output"].tolist() == [2]
    lif = gi.graph_import(graph)["lif1"]
    assert type(lif).__name__ == "LIFModule" and lif.tau.tolist() == pytest.approx([10.0])
