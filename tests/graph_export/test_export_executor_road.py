"""The executor road: the executor's edges and node names kept, Input and
Output nodes by name, direct children converted."""

import pytest
import torch
import torch.nn as nn

from norlet import ir
from norlet.bridge import graph_export as ge
from norlet.bridge.executor import GraphExecutor

from export_stand_ins import STAND_INS, LIFStandIn


@pytest.fixture
def executor_types(monkeypatch):
    """Stand-in bridge classes with the real GraphExecutor."""
    monkeypatch.setattr(ge, "_CACHED_TYPES", STAND_INS[:12] + (GraphExecutor,))


class FakeExecutor:
    """Just the three members the road reads."""

    def __init__(self, children, edges, names=None):
        self.children = children
        self.edges = edges
        self._sanitized_names = names if names is not None else {name: name for name in children}

    def named_children(self):
        return iter(self.children.items())


def road(executor, sample=torch.zeros(1, 5), custom_map=None, exporter=None):
    exporter = exporter or ge.NORLETExporter()
    return exporter._export_graph_executor(executor, sample, custom_map)


def test_imported_style_executor(executor_types):
    modules = {"fc.1": nn.Linear(6, 4), "lif": LIFStandIn(), "output": nn.Identity()}
    edges = [("input", "fc.1"), ("fc.1", "lif"), ("lif", "output")]
    executor = GraphExecutor(modules, edges)
    g = ge.NORLETExporter().export(executor, torch.zeros(2, 6))
    assert list(g.nodes) == ["input", "fc.1", "lif", "output"]
    assert [type(n).__name__ for n in g.nodes.values()] == ["Input", "Affine", "LIF", "Output"]
    assert g.edges == edges and all(a is b for a, b in zip(g.edges, executor.edges))
    assert g.nodes["lif"].tau.shape == (4,)
    assert g.nodes["output"].output_type["output"].tolist() == [4]


def test_subclass_of_graph_executor_takes_the_road(executor_types):
    class MyExecutor(GraphExecutor):
        pass

    executor = MyExecutor({"a": nn.ReLU(), "output": nn.Identity()}, [("input", "a"), ("a", "output")])
    g = ge.NORLETExporter().export(executor, torch.zeros(1, 3))
    assert list(g.nodes) == ["input", "a", "output"] and isinstance(g.nodes["output"], ir.Output)


def test_input_node_only_when_an_edge_names_it(bridge):
    g = road(FakeExecutor({"input": nn.ReLU(), "a": nn.ReLU()}, [("a", "b")]))
    assert list(g.nodes) == ["a"]
    g = road(FakeExecutor({"a": nn.ReLU()}, [("a", "input")]))
    assert list(g.nodes) == ["input", "a"]


@pytest.mark.parametrize("name, is_output", [
    ("output", True), ("output1", True), ("output_boxes", True), ("outputs", True),
    ("my_output", False), ("Output", False),
])
def test_output_names(bridge, name, is_output):
    g = road(FakeExecutor({name: nn.ReLU()}, [("input", name)]))
    assert isinstance(g.nodes[name], ir.Output) is is_output
    assert isinstance(g.nodes[name], ir.ReLU) is not is_output


def test_output_prefix_test_of_a_str_is_strs_own(bridge):
    # A str subclass's startswith is not consulted; any other name object's is.
    class Name(str):
        def startswith(self, prefix):
            return not str.startswith(self, prefix)

    class Other:
        def __init__(self, answer):
            self.answer = answer

        def __eq__(self, other):
            return False

        __hash__ = object.__hash__

        def startswith(self, prefix):
            assert prefix == "output"
            return self.answer

    names = {Name("output_a"): "a", Name("b"): "b", Other(True): "c", Other(False): "d"}
    children = {"a": nn.ReLU(), "b": nn.ReLU(), "c": nn.ReLU(), "d": nn.ReLU()}
    nodes = list(road(FakeExecutor(children, [], names=names)).nodes.values())
    assert [type(node).__name__ for node in nodes] == ["Output", "ReLU", "Output", "ReLU"]


