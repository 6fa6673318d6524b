"""Reading and writing graph files.

A graph file (for example "model.kzv") is a zip archive with two kinds of
entries:

* ``manifest.json``: the format name and version, the nodes in graph order
  (name, type name, attributes as tagged values: see ``tagged_values``) and
  the edges;
* ``arrays/<n>.npy``: one NumPy ``.npy`` entry per array or NumPy scalar.

Reading never unpickles or executes anything from the file: headers are
parsed as data (``npy_header``), arrays are loaded as raw bytes and node
types are looked up in the explicit table ``NODE_TYPES``. Nor does it trust
the file's sizes or counts (``zip_entries``, ``limits``), and it charges
everything it builds to one memory account (``read_cost``). It goes in
steps, so that a file it refuses costs as little as can be: the manifest is
charged as it is read and refused over the budget before it is read in full;
then the whole manifest is checked, every node, type, attribute and
reference, before any array entry is inflated; then the headers of the large
entries are read and checked before any of their data; each entry that the
graph names is read once, and nodes naming the same entry share its array
or scalar.

``write`` encodes and checks everything, and charges the file it would
store as a read would, before it touches the target: whatever it stores,
``read`` reads back.
"""

import contextlib
import gc
import json
import lzma
import math
import os
import struct
import time
import zipfile
import zlib

import numpy as np

from . import atomic_file, limits
from .graph import Graph, edge_pair
from .npy_header import HeaderReader, header_extent
from .read_cost import NODE_ENTRY_COST, ManifestCost, ReadBudget, dict_cost, manifest_charge, scalar_copy_cost
from .registry import NODE_TYPES
from .tagged_values import (
    Decoder, Encoder, Fault, NodeEntry, ValueFault, resolve, short_repr, walk_refs,
)
from .zip_entries import Archive, ArchiveWriter, FormatError, open_regular_file

FORMAT_NAME = "norlet-ir-graph"
FORMAT_VERSION = 1
MANIFEST_NAME = "manifest.json"


