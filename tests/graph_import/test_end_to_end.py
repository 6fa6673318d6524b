"""Graphs of every IR node type written to a graph file, imported from it, run
with GraphExecutor and compared with the same layers computed directly."""
import numpy as np
import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F
import torchvision

import norlet.bridge.graph_import as gi
from norlet import ir
from norlet.bridge.executor import GraphExecutor

import graphs


def t(array):
    return torch.from_numpy(np.asarray(array, dtype=np.float32))


def ghost(x, w, b, cw, cb, stride, padding, cheap_padding):
    p = F.conv2d(x, t(w), t(b), stride=stride, padding=padding)
    return torch.cat([p, F.conv2d(p, t(cw), t(cb), padding=cheap_padding, groups=cw.shape[0])], dim=1)


def ghost_of(node, prefix, stride, padding, cheap_padding):
    arrays = [getattr(node, f"{prefix}{n}") for n in ("primary_weight", "primary_bias", "cheap_weight", "cheap_bias")]
    return lambda x: ghost(x, *arrays, stride, padding, cheap_padding)


def reference(node, x):
    """The node's computation written directly with torch, from its IR attributes."""
    kind = type(node).__name__
    if kind in ("Input", "Output", "HybridRegion", "Dropout"):  # dropout: evaluation mode
        return x
    if kind in ("Affine", "SpikingAffine"):
        return F.linear(x, t(node.weight), t(node.bias))
    if kind == "ReLU":
        return F.leaky_relu(x, node.negative_slope) if node.negative_slope > 0 else F.relu(x)
    if kind == "Sigmoid":
        return torch.sigmoid(x)
    if kind == "Tanh":
        return torch.tanh(x)
    if kind == "GELU":
        return F.gelu(x, approximate="tanh" if node.approximate else "none")
    if kind == "ELU":
        return F.elu(x, node.alpha)
    if kind == "PReLU":
        return F.prelu(x, t(node.weight))
    if kind == "Softmax":
        return F.softmax(x, dim=node.dim)
    if kind in ("BatchNorm1d", "BatchNorm2d"):
        return F.batch_norm(x, t(node.running_mean), t(node.running_var), t(node.weight), t(node.bias),
                            False, 0.0, node.eps)
    if kind == "LayerNorm":
        return F.layer_norm(x, node.normalized_shape, t(node.weight), t(node.bias), node.eps)
    if kind == "Conv2d":
        return F.conv2d(x, t(node.weight), t(node.bias), node.stride, node.padding, node.dilation, node.groups)
    if kind == "Conv1d":
        return F.conv1d(x, t(node.weight), t(node.bias), node.stride, node.padding, node.dilation, node.groups)
    if kind == "MaxPool2d":
        return F.max_pool2d(x, node.kernel_size, node.stride or node.kernel_size, node.padding, node.dilation,
                            node.ceil_mode)
    if kind == "AvgPool2d":
        return F.avg_pool2d(x, node.kernel_size, node.stride, node.padding, node.ceil_mode, node.count_include_pad)
    if kind == "Upsample":
        return F.interpolate(x, node.size, node.scale_factor, node.mode, node.align_corners)
    if kind == "SepConv2d":
        depthwise = F.conv2d(x, t(node.depthwise_weight), t(node.depthwise_bias), node.stride, node.padding,
                             node.dilation, groups=x.shape[1])
        return F.conv2d(depthwise, t(node.pointwise_weight), t(node.pointwise_bias))
    if kind == "SGhostConv":
        return ghost(x, node.primary_weight, node.primary_bias, node.cheap_weight, node.cheap_bias,
                     node.primary_stride, node.primary_padding, tuple(node.cheap_padding))
    if kind == "Flatten":
        return torch.flatten(x, node.start_dim + 1, node.end_dim)
    if kind == "SGhostEncoderLite":
        k = node.conv1_weight.shape[2] // 2
        y = F.conv2d(x, t(node.conv1_weight), t(node.conv1_bias), stride=node.stride, padding=k)
        kp, kc = node.ghost_primary_weight.shape[2] // 2, node.ghost_cheap_weight.shape[2] // 2
        return ghost_of(node, "ghost_", 1, kp, kc)(y)
    if kind in ("GhostBasicBlock1", "GhostBasicBlock2"):
        block1 = kind == "GhostBasicBlock1"
        main = ghost_of(node, "cv0_", node.stride if block1 else 1, 1 if block1 else 0, 1)(x)
        half = main.shape[1] // 2
        refined = ghost_of(node, "cv2_", 1, 1, 1)(main[:, half:])
        if block1:
            refined = refined + ghost_of(node, "cvres_", node.stride, 0, 1)(x)
        return torch.cat([main[:, :half], refined], dim=1)
    if kind == "SDDetect":
        def branch(b):
            y = x
            for k, pad in ((0, 1), (1, 1), (2, 0)):
                y = F.conv2d(y, t(getattr(node, f"cv{b}_w{k}")), t(getattr(node, f"cv{b}_b{k}")), padding=pad)
            return y
        return torch.cat([branch(2), branch(3)], dim=1)
    if kind == "DFLDecode":
        b, _, h, w = x.shape
        probs = torch.softmax(x.reshape(b, 4, node.reg_max, h * w), dim=2)
        return (probs * t(node.dfl_weights).view(1, 1, -1, 1)).sum(2).reshape(b, 4, h, w)
    if kind == "Dist2BBox":
        _, _, h, w = x.shape
        ay, ax = torch.meshgrid(torch.arange(h, dtype=x.dtype), torch.arange(w, dtype=x.dtype), indexing="ij")
        left, top, right, bottom = x.unbind(1)
        return torch.stack([(ax + (right - left) / 2) * node.stride, (ay + (bottom - top) / 2) * node.stride,
                            (left + right) * node.stride, (top + bottom) * node.stride], dim=1)
    raise AssertionError(f"no reference for {kind}")


