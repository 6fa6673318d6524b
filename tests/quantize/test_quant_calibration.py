"""_collect_statistics: hooks on every named submodule, merged ranges,
percentile levels, and the hooks gone whether the passes succeed or fail."""
import collections
import inspect
import math
import types

import pytest
import torch
import torch.nn as nn

import norlet.bridge.quantize as q

CFG = q.QuantizationConfig()


class Sequence:
    """Stands in for a model: yields one output per call from a list."""

    def __init__(self, outputs):
        self.outputs = list(outputs)

    def __call__(self, x):
        return self.outputs.pop(0)


def test_without_data_hooks_come_and_go_and_nothing_runs(mlp, hooks_of):
    seen = []
    real = nn.Module.register_forward_hook

    def spy(self, hook):
        seen.append(hook)
        return real(self, hook)
    mlp.register_forward_hook = types.MethodType(spy, mlp)  # the root is never hooked
    for m in mlp:
        m.register_forward_hook = types.MethodType(spy, m)
    assert mlp.training
    assert q._collect_statistics(mlp, None, object()) == {}   # config is not read
    assert len(seen) == 3 and hooks_of(mlp) == {} and mlp.training


def test_empty_list_sets_eval_mode_and_runs_nothing(mlp, hooks_of):
    assert q._collect_statistics(mlp, [], CFG) == {} and not mlp.training and hooks_of(mlp) == {}


def test_records_every_submodule_but_never_the_root(mlp, batch, hooks_of):
    stats = q._collect_statistics(mlp, [batch], CFG)
    with torch.no_grad():
        h0 = mlp[0](batch)
        h1 = mlp[1](h0)
        h2 = mlp[2](h1)
    assert stats == {"0": {"min": float(h0.min()), "max": float(h0.max())},
                     "1": {"min": float(h1.min()), "max": float(h1.max())},
                     "2": {"min": float(h2.min()), "max": float(h2.max())}}
    assert all(list(v) == ["min", "max"] and all(type(x) is float for x in v.values()) for v in stats.values())
    assert hooks_of(mlp) == {}
    assert q._collect_statistics(nn.Linear(6, 2), [batch], CFG) == {}


def test_extremes_merge_over_inputs(emit):
    model = nn.Sequential(emit(lambda x: x))
    stats = q._collect_statistics(model, [torch.tensor([-1.0, 2.0]), torch.tensor([-3.0, 1.0]),
                                          torch.tensor([0.0])], CFG)
    assert stats == {"0": {"min": -3.0, "max": 2.0}}


class Twice(nn.Module):
    """One activation used at two places, registered after the linear layer."""

    def __init__(self):
        super().__init__()
        self.act = nn.Identity()
        self.lin = nn.Linear(2, 2)

    def forward(self, x):
        return self.act(self.lin(self.act(x)))


def test_a_module_called_twice_merges_and_entries_follow_first_record():
    model = Twice()
    x = torch.tensor([[-5.0, 4.0]])
    stats = q._collect_statistics(model, [x], CFG)
    with torch.no_grad():
        y = model.lin(x)
    assert list(stats) == ["act", "lin"]   # not module order
    assert stats["act"] == {"min": min(-5.0, float(y.min())), "max": max(4.0, float(y.max()))}


def test_tuple_outputs_are_measured_on_their_first_element_and_non_tensors_ignored(emit):
    Pair = collections.namedtuple("Pair", "spikes mem")
    outputs = iter([Pair(torch.tensor([0.0, 1.0]), torch.tensor([-9.0, 9.0])), (torch.tensor([3.0]), None)])
    model = nn.Sequential(emit(lambda x: next(outputs)), emit(lambda x: None), emit(lambda x: {"a": x}),
                          emit(lambda x: (None, torch.ones(1))))
    stats = q._collect_statistics(model, [torch.zeros(1), torch.zeros(1)], CFG)
    assert stats == {"0": {"min": 0.0, "max": 3.0}}


def test_an_output_whose_class_claims_tuple_is_measured_on_its_first_element(emit, claims_tuple):
    model = nn.Sequential(emit(lambda x: claims_tuple(torch.tensor([-2.0, 5.0]), "tail")))
    assert q._collect_statistics(model, [torch.zeros(1)], CFG) == {"0": {"min": -2.0, "max": 5.0}}


@pytest.mark.parametrize("method", ["minmax", "entropy", "PERCENTILE", None])
def test_any_method_but_percentile_means_minmax(method, mlp, batch):
    cfg = q.QuantizationConfig(calibration_method=method, percentile="never read")
    assert q._collect_statistics(mlp, [batch], cfg) == q._collect_statistics(mlp, [batch], CFG)


def test_percentile_levels_and_statistics(monkeypatch, emit):
    levels = []

    def quantile(t, level):
        levels.append((t.dtype, level))
        return torch.quantile(t, level)
    monkeypatch.setattr(q, "torch", types.SimpleNamespace(Tensor=torch.Tensor, no_grad=torch.no_grad,
                                                          quantile=quantile))
    data = [torch.arange(10001, dtype=torch.float64).reshape(1, -1), torch.tensor([[5.0, 20000.0]])]
    model = nn.Sequential(emit(lambda x: x))
    stats = q._collect_statistics(model, data, q.QuantizationConfig(calibration_method="percentile"))
    assert [lv for _, lv in levels] == [0.00010000000000005117, 0.9998999999999999] * 2
    assert all(dtype == torch.float32 for dtype, _ in levels)   # flat.float()
    first_low = float(torch.quantile(data[0].flatten().float(), 0.00010000000000005117))
    second_high = float(torch.quantile(data[1].flatten(), 0.9998999999999999))
    assert stats == {"0": {"min": first_low, "max": second_high}}


