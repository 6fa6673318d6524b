"""Small value helpers shared by the import and export sides of the bridge."""

import re
from collections.abc import Sequence

import numpy as np

_UNUSABLE_NAME_CHARS = re.compile(r"[^A-Za-z0-9_]")


def _as_int(value):
    """The value as a Python int if it is an integer (bool and NumPy integers too), else None."""
    if isinstance(value, (bool, np.bool_)):
        return int(value)
    if isinstance(value, (int, np.integer)):
        return int(value)
    return None


def to_tuple(value, default=None, name="value"):
    """Normalise a 2-D size (kernel, stride, padding, ...) to a pair of ints.

    * None gives ``default``, normalised the same way;
    * an integer (bool and NumPy integers included), or a sequence or array
      of one integer, gives (v, v);
    * a sequence or array of two integers gives them as a tuple of Python ints.

    Anything else (floats, strings, other lengths, nested sequences) raises
    ValueError naming the argument ``name``.
    """
    if value is None:
        if default is None:
            raise ValueError(f"{name} is required: got None and no default")
        return to_tuple(default, None, name)

    if isinstance(value, np.ndarray):
        # Integer arrays of at most one axis; a 0-d array counts as one element.
        items = value.reshape(-1).tolist() if value.dtype.kind in "biu" and value.ndim <= 1 else [None]
    elif isinstance(value, Sequence) and not isinstance(value, (str, bytes, bytearray)):
        items = list(value)
    else:
        items = [value]

    ints = [_as_int(item) for item in items]
    if len(ints) in (1, 2) and all(i is not None for i in ints):
        return (ints[0], ints[0]) if len(ints) == 1 else (ints[0], ints[1])
    raise ValueError(f"{name} must be an int or a sequence of one or two ints, got {value!r}")


def sanitize_module_name(name):
    """A non-empty name that PyTorch accepts for a child module.

    Non-strings are turned into strings first; every character outside
    [A-Za-z0-9_] (the dots of a module path among them) becomes "_", and an
    empty name becomes "_". Names already made of those characters come back
    unchanged.
    """
    if not isinstance(name, str):
        name = str(name)
    return _UNUSABLE_NAME_CHARS.sub("_", name) or "_"
