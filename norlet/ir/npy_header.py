"""The ``.npy`` header of an array entry: written as NumPy writes it, read
without evaluating anything.

A header is the magic string, a version, a length and a Python dict literal
of the array's ``descr``, ``fortran_order`` and ``shape``. Reading takes the
form NumPy writes for a plain dtype by one pattern; any other form is turned
into JSON, where the literal allows it, or else read by Python's literal
parser, whose cost is charged to the read's budget; every form is checked as
NumPy checks it. A dtype is built once for each distinct header of a read
and charged by its fields. A descr string must name one type, as every
descr NumPy writes does: a string of several fields (such as "u1,u1") is
parsed by NumPy in Python code at a cost far beyond its length.
"""

import ast
import io
import json
import re
import struct
import tokenize

import numpy as np

from . import limits
from .read_cost import LITERAL_HEADER_COST, dtype_cost
from .zip_entries import FormatError

MAGIC = b"\x93NUMPY"
VERSIONS = {(1, 0): ("<H", "latin1"), (2, 0): ("<I", "latin1"), (3, 0): ("<I", "utf8")}
_ALIGN = 64
_GROWTH_DIGITS = 21  # NumPy leaves room for the growing axis' length to reach this many digits


def npy_header(array):
    """The ``.npy`` header NumPy writes for ``array`` (magic, version, length, text).

    TypeError or ValueError, with a message that names no place, for an
    array whose dtype a header cannot describe as NumPy would read it back.
    """
    dtype = array.dtype
    if dtype.hasobject:
        raise TypeError(f"arrays of dtype {dtype} hold Python objects and cannot be stored")
    if _has_metadata(dtype):
        raise TypeError(f"the metadata of dtype {dtype} cannot be stored in a .npy header")
    try:
        header = np.lib.format.header_data_from_array_1_0(array)
    except ValueError as exc:  # fields out of order or overlapping: no descr describes them
        raise ValueError(f"an array of dtype {dtype} cannot be stored: {exc}") from None
    text = "{" + "".join("'%s': %r, " % (key, header[key]) for key in sorted(header)) + "}"
    shape = header["shape"]
    if shape:
        text += " " * (_GROWTH_DIGITS - len(repr(shape[-1 if header["fortran_order"] else 0])))
    for (major, minor), (length_format, encoding) in VERSIONS.items():
        try:
            body = text.encode(encoding)
        except UnicodeEncodeError:
            continue
        prefix = len(MAGIC) + 2 + struct.calcsize(length_format)
        padding = _ALIGN - (prefix + len(body) + 1) % _ALIGN
        length = len(body) + padding + 1
        if length_format == "<H" and length > 0xFFFF:
            continue
        if length > limits.MAX_NPY_HEADER_BYTES:
            raise TypeError(f"an array of dtype {dtype} needs a .npy header of {length} bytes, "
                            f"over the limit of {limits.MAX_NPY_HEADER_BYTES}")
        return MAGIC + bytes((major, minor)) + struct.pack(length_format, length) + body + b" " * padding + b"\n"
    raise ValueError(f"the field names of dtype {dtype} cannot be encoded in a .npy header")


def _has_metadata(dtype):
    if dtype.metadata:
        return True
    if dtype.subdtype is not None and _has_metadata(dtype.subdtype[0]):
        return True
    return dtype.names is not None and any(_has_metadata(dtype.fields[name][0]) for name in dtype.names)


def header_extent(head, name):
    """(major version, start, end) of the header text in an entry starting with ``head``.

    ``head`` holds at least 12 bytes, or the whole entry if it is shorter.
    """
    if head[:6] != MAGIC or len(head) < 10:
        raise FormatError(f"array entry {name!r} is not a .npy array")
    version = (head[6], head[7])
    layout = VERSIONS.get(version)
    if layout is None:
        raise FormatError(f"array entry {name!r}: unsupported .npy version {version}")
    if layout[0] == "<H":
        length, start = head[8] | head[9] << 8, 10
    elif len(head) >= 12:
        length, start = struct.unpack_from("<I", head, 8)[0], 12
    else:
        raise FormatError(f"array entry {name!r} is cut off in its .npy header")
    if length > limits.MAX_NPY_HEADER_BYTES:
        raise FormatError(f"array entry {name!r}: a .npy header of {length} bytes, "
                          f"over the limit of {limits.MAX_NPY_HEADER_BYTES}")
    return version[0], start, start + length


