"""Reading and writing graph files.

A graph file (for example "model.kzv") is a zip archive with two kinds of
entries:

* ``manifest.json``: the format name and version, the nodes in graph order
  (name, type name, attributes) and the edges;
* ``arrays/<n>.npy``: one NumPy ``.npy`` entry per array attribute.

Every attribute value in the manifest carries an explicit type tag, so that a
read gives back exactly the kinds that were written: None, bool, int, float
(NaN and infinities included), str, tuple, list and dict (keys and values of
any of these kinds), NumPy arrays (dtype and shape kept, 0-d included) and
NumPy scalars. Arrays of dtype object cannot be stored.

Reading never unpickles or executes anything from the file: arrays are
loaded with pickling disabled and node types are looked up in the explicit
table ``NODE_TYPES``.
"""

import errno
import io
import json
import math
import os
import secrets
import stat
import zipfile
import zlib

import numpy as np

from .graph import Graph
from .registry import NODE_TYPES

FORMAT_NAME = "norlet-ir-graph"
FORMAT_VERSION = 1
MANIFEST_NAME = "manifest.json"
ARRAY_DIR = "arrays/"


class _FormatError(Exception):
    """Raised inside the reader for content that is not a valid graph file."""


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------

class _Encoder:
    """Turns attribute values into tagged JSON values, collecting the arrays."""

    def __init__(self):
        self.arrays = []  # (entry name, ndarray) in the order met
        self._active = set()  # ids of the containers being encoded, to catch cycles

    def _add_array(self, array, where):
        if array.dtype.hasobject:
            raise TypeError(f"{where}: arrays of dtype {array.dtype} hold Python objects and cannot be stored")
        name = f"{ARRAY_DIR}{len(self.arrays)}.npy"
        self.arrays.append((name, array))
        return name

    def encode(self, value, where):
        # NumPy scalars first (np.float64 and np.str_ subclass float and str),
        # and bool before int (bool subclasses int).
        if value is None:
            return {"t": "none"}
        if isinstance(value, np.generic):
            return {"t": "scalar", "v": self._add_array(np.asarray(value), where)}
        if isinstance(value, bool):
            return {"t": "bool", "v": value}
        if isinstance(value, int):
            return {"t": "int", "v": int(value)}
        if isinstance(value, float):
            # repr() round-trips every float exactly, and float() parses "nan", "inf", "-inf".
            return {"t": "float", "v": repr(float(value))}
        if isinstance(value, str):
            return {"t": "str", "v": str(value)}
        if isinstance(value, np.ndarray):
            return {"t": "array", "v": self._add_array(np.asarray(value), where)}
        if isinstance(value, (tuple, list, dict)):
            if id(value) in self._active:
                raise ValueError(f"{where}: value contains itself")
            self._active.add(id(value))
            try:
                if isinstance(value, dict):
                    items = [
                        [self.encode(k, f"{where} (key)"), self.encode(v, f"{where}[{k!r}]")]
                        for k, v in value.items()
                    ]
                    return {"t": "dict", "v": items}
                tag = "tuple" if isinstance(value, tuple) else "list"
                return {"t": tag, "v": [self.encode(v, f"{where}[{i}]") for i, v in enumerate(value)]}
            finally:
                self._active.discard(id(value))
        raise TypeError(f"{where}: values of type {type(value).__name__} cannot be stored in a graph file")


def _build_manifest(graph):
    encoder = _Encoder()
    nodes = []
    for name, node in graph.nodes.items():
        if not isinstance(name, str):
            raise TypeError(f"node names must be strings, got {name!r}")
        cls = type(node)
        if NODE_TYPES.get(cls.__name__) is not cls:
            raise TypeError(f"node {name!r}: {cls.__name__} is not an IR node type")
        attrs = {
            attr: encoder.encode(value, f"node {name!r} attribute {attr!r}")
            for attr, value in node.attributes().items()
        }
        nodes.append({"name": name, "type": cls.__name__, "attrs": attrs})
    edges = []
    for edge in graph.edges:
        try:
            src, dst = edge
        except (TypeError, ValueError):
            raise TypeError(f"edge {edge!r} is not a (source, destination) pair") from None
        if not isinstance(src, str) or not isinstance(dst, str):
            raise TypeError(f"edge {edge!r}: node names must be strings")
        edges.append([src, dst])
    manifest = {"format": FORMAT_NAME, "version": FORMAT_VERSION, "nodes": nodes, "edges": edges}
    return manifest, encoder.arrays


