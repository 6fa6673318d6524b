"""to_tuple and sanitize_module_name of norlet.bridge.utils, and the package itself."""

import re
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.nn as nn
from hypothesis import given, strategies as st

from norlet.bridge.utils import sanitize_module_name, to_tuple


@pytest.mark.parametrize("value, default, expected", [
    (None, (1, 1), (1, 1)),
    (None, [0, 2], (0, 2)),
    (None, 3, (3, 3)),
    (2, None, (2, 2)),
    (0, None, (0, 0)),
    (-1, None, (-1, -1)),
    (True, None, (1, 1)),
    (np.int64(4), None, (4, 4)),
    (np.uint8(5), None, (5, 5)),
    ([5], None, (5, 5)),
    ((2, 3), None, (2, 3)),
    ([np.int32(2), 7], None, (2, 7)),
    (torch.Size([3, 1]), None, (3, 1)),
    (np.array([2, 3]), None, (2, 3)),
    (np.array([6], dtype=np.int16), None, (6, 6)),
    (np.array(7), None, (7, 7)),
])
def test_to_tuple_gives_a_pair_of_python_ints(value, default, expected):
    result = to_tuple(value, default, "stride")
    assert result == expected
    assert type(result) is tuple and all(type(v) is int for v in result)


@pytest.mark.parametrize("value", [
    2.0, 2.5, "3", "ab", b"ab", (), (1, 2, 3), [[1, 2]], (1.0, 2), (1, None),
    np.array([1.5, 2.0]), np.array([[1, 2]]), np.array([], dtype=np.int64), np.float32(2.0),
    {1: 2}, object(), torch.tensor([1, 2]),
])
def test_to_tuple_rejects_other_values_naming_the_argument(value):
    with pytest.raises(ValueError, match="padding"):
        to_tuple(value, (0, 0), "padding")


def test_to_tuple_without_value_or_default_names_the_argument():
    with pytest.raises(ValueError, match="dilation"):
        to_tuple(None, None, "dilation")


@pytest.mark.parametrize("name, expected", [
    ("conv1", "conv1"),
    ("layer1.0.conv", "layer1_0_conv"),
    ("a-b c/d", "a_b_c_d"),
    ("", "_"),
    ("ünï", "_n_"),
    ("__x__", "__x__"),
    (5, "5"),
    (None, "None"),
    (("a", 1), "__a___1_"),
])
def test_sanitize_module_name(name, expected):
    assert sanitize_module_name(name) == expected


@given(st.one_of(st.text(), st.integers(), st.floats()))
def test_sanitized_names_are_valid_child_names(name):
    result = sanitize_module_name(name)
    assert isinstance(result, str) and re.fullmatch(r"[A-Za-z0-9_]+", result)
    assert sanitize_module_name(result) == result
    parent = nn.Module()
    parent.add_module("x" + result, nn.Identity())  # prefixed: "training" etc. are taken attributes
    assert ("x" + result) in dict(parent.named_children())


def test_bridge_package_imports_no_submodule():
    code = ("import sys, norlet.bridge; "
            "print(sorted(m for m in sys.modules if m.startswith('norlet.bridge.')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"
