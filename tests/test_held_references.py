"""User code that the modules run (a patched tensor method, a __getitem__, a
metaclass __hash__ or __eq__, a comparison inside an attribute lookup) cannot
free or move what the C++ code is reading. Each case runs in a child
interpreter, so a crash shows as a failed test with the child's exit status."""
import os
import subprocess
import sys
import textwrap

import pytest

import norlet.bridge.graph_import as gi

# The child imports the same package as this interpreter.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(gi.__file__)))


def run_child(code, **env):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]), **env)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120)


# --- the native NMS loop reads only memory of its own ---------------------------------

NMS_PRELUDE = """
import torch
import norlet.bridge.graph_import as gi
fallback = gi.NMSModule._nms_fallback
boxes = torch.tensor([[0.0, 0.0, 10.0, 10.0], [1.0, 1.0, 9.0, 9.0], [20.0, 20.0, 30.0, 30.0]])
scores = torch.tensor([0.9, 0.8, 0.7])
"""

NMS_CASES = {
    # The address of a tensor's memory comes from no Python method.
    "data_ptr patched": ("""
        torch.Tensor.data_ptr = lambda self: 16
        print(fallback(boxes, scores, 0.5).tolist())
    """, "[0, 2]"),
    # An exact tensor without memory of its own, handed out by a subclass.
    "zero tensor from __getitem__": ("""
        class Boxes(torch.Tensor):
            def __getitem__(self, index):
                return torch._efficientzerotensor(3, 4)
        print(fallback(boxes.as_subclass(Boxes), torch.tensor([0.1, 0.9, 0.5]), 0.5).tolist())
    """, "[1, 2, 0]"),
    # The order's memory freed by code that runs after the loop; large enough
    # to be unmapped when freed.
    "order freed after the loop": ("""
        n = 100000
        many = torch.tensor([[0.0, 0.0, 10.0, 10.0]]).repeat(n, 1)
        ranks = torch.randperm(n).float()
        held = []
        real_argsort, real_empty = torch.argsort, torch.empty
        def argsort(*args, **kwargs):
            held.append(real_argsort(*args, **kwargs))
            return held[-1]
        def empty(*args, **kwargs):
            for t in held:
                t.set_()
            return real_empty(*args, **kwargs)
        torch.argsort, torch.empty = argsort, empty
        print(fallback(many, ranks, 0.5).tolist() == [int(ranks.argmax())])
    """, "True"),
    # The copy's buffer emptied while the tensor library fills it: the loop is
    # left to the tensor form.
    "copy buffer emptied": ("""
        real_frombuffer = torch.frombuffer
        def frombuffer(buffer, **kwargs):
            copy = bytearray(buffer)
            buffer.clear()
            return real_frombuffer(copy, **kwargs)
        torch.frombuffer = frombuffer
        print(fallback(boxes, scores, 0.5).tolist())
    """, "[0, 2]"),
}


@pytest.mark.parametrize("case", list(NMS_CASES))
def test_native_nms_reads_only_its_own_copy(case):
    code, expected = NMS_CASES[case]
    done = run_child(NMS_PRELUDE + textwrap.dedent(code), MALLOC_MMAP_THRESHOLD_="65536")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == expected.split()


# --- a class freed through its instance while the C++ code reads it -------------------

# `victim` is the only holder of its class; arm() makes the next trigger give
# it another class, collect the old one and fill the freed memory.
FREED_CLASS_PRELUDE = """
import gc, torch
armed, spray = [], []
def arm():
    armed.append(True)
def free_class(new_class):
    if armed:
        armed.clear()
        victim.__class__ = new_class
        gc.collect()
        spray.extend(bytes(b"\\xff" * n) for n in range(600, 1100) for _ in range(4))
        return True
    return False
class Trap:
    # A key of the metaclass namespace that collides with "__name__": reading
    # __name__ through the metaclass compares it, and the comparison frees.
    def __hash__(self):
        return hash("__name__")
    def __eq__(self, other):
        free_class(replacement)
        return False
"""

FREED_CLASS_CASES = {
    # The custom_map lookup keyed by type(module): the colliding keys' __eq__
    # answers with an object whose truth test frees the class.
    "custom_map lookup": ("""
        import norlet.bridge.graph_export as ge
        class Falsy:
            def __bool__(self):
                free_class(replacement)
                return False
        class Meta(type):
            def __hash__(cls):
                return 1
            def __eq__(cls, other):
                return Falsy()
        class replacement(torch.nn.Module):
            def forward(self, x):
                return x
        def make():
            class Doomed(torch.nn.Module, metaclass=Meta):
                def forward(self, x):
                    return x
            return Doomed()
        victim = make()
        custom = {Meta("K1", (torch.nn.Module,), {}): None, Meta("K2", (torch.nn.Module,), {}): None}
        arm()
        print(sorted(ge.graph_export(torch.nn.Sequential(victim), torch.zeros(1, 2), custom).nodes))
    """, "['input']"),
    # The node name of a model that is its only module: type(model).__name__.
    "exported root module's class name": ("""
        import norlet.bridge.graph_export as ge
        Meta = type("Meta", (type,), {Trap(): None})
        replacement = torch.nn.Linear
        victim = Meta("Doomed", (torch.nn.Linear,), {})(2, 3)
        # A new class attribute drops the cached lookups, so that the next
        # read of __name__ compares with the trap.
        Meta.cache_cleared = True
        arm()
        print(sorted(ge.graph_export(victim, torch.zeros(1, 2)).nodes))
    """, "['doomed', 'input', 'output']"),
    # The TypeError of _to_2tuple_int names type(value).
    "_to_2tuple_int error message": ("""
        import norlet.bridge.graph_import as gi
        Meta = type("Meta", (type,), {Trap(): None})
        class replacement:
            pass
        victim = Meta("Doomed", (), {})()
        arm()
        try:
            gi._to_2tuple_int(victim)
        except TypeError as error:
            print(error)
    """, "Expected int or length-2 iterable, got Doomed"),
}


@pytest.mark.parametrize("case", list(FREED_CLASS_CASES))
def test_class_of_an_instance_is_held_while_it_is_read(case):
    code, expected = FREED_CLASS_CASES[case]
    done = run_child(FREED_CLASS_PRELUDE + textwrap.dedent(code))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == expected