def _kept_mode(path):
    """The permission bits of the regular file at ``path`` that a write replaces, or None."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return stat.S_IMODE(info.st_mode) & 0o777 if stat.S_ISREG(info.st_mode) else None


def _create_beside(directory):
    """Creates a new empty file in ``directory`` for writing; returns (descriptor, path).

    The file gets the ordinary mode, 0o666 less the umask, which the kernel
    applies: the process umask is never read or changed.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    for _ in range(100):
        tmp_path = os.path.join(directory, f".tmp-{secrets.token_hex(8)}.graph")
        try:
            return os.open(tmp_path, flags, 0o666), tmp_path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no unused temporary file name", directory)


def _sync_directory(directory):
    """Makes a rename in ``directory`` durable."""
    if os.name != "posix":
        return
    fd = os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def write(graph, path):
    """Write ``graph`` to the graph file ``path``, replacing any file there.

    Every value is encoded before the file is touched, so an attribute that
    cannot be stored (TypeError) leaves an existing file as it was. The
    archive is written to a new file next to ``path``, synced to disk and
    then moved into place, so that a crash leaves either the old file or the
    new one. A new file gets the ordinary mode (0o666 less the umask); a
    replaced file keeps its permission bits.
    """
    path = os.fspath(path)
    manifest, arrays = _build_manifest(graph)
    manifest_bytes = json.dumps(manifest, ensure_ascii=False, allow_nan=False).encode("utf-8")

    directory = os.path.dirname(os.path.abspath(path))
    mode = _kept_mode(path)
    fd, tmp_path = _create_beside(directory)
    try:
        with os.fdopen(fd, "wb") as fh:
            if mode is not None:
                os.fchmod(fh.fileno(), mode)
            with zipfile.ZipFile(fh, "w", compression=zipfile.ZIP_STORED) as zf:
                zf.writestr(MANIFEST_NAME, manifest_bytes, compress_type=zipfile.ZIP_DEFLATED)
                for name, array in arrays:
                    with zf.open(name, "w", force_zip64=True) as entry:
                        np.lib.format.write_array(entry, array, allow_pickle=False)
            fh.flush()
            os.fsync(fh.fileno())
        os.replace(tmp_path, path)
    except BaseException:
        try:
            os.unlink(tmp_path)
        except OSError:
            pass
        raise
    _sync_directory(directory)


# --------------------------------------------------------------------------
# Reading
# --------------------------------------------------------------------------

def _expect(condition, message):
    if not condition:
        raise _FormatError(message)


def _load_array(zf, name):
    _expect(isinstance(name, str) and name.startswith(ARRAY_DIR), f"invalid array reference {name!r}")
    try:
        data = zf.read(name)
    except KeyError:
        raise _FormatError(f"missing array entry {name!r}") from None
    stream = io.BytesIO(data)
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(stream)
    elif version == (2, 0):
        shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(stream)
    else:
        raise _FormatError(f"array entry {name!r}: unsupported .npy version {version}")
    _expect(not dtype.hasobject, f"array entry {name!r} holds Python objects, which are not loaded")
    # Check the size the header announces against the data actually present
    # before NumPy allocates the array.
    expected = math.prod(shape) * dtype.itemsize
    _expect(expected == len(data) - stream.tell(),
            f"array entry {name!r} is truncated or has a bad header")
    stream.seek(0)
    return np.lib.format.read_array(stream, allow_pickle=False)


