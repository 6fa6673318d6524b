"""The graph-file reader faced with special files, zip bombs and damaged
archives, and the writer's handling of the file it replaces.

Cases that could exhaust memory or hang run in a child interpreter under an
address-space limit and a timeout, so that a fault shows as a red test.
"""

import bz2
import errno
import io
import json
import lzma
import os
import stat
import struct
import shutil
import subprocess
import sys
import tempfile
import textwrap
import zipfile
import zlib

import numpy as np
import pytest

from norlet import ir
from norlet.ir import limits, serialization

from crafted_files import (
    MiB, UNDER_ASAN, BOMB, run_child, READ_AND_MEASURE, digest, npy, manifest,
    skip_node, ARRAY_NODE, LZMA_FILTER, LZMA_HEAD, compress, Entry, write_zip, repeated_deflate,
    zeros_entry, REFERENCE, SMALL,
)


def test_write_zip_makes_readable_archives(tmp_path, entry_reading):
    # Guards the crafted files below: honest entries of every method read back.
    array = np.arange(10, dtype=np.int16)
    for method in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA):
        path = write_zip(tmp_path / f"ok{method}.kzv", [
            Entry.of("manifest.json", ARRAY_NODE, method), Entry.of("arrays/0.npy", npy(array), method)])
        np.testing.assert_array_equal(ir.read(path).nodes["s"].skip_type, array)


# --------------------------------------------------------------------------
# Files that are not regular files
# --------------------------------------------------------------------------

@pytest.mark.parametrize("make", ["symlink to /dev/zero", "fifo without a writer"])
def test_special_files_are_refused_at_once(tmp_path, make):
    path = tmp_path / "special.kzv"
    if make.startswith("symlink"):
        path.symlink_to("/dev/zero")
    else:
        os.mkfifo(path)
    result = run_child("""
        errors = []
        for read in (ir.read, gi.graph_import):
            try:
                read(sys.argv[1])
            except ValueError as exc:
                errors.append(str(exc))
        print(json.dumps(errors))
        """, path, imports="import norlet.bridge.graph_import as gi", timeout=60)
    assert len(result) == 2
    for message in result:
        assert "special.kzv" in message and "not a regular file" in message


# --------------------------------------------------------------------------
# Sizes: bombs, lying entries, shared entries
# --------------------------------------------------------------------------

_bombs = {}


def bomb(method, parts):
    """``compress`` of ``parts``, kept for the module (bombs take seconds to make)."""
    key = (method, tuple(parts))
    if key not in _bombs:
        _bombs[key] = compress(method, parts)
    return _bombs[key]


# Each case gives the entries of a file and what reading it yields: the one
# array of the graph, or words of the error.

def array_bomb_declared_in_full(method):
    # The directory declares the full inflated size; the .npy header announces 16 bytes.
    array = npy(SMALL)
    data = bomb(method, [array, BOMB])
    return [Entry.of("manifest.json", ARRAY_NODE),
            Entry("arrays/0.npy", data, method, size=len(array) + BOMB, crc=0)], "announces 16 bytes"


def array_bomb_declared_small(method):
    # The directory and header declare 16 bytes of data; the stream goes on
    # inflating, which is seen at the first byte past them.
    array = npy(SMALL)
    data = bomb(method, [array, BOMB])
    return [Entry.of("manifest.json", ARRAY_NODE),
            Entry("arrays/0.npy", data, method, size=len(array), crc=zlib.crc32(array))], "more data than its declared"


def manifest_declared_over_the_limit(method):
    # A valid manifest padded with whitespace, declared over MAX_MANIFEST_BYTES:
    # refused on that alone, before it is inflated.
    text = ARRAY_NODE[:-1]
    data = bomb(method, [text, BOMB, b"}"])
    return [Entry("manifest.json", data, method, size=limits.MAX_MANIFEST_BYTES + 1, crc=0),
            Entry.of("arrays/0.npy", npy(SMALL))], "over the limit"


def manifest_bomb_declared_small(method):
    # The directory declares the manifest alone; the stream then inflates whitespace.
    data = bomb(method, [ARRAY_NODE, BOMB])
    return [Entry("manifest.json", data, method, size=len(ARRAY_NODE), crc=zlib.crc32(ARRAY_NODE)),
            Entry.of("arrays/0.npy", npy(SMALL))], "more data than its declared"


