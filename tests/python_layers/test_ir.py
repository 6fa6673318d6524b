"""Node classes, Graph, and the graph-file reader and writer of norlet.ir."""

import io
import json
import math
import os
import pickle
import struct
import warnings
import zipfile

import numpy as np
import pytest

from norlet import ir
from norlet.ir import limits, serialization

M = ("weight_t", "bias_t", "accum_t", "result_t", "reuse_factor")
GHOST = ("primary_weight", "primary_bias", "cheap_weight", "cheap_bias")

# Attribute names of every node type (port attributes apart), written out
# independently of the classes.
NODE_FIELDS = {
    "Input": (),
    "Output": (),
    "HybridRegion": (),
    "Affine": ("weight", "bias") + M,
    "SpikingAffine": ("weight", "bias", "spike_mode", "weight_bits", "accumulator_bits") + M,
    "Conv1d": ("weight", "bias", "stride", "padding", "dilation", "groups") + M,
    "Conv2d": ("weight", "bias", "stride", "padding", "dilation", "groups") + M,
    "Flatten": ("start_dim", "end_dim"),
    "MaxPool2d": ("kernel_size", "stride", "padding", "dilation", "ceil_mode"),
    "AvgPool2d": ("kernel_size", "stride", "padding", "ceil_mode", "count_include_pad"),
    "Upsample": ("size", "scale_factor", "mode", "align_corners"),
    "ReLU": ("negative_slope", "features"),
    "Sigmoid": ("features",),
    "Tanh": ("features",),
    "Softmax": ("dim", "features"),
    "GELU": ("approximate", "features"),
    "ELU": ("alpha", "features"),
    "PReLU": ("weight", "features"),
    "Dropout": ("p", "features"),
    "BatchNorm1d": ("num_features", "weight", "bias", "running_mean", "running_var", "eps", "momentum"),
    "BatchNorm2d": ("num_features", "weight", "bias", "running_mean", "running_var", "eps", "momentum"),
    "LayerNorm": ("normalized_shape", "weight", "bias", "eps"),
    "SepConv2d": ("depthwise_weight", "pointwise_weight", "depthwise_bias", "pointwise_bias",
                  "stride", "padding", "dilation"),
    "Skip": ("skip_type",),
    "ChannelSplit": ("split_sections", "dim"),
    "Concat": ("num_inputs", "dim"),
    "LIF": ("tau", "r", "v_leak", "v_threshold"),
    "SGhostConv": GHOST + ("primary_stride", "primary_padding", "cheap_stride", "cheap_padding"),
    "SGhostEncoderLite": ("conv1_weight", "conv1_bias") + tuple(f"ghost_{n}" for n in GHOST) + ("stride",),
    "GhostBasicBlock1": tuple(f"{c}_{n}" for c in ("cvres", "cv0", "cv2") for n in GHOST) + ("stride",),
    "GhostBasicBlock2": tuple(f"{c}_{n}" for c in ("cv0", "cv2") for n in GHOST),
    "SDDetect": ("num_classes", "reg_max", "stride",
                 "cv2_w0", "cv2_b0", "cv2_w1", "cv2_b1", "cv2_w2", "cv2_b2",
                 "cv3_w0", "cv3_b0", "cv3_w1", "cv3_b1", "cv3_w2", "cv3_b2"),
    "DFLDecode": ("reg_max", "dfl_weights"),
    "Dist2BBox": ("stride",),
    "NMS": ("score_threshold", "iou_threshold", "max_detections"),
}
PORTS = ("input_type", "output_type")


def test_every_node_type_is_defined_and_registered():
    assert len(NODE_FIELDS) == 35
    assert set(ir.NODE_TYPES) == set(NODE_FIELDS)
    for name, cls in ir.NODE_TYPES.items():
        assert getattr(ir, name) is cls and cls.__name__ == name
        assert issubclass(cls, ir.Node)
    # The importer dispatches by isinstance in a fixed order, so no node type
    # may be a subclass of another (a BatchNorm2d must not pass as BatchNorm1d).
    for a in ir.NODE_CLASSES:
        for b in ir.NODE_CLASSES:
            assert a is b or not issubclass(a, b), (a, b)


