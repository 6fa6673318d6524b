"""The account a read keeps: every charge an upper bound of what it stands
for, at the same margin, so that the budget holds every read, honest or
not, to about READ_MEMORY_BUDGET / MARGIN."""

import tracemalloc
import zipfile

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

from norlet import ir
from norlet.ir import limits, serialization, zip_entries
from norlet.ir.read_cost import MARGIN, ManifestCost, ReadBudget, manifest_charge

from crafted_files import MiB, UNDER_ASAN, Entry, run_child, write_zip

UNITS = 20_000


def attribute_list(unit):
    return (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [{"name": "s", "type": "Skip", '
            b'"attrs": {"skip_type": {"t": "list", "v": [' + b", ".join([unit] * UNITS) + b"]}}}]}")


def ignored(unit, separator=b","):
    return (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [], "ignored": ['
            + separator.join([unit] * UNITS) + b"]}")


def honest(graph):
    manifest, _ = serialization._build_manifest(graph)
    return serialization._manifest_bytes(manifest)


def dropouts(n):
    names = [f"d{i}" for i in range(n)]
    return ir.Graph(nodes={name: ir.Dropout(p=0.5) for name in names}, edges=list(zip(names, names[1:])))


def convolutions(n):
    shape = {"input": np.array([4, 8, 8])}
    nodes = {}
    for i in range(n):
        nodes[f"conv{i}"] = ir.Conv2d(stride=(1, 1), padding=(1, 1), dilation=(1, 1), groups=1, weight_t="ap_fixed<8,3>",
                                      reuse_factor=1, input_type=shape, output_type=shape)
        nodes[f"bn{i}"] = ir.BatchNorm2d(num_features=4, eps=1e-5, momentum=0.1, input_type=shape)
    return ir.Graph(nodes=nodes, edges=list(zip(nodes, list(nodes)[1:])))


# The worst JSON found for each kind of byte and value, and honest manifests.
SHAPES = {
    "tagged Nones": attribute_list(b'{"t": "none"}'),
    "tagged ints": attribute_list(b'{"t": "int", "v": 12345}'),
    "tagged strs": attribute_list(b'{"t": "str", "v": "ab"}'),
    "tagged floats": attribute_list(b'{"t": "float", "v": "0.5"}'),
    "tagged lists": attribute_list(b'{"t": "list", "v": [{"t": "none"}]}'),
    "tagged dicts": attribute_list(b'{"t": "dict", "v": [[{"t": "str", "v": "input"}, {"t": "none"}]]}'),
    "array references": attribute_list(b'{"t": "array", "v": "arrays/0.npy"}'),
    "empty arrays": ignored(b"[]"),
    "nested arrays": ignored(b"[[[[]]]]"),
    "empty objects": ignored(b"{}"),
    "objects": ignored(b'{"v": 1000}'),
    "ints": ignored(b"1000"),
    "floats": ignored(b"1.5"),
    "strs": ignored(b'"ab"'),
    "distinct strs": (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [], "ignored": ['
                      + b",".join(b'"%d"' % i for i in range(UNITS)) + b"]}"),
    "bools": ignored(b"true"),
    "malformed values": ignored(b'{"t": {"t": "x"}}'),
    "tagged values with a third key": ignored(b'{"t": "int", "v": 1, "x": 2}'),
    "distinct keys": (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [], "ignored": {'
                      + b",".join(b'"%x":0' % i for i in range(UNITS)) + b"}}"),
    "edges": (b'{"format": "norlet-ir-graph", "version": 1, "nodes": [], "edges": ['
              + b", ".join([b'["ab", "cd"]'] * UNITS) + b"]}"),
}
HONEST = {"Dropout nodes": lambda: honest(dropouts(UNITS)), "convolutions": lambda: honest(convolutions(UNITS // 4))}


def account_and_peak(path, monkeypatch):
    """(the most the read's account held, the peak of memory the read took)."""
    budgets = []
    setattr_ = object.__setattr__

    def tracking(self, name, value):
        setattr_(self, name, value)
        if name == "spent":
            setattr_(self, "most", max(getattr(self, "most", 0), value))

    original = ReadBudget.__init__

    def recording(self):
        original(self)
        budgets.append(self)

    monkeypatch.setattr(ReadBudget, "__setattr__", tracking)
    monkeypatch.setattr(ReadBudget, "__init__", recording)
    tracemalloc.start()
    try:
        ir.read(path)
    except ValueError as exc:
        assert "missing array entry" in str(exc)  # honest manifests are read without their arrays
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return budgets[0].most - limits.ENTRY_RESERVE, peak


@pytest.mark.parametrize("shape", [*SHAPES, *HONEST])
def test_a_read_takes_at_most_its_charge_over_the_margin(tmp_path, monkeypatch, shape):
    text = SHAPES[shape] if shape in SHAPES else HONEST[shape]()
    path = write_zip(tmp_path / "shape.kzv", [Entry.of("manifest.json", text, zipfile.ZIP_DEFLATED)])
    charge, peak = account_and_peak(path, monkeypatch)
    assert peak * MARGIN <= 0.9 * charge, (peak, charge)


class TrackingBudget(ReadBudget):
    """A budget without a limit that keeps the most it held."""

    def __init__(self):
        self.most = 0
        super().__init__()
        self.limit = 1 << 62

    @property
    def spent(self):
        return self._spent

    @spent.setter
    def spent(self, value):
        self._spent = value
        self.most = max(self.most, value)


KEYS = st.none() | st.booleans() | st.integers(-300, 10**20) | st.text(max_size=3) | st.floats(allow_nan=False)
VALUES = st.recursive(
    st.none() | st.booleans() | st.integers(-10**30, 10**30) | st.floats() | st.text(max_size=5)
    | st.integers(0, 3).map(lambda n: np.arange(n, dtype=np.int16)) | st.just(np.float32(1.5)),
    lambda items: (st.lists(items, max_size=4) | st.tuples(items, items) | st.lists(items, max_size=3).map(tuple)
                   | st.dictionaries(KEYS, items, max_size=4)),
    max_leaves=24)


@given(st.lists(VALUES, min_size=1, max_size=4))
@settings(max_examples=200, deadline=None)
def test_write_keeps_the_account_that_the_parse_of_read_keeps(values):
    graph = ir.Graph(nodes={f"n{i}": ir.Skip(skip_type=value) for i, value in enumerate(values)},
                     edges=[("n0", "n1")])
    manifest, encoder = serialization._build_manifest(graph)
    budget = TrackingBudget()
    serialization._decode_manifest(serialization._manifest_bytes(manifest), budget)
    assert (encoder.spent, encoder.most) == (budget.spent, budget.most)


SPLIT = (b'{"k": "\\u0001\\u00e9\\u4e16\\ud83d\\ude00 \\\\u00", "t": 1, "v": [{"t": "none"}, ["a", "b"]], '
         b'"name": "\xc3\xa9", "type": "\xe4\xb8\x96", "attrs": {"t": "float", "v": "1"}, "x": "\xf0\x9f\x98\x80"}')


@pytest.mark.parametrize("size", [1, 2, 3, 5, 7, 11])
def test_the_bound_counted_as_the_bytes_arrive_is_the_same_however_they_are_split(size):
    whole = ManifestCost()
    whole.add(SPLIT)
    assert whole.charge() <= manifest_charge(SPLIT)  # a lower bound of the charge of the whole
    for offset in range(len(SPLIT)):
        cost = ManifestCost()
        cost.add(SPLIT[:offset])
        for start in range(offset, len(SPLIT), size):
            cost.add(SPLIT[start:start + size])
        assert (cost.charge(), cost.size) == (whole.charge(), whole.size), offset


@pytest.mark.parametrize("shape", SHAPES)
def test_the_bound_counted_as_the_bytes_arrive_is_below_the_charge(shape):
    cost = ManifestCost()
    cost.add(SHAPES[shape])
    assert cost.charge() <= manifest_charge(SHAPES[shape])


def test_what_write_stores_at_the_edge_of_the_budget_read_reads_back(tmp_path, monkeypatch):
    # A manifest of more than a chunk, streamed, with the escape of a control
    # character cut by the chunk boundary: write and read charge it alike.
    filler = "x" * (zip_chunk() - len('{"format": "norlet-ir-graph", "version": 1, "nodes": [{"name": "s", '
                                      '"type": "Skip", "attrs": {"skip_type": {"t": "str", "v": "') - 3)
    graph = ir.Graph(nodes={"s": ir.Skip(skip_type=filler + "\x01" * 8)})
    manifest, encoder = serialization._build_manifest(graph)
    data = serialization._manifest_bytes(manifest)
    assert data[zip_chunk() - 3:zip_chunk() + 3] == b"\\u0001"  # across the first chunk's end
    budget = ReadBudget()
    serialization._read_charge(data, encoder, budget)
    # The most the account holds is at its end: nothing a file like this
    # charges is given back.
    monkeypatch.setattr(limits, "READ_MEMORY_BUDGET", budget.spent)
    path = tmp_path / "edge.kzv"
    ir.write(graph, path)
    assert ir.read(path).nodes["s"].skip_type == filler + "\x01" * 8
    monkeypatch.setattr(limits, "READ_MEMORY_BUDGET", budget.spent - 1)
    with pytest.raises(ValueError, match="memory budget"):
        ir.write(graph, tmp_path / "over.kzv")
    with pytest.raises(ValueError, match="edge.kzv.*memory budget"):
        ir.read(path)


def zip_chunk():
    return zip_entries.CHUNK_BYTES


# Honest files of at most 2 MB at the edge of what the budget lets through
# read within 384 MiB, the whole process.
READ_WHOLE = """
graph = ir.read(sys.argv[1])
print(json.dumps({"hwm": _status("VmHWM"), "nodes": len(graph.nodes)}))
"""


@pytest.mark.parametrize("make, nodes", [
    (lambda: ir.Graph(nodes={"s": ir.Skip(skip_type=[None] * 8_000_000)}), 1),
    (lambda: dropouts(250_000), 250_000),
], ids=["8 million Nones", "250,000 Dropout nodes"])
def test_an_honest_file_of_2_mb_reads_within_384_mib(tmp_path, make, nodes):
    path = tmp_path / "honest.kzv"
    ir.write(make(), path)
    assert path.stat().st_size <= 2 * MiB
    result = run_child(READ_WHOLE, path, extra_memory=768 * MiB, timeout=120)
    assert result["nodes"] == nodes
    assert UNDER_ASAN or result["hwm"] < 384 * MiB, result