def array_declared_but_absent(method):
    # Directory and header agree on 1.5 GiB that the stream does not hold.
    big = np.lib.format.header_data_from_array_1_0(SMALL)
    big["shape"] = (3 * 2**27,)
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, big)
    head = header.getvalue()
    # A deflated entry is refused before it is read: deflate cannot expand so far.
    words = "deflated bytes can hold" if method == zipfile.ZIP_DEFLATED else "short of"
    return [Entry.of("manifest.json", ARRAY_NODE),
            Entry("arrays/0.npy", compress(method, [head, 16]), method, size=len(head) + 6 * 2**28)], words


@pytest.mark.parametrize("case", [
    array_bomb_declared_in_full, array_bomb_declared_small,
    manifest_declared_over_the_limit, manifest_bomb_declared_small,
    array_declared_but_absent,
])
@pytest.mark.parametrize("method", [zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2], ids=["deflate", "bzip2"])
def test_entries_cost_no_more_than_they_honestly_declare(tmp_path, case, method):
    entries, expected = case(method)
    path = write_zip(tmp_path / "bomb.kzv", entries)
    assert path.stat().st_size < 4 * MiB
    result = run_child(READ_AND_MEASURE, path)
    if isinstance(expected, str):
        assert result["error"] and "bomb.kzv" in result["error"] and expected in result["error"]
    else:
        assert result["error"] is None and result["arrays"] == {"s.skip_type": digest(expected)}
    assert result["peak"] < 8 * MiB


def test_lzma_dictionary_is_bounded_by_the_entry(tmp_path):
    # Valid LZMA data whose properties claim a 4 GiB dictionary.
    data = bytearray(compress(zipfile.ZIP_LZMA, [npy(SMALL)]))
    data[5:9] = b"\xff\xff\xff\xff"
    path = write_zip(tmp_path / "dict.kzv", [
        Entry.of("manifest.json", ARRAY_NODE),
        Entry("arrays/0.npy", bytes(data), zipfile.ZIP_LZMA, size=len(npy(SMALL)), crc=zlib.crc32(npy(SMALL)))])
    result = run_child(READ_AND_MEASURE, path)
    assert result["error"] is None and result["arrays"] == {"s.skip_type": digest(SMALL)}
    assert result["peak"] < 8 * MiB


# The small files that once exhausted the reader. Each is refused with the
# reader's ValueError under an address-space limit, and takes little memory.

def npy_header_of_a_gib():
    # An .npy v2 header announcing a header of 1 GiB (spaces), deflated to 1 MB.
    data, size, crc = repeated_deflate(b"\x93NUMPY\x02\x00" + struct.pack("<I", 1 << 30), b" " * MiB, 1024)
    return ([Entry.of("manifest.json", ARRAY_NODE), Entry("arrays/0.npy", data, zipfile.ZIP_DEFLATED, size, crc)],
            ".npy header of 1073741824 bytes")


