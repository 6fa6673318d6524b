"""graph_import and nodes_to_modules: the entry, the node walk and the custom converter."""
import doctest
import inspect
import pathlib
import pickle
import sys
import types

import numpy as np
import pytest
import torch.nn as nn

import norlet.bridge.graph_import as gi
from norlet import ir

CUSTOM_HINT = "Optional[Callable[[ir.Node], Optional[nn.Module]]]"


def affine(n_out=2, n_in=3):
    return ir.Affine(weight=np.ones((n_out, n_in)), bias=np.zeros(n_out))


class Marker:
    """A node of no IR type: no conversion accepts it."""


@pytest.mark.parametrize("fn, params, hints, summary", [
    (gi.node_to_module, "(node: 'ir.Node') -> 'Optional[nn.Module]'",
     {"node": "ir.Node", "return": "Optional[nn.Module]"},
     "Convert a single NORLET IR node to a PyTorch module."),
    (gi.nodes_to_modules,
     f"(graph: 'ir.Graph', custom_map: '{CUSTOM_HINT}' = None) -> 'Dict[str, nn.Module]'",
     {"graph": "ir.Graph", "custom_map": CUSTOM_HINT, "return": "Dict[str, nn.Module]"},
     "Convert all nodes in a NORLET IR graph to PyTorch modules."),
    (gi.graph_import,
     f"(graph: 'Union[ir.Graph, str]', custom_map: '{CUSTOM_HINT}' = None) -> 'Dict[str, nn.Module]'",
     {"graph": "Union[ir.Graph, str]", "custom_map": CUSTOM_HINT, "return": "Dict[str, nn.Module]"},
     "Convert NORLET IR graph to PyTorch modules."),
])
def test_function_surface(fn, params, hints, summary):
    assert str(inspect.signature(fn)) == params
    assert fn.__annotations__ == hints
    assert fn.__doc__.splitlines()[0] == summary
    assert fn.__module__ == "norlet.bridge.graph_import"
    assert fn.__qualname__ == fn.__name__
    assert pickle.loads(pickle.dumps(fn)) is fn


def test_graph_import_docstring_is_the_only_test_entry_and_its_example_runs():
    doc = gi.graph_import.__doc__
    assert gi.__test__ == {"graph_import (line 1071)": doc}
    assert "main import function" in doc and "GraphExecutor(modules, graph.edges)" in doc
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    test = doctest.DocTestParser().get_doctest(doc, dict(vars(gi)), "graph_import", None, 0)
    assert len(test.examples) >= 5
    result = runner.run(test, out=lambda text: None)
    assert result == (0, len(test.examples))


def test_arguments_bind_by_position_and_keyword():
    g = ir.Graph(nodes={"fc": affine()})
    for call in (lambda: gi.graph_import(g, None), lambda: gi.graph_import(graph=g, custom_map=None),
                 lambda: gi.nodes_to_modules(graph=g), lambda: {"fc": gi.node_to_module(node=g.nodes["fc"])}):
        result = call()
        assert list(result) == ["fc"] and isinstance(result["fc"], nn.Linear)


def test_walk_keeps_node_order_and_drops_unconverted_nodes():
    nodes = {"input": ir.Input(), "odd": Marker(), 7: affine(), "none": None, "output": ir.Output()}
    result = gi.nodes_to_modules(ir.Graph(nodes=nodes))
    assert type(result) is dict
    assert list(result) == ["input", 7, "output"]
    assert [type(m) for m in result.values()] == [nn.Identity, nn.Linear, nn.Identity]
    # Each call builds new modules.
    again = gi.nodes_to_modules(ir.Graph(nodes=nodes))
    assert all(again[k] is not result[k] for k in result)


@pytest.mark.parametrize("nodes", [{}, {"a": Marker(), "b": 3}])
def test_graph_without_convertible_nodes_gives_empty_dict(nodes):
    assert gi.graph_import(ir.Graph(nodes=nodes)) == {}
    assert gi.graph_import(ir.Graph(nodes=nodes), lambda node: None) == {}


