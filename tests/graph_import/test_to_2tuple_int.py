"""The pair normaliser _to_2tuple_int."""
import inspect
import pickle
import re
import sys

import numpy as np
import pytest
import torch

import norlet.bridge.graph_import as gi


def exact(message):
    return "^" + re.escape(message) + "$"


class IntSub(int):
    pass


class TupleSub(tuple):
    pass


@pytest.mark.parametrize("value, expected", [
    (3, (3, 3)),
    (True, (1, 1)),
    (IntSub(5), (5, 5)),
    ((2, 3), (2, 3)),
    ([2, 3], (2, 3)),
    (TupleSub((4, 1)), (4, 1)),
    ((2.9, -1.5), (2, -1)),
    (("4", " 7 "), (4, 7)),
    ((0, -2), (0, -2)),
    ((np.int64(6), True), (6, 1)),
    (np.array(3), (3, 3)),
    (np.int64(3), (3, 3)),
    (np.bool_(True), (1, 1)),
    (np.array([2, 3]), (2, 3)),
    (np.array([2.5, 3.7]), (2, 3)),
    (torch.tensor([4, 5]), (4, 5)),
    (torch.tensor(8), (8, 8)),
])
def test_to_2tuple_int_values(value, expected):
    result = gi._to_2tuple_int(value)
    assert result == expected
    assert type(result) is tuple and [type(v) for v in result] == [int, int]


@pytest.mark.parametrize("value, length", [((1, 2, 3), 3), ([], 0), ([1], 1), (TupleSub(), 0)])
def test_to_2tuple_int_wrong_length(value, length):
    with pytest.raises(ValueError, match=exact(f"Expected 2 values, got {length}")):
        gi._to_2tuple_int(value)


class TolistGives:
    def __init__(self, data):
        self.data = data
        self.calls = 0

    def tolist(self):
        self.calls += 1
        return self.data


@pytest.mark.parametrize("value, type_name", [
    (np.array(2.0), "ndarray"),
    (np.array([1]), "ndarray"),
    (np.array([1, 2, 3]), "ndarray"),
    (np.float64(2.0), "float64"),
    (2.0, "float"),
    (None, "NoneType"),
    ("ab", "str"),
    ({1: 2, 3: 4}, "dict"),
    (TolistGives((2, 3)), "TolistGives"),  # a tuple from tolist is not accepted
    (TolistGives(2.0), "TolistGives"),
])
def test_to_2tuple_int_wrong_kind_names_the_argument_type(value, type_name):
    with pytest.raises(TypeError, match=exact("Expected int or length-2 iterable, got " + type_name)):
        gi._to_2tuple_int(value)


def test_to_2tuple_int_tolist_dispatch():
    for data, expected in [(7, (7, 7)), (False, (0, 0)), ([1.5, "2"], (1, 2))]:
        obj = TolistGives(data)
        assert gi._to_2tuple_int(obj) == expected
        assert obj.calls == 1


def test_to_2tuple_int_element_errors_are_int_errors():
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        gi._to_2tuple_int(([1], 2))
    with pytest.raises(ValueError, match="invalid literal for int"):
        gi._to_2tuple_int((1, "x"))
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        gi._to_2tuple_int(TolistGives([None, 1]))
    # A 2 x 2 array gives a list of two rows, each refused by int().
    with pytest.raises(TypeError, match="int\\(\\) argument must be"):
        gi._to_2tuple_int(np.array([[1, 2], [3, 4]]))


class ClaimsInt:
    __class__ = int

    def __int__(self):
        return 4


class ClaimsTuple:
    __class__ = tuple

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class ClaimsList(ClaimsTuple):
    __class__ = list


# isinstance as Python's: an object whose __class__ claims the type counts.
@pytest.mark.parametrize("value, expected", [
    pytest.param(ClaimsInt(), (4, 4), id="int"),
    pytest.param(ClaimsTuple(2.5, "3"), (2, 3), id="tuple"),
    pytest.param(ClaimsList(1, 2), (1, 2), id="list"),
    pytest.param(TolistGives(ClaimsInt()), (4, 4), id="tolist-int"),
    pytest.param(TolistGives(ClaimsList(5, 6)), (5, 6), id="tolist-list"),
])
def test_to_2tuple_int_takes_class_claims_as_isinstance_does(value, expected):
    assert gi._to_2tuple_int(value) == expected


def test_to_2tuple_int_class_claimed_sequence_of_wrong_length():
    with pytest.raises(ValueError, match=exact("Expected 2 values, got 3")):
        gi._to_2tuple_int(ClaimsList(1, 2, 3))


def test_to_2tuple_int_reads_and_converts_in_order():
    log = []

    class Elem:
        def __init__(self, i):
            self.i = i

        def __int__(self):
            log.append(("int", self.i))
            return self.i

    class Seq(list):
        def __getitem__(self, i):
            log.append(("get", i))
            return list.__getitem__(self, i)

    assert gi._to_2tuple_int(Seq([Elem(1), Elem(2)])) == (1, 2)
    assert log == [("get", 0), ("int", 1), ("get", 1), ("int", 2)]


def test_to_2tuple_int_hasattr_semantics():
    boom = RuntimeError("from tolist")

    class NoAttr:
        def __getattr__(self, name):
            raise AttributeError(name)

    class Broken:
        @property
        def tolist(self):
            raise RuntimeError("tolist is broken")

    class Raises:
        def tolist(self):
            raise boom

    with pytest.raises(TypeError, match="got NoAttr$"):
        gi._to_2tuple_int(NoAttr())
    # Only AttributeError means "no tolist"; anything else propagates unchanged.
    with pytest.raises(RuntimeError, match="tolist is broken"):
        gi._to_2tuple_int(Broken())
    with pytest.raises(RuntimeError) as info:
        gi._to_2tuple_int(Raises())
    assert info.value is boom


def test_to_2tuple_int_function_contract():
    f = gi._to_2tuple_int
    assert str(inspect.signature(f)) == \
        "(value: 'Union[int, Tuple[int, int], List[int], np.ndarray]') -> 'Tuple[int, int]'"
    assert (f.__name__, f.__qualname__, f.__module__) == \
        ("_to_2tuple_int", "_to_2tuple_int", "norlet.bridge.graph_import")
    assert f.__defaults__ is None
    assert pickle.loads(pickle.dumps(f)) is f
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        f()


def test_to_2tuple_int_keeps_reference_counts():
    seq = [7, 8]
    obj = TolistGives([1, 2])
    before = sys.getrefcount(seq), sys.getrefcount(obj), sys.getrefcount(obj.data)
    for _ in range(200):
        gi._to_2tuple_int(seq)
        gi._to_2tuple_int(obj)
        with pytest.raises(ValueError):
            gi._to_2tuple_int((1, 2, 3))
    assert (sys.getrefcount(seq), sys.getrefcount(obj), sys.getrefcount(obj.data)) == before
