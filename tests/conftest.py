"""Runs the suite against a built norlet, from tests/ or from the checkout.

`python -m pytest` puts the working directory first on sys.path. From the
checkout's root that makes the source tree's norlet/ the package, and it has
no extension modules unless they were built in place; the installed package
(or the one a dev build puts on PYTHONPATH) would be shadowed. So, unless the
source tree holds its built modules, the checkout's root leaves sys.path
before any test imports norlet. Child interpreters that a test starts with
`python -c` in the same working directory would put it first too, so they
get PYTHONSAFEPATH, which leaves it out.
"""
import importlib.machinery
import os
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), os.pardir))
EXTENSIONS = ("graph_import", "graph_export", "quantize")


def _built_in_place():
    bridge = os.path.join(ROOT, "norlet", "bridge")
    return all(any(os.path.isfile(os.path.join(bridge, name + suffix))
                   for suffix in importlib.machinery.EXTENSION_SUFFIXES)
               for name in EXTENSIONS)


if not _built_in_place():
    sys.path[:] = [p for p in sys.path if os.path.realpath(p or os.curdir) != ROOT]
    if os.path.realpath(os.getcwd()) == ROOT:
        os.environ["PYTHONSAFEPATH"] = "1"


def pytest_report_header(config):
    try:
        import norlet.bridge.graph_import as gi
    except ImportError as error:
        return f"norlet.bridge.graph_import: not importable ({error})"
    return "norlet.bridge.graph_import: " + gi.__file__
