"""quantize of a 50-layer model (1e5 to 1e6 weights per layer) against the
floor: the same per-tensor minimum, maximum and six tensor operations in a
plain Python loop over the parameters.

Both sides run with one intra-op thread: the work is the same tensor
operations on both sides, and a single thread keeps the ratio, which measures
only what quantize adds around them, from drowning in scheduling noise."""
import torch
import torch.nn as nn

from timing import compare

import norlet.bridge.quantize as q


def build(seed=0):
    torch.manual_seed(seed)
    layers = []
    for i in range(50):
        # 100..1000 outputs of 1000 inputs: 1e5 to 1e6 weights per layer.
        layers.append(nn.Linear(1000, 100 + (i * 900) // 49))
    return nn.Sequential(*layers)


def floor_loop(params):
    def run():
        for p in params:
            w = p.data
            lo = float(w.min())
            hi = float(w.max())
            scale = max(abs(lo), abs(hi)) / 127
            out = torch.clamp(torch.round(w / scale) + 0, -128, 127)
            p.data = (out - 0) * scale
    return run


def main():
    ours_model, floor_model = build(), build()
    config = q.QuantizationConfig()
    params = [p for m in floor_model for p in (m.weight, m.bias)]
    n = sum(m.weight.numel() for m in ours_model)
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        compare("quantize, 50 Linear layers, %.1fM weights" % (n / 1e6),
                lambda: q.quantize(ours_model, config), floor_loop(params), goal=1.05, repeat=11)
    finally:
        torch.set_num_threads(threads)


if __name__ == "__main__":
    main()
