"""LIFModule.forward, and forward + backward, against the same step written
as a plain Python function over the same buffers.

Two baselines: the plain function calling our SpikeFunction (measures the
LIF step alone), and the plain function calling a Python autograd Function
with the same forward and backward (the whole neuron written in Python).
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


def plain_step(lif, spike):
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
        mem = torch.from_numpy(rng.uniform(0.0, 0.6, n).astype(np.float32))
        ones = torch.ones_like(x)
        forward = lif.forward
        number = None if n < 1000 else 20
        for label, spike in (("our SpikeFunction", gi.SpikeFunction), ("Python SpikeFunction", PySpike)):
            f = plain_step(lif, spike)
            compare("LIF forward, n=%d, vs plain + %s" % (n, label),
                    lambda: forward(x, mem), lambda: f(x, mem), goal=1.0, number=number)
            xg = x.clone().requires_grad_()
            compare("LIF forward+backward, n=%d, vs plain + %s" % (n, label),
                    with_backward(forward, xg, mem, ones), with_backward(f, xg, mem, ones), goal=1.0, number=number)


if __name__ == "__main__":
    main()