@pytest.mark.parametrize("type_name", sorted(NODE_FIELDS))
def test_node_accepts_exactly_its_keywords(type_name):
    cls = ir.NODE_TYPES[type_name]
    names = NODE_FIELDS[type_name] + PORTS
    assert set(cls.fields()) == set(names)
    # Distinct sentinel per keyword: each must come back under its own name, unchanged.
    values = {name: object() for name in names}
    node = cls(**values)
    for name, value in values.items():
        assert getattr(node, name) is value

    with pytest.raises(TypeError, match="no_such_keyword"):
        cls(no_such_keyword=1)
    with pytest.raises(TypeError):
        cls(1)


@pytest.mark.parametrize("type_name", sorted(NODE_FIELDS))
def test_ports_default_to_none_and_are_assignable(type_name):
    node = ir.NODE_TYPES[type_name]()
    assert node.input_type is None and node.output_type is None
    port = {"input": np.array([3, 4])}
    node.input_type = port
    assert node.input_type is port
    assert type_name in repr(node)


@pytest.mark.parametrize("type_name, attr, expected", [
    ("Skip", "skip_type", "residual"),
    ("SGhostConv", "primary_stride", (1, 1)),
    ("SGhostConv", "cheap_padding", (0, 0)),
    ("SGhostEncoderLite", "stride", 2),
    ("GhostBasicBlock1", "stride", 2),
    ("NMS", "score_threshold", 0.25),
    ("NMS", "iou_threshold", 0.45),
    ("NMS", "max_detections", 300),
    ("Concat", "num_inputs", 2),
    # Export-only attributes and metadata are absent unless given.
    ("SpikingAffine", "spike_mode", None),
    ("Conv2d", "weight_t", None),
    ("Affine", "reuse_factor", None),
    ("ReLU", "features", None),
    ("LIF", "tau", None),
])
def test_defaults(type_name, attr, expected):
    value = getattr(ir.NODE_TYPES[type_name](), attr)
    assert value == expected and type(value) is type(expected)


def test_values_are_kept_as_given():
    sections = (8, 24)
    weight = np.ones((2, 2), dtype=np.float32)
    split = ir.ChannelSplit(split_sections=sections, dim=0)
    affine = ir.Affine(weight=weight, bias=None)
    assert split.split_sections is sections
    assert affine.weight is weight  # no copy: imported modules may share this memory
    assert ir.Skip(skip_type="passthrough").skip_type == "passthrough"


def test_graph_copies_nodes_and_keeps_edges():
    source = {"b": ir.Input(), "a": ir.Output()}
    edges = [("b", "a"), ("a", "not_a_node")]
    graph = ir.Graph(nodes=source, edges=edges)
    source["c"] = ir.Input()
    assert list(graph.nodes) == ["b", "a"]
    assert graph.nodes["b"] is not None and "c" not in graph.nodes
    assert graph.edges == edges and isinstance(graph.edges, list)
    assert ir.Graph().nodes == {} and ir.Graph().edges == []


# --------------------------------------------------------------------------
# Graph files
# --------------------------------------------------------------------------

def assert_same(a, b):
    """Equal values of exactly the same kinds, recursively (NaN equal to NaN)."""
    assert type(a) is type(b), (a, b)
    if isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        assert a.tobytes() == b.tobytes()
    elif isinstance(a, np.generic):
        assert a.dtype == b.dtype
        assert a == b or (a != a and b != b)
    elif isinstance(a, float):
        assert a == b or (math.isnan(a) and math.isnan(b))
        assert math.copysign(1.0, a) == math.copysign(1.0, b)
    elif isinstance(a, (list, tuple)):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif isinstance(a, dict):
        assert list(a) == list(b)
        for key in a:
            assert_same(a[key], b[key])
    else:
        assert a == b


def roundtrip(tmp_path, graph):
    path = tmp_path / "model.kzv"
    ir.write(graph, path)
    return ir.read(str(path))


VALUES = [
    None, True, False, 0, -7, 2**80, 1.5, -0.0, float("nan"), float("inf"), float("-inf"), 1e-310,
    "", "text with ünïcode", (), (3,), (8, 24), [], [1, 2], [(1, 2), [3, (4,)]],
    {"input": np.array([3, 32, 32])},
    {"output": {"nested": [np.zeros(2, np.float16), None]}, 1: "int key", (1, 2): "tuple key"},
    np.arange(6, dtype=np.float32).reshape(2, 3),
    np.array([1, -2, 3], dtype=np.int8),
    np.array([[True, False]]),
    np.array([1 + 2j], dtype=np.complex64),
    np.array(5, dtype=np.int64),  # 0-d
    np.zeros((0, 3), dtype=np.float64),
    np.array([np.nan, np.inf], dtype=np.float32),
    np.asfortranarray(np.arange(6, dtype=np.uint16).reshape(2, 3)),
    np.array(["ab", "c"]),
    np.float32(0.5), np.int64(3), np.bool_(True),
]


