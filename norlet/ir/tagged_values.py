"""Attribute values as tagged JSON values, and back.

Every value in a manifest carries its type: ``{"t": "int", "v": 3}``,
``{"t": "none"}``, ``{"t": "tuple", "v": [...]}``, ``{"t": "dict", "v":
[[key, value], ...]}``, and ``{"t": "array", "v": "arrays/<n>.npy"}`` or
``"scalar"`` for a NumPy array or scalar stored in an entry of its own, so
that a read gives back exactly the kinds that were written.

``Fault`` is the one way to say what is wrong in a value and where: the
decoder returns one in place of a value it cannot read, the encoder and the
reference walks raise one in a ``ValueFault``, and either way it gathers the
path to the fault as it passes each enclosing container.
"""

import reprlib
import sys

import numpy as np

from . import limits
from .npy_header import npy_header
from .read_cost import (
    FAULT_COST, NODE_ENTRY_COST, RAW_FLOAT_COST, SCALAR_CHARGES, dict_charge, dict_cost, int_cost, list_charge,
    str_cost, tuple_charge,
)

ARRAY_DIR = "arrays/"

_short = reprlib.Repr()
_short.maxstring = _short.maxother = 60
short_repr = _short.repr


_NO_DETAIL = object()


class Fault:
    """What is wrong in an attribute value, and where.

    The message is made only when asked, from ``template`` and the short
    repr of ``detail``; ``inside`` adds each enclosing place, innermost
    first. A fault is as small as the value it stands for, so that a
    manifest full of malformed values costs no more than one of values.
    """

    __slots__ = ("error_type", "template", "detail", "path")

    def __init__(self, error_type, template, detail=_NO_DETAIL):
        self.error_type = error_type
        self.template = template
        self.detail = detail
        self.path = None

    def inside(self, place):
        """The fault, now located at ``place`` of its container: an int
        index, ``(key,)`` for the value under ``key``, or ``AS_KEY``."""
        if self.path is None:
            self.path = [place]
        else:
            self.path.append(place)
        return self

    def message(self):
        return self.template if self.detail is _NO_DETAIL else self.template.format(short_repr(self.detail))

    def place(self):
        return "".join(" (key)" if part is AS_KEY else f"[{short_repr(part[0])}]" if type(part) is tuple
                       else f"[{part}]" for part in reversed(self.path or ()))

    def describe(self, where):
        """``where`` (the node and attribute) with the place inside the value, and the message."""
        return f"{where}{self.place()}: {self.message()}"


class ValueFault(Exception):
    """Raised with the ``Fault`` it carries."""

    def __init__(self, fault):
        super().__init__(fault.template)
        self.fault = fault

    def inside(self, place):
        self.fault.inside(place)
        return self


def fault(error_type, message):
    """A raisable fault whose message is ``message`` as it stands."""
    return ValueFault(Fault(error_type, message))


AS_KEY = object()  # the place of a dict key itself


# --------------------------------------------------------------------------
# Encoding
# --------------------------------------------------------------------------

_NONE_JSON = {"t": "none"}
_TRUE_JSON = {"t": "bool", "v": True}
_FALSE_JSON = {"t": "bool", "v": False}


