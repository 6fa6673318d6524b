"""The runtime layer on its own, through _nrt_selftest (a module built on the
runtime alone), so that it runs on every interpreter we target, torch or not.

Each function of the module has a Python twin here with the same qualified
name; the tests compare what a caller can observe of the two. Runs under
pytest where the interpreter has it, else as a script:
    PYTHONPATH=<build>/selftest python3.X selftest_runtime.py
(scripts/test_interpreters.sh, `make test-interpreters`, does both.)
"""
import copy
import inspect
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import traceback

import _nrt_selftest as nrt

# Run as a script, it uses its own runner (at the end) whether pytest exists or not.
if __name__ != "__main__":
    import pytest
    parametrize = pytest.mark.parametrize
    raises = pytest.raises
    skip = pytest.skip
else:
    # The part of pytest these tests use, for interpreters without it.
    def parametrize(names, cases):
        def mark(fn):
            fn.cases = (len(names.split(",")), list(cases))
            return fn
        return mark

    class raises:
        def __init__(self, expected):
            self.expected = expected
            self.value = None

        def __enter__(self):
            return self

        def __exit__(self, exc_type, value, tb):
            if exc_type is None:
                raise AssertionError(f"DID NOT RAISE {self.expected}")
            if not issubclass(exc_type, self.expected):
                return False
            self.value = value
            return True

    class Skipped(Exception):
        pass

    def skip(reason):
        raise Skipped(reason)


# --- Python twins ----------------------------------------------------------------

def kinds(i: "int", f: "float" = 0.5, b: "bool" = False, s: "str" = "text", t: "Tuple[int, int]" = (1, 2),
          l: "Optional[list]" = None, d: "Optional[dict]" = None, *, o: "Optional[int]" = None) -> "tuple":
    """Arguments converted by their declared kinds."""
    return (int(i), float(f), bool(b), s, t, l, d, o)


def arity(a, b=2, *, c, d="x"):
    return a, b, c, d


def make_adder(n: "int"):
    def add(x: "int") -> "int":
        return n + x
    return add


class Point:
    """A point in the plane."""
    dims: "int" = 2

    def __init__(self, x: "float", y: "float" = 0.0):
        super().__init__()
        self.x = float(x)
        self.y = float(y)

    def norm2(self) -> "float":
        """Squared length."""
        return self.x * self.x + self.y * self.y

    @staticmethod
    def origin() -> "Point":
        return Point(0.0, 0.0)


def run_try_finally(body, cleanup):
    try:
        body()
    finally:
        cleanup()


def run_try_except(body, exc_type, handler):
    try:
        return body()
    except exc_type as e:
        return handler(e)


def run_with(manager, body):
    with manager:
        return body()


TWINS = sys.modules[__name__]
# Attributes every function has on this interpreter (__type_params__ from 3.12 on).
FUNCTION_ATTRS = ("__name__", "__qualname__", "__doc__", "__annotations__", "__defaults__", "__kwdefaults__") + (
    ("__type_params__",) if hasattr(arity, "__type_params__") else ())


def outcome(fn, *args, **kwargs):
    """What a call gives: its result, or the type and text of its error."""
    try:
        return "returned", fn(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)


# --- functions -------------------------------------------------------------------

FUNCTION_PAIRS = [
    lambda ns: ns.kinds,
    lambda ns: ns.arity,
    lambda ns: ns.make_adder,
    lambda ns: ns.make_adder(1),
    lambda ns: ns.Point.__init__,
    lambda ns: ns.Point.norm2,
    lambda ns: ns.Point.origin,
    lambda ns: ns.Point(1.0).norm2,
    lambda ns: ns.run_with,
]


@parametrize("get", FUNCTION_PAIRS)
def test_function_attributes_and_signature_match_python(get):
    ours, twin = get(nrt), get(TWINS)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    assert inspect.signature(ours) == inspect.signature(twin)
    for attr in FUNCTION_ATTRS:
        assert getattr(ours, attr) == getattr(twin, attr), attr
    assert ours.__module__ == "_nrt_selftest"


