"""Every node type is registered wherever a node type must be: its class in a
family module of norlet.ir, in NODE_CLASSES and exported by norlet.ir; a
branch of the import's dispatch; a row of the export's, unless it is listed
below as not exported; and optional (the IR library may lack its class) on
both sides alike."""
import importlib
import inspect
import pkgutil

import norlet.bridge.graph_export as ge
import norlet.bridge.graph_import as gi
from norlet import ir

# The graph's ends, which the export writes itself, and the types that no
# torch module becomes.
NOT_EXPORTED = {"Input", "Output", "HybridRegion", "NMS"}


def defined_node_classes():
    """The Node subclasses that the modules of the norlet.ir package define."""
    found = {}
    for info in pkgutil.iter_modules(ir.__path__):
        module = importlib.import_module(f"{ir.__name__}.{info.name}")
        for name, obj in vars(module).items():
            if (inspect.isclass(obj) and issubclass(obj, ir.Node) and obj is not ir.Node
                    and obj.__module__ == module.__name__):
                found[name] = obj
    return found


def test_every_node_class_is_registered_and_exported_by_the_package():
    assert defined_node_classes() == ir.NODE_TYPES
    for name, cls in ir.NODE_TYPES.items():
        assert getattr(ir, name) is cls and name in ir.__all__


def test_every_node_type_has_an_import_branch_and_an_export_row_unless_listed():
    imported = gi._ir_types()
    branches = dict(imported)
    assert len(branches) == len(imported)  # one branch a type: a second one could never match
    assert set(branches) == set(ir.NODE_TYPES)
    exported = ge._ir_types()
    assert {name for name, _ in exported} == set(ir.NODE_TYPES) - NOT_EXPORTED
    for name, optional in exported:
        assert type(optional) is bool and optional == branches[name], name
