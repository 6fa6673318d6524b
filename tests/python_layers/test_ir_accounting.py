"""What a read of a graph file builds, and its account: files of a few hundred
KB that would make the reader build, copy or iterate far more than an honest
file of their size, and the writer's refusal of what it cannot store.

Files that could exhaust memory are read in a child interpreter under an
address-space limit, with the peak memory measured.
"""

import io
import json
import os
import struct
import sys
import zipfile
import zlib

import numpy as np
import pytest

from norlet import ir
from norlet.ir import limits, read_cost, serialization, tagged_values, zip_entries
from norlet.ir.read_cost import ReadBudget

from crafted_files import (
    MiB, UNDER_ASAN, READ_AND_MEASURE, REFERENCE, Entry, manifest, npy, repeated_deflate, run_child, skip_node,
    write_zip, zeros_entry,
)

HEAD = b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": '


def skip_file(path, value, entries=()):
    """A file of one Skip node whose skip_type is the tagged ``value``."""
    return write_zip(path, [Entry.of("manifest.json", manifest([skip_node("s", value)])), *entries])


def read_refused(path, words):
    with pytest.raises(ValueError, match=os.path.basename(path)) as info:
        ir.read(path)
    assert words in str(info.value), str(info.value)
    return str(info.value)


# --------------------------------------------------------------------------
# .npy headers: dtypes built once, charged, and only of the forms NumPy writes
# --------------------------------------------------------------------------

def header_entry(name, descr, shape=(0,), itemsize=0):
    """An entry of ``descr`` and ``shape``, its data zeros of ``itemsize`` bytes an element."""
    text = "{'descr': %s, 'fortran_order': False, 'shape': %r, }" % (descr, shape)
    body = text.encode("latin1") + b"\n"
    return b"\x93NUMPY\x01\x00" + struct.pack("<H", len(body)) + body + bytes(int(np.prod(shape)) * itemsize)


def many_entries(path, headers, method=zipfile.ZIP_DEFLATED):
    refs = [{"t": "array", "v": f"arrays/{i}.npy"} for i in range(len(headers))]
    entries = [Entry.of(f"arrays/{i}.npy", header, method) for i, header in enumerate(headers)]
    return skip_file(path, {"t": "list", "v": refs}, entries)


def test_a_descr_string_of_many_fields_is_refused(tmp_path):
    # NumPy never writes a descr such as 'u1,u1,...', and parses one in Python
    # code at a cost far past its length (30 ms for 3,300 fields).
    descr = repr(",".join(["u1"] * 3300))
    path = many_entries(tmp_path / "fields.kzv", [header_entry("a", descr)] * 200)
    result = run_child(READ_AND_MEASURE, path, extra_memory=256 * MiB, timeout=60)
    assert result["error"] and "is not the name of one type" in result["error"], result
    assert result["peak"] < 8 * MiB, result


def structured(n, prefix="f"):
    return repr([(f"{prefix}{i}", "|u1") for i in range(n)])


def test_structured_headers_share_one_dtype_and_distinct_ones_are_charged(tmp_path, monkeypatch):
    same = many_entries(tmp_path / "same.kzv", [header_entry("a", structured(300), (k,), 300) for k in range(50)])
    graph = ir.read(same)
    arrays = graph.nodes["s"].skip_type
    assert [a.shape for a in arrays] == [(k,) for k in range(50)]
    assert all(a.dtype is arrays[0].dtype for a in arrays)  # parsed once

    distinct = many_entries(tmp_path / "distinct.kzv",
                            [header_entry("a", structured(300, f"n{k}_")) for k in range(50)])
    assert len({a.dtype for a in ir.read(distinct).nodes["s"].skip_type}) == 50
    # The same dtypes cost 50 times what one does: a budget for some of them is too small.
    one = read_cost.dtype_cost(np.dtype([(f"f{i}", "u1") for i in range(300)]))
    monkeypatch.setattr(limits, "READ_MEMORY_BUDGET", read_refused_budget(same) + 10 * one)
    assert ir.read(same).nodes["s"].skip_type[0].dtype.names[0] == "f0"
    read_refused(distinct, "dtypes of the .npy headers")


def read_refused_budget(path):
    """The budget the read of ``path`` takes, to within a byte."""
    budgets = []
    original = ReadBudget.__init__

    def recording(self):
        original(self)
        budgets.append(self)

    ReadBudget.__init__ = recording
    try:
        ir.read(path)
    finally:
        ReadBudget.__init__ = original
    return budgets[0].spent


