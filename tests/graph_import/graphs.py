"""Small IR graphs with consistent weights, shared by the import and export tests.

Together the graphs hold every one of the 35 IR node types:

* ``dense_graph``: a chain on (N, 6) vectors through the dense, activation,
  normalisation, dropout and hybrid-region types;
* ``conv_graph``: a chain on (N, 3, 8, 8) images through the convolution,
  pooling, resampling, separable and ghost convolutions and flatten types;
* ``detect_graph``: a detection network on (1, 3, 32, 32): ghost stem and
  blocks, the head, a channel split into box and class channels, the box
  decoders; two outputs ("output_boxes", "output_scores");
* ``nms_graph``: suppression of (N, 7) detection rows;
* ``spiking_graph``: LIF neurons on (N, 6) with a channel split, a
  concatenation and a residual skip, meant to run for several time steps.

``sample_nodes()`` gives one small node of every type, keyed by type name.
"""

import numpy as np

from norlet import ir


def _rng(seed):
    return np.random.default_rng(seed)


def _w(rng, *shape, scale=0.3, dtype=np.float64):
    return (rng.standard_normal(shape) * scale).astype(dtype)


def _ghost(rng, prefix, c_in, c_out, k_primary, dtype=np.float32):
    """The four arrays of a ghost convolution (3x3 depthwise cheap kernel)."""
    return {
        f"{prefix}primary_weight": _w(rng, c_out, c_in, k_primary, k_primary, dtype=dtype),
        f"{prefix}primary_bias": _w(rng, c_out, dtype=dtype),
        f"{prefix}cheap_weight": _w(rng, c_out, 1, 3, 3, dtype=dtype),
        f"{prefix}cheap_bias": _w(rng, c_out, dtype=dtype),
    }


def _chain(nodes):
    """Graph whose nodes (a list of (name, node), "input" first and "output"
    last) are joined one after the other."""
    names = [name for name, _ in nodes]
    return ir.Graph(nodes=dict(nodes), edges=list(zip(names[:-1], names[1:])))


DENSE_INPUT = (2, 6)


def dense_graph(seed=0):
    rng = _rng(seed)
    return _chain([
        ("input", ir.Input(input_type={"input": np.array([6])})),
        ("fc", ir.Affine(weight=_w(rng, 8, 6), bias=_w(rng, 8))),
        ("relu", ir.ReLU(negative_slope=0.1)),
        ("sfc", ir.SpikingAffine(weight=_w(rng, 8, 8, dtype=np.float32), bias=_w(rng, 8),
                                 spike_mode="binary", weight_bits=8, accumulator_bits=16)),
        ("plain_relu", ir.ReLU(negative_slope=0.0)),
        ("sigmoid", ir.Sigmoid()),
        ("tanh", ir.Tanh()),
        ("gelu", ir.GELU(approximate=True)),
        ("elu", ir.ELU(alpha=0.5)),
        ("prelu", ir.PReLU(weight=np.full(8, 0.2))),
        ("bn", ir.BatchNorm1d(num_features=8, weight=1 + _w(rng, 8), bias=_w(rng, 8),
                              running_mean=_w(rng, 8), running_var=0.5 + rng.random(8),
                              eps=1e-5, momentum=0.1)),
        ("ln", ir.LayerNorm(normalized_shape=(8,), weight=1 + _w(rng, 8), bias=_w(rng, 8), eps=1e-5)),
        ("drop", ir.Dropout(p=0.25)),
        ("hybrid", ir.HybridRegion()),
        ("softmax", ir.Softmax(dim=-1)),
        ("output", ir.Output(output_type={"output": np.array([8])})),
    ])


CONV_INPUT = (2, 3, 8, 8)


def conv_graph(seed=1):
    rng = _rng(seed)
    return _chain([
        ("input", ir.Input()),
        ("conv", ir.Conv2d(weight=_w(rng, 8, 3, 3, 3), bias=_w(rng, 8), stride=1, padding=1,
                           dilation=1, groups=1)),
        ("bn", ir.BatchNorm2d(num_features=8, weight=1 + _w(rng, 8), bias=_w(rng, 8),
                              running_mean=_w(rng, 8), running_var=0.5 + rng.random(8),
                              eps=1e-3, momentum=0.1)),
        ("pool", ir.MaxPool2d(kernel_size=2, stride=None, padding=0, dilation=1, ceil_mode=False)),
        ("sep", ir.SepConv2d(depthwise_weight=_w(rng, 8, 1, 3, 3), pointwise_weight=_w(rng, 12, 8, 1, 1),
                             depthwise_bias=_w(rng, 8), pointwise_bias=_w(rng, 12),
                             stride=(1, 1), padding=(1, 1), dilation=(1, 1))),
        ("avg", ir.AvgPool2d(kernel_size=2, stride=2, padding=0, ceil_mode=False, count_include_pad=True)),
        ("up", ir.Upsample(size=None, scale_factor=2.0, mode="bilinear", align_corners=False)),
        ("ghost", ir.SGhostConv(**_ghost(rng, "", 12, 6, 3), primary_stride=1, primary_padding=(1, 1),
                                cheap_stride=(1, 1), cheap_padding=[1, 1])),
        ("flat", ir.Flatten(start_dim=1, end_dim=-1)),
        ("conv1d", ir.Conv1d(weight=_w(rng, 8, 6, 3), bias=_w(rng, 8), stride=2, padding=1,
                             dilation=1, groups=2)),
        ("flat2", ir.Flatten(start_dim=0, end_dim=-1)),
        ("output", ir.Output()),
    ])


DETECT_INPUT = (1, 3, 32, 32)
DETECT_REG_MAX = 4
DETECT_CLASSES = 2