def test_signature_text():
    assert str(inspect.signature(nrt.kinds)) == (
        "(i: 'int', f: 'float' = 0.5, b: 'bool' = False, s: 'str' = 'text', t: 'Tuple[int, int]' = (1, 2), "
        "l: 'Optional[list]' = None, d: 'Optional[dict]' = None, *, o: 'Optional[int]' = None) -> 'tuple'")
    assert str(inspect.signature(nrt.Point)) == "(x: 'float', y: 'float' = 0.0)"
    assert nrt.kinds.__defaults__ == (0.5, False, "text", (1, 2), None, None)
    assert nrt.kinds.__kwdefaults__ == {"o": None}
    assert nrt.kinds.__globals__ is vars(nrt)


DEFAULT_CHANGES = [
    ((20,), {"c": 30, "d": "y"}),
    ((10, 20), None),
    (None, {"c": 1}),
    ((), {}),
]
ARITY_CALLS = [((), {}), ((1,), {}), ((1,), {"c": 3}), ((1, 2), {"c": 3, "d": 4}), ((), {"a": 1, "c": 3})]


@parametrize("defaults, kwdefaults", DEFAULT_CHANGES)
def test_changed_defaults_take_effect_as_in_python(defaults, kwdefaults):
    saved = nrt.arity.__defaults__, nrt.arity.__kwdefaults__
    try:
        for fn in (nrt.arity, arity):
            fn.__defaults__ = defaults
            fn.__kwdefaults__ = kwdefaults
        assert nrt.arity.__defaults__ == arity.__defaults__
        assert nrt.arity.__kwdefaults__ == arity.__kwdefaults__
        assert str(inspect.signature(nrt.arity)) == str(inspect.signature(arity))
        for args, kwargs in ARITY_CALLS:
            assert outcome(nrt.arity, *args, **kwargs) == outcome(arity, *args, **kwargs), (args, kwargs)
    finally:
        nrt.arity.__defaults__, nrt.arity.__kwdefaults__ = saved
        arity.__defaults__, arity.__kwdefaults__ = (2,), {"d": "x"}


def test_changed_defaults_of_a_typed_function():
    saved = nrt.kinds.__defaults__, nrt.kinds.__kwdefaults__
    try:
        nrt.kinds.__defaults__ = (2.5, True, "new", (3, 4), [1], {})
        nrt.kinds.__kwdefaults__ = {"o": 9}
        assert nrt.kinds(1) == (1, 2.5, True, "new", (3, 4), [1], {}, 9)
        assert "s: 'str' = 'new'" in str(inspect.signature(nrt.kinds))
    finally:
        nrt.kinds.__defaults__, nrt.kinds.__kwdefaults__ = saved
    assert nrt.kinds(1) == (1, 0.5, False, "text", (1, 2), None, None, None)


SETTABLE = ("__defaults__", "__kwdefaults__", "__type_params__")


@parametrize("value", [[1], 1, "x"])
def test_setters_refuse_what_python_refuses(value):
    for attr in (name for name in SETTABLE if name in FUNCTION_ATTRS):
        with raises(TypeError) as ours:
            setattr(nrt.arity, attr, value)
        with raises(TypeError) as twin:
            setattr(arity, attr, value)
        assert str(ours.value) == str(twin.value)
    assert nrt.arity.__defaults__ == (2,)


def test_type_params_exist_as_in_python():
    assert hasattr(nrt.arity, "__type_params__") == hasattr(arity, "__type_params__")


