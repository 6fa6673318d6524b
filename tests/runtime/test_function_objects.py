"""The runtime's function objects must be indistinguishable from Python
functions in everything a caller can observe: signature, hints, defaults,
binding, argument errors, pickling and garbage collection."""
import gc
import inspect
import pickle
import subprocess
import sys
import typing
import weakref

import pytest
import torch

import norlet.bridge.graph_import as gi


# Python twins with the same qualified names, for comparing CPython's own texts.
class ChannelSplitModule:
    def __init__(self, split_sections: "Tuple[int, ...]", dim: "int" = 1):
        pass

    def forward(self, x: "torch.Tensor") -> "Tuple[torch.Tensor, ...]":
        pass


class SkipModule:
    def __init__(self, skip_type: "str" = "residual"):
        pass


@pytest.mark.parametrize("ours, twin", [
    (gi.ChannelSplitModule.__init__, ChannelSplitModule.__init__),
    (gi.ChannelSplitModule.forward, ChannelSplitModule.forward),
    (gi.SkipModule.__init__, SkipModule.__init__),
])
def test_signature_and_attributes_match_python(ours, twin):
    assert inspect.signature(ours) == inspect.signature(twin)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert ours.__name__ == twin.__name__
    assert ours.__qualname__ == twin.__qualname__
    assert ours.__module__ == "norlet.bridge.graph_import"
    assert ours.__annotations__ == twin.__annotations__
    assert ours.__defaults__ == twin.__defaults__
    assert ours.__kwdefaults__ is None
    assert ours.__globals__ is vars(gi)
    assert isinstance(ours.__dict__, dict)


def test_bound_method_signature_drops_self():
    m = gi.ChannelSplitModule((2,))
    assert str(inspect.signature(m.forward)) == "(x: 'torch.Tensor') -> 'Tuple[torch.Tensor, ...]'"
    assert str(inspect.signature(gi.ChannelSplitModule)) == "(split_sections: 'Tuple[int, ...]', dim: 'int' = 1)"
    assert m.forward.__func__ is gi.ChannelSplitModule.forward


def test_type_hints_resolve_in_module_namespace():
    hints = typing.get_type_hints(gi.ChannelSplitModule.forward)
    assert hints == {"x": torch.Tensor, "return": typing.Tuple[torch.Tensor, ...]}
    assert gi.ChannelSplitModule.__annotations__ == {"_is_multi_output": "bool"}
    assert typing.get_type_hints(gi.ChannelSplitModule)["_is_multi_output"] is bool


def _error(fn, *args, **kwargs):
    with pytest.raises(TypeError) as info:
        fn(*args, **kwargs)
    return str(info.value)


@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    (((1,), 1, 2), {}),
    (((1,),), {"split_sections": (1,)}),
    (((1,),), {"bogus": 1}),
    ((), {"dim": 1}),
    (((1,), 1, 2, 3), {"dim": 3}),
])
def test_argument_errors_are_cpythons(args, kwargs):
    self = object.__new__(gi.ChannelSplitModule)
    twin_self = object.__new__(ChannelSplitModule)
    assert _error(gi.ChannelSplitModule.__init__, self, *args, **kwargs) == \
        _error(ChannelSplitModule.__init__, twin_self, *args, **kwargs)


@pytest.mark.parametrize("value, expected", [
    ("x", "str"), (None, "NoneType"), ([1], "list"), (1 + 2j, "complex"),
])
def test_declared_int_refuses_non_numbers(value, expected):
    with pytest.raises(TypeError) as info:
        gi.ConcatModule(value)
    assert str(info.value) == (
        "Argument 'num_inputs' has incorrect type (expected int, got %s)" % expected)


@pytest.mark.parametrize("value, stored", [
    (2.7, 2), (True + 2, 3), (torch.tensor(5), 5), (__import__("numpy").float64(3.9), 3),
])
def test_declared_int_truncates_numbers(value, stored):
    m = gi.ConcatModule(value)
    assert m.num_inputs == stored and type(m.num_inputs) is int


class _OnlyInt:
    def __int__(self):
        return 1


class _OnlyIndex:
    def __index__(self):
        return 2


class _OnlyFloat:
    def __float__(self):
        return 0.75


@pytest.mark.parametrize("make", [
    lambda v: gi.NMSModule(v),
    lambda v: gi.NMSModule(0.25, v),
    lambda v: gi.NMSModule._nms_fallback(torch.zeros(1, 4), torch.zeros(1), v),
    lambda v: gi.SpikeFunction.forward(None, torch.ones(1), torch.ones(1), v),
])
@pytest.mark.parametrize("value", ["0.5", None, _OnlyInt(), 1j])
def test_declared_float_refuses_everything_but_real_numbers(make, value):
    with pytest.raises(TypeError) as info:
        make(value)
    assert str(info.value).endswith(
        "has incorrect type (expected float, got %s)" % type(value).__name__)


@pytest.mark.parametrize("value, stored", [(_OnlyIndex(), 2.0), (_OnlyFloat(), 0.75), (True, 1.0)])
def test_declared_float_takes_what_float_takes(value, stored):
    m = gi.NMSModule(value)
    assert m.score_threshold == stored and type(m.score_threshold) is float


def test_declared_exact_types_refuse_subclasses():
    class MyTuple(tuple):
        pass

    class MyStr(str):
        pass

    with pytest.raises(TypeError, match=r"expected tuple, got MyTuple"):
        gi.ChannelSplitModule(MyTuple((1,)))
    with pytest.raises(TypeError, match=r"expected str, got MyStr"):
        gi.SkipModule(MyStr("residual"))