def test_output_prefix_is_tested_on_the_node_name(bridge):
    executor = FakeExecutor({"output_0": nn.ReLU(), "x": nn.ReLU()}, [("input", "x")],
                            names={"relu": "output_0", "output_y": "x"})
    g = road(executor)
    assert isinstance(g.nodes["relu"], ir.ReLU) and isinstance(g.nodes["output_y"], ir.Output)


def test_shape_fallbacks(bridge):
    ran, silent = nn.ReLU(), nn.ReLU()
    exporter = ge.NORLETExporter()
    exporter._input_shapes[ran] = (9,)
    g = road(FakeExecutor({"ran": ran, "silent": silent}, []), torch.zeros(1, 5, 2), exporter=exporter)
    assert g.nodes["ran"].output_type["output"].tolist() == [9]
    assert g.nodes["silent"].input_type["input"].tolist() == [5, 2]
    assert g.nodes["silent"].output_type["output"].tolist() == [5, 2]


def test_unconverted_child_is_dropped_but_its_edges_stay(bridge):
    class NMSModule(nn.Module):
        pass

    edges = [("input", "nms"), ("nms", "output")]
    g = road(FakeExecutor({"nms": NMSModule(), "output": nn.Identity()}, edges))
    assert list(g.nodes) == ["input", "output"] and g.edges == edges


def test_children_only_not_their_descendants(bridge):
    g = road(FakeExecutor({"seq": nn.Sequential(nn.ReLU(), nn.Tanh())}, []))
    assert g.nodes == {}


def test_name_mapping(bridge):
    children = {"a_1": nn.ReLU(), "free": nn.Tanh()}
    # the last of two IR names for one child wins; an unmapped child keeps its own name
    g = road(FakeExecutor(children, [], names={"a.1": "a_1", "a-1": "a_1"}))
    assert list(g.nodes) == ["a-1", "free"]


def test_custom_map_on_the_executor_road(bridge):
    class MyReLU(nn.ReLU):
        pass

    ports = {"input": "given"}

    def convert(m):
        return ir.Sigmoid(input_type=ports)

    children = {"a": nn.ReLU(), "b": MyReLU()}
    g = road(FakeExecutor(children, []), custom_map={nn.ReLU: convert})
    assert isinstance(g.nodes["a"], ir.Sigmoid) and g.nodes["a"].input_type is ports
    assert g.nodes["a"].output_type["output"].tolist() == [5]
    assert isinstance(g.nodes["b"], ir.ReLU)
    assert isinstance(road(FakeExecutor(children, []), custom_map={}).nodes["a"], ir.ReLU)
    with pytest.raises(AttributeError):
        road(FakeExecutor(children, []), custom_map={nn.ReLU: lambda m: None})


@pytest.mark.parametrize("executor, error", [
    (FakeExecutor({}, [("a", "b", "c")]), ValueError),
    (FakeExecutor({}, [("a",)]), ValueError),
    (object(), AttributeError),
])
def test_bad_executors(bridge, executor, error):
    with pytest.raises(error):
        road(executor)


def test_an_unhashable_edge_end_fails_at_once(bridge):
    # As set.add raises: nothing runs after it, not even the other end's __hash__.
    hashed = []

    class Name(str):
        def __hash__(self):
            hashed.append(str(self))
            return str.__hash__(self)

    with pytest.raises(TypeError, match=r"^unhashable type: 'list'$") as info:
        road(FakeExecutor({}, [(["a"], Name("b"))]))
    assert hashed == [] and info.value.__context__ is None


def test_custom_map_type_checked(bridge):
    with pytest.raises(TypeError, match="expected dict, got tuple"):
        road(FakeExecutor({}, []), custom_map=())


def test_graph_keywords(rec_ir, bridge):
    edges = (("input", "a"),)
    g = road(FakeExecutor({"a": nn.ReLU()}, edges))
    assert g.kind == "Graph" and g.keys == ["nodes", "edges"]
    assert type(g.edges) is list and g.edges[0] is edges[0]