@pytest.mark.parametrize("header", [
    "{'descr': [('a', '<f4'), ('b', '<i2', (2,))], 'fortran_order': False, 'shape': (3,), }",
    "{'descr': [(('title', 'a'), '<f4')], 'fortran_order': False, 'shape': (3,), }",
    "{'descr': [('a', [('x', '<i2'), ('', '|V2')])], 'fortran_order': False, 'shape': (3,), }",
    "{'descr': [('it\\'s', '<f4')], 'fortran_order': False, 'shape': (3,), }",
    "{'descr': [(u'a', '<f4')], 'fortran_order': False, 'shape': (3L,), }",
    "{'shape': (3,), 'fortran_order': True, 'descr': [('a', '<f4')]}",
], ids=["subarray field", "title", "nested with padding", "quote in a name", "Python 2", "keys in another order"])
def test_structured_headers_are_read_as_numpy_reads_them(tmp_path, header):
    body = header.encode("latin1") + b"\n"
    expected_dtype = np.lib.format.read_array_header_1_0(io.BytesIO(
        struct.pack("<H", len(body)) + body))[2]
    data = bytes(range(3 * expected_dtype.itemsize))
    entry = b"\x93NUMPY\x01\x00" + struct.pack("<H", len(body)) + body + data
    expected = np.lib.format.read_array(io.BytesIO(entry))  # NumPy reads it
    path = skip_file(tmp_path / "header.kzv", {"t": "array", "v": "arrays/0.npy"}, [Entry.of("arrays/0.npy", entry)])
    array = ir.read(path).nodes["s"].skip_type
    assert array.dtype == expected.dtype and (array == expected).all()


# --------------------------------------------------------------------------
# Dict keys whose hashes collide
# --------------------------------------------------------------------------

COLLIDING = {  # keys that Python hashes alike in every process
    "ints": lambda n: [k * (2**61 - 1) for k in range(n)],
    "negative ints": lambda n: [-k * (2**61 - 1) for k in range(1, n + 1)],
    "tuples": lambda n: [tuple(-1 - (k >> bit & 1) for bit in range(8)) for k in range(n)],
}


def tagged_dict(keys):
    """The tagged JSON of a dict of ``keys``, each to None, as the writer makes it."""
    encode = tagged_values.Encoder().encode
    return {"t": "dict", "v": [[encode(key), {"t": "none"}] for key in keys]}


@pytest.mark.parametrize("family", COLLIDING.values(), ids=COLLIDING.keys())
def test_dict_keys_of_one_hash_past_the_limit_are_refused_by_read_and_write(tmp_path, family):
    limit = limits.MAX_KEYS_OF_ONE_HASH
    keys = family(limit + 1)
    assert len(set(keys)) == limit + 1 and len({hash(k) for k in keys}) == 1
    fine = {key: None for key in keys[:limit]}
    assert ir.read(skip_file(tmp_path / "fine.kzv", tagged_dict(fine))).nodes["s"].skip_type == fine
    too_many = {key: None for key in keys}
    read_refused(skip_file(tmp_path / "many.kzv", tagged_dict(too_many)), f"more than {limit} keys of one hash")
    with pytest.raises(ValueError, match=f"node 's' attribute 'skip_type': a dict with more than {limit} keys"):
        ir.write(ir.Graph(nodes={"s": ir.Skip(skip_type=too_many)}), tmp_path / "written.kzv")
    assert not (tmp_path / "written.kzv").exists()


def test_colliding_keys_of_a_large_file_are_refused_without_building_the_dict(tmp_path):
    # 80,000 keys that hash alike took 46 s to read, for the dict built twice.
    pairs = ", ".join('[{"t": "int", "v": %d}, {"t": "none"}]' % (k * (2**61 - 1)) for k in range(80_000))
    text = HEAD + b'[{"name": "s", "type": "Skip", "attrs": {"skip_type": {"t": "dict", "v": [' + pairs.encode()
    path = write_zip(tmp_path / "keys.kzv", [Entry.of("manifest.json", text + b"]}}}]}", zipfile.ZIP_DEFLATED)])
    result = run_child(READ_AND_MEASURE, path, extra_memory=384 * MiB, timeout=60)
    assert result["error"] and "keys of one hash" in result["error"], result