@pytest.mark.parametrize("value", VALUES, ids=lambda v: type(v).__name__)
def test_roundtrip_keeps_value_and_kind(tmp_path, value):
    graph = ir.Graph(nodes={"n": ir.Conv2d(stride=value, input_type=value)}, edges=[])
    node = roundtrip(tmp_path, graph).nodes["n"]
    assert_same(node.stride, value)
    assert_same(node.input_type, value)
    assert node.output_type is None


def test_roundtrip_of_a_whole_graph(tmp_path):
    nodes = {
        "input": ir.Input(input_type={"input": np.array([4])}),
        "fc": ir.SpikingAffine(weight=np.eye(4, dtype=np.float32), bias=np.zeros(4, np.float32),
                               spike_mode="binary", weight_bits=8, accumulator_bits=16, weight_t="int8"),
        "lif": ir.LIF(tau=np.full(4, 2.0), r=np.full(4, 2.0), v_leak=np.zeros(4), v_threshold=np.ones(4)),
        "split": ir.ChannelSplit(split_sections=(2, 2), dim=0),
        "output": ir.Output(output_type={"output": np.array([2])}),
    }
    edges = [("input", "fc"), ("fc", "lif"), ("lif", "split"), ("split", "output"), ("split", "dropped")]
    back = roundtrip(tmp_path, ir.Graph(nodes=nodes, edges=edges))

    assert list(back.nodes) == list(nodes)
    assert back.edges == edges
    for name, node in nodes.items():
        assert type(back.nodes[name]) is type(node)
        for attr, value in node.attributes().items():
            assert_same(getattr(back.nodes[name], attr), value)
    # Loaded arrays are ordinary writable arrays (imported modules may wrap them).
    assert back.nodes["fc"].weight.flags.writeable


def every_kind_graph():
    """A graph whose attributes hold every kind of value a graph file stores."""
    structured = np.array([(1, (2.5, -1.0), b"ab"), (-3, (0.0, 7.0), b"c")],
                          dtype=[("i", "<i4"), ("f", ">f8", (2,)), ("s", "S2")])
    aligned = np.zeros(2, dtype=np.dtype([("a", "u1"), ("b", "<f8")], align=True))  # padding zeroed
    aligned["a"], aligned["b"] = [1, 2], [0.5, -0.25]
    nested = np.array([((-5, 250), True)], dtype=[("outer", [("x", "<i2"), ("y", "u1")]), ("z", "?")])
    arrays = {
        "bool": np.array([True, False, True]),
        "int8": np.array([-128, 0, 127], np.int8),
        "int16 big-endian": np.array([1, -2, 300], ">i2"),
        "int64": np.array([-(2**63), 2**63 - 1]),
        "uint32 big-endian": np.arange(3, dtype=">u4"),
        "uint64": np.array([0, 2**64 - 1], np.uint64),
        "float16": np.array([0.5, -65504.0], np.float16),
        "float32 big-endian": np.array([1.5, -2.25], ">f4"),
        "float64": np.array([np.nan, np.inf, -np.inf, -0.0, 5e-324]),
        "complex64": np.array([1 - 2j], np.complex64),
        "complex128 big-endian": np.array([np.nan + 1j, 3j], ">c16"),
        "datetime64": np.array(["2024-02-29T12:00", "NaT"], "datetime64[m]"),
        "timedelta64": np.array([1, -2], "timedelta64[ms]"),
        "bytes": np.array([b"abc", b""], "S3"),
        "str": np.array(["\u00fcn\u00ef", "c"]),
        "str big-endian": np.array(["ab"], ">U2"),
        "void": np.array([b"\x00\x01\xff\xfe"], "V4"),
        "structured": structured,
        "aligned structured": aligned,
        "nested structured": nested,
        "fortran order": np.asfortranarray(np.arange(24, dtype=np.float32).reshape(2, 3, 4)),
        "0-d": np.array(7, np.int64),
        "0-d structured": structured[:1].reshape(()),
        "empty": np.zeros((0, 3)),
        "strided view": np.arange(10, dtype=np.int32)[::3],
    }
    scalars = [np.float32(0.5), np.float64(-0.0), np.int8(-5), np.uint16(9), np.bool_(True),
               np.complex64(1 - 1j), np.str_("\u00df"), np.bytes_(b"z"), np.datetime64("2001-01-01"),
               np.timedelta64(3, "s"), structured[1]]
    plain = [None, True, False, 0, -7, 2**80, -(2**70), 1.5, -0.0, float("nan"), float("inf"),
             float("-inf"), 5e-324, "", "\u00fcn\u00efc\u00f6de\t\x00", (), (3,), [], [(1, [2, ()])]]
    keys = {None: 0, True: 1, 2: "int", 2.5: "float", "s": [], (1, (2,)): {"inner": {}}}
    nodes = {
        "input": ir.Input(output_type={"output": np.array([3, 32, 32])}),
        "conv": ir.Conv2d(weight=arrays["fortran order"], bias=None, stride=(1, 1), padding=plain,
                          dilation=keys, groups=np.int64(1), weight_t="ap_fixed<8,3>"),
        "arrays": ir.Skip(skip_type=arrays),
        "scalars": ir.LIF(tau=scalars, r=tuple(scalars[:2]), v_leak=0.0, v_threshold=1),
        "output": ir.Output(input_type={"input": np.array([10])}),
    }
    return ir.Graph(nodes=nodes, edges=[("input", "conv"), ("conv", "output"), ("conv", "absent")])