def test_percentile_100_equals_minmax(mlp, batch):
    cfg = q.QuantizationConfig(calibration_method="percentile", percentile=100)
    assert q._collect_statistics(mlp, [batch], cfg) == q._collect_statistics(mlp, [batch], CFG)


def test_nan_of_a_first_call_stays_and_a_later_nan_is_ignored(emit):
    model = nn.Sequential(emit(lambda x: x), emit(lambda x: x + 1))
    stats = q._collect_statistics(model, [torch.tensor([1.0, 2.0]), torch.tensor([float("nan"), 5.0])], CFG)
    assert stats == {"0": {"min": 1.0, "max": 2.0}, "1": {"min": 2.0, "max": 3.0}}   # torch's min/max give NaN
    stats = q._collect_statistics(model, [torch.tensor([float("nan")]), torch.tensor([-4.0, 7.0])], CFG)
    assert all(math.isnan(v) for entry in stats.values() for v in entry.values())


def test_hooks_have_python_names_and_check_their_input(emit):
    got = {}

    class Peek(nn.Module):
        def forward(self, x):
            got.update(self._forward_hooks)
            return x
    model = nn.Sequential(Peek())
    stats = q._collect_statistics(model, [torch.ones(1)], CFG)
    (hook,) = got.values()
    assert hook.__qualname__ == "_collect_statistics.<locals>.make_hook.<locals>.hook"
    assert hook.__name__ == "hook" and hook.__module__ == "norlet.bridge.quantize"
    assert hook.__annotations__ == {"module": "nn.Module", "inp": "Tuple[Any, ...]", "out": "Any", "return": "None"}
    assert str(inspect.signature(hook)) == "(module: 'nn.Module', inp: 'Tuple[Any, ...]', out: 'Any') -> 'None'"
    # A hook keeps writing into its own call's dictionary.
    assert hook(None, (), torch.tensor([-8.0])) is None and stats["0"] == {"min": -8.0, "max": 1.0}
    with pytest.raises(TypeError, match=r"^Argument 'inp' has incorrect type \(expected tuple, got list\)$"):
        hook(None, [], torch.ones(1))
    # The caller owns the dictionary now; the hook compares with what it finds.
    stats["0"]["max"] = "text"
    with pytest.raises(TypeError, match="'>' not supported between instances of 'float' and 'str'"):
        hook(None, (), torch.tensor([0.0]))
    stats["0"] = None
    with pytest.raises(TypeError, match="'NoneType' object is not subscriptable"):
        hook(None, (), torch.tensor([0.0]))
    with pytest.raises(IndexError, match="tuple index out of range"):
        hook(None, (), ())


def test_calibration_data_must_be_a_list_before_any_hook(mlp, hooks_of):
    mlp.register_forward_hook = lambda hook: pytest.fail("registered")
    with pytest.raises(TypeError, match=r"Argument 'calibration_data' has incorrect type \(expected list, got tuple\)"):
        q._collect_statistics(mlp, (torch.ones(6),), CFG)


def test_tuple_elements_are_passed_whole(emit):
    seen = []

    class Model(nn.Module):
        def __init__(self):
            super().__init__()
            self.a = nn.Identity()

        def forward(self, x):
            seen.append(x)
            return self.a(x[0])
    element = (torch.ones(1), torch.zeros(1))
    q._collect_statistics(Model(), [element], CFG)
    assert seen == [element] and seen[0] is element


def test_a_failing_forward_pass_removes_the_hooks_and_keeps_the_exception(mlp, batch, hooks_of):
    error = RuntimeError("second input failed")
    data = [batch, "not a tensor"]

    class Failing(nn.Sequential):
        def forward(self, x):
            if isinstance(x, str):
                raise error
            return super().forward(x)
    model = Failing(*mlp)
    with pytest.raises(RuntimeError) as info:
        q._collect_statistics(model, data, CFG)
    assert info.value is error
    assert hooks_of(model) == {} and not model.training
    assert torch.is_grad_enabled()


def test_a_failing_hook_removes_the_hooks_too(mlp, batch, hooks_of):
    with pytest.raises(RuntimeError, match="q must be in the range"):
        q._collect_statistics(mlp, [batch], q.QuantizationConfig(calibration_method="percentile", percentile=150))
    assert hooks_of(mlp) == {}
    mlp(batch)   # nothing left to run


@pytest.mark.parametrize("fails", [True, False])
def test_a_failing_hook_removal_is_raised_as_a_finally_clause_raises_it(emit, fails):
    error = RuntimeError("pass failed")

    def forward(x):
        if fails:
            raise error
        return x

    class Handle:
        def remove(self):
            raise KeyError("remove failed")
    model = nn.Sequential(emit(forward))
    model[0].register_forward_hook = lambda hook: Handle()
    with pytest.raises(KeyError) as info:
        q._collect_statistics(model, [torch.ones(1)], CFG)
    # Raised while the failed pass is being handled, so that pass is its context.
    assert info.value.__context__ is (error if fails else None)


@pytest.mark.parametrize("items, error, message", [
    ([("", None), ("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
    ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
    ([5], TypeError, "cannot unpack non-iterable int object"),
    ([(3, nn.ReLU())], TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
])
def test_named_modules_items_must_be_name_module_pairs(items, error, message):
    model = types.SimpleNamespace(named_modules=lambda: iter(items))
    with pytest.raises(error) as info:
        q._collect_statistics(model, None, CFG)
    assert str(info.value) == message
