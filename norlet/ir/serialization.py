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
``MAX_MANIFEST_BYTES``, never decompresses an entry beyond the size the
archive declares for it, reads no ``.npy`` header over
``MAX_NPY_HEADER_BYTES`` and allocates no LZMA dictionary over
``zip_entries.MAX_LZMA_DICTIONARY``.

Memory: a read costs at most ``READ_MEMORY_BUDGET`` beyond the arrays it
returns (and beyond zipfile's directory of the archive, which the file's
size bounds). The manifest is decoded as it is parsed, tagged value by tagged
value, and before that an upper bound of what the parse will cost is counted
from its bytes as they are read: a manifest whose bound is over the budget is
refused before it is read in full. An array entry is loaded only for an
attribute of a node, once that node has been checked, so an entry that
nothing in the graph holds is never inflated. ``write`` refuses a graph whose file
``read`` would refuse, before it touches the target: whatever it stores,
``read`` reads back.
"""

import ast
import errno
import io
import json
import lzma
import math
import os
import re
import reprlib
import secrets
import stat
import struct
import time
import tokenize
import zipfile
import zlib

import numpy as np

from .graph import Graph
from .registry import NODE_TYPES
from .zip_entries import CHUNK_BYTES, Archive, ArchiveWriter, FormatError, open_regular_file

FORMAT_NAME = "norlet-ir-graph"
FORMAT_VERSION = 1
MANIFEST_NAME = "manifest.json"
ARRAY_DIR = "arrays/"

MAX_MANIFEST_BYTES = 256 * 1024 * 1024
"""Largest manifest (uncompressed) the reader accepts. For scale: the manifest
of 10**5 convolution, batch-norm and activation nodes, every attribute given,
is about 60 MiB."""

READ_MEMORY_BUDGET = 2 * 1024 * 1024 * 1024
"""Most memory a read takes beyond the arrays it returns (and beyond
zipfile's directory of the archive, about 0.5 KB an entry). Before it is
parsed, a manifest of S bytes is charged (1 + t + v) * S for its bytes, its
text and the strings it holds (t and v: bytes a character, 1, 2 or 4, of its
text and of the strings its escapes may make), plus
``_BYTES_PER_JSON_TOKEN`` for each ``,``, ``[``, ``{`` and ``:``, one of
which comes before every value and every member; it is refused if that is
over the budget less ``_ENTRY_RESERVE`` (an entry's buffers and
decompressor). For scale: the manifest of a chain of 10**5 Affine and LIF
nodes is charged 0.65 GiB, that of 10**5 convolution, batch-norm and
activation nodes with every attribute given 1.3 GiB; the reads of both take
a fifth of that."""

MAX_NPY_HEADER_BYTES = 10_000
"""Longest ``.npy`` header (NumPy's own limit when it loads). The length
field is checked before the header is read; ``write`` refuses an array whose
header would be longer (a structured dtype with very many fields)."""

MAX_NESTING = 100
"""Deepest nesting of tuples, lists and dicts in an attribute value that
``write`` stores; a read parses it with room to spare on the stack."""

# The worst cost of one JSON value or member as parsed here (measured: about
# 115 bytes for members with distinct keys, the parse's memo of keys included).
_BYTES_PER_JSON_TOKEN = 128
_JSON_TOKENS = (b",", b"[", b"{", b":")
_ENTRY_RESERVE = 128 * 1024 * 1024
_TEXT_WIDE = re.compile(rb"[\xc4-\xef]")  # lead bytes of characters past U+00FF
_TEXT_ASTRAL = re.compile(rb"[\xf0-\xff]")  # lead bytes of characters past U+FFFF
_ESCAPE_WIDE = re.compile(rb"\\u(?!00)")  # escapes of characters past U+00FF


class _ManifestCost:
    """Counts, from the manifest's bytes, an upper bound of what decoding it costs."""

    def __init__(self):
        self.size = 0
        self.tokens = 1
        self.text_kind = self.value_kind = 1
        self._tail = b""  # the end of the last chunk, for an escape cut in two

    def add(self, chunk):
        """Counts the next ``chunk`` (bytes) of the manifest."""
        self.size += len(chunk)
        self.tokens += sum(map(chunk.count, _JSON_TOKENS))
        if self.text_kind < 4 and not chunk.isascii():
            if _TEXT_ASTRAL.search(chunk):
                self.text_kind = 4
            elif self.text_kind < 2 and _TEXT_WIDE.search(chunk):
                self.text_kind = 2
            self.value_kind = max(self.value_kind, self.text_kind)
        if self.value_kind < 4 and (_ESCAPE_WIDE.search(chunk) or _ESCAPE_WIDE.search(self._tail + chunk[:5])):
            self.value_kind = 4
        self._tail = chunk[-5:]

    def charge(self):
        return self.size * (1 + self.text_kind + self.value_kind) + self.tokens * _BYTES_PER_JSON_TOKEN

    def over(self):
        return self.charge() > READ_MEMORY_BUDGET - _ENTRY_RESERVE

    def refusal(self):
        return (f"{MANIFEST_NAME} would take more than the memory budget of {READ_MEMORY_BUDGET >> 20} MiB "
                f"to decode ({self.size} bytes with {self.tokens} JSON values and members so far)")


# --------------------------------------------------------------------------
# .npy headers
# --------------------------------------------------------------------------

_NPY_MAGIC = b"\x93NUMPY"
_NPY_VERSIONS = {(1, 0): ("<H", "latin1"), (2, 0): ("<I", "latin1"), (3, 0): ("<I", "utf8")}
_NPY_ALIGN = 64
_NPY_GROWTH_DIGITS = 21  # NumPy leaves room for the growing axis' length to reach this many digits

# The header as NumPy writes it for a simple dtype: anything else goes to the
# general parser.
_INT = rb"(?:0|[1-9][0-9]*)"
_CANONICAL_HEADER = re.compile(
    rb"\{'descr': '([<>|][biufcSUV][0-9]+|[<>][mM]8(?:\[[0-9]*[a-zA-Z]+\])?)', "
    rb"'fortran_order': (False|True), 'shape': \((|" + _INT + rb",|" + _INT + rb"(?:, " + _INT + rb")+)\), \} *\n")
_HEADER_KEYS = {"descr", "fortran_order", "shape"}


def npy_header(array):
    """The ``.npy`` header NumPy writes for ``array`` (magic, version, length, text)."""
    header = np.lib.format.header_data_from_array_1_0(array)
    text = "{" + "".join("'%s': %r, " % (key, header[key]) for key in sorted(header)) + "}"
    shape = header["shape"]
    if shape:
        text += " " * (_NPY_GROWTH_DIGITS - len(repr(shape[-1 if header["fortran_order"] else 0])))
    for (major, minor), (length_format, encoding) in _NPY_VERSIONS.items():
        try:
            body = text.encode(encoding)
        except UnicodeEncodeError:
            continue
        prefix = len(_NPY_MAGIC) + 2 + struct.calcsize(length_format)
        padding = _NPY_ALIGN - (prefix + len(body) + 1) % _NPY_ALIGN
        length = len(body) + padding + 1
        if length_format == "<H" and length > 0xFFFF:
            continue
        return _NPY_MAGIC + bytes((major, minor)) + struct.pack(length_format, length) + body + b" " * padding + b"\n"
    raise AssertionError("utf-8 encodes every header")


def _npy_header_extent(head, name):
    """(major version, start, end) of the header text in an entry starting with ``head``.

    ``head`` holds at least 12 bytes, or the whole entry if it is shorter.
    """
    if head[:6] != _NPY_MAGIC or len(head) < 10:
        raise FormatError(f"array entry {name!r} is not a .npy array")
    version = (head[6], head[7])
    layout = _NPY_VERSIONS.get(version)
    if layout is None:
        raise FormatError(f"array entry {name!r}: unsupported .npy version {version}")
    if layout[0] == "<H":
        length, start = head[8] | head[9] << 8, 10
    elif len(head) >= 12:
        length, start = struct.unpack_from("<I", head, 8)[0], 12
    else:
        raise FormatError(f"array entry {name!r} is cut off in its .npy header")
    if length > MAX_NPY_HEADER_BYTES:
        raise FormatError(f"array entry {name!r}: a .npy header of {length} bytes, "
                          f"over the limit of {MAX_NPY_HEADER_BYTES}")
    return version[0], start, start + length


def _without_long_suffixes(text):
    """The header without the L of Python 2's long integers, as NumPy reads it."""
    tokens, after_number = [], False
    for token in tokenize.generate_tokens(io.StringIO(text).readline):
        if not (after_number and token.type == tokenize.NAME and token.string == "L"):
            tokens.append(token)
        after_number = token.type == tokenize.NUMBER
    return tokenize.untokenize(tokens)


def _parse_any_header(header, major, name):
    """NumPy's own reading of a header: a Python literal, checked as NumPy checks it."""
    def unreadable(detail):
        return FormatError(f"array entry {name!r}: unreadable .npy header ({detail})")

    try:
        text = bytes(header).decode("utf8" if major >= 3 else "latin1")
        try:
            fields = ast.literal_eval(text)
        except SyntaxError:
            if major >= 3:
                raise
            fields = ast.literal_eval(_without_long_suffixes(text))
    except (SyntaxError, tokenize.TokenError, UnicodeDecodeError, ValueError) as exc:
        raise unreadable(exc) from None
    if not isinstance(fields, dict) or fields.keys() != _HEADER_KEYS:
        raise unreadable("not a dict of descr, fortran_order and shape")
    shape, fortran_order = fields["shape"], fields["fortran_order"]
    if not isinstance(shape, tuple) or not all(isinstance(n, int) for n in shape):
        raise unreadable(f"shape {shape!r}")
    if not isinstance(fortran_order, bool):
        raise unreadable(f"fortran_order {fortran_order!r}")
    try:
        dtype = np.lib.format.descr_to_dtype(fields["descr"])
    except SyntaxError as exc:  # NumPy parses a dtype string such as "(,)f4" as a literal
        raise unreadable(exc) from None
    if dtype.hasobject:
        raise FormatError(f"array entry {name!r} holds Python objects, which are not loaded")
    if any(n < 0 for n in shape):
        raise FormatError(f"array entry {name!r}: negative dimension in shape {shape}")
    return shape, fortran_order, dtype


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------

_NONE_JSON = {"t": "none"}
_TRUE_JSON = {"t": "bool", "v": True}
_FALSE_JSON = {"t": "bool", "v": False}


class _Unstorable(Exception):
    """A value that cannot be stored; ``path`` locates it, innermost part first."""

    def __init__(self, error_type, message):
        super().__init__(message)
        self.error_type = error_type
        self.message = message
        self.path = []


class _Encoder:
    """Turns attribute values into tagged JSON values, collecting the arrays."""

    def __init__(self):
        self.arrays = []  # (entry name, array, its .npy header) in the order met
        self._headers = {}  # (dtype, shape, fortran order) -> .npy header
        self._active = set()  # ids of the containers being encoded, to catch cycles

    def _add_array(self, array):
        dtype = array.dtype
        if dtype.hasobject:
            raise _Unstorable(TypeError, f"arrays of dtype {dtype} hold Python objects and cannot be stored")
        key = (dtype, array.shape, not array.flags.c_contiguous and array.flags.f_contiguous)
        header = self._headers.get(key)
        if header is None:
            header = self._headers[key] = npy_header(array)
        length = len(header) - (10 if header[6] == 1 else 12)
        if length > MAX_NPY_HEADER_BYTES:
            raise _Unstorable(TypeError, f"an array of dtype {dtype} needs a .npy header of "
                                         f"{length} bytes, over the limit of {MAX_NPY_HEADER_BYTES}")
        name = f"{ARRAY_DIR}{len(self.arrays)}.npy"
        self.arrays.append((name, array, header))
        return name

    def encode(self, value, depth=0):
        kind = type(value)
        # The common kinds by exact type first; NumPy scalars before the
        # subclasses of int, float and str (np.float64, np.str_, ...).
        if value is None:
            return _NONE_JSON
        if kind is bool:
            return _TRUE_JSON if value else _FALSE_JSON
        if kind is int:
            return {"t": "int", "v": value}
        if kind is float:
            # repr() round-trips every float exactly, and float() parses "nan", "inf", "-inf".
            return {"t": "float", "v": repr(value)}
        if kind is str:
            return {"t": "str", "v": value}
        if kind is np.ndarray or isinstance(value, np.ndarray):
            return {"t": "array", "v": self._add_array(np.asarray(value))}
        if isinstance(value, np.generic):
            return {"t": "scalar", "v": self._add_array(np.asarray(value))}
        if isinstance(value, int):  # a subclass (bool has none)
            return {"t": "int", "v": int(value)}
        if isinstance(value, float):
            return {"t": "float", "v": repr(float(value))}
        if isinstance(value, str):
            return {"t": "str", "v": str(value)}
        if isinstance(value, (tuple, list, dict)):
            return self._encode_container(value, depth + 1)
        raise _Unstorable(TypeError, f"values of type {kind.__name__} cannot be stored in a graph file")

    def _encode_container(self, value, depth):
        if depth > MAX_NESTING:
            raise _Unstorable(ValueError, f"values nested deeper than {MAX_NESTING} levels cannot be stored")
        if id(value) in self._active:
            raise _Unstorable(ValueError, "value contains itself")
        self._active.add(id(value))
        encode = self.encode
        try:
            if isinstance(value, dict):
                items = []
                for key, item in value.items():
                    try:
                        pair = [encode(key, depth)]
                    except _Unstorable as exc:
                        exc.path.append(" (key)")
                        raise
                    try:
                        pair.append(encode(item, depth))
                    except _Unstorable as exc:
                        exc.path.append(f"[{key!r}]")
                        raise
                    items.append(pair)
                return {"t": "dict", "v": items}
            items = []
            for index, item in enumerate(value):
                try:
                    items.append(encode(item, depth))
                except _Unstorable as exc:
                    exc.path.append(f"[{index}]")
                    raise
            return {"t": "tuple" if isinstance(value, tuple) else "list", "v": items}
        finally:
            self._active.discard(id(value))


def _build_manifest(graph):
    """The manifest of ``graph`` and its arrays as (entry name, array, .npy header)."""
    encoder = _Encoder()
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
            except _Unstorable as exc:
                where = f"node {name!r} attribute {attr!r}" + "".join(reversed(exc.path))
                raise exc.error_type(f"{where}: {exc.message}") from None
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


def _manifest_bytes(manifest):
    data = json.dumps(manifest, ensure_ascii=False, allow_nan=False).encode("utf-8")
    if len(data) > MAX_MANIFEST_BYTES:
        raise ValueError(f"the graph's {MANIFEST_NAME} would take {len(data)} bytes, "
                         f"over the limit of {MAX_MANIFEST_BYTES} that read accepts")
    cost = _ManifestCost()
    cost.add(data)
    if cost.over():
        raise ValueError(f"the graph cannot be stored: {cost.refusal()}")
    return data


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


def _open_directory(directory):
    """A descriptor of ``directory`` to sync a rename in it, or None where
    there is none to be had (not POSIX, or the directory may not be read)."""
    if os.name != "posix":
        return None
    try:
        return os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return None


def _checked_path(path):
    path = os.fspath(path)
    if (b"\0" if isinstance(path, bytes) else "\0") in path:
        raise ValueError(f"{path!r} is not a valid path: embedded null byte")
    return path


def write(graph, path):
    """Write ``graph`` to the graph file ``path``, replacing any file there.

    Every value is encoded, and checked to be readable, before the file is
    touched: an attribute that cannot be stored (TypeError, or ValueError
    for a value that contains itself, or a graph whose manifest ``read``
    would refuse) leaves an existing file as it was. The archive is written
    to a new file next to ``path`` (named ``.tmp-<16 hex digits>.graph``),
    synced to disk and then moved into place, so that a crash leaves either
    the old file or the new one. An error raised means the target is as it
    was; once the new file is in place ``write`` returns normally, even if
    the directory cannot be synced. A new file gets the ordinary mode (0o666
    less the umask); a replaced file keeps its permission bits.
    """
    path = _checked_path(path)
    manifest, arrays = _build_manifest(graph)
    manifest_bytes = _manifest_bytes(manifest)
    del manifest
    entries = [(name.encode("ascii"), *_array_entry(array, header)) for name, array, header in arrays]

    directory = os.path.dirname(os.path.abspath(path))
    mode = _kept_mode(path)
    fd, tmp_path = _create_beside(directory)
    directory_fd = None
    try:
        with os.fdopen(fd, "wb", buffering=CHUNK_BYTES) as fh:
            if mode is not None:
                os.fchmod(fh.fileno(), mode)
            archive = ArchiveWriter(fh)
            archive.add_deflated(MANIFEST_NAME.encode("ascii"), manifest_bytes, time.time())
            for name, crc, size, parts in entries:
                archive.add_stored(name, crc, size, parts)
            archive.finish()
            fh.flush()
            os.fsync(fh.fileno())
        directory_fd = _open_directory(directory)
        os.replace(tmp_path, path)
    except BaseException:
        if directory_fd is not None:
            os.close(directory_fd)
        try:
            os.unlink(tmp_path)
        except OSError:
            pass
        raise
    # The new file is in place: from here on nothing is reported as a failure.
    if directory_fd is not None:
        for step in (os.fsync, os.close):
            try:
                step(directory_fd)
            except OSError:
                pass


# --------------------------------------------------------------------------
# Reading
# --------------------------------------------------------------------------

# Damage that shows as other exceptions (bad CRC, cut-off data, an unreadable
# .npy header, ...). MemoryError and interrupts are not among them.
_DAMAGE = (zipfile.BadZipFile, zlib.error, lzma.LZMAError, EOFError, OSError, struct.error, ValueError, TypeError,
           KeyError, IndexError, OverflowError, RecursionError, NotImplementedError)

_short_repr = reprlib.Repr()
_short_repr.maxstring = _short_repr.maxother = 60


class _Bad:
    """A malformed value met while the manifest is parsed, reported with its
    place once the attribute that holds it is known."""

    __slots__ = ("where", "message")

    def __init__(self, message, where=""):
        self.message = message
        self.where = where

    def inside(self, where):
        return _Bad(self.message, where + self.where)


def _malformed(item):
    return _Bad(f"malformed value {_short_repr.repr(item)}")


# Decoded values travel as 1-tuples, which JSON never makes: an untagged
# value inside a tagged one cannot pass for a decoded one.
_NONE, _TRUE, _FALSE = (None,), (True,), (False,)


class _ArrayRef:
    """An array or scalar entry named in the manifest, loaded only once the
    attribute that holds it is known to belong to the graph: an entry that
    a malformed or ignored part of the manifest names is never inflated."""

    __slots__ = ("name", "scalar")

    def __init__(self, name, scalar):
        self.name = name
        self.scalar = scalar


class _BadReference(Exception):
    """A reference that can't be resolved; ``path`` locates it, innermost part first."""

    def __init__(self, message):
        super().__init__(message)
        self.message = message
        self.path = []


_CONTAINERS = (list, tuple, dict)


class _Decoder:
    """Decodes the manifest while it is parsed, loading each array entry once."""

    def __init__(self, archive):
        self.archive = archive
        self.infos = archive.zf.NameToInfo
        self.arrays = {}  # entry name -> array
        self.dtypes = {}  # descr of a canonical header -> dtype

    # The object hook: the pairs of a JSON object become the decoded value
    # (wrapped) if the object is a tagged value, a dict otherwise.
    def hook(self, pairs):
        if len(pairs) == 2:  # the common case first: a tagged value as written
            (k0, a), (k1, b) = pairs
            if k0 == "t" and k1 == "v":
                return self._tagged(a, b)
            if k0 == "v" and k1 == "t":
                return self._tagged(b, a)
        obj = dict(pairs)  # where keys repeat, the last one counts, as in json.loads
        if "t" not in obj or not obj.keys() <= {"t", "v"}:
            return obj
        if "v" in obj:
            return self._tagged(obj["t"], obj["v"])
        return _NONE if obj["t"] == "none" else _malformed(obj)

    def _tagged(self, tag, value):
        kind = type(value)
        if tag == "str":
            return (value,) if kind is str else _Bad("malformed str")
        if tag == "array" or tag == "scalar":
            return (_ArrayRef(value, tag == "scalar"),) if kind is str and value.startswith(ARRAY_DIR) else \
                _Bad(f"invalid array reference {_short_repr.repr(value)}")
        if tag == "int":
            return (value,) if kind is int else _Bad("malformed int")
        if tag == "float":
            if kind is not str:
                return _Bad("malformed float")
            try:
                return (float(value),)
            except ValueError:
                return _Bad(f"malformed float {_short_repr.repr(value)}")
        if tag == "bool":
            return (_TRUE if value else _FALSE) if kind is bool else _Bad("malformed bool")
        if tag == "list" or tag == "tuple":
            if kind is not list:
                return _Bad(f"malformed {tag}")
            items = []
            for index, item in enumerate(value):
                if type(item) is not tuple:
                    bad = item if type(item) is _Bad else _malformed(item)
                    return bad.inside(f"[{index}]")
                items.append(item[0])
            return (tuple(items) if tag == "tuple" else items,)
        if tag == "dict":
            return self._dict(value) if kind is list else _Bad("malformed dict")
        if type(tag) is str and tag != "none":
            return _Bad(f"unknown value tag {_short_repr.repr(tag)}")
        return _malformed({"t": tag, "v": value})

    @staticmethod
    def _dict(pairs):
        result = {}
        for pair in pairs:
            if type(pair) is not list or len(pair) != 2:
                return _Bad("malformed dict entry")
            key, value = pair
            if type(key) is not tuple:
                bad = key if type(key) is _Bad else _malformed(key)
                return bad.inside(" (key)")
            if type(value) is not tuple:
                bad = value if type(value) is _Bad else _malformed(value)
                return bad.inside(f"[{_short_repr.repr(key[0])}]")
            try:
                result[key[0]] = value[0]
            except TypeError:
                return _Bad(f"unusable dict key {_short_repr.repr(key[0])}")
        return (result,)

    def resolve(self, value):
        """``value`` with each array reference in it replaced by its entry's content."""
        kind = type(value)
        if kind is _ArrayRef:
            array = self.array(value.name)
            if not value.scalar:
                return array
            if array.ndim:
                raise _BadReference("scalar entry is not 0-d")
            return array[()]
        if kind is list:
            for index, item in enumerate(value):
                if type(item) is _ArrayRef or type(item) in _CONTAINERS:
                    value[index] = self._resolve_at(item, f"[{index}]")
            return value
        if kind is tuple:
            return tuple([self._resolve_at(item, f"[{index}]") for index, item in enumerate(value)])
        if kind is dict:
            result = {}
            for key, item in value.items():
                key = self._resolve_at(key, " (key)")
                item = self._resolve_at(item, f"[{_short_repr.repr(key)}]")
                try:
                    result[key] = item
                except TypeError:
                    raise _BadReference(f"unusable dict key {_short_repr.repr(key)}") from None
            return result
        return value

    def _resolve_at(self, item, where):
        try:
            return self.resolve(item)
        except _BadReference as exc:
            exc.path.append(where)
            raise

    def array(self, name):
        array = self.arrays.get(name)
        if array is None:
            info = self.infos.get(name)
            if info is None:
                raise FormatError(f"missing array entry {name!r}")
            array = self.arrays[name] = self._load(info)
        return array

    def _header(self, header, major, name):
        match = _CANONICAL_HEADER.fullmatch(header)
        if match is None:
            return _parse_any_header(header, major, name)
        descr, fortran_order, shape = match.groups()
        dtype = self.dtypes.get(descr)
        if dtype is None:
            dtype = self.dtypes[descr] = np.dtype(descr.decode("ascii"))
        shape = tuple(map(int, shape.rstrip(b",").split(b", "))) if shape else ()
        return shape, fortran_order == b"True", dtype

    def _load(self, info):
        name = info.filename
        small = self.archive.is_small(info)
        if small:
            data = self.archive.read_small(info)
            major, start, end = _npy_header_extent(data[:12], name)
            if end > len(data):
                raise FormatError(f"array entry {name!r} is cut off in its .npy header")
            shape, fortran_order, dtype = self._header(data[start:end], major, name)
            size = len(data) - end
        else:
            reader = self.archive.open(info)
            head = reader.read_exactly(min(reader.left, 10))
            if len(head) == 10 and head[6] >= 2:
                head += reader.read_exactly(min(reader.left, 2))
            major, start, end = _npy_header_extent(head, name)
            if end - len(head) > reader.left:
                raise FormatError(f"array entry {name!r} is cut off in its .npy header")
            shape, fortran_order, dtype = self._header(head[start:] + reader.read_exactly(end - len(head)),
                                                       major, name)
            size = reader.left
        count = math.prod(shape)
        # The header must announce exactly the data the archive declares,
        # before any of that data is read.
        if count * dtype.itemsize != size:
            raise FormatError(f"array entry {name!r}: its header announces {count * dtype.itemsize} bytes "
                              f"of data, the archive declares {size}")
        if not size:
            flat = np.ndarray(count, dtype=dtype)
        elif small:
            if dtype.names is None:
                flat = np.frombuffer(data, dtype, count, end).copy()
            else:  # copied as bytes: a copy by fields would leave out the padding
                flat = np.frombuffer(data, np.uint8, size, end).copy().view(dtype)
        else:
            flat = reader.read_rest().view(dtype)
        if fortran_order:
            return flat.reshape(shape[::-1]).transpose()
        return flat.reshape(shape)


def _read_manifest(archive):
    """The manifest's text, refused before it is read in full if it would cost
    more than the budget to decode."""
    info = archive.zf.NameToInfo.get(MANIFEST_NAME)
    if info is None:
        raise FormatError(f"no {MANIFEST_NAME} in the archive")
    if info.file_size > MAX_MANIFEST_BYTES:
        raise FormatError(f"{MANIFEST_NAME} declares {info.file_size} bytes, over the limit of {MAX_MANIFEST_BYTES}")
    cost = _ManifestCost()

    def count(chunk):
        cost.add(chunk)
        if cost.over():
            raise FormatError(cost.refusal())

    if archive.is_small(info):
        raw = bytes(archive.read_small(info))
        count(raw)
    else:
        raw = memoryview(archive.open(info).read_rest(on_chunk=count))
    try:
        return str(raw, "utf-8")
    except UnicodeDecodeError as exc:
        raise FormatError(f"{MANIFEST_NAME} is not valid JSON ({exc})") from None


def _read_archive(archive):
    names = set()
    for name in archive.zf.namelist():
        if name in names:
            raise FormatError(f"entry {name!r} appears twice in the archive")
        names.add(name)
    text = _read_manifest(archive)
    decoder = _Decoder(archive)
    try:
        manifest = json.loads(text, object_pairs_hook=decoder.hook)
    except json.JSONDecodeError as exc:
        raise FormatError(f"{MANIFEST_NAME} is not valid JSON ({exc})") from None
    del text

    if type(manifest) is not dict:
        raise FormatError(f"{MANIFEST_NAME} is not a JSON object")
    if manifest.get("format") != FORMAT_NAME:
        raise FormatError(f"not a NORLET graph file (format {_short_repr.repr(manifest.get('format'))})")
    version = manifest.get("version")
    if version != FORMAT_VERSION or type(version) is not int:
        raise FormatError(f"unsupported format version {_short_repr.repr(version)}")
    entries, edge_entries = manifest.get("nodes"), manifest.get("edges")
    if type(entries) is not list:
        raise FormatError("'nodes' is not a list")
    if type(edge_entries) is not list:
        raise FormatError("'edges' is not a list")
    del manifest

    nodes = {}
    for index, entry in enumerate(entries):
        if type(entry) is not dict or entry.keys() != {"name", "type", "attrs"}:
            raise FormatError(f"node entry {index} is malformed")
        name, type_name, attrs = entry["name"], entry["type"], entry["attrs"]
        if type(name) is not str:
            raise FormatError(f"node entry {index}: name {_short_repr.repr(name)} is not a string")
        if name in nodes:
            raise FormatError(f"node {name!r} appears twice")
        cls = NODE_TYPES.get(type_name) if type(type_name) is str else None
        if cls is None:
            raise FormatError(f"node {name!r}: unknown node type {_short_repr.repr(type_name)}")
        if type(attrs) is not dict:
            raise FormatError(f"node {name!r}: 'attrs' is not an object")
        fields = cls.fields()
        values = {}
        for attr, item in attrs.items():
            if attr not in fields:
                raise FormatError(f"node {name!r}: {type_name} has no attribute {attr!r}")
            if type(item) is not tuple:
                bad = item if type(item) is _Bad else _malformed(item)
                raise FormatError(f"node {name!r} attribute {attr!r}{bad.where}: {bad.message}")
            try:
                values[attr] = decoder.resolve(item[0])
            except _BadReference as exc:
                where = "".join(reversed(exc.path))
                raise FormatError(f"node {name!r} attribute {attr!r}{where}: {exc.message}") from None
        nodes[name] = cls(**values)
    del entries

    edges = []
    for index, edge in enumerate(edge_entries):
        if type(edge) is not list or len(edge) != 2 or type(edge[0]) is not str or type(edge[1]) is not str:
            raise FormatError(f"edge entry {index} is not a pair of node names: {_short_repr.repr(edge)}")
        edges.append((edge[0], edge[1]))
    return Graph(nodes=nodes, edges=edges)


def read(path):
    """Read the graph file ``path`` and return its ``Graph``.

    A file that cannot be opened raises the OSError of the open (which names
    the file); a file that is not a valid graph file (not a regular file, not
    a zip archive, truncated, corrupt, an entry whose sizes disagree, a
    manifest over ``MAX_MANIFEST_BYTES`` or one that would take more than
    ``READ_MEMORY_BUDGET`` to decode, an unknown node type, a manifest of the
    wrong shape) raises ValueError naming the file, as does a path with a
    null byte. No graph is returned in either case.
    """
    path = _checked_path(path)
    with open_regular_file(path) as fh:
        try:
            zf = zipfile.ZipFile(fh)
        except _DAMAGE as exc:
            raise ValueError(f"{path!r} is not a graph file: {exc}") from None
        with zf:
            try:
                return _read_archive(Archive(zf, fh))
            except FormatError as exc:
                raise ValueError(f"{path!r} is not a valid graph file: {exc}") from None
            except _DAMAGE as exc:
                raise ValueError(f"{path!r} is a corrupt graph file: {type(exc).__name__}: {exc}") from exc
