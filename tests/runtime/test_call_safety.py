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
"""


@pytest.mark.parametrize("new", ["(0.1, 0.2, 3)", "None", "(1.0,)"])
def test_defaults_in_force_at_call_start_are_used(new):
    done = run_child(REBIND_NMS_DEFAULTS.format(new=new))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0.5", "0.45", "300"]
    # The rebinding itself took effect for later calls.
    assert gi.NMSModule.__init__.__defaults__ == (0.25, 0.45, 300)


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