def test_type_params_as_in_python():
    if "__type_params__" not in FUNCTION_ATTRS:
        skip("functions have __type_params__ from Python 3.12 on")
    for fn in (nrt.arity, arity):
        fn.__type_params__ = ("T",)
    try:
        assert nrt.arity.__type_params__ == arity.__type_params__ == ("T",)
        for fn in (nrt.arity, arity):
            with raises(TypeError):
                del fn.__type_params__
    finally:
        nrt.arity.__type_params__ = arity.__type_params__ = ()


ARGUMENT_ERRORS = [
    (lambda ns: ns.arity, (), {}),
    (lambda ns: ns.arity, (1,), {}),
    (lambda ns: ns.arity, (1, 2, 3), {}),
    (lambda ns: ns.arity, (1, 2, 3), {"c": 1}),
    (lambda ns: ns.arity, (1, 2, 3), {"c": 1, "d": 2}),
    (lambda ns: ns.arity, (1,), {"c": 1, "zzz": 2}),
    (lambda ns: ns.arity, (1,), {"c": 1, "cc": 2}),     # close to a parameter's name
    (lambda ns: ns.arity, (1,), {"a": 1, "c": 2}),
    (lambda ns: ns.arity, (), {"b": 1, "d": 2}),
    (lambda ns: ns.kinds, (), {}),
    (lambda ns: ns.kinds, (1, 2, 3, 4, 5, 6, 7, 8), {}),
    (lambda ns: ns.kinds, (1,), {"ii": 2}),
    (lambda ns: ns.Point, (), {}),
    (lambda ns: ns.Point, (1, 2, 3), {}),
    (lambda ns: ns.Point, (1,), {"slf": 2}),        # close to "self"
    (lambda ns: ns.Point(1.0).norm2, (1,), {}),
    (lambda ns: ns.Point.norm2, (), {}),
    (lambda ns: ns.Point.origin, (1,), {}),
    (lambda ns: ns.make_adder(1), (), {}),
    (lambda ns: ns.make_adder(1), (1, 2), {}),
]


@parametrize("get, args, kwargs", ARGUMENT_ERRORS)
def test_argument_errors_match_python(get, args, kwargs):
    ours = outcome(get(nrt), *args, **kwargs)
    assert ours[0] is TypeError, ours
    assert ours == outcome(get(TWINS), *args, **kwargs)


class StrSub(str):
    pass


class OnlyInt:
    def __int__(self):
        return 3


class OnlyFloat:
    def __float__(self):
        return 4.75


class OnlyIndex:
    def __index__(self):
        return 6


KIND_ERRORS = [
    ({"i": "1"}, "Argument 'i' has incorrect type (expected int, got str)"),
    ({"i": None}, "Argument 'i' has incorrect type (expected int, got NoneType)"),
    ({"i": [1]}, "Argument 'i' has incorrect type (expected int, got list)"),
    ({"i": 1, "f": "0.5"}, "Argument 'f' has incorrect type (expected float, got str)"),
    ({"i": 1, "f": OnlyInt()}, "Argument 'f' has incorrect type (expected float, got OnlyInt)"),
    ({"i": 1, "s": b"x"}, "Argument 's' has incorrect type (expected str, got bytes)"),
    ({"i": 1, "s": StrSub("x")}, "Argument 's' has incorrect type (expected str, got StrSub)"),
    ({"i": 1, "s": None}, "Argument 's' has incorrect type (expected str, got NoneType)"),
    ({"i": 1, "t": [1, 2]}, "Argument 't' has incorrect type (expected tuple, got list)"),
    ({"i": 1, "l": (1,)}, "Argument 'l' has incorrect type (expected list, got tuple)"),
    ({"i": 1, "d": []}, "Argument 'd' has incorrect type (expected dict, got list)"),
    ({"i": 1, "o": "x"}, "Argument 'o' has incorrect type (expected int, got str)"),
    # The first wrong argument in parameter order is the one reported.
    ({"i": 1, "o": "x", "s": 1}, "Argument 's' has incorrect type (expected str, got int)"),
]


