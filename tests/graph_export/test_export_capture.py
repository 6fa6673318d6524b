"""NORLETExporter._capture_shapes: shapes recorded by forward hooks, the two
error wrappings, and hooks removed in every outcome."""

import inspect

import numpy as np
import pytest
import torch
import torch.nn as nn

from norlet.bridge import graph_export as ge


def capture(model, sample):
    exporter = ge.NORLETExporter()
    assert exporter._capture_shapes(model, sample) is None
    return exporter


def hook_count(model):
    return sum(len(m._forward_hooks) for m in model.modules())


class Raises(nn.Module):
    def __init__(self, error):
        super().__init__()
        self.error = error
        self.inner = nn.ReLU()

    def forward(self, x):
        self.inner(x)
        raise self.error


class Returns(nn.Module):
    def __init__(self, value):
        super().__init__()
        self.value = value

    def forward(self, x):
        return self.value


def test_sequential_shapes():
    model = nn.Sequential(nn.Linear(4, 3), nn.ReLU())
    e = capture(model, torch.zeros(2, 4))
    assert e._input_shapes == {model: (4,), model[0]: (4,), model[1]: (3,)}
    assert e._output_shapes == {model: (3,), model[0]: (3,), model[1]: (3,)}
    assert all(type(s) is tuple for s in e._input_shapes.values())


def test_empty_sample_rejected_before_any_hook():
    model = nn.Linear(784, 2)
    with pytest.raises(ValueError, match="^Sample tensor cannot be empty$"):
        capture(model, torch.zeros(0, 784))
    assert hook_count(model) == 0


def test_one_dimensional_sample_gives_empty_shape():
    model = nn.ReLU()
    assert capture(model, torch.zeros(1))._input_shapes == {model: ()}


def test_module_called_twice_keeps_last_shapes():
    class Twice(nn.Module):
        def __init__(self):
            super().__init__()
            self.act = nn.ReLU()

        def forward(self, x):
            return self.act(self.act(x)[:, :2])

    model = Twice()
    e = capture(model, torch.zeros(1, 5))
    assert e._input_shapes[model.act] == (2,)


def test_keyword_or_none_input_records_output_only():
    class Kw(nn.Module):
        def forward(self, x=None, y=None):
            return torch.zeros(1, 3)

    class Caller(nn.Module):
        def __init__(self):
            super().__init__()
            self.by_keyword, self.by_none = Kw(), Kw()

        def forward(self, x):
            self.by_keyword(x=x)
            return self.by_none(None, x)

    model = Caller()
    e = capture(model, torch.zeros(1, 2))
    for m in (model.by_keyword, model.by_none):
        assert m not in e._input_shapes and e._output_shapes[m] == (3,)


class _Each(nn.Module):
    """Calls every child on the input."""

    def __init__(self, *children):
        super().__init__()
        for i, child in enumerate(children):
            self.add_module(f"c{i}", child)

    def forward(self, x):
        for child in self.children():
            child(x)
        return x


def test_tuple_outputs_measured_by_first_element():
    class Named(tuple):
        pass

    a, b, c = Returns((torch.zeros(1, 7), torch.zeros(1, 2))), Returns(Named([torch.zeros(1, 5)])), \
        Returns((None, torch.zeros(1)))
    model = _Each(a, b, c)
    e = capture(model, torch.zeros(1, 1))
    assert e._output_shapes[a] == (7,) and e._output_shapes[b] == (5,)
    assert c not in e._output_shapes


def test_an_output_whose_class_claims_tuple_is_measured_by_first_element():
    class ClaimsTuple:
        __class__ = property(lambda self: tuple)

        def __getitem__(self, index):
            return (torch.zeros(1, 6),)[index]

    model = Returns(ClaimsTuple())
    assert capture(model, torch.zeros(1, 1))._output_shapes[model] == (6,)


def test_numpy_output_is_measured():
    model = Returns(np.zeros((1, 2, 3)))
    assert capture(model, torch.zeros(1, 4))._output_shapes[model] == (2, 3)


@pytest.mark.parametrize("model, message", [
    (Raises(RuntimeError("shape mismatch")),
     "Failed to capture shapes during forward pass: shape mismatch. Ensure the model can process the sample tensor."),
    (Raises(ValueError("bad value")), "Unexpected error during shape capture: bad value"),
    (Returns([torch.zeros(1)]), "Unexpected error during shape capture: 'list' object has no attribute 'shape'"),
    (Returns(()), "Unexpected error during shape capture: tuple index out of range"),
])
def test_failures_are_wrapped_with_cause_and_hooks_removed(model, message):
    with pytest.raises(RuntimeError) as info:
        capture(model, torch.zeros(1, 3))
    error = info.value
    assert type(error) is RuntimeError and str(error) == message
    assert error.__cause__ is not None and error.__context__ is error.__cause__
    assert error.__suppress_context__
    if isinstance(model, Raises):
        assert error.__cause__ is model.error
    assert hook_count(model) == 0


