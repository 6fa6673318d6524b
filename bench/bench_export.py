"""graph_export of a 300-module model against its floor.

The floor is what any exporter of this model must do: one forward pass with
a shape-recording forward hook on every module, plus building the same IR
nodes (same classes, keywords and arrays) in a plain Python loop that knows
each layer's type in advance. Goal: graph_export at most 1.2x the floor.
"""
import numpy as np
import torch
import torch.nn as nn

from timing import compare

from norlet import ir
from norlet.bridge import graph_export as ge

WIDTH = 16


def build_model():
    """300 modules: the root and 299 layers of ten kinds."""
    torch.manual_seed(0)
    layers = []
    kinds = [
        lambda: nn.Linear(WIDTH, WIDTH),
        lambda: nn.ReLU(),
        lambda: nn.BatchNorm1d(WIDTH),
        lambda: nn.Linear(WIDTH, WIDTH, bias=False),
        lambda: nn.Tanh(),
        lambda: nn.LayerNorm(WIDTH),
        lambda: nn.Dropout(0.1),
        lambda: nn.LeakyReLU(0.1),
        lambda: nn.Identity(),
        lambda: nn.Sigmoid(),
    ]
    while len(layers) < 299:
        layers.append(kinds[len(layers) % len(kinds)]())
    return nn.Sequential(*layers).eval()


def _ports(in_shape, out_shape):
    return {"input": np.array(in_shape)}, {"output": np.array(out_shape)}


def _array(t):
    return t.detach().cpu().numpy()


def baseline_node(m, in_shape, out_shape):
    """The IR node of one layer, written directly for the layer kinds of the model."""
    in_type, out_type = _ports(in_shape, out_shape)
    if isinstance(m, nn.Linear):
        b = _array(m.bias) if m.bias is not None else np.zeros(m.weight.shape[0], np.float32)
        return ir.Affine(weight=_array(m.weight), bias=b, input_type=in_type, output_type=out_type)
    if isinstance(m, nn.BatchNorm1d):
        return ir.BatchNorm1d(num_features=m.num_features, weight=_array(m.weight), bias=_array(m.bias),
                              running_mean=_array(m.running_mean), running_var=_array(m.running_var), eps=m.eps,
                              momentum=m.momentum, input_type=in_type, output_type=out_type)
    if isinstance(m, nn.LayerNorm):
        return ir.LayerNorm(normalized_shape=tuple(m.normalized_shape), weight=_array(m.weight),
                            bias=_array(m.bias), eps=m.eps, input_type=in_type, output_type=out_type)
    if isinstance(m, nn.Identity):
        return ir.Skip(skip_type="passthrough", input_type=in_type, output_type=out_type)
    features = int(np.prod(out_shape)) if out_shape else 1
    if isinstance(m, nn.LeakyReLU):
        return ir.ReLU(features=features, negative_slope=m.negative_slope, input_type=in_type,
                       output_type=out_type)
    if isinstance(m, nn.ReLU):
        return ir.ReLU(features=features, negative_slope=0.0, input_type=in_type, output_type=out_type)
    if isinstance(m, nn.Dropout):
        return ir.Dropout(features=features, p=m.p, input_type=in_type, output_type=out_type)
    if isinstance(m, nn.Tanh):
        return ir.Tanh(features=features, input_type=in_type, output_type=out_type)
    return ir.Sigmoid(features=features, input_type=in_type, output_type=out_type)


def floor(model, sample):
    in_shapes, out_shapes = {}, {}

    def hook(m, inp, out):
        in_shapes[m] = tuple(inp[0].shape[1:])
        out_shapes[m] = tuple(out.shape[1:])

    handles = [m.register_forward_hook(hook) for m in model.modules()]
    try:
        with torch.no_grad():
            model(sample)
    finally:
        for h in handles:
            h.remove()

    in_shape = tuple(sample.shape[1:])
    nodes = {"input": ir.Input(input_type={"input": np.array(in_shape)})}
    edges = []
    prev = "input"
    for path, m in list(model.named_modules())[1:]:
        name = path.replace(".", "_")
        nodes[name] = baseline_node(m, in_shapes[m], out_shapes[m])
        edges.append((prev, name))
        prev = name
    nodes["output"] = ir.Output(output_type={"output": np.array(out_shapes[model])})
    edges.append((prev, "output"))
    return ir.Graph(nodes=nodes, edges=edges)


def main():
    # One intra-op thread: both sides run the same forward pass, and idle
    # worker threads only add noise to a measurement of per-module overhead.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        _measure()
    finally:
        torch.set_num_threads(threads)


def _measure():
    model = build_model()
    sample = torch.randn(4, WIDTH)
    ge.graph_export(model, sample)   # loads the bridge types once, as a first export does
    ours = ge.graph_export(model, sample)
    base = floor(model, sample)
    assert list(ours.nodes) == list(base.nodes) and ours.edges == base.edges
    assert [type(n) for n in ours.nodes.values()] == [type(n) for n in base.nodes.values()]
    compare("graph_export, 300 modules vs hooked forward + node loop", lambda: ge.graph_export(model, sample),
            lambda: floor(model, sample), goal=1.2, repeat=25)


if __name__ == "__main__":
    main()
