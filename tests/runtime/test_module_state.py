"""Each module's state keeps the values it resolved at load as fields, the
runtime's own (super, staticmethod) and the module's; the collector must see
every one of them through the module, as it sees a Python module's globals."""
import gc

import numpy as np
import pytest

import norlet.bridge.graph_export as ge
import norlet.bridge.graph_import as gi
import norlet.bridge.quantize as qz


@pytest.mark.parametrize("module, values", [
    (gi, [super, staticmethod, sum]),
    (ge, [super, staticmethod, np.prod]),
    (qz, [super, staticmethod]),
])
def test_the_collector_reaches_every_load_time_value(module, values):
    referents = gc.get_referents(module)
    assert [any(r is value for r in referents) for value in values] == [True] * len(values)
