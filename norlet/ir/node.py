"""Common base class of all IR node types."""

import inspect

import numpy as np

PORT_FIELDS = ("input_type", "output_type")


class Node:
    """Base class of the IR node types.

    A node is a plain record of attributes. Each subclass lists its own
    attribute names in ``_fields`` and the natural defaults of some of them in
    ``_defaults``; every other attribute defaults to None. Every node also has
    the port attributes ``input_type`` and ``output_type`` (dictionaries such as
    ``{"input": shape_array}``, shapes without the batch axis), None unless
    given and freely assignable.

    Nodes are built by keyword only; an unknown keyword raises TypeError.
    Values are stored exactly as given (no copies, no conversions).
    """

    _fields = ()
    _defaults = {}
    # Own fields followed by the port fields; filled in for each subclass.
    _all_fields = PORT_FIELDS

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        if "_fields" not in cls.__dict__:
            # A subclass that declares no fields of its own keeps its parent's.
            own = tuple(cls._fields)
            defaults = dict(cls._defaults)
        else:
            own = tuple(cls.__dict__["_fields"])
            defaults = dict(cls.__dict__.get("_defaults", {}))
        for name in own:
            if not isinstance(name, str) or not name.isidentifier():
                raise TypeError(f"{cls.__name__}: invalid field name {name!r}")
        if len(set(own)) != len(own) or set(own) & set(PORT_FIELDS):
            raise TypeError(f"{cls.__name__}: duplicate field names in {own!r}")
        unknown_defaults = set(defaults) - set(own)
        if unknown_defaults:
            raise TypeError(f"{cls.__name__}: defaults for unknown fields {sorted(unknown_defaults)}")
        cls._fields = own
        cls._defaults = defaults
        cls._all_fields = own + PORT_FIELDS
        # A keyword-only signature makes help() and inspect show the real keywords.
        params = [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)]
        params += [
            inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=cls._defaults.get(name))
            for name in cls._all_fields
        ]
        cls.__signature__ = inspect.Signature(params)

    def __init__(self, **kwargs):
        if type(self) is Node:
            raise TypeError("Node is an abstract base class; use one of the node types")
        fields = self._all_fields
        for key in kwargs:
            if key not in fields:
                raise TypeError(f"{type(self).__name__}() got an unexpected keyword argument {key!r}")
        defaults = self._defaults
        for name in fields:
            if name in kwargs:
                value = kwargs[name]
            else:
                value = defaults.get(name)
            setattr(self, name, value)

    @classmethod
    def fields(cls):
        """All attribute names of this node type, port attributes last."""
        return cls._all_fields

    def attributes(self):
        """The node's attributes as a new dict name -> value, in field order."""
        return {name: getattr(self, name) for name in self._all_fields}

    def __repr__(self):
        parts = [
            f"{name}={_short_repr(value)}"
            for name, value in self.attributes().items()
            if value is not None
        ]
        return f"{type(self).__name__}({', '.join(parts)})"


def _short_repr(value):
    """repr() that abbreviates large arrays to their shape and dtype."""
    if isinstance(value, np.ndarray):
        if value.size <= 8 and value.ndim <= 1:
            return f"array({value.tolist()!r}, dtype={value.dtype})"
        return f"array(shape={value.shape}, dtype={value.dtype})"
    if isinstance(value, dict):
        inner = ", ".join(f"{k!r}: {_short_repr(v)}" for k, v in value.items())
        return "{" + inner + "}"
    if isinstance(value, list):
        return "[" + ", ".join(_short_repr(v) for v in value) + "]"
    if isinstance(value, tuple) and type(value) is tuple:
        inner = ", ".join(_short_repr(v) for v in value)
        return "(" + inner + ("," if len(value) == 1 else "") + ")"
    return repr(value)