class _Decoder:
    def __init__(self, zf):
        self.zf = zf

    def decode(self, item, where):
        _expect(isinstance(item, dict) and isinstance(item.get("t"), str), f"{where}: malformed value {item!r}")
        tag = item["t"]
        if tag == "none":
            _expect(set(item) == {"t"}, f"{where}: malformed value {item!r}")
            return None
        _expect(set(item) == {"t", "v"}, f"{where}: malformed value {item!r}")
        value = item["v"]
        if tag == "bool":
            _expect(isinstance(value, bool), f"{where}: malformed bool")
            return value
        if tag == "int":
            _expect(isinstance(value, int) and not isinstance(value, bool), f"{where}: malformed int")
            return value
        if tag == "float":
            _expect(isinstance(value, str), f"{where}: malformed float")
            try:
                return float(value)
            except ValueError:
                raise _FormatError(f"{where}: malformed float {value!r}") from None
        if tag == "str":
            _expect(isinstance(value, str), f"{where}: malformed str")
            return value
        if tag in ("tuple", "list"):
            _expect(isinstance(value, list), f"{where}: malformed {tag}")
            items = [self.decode(v, f"{where}[{i}]") for i, v in enumerate(value)]
            return tuple(items) if tag == "tuple" else items
        if tag == "dict":
            _expect(isinstance(value, list), f"{where}: malformed dict")
            result = {}
            for pair in value:
                _expect(isinstance(pair, list) and len(pair) == 2, f"{where}: malformed dict entry")
                key = self.decode(pair[0], f"{where} (key)")
                value = self.decode(pair[1], f"{where}[{key!r}]")
                try:
                    result[key] = value
                except TypeError:
                    raise _FormatError(f"{where}: unusable dict key {key!r}") from None
            return result
        if tag == "array":
            return _load_array(self.zf, value)
        if tag == "scalar":
            array = _load_array(self.zf, value)
            _expect(array.ndim == 0, f"{where}: scalar entry is not 0-d")
            return array[()]
        raise _FormatError(f"{where}: unknown value tag {tag!r}")


def _read_archive(zf):
    try:
        raw = zf.read(MANIFEST_NAME)
    except KeyError:
        raise _FormatError(f"no {MANIFEST_NAME} in the archive") from None
    try:
        manifest = json.loads(raw.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise _FormatError(f"{MANIFEST_NAME} is not valid JSON ({exc})") from None

    _expect(isinstance(manifest, dict), f"{MANIFEST_NAME} is not a JSON object")
    _expect(manifest.get("format") == FORMAT_NAME, f"not a NORLET graph file (format {manifest.get('format')!r})")
    version = manifest.get("version")
    _expect(version == FORMAT_VERSION and type(version) is int, f"unsupported format version {version!r}")
    _expect(isinstance(manifest.get("nodes"), list), "'nodes' is not a list")
    _expect(isinstance(manifest.get("edges"), list), "'edges' is not a list")

    decoder = _Decoder(zf)
    nodes = {}
    for index, entry in enumerate(manifest["nodes"]):
        _expect(isinstance(entry, dict) and set(entry) == {"name", "type", "attrs"}, f"node entry {index} is malformed")
        name, type_name, attrs = entry["name"], entry["type"], entry["attrs"]
        _expect(isinstance(name, str), f"node entry {index}: name {name!r} is not a string")
        _expect(name not in nodes, f"node {name!r} appears twice")
        _expect(isinstance(type_name, str) and type_name in NODE_TYPES, f"node {name!r}: unknown node type {type_name!r}")
        cls = NODE_TYPES[type_name]
        _expect(isinstance(attrs, dict), f"node {name!r}: 'attrs' is not an object")
        fields = cls.fields()
        for attr in attrs:
            _expect(attr in fields, f"node {name!r}: {type_name} has no attribute {attr!r}")
        values = {attr: decoder.decode(item, f"node {name!r} attribute {attr!r}") for attr, item in attrs.items()}
        nodes[name] = cls(**values)

    edges = []
    for index, edge in enumerate(manifest["edges"]):
        _expect(isinstance(edge, list) and len(edge) == 2 and all(isinstance(n, str) for n in edge),
                f"edge entry {index} is not a pair of node names: {edge!r}")
        edges.append((edge[0], edge[1]))
    return Graph(nodes=nodes, edges=edges)


def read(path):
    """Read the graph file ``path`` and return its ``Graph``.

    A file that cannot be opened raises the OSError of the open (which names
    the file); a file that is not a valid graph file (not a zip archive,
    truncated, corrupt, an unknown node type, a manifest of the wrong shape)
    raises ValueError naming the file. No graph is returned in either case.
    """
    path = os.fspath(path)
    try:
        zf = zipfile.ZipFile(path)
    except zipfile.BadZipFile as exc:
        raise ValueError(f"{path!r} is not a graph file: {exc}") from None
    with zf:
        try:
            return _read_archive(zf)
        except _FormatError as exc:
            raise ValueError(f"{path!r} is not a valid graph file: {exc}") from None
        except (zipfile.BadZipFile, zlib.error, EOFError, ValueError, TypeError, KeyError,
                OverflowError, RecursionError, NotImplementedError) as exc:
            # Damage that shows only while reading entries (bad CRC, cut-off
            # data, an unreadable .npy header, ...).
            raise ValueError(f"{path!r} is a corrupt graph file: {type(exc).__name__}: {exc}") from exc