def test_custom_map_comes_first_and_falls_back_on_none():
    seen = []
    token = ("not", "a", "module")

    def custom(*args, **kwargs):
        seen.append((args, kwargs))
        node = args[0]
        if isinstance(node, ir.Affine):
            return token
        if isinstance(node, Marker):
            return "text"
        return None

    nodes = {"input": ir.Input(), "fc": affine(), "m": Marker(), "out": ir.Output()}
    result = gi.graph_import(ir.Graph(nodes=nodes), custom)
    assert seen == [((n,), {}) for n in nodes.values()]
    assert result["fc"] is token and result["m"] == "text"
    assert isinstance(result["input"], nn.Identity) and isinstance(result["out"], nn.Identity)
    assert list(result) == list(nodes)


def test_custom_map_returning_none_everywhere_equals_no_custom_map():
    g = ir.Graph(nodes={"input": ir.Input(), "fc": affine(), "relu": ir.ReLU()})
    plain = gi.nodes_to_modules(g)
    mapped = gi.nodes_to_modules(g, lambda node: None)
    assert {k: type(v) for k, v in plain.items()} == {k: type(v) for k, v in mapped.items()}


@pytest.mark.parametrize("custom_map", [False, 0, {}, ""])
def test_every_non_none_custom_map_is_called(custom_map):
    g = ir.Graph(nodes={"fc": affine()})
    with pytest.raises(TypeError, match=f"'{type(custom_map).__name__}' object is not callable"):
        gi.nodes_to_modules(g, custom_map)


def test_node_to_module_is_looked_up_on_the_module_at_every_node(monkeypatch):
    calls = []

    def second(node):
        calls.append(("second", node))
        return "second"

    def first(node):
        calls.append(("first", node))
        monkeypatch.setattr(gi, "node_to_module", second)
        return "first"

    monkeypatch.setattr(gi, "node_to_module", first)
    a, b = Marker(), Marker()
    assert gi.nodes_to_modules(ir.Graph(nodes={"a": a, "b": b})) == {"a": "first", "b": "second"}
    assert calls == [("first", a), ("second", b)]


def test_repeated_names_later_module_wins_later_none_keeps_earlier():
    fc1, fc2 = affine(), affine(4, 3)

    class Nodes:
        def items(self):
            return iter([("x", fc1), ("y", Marker()), ("x", fc2), ("x", Marker()), ("z", Marker()), ("z", fc1)])

    custom = {id(fc1): "A", id(fc2): "B"}
    result = gi.nodes_to_modules(types.SimpleNamespace(nodes=Nodes()), lambda node: custom.get(id(node)))
    assert result == {"x": "B", "z": "A"}


def test_items_may_be_any_iterable_of_pairs():
    class Nodes:
        def items(self):
            return [["a", ir.Input()], iter(("b", ir.Output()))]

    result = gi.nodes_to_modules(types.SimpleNamespace(nodes=Nodes()))
    assert list(result) == ["a", "b"]


def _python_unpack_error(entry):
    try:
        name, node = entry  # noqa: F841
    except Exception as exc:  # the interpreter's own error for this item
        return type(exc), str(exc)
    raise AssertionError("entry unpacks")


@pytest.mark.parametrize("make_entry", [
    lambda: 5, lambda: None, lambda: ("a",), lambda: ("a", 1, 2), lambda: ["a", 1, 2], lambda: "abc",
    lambda: {"k": 1}, lambda: iter(()),
])
def test_items_that_are_not_pairs_fail_like_the_interpreter(make_entry):
    class Nodes:
        def items(self):
            return [make_entry()]

    error_type, message = _python_unpack_error(make_entry())
    with pytest.raises(error_type) as info:
        gi.nodes_to_modules(types.SimpleNamespace(nodes=Nodes()))
    assert str(info.value) == message


