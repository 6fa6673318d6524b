"""GraphExecutor and CyclicGraphExecutor on small hand-made module dicts."""

import pytest
import torch
import torch.nn as nn

from norlet.bridge.executor import CyclicGraphExecutor, GraphExecutor


class Scale(nn.Module):
    def __init__(self, factor):
        super().__init__()
        self.factor = factor

    def forward(self, x):
        return x * self.factor


class Marker(nn.Module):
    """Identity that asks the executor for a merge, like the bridge's skip/concat modules."""

    def __init__(self, skip_type, dim=None):
        super().__init__()
        self.skip_type = skip_type
        if dim is not None:
            self.dim = dim

    def forward(self, x):
        return x


class Split(nn.Module):
    _is_multi_output = True

    def __init__(self, sections):
        super().__init__()
        self.sections = sections

    def forward(self, x):
        return torch.split(x, self.sections, dim=1)


class Accumulator(nn.Module):
    """LIF-like: returns (spikes, state) with state = previous state + x."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def forward(self, x, mem=None):
        self.calls.append(mem)
        mem = x if mem is None else mem + x
        return mem * 10, mem


class PairWithoutState(nn.Module):
    def forward(self, x):
        return x + 1, x * 0


def chain(*names):
    return list(zip(names, names[1:]))


X = torch.arange(8.0).reshape(2, 4)


def test_chain_with_identity_ports():
    modules = {"input": nn.Identity(), "a": Scale(2.0), "b": Scale(3.0), "output": nn.Identity()}
    executor = GraphExecutor(modules, chain("input", "a", "b", "output"))
    torch.testing.assert_close(executor(X), X * 6)


def test_ports_without_modules_pass_values_through():
    executor = GraphExecutor({"a": Scale(2.0)}, chain("input", "a", "output"))
    torch.testing.assert_close(executor(X), X * 2)


def test_input_module_is_applied():
    executor = GraphExecutor({"input": Scale(5.0)}, chain("input", "output"))
    torch.testing.assert_close(executor(X), X * 5)


# 3-D, so that dim 1 differs from dim 0 and from dim -1.
X3 = torch.arange(24.0).reshape(2, 3, 4)


@pytest.mark.parametrize("merge, x, expected", [
    (Marker("residual"), X, X * 2 + X * 3),
    (Scale(1.0), X, X * 2 + X * 3),  # no skip_type: sum
    (Marker("concatenate"), X, torch.cat([X * 2, X * 3], dim=1)),  # dim 1 by default
    (Marker("concatenate"), X3, torch.cat([X3 * 2, X3 * 3], dim=1)),
    (Marker("concatenate", dim=0), X, torch.cat([X * 2, X * 3], dim=0)),
    (Marker("concatenate", dim=-1), X, torch.cat([X * 2, X * 3], dim=-1)),
    (Marker("concatenate", dim=-1), X3, torch.cat([X3 * 2, X3 * 3], dim=-1)),
])
def test_merge_of_several_inputs_follows_edge_order(merge, x, expected):
    modules = {"a": Scale(2.0), "b": Scale(3.0), "m": merge}
    edges = [("input", "b"), ("input", "a"), ("a", "m"), ("b", "m"), ("m", "output")]
    torch.testing.assert_close(GraphExecutor(modules, edges)(x), expected)


def test_residual_skip_connection():
    modules = {"input": nn.Identity(), "f": Scale(2.0), "add": Marker("residual"), "output": nn.Identity()}
    edges = [("input", "f"), ("f", "add"), ("input", "add"), ("add", "output")]
    torch.testing.assert_close(GraphExecutor(modules, edges)(X), X * 3)


@pytest.mark.parametrize("merge, match", [
    (Marker("passthrough"), "'m'"),
    (Marker("weird"), "weird"),
])
def test_merges_that_cannot_take_several_inputs(merge, match):
    edges = [("input", "m"), ("input", "m"), ("m", "output")]
    with pytest.raises(ValueError, match=match):
        GraphExecutor({"m": merge}, edges)(X)


def test_passthrough_with_one_input():
    executor = GraphExecutor({"m": Marker("passthrough")}, chain("input", "m", "output"))
    assert executor(X) is X


def test_multi_output_module_feeds_one_chunk_per_outgoing_edge():
    modules = {"split": Split((1, 3)), "a": Scale(10.0), "b": Scale(100.0), "cat": Marker("concatenate")}
    edges = [("input", "split"), ("split", "a"), ("split", "b"), ("a", "cat"), ("b", "cat"), ("cat", "output")]
    expected = torch.cat([X[:, :1] * 10, X[:, 1:] * 100], dim=1)
    torch.testing.assert_close(GraphExecutor(modules, edges)(X), expected)


def test_multi_output_with_more_edges_than_chunks():
    modules = {"split": Split((4,)), "a": nn.Identity(), "b": nn.Identity(), "add": Marker("residual")}
    edges = [("input", "split"), ("split", "a"), ("split", "b"), ("a", "add"), ("b", "add"), ("add", "output")]
    with pytest.raises(ValueError, match="split"):
        GraphExecutor(modules, edges)(X)


def test_multi_output_as_graph_output_returns_the_tuple():
    result = GraphExecutor({"output": Split((2, 2))}, chain("input", "output"))(X)
    assert isinstance(result, tuple) and len(result) == 2


def test_membrane_state_is_carried_between_calls_and_reset():
    neuron = Accumulator()
    executor = GraphExecutor({"lif": neuron, "after": Scale(1.0)}, chain("input", "lif", "after", "output"))
    outputs = [executor(X) for _ in range(3)]
    # Spikes flow on; the state comes back as mem on the next call only.
    for step, out in enumerate(outputs, start=1):
        torch.testing.assert_close(out, X * step * 10)
    assert neuron.calls[0] is None
    torch.testing.assert_close(neuron.calls[2], X * 2)

    executor.reset()
    torch.testing.assert_close(executor(X), X * 10)
    assert neuron.calls[3] is None


def test_pair_from_module_without_mem_keyword():
    executor = GraphExecutor({"p": PairWithoutState()}, chain("input", "p", "output"))
    torch.testing.assert_close(executor(X), X + 1)
    torch.testing.assert_close(executor(X), X + 1)  # nothing passed back


def test_several_outputs_in_node_order():
    modules = {"output_b": Scale(3.0), "output_a": Scale(2.0), "mid": nn.Identity()}
    edges = [("input", "mid"), ("mid", "output_a"), ("input", "output_b"), ("output_b", "output_c")]
    result = GraphExecutor(modules, edges)(X)
    assert isinstance(result, tuple) and len(result) == 3
    torch.testing.assert_close(result[0], X * 3)  # output_b: first in the module dict
    torch.testing.assert_close(result[1], X * 2)
    torch.testing.assert_close(result[2], X * 3)  # output_c has no module: passes output_b on


def test_children_names_and_attributes_read_by_the_exporter():
    modules = {"input": nn.Identity(), "layer.0": Scale(1.0), "layer_0": Scale(2.0),
               "forward": Scale(3.0), "": Scale(4.0), "output": nn.Identity()}
    edges = chain("input", "layer.0", "layer_0", "forward", "", "output")
    executor = GraphExecutor(modules, edges)

    assert executor.edges is edges
    children = dict(executor.named_children())
    assert list(executor._sanitized_names) == list(modules)
    assert len(set(executor._sanitized_names.values())) == len(modules)
    for name, module in modules.items():
        assert children[executor._sanitized_names[name]] is module
    assert list(children.values()) == list(modules.values())  # registered in dict order
    assert executor._sanitized_names["layer.0"] == "layer_0"
    assert callable(executor.forward)  # a node named "forward" did not replace the method
    torch.testing.assert_close(executor(X), X * 24)


def test_generator_edges_are_kept_as_a_list():
    executor = GraphExecutor({}, (e for e in chain("input", "output")))
    assert executor.edges == [("input", "output")]
    assert executor(X) is X


@pytest.mark.parametrize("edges, match", [
    (chain("input", "ghost", "output"), "ghost"),  # a node without module
    (chain("b", "a", "output"), "input"),
    ([("input", "a"), ("a", "b"), ("b", "a"), ("b", "output")], "'a' -> 'b' -> 'a'"),
    ([("input", "a"), ("b", "a"), ("a", "output")], "not reachable.*'b'"),
    (chain("input", "a"), "output"),
    ([("input", "a", "x")], "pair"),
])
def test_invalid_graphs(edges, match):
    with pytest.raises(ValueError, match=match):
        GraphExecutor({"a": Scale(1.0), "b": Scale(1.0)}, edges)


def recurrent_executor():
    # h_t = x_t + h_{t-1}: the edge delay -> add closes the cycle.
    modules = {"add": Marker("residual"), "delay": nn.Identity()}
    edges = [("input", "add"), ("add", "delay"), ("delay", "add"), ("add", "output")]
    return CyclicGraphExecutor(modules, edges)


def test_cyclic_back_edge_delivers_the_previous_value():
    executor = recurrent_executor()
    assert isinstance(executor, GraphExecutor)  # exported along the executor's own edges
    results = [executor(X) for _ in range(3)]
    for step, out in enumerate(results, start=1):
        torch.testing.assert_close(out, X * step)

    executor.reset()
    torch.testing.assert_close(executor(X), X)


def test_cyclic_first_call_uses_zeros_shaped_like_the_input():
    seen = []

    class Probe(nn.Module):
        def forward(self, x):
            seen.append(x.clone())
            return x

    # The fed-back value is joined on, so its shape shows in the result.
    cyclic = CyclicGraphExecutor({"cat": Marker("concatenate"), "probe": Probe()},
                                 [("input", "cat"), ("cat", "probe"), ("probe", "cat"), ("probe", "output")])
    cyclic(X)
    torch.testing.assert_close(seen[0], torch.cat([X, torch.zeros_like(X)], dim=1))


def test_cyclic_self_loop_with_a_neuron():
    neuron = Accumulator()
    executor = CyclicGraphExecutor({"lif": neuron, "add": Marker("residual")},
                                   [("input", "add"), ("add", "lif"), ("lif", "add"), ("lif", "output")])
    first = executor(X)
    second = executor(X)
    torch.testing.assert_close(first, X * 10)
    # Second call: input X plus the fed-back spikes 10X, accumulated on the state X.
    torch.testing.assert_close(second, (X + (X + first)) * 10)
