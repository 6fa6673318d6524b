"""The sequential road: named_modules() order, naming, chaining, the output
rule and custom converters."""

import sys
import types

import numpy as np
import pytest
import torch
import torch.nn as nn

from norlet import ir
from norlet.bridge import graph_export as ge

from export_stand_ins import SepConvStandIn


def export(model, sample, custom_map=None, **options):
    return ge.NORLETExporter(**options).export(model, sample, custom_map)


@pytest.fixture
def bridge_ready(bridge):
    """The sequential road without graph_import: stand-in bridge classes."""
    return bridge


def test_single_linear(bridge_ready):
    g = export(nn.Linear(4, 3), torch.zeros(2, 4))
    assert isinstance(g, ir.Graph)
    assert list(g.nodes) == ["input", "linear", "output"]
    assert g.edges == [("input", "linear"), ("linear", "output")]
    assert isinstance(g.nodes["input"], ir.Input) and g.nodes["input"].input_type["input"].tolist() == [4]
    assert isinstance(g.nodes["output"], ir.Output) and g.nodes["output"].output_type["output"].tolist() == [3]
    assert isinstance(g.nodes["linear"], ir.Affine)


def test_graph_input_and_output_keywords(rec_ir, bridge_ready):
    g = export(nn.Linear(4, 3), torch.zeros(2, 4))
    assert g.kind == "Graph" and g.keys == ["nodes", "edges"]
    assert type(g.nodes) is dict and type(g.edges) is list and type(g.edges[0]) is tuple
    assert [(n.kind, n.keys) for n in rec_ir.calls[:1] + rec_ir.calls[2:3]] == [
        ("Input", ["input_type"]), ("Output", ["output_type"])]


def test_sample_shape_is_sliced_as_a_sequence(bridge_ready):
    # shape[1:] as the C API slices a sequence: the slice holds its end as a number.
    keys = []

    class Shape:
        def __getitem__(self, key):
            keys.append(key)
            return [4]

    g = ge.NORLETExporter()._export_sequential(nn.Linear(4, 3), types.SimpleNamespace(shape=Shape()))
    assert keys == [slice(1, sys.maxsize)] and g.nodes["input"].input_type["input"].tolist() == [4]


def test_container_is_skipped_and_children_chained(bridge_ready):
    model = nn.Sequential(nn.Linear(4, 3), nn.Sequential(nn.ReLU(), nn.Tanh()))
    g = export(model, torch.zeros(2, 4))
    assert list(g.nodes) == ["input", "0", "1_0", "1_1", "output"]
    assert g.edges == [("input", "0"), ("0", "1_0"), ("1_0", "1_1"), ("1_1", "output")]
    assert g.nodes["1_0"].input_type["input"].tolist() == [3]


@pytest.mark.parametrize("model", [nn.Sequential(nn.Hardswish(), nn.Softplus()), nn.Sequential(), nn.Hardswish()])
def test_nothing_converts_gives_input_only(bridge_ready, model):
    g = export(model, torch.zeros(1, 3))
    assert list(g.nodes) == ["input"] and g.edges == []