class Encoder:
    """Turns attribute values into tagged JSON values, collecting the arrays.

    It also keeps the account that a read's parse of these values will keep
    (``spent``, and ``most``, the most it holds at any time): values are
    encoded in the order the parse meets them, and each is charged what the
    decoder charges for it.
    """

    def __init__(self):
        self.arrays = []  # (entry name, array, its .npy header) in the order met
        self.headers = {}  # (dtype, shape, fortran order) -> .npy header
        self.scalar_copies = []  # the sizes of the string and void scalars stored
        self.spent = self.most = 0
        self._active = set()  # ids of the containers being encoded, to catch cycles

    def charge(self, cost):
        """Adds what the parse charges next."""
        self.spent += cost
        if self.spent > self.most:
            self.most = self.spent

    def _add_array(self, array):
        if isinstance(array, np.ma.MaskedArray):
            raise fault(TypeError, "masked arrays cannot be stored: a graph file keeps no mask")
        array = np.asarray(array)
        key = (array.dtype, array.shape, not array.flags.c_contiguous and array.flags.f_contiguous)
        header = self.headers.get(key)
        if header is None:
            try:
                header = npy_header(array)
            except (TypeError, ValueError) as exc:
                raise fault(type(exc), str(exc)) from None
            self.headers[key] = header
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
            return self._int(value)
        if kind is float:
            # repr() round-trips every float exactly, and float() parses "nan", "inf", "-inf".
            self.charge(SCALAR_CHARGES["float"])
            return {"t": "float", "v": repr(value)}
        if kind is str:
            self.charge(SCALAR_CHARGES["str"])
            return {"t": "str", "v": value}
        if kind is np.ndarray or isinstance(value, np.ndarray):
            name = self._add_array(value)
            self.charge(SCALAR_CHARGES["array"])
            return {"t": "array", "v": name}
        if isinstance(value, np.generic):
            if value.dtype.kind in "SUV" and value.dtype.names is None:
                self.scalar_copies.append(value.dtype.itemsize)
            name = self._add_array(np.asarray(value))
            self.charge(SCALAR_CHARGES["scalar"])
            return {"t": "scalar", "v": name}
        if isinstance(value, int):  # a subclass (bool has none)
            return self._int(int(value))
        if isinstance(value, float):
            self.charge(SCALAR_CHARGES["float"])
            return {"t": "float", "v": repr(float(value))}
        if isinstance(value, str):
            self.charge(SCALAR_CHARGES["str"])
            return {"t": "str", "v": str(value)}
        if isinstance(value, (tuple, list, dict)):
            return self._encode_container(value, depth + 1)
        raise fault(TypeError, f"values of type {kind.__name__} cannot be stored in a graph file")

    def _int(self, value):
        # The parse charges the number as it reads it, then the value.
        if not 0 <= value < 100:
            try:
                self.charge(int_cost(str(value)))
            except ValueError as exc:  # more digits than Python converts to text
                raise fault(ValueError, f"cannot be stored: {exc}") from None
        self.charge(SCALAR_CHARGES["int"])
        return {"t": "int", "v": value}

    def _encode_container(self, value, depth):
        if depth > limits.MAX_NESTING:
            raise fault(ValueError, f"values nested deeper than {limits.MAX_NESTING} levels cannot be stored")
        if id(value) in self._active:
            raise fault(ValueError, "value contains itself")
        self._active.add(id(value))
        encode = self.encode
        try:
            if isinstance(value, dict):
                if len(value) > limits.MAX_KEYS_OF_ONE_HASH:
                    found = _colliding_keys(value)
                    if found is not None:
                        raise ValueFault(found)
                items, shared = [], 0
                for key, item in value.items():
                    try:
                        pair = [encode(key, depth)]
                    except ValueFault as exc:
                        raise exc.inside(AS_KEY)
                    try:
                        pair.append(encode(item, depth))
                    except ValueFault as exc:
                        raise exc.inside((key,))
                    items.append(pair)
                    shared += (key is None or type(key) is bool) + (item is None or type(item) is bool)
                self.charge(dict_charge(len(items), shared))
                return {"t": "dict", "v": items}
            items, shared = [], 0
            for index, item in enumerate(value):
                try:
                    items.append(encode(item, depth))
                except ValueFault as exc:
                    raise exc.inside(index)
                shared += item is None or type(item) is bool
            if isinstance(value, tuple):
                self.charge(tuple_charge(len(items), shared))
                return {"t": "tuple", "v": items}
            self.charge(list_charge(len(items), shared))
            return {"t": "list", "v": items}
        finally:
            self._active.discard(id(value))


def _colliding_keys(keys):
    """A Fault if more than ``MAX_KEYS_OF_ONE_HASH`` of ``keys`` share a hash.

    Strings are left out where their hashes are randomized. The counts are
    kept by hash value, and no two hash values are equal as keys.
    """
    counts = {}
    limit = limits.MAX_KEYS_OF_ONE_HASH
    skip_str = sys.flags.hash_randomization
    for key in keys:
        if skip_str and type(key) is str:
            continue
        try:
            code = hash(key)
        except TypeError:
            return Fault(ValueError, "unusable dict key {}", key)
        count = counts.get(code, 0) + 1
        if count > limit:
            return Fault(ValueError, f"a dict with more than {limit} keys of one hash value cannot be read")
        counts[code] = count
    return None


# --------------------------------------------------------------------------
# Decoding
# --------------------------------------------------------------------------