@parametrize("kwargs, text", KIND_ERRORS)
def test_declared_kind_errors(kwargs, text):
    assert outcome(nrt.kinds, **kwargs) == (TypeError, text)


class IntSub(int):
    pass


CONVERSIONS = [
    ({"i": 3.9}, 0, 3),
    ({"i": -3.9}, 0, -3),
    ({"i": True}, 0, 1),
    ({"i": IntSub(5)}, 0, 5),
    ({"i": OnlyInt()}, 0, 3),
    ({"i": OnlyFloat()}, 0, 4),
    ({"i": OnlyIndex()}, 0, 6),
    ({"i": 1, "f": 2}, 1, 2.0),
    ({"i": 1, "f": OnlyIndex()}, 1, 6.0),
    ({"i": 1, "f": OnlyFloat()}, 1, 4.75),
    ({"i": 1, "b": []}, 2, False),
    ({"i": 1, "b": "no"}, 2, True),
    ({"i": 1, "l": None}, 5, None),
    ({"i": 1, "o": 2.5}, 7, 2),
]


@parametrize("kwargs, index, expected", CONVERSIONS)
def test_declared_kind_conversions(kwargs, index, expected):
    value = nrt.kinds(**kwargs)[index]
    assert value == expected
    assert type(value) is type(expected)


def test_errors_from_conversion_hooks_pass_unchanged():
    error = RuntimeError("from __bool__")

    class Bad:
        def __bool__(self):
            raise error

    with raises(RuntimeError) as info:
        nrt.kinds(1, b=Bad())
    assert info.value is error


def test_closures_keep_their_own_values():
    add3, add5 = nrt.make_adder(3), nrt.make_adder(5)
    assert (add3(4), add5(4)) == (7, 9)
    assert add3.__qualname__ == "make_adder.<locals>.add"
    assert add3 is not add5
    assert outcome(add3, "x") == (TypeError, "Argument 'x' has incorrect type (expected int, got str)")


@parametrize("get", [
    lambda ns: ns.kinds,
    lambda ns: ns.Point,
    lambda ns: ns.Point.__init__,
    lambda ns: ns.Point.norm2,
    lambda ns: ns.Point.origin,
])
def test_pickled_by_qualified_name(get):
    ours = get(nrt)
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(ours, protocol)) is ours, protocol
    assert copy.deepcopy(ours) is ours


def test_local_function_is_not_picklable_as_in_python():
    ours = outcome(pickle.dumps, nrt.make_adder(1))
    assert ours == outcome(pickle.dumps, make_adder(1))
    assert ours[0] != "returned"


# --- classes ---------------------------------------------------------------------

def test_class_built_as_a_class_statement_builds_it():
    cls = nrt.Point
    assert type(cls) is type
    assert cls.__mro__ == (cls, object)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == ("Point", "Point", "_nrt_selftest")
    assert cls.__doc__ == Point.__doc__
    assert cls.__annotations__ == Point.__annotations__ == {"dims": "int"}
    assert cls.dims == 2
    # The namespace is filled in the order of the class body.
    own = [name for name in vars(cls) if name in ("dims", "__init__", "norm2", "origin")]
    assert own == [name for name in vars(Point) if name in ("dims", "__init__", "norm2", "origin")]
    assert isinstance(inspect.getattr_static(cls, "origin"), staticmethod)
    assert "__dict__" in vars(cls) and "__weakref__" in vars(cls)


def test_instances_methods_and_static_method():
    p = nrt.Point(3, 4)
    assert (p.x, p.y, type(p.x)) == (3.0, 4.0, float)
    assert p.norm2() == 25.0
    assert nrt.Point(2).y == 0.0
    for origin in (nrt.Point.origin(), p.origin()):
        assert type(origin) is nrt.Point and (origin.x, origin.y) == (0.0, 0.0)
    p.z = 1
    assert vars(p) == {"x": 3.0, "y": 4.0, "z": 1}