def test_residual_block_is_chained_in_registration_order(bridge_ready):
    class Block(nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(2, 2, 3, padding=1)
            self.act = nn.ReLU()

        def forward(self, x):
            return x + self.act(self.conv(x))

    g = export(Block(), torch.zeros(1, 2, 4, 4))
    assert g.edges == [("input", "conv"), ("conv", "act"), ("act", "output")]


def test_composite_module_is_followed_by_its_children(rec_ir, bridge_ready):
    g = export(nn.Sequential(SepConvStandIn()), torch.zeros(1, 2, 5, 5))
    assert [(name, node.kind) for name, node in g.nodes.items()] == [
        ("input", "Input"), ("0", "SepConv2d"), ("0_depthwise", "Conv2d"), ("0_pointwise", "Conv2d"),
        ("output", "Output")]


def test_custom_map_takes_exact_types_only(rec_ir, bridge_ready):
    class MyLinear(nn.Linear):
        pass

    seen = []
    marker = ir.Affine(weight=None, bias=None)

    def convert(m):
        seen.append(m)
        return marker

    model = nn.Sequential(nn.Linear(4, 4), MyLinear(4, 4))
    g = export(model, torch.zeros(1, 4), {nn.Linear: convert})
    assert seen == [model[0]] and g.nodes["0"] is marker and g.nodes["1"].kind == "Affine"
    # the ports the converter left None are filled from the captured shapes
    assert marker.input_type["input"].tolist() == [4] and marker.output_type["output"].tolist() == [4]
    # an empty map behaves like None
    assert export(model, torch.zeros(1, 4), {}).nodes["0"].kind == "Affine"


def test_converter_ports_stay_when_set(bridge_ready):
    ports = {"input": "mine"}
    node = ir.ReLU(input_type=ports)
    g = export(nn.Sequential(nn.ReLU()), torch.zeros(1, 3), {nn.ReLU: lambda m: node})
    assert g.nodes["0"].input_type is ports and g.nodes["0"].output_type["output"].tolist() == [3]


def test_converter_returning_none_fails(bridge_ready):
    with pytest.raises(AttributeError, match="input_type"):
        export(nn.Sequential(nn.ReLU()), torch.zeros(1, 3), {nn.ReLU: lambda m: None})


def test_custom_map_must_be_a_dict(bridge_ready):
    with pytest.raises(TypeError, match="Argument 'custom_map' has incorrect type \\(expected dict, got list\\)"):
        export(nn.ReLU(), torch.zeros(1, 3), [])


@pytest.mark.parametrize("names, nodes, edges", [
    # equal names: the later node replaces the earlier one in its first position
    (["same", "same"], ["input", "same", "output"],
     [("input", "same"), ("same", "same"), ("same", "output")]),
    # a module named "input" replaces the Input node; as the last one it leaves no output
    (["a", "input"], ["input", "a"], [("input", "a"), ("a", "input")]),
    # a module named "output" is replaced by the Output node
    (["a", "output"], ["input", "a", "output"], [("input", "a"), ("a", "output"), ("output", "output")]),
    # None as a name: stored under None, and the next module gets no incoming edge
    (["a", None, "b"], ["input", "a", None, "b", "output"],
     [("input", "a"), ("a", None), ("b", "output")]),
    ([None], ["input", None], [("input", None)]),
])
def test_naming_edge_cases(rec_ir, bridge_ready, monkeypatch, names, nodes, edges):
    queue = list(names)
    monkeypatch.setattr(ge, "sanitize_module_name", lambda path: queue.pop(0))
    model = nn.Sequential(*[nn.ReLU() for _ in names])
    g = export(model, torch.zeros(1, 3))
    assert list(g.nodes) == nodes and g.edges == edges
    if "output" in names:
        assert g.nodes["output"].kind == "Output"


def test_name_that_is_no_string_fails_after_adding_it(rec_ir, bridge_ready, monkeypatch):
    monkeypatch.setattr(ge, "sanitize_module_name", lambda path: 7)
    with pytest.raises(TypeError, match="^Expected str, got int$"):
        export(nn.Sequential(nn.ReLU()), torch.zeros(1, 3))


def test_unconverted_module_does_not_advance_the_shape(rec_ir, bridge_ready):
    class Cut(nn.Module):
        def forward(self, x):
            return x[:, :2]

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.fc = nn.Linear(4, 6)
            self.cut = Cut()          # runs, changes the shape, does not convert
            self.unused = nn.ReLU()   # never runs

        def forward(self, x):
            return self.cut(self.fc(x))

    g = export(Model(), torch.zeros(1, 4))
    unused = g.nodes["unused"]
    assert unused.input_type["input"].tolist() == [6] and unused.output_type["output"].tolist() == [6]
    assert g.nodes["output"].output_type["output"].tolist() == [6]


def test_lone_root_is_named_by_its_class(bridge_ready):
    class Activation(nn.ReLU):
        pass

    assert list(export(Activation(), torch.zeros(1, 2)).nodes) == ["input", "activation", "output"]


def test_errors_of_the_road_propagate(bridge_ready, monkeypatch):
    def broken(path):
        raise KeyError(path)

    monkeypatch.setattr(ge, "sanitize_module_name", broken)
    with pytest.raises(KeyError):
        export(nn.Sequential(nn.ReLU()), torch.zeros(1, 3))


def test_spiking_options_reach_dense_nodes(bridge_ready):
    g = export(nn.Sequential(nn.Linear(4, 2), nn.ReLU()), torch.zeros(1, 4), spiking=True, spike_mode="rate",
               weight_bits=4, accumulator_bits=12)
    node = g.nodes["0"]
    assert isinstance(node, ir.SpikingAffine)
    assert (node.spike_mode, node.weight_bits, node.accumulator_bits) == ("rate", 4, 12)
    assert np.array_equal(g.nodes["1"].output_type["output"], [2])
