"""What a read of a graph file costs, counted before or as it is built.

A read keeps one account, ``ReadBudget``, of at most
``limits.READ_MEMORY_BUDGET``. Everything the read builds beyond the arrays
it returns is charged to it:

* ``limits.ENTRY_RESERVE``, once: the buffers and decompressor of the one
  entry being read, and while an LZMA entry is read its dictionary;
* the manifest, before it is parsed: ``manifest_charge``, from its bytes, an
  upper bound of what the parse makes before any object of it is complete
  (its bytes and text, every array, string, member and slot); a lower bound
  of it, counted as the bytes are read (``ManifestCost``), refuses a
  manifest far over the budget before it is read in full;
* while it is parsed, each object, number and decoded container as it is
  made (``dict_cost``, ``int_cost``, ...), so that a parse over the budget
  stops there;
* each array entry the graph holds: the array object and its records;
* each distinct dtype of the ``.npy`` headers, by its fields, subarrays and
  names (``dtype_cost``), and the parse of a header in a form that only
  Python's literal parser reads;
* the copy a NumPy scalar makes of a string or void entry.

``write`` keeps the same account for the file it is about to store and
refuses the graph if ``read`` would: the charge depends only on the file's
content, never on how it is split into chunks.
"""

import re

from . import limits
from .zip_entries import FormatError


class ReadBudget:
    """The memory account of one read."""

    def __init__(self):
        self.limit = limits.READ_MEMORY_BUDGET
        self.spent = 0

    def charge(self, cost, what):
        """Adds ``cost`` bytes for ``what``; FormatError once over the limit."""
        self.spent += cost
        if self.spent > self.limit:
            self.refuse(what)

    def refuse(self, what):
        raise FormatError(f"{what} would take more than the memory budget of {self.limit >> 20} MiB")

    def over(self, cost):
        return self.spent + cost > self.limit

    def hold_lzma_dictionary(self, size):
        """Charges an LZMA dictionary of ``size`` bytes; returns the charge."""
        cost = MARGIN * size
        self.charge(cost, "an LZMA dictionary")
        return cost

    def release(self, cost):
        """Gives back ``cost`` charged for memory that has been let go."""
        self.spent -= cost


# Every charge is kept at about ``MARGIN`` times the memory it stands for.
# That is what the manifest's bound, counted from bytes alone, must be to
# cover the worst JSON for each kind of byte, and so what it comes to for an
# honest manifest too; what is known exactly, an object once it is made, is
# charged at the same multiple, so that the one budget holds every read to
# about READ_MEMORY_BUDGET / MARGIN (measured:
# tests/python_layers/test_read_cost.py).
MARGIN = 4

# The manifest's bound before its objects are complete, by what its bytes
# can make: its bytes and text, an array at each "[", a slot at each ",",
# the entry and key of a member at each ":", a string at every other quote.
# An object, a number and a decoded value are charged when they are made.
BYTE_COST = MARGIN  # a byte as read, then of its text, then of the strings made of it (see ``charge``)
COMMA_COST = MARGIN * 10  # a slot of an array or object
COLON_COST = MARGIN * 64  # a member of an object not complete yet, and its key
BRACKET_COST = MARGIN * 100  # an array and its first slots
QUOTE_COST = MARGIN * 30  # half a string object
STRING_ARRAY_COST = MARGIN * 40  # an array that starts with a string, as an edge does: the tuple it becomes
# Strings that a tagged value lets go once it is decoded, and the keys the
# format repeats, which the parse makes once: their quotes cost nothing more.
# An object that keeps such a string is charged for it when it is complete.
_SHARED_STRINGS = (b'"t": ', b'"v": ', b'"name": ', b'"type": ', b'"attrs": ', b'"input_type": ',
                   b'"output_type": ', b'{"t": "', b'"t": "float", "v": "', b'": {"t": "')
# The members of these keys cost nothing more either: no object keeps one
# twice. Nor does a member whose value is a tagged value (the last pattern),
# which is an attribute as the format writes it: its entry is charged with
# its object, when that is complete; only distinct keys make an object
# large before it is, and those take the file's own bytes.
_SHARED_MEMBERS = _SHARED_STRINGS[:7] + _SHARED_STRINGS[-1:]
# A tagged value under the key "t" or "v" is no attribute: its key was
# counted as shared already.
_COUNTED_TWICE = (b'"t": {"t": "', b'"v": {"t": "')

_TEXT_WIDE = re.compile(rb"[\xc4-\xef]")  # lead bytes of characters past U+00FF
_TEXT_ASTRAL = re.compile(rb"[\xf0-\xff]")  # lead bytes of characters past U+FFFF
# An escape of a character past U+00FF: its four hex digits do not start with "00".
_ESCAPE_WIDE = re.compile(rb"\\u(?:[^0].|0[^0])")