def test_changed_defaults_take_effect_on_next_call():
    fn = gi.ChannelSplitModule.__init__
    saved = fn.__defaults__
    try:
        fn.__defaults__ = (3,)
        assert gi.ChannelSplitModule((1, 1, 1)).dim == 3
        assert str(inspect.signature(fn)).endswith("dim: 'int' = 3)")
        fn.__defaults__ = None
        with pytest.raises(TypeError, match="missing 1 required positional argument: 'dim'"):
            gi.ChannelSplitModule((1,))
        with pytest.raises(TypeError):
            fn.__defaults__ = [1]
    finally:
        fn.__defaults__ = saved
    assert gi.ChannelSplitModule((1,)).dim == 1


def test_function_pickles_by_reference_and_wraps_in_staticmethod():
    fn = gi.ChannelSplitModule.forward
    assert pickle.loads(pickle.dumps(fn)) is fn
    wrapped = staticmethod(fn)
    holder = type("Holder", (), {"f": wrapped})
    assert holder().f is fn


def test_function_attributes_are_writable_like_pythons():
    fn = gi.SkipModule.forward
    fn.custom = 1
    try:
        assert fn.__dict__["custom"] == 1
    finally:
        del fn.custom
    with pytest.raises(TypeError):
        fn.__name__ = 3


def test_functions_take_part_in_garbage_collection():
    # A cycle through a function's __dict__ must be collectable.
    cls = type(gi.SkipModule.forward)
    assert cls.__name__ == "function"
    m = gi.SkipModule()
    probe = weakref.ref(m)
    gi.SkipModule.forward.cycle_probe = m
    m.back = gi.SkipModule.forward
    del gi.SkipModule.forward.cycle_probe
    del m
    gc.collect()
    assert probe() is None


# Run in a child interpreter: it patches nn.Module and reads the interpreter's
# table of interned strings, which this process's other tests also fill. No
# name of a per-call function is spelled in the child's source, whose
# identifier-like constants the compiler would intern and so keep alive.
_PER_CALL_NAMES = """
import gc, inspect, sys
import torch, torch.nn as nn
import norlet.bridge.quantize as q

def still_interned(text):
    copy = "".join(list(text))          # a new object, not interned itself
    return sys.intern(copy) is not copy

made = []
real = nn.Module.register_forward_hook
def spy(self, hook, *args, **kwargs):
    made.append(hook.__qualname__)
    made.append(" ".join(inspect.signature(hook).parameters))
    return real(self, hook, *args, **kwargs)
nn.Module.register_forward_hook = spy
q._collect_statistics(nn.Sequential(nn.Linear(3, 2), nn.ReLU()), [torch.randn(2, 3)], q.QuantizationConfig())
q.quantize_aware_training(nn.Sequential(nn.Linear(3, 2)), q.QuantizationConfig())
nn.Module.register_forward_hook = real
gc.collect()
names = {part for text in made for part in text.replace(".", " ").split() if part != "<locals>"}
print(sorted(name for name in names if not still_interned(name)))
"""


# make_function takes the names of a function made at each call from the
# module's interned literals (nrt::intern), so they stay interned between calls.
def test_functions_made_per_call_leave_interned_strings_alone():
    # A def statement's names live in its code object, so calling the
    # enclosing function never touches the interned-string table. Ours must
    # also keep them: a name interned for each call and dropped after it
    # churns that table: it grows once by about a megabyte and is rebuilt
    # each time the dropped entries use up its free room (the hooks'
    # factories, make_hook and make_fq_hook, are referenced nowhere else).
    out = subprocess.run([sys.executable, "-c", _PER_CALL_NAMES], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"


def test_errors_propagate_unchanged():
    class Boom(Exception):
        pass

    err = Boom("x")

    class Bad:
        def __index__(self):
            raise err

    with pytest.raises(Boom) as info:
        gi.ConcatModule(Bad())
    assert info.value is err


def test_module_globals_are_read_at_call_time(monkeypatch):
    calls = []

    class FakeTorch:
        @staticmethod
        def split(x, sizes, dim):
            calls.append((sizes, dim))
            return "split"

    m = gi.ChannelSplitModule((2, 2))
    monkeypatch.setattr(gi, "torch", FakeTorch)
    assert m(torch.zeros(1, 4)) == "split"
    assert calls == [((2, 2), 1)]
    monkeypatch.delattr(gi, "torch")
    with pytest.raises(NameError, match="name 'torch' is not defined"):
        m(torch.zeros(1, 4))


def test_fast_module_attribute_read_respects_overrides():
    class Override(gi.ChannelSplitModule):
        def __getattr__(self, name):
            if name == "dim":
                return 0
            return super().__getattr__(name)

    class Prop(gi.ChannelSplitModule):
        @property
        def split_sections(self):
            return (1, 3)

    with pytest.raises(ValueError, match="must match input size along dim 1"):
        Override((2, 2))(torch.zeros(3, 5))  # dim comes from the instance dict, not __getattr__
    m = Override((2, 2))
    del m.__dict__["dim"]
    assert [c.shape for c in m(torch.zeros(4, 3))] == [(2, 3), (2, 3)]
    p = Prop.__new__(Prop)
    torch.nn.Module.__init__(p)
    p.dim = 1
    assert [c.shape[1] for c in p(torch.zeros(1, 4))] == [1, 3]
    b = gi.ChannelSplitModule((2, 2))
    del b.__dict__["dim"]
    b.register_buffer("dim", torch.tensor(1))
    assert len(b(torch.zeros(1, 4))) == 2