# The header as NumPy writes it for a plain dtype.
_INT = rb"(?:0|[1-9][0-9]*)"
_CANONICAL = re.compile(
    rb"\{'descr': '([<>|][biufcSUV][0-9]+|[<>][mM]8(?:\[[0-9]*[a-zA-Z]+\])?)', "
    rb"'fortran_order': (False|True), 'shape': \((|" + _INT + rb",|" + _INT + rb"(?:, " + _INT + rb")+)\), \} *\n")
# A descr string of one type: a type code or name with its size and, for
# dates and times, its unit.
_ONE_TYPE = re.compile(r"[<>|=]?(?:[A-Za-z][A-Za-z0-9]*(?:\[[0-9]*[A-Za-z]+\])?|\?)")
_KEYS = {"descr", "fortran_order", "shape"}
# Turning a literal without double quotes and backslashes into JSON: tuples
# become arrays, the bools and Python 2's long integers JSON's own.
_TO_JSON = str.maketrans({"(": "[", ")": "]"})
_LONG_SUFFIX = re.compile(r"(?<=[0-9])L")
_TRAILING_COMMA = re.compile(r",(\s*[\]}])")
# A shape as a Python tuple literal of ints (Python 2's with L suffixes).
_DIM = r"\s*(?:0|[1-9][0-9]*)L?\s*"
_SHAPE = re.compile(r"'shape':\s*(\(\s*\)|\((?:" + _DIM + r",)+(?:" + _DIM + r")?\))")
_DIGITS = re.compile(r"[0-9]+")


# Headers repeat (arrays of one dtype and shape): the results of this many
# distinct ones are kept, which a file cannot make cost more than their text.
_HEADERS_KEPT = 1024


class HeaderReader:
    """Parses the ``.npy`` headers of one read, charging ``budget`` for what they build."""

    def __init__(self, budget):
        self._budget = budget
        self._seen = {}  # header text -> what it parsed to, for the first headers met
        self._plain = {}  # descr of a header in NumPy's plain form -> dtype
        self._general = {}  # a header's text without its shape -> (dtype, fortran_order)

    def parse(self, header, major, name):
        """(shape, fortran_order, dtype) of the header text ``header`` (bytes)."""
        seen = self._seen.get(header)
        if seen is None:
            seen = self._parse(header, major, name)
            if len(self._seen) < _HEADERS_KEPT:
                self._seen[bytes(header)] = seen
        return seen

    def _parse(self, header, major, name):
        match = _CANONICAL.fullmatch(header)
        if match is not None:
            descr, fortran_order, shape = match.groups()
            dtype = self._plain.get(descr)
            if dtype is None:
                dtype = np.dtype(descr.decode("ascii"))
                self._charge_dtype(dtype)
                self._plain[descr] = dtype
            shape = tuple(map(int, shape.rstrip(b",").split(b", "))) if shape else ()
            return shape, fortran_order == b"True", dtype
        try:
            text = bytes(header).decode("utf8" if major >= 3 else "latin1")
        except UnicodeDecodeError as exc:
            raise _unreadable(name, exc) from None
        shape_match = _SHAPE.search(text)
        if shape_match is None or '"' in text or "\\" in text or "\0" in text or text.count("'shape'") != 1:
            return self._parse_literal(text, major, name)
        shape = tuple(map(int, _DIGITS.findall(shape_match.group(1))))
        key = text[:shape_match.start()] + text[shape_match.end():]
        known = self._general.get(key)
        if known is not None:  # the same header but for its shape
            return shape, known[1], known[0]
        fields = _json_fields(text)
        if fields is None:
            return self._parse_literal(text, major, name)
        if isinstance(fields, dict) and "shape" in fields:
            fields["shape"] = shape
        shape, fortran_order = _checked(fields, name)
        dtype = _dtype_of(fields["descr"], name)
        self._charge_dtype(dtype)
        self._general[key] = (dtype, fortran_order)
        return shape, fortran_order, dtype

    def _parse_literal(self, text, major, name):
        self._budget.charge(LITERAL_HEADER_COST * len(text), f"array entry {name!r}: its .npy header")
        try:
            try:
                fields = ast.literal_eval(text)
            except SyntaxError:
                if major >= 3:
                    raise
                fields = ast.literal_eval(_without_long_suffixes(text))
        except (SyntaxError, tokenize.TokenError, ValueError, TypeError, MemoryError, RecursionError) as exc:
            raise _unreadable(name, exc) from None
        shape, fortran_order = _checked(fields, name)
        dtype = _dtype_of(fields["descr"], name)
        self._charge_dtype(dtype)
        return shape, fortran_order, dtype

    def _charge_dtype(self, dtype):
        self._budget.charge(dtype_cost(dtype), "the dtypes of the .npy headers")