def manifest_charge(data):
    """The bound of what decoding the manifest ``data`` (bytes) costs: its
    bytes, their text and the strings decoded from it, and the arrays,
    members, strings and slots its bytes can make. Counted on the whole, so
    that the reader and the writer count alike."""
    count = data.count
    tokens = (COMMA_COST * count(b",") + COLON_COST * count(b":") + BRACKET_COST * count(b"[")
              + QUOTE_COST * count(b'"') + STRING_ARRAY_COST * count(b'["'))
    tokens -= 2 * QUOTE_COST * sum(map(count, _SHARED_STRINGS))
    tokens -= COLON_COST * sum(map(count, _SHARED_MEMBERS))
    tokens += (2 * QUOTE_COST + COLON_COST) * sum(map(count, _COUNTED_TWICE))
    text_kind = _text_kind(data)
    value_kind = 4 if _ESCAPE_WIDE.search(data) else text_kind
    # The bytes and their text live together until the text is made; the
    # text then lives with the strings the parse makes of it.
    return len(data) * BYTE_COST * (text_kind + max(1, value_kind)) + tokens


def _text_kind(data):
    """Bytes a character of the text of ``data``: 1, 2 or 4."""
    if data.isascii():
        return 1
    if _TEXT_ASTRAL.search(data):
        return 4
    return 2 if _TEXT_WIDE.search(data) else 1


class ManifestCost:
    """A lower bound of ``manifest_charge``, counted from the manifest's bytes
    as they are read, so that a manifest far over the budget is refused
    before it is read in full: its bytes and text, a slot at each "," and an
    array at each "[" (none of which a pattern takes back)."""

    def __init__(self):
        self.size = 0
        self.tokens = 0
        self.text_kind = 1

    def add(self, chunk):
        """Counts the next ``chunk`` (bytes) of the manifest."""
        self.size += len(chunk)
        self.tokens += COMMA_COST * chunk.count(b",") + BRACKET_COST * chunk.count(b"[")
        if self.text_kind < 4:
            self.text_kind = max(self.text_kind, _text_kind(chunk))

    def charge(self):
        return self.size * BYTE_COST * (self.text_kind + 1) + self.tokens

    def describe(self):
        return f"{self.size} bytes so far"


def dict_cost(size):
    """The charge of a dict of ``size`` keys, however it was grown."""
    return MARGIN * (192 + 64 * size)


def tuple_cost(size):
    return MARGIN * (40 + 8 * size)


def int_cost(text):
    """The charge of the int written ``text``; Python keeps one object of each
    small int, so that one of two digits costs nothing more."""
    if len(text) <= 2 and text[0] != "-":
        return 0
    return MARGIN * (32 + len(text) // 2)


def str_cost(text):
    """The charge of the str ``text``, of any kind of characters."""
    return MARGIN * (80 + 4 * len(text))


FLOAT_COST = MARGIN * 24
RAW_FLOAT_COST = MARGIN * 40  # a float the JSON holds as a number, and its slot
WRAPPER_COST = MARGIN * 56  # the tuple a decoded value travels in
REFERENCE_COST = MARGIN * 48  # an array reference, besides its name
NODE_ENTRY_COST = MARGIN * 56  # a node entry of the manifest, as the parse keeps it

# What decoding a tagged value charges once the value is made (a number is
# charged before, as it is parsed): its wrapper and what it holds beside its
# items, less what the items and the JSON arrays that held them let go.
# ``shared`` counts the items decoded to None, True or False, whose wrappers
# are shared and never charged.
SCALAR_CHARGES = {"none": 0, "bool": 0, "int": WRAPPER_COST, "str": WRAPPER_COST,
                  "float": FLOAT_COST + WRAPPER_COST, "array": REFERENCE_COST + WRAPPER_COST,
                  "scalar": REFERENCE_COST + WRAPPER_COST}


def list_charge(size, shared):
    return WRAPPER_COST - (size - shared) * WRAPPER_COST


def tuple_charge(size, shared):
    return tuple_cost(size) + WRAPPER_COST - (size - shared) * WRAPPER_COST - BRACKET_COST


def dict_charge(size, shared):
    """``size`` pairs, of whose keys and values ``shared`` are None, True or False."""
    return dict_cost(size) + WRAPPER_COST - (2 * size - shared) * WRAPPER_COST - (1 + size) * BRACKET_COST
FAULT_COST = MARGIN * 96  # a record of a malformed value and its place

DTYPE_COST = MARGIN * 512  # a dtype object and its records
FIELD_COST = MARGIN * 256  # a field: its entry, its offset and title, its name's object
SUBARRAY_COST = MARGIN * 128  # a subarray's shape


def dtype_cost(dtype):
    """An upper bound of the memory ``dtype`` holds of its own."""
    cost = DTYPE_COST
    if dtype.subdtype is not None:
        base, shape = dtype.subdtype
        cost += SUBARRAY_COST + 8 * len(shape) + dtype_cost(base)
    if dtype.names is not None:
        for name in dtype.names:
            field = dtype.fields[name]
            cost += FIELD_COST + MARGIN * 4 * len(name) + dtype_cost(field[0])
            if len(field) > 2:  # a title
                cost += FIELD_COST + (MARGIN * 4 * len(field[2]) if isinstance(field[2], str) else 0)
    return cost


def scalar_copy_cost(itemsize):
    """The charge of a NumPy scalar of a string or void type: a copy of its entry."""
    return MARGIN * itemsize


LITERAL_HEADER_COST = MARGIN * 256  # a byte of a .npy header that Python's literal parser reads
