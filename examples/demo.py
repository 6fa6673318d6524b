"""The full round trip of norlet-bridge on a small spiking network.

1. Build an IR graph in memory with the IR library, write it to a graph file,
   read it back, import it and run the imported modules on tensors.
2. Build a small spiking network in torch, quantize it, export it to an IR
   graph, write the graph file, read it back, import it, run both networks
   over several time steps and compare their outputs.
"""
import os
import tempfile

import numpy as np
import torch

from norlet import ir
from norlet.bridge.executor import GraphExecutor
from norlet.bridge.graph_export import graph_export
from norlet.bridge.graph_import import LIFModule, graph_import
from norlet.bridge.quantize import QuantizationConfig, get_precision_map, quantize


def print_node_table(graph):
    print("  %-10s %-14s %-14s %-14s %s" % ("node", "type", "input", "output", "attributes"))
    for name, node in graph.nodes.items():
        ports = []
        for port, key in (("input_type", "input"), ("output_type", "output")):
            value = getattr(node, port, None)
            ports.append(str(tuple(int(v) for v in value[key])) if value else "-")
        attrs = []
        for field in type(node)._fields:
            if field in ("input_type", "output_type"):
                continue
            value = getattr(node, field)
            if value is None:
                continue
            if isinstance(value, np.ndarray):
                attrs.append("%s%s" % (field, list(value.shape)))
            else:
                attrs.append("%s=%r" % (field, value))
        print("  %-10s %-14s %-14s %-14s %s" % (name, type(node).__name__, ports[0], ports[1], ", ".join(attrs)))


def lif_params(features, tau=2.0, threshold=0.5):
    return dict(tau=np.full(features, tau), r=np.ones(features), v_leak=np.zeros(features),
                v_threshold=np.full(features, threshold))


def step_one_ir_graph(folder):
    print("1. IR graph -> file -> torch modules")
    rng = np.random.default_rng(0)
    graph = ir.Graph(
        nodes={
            "input": ir.Input(input_type={"input": np.array([8])}),
            "fc": ir.Affine(weight=rng.standard_normal((16, 8)).astype(np.float32),
                            bias=np.zeros(16, dtype=np.float32)),
            "lif": ir.LIF(**lif_params(16)),
            "output": ir.Output(output_type={"output": np.array([16])}),
        },
        edges=[("input", "fc"), ("fc", "lif"), ("lif", "output")],
    )
    path = os.path.join(folder, "model.kzv")
    ir.write(graph, path)
    modules = graph_import(path)
    for name, module in modules.items():
        print("  %-8s -> %s" % (name, module.__class__.__name__))
    net = GraphExecutor(modules, graph.edges)
    x = torch.rand(4, 8) * 2
    counts = [int(net(x).sum()) for _ in range(5)]
    print("  spikes per step over 5 steps:", counts)


def build_spiking_network():
    torch.manual_seed(0)
    modules = {
        "fc1": torch.nn.Linear(16, 32),
        "lif1": LIFModule(**lif_params(32)),
        "fc2": torch.nn.Linear(32, 10),
        "lif2": LIFModule(**lif_params(10, tau=4.0, threshold=0.1)),
    }
    edges = [("input", "fc1"), ("fc1", "lif1"), ("lif1", "fc2"), ("fc2", "lif2"), ("lif2", "output")]
    return GraphExecutor(modules, edges)


def run_steps(net, inputs):
    net.reset()
    with torch.no_grad():
        return [net(x) for x in inputs]


def step_two_round_trip(folder):
    print("2. torch -> quantize -> export -> file -> import -> run both")
    net = build_spiking_network()
    inputs = [torch.rand(2, 16) * 4 for _ in range(8)]
    config = QuantizationConfig(default_precision="int8", per_node_precision={"fc2": "int4"})
    quantize(net, config, calibration_data=inputs[:2])
    print("  precisions:", get_precision_map(net))

    graph = graph_export(net, inputs[0])
    path = os.path.join(folder, "round_trip.kzv")
    ir.write(graph, path)
    back = ir.read(path)
    print_node_table(back)

    imported = GraphExecutor(graph_import(back), back.edges)
    ours = run_steps(net, inputs)
    theirs = run_steps(imported, inputs)
    worst = max(float((a - b).abs().max()) for a, b in zip(ours, theirs))
    total = sum(int(s.sum()) for s in ours)
    print("  %d spikes over %d steps; largest difference between the two networks: %g"
          % (total, len(inputs), worst))
    if worst != 0.0:
        raise SystemExit("round trip changed the network's output")


def main():
    with tempfile.TemporaryDirectory() as folder:
        step_one_ir_graph(folder)
        step_two_round_trip(folder)
    print("done")


if __name__ == "__main__":
    main()