class ArrayRef:
    """An array or scalar entry named in the manifest; its content is read
    only once the whole manifest has been checked."""

    __slots__ = ("name", "scalar")

    def __init__(self, name, scalar):
        self.name = name
        self.scalar = scalar

    def __repr__(self):
        return f"<{'scalar' if self.scalar else 'array'} of entry {self.name!r}>"


# Decoded values travel wrapped in tuples, which JSON never makes, so that
# an untagged value inside a tagged one cannot pass for a decoded one: a
# 1-tuple for a value without array references, a 2-tuple for one with.
HOLDS_REFS = True
NONE, TRUE, FALSE = (None,), (True,), (False,)


class NodeEntry:
    """A node entry of the manifest, as the parse keeps it: the smallest
    record of its name, type name and attributes."""

    __slots__ = ("name", "type", "attrs")

    def __init__(self, name, type_name, attrs):
        self.name = name
        self.type = type_name
        self.attrs = attrs


class Decoder:
    """The hooks of the manifest's JSON parse, charging ``budget`` for what
    they keep: a tagged value becomes its decoded value (wrapped), a
    ``Fault`` if it is malformed, a node entry a ``NodeEntry`` (its type
    name one of ``type_names``' strings where it is one of them), and any
    other object stays a dict."""

    def __init__(self, budget, type_names):
        self._budget = budget
        self._type_names = {name: name for name in type_names}

    def _spend(self, cost):
        budget = self._budget
        budget.spent += cost
        if budget.spent > budget.limit:
            budget.refuse("the values of manifest.json")

    def _fault(self, template, detail=_NO_DETAIL):
        self._spend(FAULT_COST + (str_cost(detail) if type(detail) is str else 0))
        return Fault(ValueError, template, detail)

    def _malformed(self, item):
        return item if type(item) is Fault else self._fault("malformed value {}", item)

    def parse_int(self, text):
        self._spend(int_cost(text))
        return int(text)

    def parse_float(self, text):
        self._spend(RAW_FLOAT_COST)
        return float(text)

    def hook(self, obj):
        size = len(obj)
        if size == 2:
            if "t" in obj and "v" in obj:
                return self._tagged(obj["t"], obj["v"])
        elif size == 1 and "t" in obj:
            tag = obj["t"]
            if tag == "none":
                return NONE
            if type(tag) is Fault:
                return tag
            return self._fault("malformed value {{'t': {}}}", tag)
        elif size == 3 and "attrs" in obj and "name" in obj and "type" in obj:
            self._spend(NODE_ENTRY_COST)
            type_name = obj["type"]
            if type(type_name) is str:
                type_name = self._type_names.get(type_name, type_name)
            return NodeEntry(obj["name"], type_name, obj["attrs"])
        cost = dict_cost(size)
        if "t" in obj:  # the strings a tagged value would have let go
            for key in ("t", "v"):
                if type(obj.get(key)) is str:
                    cost += str_cost(obj[key])
        self._spend(cost)
        return obj

    def _tagged(self, tag, value):
        kind = type(value)
        if tag == "array" or tag == "scalar":
            if kind is str and value.startswith(ARRAY_DIR):
                self._spend(SCALAR_CHARGES["array"])
                return ArrayRef(value, tag == "scalar"), HOLDS_REFS
            return self._fault("invalid array reference {}", value)
        if tag == "float":
            if kind is str:
                try:
                    decoded = float(value)
                except ValueError:
                    return self._fault("malformed float {}", value)
                self._spend(SCALAR_CHARGES["float"])
                return (decoded,)
            return self._fault("malformed float")
        if tag == "int":
            if kind is int:
                self._spend(SCALAR_CHARGES["int"])
                return (value,)
            return self._fault("malformed int")
        if tag == "str":
            if kind is str:
                self._spend(SCALAR_CHARGES["str"])
                return (value,)
            return self._fault("malformed str")
        if tag == "list" or tag == "tuple":
            if kind is not list:
                return self._fault(f"malformed {tag}")
            refs, shared = False, 0
            for index, item in enumerate(value):
                if type(item) is not tuple:
                    return self._malformed(item).inside(index)
                if len(item) > 1:
                    refs = True
                elif item is NONE or item is TRUE or item is FALSE:
                    shared += 1
                value[index] = item[0]
            if tag == "tuple":
                self._spend(tuple_charge(len(value), shared))
                value = tuple(value)
            else:
                self._spend(list_charge(len(value), shared))
            return (value, HOLDS_REFS) if refs else (value,)
        if tag == "dict":
            return self._dict(value) if kind is list else self._fault("malformed dict")
        if tag == "bool":
            return (TRUE if value else FALSE) if kind is bool else self._fault("malformed bool")
        if type(tag) is str and tag != "none":
            return self._fault("unknown value tag {}", tag)
        if type(tag) is Fault:
            return tag
        return self._fault("malformed value {}", {"t": tag, "v": value})

    def _dict(self, pairs):
        refs, shared = False, 0
        for index, pair in enumerate(pairs):
            if type(pair) is not list or len(pair) != 2:
                return self._fault("malformed dict entry").inside(index)
            key, value = pair
            if type(key) is not tuple:
                return self._malformed(key).inside(AS_KEY)
            if type(value) is not tuple:
                return self._malformed(value).inside((key[0],))
            if len(key) > 1:
                if _holds_array(key[0]):
                    return self._fault("unusable dict key: an array")
                refs = True
            elif len(value) > 1:
                refs = True
            shared += (key is NONE or key is TRUE or key is FALSE) + (value is NONE or value is TRUE or value is FALSE)
            pairs[index] = (key[0], value[0])
        if len(pairs) > limits.MAX_KEYS_OF_ONE_HASH:
            found = _colliding_keys([key for key, _ in pairs])
            if found is not None:
                self._spend(FAULT_COST)
                return found
        self._spend(dict_charge(len(pairs), shared))
        result = {}
        for key, value in pairs:
            try:
                result[key] = value
            except TypeError:
                return self._fault("unusable dict key {}", key)
        return (result, HOLDS_REFS) if refs else (result,)