def test_super_in_a_method_follows_the_subclass_mro():
    log = []

    def make(point):
        class Mixin:
            def __init__(self):
                log.append("mixin")
                super().__init__()

        class Derived(point, Mixin):
            def __init__(self, x):
                super().__init__(x, 1.0)

        return Derived

    ours, twin = make(nrt.Point)(2.0), make(Point)(2.0)
    assert log == ["mixin", "mixin"]
    assert ours.norm2() == twin.norm2() == 5.0


# --- statements: each scenario runs against the runtime and its Python twin ---------

def statement_pair(name):
    return [getattr(nrt, name), getattr(TWINS, name)]


class Recorder:
    def __init__(self):
        self.events = []

    def call(self, name, result=None, error=None):
        def fn(*args):
            self.events.append((name, sys.exception()))
            if error is not None:
                raise error
            return result
        return fn


def frames(error):
    return [frame.name for frame in traceback.extract_tb(error.__traceback__)]


@parametrize("run", statement_pair("run_try_finally"))
def test_try_finally(run):
    rec = Recorder()
    assert run(rec.call("body"), rec.call("cleanup")) is None
    assert rec.events == [("body", None), ("cleanup", None)]

    # An error in the body: cleanup runs while it is being handled, and the
    # very exception leaves with its traceback.
    rec, error = Recorder(), ValueError("body")
    with raises(ValueError) as info:
        run(rec.call("body", error=error), rec.call("cleanup"))
    assert info.value is error and error.__context__ is None
    assert rec.events == [("body", None), ("cleanup", error)]
    assert frames(error)[-1] == "fn"

    # An error in the cleanup gets the body's error as its context.
    rec, second = Recorder(), KeyError("cleanup")
    with raises(KeyError) as info:
        run(rec.call("body", error=error), rec.call("cleanup", error=second))
    assert info.value is second and second.__context__ is error
    assert sys.exception() is None


@parametrize("run", statement_pair("run_try_except"))
def test_try_except(run):
    rec = Recorder()
    assert run(rec.call("body", result=1), ValueError, rec.call("handler")) == 1
    assert rec.events == [("body", None)]

    for exc_type in (KeyError, LookupError, (ValueError, KeyError)):
        rec, error, seen = Recorder(), KeyError("k"), []
        assert run(rec.call("body", error=error), exc_type, lambda e: seen.append((e, sys.exception())) or 2) == 2
        assert seen == [(error, error)]
    assert sys.exception() is None

    # Another type passes through unchanged.
    error = ValueError("v")
    with raises(ValueError) as info:
        run(Recorder().call("body", error=error), KeyError, Recorder().call("handler"))
    assert info.value is error and frames(error)[-1] == "fn"

    # An error in the handler has the handled one as context.
    second = RuntimeError("handler")
    with raises(RuntimeError) as info:
        run(Recorder().call("body", error=error), ValueError, Recorder().call("handler", error=second))
    assert info.value is second and second.__context__ is error


class Manager:
    def __init__(self, suppress=None, error=None):
        self.suppress, self.error, self.events = suppress, error, []

    def __enter__(self):
        self.events.append("enter")
        return self

    def __exit__(self, exc_type, value, tb):
        self.events.append(("exit", exc_type, value, tb is (value.__traceback__ if value else None),
                            sys.exception()))
        if self.error is not None:
            raise self.error
        return self.suppress


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@parametrize("run", statement_pair("run_with"))
def test_with_block(run):
    m = Manager()
    assert run(m, lambda: m.events.append("body") or 5) == 5
    assert m.events == ["enter", "body", ("exit", None, None, True, None)]

    error = ValueError("body")
    m = Manager()
    with raises(ValueError) as info:
        run(m, Recorder().call("body", error=error))
    assert info.value is error and frames(error)[-1] == "fn"
    assert m.events == ["enter", ("exit", ValueError, error, True, error)]

    for suppress in (True, 1, Truth(True)):
        assert run(Manager(suppress=suppress), Recorder().call("body", error=error)) is None
    for keep in (False, 0, Truth(False)):
        with raises(ValueError):
            run(Manager(suppress=keep), Recorder().call("body", error=error))

    second = KeyError("exit")
    with raises(KeyError) as info:
        run(Manager(error=second), Recorder().call("body", error=error))
    assert info.value is second and second.__context__ is error