@contextlib.contextmanager
def _collector_held():
    """Holds the cyclic garbage collector off while a read or a write builds
    its many objects, none of which form cycles: its passes over them would
    cost time that grows with the graph's size at each one. It runs again,
    if it ran before, once the work is done."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------

def _build_manifest(graph):
    """The manifest of ``graph`` and its ``Encoder`` (which holds the arrays)."""
    encoder = Encoder()
    nodes = []
    for name, node in graph.nodes.items():
        if not isinstance(name, str):
            raise TypeError(f"node names must be strings, got {name!r}")
        cls = type(node)
        if NODE_TYPES.get(cls.__name__) is not cls:
            raise TypeError(f"node {name!r}: {cls.__name__} is not an IR node type")
        attrs = {}
        for attr, value in node.attributes().items():
            try:
                attrs[attr] = encoder.encode(value)
            except ValueFault as exc:
                raise exc.fault.error_type(exc.fault.describe(f"node {name!r} attribute {attr!r}")) from None
        encoder.charge(dict_cost(len(attrs)))  # the parse keeps the attributes' object, then the node's entry
        encoder.charge(NODE_ENTRY_COST)
        nodes.append({"name": name, "type": cls.__name__, "attrs": attrs})
    edges = []
    for edge in graph.edges:
        src, dst = edge_pair(edge)
        if not isinstance(src, str) or not isinstance(dst, str):
            raise TypeError(f"edge {edge!r}: node names must be strings")
        edges.append([src, dst])
    manifest = {"format": FORMAT_NAME, "version": FORMAT_VERSION, "nodes": nodes, "edges": edges}
    encoder.charge(dict_cost(len(manifest)))
    return manifest, encoder


def _to_json(value):
    return json.dumps(value, ensure_ascii=False, allow_nan=False).encode("utf-8")


def _manifest_bytes(manifest):
    try:
        data = _to_json(manifest)
    except ValueError as exc:  # an int too long for its text, a lone surrogate, ...
        raise _unencodable(manifest, exc) from None
    if len(data) > limits.MAX_MANIFEST_BYTES:
        raise ValueError(f"the graph's {MANIFEST_NAME} would take {len(data)} bytes, "
                         f"over the limit of {limits.MAX_MANIFEST_BYTES} that read accepts")
    return data


def _unencodable(manifest, error):
    """The ValueError naming what of ``manifest`` JSON cannot encode as UTF-8."""
    for node in manifest["nodes"]:
        for what, value in [(f"node {node['name']!r}: its name", node["name"]),
                            *((f"node {node['name']!r} attribute {attr!r}", item)
                              for attr, item in node["attrs"].items())]:
            try:
                _to_json(value)
            except ValueError as exc:
                return ValueError(f"{what} cannot be stored: {exc}")
    for src, dst in manifest["edges"]:
        try:
            _to_json([src, dst])
        except ValueError as exc:
            return ValueError(f"edge {(src, dst)!r} cannot be stored: {exc}")
    return error


def _read_charge(manifest_bytes, encoder, budget):
    """Charges ``budget`` as ``read`` will charge it for the file of
    ``manifest_bytes`` and ``encoder``'s arrays and values, so that what
    write stores, read reads back."""
    budget.charge(limits.ENTRY_RESERVE, "reading the entries")
    budget.charge(manifest_charge(manifest_bytes), f"{MANIFEST_NAME} ({len(manifest_bytes)} bytes)")
    if budget.over(encoder.most):
        budget.refuse("the values of manifest.json")
    budget.charge(encoder.spent, "the values of manifest.json")
    headers = HeaderReader(budget)
    for header in set(encoder.headers.values()):
        major, start, end = header_extent(header, "")
        headers.parse(header[start:end], major, "")
    for size in encoder.scalar_copies:
        budget.charge(scalar_copy_cost(size), "the scalars")


def _charge_as_read(manifest_bytes, encoder):
    """ValueError where ``read`` would go over its budget for the file."""
    try:
        _read_charge(manifest_bytes, encoder, ReadBudget())
    except FormatError as exc:
        raise ValueError(f"the graph cannot be stored: {exc}") from None


_SMALL_ARRAY_BYTES = 1 << 16  # arrays up to this size are copied out whole; larger ones are viewed


def _array_entry(array, header):
    """(CRC, size, data buffers) of the .npy entry of ``array`` with ``header``."""
    fortran = not array.flags.c_contiguous and array.flags.f_contiguous
    if array.nbytes <= _SMALL_ARRAY_BYTES:
        data = array.tobytes("F" if fortran else "C")
    else:
        ordered = array.T if fortran else np.ascontiguousarray(array)
        data = ordered.reshape(-1).view(np.uint8)
    return zlib.crc32(data, zlib.crc32(header)), len(header) + len(data), (header, data)


def _checked_path(path):
    path = os.fspath(path)
    if (b"\0" if isinstance(path, bytes) else "\0") in path:
        raise ValueError(f"{path!r} is not a valid path: embedded null byte")
    return path


def write(graph, path):
    """Write ``graph`` to the graph file ``path``, replacing any file there.

    Every value is encoded, and checked to be readable, before the file is
    touched: an attribute that cannot be stored faithfully (TypeError, or
    ValueError for a value that contains itself, say), or a graph whose file
    ``read`` would refuse (ValueError), raises an error that names the node
    and the attribute, and leaves an existing file as it was. The archive is
    written to a new file next to ``path`` (named ``.tmp-<16 hex
    digits>.graph``), synced to disk and then moved into place, so that a
    crash leaves either the old file or the new one. An error raised means
    the target is as it was; once the new file is in place ``write`` returns
    normally, even if the directory cannot be synced. A new file gets the
    ordinary mode (0o666 less the umask); a replaced file keeps its
    permission bits.
    """
    path = _checked_path(path)
    def write_archive(fh):
        archive = ArchiveWriter(fh)
        archive.add_deflated(MANIFEST_NAME.encode("ascii"), manifest_bytes, time.time())
        for name, crc, size, parts in entries:
            archive.add_stored(name, crc, size, parts)
        archive.finish()

    with _collector_held():
        manifest, encoder = _build_manifest(graph)
        manifest_bytes = _manifest_bytes(manifest)
        del manifest
        _charge_as_read(manifest_bytes, encoder)
        entries = [(name.encode("ascii"), *_array_entry(array, header)) for name, array, header in encoder.arrays]
        del encoder
        atomic_file.replace(path, write_archive)


# --------------------------------------------------------------------------
# Reading
# --------------------------------------------------------------------------

# Damage that shows as other exceptions (bad CRC, cut-off data, an unreadable
# .npy header, ...). MemoryError and interrupts are not among them.
_DAMAGE = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, EOFError, OSError, struct.error, ValueError, TypeError,
           KeyError, IndexError, OverflowError, RecursionError, NotImplementedError)


def _read_manifest(archive, budget):
    """The manifest's text, charged to ``budget``; refused before it is read
    in full where even the bound counted so far is over the budget."""
    info = archive.zf.NameToInfo.get(MANIFEST_NAME)
    if info is None:
        raise FormatError(f"no {MANIFEST_NAME} in the archive")
    if info.file_size > limits.MAX_MANIFEST_BYTES:
        raise FormatError(f"{MANIFEST_NAME} declares {info.file_size} bytes, "
                          f"over the limit of {limits.MAX_MANIFEST_BYTES}")
    archive.check_entry(info)
    cost = ManifestCost()

    def count(chunk):
        cost.add(chunk)
        if budget.over(cost.charge()):
            budget.charge(cost.charge(), f"{MANIFEST_NAME} ({cost.describe()})")

    if archive.is_small(info):
        raw = bytes(archive.read_small(info))
    else:
        reader = archive.open(info)
        try:
            raw = reader.read_rest(on_chunk=count, as_bytes=True)
        finally:
            reader.close()
    budget.charge(manifest_charge(raw), f"{MANIFEST_NAME} ({len(raw)} bytes)")
    try:
        return str(raw, "utf-8")
    except UnicodeDecodeError as exc:
        raise FormatError(f"{MANIFEST_NAME} is not valid JSON ({exc})") from None


def _decode_manifest(text, budget):
    """The manifest decoded from ``text`` (str or UTF-8 bytes), its tagged
    values decoded, charged to ``budget`` as they are made."""
    decoder = Decoder(budget, NODE_TYPES)
    try:
        return json.loads(text, object_hook=decoder.hook, parse_int=decoder.parse_int,
                          parse_float=decoder.parse_float)
    except json.JSONDecodeError as exc:
        raise FormatError(f"{MANIFEST_NAME} is not valid JSON ({exc})") from None


def _checked_nodes(entries):
    """[(name, class, values, names of the attributes whose values hold
    array references)] of the manifest's node entries."""
    nodes, names = [], set()
    for index, entry in enumerate(entries):
        if type(entry) is not NodeEntry:
            raise FormatError(f"node entry {index} is malformed")
        name, type_name, attrs = entry.name, entry.type, entry.attrs
        entries[index] = None
        if type(name) is not str:
            raise FormatError(f"node entry {index}: name {short_repr(name)} is not a string")
        if name in names:
            raise FormatError(f"node {name!r} appears twice")
        names.add(name)
        cls = NODE_TYPES.get(type_name) if type(type_name) is str else None
        if cls is None:
            raise FormatError(f"node {name!r}: unknown node type {short_repr(type_name)}")
        if type(attrs) is not dict:
            raise FormatError(f"node {name!r}: 'attrs' is not an object")
        fields = cls.fields()
        holding = []
        for attr, item in attrs.items():  # unwrapped in place: the dict becomes the node's keywords
            if attr not in fields:
                raise FormatError(f"node {name!r}: {type_name} has no attribute {attr!r}")
            if type(item) is not tuple:
                fault = item if type(item) is Fault else Fault(ValueError, "malformed value {}", item)
                raise FormatError(fault.describe(f"node {name!r} attribute {attr!r}"))
            attrs[attr] = item[0]
            if len(item) > 1:
                holding.append(attr)
        nodes.append((name, cls, attrs, holding))
    return nodes