def _holds_array(key):
    """Whether a key holds the reference of an array (never hashable once read)."""
    kind = type(key)
    if kind is ArrayRef:
        return not key.scalar
    return kind is tuple and any(_holds_array(item) for item in key)


def walk_refs(value, visit):
    """Calls ``visit(reference)`` for each array reference in a decoded value
    that holds some; a ValueFault it raises gathers the reference's place."""
    kind = type(value)
    if kind is ArrayRef:
        visit(value)
    elif kind is list or kind is tuple:
        for index, item in enumerate(value):
            if type(item) in _HOLDERS:
                _walk_at(item, visit, index)
    elif kind is dict:
        for key, item in value.items():
            if type(key) in _HOLDERS:
                _walk_at(key, visit, AS_KEY)
            if type(item) in _HOLDERS:
                _walk_at(item, visit, (key,))


def _walk_at(item, visit, place):
    try:
        walk_refs(item, visit)
    except ValueFault as exc:
        raise exc.inside(place)


_HOLDERS = (ArrayRef, list, tuple, dict)


def resolve(value, arrays, scalars):
    """``value`` with each reference in it replaced by its entry's array or
    scalar; ValueFault for a key that the replacement leaves unusable."""
    kind = type(value)
    if kind is ArrayRef:
        return scalars[value.name] if value.scalar else arrays[value.name]
    if kind is list:
        for index, item in enumerate(value):
            if type(item) in _HOLDERS:
                value[index] = _resolve_at(item, arrays, scalars, index)
        return value
    if kind is tuple:
        return tuple([_resolve_at(item, arrays, scalars, index) if type(item) in _HOLDERS else item
                      for index, item in enumerate(value)])
    if kind is dict:
        pairs = []
        for key, item in value.items():
            if type(key) in _HOLDERS:
                key = _resolve_at(key, arrays, scalars, AS_KEY)
            if type(item) in _HOLDERS:
                item = _resolve_at(item, arrays, scalars, (key,))
            pairs.append((key, item))
        if len(pairs) > limits.MAX_KEYS_OF_ONE_HASH:
            found = _colliding_keys([key for key, _ in pairs])
            if found is not None:
                raise ValueFault(found)
        result = {}
        for key, item in pairs:
            try:
                result[key] = item
            except TypeError:
                raise ValueFault(Fault(ValueError, "unusable dict key {}", key)) from None
        return result
    return value


def _resolve_at(item, arrays, scalars, place):
    try:
        return resolve(item, arrays, scalars)
    except ValueFault as exc:
        raise exc.inside(place)