# --------------------------------------------------------------------------
# The whole manifest is checked before any entry is inflated
# --------------------------------------------------------------------------

VALID_NODE = b'{"name": "a", "type": "Skip", "attrs": {"skip_type": ' + REFERENCE + b"}}"


@pytest.mark.parametrize("rest, words", [
    (b', {"name": "b", "type": "NoSuchType", "attrs": {}}], "edges": []}', "unknown node type"),
    (b', {"name": "b", "type": "Skip", "attrs": {"no_such": {"t": "none"}}}], "edges": []}', "has no attribute"),
    (b', {"name": "b", "type": "Skip", "attrs": {"skip_type": {"t": "int", "v": "1"}}}], "edges": []}',
     "malformed int"),
    (b'], "edges": [["a"]]}', "not a pair of node names"),
    (b', {"name": "b", "type": "Skip", "attrs": {"skip_type": {"t": "array", "v": "arrays/9.npy"}}}], '
     b'"edges": []}', "missing array entry"),
], ids=["unknown type", "unknown attribute", "malformed value", "bad edge", "missing entry"])
def test_a_file_refused_for_any_part_of_its_manifest_inflates_no_entry(tmp_path, rest, words):
    text = b'{"format": "norlet-ir-graph", "version": 1, "nodes": [' + VALID_NODE + rest
    path = write_zip(tmp_path / "late.kzv", [Entry.of("manifest.json", text), zeros_entry("arrays/0.npy", 16 * MiB)])
    result = run_child(READ_AND_MEASURE, path)
    assert result["error"] and words in result["error"], result
    assert result["peak"] < 8 * MiB, result


def test_a_bad_header_of_a_later_large_entry_inflates_no_earlier_one(tmp_path):
    broken = zeros_entry("arrays/1.npy", 2 * MiB)
    data = bytearray(zlib.decompressobj(-15).decompress(broken.data))
    data[6] = 9  # an .npy version no reader knows
    broken = Entry("arrays/1.npy", zlib.compress(bytes(data), 6)[2:-4], zipfile.ZIP_DEFLATED, len(data),
                   zlib.crc32(data))
    nodes = [skip_node("a", {"t": "array", "v": "arrays/0.npy"}), skip_node("b", {"t": "array", "v": "arrays/1.npy"})]
    path = write_zip(tmp_path / "header.kzv", [Entry.of("manifest.json", manifest(nodes)),
                                              zeros_entry("arrays/0.npy", 16 * MiB), broken])
    result = run_child(READ_AND_MEASURE, path)
    assert result["error"] and "unsupported .npy version" in result["error"], result
    assert result["peak"] < 8 * MiB, result


# --------------------------------------------------------------------------
# Entry data: no more than the header says, no zero-filled growth, no overlap
# --------------------------------------------------------------------------

def test_a_stream_shorter_than_declared_costs_what_arrived_and_is_a_value_error(tmp_path):
    # The directory and header declare as much as the stream could inflate
    # to; it holds 96 MiB of zeros (16 under AddressSanitizer, whose realloc
    # copies the growing buffer each time).
    arrived = 16 if UNDER_ASAN else 96

    def entry(data_size):
        header = io.BytesIO()
        np.lib.format.write_array_header_1_0(header, {"descr": "|u1", "fortran_order": False, "shape": (data_size,)})
        return header.getvalue(), repeated_deflate(header.getvalue(), bytes(MiB), arrived)

    header, (data, _, crc) = entry(1)
    header, (data, _, crc) = entry(1032 * (len(data) + 1) - len(header))
    declared = len(header) + int(header.split(b"(")[1].split(b",")[0])
    assert declared > len(header) + arrived * MiB
    path = write_zip(tmp_path / "short.kzv", [
        Entry.of("manifest.json", manifest([skip_node("s", {"t": "array", "v": "arrays/0.npy"})])),
        Entry("arrays/0.npy", data, zipfile.ZIP_DEFLATED, declared, crc)])
    # The limit leaves room for what arrives, not for a buffer twice its size.
    result = run_child(READ_AND_MEASURE, path, extra_memory=(arrived + 112) * MiB, timeout=60)
    assert result["error"] and "short of its declared size" in result["error"], result
    assert UNDER_ASAN or result["rss"] < (arrived + 48) * MiB, result