@pytest.mark.parametrize("graph, message", [
    (object(), "'object' object has no attribute 'nodes'"),
    (types.SimpleNamespace(nodes=None), "'NoneType' object has no attribute 'items'"),
    (pathlib.Path("model.kzv"), "'PosixPath' object has no attribute 'nodes'"),
    (b"model.kzv", "'bytes' object has no attribute 'nodes'"),
])
def test_graph_without_nodes_fails_with_attribute_error(graph, message):
    with pytest.raises(AttributeError) as info:
        gi.graph_import(graph)
    assert str(info.value) == message


def test_errors_of_converters_propagate_unchanged(monkeypatch):
    error = KeyError("from the converter")

    def raising(node):
        raise error

    g = ir.Graph(nodes={"fc": affine()})
    with pytest.raises(KeyError) as info:
        gi.graph_import(g, raising)
    assert info.value is error
    monkeypatch.setattr(gi, "node_to_module", raising)
    with pytest.raises(KeyError) as info:
        gi.graph_import(g)
    assert info.value is error


def test_nodes_changing_size_during_the_walk_fail():
    g = ir.Graph(nodes={"a": ir.Input(), "b": ir.Output()})

    def grow(node):
        g.nodes["c"] = ir.Input()
        return None

    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        gi.nodes_to_modules(g, grow)


def test_graph_import_passes_both_arguments_by_position(monkeypatch):
    seen = []
    monkeypatch.setattr(gi, "nodes_to_modules", lambda *args, **kwargs: seen.append((args, kwargs)) or "result")
    g, custom = ir.Graph(), object()
    assert gi.graph_import(g, custom) == "result"
    assert gi.graph_import(g) == "result"
    assert seen == [((g, custom), {}), ((g, None), {})]


class PathName(str):
    pass


class ClaimsStr:
    """No str, but its __class__ says it is one, which isinstance accepts."""
    __class__ = str


@pytest.mark.parametrize("path", ["model.kzv", PathName("model.kzv"), "", pytest.param(ClaimsStr(), id="claims-str")])
def test_a_str_is_read_once_with_the_ir_library(monkeypatch, path):
    reads = []
    graph = ir.Graph(nodes={"input": ir.Input()})

    def read(*args, **kwargs):
        reads.append((args, kwargs))
        return graph

    monkeypatch.setattr(gi, "ir", types.SimpleNamespace(read=read, Input=ir.Input))
    result = gi.graph_import(path)
    assert reads == [((path,), {})] and reads[0][0][0] is path
    assert list(result) == ["input"] and isinstance(result["input"], nn.Identity)


def test_graph_file_round_trip_and_read_errors(tmp_path):
    path = tmp_path / "model.kzv"
    g = ir.Graph(nodes={"input": ir.Input(), "fc": affine(), "relu": ir.ReLU(negative_slope=0.2)},
                 edges=[("input", "fc"), ("fc", "relu")])
    ir.write(g, path)
    result = gi.graph_import(str(path))
    assert list(result) == ["input", "fc", "relu"]
    assert isinstance(result["relu"], nn.LeakyReLU) and result["relu"].negative_slope == 0.2
    missing = str(tmp_path / "missing.kzv")
    with pytest.raises(Exception) as expected:
        ir.read(missing)
    with pytest.raises(type(expected.value)) as info:
        gi.graph_import(missing)
    assert str(info.value) == str(expected.value)


def test_the_walk_leaks_no_references():
    names = ["".join(("node", str(i))) for i in range(3)]
    nodes = [ir.Input(), affine(), Marker()]
    graph = ir.Graph(nodes=dict(zip(names, nodes)))

    def custom(node):
        return None

    def failing(node):
        raise ValueError("stop")

    bad = types.SimpleNamespace(nodes=types.SimpleNamespace(items=lambda: [(names[0], nodes[0]), ("a", 1, 2)]))
    tracked = names + nodes + [graph, graph.nodes, custom, failing]
    before = [sys.getrefcount(o) for o in tracked]
    for _ in range(20):
        gi.graph_import(graph)
        gi.graph_import(graph, custom)
        for args in ((graph, failing), (bad,)):
            with pytest.raises(ValueError):
                gi.nodes_to_modules(*args)
    assert [sys.getrefcount(o) for o in tracked] == before