# Written by the writer as it was before it wrote whole entries itself (that
# of commit 15eda25, through zipfile, with NumPy 1.24), to show that files of
# that writer read the same: ir.write(every_kind_graph(), path).
EVERY_KIND_FILE = os.path.join(os.path.dirname(__file__), "data", "every_kind.kzv")


def test_file_of_the_earlier_writer_reads_back_every_kind(entry_reading):
    expected = every_kind_graph()
    back = ir.read(EVERY_KIND_FILE)
    assert list(back.nodes) == list(expected.nodes) and back.edges == expected.edges
    for name, node in expected.nodes.items():
        assert type(back.nodes[name]) is type(node)
        for attr, value in node.attributes().items():
            assert_same(getattr(back.nodes[name], attr), value)
    assert back.nodes["conv"].weight.flags.f_contiguous


def without_times(data):
    """The bytes of a zip archive with the modification time of every entry zeroed."""
    data = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(bytes(data))) as zf:
        infos, position = zf.infolist(), zf.start_dir
    for info in infos:
        data[info.header_offset + 10:info.header_offset + 14] = bytes(4)
        name, extra, comment = struct.unpack_from("<3H", data, position + 28)
        data[position + 12:position + 16] = bytes(4)
        position += 46 + name + extra + comment
    return bytes(data)


def test_writer_stores_the_bytes_of_the_earlier_writer(tmp_path):
    # So the earlier reader reads what the writer stores now: the files differ
    # only in the time the manifest was written.
    path = tmp_path / "model.kzv"
    ir.write(every_kind_graph(), path)
    with open(EVERY_KIND_FILE, "rb") as earlier:
        assert without_times(path.read_bytes()) == without_times(earlier.read())


def zipfile_write(graph, path):
    """Writes ``graph`` as the writer did through zipfile, before it wrote whole entries itself."""
    manifest, encoder = serialization._build_manifest(graph)
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("manifest.json", json.dumps(manifest, ensure_ascii=False, allow_nan=False).encode("utf-8"),
                    compress_type=zipfile.ZIP_DEFLATED)
        for name, array, _ in encoder.arrays:
            with zf.open(name, "w", force_zip64=True) as entry:
                np.lib.format.write_array(entry, array, allow_pickle=False)


def test_more_entries_than_a_plain_zip_counts_are_written_as_zipfile_does(tmp_path):
    # Over 65,535 entries the archive ends with zip64 records.
    graph = ir.Graph(nodes={"s": ir.Skip(skip_type=[np.arange(3, dtype=np.uint8)] * 70_000)})
    ir.write(graph, tmp_path / "ours.kzv")
    zipfile_write(graph, tmp_path / "zipfile.kzv")
    ours = (tmp_path / "ours.kzv").read_bytes()
    assert b"PK\x06\x06" in ours[-200:]
    assert without_times(ours) == without_times((tmp_path / "zipfile.kzv").read_bytes())