def test_a_deflated_entry_declaring_more_than_deflate_can_hold_is_refused_before_it_is_read(tmp_path):
    # A 2 MB stream that declares 2**40 bytes held 2 GiB before it was refused.
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "|u1", "fortran_order": False, "shape": (1 << 40,)})
    data, size, crc = repeated_deflate(header.getvalue(), bytes(MiB), 64)
    path = write_zip(tmp_path / "ratio.kzv", [
        Entry.of("manifest.json", manifest([skip_node("s", {"t": "array", "v": "arrays/0.npy"})])),
        Entry("arrays/0.npy", data, zipfile.ZIP_DEFLATED, len(header.getvalue()) + (1 << 40), crc)])
    result = run_child(READ_AND_MEASURE, path, timeout=60)
    assert result["error"] and "more than its" in result["error"] and "deflated bytes can hold" in result["error"]
    assert result["peak"] < 8 * MiB, result


def nested_entries(count):
    """``count`` stored entries, each holding the local header and data of the next."""
    body, offsets = b"", []
    for k in reversed(range(count)):
        name = f"arrays/{k}.npy".encode()
        data = npy(np.zeros(0, np.uint8)) + body
        body = struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 0, 0, 0x21, zlib.crc32(data), len(data), len(data),
                           len(name), 0) + name + data
        offsets.append((name, len(data), zlib.crc32(data)))
    return body, offsets[::-1]


def test_entries_that_overlap_are_refused(tmp_path):
    # Each entry's data holds the next entry: 2,400 of them returned 474 MiB from 0.79 MB.
    count = 40
    body, records = nested_entries(count)
    text = manifest([skip_node("s", {"t": "list", "v": [{"t": "array", "v": f"arrays/{k}.npy"}
                                                         for k in range(count)]})])
    man = struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, 0, 0, 0, 0x21, zlib.crc32(text), len(text), len(text),
                      13, 0) + b"manifest.json" + text
    directory, offset = b"", len(man)
    for name, size, crc in records:
        directory += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, crc, size, size, len(name),
                                 0, 0, 0, 0, 0, offset) + name
        offset += 30 + len(name)
    directory += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, 0, 0, 0, 0x21, zlib.crc32(text), len(text),
                             len(text), 13, 0, 0, 0, 0, 0, 0) + b"manifest.json"
    path = tmp_path / "nested.kzv"
    path.write_bytes(man + body + directory + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count + 1, count + 1,
                                                          len(directory), len(man) + len(body), 0))
    read_refused(path, "overlaps the next entry")


def test_two_records_of_one_entry_are_refused(tmp_path):
    path = write_zip(tmp_path / "twice.kzv", [Entry.of("manifest.json", manifest([
        skip_node("s", {"t": "list", "v": [{"t": "array", "v": "arrays/0.npy"}, {"t": "array", "v": "arrays/1.npy"}]})])),
        Entry.of("arrays/0.npy", npy(np.arange(3)))])
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as zf:
        start, record = zf.start_dir, zf.getinfo("arrays/0.npy")
    position = data.index(b"PK\x01\x02", start + 1)  # the record of arrays/0.npy
    copy = data[position:position + 46 + len(b"arrays/0.npy")].replace(b"arrays/0.npy", b"arrays/1.npy")
    data[-22:-22] = b""
    end = data[-22:]
    new = data[:-22] + copy + end[:8] + struct.pack("<HH", 3, 3) + struct.pack("<L", len(data) - 22 + len(copy) - start) + end[16:]
    path.write_bytes(bytes(new))
    assert record.header_offset > 0
    read_refused(path, "overlaps the next entry")


# --------------------------------------------------------------------------
# One entry, returned once
# --------------------------------------------------------------------------

def test_nodes_naming_one_entry_share_its_array_and_scalar(tmp_path):
    value = np.zeros((), "V100")
    entries = [Entry.of("arrays/0.npy", npy(value)), Entry.of("arrays/1.npy", npy(np.arange(3.0)))]
    nodes = [skip_node(f"s{k}", {"t": "list", "v": [{"t": "scalar", "v": "arrays/0.npy"},
                                                    {"t": "array", "v": "arrays/1.npy"}]}) for k in range(3)]
    path = write_zip(tmp_path / "shared.kzv", [Entry.of("manifest.json", manifest(nodes)), *entries])
    graph = ir.read(path)
    first = graph.nodes["s0"].skip_type
    assert isinstance(first[0], np.void) and first[0].dtype == value.dtype
    for k in (1, 2):
        assert graph.nodes[f"s{k}"].skip_type[0] is first[0] and graph.nodes[f"s{k}"].skip_type[1] is first[1]