def import_from_file(graph, tmp_path, name):
    path = tmp_path / f"{name}.kzv"
    ir.write(graph, path)
    modules = gi.graph_import(str(path))
    return modules, GraphExecutor(modules, ir.read(str(path)).edges)


def test_the_graphs_hold_every_node_type():
    types = {type(node).__name__ for builder, _ in graphs.GRAPHS.values() for node in builder().nodes.values()}
    assert types == set(ir.NODE_TYPES) and len(types) == 35


@pytest.mark.parametrize("name", ["dense", "conv"])
def test_chains_match_torch(name, tmp_path):
    builder, shape = graphs.GRAPHS[name]
    graph = builder()
    modules, executor = import_from_file(graph, tmp_path, name)
    assert list(modules) == list(graph.nodes)
    # Every module is in training mode as built, but batch normalisation.
    assert {n for n, m in modules.items() if not m.training} == {
        n for n, node in graph.nodes.items() if type(node).__name__.startswith("BatchNorm")}
    executor.eval()
    x = torch.randn(shape, generator=torch.Generator().manual_seed(5))
    expected = x
    for node in graph.nodes.values():
        expected = reference(node, expected)
    with torch.no_grad():
        out = executor(x)
    assert out.shape == expected.shape
    torch.testing.assert_close(out, expected, rtol=1e-4, atol=1e-5)


def test_imported_chain_trains(tmp_path):
    graph = graphs.dense_graph()
    modules, executor = import_from_file(graph, tmp_path, "dense")
    loss = executor(torch.randn(graphs.DENSE_INPUT)).pow(2).sum()
    loss.backward()
    assert modules["fc"].weight.grad is not None and modules["prelu"].weight.grad is not None