def test_field_names_outside_latin_1_are_stored_as_npy_3_and_read_back(tmp_path):
    array = np.array([(1.5,), (-2.0,)], dtype=[("\u65e5", "<f4")])
    path = tmp_path / "model.kzv"
    ir.write(ir.Graph(nodes={"s": ir.Skip(skip_type=array)}), path)
    with zipfile.ZipFile(path) as zf:
        entry = zf.read("arrays/0.npy")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # NumPy warns that it stores version 3.0
        assert entry == npy_bytes(array) and entry[6] == 3
    assert_same(ir.read(path).nodes["s"].skip_type, array)


def many_fields(n):
    return np.zeros(1, dtype=[(f"field{i}", "<f4") for i in range(n)])


def test_write_refuses_an_array_whose_npy_header_is_over_the_limit(tmp_path):
    limit = limits.MAX_NPY_HEADER_BYTES
    assert limit <= 10_000  # NumPy's own limit when it loads

    def header_length(n):  # as NumPy writes it
        return len(npy_bytes(many_fields(n))) - 4 * n - 10

    low, high = 1, 2000  # the most fields whose header fits: header_length(low) <= limit < header_length(high)
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (middle, high) if header_length(middle) <= limit else (low, middle)
    path = tmp_path / "model.kzv"
    largest = many_fields(low)
    assert_same(roundtrip(tmp_path, ir.Graph(nodes={"s": ir.Skip(skip_type=largest)})).nodes["s"].skip_type,
                largest)
    path.write_bytes(b"previous content")
    with pytest.raises(TypeError, match=f"attribute 'skip_type'.*header of .* over the limit of {limit}"):
        ir.write(ir.Graph(nodes={"s": ir.Skip(skip_type=many_fields(high))}), path)
    assert path.read_bytes() == b"previous content" and os.listdir(tmp_path) == ["model.kzv"]


def nested(depth):
    value = None
    for _ in range(depth):
        value = [value]
    return value


def test_values_nested_past_the_limit_are_refused(tmp_path):
    deepest = nested(limits.MAX_NESTING)
    assert_same(roundtrip(tmp_path, ir.Graph(nodes={"s": ir.Skip(skip_type=deepest)})).nodes["s"].skip_type,
                deepest)
    with pytest.raises(ValueError, match="nested deeper"):
        ir.write(ir.Graph(nodes={"s": ir.Skip(skip_type=nested(limits.MAX_NESTING + 1))}),
                 tmp_path / "deep.kzv")


@pytest.mark.parametrize("value, match", [
    (np.array([{"a": 1}], dtype=object), "object"),
    ({1, 2}, "set"),
    (lambda: None, "function"),
])
def test_unstorable_values_are_refused_before_the_file_is_touched(tmp_path, value, match):
    path = tmp_path / "model.kzv"
    path.write_bytes(b"previous content")
    graph = ir.Graph(nodes={"n": ir.PReLU(weight=value)}, edges=[])
    with pytest.raises(TypeError, match=match) as info:
        ir.write(graph, path)
    assert "'weight'" in str(info.value)
    assert path.read_bytes() == b"previous content"
    assert os.listdir(tmp_path) == ["model.kzv"]  # no temporary file left behind


def test_write_refuses_non_node_objects_and_non_string_names(tmp_path):
    with pytest.raises(TypeError):
        ir.write(ir.Graph(nodes={"n": object()}), tmp_path / "a.kzv")
    with pytest.raises(TypeError):
        ir.write(ir.Graph(nodes={1: ir.Input()}), tmp_path / "b.kzv")
    with pytest.raises(TypeError):
        ir.write(ir.Graph(edges=[("a", 2)]), tmp_path / "c.kzv")


# Files crafted by hand, to check what the reader refuses.

def npy_bytes(array, allow_pickle=False):
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, array, allow_pickle=allow_pickle)
    return buffer.getvalue()


def make_archive(path, manifest, entries=()):
    with zipfile.ZipFile(path, "w") as zf:
        zf.writestr("manifest.json", manifest if isinstance(manifest, bytes) else json.dumps(manifest))
        for name, data in entries:
            zf.writestr(name, data)


def manifest_with(nodes=(), edges=(), **top):
    manifest = {"format": "norlet-ir-graph", "version": 1, "nodes": list(nodes), "edges": list(edges)}
    manifest.update(top)
    return manifest


