"""Merge markers and the channel split."""

import pytest
import torch

import norlet.bridge.graph_import as gi


def test_skip_module_stores_any_string_and_is_identity():
    assert gi.SkipModule().skip_type == "residual"
    for value in ("passthrough", "concatenate", "residul"):
        assert gi.SkipModule(value).skip_type == value
    obj = object()
    m = gi.SkipModule()
    assert m(obj) is obj
    assert m.state_dict() == {}
    assert not hasattr(m, "_is_multi_output")


def test_concat_module_attributes_and_identity():
    m = gi.ConcatModule()
    assert (m.num_inputs, m.dim, m.skip_type) == (2, 1, "concatenate")
    m = gi.ConcatModule(3, dim=-1)
    assert (m.num_inputs, m.dim) == (3, -1)
    t = torch.zeros(2)
    assert m(t) is t
    assert m.state_dict() == {}
    assert not hasattr(m, "_is_multi_output")


@pytest.mark.parametrize("value, shown", [(1, "1"), (1.9, "1"), (0, "0"), (-3, "-3"), (True, "1"), (False, "0")])
def test_concat_requires_two_inputs(value, shown):
    with pytest.raises(ValueError) as info:
        gi.ConcatModule(value)
    assert str(info.value) == "Concat requires at least 2 inputs, got " + shown


def test_channel_split_chunks_are_views_in_section_order():
    x = torch.arange(2 * 32 * 2 * 2, dtype=torch.float32).reshape(2, 32, 2, 2)
    a, b = gi.ChannelSplitModule((8, 24))(x)
    assert a.shape == (2, 8, 2, 2) and b.shape == (2, 24, 2, 2)
    assert torch.equal(a, x[:, :8]) and torch.equal(b, x[:, 8:])
    (only,) = gi.ChannelSplitModule((32,))(x)
    assert only.shape == x.shape and only.data_ptr() == x.data_ptr()
    last = gi.ChannelSplitModule((1, 1), dim=-1)(x)
    assert [c.shape for c in last] == [(2, 32, 2, 1)] * 2
    batch = gi.ChannelSplitModule((1, 1), dim=0)(x)
    assert [c.shape[0] for c in batch] == [1, 1]


@pytest.mark.parametrize("sections, stored", [
    ((2.5, 3), (2, 3)), (("4", 4), (4, 4)), ((True, 2), (1, 2)),
])
def test_channel_split_converts_sections(sections, stored):
    m = gi.ChannelSplitModule(sections, dim=1.9)
    assert m.split_sections == stored and m.dim == 1
    assert all(type(v) is int for v in m.split_sections)


@pytest.mark.parametrize("sections, error, text", [
    ((), ValueError, "split_sections must be non-empty"),
    ((8, 0), ValueError, "All split_sections must be positive integers"),
    ((-1, 9), ValueError, "All split_sections must be positive integers"),
    ((0.9,), ValueError, "All split_sections must be positive integers"),
    ((0, None), ValueError, "All split_sections must be positive integers"),
    ((None,), TypeError, "int() argument must be a string"),
    ([8, 8], TypeError, "Argument 'split_sections' has incorrect type (expected tuple, got list)"),
])
def test_channel_split_construction_errors(sections, error, text):
    with pytest.raises(error) as info:
        gi.ChannelSplitModule(sections)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("sections, dim, shape, text", [
    ((6, 6), 1, (12,), "ChannelSplit expects at least 2D input, got shape (12,)"),
    ((6, 6), 9, (12,), "ChannelSplit expects at least 2D input, got shape (12,)"),
    ((6, 6), 1, (), "ChannelSplit expects at least 2D input, got shape ()"),
    ((8, 8), -5, (1, 2, 3, 4), "Split dim -5 out of range for rank 4"),
    ((8, 9), 4, (1, 2, 3, 4), "Split dim 4 out of range for rank 4"),
    ((8, 8), 1, (2, 20, 4, 4), "Split sections sum (16) must match input size along dim 1 (20)"),
    ((1, 1), -1, (2, 20, 4, 4), "Split sections sum (2) must match input size along dim 3 (4)"),
])
def test_channel_split_forward_errors(sections, dim, shape, text):
    with pytest.raises(ValueError) as info:
        gi.ChannelSplitModule(sections, dim=dim)(torch.zeros(shape))
    assert str(info.value) == text


def test_channel_split_class_attribute_and_only_there():
    assert gi.ChannelSplitModule._is_multi_output is True
    assert gi.ChannelSplitModule((1,))._is_multi_output is True
    assert gi.ChannelSplitModule.__annotations__ == {"_is_multi_output": "bool"}
    others = [v for k, v in vars(gi).items() if isinstance(v, type) and k != "ChannelSplitModule"
              and v.__module__ == gi.__name__]
    assert others and not any("_is_multi_output" in vars(cls) for cls in others)


def test_later_assignments_are_only_checked_by_forward():
    m = gi.ChannelSplitModule((2, 2))
    m.split_sections = (1, 3)
    assert [c.shape[1] for c in m(torch.zeros(1, 4))] == [1, 3]
