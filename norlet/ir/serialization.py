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
table ``NODE_TYPES``. Nor does it trust the sizes in the file: it opens only
regular files, refuses an entry whose sizes disagree or a manifest over
``MAX_MANIFEST_BYTES``, and never decompresses an entry beyond the size the
archive declares for it.
"""

import bz2
import errno
import json
import lzma
import math
import os
import secrets
import stat
import struct
import tokenize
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

# A graph file is untrusted. The reader opens nothing but a regular file, and
# an entry costs what the archive declares for it: a stream that would inflate
# further is never decompressed beyond the declared size, an .npy header must
# agree with that size before the data is read, the manifest has a size cap,
# and each array entry is decoded once.

MAX_MANIFEST_BYTES = 256 * 1024 * 1024
"""Largest manifest (uncompressed) the reader accepts. For scale: the manifest
of 10**5 convolution, batch-norm and activation nodes, every attribute given,
is about 62 MiB."""

_CHUNK = 1 << 20  # the most bytes read from the file, or decompressed, in one step
_ENCRYPTED = 0x1
_LOCAL_HEADER = struct.Struct("<4s5H3L2H")  # ends with the name and extra field lengths
_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)
_CODEC_ERRORS = (zlib.error, lzma.LZMAError, OSError, EOFError, ValueError)

# Damage that shows as other exceptions (bad CRC, cut-off data, an unreadable
# .npy header, ...). MemoryError and interrupts are not among them.
_DAMAGE = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, EOFError, OSError, struct.error,
           ValueError, TypeError, KeyError, IndexError, OverflowError, RecursionError,
           NotImplementedError)


def _expect(condition, message):
    if not condition:
        raise _FormatError(message)


def _open_regular_file(path):
    """Opens ``path`` for binary reading; anything but a regular file is refused at once.

    The open neither waits (for the writer of a FIFO, say) nor takes a
    controlling terminal; the check and every read use the one descriptor.
    """
    flags = os.O_RDONLY
    for name in ("O_NONBLOCK", "O_NOCTTY", "O_BINARY"):
        flags |= getattr(os, name, 0)
    fd = os.open(path, flags)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise ValueError(f"{path!r} is not a graph file: not a regular file")
        if hasattr(os, "O_NONBLOCK"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


class _EntryReader:
    """The data of one archive entry, decompressed as it is read.

    It gives at most the size that the archive directory declares for the
    entry, decompresses no more than each read asks for, however far the
    stored stream would inflate, and checks the CRC once the last declared
    byte is read.
    """

    def __init__(self, zf, fh, info):
        name = self.name = info.filename
        _expect(not info.flag_bits & _ENCRYPTED, f"entry {name!r} is encrypted")
        method = self._method = info.compress_type
        _expect(method in _METHODS, f"entry {name!r}: unsupported compression method {method}")
        _expect(method != zipfile.ZIP_STORED or info.compress_size == info.file_size,
                f"entry {name!r}: stored and declared sizes differ")
        zf.open(info).close()  # zipfile's own checks of the entry's local header
        fh.seek(info.header_offset)
        header = fh.read(_LOCAL_HEADER.size)
        _expect(len(header) == _LOCAL_HEADER.size, f"entry {name!r} is cut off")
        *_, name_length, extra_length = _LOCAL_HEADER.unpack(header)
        self._fh = fh
        self._offset = info.header_offset + len(header) + name_length + extra_length
        self._stored_left = info.compress_size
        self.left = info.file_size  # bytes still to be read
        self._crc = 0
        self._expected_crc = info.CRC
        if method == zipfile.ZIP_DEFLATED:
            self._decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
        elif method == zipfile.ZIP_BZIP2:
            self._decompressor = bz2.BZ2Decompressor()
        else:
            self._decompressor = None  # LZMA: made from the properties ahead of the data

    def read(self, n):
        """At most ``n`` bytes of the entry; b"" once its declared size has been read."""
        n = min(n, self.left)
        if n <= 0:
            return b""
        data = b""
        while not data:
            data = self._decompress(n)
        self.left -= len(data)
        self._crc = zlib.crc32(data, self._crc)
        _expect(self.left or self._crc == self._expected_crc, f"entry {self.name!r} fails its CRC check")
        return data

    def _cut_off(self):
        raise _FormatError(f"entry {self.name!r} ends {self.left} bytes short of its declared size")

    def _stored(self, n):
        """Up to ``n`` more bytes of the stored (compressed) data; b"" at its declared end."""
        n = min(n, self._stored_left)
        if n <= 0:
            return b""
        self._fh.seek(self._offset)
        data = self._fh.read(n)
        if not data:
            self._cut_off()
        self._offset += len(data)
        self._stored_left -= len(data)
        return data

    def _stored_exactly(self, n):
        data = b""
        while len(data) < n:
            more = self._stored(n - len(data))
            if not more:
                self._cut_off()
            data += more
        return data

    def _damaged(self, exc):
        return _FormatError(f"entry {self.name!r}: damaged compressed data ({exc})")

    def _lzma_decompressor(self):
        # Zip's LZMA data starts with a version (2 bytes), the size of the
        # properties (2 bytes) and the properties: lc, lp and pb in one byte,
        # then the dictionary size.
        head = self._stored_exactly(4)
        _expect(struct.unpack("<H", head[2:])[0] == 5, f"entry {self.name!r}: bad LZMA properties")
        props = self._stored_exactly(5)
        _expect(props[0] < 9 * 5 * 5, f"entry {self.name!r}: bad LZMA properties")
        pb, rest = divmod(props[0], 9 * 5)
        lp, lc = divmod(rest, 9)
        # The stream never refers back past its own start, so a dictionary the
        # size of the entry serves whatever size the properties claim.
        dict_size = max(4096, min(int.from_bytes(props[1:], "little"), self.left))
        try:
            return lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
                {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
        except _CODEC_ERRORS as exc:
            raise self._damaged(exc) from None

    def _decompress(self, n):
        """Up to ``n`` more bytes of data (b"" when a step only consumed input)."""
        if self._method == zipfile.ZIP_STORED:
            return self._stored(n) or self._cut_off()
        if self._decompressor is None:
            self._decompressor = self._lzma_decompressor()
        decompressor = self._decompressor
        if decompressor.eof:
            self._cut_off()
        if self._method == zipfile.ZIP_DEFLATED:
            # With no input left, a last call may still give pending output.
            data = decompressor.unconsumed_tail or self._stored(_CHUNK)
        elif decompressor.needs_input:
            data = self._stored(_CHUNK) or self._cut_off()
        else:
            data = b""
        try:
            out = decompressor.decompress(data, n)
        except _CODEC_ERRORS as exc:
            raise self._damaged(exc) from None
        if not out and not data:
            self._cut_off()
        return out


def _read_bytes(reader, size):
    """The next ``size`` bytes of ``reader`` as a uint8 array.

    The array grows as the data arrives, so that an entry that holds less
    than it declares costs only what it holds.
    """
    buffer = np.empty(min(size, _CHUNK), np.uint8)
    filled = 0
    while filled < size:
        if filled == len(buffer):
            buffer.resize(min(size, 2 * filled), refcheck=False)
        data = reader.read(min(len(buffer) - filled, _CHUNK))
        _expect(data, f"entry {reader.name!r} ends before its declared size")
        buffer[filled:filled + len(data)] = np.frombuffer(data, np.uint8)
        filled += len(data)
    return buffer


def _load_array(zf, fh, name):
    try:
        info = zf.getinfo(name)
    except KeyError:
        raise _FormatError(f"missing array entry {name!r}") from None
    reader = _EntryReader(zf, fh, info)
    version = np.lib.format.read_magic(reader)
    try:
        if version == (1, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_1_0(reader)
        elif version == (2, 0):
            shape, fortran_order, dtype = np.lib.format.read_array_header_2_0(reader)
        else:
            raise _FormatError(f"array entry {name!r}: unsupported .npy version {version}")
    except (SyntaxError, tokenize.TokenError) as exc:
        # NumPy parses the header, and a dtype string such as "(,)f4", as Python literals.
        raise _FormatError(f"array entry {name!r}: unreadable .npy header ({exc})") from None
    _expect(not dtype.hasobject, f"array entry {name!r} holds Python objects, which are not loaded")
    _expect(all(n >= 0 for n in shape), f"array entry {name!r}: negative dimension in shape {shape}")
    # The header must announce exactly the data the archive declares, before
    # any of it is read.
    count = math.prod(shape)
    size = count * dtype.itemsize
    _expect(size == reader.left,
            f"array entry {name!r}: its header announces {size} bytes of data, the archive declares {reader.left}")
    flat = _read_bytes(reader, size).view(dtype) if size else np.ndarray(count, dtype=dtype)
    if fortran_order:
        return flat.reshape(shape[::-1]).transpose()
    return flat.reshape(shape)


class _Decoder:
    def __init__(self, zf, fh):
        self.zf = zf
        self.fh = fh
        self.arrays = {}  # entry name -> array: each entry is decoded once

    def array(self, name):
        _expect(isinstance(name, str) and name.startswith(ARRAY_DIR), f"invalid array reference {name!r}")
        array = self.arrays.get(name)
        if array is None:
            array = self.arrays[name] = _load_array(self.zf, self.fh, name)
        return array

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
            return self.array(value)
        if tag == "scalar":
            array = self.array(value)
            _expect(array.ndim == 0, f"{where}: scalar entry is not 0-d")
            return array[()]
        raise _FormatError(f"{where}: unknown value tag {tag!r}")


def _read_manifest(zf, fh):
    try:
        info = zf.getinfo(MANIFEST_NAME)
    except KeyError:
        raise _FormatError(f"no {MANIFEST_NAME} in the archive") from None
    _expect(info.file_size <= MAX_MANIFEST_BYTES,
            f"{MANIFEST_NAME} declares {info.file_size} bytes, over the limit of {MAX_MANIFEST_BYTES}")
    raw = _read_bytes(_EntryReader(zf, fh, info), info.file_size)
    try:
        return json.loads(str(memoryview(raw), "utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as exc:
        raise _FormatError(f"{MANIFEST_NAME} is not valid JSON ({exc})") from None


def _read_archive(zf, fh):
    names = set()
    for name in zf.namelist():
        _expect(name not in names, f"entry {name!r} appears twice in the archive")
        names.add(name)
    manifest = _read_manifest(zf, fh)

    _expect(isinstance(manifest, dict), f"{MANIFEST_NAME} is not a JSON object")
    _expect(manifest.get("format") == FORMAT_NAME, f"not a NORLET graph file (format {manifest.get('format')!r})")
    version = manifest.get("version")
    _expect(version == FORMAT_VERSION and type(version) is int, f"unsupported format version {version!r}")
    _expect(isinstance(manifest.get("nodes"), list), "'nodes' is not a list")
    _expect(isinstance(manifest.get("edges"), list), "'edges' is not a list")

    decoder = _Decoder(zf, fh)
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
    the file); a file that is not a valid graph file (not a regular file, not
    a zip archive, truncated, corrupt, an entry whose sizes disagree, a
    manifest over ``MAX_MANIFEST_BYTES``, an unknown node type, a manifest of
    the wrong shape) raises ValueError naming the file. No graph is returned
    in either case.
    """
    path = os.fspath(path)
    with _open_regular_file(path) as fh:
        try:
            zf = zipfile.ZipFile(fh)
        except _DAMAGE as exc:
            raise ValueError(f"{path!r} is not a graph file: {exc}") from None
        with zf:
            try:
                return _read_archive(zf, fh)
            except _FormatError as exc:
                raise ValueError(f"{path!r} is not a valid graph file: {exc}") from None
            except _DAMAGE as exc:
                raise ValueError(f"{path!r} is a corrupt graph file: {type(exc).__name__}: {exc}") from exc