def _unreadable(name, detail):
    return FormatError(f"array entry {name!r}: unreadable .npy header ({detail})")


def _json_fields(text):
    """The header literal read as JSON, or None where it is not such a literal."""
    parts = text.split("'")
    if len(parts) % 2 == 0:
        return None
    code = "\0".join(parts[0::2]).translate(_TO_JSON).replace("True", "true").replace("False", "false")
    parts[0::2] = _TRAILING_COMMA.sub(r"\1", _LONG_SUFFIX.sub("", code)).split("\0")
    try:
        return json.loads('"'.join(parts), strict=False)
    except (ValueError, RecursionError):
        return None


def _checked(fields, name):
    """(shape, fortran_order) of a parsed header, checked as NumPy checks them."""
    if not isinstance(fields, dict) or fields.keys() != _KEYS:
        raise _unreadable(name, "not a dict of descr, fortran_order and shape")
    shape, fortran_order = fields["shape"], fields["fortran_order"]
    if not isinstance(shape, tuple) or not all(isinstance(n, int) for n in shape):
        raise _unreadable(name, f"shape {shape!r}")
    if not isinstance(fortran_order, bool):
        raise _unreadable(name, f"fortran_order {fortran_order!r}")
    if any(n < 0 for n in shape):
        raise FormatError(f"array entry {name!r}: negative dimension in shape {tuple(shape)}")
    return tuple(shape), fortran_order


def _dtype_of(descr, name):
    """The dtype of a header's descr, built as NumPy's ``descr_to_dtype`` builds it."""
    try:
        dtype = _descr_dtype(descr)
    except RecursionError:
        raise _unreadable(name, "descr nested too deeply") from None
    except (TypeError, ValueError, KeyError, IndexError, OverflowError, SyntaxError) as exc:
        raise _unreadable(name, f"descr: {exc}") from None
    if dtype.hasobject:
        raise FormatError(f"array entry {name!r} holds Python objects, which are not loaded")
    return dtype


def _descr_dtype(descr):
    if type(descr) is str:
        if not _ONE_TYPE.fullmatch(descr):
            raise ValueError(f"{descr[:60]!r} is not the name of one type")
        return np.dtype(descr)
    if type(descr) is not list:
        raise TypeError("neither a type nor a list of fields")
    names, formats, titles, offsets, offset = [], [], [], [], 0
    for field in descr:
        if type(field) not in (tuple, list) or len(field) not in (2, 3):
            raise TypeError("a field that is not a (name, type) or (name, type, shape)")
        label, dtype = field[0], _descr_dtype(field[1])
        if len(field) == 3:
            shape = field[2]
            if type(shape) not in (tuple, list) or not all(type(n) is int for n in shape):
                raise TypeError(f"field shape {shape!r}")
            dtype = np.dtype((dtype, tuple(shape)))
        if not (label == "" and dtype.type is np.void and dtype.names is None):  # else padding
            if type(label) in (tuple, list) and len(label) == 2:
                title, label = label
            elif type(label) is str:
                title = None
            else:
                raise TypeError(f"field name {label!r}")
            names.append(label)
            formats.append(dtype)
            titles.append(title)
            offsets.append(offset)
        offset += dtype.itemsize
    return np.dtype({"names": names, "formats": formats, "titles": titles, "offsets": offsets, "itemsize": offset})


def _without_long_suffixes(text):
    """The header without the L of Python 2's long integers, as NumPy reads it."""
    tokens, after_number = [], False
    for token in tokenize.generate_tokens(io.StringIO(text).readline):
        if not (after_number and token.type == tokenize.NAME and token.string == "L"):
            tokens.append(token)
        after_number = token.type == tokenize.NUMBER
    return tokenize.untokenize(tokens)
