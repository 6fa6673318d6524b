"""Run a dictionary of PyTorch modules along the edges of a graph.

``GraphExecutor(modules, edges)`` takes the node name -> module dictionary
that ``graph_import`` returns and the graph's (source, destination) edges,
and evaluates the nodes in topological order from the node "input":

* "input" receives the executor's input; without a module it passes it on.
* A node with several incoming edges merges their values by its module's
  ``skip_type``: "residual" adds them, "concatenate" joins them with
  ``torch.cat`` along the module's ``dim`` (1 when it has none),
  "passthrough" allows a single input only. Without a ``skip_type`` the
  values are added. Inputs are taken in edge order.
* A module whose ``_is_multi_output`` is true returns a tuple; the k-th
  outgoing edge of its node (in edge order) carries element k.
* Any other module that returns a tuple returns (spikes, membrane
  potential): the spikes flow on, and the potential is handed back to the
  module as the keyword ``mem`` on the next call, when its forward accepts
  that keyword. ``reset()`` forgets these potentials.
* The result is the value of the node "output"; when several nodes' names
  begin with "output", a tuple of their values in node order. An output node
  without a module passes its input on.

``CyclicGraphExecutor`` also runs graphs with cycles: an edge that closes a
cycle (found by a depth-first walk from "input" in edge order) delivers the
value its source had at the previous call, zeros shaped like the input at
the first call and after ``reset()``.
"""

import inspect
from collections import deque

import torch
import torch.nn as nn

from norlet.ir.graph import edge_pair

from .utils import sanitize_module_name

INPUT_NAME = "input"
OUTPUT_PREFIX = "output"


def _is_output_name(name):
    return isinstance(name, str) and name.startswith(OUTPUT_PREFIX)


def _accepts_mem(module):
    """Whether ``module(x, mem=...)`` is a valid call."""
    try:
        params = inspect.signature(module.forward).parameters.values()
    except (TypeError, ValueError):
        return False
    return any(
        (p.name == "mem" and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)) or p.kind == p.VAR_KEYWORD
        for p in params
    )


class _Step:
    """One node's evaluation: where its inputs come from and how it runs."""

    __slots__ = ("name", "child", "inputs", "is_input", "multi_output", "accepts_mem")

    def __init__(self, name, child, inputs, is_input, multi_output, accepts_mem):
        self.name = name
        self.child = child  # child-module name, or None for a node without module
        self.inputs = inputs  # [(edge index, source, chunk index or None, is back edge)]
        self.is_input = is_input
        self.multi_output = multi_output
        self.accepts_mem = accepts_mem


