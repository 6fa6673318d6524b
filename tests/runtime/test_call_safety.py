"""User code that runs while a call binds its arguments cannot pull memory
out from under it. Each case runs in a child interpreter, so a crash shows
as a failed test with the child's exit status."""
import os
import subprocess
import sys
import textwrap

import pytest

import norlet.bridge.graph_import as gi

# The child imports the same package as this interpreter.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.dirname(gi.__file__)))


def run_child(code):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([PACKAGE_ROOT, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=120)


REBIND_NMS_DEFAULTS = """
import gc
import norlet.bridge.graph_import as gi
f = gi.NMSModule.__init__
class E:
    def __float__(self):
        f.__defaults__ = {new}
        gc.collect()
        return 0.5
m = gi.NMSModule(E())
print(m.score_threshold, m.iou_threshold, m.max_detections)
print(repr(f.__defaults__))
try:
    later = gi.NMSModule(0.5, 0.6)
except TypeError as error:
    print(error)
else:
    print(later.score_threshold, later.iou_threshold, later.max_detections)
"""


@pytest.mark.parametrize("new, later_call", [
    ("(0.1, 0.2, 3)", "0.5 0.6 3"),
    ("None", "NMSModule.__init__() missing 1 required positional argument: 'max_detections'"),
    ("(1.0,)", "0.5 0.6 1"),
], ids=["three", "none", "one"])
def test_defaults_in_force_at_call_start_are_used(new, later_call):
    done = run_child(REBIND_NMS_DEFAULTS.format(new=new))
    assert done.returncode == 0, done.stderr
    this_call, rebound, later = done.stdout.splitlines()
    assert this_call == "0.5 0.45 300"
    # The rebinding itself took effect, for the later calls.
    assert rebound == new
    assert later == later_call


def test_boolean_conversion_rebinding_export_defaults():
    done = run_child("""
        import gc, torch
        import norlet.bridge.graph_export as ge
        class Flag:
            def __bool__(self):
                ge.graph_export.__defaults__ = (None, False, "x" * 3, 1.5, None)
                gc.collect()
                return True
        g = ge.graph_export(torch.nn.Sequential(torch.nn.Linear(2, 3)), torch.zeros(1, 2), None, Flag())
        node = g.nodes["0"]
        print(type(node).__name__, node.spike_mode, node.weight_bits, node.accumulator_bits)
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["SpikingAffine", "binary", "8", "16"]


def test_signature_survives_defaults_rebound_while_it_is_built():
    done = run_child("""
        import gc, inspect
        import norlet.bridge.graph_import as gi
        f = gi.NMSModule.__init__
        class Hint(str):
            __hash__ = str.__hash__
            def __eq__(self, other):
                f.__defaults__ = None
                gc.collect()
                return str.__eq__(self, other)
        f.__annotations__ = {Hint("max_detections"): "int"}
        print(inspect.signature(f))
    """)
    assert done.returncode == 0, done.stderr
    assert "score_threshold=0.25" in done.stdout.replace(" ", "")