def skip_node(attrs=None, type_name="Skip", name="s"):
    return {"name": name, "type": type_name, "attrs": attrs if attrs is not None else {}}


def test_handmade_archive_is_readable(tmp_path):
    # Guards the crafted-file tests below: the same construction, valid, reads
    # fine, whatever the order of the keys of a tagged value.
    path = tmp_path / "ok.kzv"
    make_archive(path, manifest_with([skip_node({"skip_type": {"t": "str", "v": "passthrough"}}),
                                      skip_node({"skip_type": {"v": [{"v": 3, "t": "int"}], "t": "tuple"}}, name="r")],
                                     [["s", "t"]]))
    graph = ir.read(path)
    assert graph.nodes["s"].skip_type == "passthrough" and graph.edges == [("s", "t")]
    assert_same(graph.nodes["r"].skip_type, (3,))


BAD_MANIFESTS = {  # a manifest, and words of the error that reading it raises
    "not json": (b"{not json", "not valid JSON"),
    "not utf-8": (b"\xff\xfe{}", "not valid JSON"),
    "not an object": ([1, 2], "not a JSON object"),
    "wrong format": (manifest_with(format="something-else"), "not a NORLET graph file"),
    "missing version": ({"format": "norlet-ir-graph", "nodes": [], "edges": []}, "unsupported format version None"),
    "future version": (manifest_with(version=2), "unsupported format version 2"),
    "version true": (manifest_with(version=True), "unsupported format version True"),
    "version 1.0": (manifest_with(version=1.0), "unsupported format version 1.0"),
    "nodes not a list": (dict(manifest_with(), nodes={}), "'nodes' is not a list"),
    "edges not a list": (dict(manifest_with(), edges="ab"), "'edges' is not a list"),
    "node without attrs": (manifest_with([{"name": "s", "type": "Skip"}]), "node entry 0 is malformed"),
    "node name not str": (manifest_with([skip_node(name=3)]), "name 3 is not a string"),
    "duplicate node": (manifest_with([skip_node(), skip_node()]), "node 's' appears twice"),
    "unknown node type": (manifest_with([skip_node(type_name="EvilNode")]), "unknown node type 'EvilNode'"),
    "non-class name": (manifest_with([skip_node(type_name="__class__")]), "unknown node type '__class__'"),
    "unknown attribute": (manifest_with([skip_node({"weight": {"t": "none"}})]), "Skip has no attribute 'weight'"),
    "untagged value": (manifest_with([skip_node({"skip_type": "residual"})]), "malformed value 'residual'"),
    "unknown tag": (manifest_with([skip_node({"skip_type": {"t": "pickle", "v": "x"}})]),
                    "unknown value tag 'pickle'"),
    "float given as number": (manifest_with([skip_node({"skip_type": {"t": "float", "v": 1.0}})]), "malformed float"),
    "bool given as int tag": (manifest_with([skip_node({"skip_type": {"t": "int", "v": True}})]), "malformed int"),
    "bad float text": (manifest_with([skip_node({"skip_type": {"t": "float", "v": "one"}})]),
                       "malformed float 'one'"),
    "list dict key": (manifest_with([skip_node({"skip_type": {"t": "dict", "v": [
        [{"t": "list", "v": []}, {"t": "none"}]]}})]), "unusable dict key []"),
    "missing array entry": (manifest_with([skip_node({"skip_type": {"t": "array", "v": "arrays/0.npy"}})]),
                            "missing array entry 'arrays/0.npy'"),
    "array outside arrays/": (manifest_with([skip_node({"skip_type": {"t": "array", "v": "manifest.json"}})]),
                              "invalid array reference 'manifest.json'"),
    "none with a value": (manifest_with([skip_node({"skip_type": {"t": "none", "v": None}})]), "malformed value"),
    "tagged value with a third key": (manifest_with([skip_node({"skip_type": {"t": "int", "v": 1, "x": 2}})]),
                                      "malformed value {"),
    "untagged list element": (manifest_with([skip_node({"skip_type": {"t": "list", "v": [5]}})]),
                              "'skip_type'[0]: malformed value 5"),
    "untagged list in a tuple": (manifest_with([skip_node({"skip_type": {"t": "tuple", "v": [[]]}})]),
                                 "'skip_type'[0]: malformed value []"),
    "dict entry not a pair": (manifest_with([skip_node({"skip_type": {"t": "dict", "v": [[{"t": "none"}]]}})]),
                              "malformed dict entry"),
    "untagged dict value": (manifest_with([skip_node({"skip_type": {"t": "dict", "v": [[{"t": "none"}, 1]]}})]),
                            "'skip_type'[None]: malformed value 1"),
    "edge of three names": (manifest_with(edges=[["a", "b", "c"]]), "edge entry 0 is not a pair of node names"),
    "edge name not str": (manifest_with(edges=[["a", 1]]), "edge entry 0 is not a pair of node names"),
}


