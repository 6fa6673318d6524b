"""Start-up of the graph_import module: namespace, load order, failures."""
import doctest
import inspect
import subprocess
import sys
import textwrap
import typing

import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi
import norlet.bridge.utils
import norlet.ir

DEFINITIONS = [
    "_to_2tuple_int", "ChannelSplitModule", "ConcatModule", "SGhostConvModule",
    "SGhostEncoderLiteModule", "GhostBasicBlock1Module", "GhostBasicBlock2Module",
    "SDDetectModule", "DFLDecodeModule", "Dist2BBoxModule", "NMSModule", "SkipModule",
    "SepConv2dModule", "SpikeFunction", "LIFModule", "node_to_module", "nodes_to_modules",
    "graph_import", "_ir_types",
]
LIBRARIES = ["Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union",
             "np", "torch", "nn", "F", "ir", "to_tuple"]
CLASSES = [name for name in DEFINITIONS if name[0].isupper()]


def test_namespace_holds_exactly_the_bindings_in_load_order():
    # A fresh interpreter: other tests rebind module globals, which moves them.
    result = _run('''
        import norlet.bridge.graph_import as gi
        print(" ".join(n for n in vars(gi) if not (n.startswith("__") and n.endswith("__"))))
    ''')
    assert result.stdout.split() == LIBRARIES + DEFINITIONS, result.stderr
    assert gi.__package__ == "norlet.bridge"
    assert gi.np is np and gi.torch is torch and gi.nn is torch.nn and gi.F is torch.nn.functional
    assert gi.ir is norlet.ir and gi.to_tuple is norlet.bridge.utils.to_tuple
    assert gi.Optional is typing.Optional and gi.Union is typing.Union
    assert not hasattr(gi, "__all__")


def test_test_entry_carries_the_usage_example():
    assert list(gi.__test__) == ["graph_import (line 1071)"]
    doc = gi.__test__["graph_import (line 1071)"]
    assert doc == gi.graph_import.__doc__ and "GraphExecutor" in doc
    # doctest collects the entry under its key.
    found = {t.name: t for t in doctest.DocTestFinder().find(gi) if "__test__" in t.name}
    assert list(found) == ["norlet.bridge.graph_import.__test__.graph_import (line 1071)"]
    assert found["norlet.bridge.graph_import.__test__.graph_import (line 1071)"].docstring == doc


@pytest.mark.parametrize("name", DEFINITIONS)
def test_definitions_carry_module_and_qualname(name):
    obj = getattr(gi, name)
    assert obj.__module__ == "norlet.bridge.graph_import"
    assert obj.__qualname__ == name
    if isinstance(obj, type):
        for attr, member in vars(obj).items():
            func = member.__func__ if isinstance(member, staticmethod) else member
            if callable(func) and not isinstance(func, type) and hasattr(func, "__qualname__"):
                assert func.__qualname__ == name + "." + attr
                assert func.__module__ == "norlet.bridge.graph_import"


def test_class_bases():
    assert issubclass(gi.SpikeFunction, torch.autograd.Function)
    assert not issubclass(gi.SpikeFunction, torch.nn.Module)
    for name in CLASSES:
        if name != "SpikeFunction":
            assert gi.__dict__[name].__bases__ == (torch.nn.Module,)


def test_static_methods_are_stored_as_such():
    for cls, name in [(gi.NMSModule, "_nms_fallback"), (gi.SpikeFunction, "forward"),
                      (gi.SpikeFunction, "backward")]:
        assert isinstance(vars(cls)[name], staticmethod)
        assert list(inspect.signature(getattr(cls, name)).parameters)[0] != "self"


def test_stored_defaults():
    assert gi.NMSModule.__init__.__defaults__ == (0.25, 0.45, 300)
    assert [type(v) for v in gi.NMSModule.__init__.__defaults__] == [float, float, int]
    assert gi.SpikeFunction.forward.__defaults__ == (25.0,)
    assert type(gi.SpikeFunction.forward.__defaults__[0]) is float
    assert gi.ConcatModule.__init__.__defaults__ == (2, 1)
    assert gi.SGhostConvModule.__init__.__defaults__ == ((1, 1), (0, 0), (1, 1), (0, 0))


