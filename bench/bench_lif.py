"""LIFModule.forward, and forward + backward, against the same step written
as a plain Python function over the same module's buffers.

Baselines (all called directly, like `lif.forward(x, mem)`, not through
nn.Module.__call__):
- "python forward": the body a Python LIFModule.forward would have, reading
  the buffers as `lif.beta` etc., calling our SpikeFunction;
- "python neuron": the same, calling a Python autograd Function with the same
  forward and backward as SpikeFunction (the whole neuron in Python);
- "bound buffers" (reference, no goal): the buffers bound as closure
  variables, so the baseline pays no attribute reads at all; that is not
  what a forward may do, since it must see the buffers as they are now.
"""
import numpy as np
import torch

from timing import compare

import norlet.bridge.graph_import as gi


class PySpike(torch.autograd.Function):
    @staticmethod
    def forward(ctx, mem, threshold, slope=25.0):
        slope = float(slope)
        ctx.save_for_backward(mem, threshold)
        ctx.slope = slope
        return (mem >= threshold).float()

    @staticmethod
    def backward(ctx, grad_output):
        mem, threshold = ctx.saved_tensors
        slope = ctx.slope
        grad = (grad_output * slope) * torch.exp((-slope) * torch.abs(mem - threshold))
        return grad, None, None


def python_forward(lif, spike):
    def f(x, mem=None):
        if mem is None:
            mem = torch.zeros_like(x)
        mem = lif.beta * mem + (1.0 - lif.beta) * (lif.v_leak + lif.r * x)
        spk = spike.apply(mem, lif.v_threshold)
        mem = mem * (1 - spk)
        return spk, mem

    return f


def bound_buffers(lif, spike):
    beta, r, v_leak, v_threshold = lif.beta, lif.r, lif.v_leak, lif.v_threshold

    def f(x, mem=None):
        if mem is None:
            mem = torch.zeros_like(x)
        mem = beta * mem + (1.0 - beta) * (v_leak + r * x)
        spk = spike.apply(mem, v_threshold)
        mem = mem * (1 - spk)
        return spk, mem

    return f


def with_backward(step, x, mem, ones):
    def run():
        spk, out = step(x, mem)
        torch.autograd.grad((spk, out), x, (ones, ones))
    return run


def main():
    torch.set_num_threads(1)
    rng = np.random.default_rng(0)
    for n in (64, 1_000_000):
        lif = gi.LIFModule(rng.uniform(2.0, 8.0, n), np.ones(n), np.zeros(n), np.full(n, 0.5))
        x = torch.from_numpy(rng.uniform(0.0, 2.0, n).astype(np.float32))
        xg = x.clone().requires_grad_()
        mem = torch.from_numpy(rng.uniform(0.0, 0.6, n).astype(np.float32))
        ones = torch.ones_like(x)
        ours = lif.forward
        baselines = [
            ("python forward", python_forward(lif, gi.SpikeFunction), 1.0),
            ("python neuron", python_forward(lif, PySpike), 1.0),
            ("bound buffers", bound_buffers(lif, gi.SpikeFunction), None),
        ]
        # Large tensors: let the allocator settle before anything is timed,
        # so that the first callable measured is not the one paying for it.
        for _ in range(5):
            for step in [ours] + [b[1] for b in baselines]:
                with_backward(step, xg, mem, ones)()
        # Many short rounds: the best of them is far less disturbed by other
        # processes than the best of a few long ones.
        timing = dict(repeat=60, min_time=0.01) if n < 1000 else dict(repeat=25, min_time=0.01)
        # Control: the same callable on both sides shows the noise floor.
        compare("LIF forward, n=%d, vs itself (noise floor)" % n,
                lambda: ours(x, mem), lambda: ours(x, mem), **timing)
        for label, step, goal in baselines:
            compare("LIF forward, n=%d, vs %s" % (n, label),
                    lambda: ours(x, mem), lambda: step(x, mem), goal=goal, **timing)
            compare("LIF forward+backward, n=%d, vs %s" % (n, label),
                    with_backward(ours, xg, mem, ones), with_backward(step, xg, mem, ones), goal=goal, **timing)


if __name__ == "__main__":
    main()