@pytest.mark.parametrize("manifest, words", BAD_MANIFESTS.values(), ids=BAD_MANIFESTS.keys())
def test_malformed_manifest_is_a_value_error_naming_the_file(tmp_path, manifest, words):
    path = tmp_path / "bad.kzv"
    make_archive(path, manifest)
    with pytest.raises(ValueError, match="bad.kzv") as info:
        ir.read(path)
    assert words in str(info.value)


ARRAY_REF = {"t": "array", "v": "arrays/0.npy"}
SCALAR_REF = {"t": "scalar", "v": "arrays/0.npy"}


@pytest.mark.parametrize("value, message", [
    ({"t": "list", "v": [{"t": "none"}, {"t": "dict", "v": [[{"t": "str", "v": "k"}, {"t": "int", "v": "1"}]]}]},
     r"\[1\]\['k'\]: malformed int"),
    # Entries are loaded once the graph's own structure has been checked,
    # and what they give is checked where the manifest places it.
    ({"t": "tuple", "v": [{"t": "none"}, {"t": "list", "v": [SCALAR_REF]}]}, r"\[1\]\[0\]: scalar entry is not 0-d"),
    # An array as a key is refused before any entry is read.
    ({"t": "dict", "v": [[{"t": "int", "v": 1}, {"t": "dict", "v": [[ARRAY_REF, {"t": "none"}]]}]]},
     r"\[1\]: unusable dict key: an array"),
], ids=["malformed int", "scalar of a 1-d entry", "array as a dict key"])
def test_a_bad_value_inside_others_is_located(tmp_path, value, message):
    path = tmp_path / "bad.kzv"
    make_archive(path, manifest_with([skip_node({"skip_type": value})]),
                 [("arrays/0.npy", npy_bytes(np.arange(4, dtype=np.float32)))])
    with pytest.raises(ValueError, match=r"bad.kzv.*node 's' attribute 'skip_type'" + message):
        ir.read(path)


FOUR = np.arange(4, dtype=np.float32)
FOUR_HEADER = "{'descr': '<f4', 'fortran_order': False, 'shape': (4,), }"


@pytest.mark.parametrize("header, version", [
    (FOUR_HEADER, (1, 0)),
    (FOUR_HEADER, (2, 0)),
    (FOUR_HEADER, (3, 0)),
    ("{'shape': (4,), 'descr': '<f4', 'fortran_order': False}", (1, 0)),
    ("{'descr':'<f4','fortran_order':False,'shape':(4,)}", (2, 0)),
    ("{'descr': 'float32', 'fortran_order': False, 'shape': (4,), }", (1, 0)),
    ("{'descr': '<f4', 'fortran_order': False, 'shape': (4L,), }", (1, 0)),  # as Python 2 wrote it
], ids=["canonical", "version 2", "version 3", "keys in another order", "no spaces", "type name", "long"])
def test_every_npy_header_numpy_reads_is_read_alike(tmp_path, header, version):
    body = header.encode("utf8" if version == (3, 0) else "latin1") + b"\n"
    entry = (b"\x93NUMPY" + bytes(version) + struct.pack("<H" if version == (1, 0) else "<I", len(body))
             + body + FOUR.tobytes())
    np.testing.assert_array_equal(np.lib.format.read_array(io.BytesIO(entry)), FOUR)  # NumPy reads it
    path = tmp_path / "header.kzv"
    make_archive(path, manifest_with([skip_node({"skip_type": {"t": "array", "v": "arrays/0.npy"}})]),
                 [("arrays/0.npy", entry)])
    assert_same(ir.read(path).nodes["s"].skip_type, FOUR)