@parametrize("run", statement_pair("run_with"))
def test_with_block_truth_of_exit_result_fails(run):
    error, second = ValueError("body"), ZeroDivisionError("truth")
    with raises(ZeroDivisionError) as info:
        run(Manager(suppress=Truth(second)), Recorder().call("body", error=error))
    assert info.value is second and second.__context__ is error


class OnlyEnter:
    def __enter__(self):
        return self


def instance_manager():
    m = OnlyEnter()
    m.__exit__ = lambda *args: None   # on the instance: not a context manager
    return m


@parametrize("manager", [lambda: 1, OnlyEnter, instance_manager])
def test_not_a_context_manager(manager):
    ours = outcome(nrt.run_with, manager(), lambda: None)
    assert ours[0] is TypeError
    assert ours == outcome(run_with, manager(), lambda: None)


# --- user code that rebinds the defaults while a call binds its arguments ----------

REBIND_DEFAULTS = """
import gc
import _nrt_selftest as m
# Defaults made of fresh objects, so that dropping the tuple frees them.
m.kinds.__defaults__ = (0.5, False, "te" + "xt" * {k}, (1, 2000 + {k}), [1], {{"k": 1}})
m.kinds.__kwdefaults__ = {{"o": 1000 + {k}}}
class Hook:
    def rebind(self):
        m.kinds.{attr} = {new}
        gc.collect()
    def __index__(self):
        self.rebind()
        return 7
    def __float__(self):
        self.rebind()
        return 0.25
    def __bool__(self):
        self.rebind()
        return True
print(m.kinds({args}))
print(m.kinds.{attr})
"""


@parametrize("attr, new, args", [
    ("__defaults__", "None", "1, Hook()"),
    ("__defaults__", "()", "1, 0.5, Hook()"),
    ("__defaults__", "('x',)", "Hook()"),
    ("__kwdefaults__", "None", "1, Hook()"),
    ("__kwdefaults__", "{'o': 'x'}", "1, 0.5, Hook()"),
])
def test_rebinding_defaults_during_conversion_does_not_crash(attr, new, args):
    k = 3
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nrt.__file__))
    code = REBIND_DEFAULTS.format(k=k, attr=attr, new=new, args=args)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    first, second = done.stdout.splitlines()
    call = eval(first)
    # The call used the defaults in force at its start ...
    assert call[3:] == ("te" + "xt" * k, (1, 2000 + k), [1], {"k": 1}, 1000 + k)
    # ... and the rebinding took effect for later calls.
    assert second == repr(eval(new))


# --- the limits of argument binding -------------------------------------------------

def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(nrt.__file__))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True, text=True,
                          timeout=120)


def test_argument_index_within_the_parameters():
    assert nrt.argument_at(0) == 0
    assert nrt.argument_at(1, "v") == "v"


@parametrize("index", [2, 3, -1])
def test_argument_index_past_the_parameters_stops_the_process(index):
    done = run_child(f"import _nrt_selftest as m; m.argument_at({index}); print('read')")
    assert done.returncode == -signal.SIGABRT, (done.returncode, done.stderr)
    assert done.stdout == ""
    assert "argument_at() reads argument index" in done.stderr
    assert "past its 2 bound arguments" in done.stderr


def test_a_spec_wider_than_a_call_can_bind_is_refused_when_made():
    with raises(SystemError) as info:
        nrt.make_too_wide()
    assert str(info.value) == "too_wide() declares more parameters than a call can bind"