def test_detection_network_matches_torch(tmp_path):
    graph = graphs.detect_graph()
    modules, executor = import_from_file(graph, tmp_path, "detect")
    assert type(modules["split"]) is gi.ChannelSplitModule and modules["split"].dim == 1
    x = torch.randn(graphs.DETECT_INPUT, generator=torch.Generator().manual_seed(6))
    n = graph.nodes
    features = x
    for name in ("stem", "block1", "block2", "head"):
        features = reference(n[name], features)
    box_logits, class_logits = features.split([4 * graphs.DETECT_REG_MAX, graphs.DETECT_CLASSES], dim=1)
    expected_boxes = reference(n["boxes"], reference(n["dfl"], box_logits))
    with torch.no_grad():
        boxes, scores = executor(x)
    assert boxes.shape == (1, 4, 8, 8) and scores.shape == (1, graphs.DETECT_CLASSES, 8, 8)
    torch.testing.assert_close(boxes, expected_boxes, rtol=1e-4, atol=1e-4)
    torch.testing.assert_close(scores, torch.sigmoid(class_logits), rtol=1e-4, atol=1e-5)


def test_nms_graph_matches_torchvision(tmp_path):
    graph = graphs.nms_graph()
    _, executor = import_from_file(graph, tmp_path, "nms")
    rows = torch.from_numpy(graphs.nms_rows())
    node = graph.nodes["nms"]
    scores = rows[:, 4] * rows[:, 5:].max(dim=1).values
    kept = rows[scores >= node.score_threshold]
    kept_scores = scores[scores >= node.score_threshold]
    cx, cy, w, h = kept[:, :4].unbind(1)
    corners = torch.stack([cx - w / 2, cy - h / 2, cx + w / 2, cy + h / 2], dim=1)
    order = torchvision.ops.nms(corners, kept_scores, node.iou_threshold)[:node.max_detections]
    out = executor(rows)
    assert 1 < out.shape[0] <= node.max_detections
    assert torch.equal(out, kept[order])


def lif_step(node, x, mem):
    beta = 1.0 - 1.0 / t(node.tau)
    mem = beta * mem + (1.0 - beta) * (t(node.v_leak) + t(node.r) * x)
    spikes = (mem >= t(node.v_threshold)).float()
    return spikes, mem * (1 - spikes)


def test_spiking_branches_run_over_time_with_the_potential_carried(tmp_path):
    graph = graphs.spiking_graph()
    modules, executor = import_from_file(graph, tmp_path, "spiking")
    assert (modules["cat"].dim, modules["split"].dim, modules["res"].skip_type) == (1, 1, "residual")
    n = graph.nodes
    mems = {name: torch.zeros(()) for name in ("lif1", "la", "lb", "lout")}

    def step(name, x):
        spikes, mems[name] = lif_step(n[name], x, mems[name])
        return spikes

    gen = torch.Generator().manual_seed(7)
    spike_counts = 0
    outputs = []
    for _ in range(graphs.SPIKING_STEPS):
        x = 2 * torch.randn(graphs.SPIKING_INPUT, generator=gen)
        current = reference(n["fc1"], x)
        a, b = step("lif1", current).split([4, 4], dim=1)
        merged = torch.cat([step("la", reference(n["fa"], a)), step("lb", reference(n["fb"], b))], dim=1) + current
        expected = step("lout", reference(n["fc2"], merged))
        with torch.no_grad():
            out = executor(x)
        torch.testing.assert_close(out, expected)
        spike_counts += int(expected.sum())
        outputs.append(out)
    # The potential is carried: some neurons fire, and not on every step.
    assert 0 < spike_counts < graphs.SPIKING_STEPS * expected.numel()
    executor.reset()
    first = executor(2 * torch.randn(graphs.SPIKING_INPUT, generator=torch.Generator().manual_seed(7)))
    torch.testing.assert_close(first, outputs[0])


def test_custom_converter_replaces_one_node_type_in_a_graph_file(tmp_path):
    path = tmp_path / "dense.kzv"
    ir.write(graphs.dense_graph(), path)

    def custom(node):
        return nn.Hardtanh() if isinstance(node, ir.Tanh) else None

    modules = gi.graph_import(str(path), custom)
    assert type(modules["tanh"]) is nn.Hardtanh and type(modules["fc"]) is nn.Linear