def detect_graph(seed=2):
    rng = _rng(seed)
    f32 = np.float32
    r, nc = DETECT_REG_MAX, DETECT_CLASSES
    nodes = {
        "input": ir.Input(),
        "stem": ir.SGhostEncoderLite(conv1_weight=_w(rng, 16, 3, 3, 3, dtype=f32), conv1_bias=_w(rng, 16, dtype=f32),
                                     **_ghost(rng, "ghost_", 16, 8, 1), stride=2),
        "block1": ir.GhostBasicBlock1(**_ghost(rng, "cvres_", 16, 8, 1), **_ghost(rng, "cv0_", 16, 8, 3),
                                      **_ghost(rng, "cv2_", 8, 8, 3), stride=2),
        "block2": ir.GhostBasicBlock2(**_ghost(rng, "cv0_", 24, 12, 1), **_ghost(rng, "cv2_", 12, 8, 3)),
        "head": ir.SDDetect(
            num_classes=nc, reg_max=r, stride=8,
            cv2_w0=_w(rng, 16, 28, 3, 3, scale=0.1, dtype=f32), cv2_b0=_w(rng, 16, dtype=f32),
            cv2_w1=_w(rng, 16, 16, 3, 3, scale=0.1, dtype=f32), cv2_b1=_w(rng, 16, dtype=f32),
            cv2_w2=_w(rng, 4 * r, 16, 1, 1, dtype=f32), cv2_b2=_w(rng, 4 * r, dtype=f32),
            cv3_w0=_w(rng, 8, 28, 3, 3, scale=0.1, dtype=f32), cv3_b0=_w(rng, 8, dtype=f32),
            cv3_w1=_w(rng, 8, 8, 3, 3, scale=0.1, dtype=f32), cv3_b1=_w(rng, 8, dtype=f32),
            cv3_w2=_w(rng, nc, 8, 1, 1, dtype=f32), cv3_b2=_w(rng, nc, dtype=f32)),
        "split": ir.ChannelSplit(split_sections=(4 * r, nc), dim=0),
        "dfl": ir.DFLDecode(reg_max=r, dfl_weights=np.arange(r, dtype=f32)),
        "boxes": ir.Dist2BBox(stride=8),
        "scores": ir.Sigmoid(),
        "output_boxes": ir.Output(),
        "output_scores": ir.Output(),
    }
    edges = [("input", "stem"), ("stem", "block1"), ("block1", "block2"), ("block2", "head"),
             ("head", "split"), ("split", "dfl"), ("split", "scores"), ("dfl", "boxes"),
             ("boxes", "output_boxes"), ("scores", "output_scores")]
    return ir.Graph(nodes=nodes, edges=edges)


def nms_rows(seed=3, n=12):
    """Detection rows (cx, cy, w, h, objectness, class scores...) with overlaps."""
    rng = _rng(seed)
    centres = rng.integers(0, 3, size=(n, 2)) * 8.0 + rng.random((n, 2))
    sizes = 6.0 + rng.random((n, 2)) * 4.0
    scores = rng.random((n, 3))
    return np.concatenate([centres, sizes, scores], axis=1).astype(np.float32)


def nms_graph():
    return _chain([
        ("input", ir.Input()),
        ("nms", ir.NMS(score_threshold=0.2, iou_threshold=0.4, max_detections=5)),
        ("output", ir.Output()),
    ])


SPIKING_INPUT = (2, 6)
SPIKING_STEPS = 6


def _lif(rng, n, threshold=0.5):
    return ir.LIF(tau=2.0 + 2.0 * rng.random(n), r=1.0 + 0.5 * rng.random(n), v_leak=np.zeros(n),
                  v_threshold=np.full(n, threshold))


def spiking_graph(seed=4):
    rng = _rng(seed)
    nodes = {
        "input": ir.Input(),
        "fc1": ir.Affine(weight=_w(rng, 8, 6, scale=1.0), bias=_w(rng, 8)),
        "lif1": _lif(rng, 8),
        "split": ir.ChannelSplit(split_sections=(4, 4), dim=0),
        "fa": ir.Affine(weight=_w(rng, 4, 4, scale=1.0), bias=_w(rng, 4)),
        "la": _lif(rng, 4, 0.3),
        "fb": ir.Affine(weight=_w(rng, 4, 4, scale=1.0), bias=_w(rng, 4)),
        "lb": _lif(rng, 4, 0.3),
        "cat": ir.Concat(num_inputs=2, dim=0),
        "res": ir.Skip(skip_type="residual"),
        "fc2": ir.Affine(weight=_w(rng, 3, 8, scale=1.0), bias=_w(rng, 3)),
        "lout": _lif(rng, 3, 0.4),
        "output": ir.Output(),
    }
    edges = [("input", "fc1"), ("fc1", "lif1"), ("lif1", "split"), ("split", "fa"), ("split", "fb"),
             ("fa", "la"), ("fb", "lb"), ("la", "cat"), ("lb", "cat"), ("cat", "res"), ("fc1", "res"),
             ("res", "fc2"), ("fc2", "lout"), ("lout", "output")]
    return ir.Graph(nodes=nodes, edges=edges)


# name -> (builder, shape of a sample input)
GRAPHS = {
    "dense": (dense_graph, DENSE_INPUT),
    "conv": (conv_graph, CONV_INPUT),
    "detect": (detect_graph, DETECT_INPUT),
    "nms": (nms_graph, None),
    "spiking": (spiking_graph, SPIKING_INPUT),
}


def sample_nodes():
    """One node of every IR type (type name -> node), taken from the graphs above."""
    samples = {}
    for builder, _ in GRAPHS.values():
        for node in builder().nodes.values():
            samples.setdefault(type(node).__name__, node)
    return samples
