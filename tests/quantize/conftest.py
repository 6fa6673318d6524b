import pytest
import torch
import torch.nn as nn


@pytest.fixture
def mlp():
    """Linear, ReLU, Linear: two quantizable layers and one without tensors."""
    torch.manual_seed(0)
    return nn.Sequential(nn.Linear(6, 5), nn.ReLU(), nn.Linear(5, 3))


@pytest.fixture
def batch():
    torch.manual_seed(1)
    return torch.randn(4, 6)


class Emit(nn.Module):
    """Returns whatever `make(x)` gives, so a test chooses each output."""

    def __init__(self, make):
        super().__init__()
        self.make = make

    def forward(self, x):
        return self.make(x)


@pytest.fixture
def emit():
    return Emit


class ClaimsTuple:
    """Not a tuple, but its __class__ says tuple, so isinstance(x, tuple) holds."""

    __class__ = property(lambda self: tuple)

    def __init__(self, *items):
        self.items = items

    def __getitem__(self, key):
        return self.items[key]


@pytest.fixture
def claims_tuple():
    return ClaimsTuple


def _hooks_of(model):
    return {name: list(m._forward_hooks.values()) for name, m in model.named_modules() if m._forward_hooks}


@pytest.fixture
def hooks_of():
    """All forward hooks left on a model's modules, by module name."""
    return _hooks_of