OPEN_MANIFEST = b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": '
LISTS = b"[]," * (MiB // 3)
NONES = b'{"t": "none"},' * (MiB // 14)


def manifest_of(prefix, unit, size, suffix):
    data, size, crc = repeated_deflate(OPEN_MANIFEST + prefix, unit, size // len(unit), suffix)
    return Entry("manifest.json", data, zipfile.ZIP_DEFLATED, size, crc)


def lists_under_an_ignored_key():
    # 120 MiB of manifest (120 KB deflated), mostly "[]," under a key the reader ignores.
    return [manifest_of(b'[], "ignored": [', LISTS, 120 * MiB, b"[]]}")], "memory budget"


def lists_as_an_untagged_attribute():
    return [manifest_of(b'[{"name": "s", "type": "Skip", "attrs": {"skip_type": [', LISTS, 120 * MiB,
                        b"[]]}}]}")], "memory budget"


def lzma_dictionary_of_4_gib():
    # An LZMA entry declared (zip64) as 2**40 bytes, whose properties claim a 4 GiB dictionary.
    data = bytearray(compress(zipfile.ZIP_LZMA, [npy(SMALL)]))
    data[5:9] = b"\xff\xff\xff\xff"
    return ([Entry.of("manifest.json", ARRAY_NODE), Entry("arrays/0.npy", bytes(data), zipfile.ZIP_LZMA, 1 << 40, 0)],
            "LZMA dictionary of 4294967295 bytes")


@pytest.mark.parametrize("case", [npy_header_of_a_gib, lists_under_an_ignored_key, lists_as_an_untagged_attribute,
                                  lzma_dictionary_of_4_gib])
def test_small_files_that_exhausted_the_reader_are_refused(tmp_path, case):
    entries, words = case()
    path = write_zip(tmp_path / "hostile.kzv", entries)
    assert path.stat().st_size < 1.1 * MiB
    result = run_child(READ_AND_MEASURE, path, extra_memory=384 * MiB, timeout=60)
    assert result["error"] and "hostile.kzv" in result["error"] and words in result["error"], result
    assert result["peak"] < 128 * MiB, result
    assert UNDER_ASAN or result["rss"] < 128 * MiB, result


@pytest.mark.parametrize("text, error", [
    # Named by a key the reader ignores: the graph reads, without the entry.
    (b'{"format": "norlet-ir-graph", "version": 1, "nodes": [], "edges": [], "ignored": ' + REFERENCE + b"}", None),
    # Named by a node of a file that is no graph file.
    (b'{"format": "other", "version": 1, "edges": [], "nodes": [{"name": "s", "type": "Skip", '
     b'"attrs": {"skip_type": ' + REFERENCE + b"}}]}", "not a NORLET graph file"),
    # Named by an attribute of a node that its type lacks.
    (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [{"name": "s", "type": "Skip", '
     b'"attrs": {"no_such": ' + REFERENCE + b"}}]}", "has no attribute"),
], ids=["ignored key", "wrong format", "unknown attribute"])
def test_entries_named_outside_the_graph_are_never_inflated(tmp_path, text, error):
    path = write_zip(tmp_path / "unread.kzv", [Entry.of("manifest.json", text), zeros_entry("arrays/0.npy", 16 * MiB)])
    assert path.stat().st_size < MiB
    result = run_child(READ_AND_MEASURE, path)
    if error is None:
        assert result["error"] is None and result["arrays"] == {}
    else:
        assert "unread.kzv" in result["error"] and error in result["error"]
    assert result["peak"] < 8 * MiB, result


def test_manifest_size_is_capped(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    graph = ir.Graph(nodes={"s": ir.Skip(skip_type="x" * 1000)})
    ir.write(graph, path)
    with zipfile.ZipFile(path) as zf:
        size = zf.getinfo("manifest.json").file_size
    monkeypatch.setattr(limits, "MAX_MANIFEST_BYTES", size)
    assert ir.read(path).nodes["s"].skip_type == "x" * 1000
    monkeypatch.setattr(limits, "MAX_MANIFEST_BYTES", size - 1)
    with pytest.raises(ValueError, match=f"model.kzv.*{size - 1}"):
        ir.read(path)
    # Nor does write store what read would refuse.
    with pytest.raises(ValueError, match=f"{size} bytes, over the limit of {size - 1}"):
        ir.write(graph, tmp_path / "again.kzv")
    assert os.listdir(tmp_path) == ["model.kzv"]


def test_a_manifest_over_the_memory_budget_is_refused_by_read_and_by_write(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    many = ir.Graph(nodes={"s": ir.Skip(skip_type=[None] * 1000)})
    ir.write(many, path)
    stored = path.read_bytes()
    monkeypatch.setattr(limits, "ENTRY_RESERVE", 0)
    monkeypatch.setattr(limits, "READ_MEMORY_BUDGET", 64 * 1024)
    with pytest.raises(ValueError, match="model.kzv.*memory budget of 0 MiB"):
        ir.read(path)
    with pytest.raises(ValueError, match="memory budget"):
        ir.write(many, path)
    assert path.read_bytes() == stored and os.listdir(tmp_path) == ["model.kzv"]
    few = ir.Graph(nodes={"s": ir.Skip(skip_type=[None] * 10)})
    ir.write(few, path)
    assert ir.read(path).nodes["s"].skip_type == [None] * 10


def chain_of(n):
    # The bench's chain, with its arrays shared: the manifest is the same.
    weight, vector = np.zeros((8, 8), np.float32), np.zeros(8, np.float32)
    nodes = {"input": ir.Input(output_type={"output": np.array([8])})}
    for i in range(n // 2):
        nodes[f"fc{i}"] = ir.Affine(weight=weight, bias=vector)
        nodes[f"lif{i}"] = ir.LIF(tau=vector, r=vector, v_leak=vector, v_threshold=vector)
    nodes["output"] = ir.Output(input_type={"input": np.array([8])})
    names = list(nodes)
    return ir.Graph(nodes=nodes, edges=list(zip(names, names[1:])))


def test_the_manifest_of_a_hundred_thousand_nodes_is_within_the_budget():
    manifest, encoder = serialization._build_manifest(chain_of(10**5))
    assert len(encoder.arrays) > 3 * 10**5
    # Raises if read would refuse the file.
    serialization._charge_as_read(serialization._manifest_bytes(manifest), encoder)


def test_an_entry_referred_to_many_times_is_decoded_once(tmp_path):
    shared = np.arange(4 * MiB, dtype=np.float32)  # 16 MiB
    nodes = [skip_node(f"s{i}", {"t": "array", "v": "arrays/0.npy"}) for i in range(100)]
    path = write_zip(tmp_path / "shared.kzv", [Entry.of("manifest.json", manifest(nodes)),
                                               Entry.of("arrays/0.npy", npy(shared))])
    result = run_child(READ_AND_MEASURE, path)
    assert result["error"] is None
    assert result["arrays"] == {f"s{i}.skip_type": digest(shared) for i in range(100)}
    assert result["peak"] < shared.nbytes + 8 * MiB


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA],
                         ids=["stored", "deflate", "bzip2", "lzma"])
def test_large_entries_of_every_method_read_back(tmp_path, method):
    # Streamed entries (over a MiB), C and Fortran order, and a 0-d scalar.
    # What such a read costs beyond its arrays is measured by bench/bench_ir.py.
    rng = np.random.default_rng(0)
    weight = rng.integers(0, 4, size=(MiB,), dtype=np.uint8).astype(np.float32)
    fortran = np.asfortranarray(rng.standard_normal((256, 512)))
    path = tmp_path / "model.kzv"
    if method == zipfile.ZIP_STORED:
        ir.write(ir.Graph(nodes={"fc": ir.Affine(weight=weight, bias=fortran, input_type=np.float64(2.5))}), path)
    else:
        entries = [Entry.of("manifest.json", manifest([{"name": "fc", "type": "Affine", "attrs": {
            "weight": {"t": "array", "v": "arrays/0.npy"}, "bias": {"t": "array", "v": "arrays/1.npy"},
            "input_type": {"t": "scalar", "v": "arrays/2.npy"}}}]), method)]
        entries += [Entry.of(f"arrays/{i}.npy", npy(a), method)
                    for i, a in enumerate([weight, fortran, np.asarray(np.float64(2.5))])]
        write_zip(path, entries)
    node = ir.read(path).nodes["fc"]
    assert digest(node.weight) == digest(weight) and digest(node.bias) == digest(fortran)
    assert node.bias.flags.f_contiguous and node.input_type == np.float64(2.5)


# --------------------------------------------------------------------------
# Damage reported as the reader's ValueError
# --------------------------------------------------------------------------

GOOD_ARRAY = npy(SMALL)
LZMA_BAD = bytearray(compress(zipfile.ZIP_LZMA, [GOOD_ARRAY]))
LZMA_BAD[len(LZMA_HEAD)] = 0xFF  # the range coder's first byte is always 0

DAMAGED = {  # the entries of a file, and words of the error that reading it raises
    "encrypted array entry": ([
        Entry.of("manifest.json", ARRAY_NODE), Entry.of("arrays/0.npy", GOOD_ARRAY, flags=1)], "encrypted"),
    "encrypted manifest": ([
        Entry.of("manifest.json", ARRAY_NODE, flags=1), Entry.of("arrays/0.npy", GOOD_ARRAY)], "encrypted"),
    "damaged bzip2 array entry": ([
        Entry.of("manifest.json", ARRAY_NODE),
        Entry("arrays/0.npy", b"BZh91AY&SY" + b"\x17" * 64, zipfile.ZIP_BZIP2, size=len(GOOD_ARRAY))],
        "damaged compressed data"),
    "damaged bzip2 manifest": ([
        Entry("manifest.json", b"BZh91AY&SY" + b"\x17" * 64, zipfile.ZIP_BZIP2, size=len(ARRAY_NODE))],
        "damaged compressed data"),
    "damaged lzma array entry": ([
        Entry.of("manifest.json", ARRAY_NODE),
        Entry("arrays/0.npy", bytes(LZMA_BAD), zipfile.ZIP_LZMA, size=len(GOOD_ARRAY))],
        "damaged compressed data"),
    "lzma properties of the wrong size": ([
        Entry.of("manifest.json", ARRAY_NODE),
        Entry("arrays/0.npy", b"\x09\x04\x02\x00\x5d\x00" + bytes(32), zipfile.ZIP_LZMA, size=len(GOOD_ARRAY))],
        "LZMA properties"),
    "name flagged UTF-8 that is not": ([
        Entry.of("manifest.json", ARRAY_NODE), Entry.of(b"arrays/\xff.npy", GOOD_ARRAY, flags=0x800)],
        "can't decode"),
    "unterminated .npy header": ([
        Entry.of("manifest.json", ARRAY_NODE),
        Entry.of("arrays/0.npy", b"\x93NUMPY\x01\x00" + struct.pack("<H", 16) + b"{'descr': '<f4'\n")],
        "unreadable .npy header"),
    "unparsable dtype in the .npy header": ([
        Entry.of("manifest.json", ARRAY_NODE),
        Entry.of("arrays/0.npy", npy(SMALL).replace(b"'<f4'", b"'(,)f'"))], "unreadable .npy header"),
    ".npy header over the limit": ([
        Entry.of("manifest.json", ARRAY_NODE),
        Entry.of("arrays/0.npy", b"\x93NUMPY\x01\x00" + struct.pack("<H", 10_001) + b" " * 10_001)],
        "over the limit of 10000"),
    "stored entry whose sizes differ": ([
        Entry.of("manifest.json", ARRAY_NODE), Entry("arrays/0.npy", GOOD_ARRAY, size=len(GOOD_ARRAY) + 4)],
        "stored and declared sizes differ"),
    "repeated entry name": ([
        Entry.of("manifest.json", ARRAY_NODE), Entry.of("arrays/0.npy", GOOD_ARRAY),
        Entry.of("arrays/0.npy", npy(np.zeros(3)))], "appears twice"),
}


@pytest.mark.parametrize("entries, words", DAMAGED.values(), ids=DAMAGED.keys())
def test_damaged_archives_are_a_value_error_naming_the_file(tmp_path, entries, words, entry_reading):
    path = write_zip(tmp_path / "damaged.kzv", entries)
    with pytest.raises(ValueError, match="damaged.kzv") as info:
        ir.read(path)
    assert type(info.value) is ValueError and words in str(info.value)


def test_an_entry_whose_local_header_names_another_is_refused(tmp_path, entry_reading):
    path = write_zip(tmp_path / "renamed.kzv", [Entry.of("manifest.json", ARRAY_NODE),
                                                Entry.of("arrays/0.npy", GOOD_ARRAY)])
    data = path.read_bytes()
    path.write_bytes(data.replace(b"arrays/0.npy", b"arrays/1.npy", 2).replace(b"arrays/1.npy", b"arrays/0.npy", 1))
    with pytest.raises(ValueError, match="renamed.kzv.*'arrays/0.npy'.*local header differs"):
        ir.read(path)


@pytest.mark.parametrize("error", [MemoryError, KeyboardInterrupt])
def test_memory_errors_and_interrupts_are_not_disguised(tmp_path, monkeypatch, error):
    # Only damage becomes a ValueError: a reader that runs out of memory or is
    # interrupted says so.
    path = tmp_path / "model.kzv"
    ir.write(ir.Graph(nodes={"s": ir.Skip()}), path)

    def fail(*args, **kwargs):
        raise error

    monkeypatch.setattr(json, "loads", fail)
    with pytest.raises(error):
        ir.read(path)


# --------------------------------------------------------------------------
# The writer
# --------------------------------------------------------------------------

GRAPH = ir.Graph(nodes={"fc": ir.Affine(weight=np.eye(3, dtype=np.float32))})


@pytest.mark.parametrize("umask", [0o022, 0o077])
def test_write_leaves_the_umask_to_the_kernel(tmp_path, monkeypatch, umask):
    set_umask = os.umask
    previous = set_umask(umask)
    try:
        def forbidden(mask):
            raise AssertionError("write changed the process umask")

        monkeypatch.setattr(os, "umask", forbidden)
        ir.write(GRAPH, tmp_path / "model.kzv")
    finally:
        monkeypatch.undo()
        set_umask(previous)
    assert stat.S_IMODE((tmp_path / "model.kzv").stat().st_mode) == 0o666 & ~umask


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
def test_replacing_a_file_keeps_its_mode(tmp_path, mode):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")
    path.chmod(mode)
    previous = os.umask(0o022)
    try:
        ir.write(GRAPH, path)
    finally:
        os.umask(previous)
    assert stat.S_IMODE(path.stat().st_mode) == mode
    np.testing.assert_array_equal(ir.read(path).nodes["fc"].weight, GRAPH.nodes["fc"].weight)


def test_new_file_is_synced_before_it_replaces_the_old_and_the_directory_after(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")
    events = []
    fsync, replace = os.fsync, os.replace

    def record_fsync(fd):
        info = os.fstat(fd)
        events.append(("fsync", (info.st_dev, info.st_ino), info.st_size))
        fsync(fd)

    def record_replace(src, dst):
        info = os.stat(src)
        events.append(("replace", (info.st_dev, info.st_ino), dst))
        replace(src, dst)

    monkeypatch.setattr(os, "fsync", record_fsync)
    monkeypatch.setattr(os, "replace", record_replace)
    ir.write(GRAPH, path)
    directory = os.stat(tmp_path)
    new = os.stat(path)
    assert events == [
        ("fsync", (new.st_dev, new.st_ino), new.st_size),
        ("replace", (new.st_dev, new.st_ino), os.fspath(path)),
        ("fsync", (directory.st_dev, directory.st_ino), directory.st_size),
    ]


def test_a_failed_sync_leaves_the_old_file_and_no_temporary(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")

    def failing_fsync(fd):
        raise OSError(5, "Input/output error")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="Input/output"):
        ir.write(GRAPH, path)
    assert path.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["model.kzv"]


def test_a_failing_directory_sync_after_the_replace_is_no_failure(tmp_path, monkeypatch):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"old")
    fsync = os.fsync

    def files_only(fd):
        if stat.S_ISDIR(os.fstat(fd).st_mode):
            raise OSError(errno.EIO, "Input/output error")
        fsync(fd)

    monkeypatch.setattr(os, "fsync", files_only)
    descriptors = len(os.listdir("/proc/self/fd"))
    ir.write(GRAPH, path)
    assert len(os.listdir("/proc/self/fd")) == descriptors
    np.testing.assert_array_equal(ir.read(path).nodes["fc"].weight, GRAPH.nodes["fc"].weight)
    assert os.listdir(tmp_path) == ["model.kzv"]


WRITE_TWICE = """
import sys
import numpy as np
from norlet import ir
for scale in (1, 2):  # a new file, then a replaced one
    ir.write(ir.Graph(nodes={"fc": ir.Affine(weight=scale * np.eye(3, dtype=np.float32))}), sys.argv[1])
"""


def test_write_into_a_directory_it_may_not_list_succeeds():
    # Mode 0o300: the directory may be written and searched but not opened
    # for reading, so it cannot be synced; the write has succeeded all the same.
    user = None
    if os.geteuid() == 0:
        user = "nobody"
        probe = subprocess.run([sys.executable, "-c", "import norlet.ir"], user=user, cwd="/",
                               capture_output=True, timeout=60)
        if probe.returncode:
            pytest.skip(f"{user} cannot run this interpreter: {probe.stderr[-200:]!r}")
    base = tempfile.mkdtemp()
    try:
        os.chmod(base, 0o711)
        directory = os.path.join(base, "listless")
        os.mkdir(directory)
        if user:
            shutil.chown(directory, user)
        os.chmod(directory, 0o300)
        path = os.path.join(directory, "model.kzv")
        proc = subprocess.run([sys.executable, "-c", WRITE_TWICE, path], user=user, cwd=base,
                              capture_output=True, text=True, timeout=60)
        assert proc.returncode == 0, proc.stderr[-3000:]
        os.chmod(directory, 0o700)
        assert os.listdir(directory) == ["model.kzv"]
        np.testing.assert_array_equal(ir.read(path).nodes["fc"].weight, 2 * np.eye(3, dtype=np.float32))
    finally:
        os.chmod(base, 0o700)
        for root, dirs, _ in os.walk(base):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o700)
        shutil.rmtree(base)