def test_star_import_binds_public_names_only():
    ns = {}
    exec("from norlet.bridge.graph_import import *", ns)
    public = {n for n in ns if n != "__builtins__"}
    assert public == {n for n in LIBRARIES + DEFINITIONS if not n.startswith("_")}


def _run(code):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, cwd="/")


@pytest.mark.parametrize("blocked", ["norlet.ir", "norlet.bridge.utils"])
def test_load_fails_without_its_dependencies(blocked):
    result = _run(f"""
        import sys
        sys.modules[{blocked!r}] = None
        try:
            import norlet.bridge.graph_import
        except ImportError as e:
            print("ImportError")
        print("norlet.bridge.graph_import" in sys.modules)
    """)
    assert result.stdout.split() == ["ImportError", "False"], result.stderr


def test_load_outside_the_package_fails_at_the_relative_import():
    result = _run(f"""
        import importlib.util
        spec = importlib.util.spec_from_file_location("graph_import", {gi.__file__!r})
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            print("ImportError", "to_tuple" not in vars(module), "ir" in vars(module))
    """)
    assert result.stdout.split() == ["ImportError", "True", "True"], result.stderr


def test_imports_run_as_the_import_statements_in_order():
    # One __import__ call per statement: the seven typing names come from a
    # single `from typing import ...`.
    result = _run('''
        import builtins, torch, numpy, norlet.ir, norlet.bridge.utils
        original = builtins.__import__
        calls = []
        def hook(name, globals=None, locals=None, fromlist=None, level=0):
            if globals and globals.get("__name__") == "norlet.bridge.graph_import":
                calls.append((name, tuple(fromlist) if fromlist else None, level))
            return original(name, globals, locals, fromlist, level)
        builtins.__import__ = hook
        import norlet.bridge.graph_import
        print(repr(calls))
    ''')
    assert result.stdout.strip() == repr([
        ("typing", ("Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union"), 0),
        ("numpy", None, 0), ("torch", None, 0), ("torch.nn", None, 0),
        ("torch.nn.functional", None, 0), ("norlet", ("ir",), 0), ("utils", ("to_tuple",), 1),
    ]), result.stderr


def test_missing_typing_name_fails_the_load_after_the_earlier_names():
    result = _run('''
        import importlib.util, typing
        del typing.Optional
        spec = importlib.util.find_spec("norlet.bridge.graph_import")
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except ImportError as e:
            print(type(e).__name__, e.name)
            print(str(e).startswith("cannot import name 'Optional' from 'typing' ("))
        print(" ".join(n for n in vars(module) if not n.startswith("__")))
    ''')
    assert result.stdout.split("\n")[:3] == ["ImportError typing", "True", "Any Callable Dict List"], result.stderr


def test_nn_without_module_fails_the_load_at_the_first_class():
    result = _run('''
        import importlib.util, types, torch, torch.nn.functional
        fake = types.ModuleType("torch.nn")
        fake.__dict__.update({k: v for k, v in vars(torch.nn).items() if k != "Module" and not k.startswith("__")})
        torch.nn = fake
        spec = importlib.util.find_spec("norlet.bridge.graph_import")
        module = importlib.util.module_from_spec(spec)
        try:
            spec.loader.exec_module(module)
        except AttributeError as e:
            print("AttributeError")
        bound = [n for n in vars(module) if not n.startswith("__")]
        print(bound[-1], "ChannelSplitModule" in bound)
    ''')
    assert result.stdout.split() == ["AttributeError", "_to_2tuple_int", "False"], result.stderr


def test_module_carries_the_builtins_like_a_python_module():
    result = _run('''
        import builtins
        import norlet.bridge.graph_import as gi
        print(gi.__builtins__ is builtins.__dict__)
        names = list(vars(gi))
        print(names.index("__builtins__") < names.index("Any"), names[-1])
    ''')
    assert result.stdout.split() == ["True", "True", "__test__"], result.stderr
