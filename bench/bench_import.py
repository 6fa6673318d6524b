"""graph_import of a graph of 500 small nodes (dense, convolution, LIF,
activation) against the floor: the same layers built and loaded with the
same weights in a plain Python loop that already knows each node's type."""
import numpy as np
import torch
import torch.nn as nn

import norlet.bridge.graph_import as gi
from norlet import ir

from timing import compare

NODES = 500


def build_graph(n=NODES, seed=0):
    rng = np.random.default_rng(seed)
    nodes = {}
    for i in range(n):
        kind = i % 4
        if kind == 0:
            node = ir.Affine(weight=rng.standard_normal((16, 16)), bias=rng.standard_normal(16))
        elif kind == 1:
            node = ir.Conv2d(weight=rng.standard_normal((8, 8, 3, 3)), bias=rng.standard_normal(8),
                             stride=1, padding=1, dilation=1, groups=1)
        elif kind == 2:
            node = ir.LIF(tau=2.0 + rng.random(16), r=np.ones(16), v_leak=np.zeros(16), v_threshold=np.ones(16))
        else:
            node = ir.ReLU(negative_slope=0.0)
        nodes[f"n{i}"] = node
    return ir.Graph(nodes=nodes, edges=[])


def _load(param, array):
    param.data = torch.from_numpy(array.astype(np.float32))


def _linear(node):
    m = nn.Linear(node.weight.shape[1], node.weight.shape[0])
    _load(m.weight, node.weight)
    _load(m.bias, node.bias)
    return m


def _conv(node):
    w = node.weight
    m = nn.Conv2d(w.shape[1] * node.groups, w.shape[0], (w.shape[2], w.shape[3]), stride=(1, 1),
                  padding=(1, 1), dilation=(1, 1), groups=node.groups)
    _load(m.weight, w)
    _load(m.bias, node.bias)
    return m


def _lif(node):
    return gi.LIFModule(node.tau, node.r, node.v_leak, node.v_threshold)


def _relu(node):
    return nn.ReLU()


_FLOOR = {ir.Affine: _linear, ir.Conv2d: _conv, ir.LIF: _lif, ir.ReLU: _relu}


def main():
    torch.set_num_threads(1)
    graph = build_graph()
    plan = [(name, _FLOOR[type(node)], node) for name, node in graph.nodes.items()]

    def floor():
        modules = {}
        for name, build, node in plan:
            modules[name] = build(node)
        return modules

    ours = gi.graph_import(graph)
    base = floor()
    assert list(ours) == list(base)
    for name in ours:
        assert type(ours[name]) is type(base[name])
        for (key, a), (_, b) in zip(ours[name].state_dict().items(), base[name].state_dict().items()):
            assert torch.equal(a, b), (name, key)
    compare("graph_import, %d small nodes" % NODES, lambda: gi.graph_import(graph), floor, goal=1.15,
            repeat=25, number=2)


if __name__ == "__main__":
    main()