def test_a_large_scalar_named_by_many_nodes_is_made_once(tmp_path):
    # A 0-d entry of 24 MiB named as a scalar by 30 nodes gave 30 copies.
    itemsize = 24 * MiB
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": f"|V{itemsize}", "fortran_order": False, "shape": ()})
    data, size, crc = repeated_deflate(header.getvalue(), bytes(MiB), itemsize // MiB)
    nodes = [skip_node(f"s{k}", {"t": "scalar", "v": "arrays/0.npy"}) for k in range(30)]
    path = write_zip(tmp_path / "scalar.kzv", [Entry.of("manifest.json", manifest(nodes)),
                                              Entry("arrays/0.npy", data, zipfile.ZIP_DEFLATED, size, crc)])
    result = run_child(READ_AND_MEASURE, path, extra_memory=256 * MiB)
    assert result["error"] is None, result
    assert result["peak"] < 2 * itemsize + 8 * MiB, result  # the entry and the scalar made of it


# --------------------------------------------------------------------------
# Malformed values: recorded at no more than the cost of a value
# --------------------------------------------------------------------------

def test_malformed_values_are_recorded_without_making_their_messages(tmp_path, monkeypatch):
    # 1.1 million of these under a key nothing reads took 13 s, a message each.
    junk = b",".join([b'{"t": {"t": {"t": "x"}}}'] * 20_000)
    text = HEAD + b'[], "ignored": [' + junk + b"]}"
    path = write_zip(tmp_path / "junk.kzv", [Entry.of("manifest.json", text, zipfile.ZIP_DEFLATED)])
    calls = []
    real = tagged_values.short_repr
    monkeypatch.setattr(tagged_values, "short_repr", lambda value: calls.append(value) or real(value))
    assert ir.read(path).nodes == {}
    assert calls == []
    bad = skip_file(tmp_path / "bad.kzv", {"t": {"t": {"t": "x"}}})
    read_refused(bad, "node 's' attribute 'skip_type': malformed value {'t': 'x'}")


# --------------------------------------------------------------------------
# Write: what it cannot store faithfully is refused, naming the place
# --------------------------------------------------------------------------

OUT_OF_ORDER = np.dtype({"names": ["a", "b"], "formats": ["<i4", "<i4"], "offsets": [4, 0]})


@pytest.mark.parametrize("value, error, words", [
    (np.ma.array([1.0, 2.0], mask=[False, True]), TypeError, "masked arrays cannot be stored"),
    ({"k": [np.ma.masked]}, TypeError, "masked arrays cannot be stored"),
    (np.zeros(2, OUT_OF_ORDER), ValueError, "cannot be stored"),
    (np.zeros(2, np.dtype(np.float32, metadata={"unit": "V"})), TypeError, "metadata"),
    ("lone \udc80 surrogate", ValueError, "surrogates not allowed"),
    ({"key \udc80": 1}, ValueError, "surrogates not allowed"),
    (10 ** 5000, ValueError, "integer string conversion"),
], ids=["masked array", "masked constant", "fields out of order", "dtype metadata", "lone surrogate",
        "surrogate in a key", "int of 5,001 digits"])
def test_write_refuses_what_it_cannot_store_naming_node_and_attribute(tmp_path, value, error, words):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"previous content")
    with pytest.raises(error, match="node 'n'") as info:
        ir.write(ir.Graph(nodes={"m": ir.Skip(), "n": ir.Skip(skip_type=value)}), path)
    assert "attribute 'skip_type'" in str(info.value) and words in str(info.value)
    assert path.read_bytes() == b"previous content" and os.listdir(tmp_path) == ["model.kzv"]


def test_write_names_a_node_or_edge_whose_name_cannot_be_stored(tmp_path):
    with pytest.raises(ValueError, match=r"node '\\udc80': its name cannot be stored"):
        ir.write(ir.Graph(nodes={"\udc80": ir.Skip()}), tmp_path / "a.kzv")
    with pytest.raises(ValueError, match=r"edge \('a', '\\udc80'\) cannot be stored"):
        ir.write(ir.Graph(nodes={"a": ir.Skip()}, edges=[("a", "\udc80")]), tmp_path / "b.kzv")
    assert os.listdir(tmp_path) == []