# --- load-time values -------------------------------------------------------------------

# A second instance of the module, loaded while the builtins it keeps are
# stand-ins of our own, whose references can be counted (the real ones are
# immortal from 3.12 on). The runtime keeps super and staticmethod, the
# module its own object.
LOAD_TIME_VALUES = """
import builtins, gc, importlib.util, sys
import _nrt_selftest
class Base: pass
class Wrap(staticmethod): pass
class Super(super): pass
values = (Base, Wrap, Super)
def counts():
    return [sys.getrefcount(value) for value in values]
gc.collect()
before = counts()
saved = builtins.object, builtins.staticmethod, builtins.super
builtins.object, builtins.staticmethod, builtins.super = values
try:
    spec = importlib.util.find_spec("_nrt_selftest")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
finally:
    builtins.object, builtins.staticmethod, builtins.super = saved
assert module is not _nrt_selftest
assert module.Point.__bases__ == (Base,) and type(module.Point.__dict__["origin"]) is Wrap
# Only the module state refers to Super: one reference.
assert counts()[2] - before[2] == 1, (counts(), before)
referents = gc.get_referents(module)
assert [any(r is value for r in referents) for value in values] == [True, True, True]
del referents, module
gc.collect()
assert counts() == before, (counts(), before)
print("released")
"""


def test_load_time_values_are_traversed_and_released_with_the_module():
    done = run_child(LOAD_TIME_VALUES)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "released\n"


# --- sub-interpreters ------------------------------------------------------------------

SUBINTERPRETER = """
import os, sys
sys.path.insert(0, {path!r})
try:
    import _nrt_selftest
    message = "loaded"
except ImportError as error:
    message = str(error)
os.write({fd}, message.encode())
"""


def run_in_shared_gil_subinterpreter(code):
    """Runs code in a sub-interpreter that shares the GIL and checks that its
    extensions support sub-interpreters, as the interpreter's own tests do."""
    if sys.version_info >= (3, 13):
        import _interpreters
        interp = _interpreters.create(_interpreters.new_config("legacy", check_multi_interp_extensions=True))
        try:
            _interpreters.exec(interp, code)
        finally:
            _interpreters.destroy(interp)
    else:
        import _testcapi
        _testcapi.run_in_subinterp_with_config(
            code, use_main_obmalloc=True, allow_fork=True, allow_exec=True, allow_threads=True,
            allow_daemon_threads=False, check_multi_interp_extensions=True, gil=1)   # 1: the shared GIL


def test_modules_decline_sub_interpreters():
    if sys.version_info < (3, 12):
        skip("modules declare their sub-interpreter support from Python 3.12 on")
    read, write = os.pipe()
    try:
        run_in_shared_gil_subinterpreter(SUBINTERPRETER.format(path=os.path.dirname(nrt.__file__), fd=write))
        os.close(write)
        write = None
        message = os.read(read, 1000).decode()
    finally:
        os.close(read)
        if write is not None:
            os.close(write)
    assert message == "module _nrt_selftest does not support loading in subinterpreters"


# --- plain runner, for interpreters without pytest ------------------------------------

def main():
    passed = skipped = failed = 0
    for name, fn in list(globals().items()):
        if not name.startswith("test_") or not callable(fn):
            continue
        count, cases = getattr(fn, "cases", (0, [()]))
        for index, case in enumerate(cases):
            args = case if count > 1 else (case,) if count == 1 else ()
            label = f"{name}[{index}]" if count else name
            try:
                fn(*args)
            except Skipped as reason:
                skipped += 1
                print(f"SKIPPED {label}: {reason}")
            except Exception:
                failed += 1
                print(f"FAILED {label}\n{traceback.format_exc()}")
            else:
                passed += 1
    print(f"{sys.executable} {sys.version.split()[0]}:")
    print(f"{passed} passed, {skipped} skipped, {failed} failed")
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
