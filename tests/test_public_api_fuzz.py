"""Whatever objects a caller passes, the extension modules answer with Python
exceptions, never with a crash of the interpreter or an internal error: every
public function, constructor and method is called with arbitrary arguments.
A crash ends the test run, so it cannot go unnoticed."""
import inspect
import warnings

import numpy as np
import pytest
import torch
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import norlet.bridge.graph_export as ge
import norlet.bridge.graph_import as gi
import norlet.bridge.quantize as qz
from norlet import ir

MODULES = [gi, ge, qz]


class Evil:
    """Every protocol it is asked for raises."""

    def _fail(self, *args, **kwargs):
        raise RuntimeError("evil")

    __int__ = __index__ = __float__ = __bool__ = __len__ = __iter__ = _fail
    __getitem__ = __call__ = __lt__ = __le__ = __gt__ = __ge__ = __add__ = __mul__ = _fail

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        raise RuntimeError("evil " + name)

    def __repr__(self):
        return "Evil()"


def _arrays():
    dtypes = st.sampled_from([np.float32, np.float64, np.int64, np.int8, np.bool_, np.float16])
    shapes = st.lists(st.integers(0, 3), min_size=0, max_size=4).map(tuple)
    return st.builds(lambda d, s: (np.arange(int(np.prod(s))) % 5 - 2).astype(d).reshape(s), dtypes, shapes)


def _tensors():
    return _arrays().map(lambda a: torch.from_numpy(a.astype(np.float32) if a.dtype == np.float16 else a))


SCALARS = st.one_of(
    st.none(), st.booleans(), st.integers(-3, 12), st.integers(), st.floats(allow_nan=True),
    st.text(max_size=5), st.binary(max_size=3), st.just(object()), st.just(Evil()),
    st.just(float("nan")), st.just(torch.nn.Linear(2, 2)), st.just(torch.nn.Module),
    st.just(ir.Affine(weight=np.ones((2, 2)), bias=None)), st.just(ir.Graph(nodes={"x": 1}, edges=[(1, 2)])),
)
VALUES = st.recursive(
    st.one_of(SCALARS, _arrays(), _tensors()),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.lists(inner, max_size=3).map(tuple),
                            st.dictionaries(st.text(max_size=3), inner, max_size=2)),
    max_leaves=4,
)


def _public_callables():
    found = []
    for module in MODULES:
        for name, obj in vars(module).items():
            if getattr(obj, "__module__", None) != module.__name__ or not callable(obj):
                continue
            found.append(("%s.%s" % (module.__name__.rsplit(".", 1)[-1], name), obj))
            if isinstance(obj, type):
                for attr, member in vars(obj).items():
                    func = member.__func__ if isinstance(member, staticmethod) else member
                    if attr.startswith("__") and attr != "__init__":
                        continue
                    if callable(func) and not isinstance(func, type):
                        found.append(("%s.%s.%s" % (module.__name__.rsplit(".", 1)[-1], name, attr),
                                      getattr(obj, attr)))
    return found


CALLABLES = _public_callables()


def _arity(fn):
    try:
        return len(inspect.signature(fn).parameters) + 1
    except (TypeError, ValueError):
        return 4


def test_every_module_has_public_callables():
    for module in MODULES:
        assert any(name.startswith(module.__name__.rsplit(".", 1)[-1] + ".") for name, _ in CALLABLES)


@pytest.mark.parametrize("name, fn", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_arbitrary_arguments_raise_only_python_exceptions(name, fn):
    arity = _arity(fn)

    @settings(max_examples=40, deadline=None, derandomize=True,
              suppress_health_check=list(HealthCheck))
    @given(st.lists(VALUES, min_size=0, max_size=arity),
           st.dictionaries(st.sampled_from(["x", "dim", "mem", "custom_map", "config", "stride"]),
                           VALUES, max_size=1))
    def call(args, kwargs):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                fn(*args, **kwargs)
            except SystemError as e:
                # Our C++ layer reports its own faults (a C++ exception, an
                # error return without an exception) as SystemError.
                raise AssertionError("internal error from %s: %r" % (name, e))
            except Exception:
                pass  # any other Python exception is a fine answer; a crash is not

    call()