def test_unknown_node_type_is_named(tmp_path):
    path = tmp_path / "bad.kzv"
    make_archive(path, manifest_with([skip_node(type_name="EvilNode")]))
    with pytest.raises(ValueError, match="EvilNode"):
        ir.read(path)


_unpickled = []


def _record_unpickling():
    _unpickled.append(True)
    return "ran"


class _Trap:
    def __reduce__(self):
        return (_record_unpickling, ())


@pytest.mark.parametrize("tag", ["array", "scalar"])
def test_pickled_object_array_is_refused_and_never_unpickled(tmp_path, tag):
    payload = np.array([_Trap()], dtype=object)
    path = tmp_path / "pickled.kzv"
    make_archive(path, manifest_with([skip_node({"skip_type": {"t": tag, "v": "arrays/0.npy"}})]),
                 [("arrays/0.npy", npy_bytes(payload, allow_pickle=True))])
    assert pickle.loads(pickle.dumps(_Trap())) == "ran"  # the trap works when unpickled
    _unpickled.clear()
    with pytest.raises(ValueError, match="pickled.kzv"):
        ir.read(path)
    assert _unpickled == []


def test_array_header_larger_than_its_data_is_refused(tmp_path, entry_reading):
    # A header announcing 10**12 floats over a few bytes of data must not make
    # the reader allocate the announced size.
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, {"descr": "<f8", "fortran_order": False, "shape": (10**12,)})
    path = tmp_path / "huge.kzv"
    make_archive(path, manifest_with([skip_node({"skip_type": {"t": "array", "v": "arrays/0.npy"}})]),
                 [("arrays/0.npy", header.getvalue() + b"\0" * 16)])
    with pytest.raises(ValueError, match="huge.kzv"):
        ir.read(path)


def test_npz_inside_an_array_entry_is_refused(tmp_path, entry_reading):
    inner = io.BytesIO()
    np.savez(inner, a=np.zeros(3))
    path = tmp_path / "npz.kzv"
    make_archive(path, manifest_with([skip_node({"skip_type": {"t": "array", "v": "arrays/0.npy"}})]),
                 [("arrays/0.npy", inner.getvalue())])
    with pytest.raises(ValueError, match="npz.kzv"):
        ir.read(path)


@pytest.fixture
def valid_file(tmp_path):
    path = tmp_path / "model.kzv"
    weight = np.arange(4096, dtype=np.float32)
    ir.write(ir.Graph(nodes={"fc": ir.Affine(weight=weight, bias=weight[:4])}, edges=[("input", "fc")]), path)
    return path


@pytest.mark.parametrize("keep", [0.0, 0.1, 0.5, 0.9, 0.999])
def test_truncated_file_is_a_value_error_naming_the_file(tmp_path, valid_file, keep, entry_reading):
    data = valid_file.read_bytes()
    cut = tmp_path / "cut.kzv"
    cut.write_bytes(data[:int(len(data) * keep)])
    with pytest.raises(ValueError, match="cut.kzv"):
        ir.read(cut)


def test_corrupted_array_data_is_detected(tmp_path, valid_file, entry_reading):
    data = bytearray(valid_file.read_bytes())
    position = data.index(np.arange(100, 104, dtype=np.float32).tobytes())
    data[position] ^= 0xFF
    broken = tmp_path / "broken.kzv"
    broken.write_bytes(bytes(data))
    with pytest.raises(ValueError, match="broken.kzv"):
        ir.read(broken)


def test_unopenable_paths_raise_os_error_naming_the_file(tmp_path):
    with pytest.raises(FileNotFoundError, match="absent.kzv"):
        ir.read(tmp_path / "absent.kzv")
    with pytest.raises(OSError):
        ir.read(tmp_path)  # a directory


def test_a_path_with_a_null_byte_is_a_value_error_naming_it():
    with pytest.raises(ValueError, match=r"bad\\x00name\.kzv.*null byte"):
        ir.read("bad\0name.kzv")


@pytest.mark.parametrize("enabled", [True, False])
def test_read_and_write_leave_the_collector_as_they_found_it(tmp_path, enabled):
    import gc

    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        path = tmp_path / "model.kzv"
        ir.write(ir.Graph(nodes={"s": ir.Skip(skip_type=[1, (2,)])}), path)
        assert gc.isenabled() is enabled
        ir.read(path)
        assert gc.isenabled() is enabled
        path.write_bytes(b"not a zip")
        with pytest.raises(ValueError):
            ir.read(path)
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()