def _checked_edges(entries):
    """The edges as (source, destination) tuples, each in the place of its
    JSON pair, which is let go at once."""
    for index, edge in enumerate(entries):
        if type(edge) is not list or len(edge) != 2 or type(edge[0]) is not str or type(edge[1]) is not str:
            raise FormatError(f"edge entry {index} is not a pair of node names: {short_repr(edge)}")
        entries[index] = (edge[0], edge[1])
    return entries


def _each_reference(nodes, visit):
    """Calls ``visit(reference)`` for every array reference of the nodes;
    a ValueFault it raises is reported with the reference's place."""
    for name, _, values, holding in nodes:
        for attr in holding:
            try:
                walk_refs(values[attr], visit)
            except ValueFault as exc:
                raise FormatError(exc.fault.describe(f"node {name!r} attribute {attr!r}")) from None


class _EntryLoader:
    """Reads the array entries a graph names, each once: the headers of the
    large ones first, then the small ones whole, then the data of the large
    ones, so that a file refused for a header inflates no large entry."""

    def __init__(self, archive, budget):
        self.archive = archive
        self.budget = budget
        self.headers = HeaderReader(budget)
        self.arrays = {}  # entry name -> array
        self.layouts = {}  # entry name -> (shape, fortran_order, dtype, end of its header)

    def read_headers_and_small_entries(self, infos):
        archive = self.archive
        large = [info for info in infos if not archive.is_small(info)]
        for info in large:
            reader = archive.open(info)
            try:
                head = reader.read_exactly(min(reader.left, 10))
                if len(head) == 10 and head[6] >= 2:
                    head += reader.read_exactly(min(reader.left, 2))
                major, start, end = header_extent(head, info.filename)
                if end - len(head) > reader.left:
                    raise FormatError(f"array entry {info.filename!r} is cut off in its .npy header")
                header = head[start:] + reader.read_exactly(end - len(head))
            finally:
                reader.close()
            self._lay_out(info, self.headers.parse(header, major, info.filename), end)
        for info in infos:
            if archive.is_small(info):
                self._read_small(info)
        return large

    def _lay_out(self, info, parsed, end):
        shape, fortran_order, dtype = parsed
        size = math.prod(shape) * dtype.itemsize
        # The header must announce exactly the data the archive declares,
        # before any of that data is read.
        if size != info.file_size - end:
            raise FormatError(f"array entry {info.filename!r}: its header announces {size} bytes "
                              f"of data, the archive declares {info.file_size - end}")
        self.layouts[info.filename] = (shape, fortran_order, dtype, end)

    def _read_small(self, info):
        name = info.filename
        data = self.archive.read_small(info)
        major, start, end = header_extent(data[:12], name)
        if end > len(data):
            raise FormatError(f"array entry {name!r} is cut off in its .npy header")
        self._lay_out(info, self.headers.parse(data[start:end], major, name), end)
        shape, fortran_order, dtype, _ = self.layouts[name]
        # Copied as bytes: a copy by fields would leave out the padding.
        self.arrays[name] = _array_of(np.frombuffer(data, np.uint8, len(data) - end, end).copy(),
                                      shape, fortran_order, dtype)

    def read_large_data(self, large):
        for info in large:
            shape, fortran_order, dtype, end = self.layouts[info.filename]
            reader = self.archive.open(info)
            try:
                reader.read_exactly(end)
                self.arrays[info.filename] = _array_of(reader.read_rest(), shape, fortran_order, dtype)
            finally:
                reader.close()