class GraphExecutor(nn.Module):
    """Evaluates a dict of modules along acyclic graph edges (see the module docstring).

    ``_sanitized_names`` maps each node name to the name of the child module
    that holds it; ``edges`` is the edge sequence as given.
    """

    _allow_cycles = False

    def __init__(self, modules, edges):
        super().__init__()
        self.edges = edges if isinstance(edges, (list, tuple)) else list(edges)
        self._sanitized_names = {}
        for name, module in modules.items():
            if module is None:
                continue
            child = self._free_child_name(sanitize_module_name(name))
            self.add_module(child, module)
            self._sanitized_names[name] = child
        self._state = {}  # node name -> membrane potential from the previous call
        self._feedback = {}  # back-edge index -> value it carried at the previous call
        self._build_plan()

    def _free_child_name(self, base):
        """``base``, or ``base_1``, ``base_2``, ... if that is taken by a child or an attribute."""
        candidate, n = base, 0
        while candidate in self._modules or hasattr(self, candidate):
            n += 1
            candidate = f"{base}_{n}"
        return candidate

    # ------------------------------------------------------------------
    # Planning (once, at construction)
    # ------------------------------------------------------------------

    def _build_plan(self):
        edges = [edge_pair(edge) for edge in self.edges]

        order = {}  # node name -> rank: dict order first, then order of appearance in edges
        for name in self._sanitized_names:
            order.setdefault(name, len(order))
        graph_nodes = []
        out_edges, in_edges = {}, {}
        for index, (src, dst) in enumerate(edges):
            for node in (src, dst):
                if node not in out_edges:
                    out_edges[node], in_edges[node] = [], []
                    graph_nodes.append(node)
                    order.setdefault(node, len(order))
            out_edges[src].append((index, dst))
            in_edges[dst].append((index, src))

        missing = [n for n in graph_nodes
                   if n not in self._sanitized_names and n != INPUT_NAME and not _is_output_name(n)]
        if missing:
            raise ValueError(f"edges name nodes that have no module: {', '.join(map(repr, missing))}")
        if not any(src == INPUT_NAME for src, _ in edges):
            raise ValueError(f"no edge starts at the node {INPUT_NAME!r}")

        visited, back_edges, cycles = self._depth_first(out_edges)
        if cycles and not self._allow_cycles:
            shown = " -> ".join(map(repr, cycles[0]))
            raise ValueError(f"graph has a cycle: {shown}; use CyclicGraphExecutor for recurrent graphs")
        unreachable = [n for n in graph_nodes if n not in visited]
        if unreachable:
            raise ValueError(f"nodes not reachable from {INPUT_NAME!r}: {', '.join(map(repr, unreachable))}")
        outputs = sorted((n for n in graph_nodes if _is_output_name(n)), key=order.__getitem__)
        if not outputs:
            raise ValueError(f"no node named {OUTPUT_PREFIX!r} (or beginning with it) among the edges")

        # Position of each edge among its source's outgoing edges: the chunk it
        # takes from a multi-output module.
        chunk_of = {}
        for src, outs in out_edges.items():
            for k, (index, _) in enumerate(outs):
                chunk_of[index] = k

        def module_of(node):
            child = self._sanitized_names.get(node)
            return (child, self._modules[child]) if child is not None else (None, None)

        def chunk_index(index, src):
            return chunk_of[index] if getattr(module_of(src)[1], "_is_multi_output", False) else None

        steps = []
        for name in self._topological_order(graph_nodes, edges, back_edges):
            child, module = module_of(name)
            inputs = [(index, src, chunk_index(index, src), index in back_edges)
                      for index, src in in_edges[name]]
            steps.append(_Step(name, child, inputs, name == INPUT_NAME,
                               bool(getattr(module, "_is_multi_output", False)),
                               module is not None and _accepts_mem(module)))
        self._steps = steps
        self._outputs = outputs
        # (edge index, source, chunk) of each back edge, whose value is kept for the next call.
        self._back_plan = [(index, edges[index][0], chunk_index(index, edges[index][0]))
                           for index in sorted(back_edges)]

    @staticmethod
    def _depth_first(out_edges):
        """Walk from "input" following edges in order.

        Returns the visited nodes, the indices of back edges (edges to a node
        still on the walk's path, i.e. edges that close a cycle) and, for
        each back edge, the cycle it closes as a list of node names.
        """
        on_path, done = set(), set()
        back_edges, cycles = set(), []
        path = [INPUT_NAME]
        stack = [iter(out_edges[INPUT_NAME])]
        on_path.add(INPUT_NAME)
        while stack:
            for index, dst in stack[-1]:
                if dst in on_path:
                    back_edges.add(index)
                    cycles.append(path[path.index(dst):] + [dst])
                elif dst not in done:
                    on_path.add(dst)
                    path.append(dst)
                    stack.append(iter(out_edges[dst]))
                    break
            else:
                node = path.pop()
                on_path.discard(node)
                done.add(node)
                stack.pop()
        return done, back_edges, cycles

    @staticmethod
    def _topological_order(graph_nodes, edges, back_edges):
        """Nodes reachable from "input" in an order where every node follows
        the sources of its forward (non-back) edges."""
        pending = {node: 0 for node in graph_nodes}
        successors = {node: [] for node in graph_nodes}
        for index, (src, dst) in enumerate(edges):
            if index not in back_edges:
                pending[dst] += 1
                successors[src].append(dst)
        ready = deque([INPUT_NAME])
        result = []
        while ready:
            node = ready.popleft()
            result.append(node)
            for dst in successors[node]:
                pending[dst] -= 1
                if pending[dst] == 0:
                    ready.append(dst)
        return result

    # ------------------------------------------------------------------
    # Evaluation
    # ------------------------------------------------------------------

    def reset(self):
        """Forget the membrane potentials (and fed-back values) of earlier calls."""
        self._state.clear()
        self._feedback.clear()

    def _edge_value(self, values, index, src, chunk, is_back, x):
        if is_back:
            value = self._feedback.get(index)
            return torch.zeros_like(x) if value is None else value
        value = values[src]
        if chunk is None:
            return value
        if not isinstance(value, (tuple, list)):
            raise ValueError(f"node {src!r} is multi-output but returned {type(value).__name__}, not a tuple")
        if chunk >= len(value):
            raise ValueError(f"node {src!r} has more outgoing edges than its {len(value)} outputs")
        return value[chunk]

    @staticmethod
    def _merge(name, module, inputs):
        skip_type = getattr(module, "skip_type", None)
        if skip_type is None or skip_type == "residual":
            total = inputs[0]
            for value in inputs[1:]:
                total = total + value
            return total
        if skip_type == "concatenate":
            return torch.cat(list(inputs), dim=getattr(module, "dim", 1))
        if skip_type == "passthrough":
            raise ValueError(f"node {name!r} passes its input through but has {len(inputs)} inputs")
        raise ValueError(f"node {name!r} has unknown skip_type {skip_type!r}")

    def forward(self, x):
        values = {}
        for step in self._steps:
            inputs = [self._edge_value(values, index, src, chunk, is_back, x)
                      for index, src, chunk, is_back in step.inputs]
            if step.is_input:
                inputs.insert(0, x)
            module = self._modules[step.child] if step.child is not None else None
            value = inputs[0] if len(inputs) == 1 else self._merge(step.name, module, inputs)
            if module is not None:
                mem = self._state.get(step.name) if step.accepts_mem else None
                value = module(value) if mem is None else module(value, mem=mem)
                if isinstance(value, tuple) and not step.multi_output:
                    if len(value) != 2:
                        raise ValueError(f"node {step.name!r} returned a tuple of {len(value)} values; "
                                         f"expected (spikes, membrane potential)")
                    value, mem = value
                    if step.accepts_mem:
                        self._state[step.name] = mem
            values[step.name] = value

        for index, src, chunk in self._back_plan:
            self._feedback[index] = self._edge_value(values, index, src, chunk, False, x)

        results = [values[name] for name in self._outputs]
        return results[0] if len(results) == 1 else tuple(results)


class CyclicGraphExecutor(GraphExecutor):
    """GraphExecutor for graphs with cycles (recurrent connections).

    Each back edge delivers the value its source produced at the previous
    call; at the first call, and after ``reset()``, zeros shaped like the
    executor's input.
    """

    _allow_cycles = True