def test_hooks_removed_after_success():
    model = nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.ReLU()))
    capture(model, torch.zeros(1, 2))
    assert hook_count(model) == 0


def test_base_exceptions_propagate_unchanged():
    error = KeyboardInterrupt()
    model = Raises(error)
    with pytest.raises(KeyboardInterrupt) as info:
        capture(model, torch.zeros(1, 2))
    assert info.value is error and hook_count(model) == 0


def test_no_grad_and_training_mode():
    seen = []

    class Probe(nn.Module):
        def forward(self, x):
            seen.append(torch.is_grad_enabled())
            return x

    bn = nn.BatchNorm1d(3)
    model = nn.Sequential(Probe(), bn).train()
    capture(model, torch.ones(4, 3) * torch.arange(4.0)[:, None])
    assert seen == [False] and model.training and bn.training
    assert bn.num_batches_tracked.item() == 1 and bn.running_mean.sum() > 0


class _Handle:
    def __init__(self, log, fail=False):
        self.log, self.fail = log, fail

    def remove(self):
        self.log.append(self)
        if self.fail:
            raise OSError("cannot remove")


class _Hooked(nn.Module):
    """A module whose register_forward_hook hands out stand-in handles."""

    def __init__(self, log, fail_remove=False, fail_register=False):
        super().__init__()
        self.log, self.fail_remove, self.fail_register = log, fail_remove, fail_register
        self.hooks = []

    def register_forward_hook(self, hook):
        if self.fail_register:
            raise LookupError("no hooks here")
        self.hooks.append(hook)
        return _Handle(self.log, self.fail_remove)

    def forward(self, x):
        return x


class _Pair(nn.Module):
    def __init__(self, first, second):
        super().__init__()
        self.first, self.second = first, second

    def forward(self, x):
        return self.second(self.first(x))


def test_failing_remove_is_raised_and_later_handles_stay():
    log = []
    first, second = _Hooked(log, fail_remove=True), _Hooked(log)
    with pytest.raises(OSError, match="cannot remove"):
        capture(_Pair(first, second), torch.zeros(1, 2))
    assert len(log) == 1  # the second handle was never removed


def test_failing_remove_after_a_wrapped_error_chains_to_it():
    log = []
    model = _Pair(_Hooked(log, fail_remove=True), Raises(ValueError("v")))
    with pytest.raises(OSError) as info:
        capture(model, torch.zeros(1, 2))
    assert type(info.value.__context__) is RuntimeError
    assert isinstance(info.value.__context__.__cause__, ValueError)


def test_failing_registration_propagates_and_keeps_earlier_hooks():
    model = _Pair(nn.ReLU(), _Hooked([], fail_register=True))
    with pytest.raises(LookupError):
        capture(model, torch.zeros(1, 2))
    assert len(model._forward_hooks) == 1  # the model's own hook, registered first


def test_sample_without_numel_propagates():
    with pytest.raises(AttributeError, match="numel"):
        capture(nn.ReLU(), [1.0, 2.0])


def test_hook_is_a_closure_with_its_own_signature():
    module = _Hooked([])
    capture(module, torch.zeros(1, 2))
    (hook,) = module.hooks
    assert hook.__qualname__ == "NORLETExporter._capture_shapes.<locals>.hook"
    assert str(inspect.signature(hook)) == "(m: 'nn.Module', inp: 'Tuple[Any, ...]', out: 'Any') -> 'None'"
    with pytest.raises(TypeError, match="Argument 'inp' has incorrect type \\(expected tuple, got list\\)"):
        hook(module, [torch.zeros(1, 2)], None)


def test_hook_reads_the_tables_at_each_call():
    module = _Hooked([])
    exporter = ge.NORLETExporter()
    exporter._capture_shapes(module, torch.zeros(1, 2))
    (hook,) = module.hooks
    exporter._input_shapes, exporter._output_shapes = {}, {}
    assert hook(module, (torch.zeros(1, 9),), torch.zeros(1, 8)) is None
    assert exporter._input_shapes == {module: (9,)} and exporter._output_shapes == {module: (8,)}