def _array_of(data, shape, fortran_order, dtype):
    """The array of ``shape`` over ``data``, a uint8 array of its bytes."""
    flat = data.view(dtype) if data.size else np.empty(math.prod(shape), dtype)
    if fortran_order:
        return flat.reshape(shape[::-1]).transpose()
    return flat.reshape(shape)


def _read_archive(archive):
    names = set()
    for name in archive.zf.namelist():
        if name in names:
            raise FormatError(f"entry {name!r} appears twice in the archive")
        names.add(name)
    budget = archive.budget
    budget.charge(limits.ENTRY_RESERVE, "reading the entries")
    manifest = _decode_manifest(_read_manifest(archive, budget), budget)

    # The whole manifest is checked before any array entry is inflated.
    if type(manifest) is not dict:
        raise FormatError(f"{MANIFEST_NAME} is not a JSON object")
    if manifest.get("format") != FORMAT_NAME:
        raise FormatError(f"not a NORLET graph file (format {short_repr(manifest.get('format'))})")
    version = manifest.get("version")
    if version != FORMAT_VERSION or type(version) is not int:
        raise FormatError(f"unsupported format version {short_repr(version)}")
    entries, edge_entries = manifest.get("nodes"), manifest.get("edges")
    if type(entries) is not list:
        raise FormatError("'nodes' is not a list")
    if type(edge_entries) is not list:
        raise FormatError("'edges' is not a list")
    del manifest
    nodes = _checked_nodes(entries)
    del entries
    edges = _checked_edges(edge_entries)
    del edge_entries

    infos = {}  # the entries the graph names, in the order first named
    scalar_names = set()
    known = archive.zf.NameToInfo

    def name_entry(reference):
        name = reference.name
        if name not in infos:
            info = known.get(name)
            if info is None:
                raise ValueFault(Fault(ValueError, "missing array entry {}", name))
            archive.check_entry(info)
            infos[name] = info
        if reference.scalar:
            scalar_names.add(name)

    _each_reference(nodes, name_entry)

    loader = _EntryLoader(archive, budget)
    large = loader.read_headers_and_small_entries(list(infos.values()))
    layouts = loader.layouts

    def check_scalar(reference):
        if reference.scalar and layouts[reference.name][0]:
            raise ValueFault(Fault(ValueError, "scalar entry is not 0-d"))

    if any(layouts[name][0] for name in scalar_names):
        _each_reference(nodes, check_scalar)
    loader.read_large_data(large)
    arrays = loader.arrays
    scalars = {}
    for name in scalar_names:
        dtype = arrays[name].dtype
        if dtype.kind in "SUV" and dtype.names is None:  # the scalar is a copy
            budget.charge(scalar_copy_cost(dtype.itemsize), "the scalars")
        scalars[name] = arrays[name][()]

    graph_nodes = {}
    for index, (name, cls, values, holding) in enumerate(nodes):
        for attr in holding:
            try:
                values[attr] = resolve(values[attr], arrays, scalars)
            except ValueFault as exc:
                raise FormatError(exc.fault.describe(f"node {name!r} attribute {attr!r}")) from None
        graph_nodes[name] = cls(**values)
        nodes[index] = None
    return Graph(nodes=graph_nodes, edges=edges)


def read(path):
    """Read the graph file ``path`` and return its ``Graph``.

    A file that cannot be opened raises the OSError of the open (which names
    the file); a file that is not a valid graph file (not a regular file, not
    a zip archive, truncated, corrupt, an entry whose sizes disagree or that
    overlaps another, a manifest over ``limits.MAX_MANIFEST_BYTES`` or one
    whose read would take more than ``limits.READ_MEMORY_BUDGET``, an unknown
    node type, a manifest of the wrong shape) raises ValueError naming the
    file, as does a path with a null byte. No graph is returned in either
    case.
    """
    path = _checked_path(path)
    with open_regular_file(path) as fh, _collector_held():
        try:
            zf = zipfile.ZipFile(fh)
        except _DAMAGE as exc:
            raise ValueError(f"{path!r} is not a graph file: {exc}") from None
        with zf:
            try:
                return _read_archive(Archive(zf, fh, ReadBudget()))
            except FormatError as exc:
                raise ValueError(f"{path!r} is not a valid graph file: {exc}") from None
            except _DAMAGE as exc:
                raise ValueError(f"{path!r} is a corrupt graph file: {type(exc).__name__}: {exc}") from exc
