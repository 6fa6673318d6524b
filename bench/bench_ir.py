"""Graph files.

* Speed: ir.read of a chain of nodes against zipfile reading every entry of
  the same file, and ir.write against numpy.savez of the same arrays. The
  chain is Input, (Affine 8x8 + LIF of 8) x n/2, Output: about three array
  entries a node.
* Memory of an honest file: the peak of ir.read beyond the arrays it
  returns, for large entries of every compression method.
* Files that are not honest, against an honest manifest: the CPU time and
  the peak memory of a read per byte the file inflates, for manifests of each
  kind of JSON a file could use to cost more than an honest one.
* The figures of the README: what a read of 10**5 typical nodes is charged.

`python bench/bench_ir.py N` runs the speed comparison for N nodes (10**4
by default).
"""
import json
import os
import subprocess
import sys
import tempfile
import zipfile

import numpy as np

from norlet import ir
from norlet.ir import limits, serialization
from norlet.ir.read_cost import ReadBudget, manifest_charge

from timing import compare

NODES = 10**4
MiB = 1 << 20


def chain(n, seed=0):
    rng = np.random.default_rng(seed)
    nodes = {"input": ir.Input(output_type={"output": np.array([8])})}
    for i in range(n // 2):
        nodes[f"fc{i}"] = ir.Affine(weight=rng.standard_normal((8, 8), dtype=np.float32),
                                    bias=rng.standard_normal(8, dtype=np.float32))
        nodes[f"lif{i}"] = ir.LIF(tau=np.full(8, 2.0, np.float32), r=np.ones(8, np.float32),
                                  v_leak=np.zeros(8, np.float32), v_threshold=np.ones(8, np.float32))
    nodes["output"] = ir.Output(input_type={"input": np.array([8])})
    names = list(nodes)
    return ir.Graph(nodes=nodes, edges=list(zip(names, names[1:])))


def convolutions(n):
    """n nodes of convolution, batch norm and activation, every attribute given."""
    weight, vector = np.zeros((4, 4, 3, 3), np.float32), np.zeros(4, np.float32)
    shape = {"input": np.array([4, 8, 8])}
    nodes = {}
    for i in range(n // 3):
        ports = {"input_type": shape, "output_type": {"output": np.array([4, 8, 8])}}
        nodes[f"conv{i}"] = ir.Conv2d(weight=weight, bias=vector, stride=(1, 1), padding=(1, 1), dilation=(1, 1),
                                      groups=1, weight_t="ap_fixed<8,3>", bias_t="ap_fixed<8,3>",
                                      accum_t="ap_fixed<16,6>", result_t="ap_fixed<8,3>", reuse_factor=1, **ports)
        nodes[f"bn{i}"] = ir.BatchNorm2d(num_features=4, weight=vector, bias=vector, running_mean=vector,
                                         running_var=vector, eps=1e-5, momentum=0.1, **ports)
        nodes[f"act{i}"] = ir.ReLU(negative_slope=0.0, features=4, **ports)
    names = list(nodes)
    return ir.Graph(nodes=nodes, edges=list(zip(names, names[1:])))


def arrays_of(value):
    """The arrays in an attribute value, in the order the writer meets them."""
    if isinstance(value, np.ndarray):
        return [value]
    if isinstance(value, dict):
        return [a for pair in value.items() for v in pair for a in arrays_of(v)]
    if isinstance(value, (list, tuple)):
        return [a for v in value for a in arrays_of(v)]
    return []


def zipfile_read(path):
    with zipfile.ZipFile(path) as zf:
        for info in zf.infolist():
            zf.read(info)


def speed(n, repeat):
    graph = chain(n)
    arrays = [a for node in graph.nodes.values() for v in node.attributes().values() for a in arrays_of(v)]
    named = {f"a{i}": array for i, array in enumerate(arrays)}
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "chain.kzv")
        npz = os.path.join(tmp, "chain.npz")
        ir.write(graph, path)
        back = ir.read(path)
        assert list(back.nodes) == list(graph.nodes)
        np.testing.assert_array_equal(back.nodes["fc0"].weight, graph.nodes["fc0"].weight)
        compare("ir.read, chain of %d nodes / zipfile read of every entry" % n,
                lambda: ir.read(path), lambda: zipfile_read(path), goal=1.4, repeat=repeat, number=1)
        compare("ir.write, chain of %d nodes / numpy.savez of its arrays" % n,
                lambda: ir.write(graph, path), lambda: np.savez(npz, **named), goal=0.5,
                repeat=repeat, number=1)


# A child interpreter reads argv[1] and prints the CPU time of the read and
# either the rise of its peak RSS or, traced (argv[2]), its peak of memory.
MEASURE = """
import json, resource, sys, tracemalloc
import numpy as np
from norlet import ir
traced = len(sys.argv) > 2
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) * 1024
try:
    open("/proc/self/clear_refs", "w").write("5")
except OSError:
    pass
rss, before = status("VmRSS"), resource.getrusage(resource.RUSAGE_SELF)
if traced:
    tracemalloc.start()
try:
    graph = ir.read(sys.argv[1])
    arrays = sum(v.nbytes for node in graph.nodes.values() for v in node.attributes().values()
                 if isinstance(v, np.ndarray))
    error = None
except ValueError as exc:
    arrays, error = 0, str(exc)[-120:]
peak = tracemalloc.get_traced_memory()[1] if traced else None
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"peak": peak, "rss": status("VmHWM") - rss, "arrays": arrays, "error": error,
                  "cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime}))
"""


def measure(path):
    """The read of ``path`` in a child: its CPU time and RSS, and traced apart, its peak."""
    results = []
    for traced in ((), ("traced",)):
        proc = subprocess.run([sys.executable, "-c", MEASURE, path, *traced], capture_output=True, text=True,
                              timeout=600)
        if proc.returncode:
            raise RuntimeError(proc.stderr[-2000:])
        results.append(json.loads(proc.stdout.strip().splitlines()[-1]))
    plain, traced = results
    return dict(plain, peak=traced["peak"])


def honest_memory():
    """Peak of a read beyond its arrays, for large entries of every method."""
    rng = np.random.default_rng(0)
    weight = rng.integers(0, 4, size=(4 * MiB,), dtype=np.uint8).astype(np.float32)  # 16 MiB
    fortran = np.asfortranarray(rng.standard_normal((256, 512)))  # 1 MiB
    with tempfile.TemporaryDirectory() as tmp:
        for method, label in [(zipfile.ZIP_STORED, "stored"), (zipfile.ZIP_DEFLATED, "deflate"),
                              (zipfile.ZIP_BZIP2, "bzip2"), (zipfile.ZIP_LZMA, "lzma")]:
            path = os.path.join(tmp, "model.kzv")
            ir.write(ir.Graph(nodes={"fc": ir.Affine(weight=weight, bias=fortran)}), path)
            if method != zipfile.ZIP_STORED:  # the same entries, compressed
                with zipfile.ZipFile(path) as zf:
                    contents = [(info.filename, zf.read(info)) for info in zf.infolist()]
                with zipfile.ZipFile(path, "w", method) as zf:
                    for name, data in contents:
                        zf.writestr(name, data)
            result = measure(path)
            arrays = weight.nbytes + fortran.nbytes
            beyond = (result["peak"] - arrays) / MiB
            # Beside the arrays: a chunk in flight, the buffer's growth, and
            # for LZMA its dictionary (zipfile's writer gives 8 MiB).
            goal = 4 + (8 if method == zipfile.ZIP_LZMA else 0)
            print("%-55s peak %6.1f MiB, arrays %6.1f MiB: %4.1f MiB beyond  (goal <= %d MiB: %s)"
                  % (f"ir.read of {label} entries", result["peak"] / MiB, arrays / MiB, beyond, goal,
                     "met" if beyond <= goal else "MISSED"), flush=True)


def deflated(path, text):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("manifest.json", text)
    return path


def ignored(unit):
    return lambda count: (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [], "ignored": ['
                          + b",".join([unit] * count) + b"]}")


def attribute_list(unit):
    return lambda count: (b'{"format": "norlet-ir-graph", "version": 1, "edges": [], "nodes": [{"name": "s", '
                          b'"type": "Skip", "attrs": {"skip_type": {"t": "list", "v": ['
                          + b", ".join([unit] * count) + b"]}}}]}")


SHAPES = {  # manifests of the JSON a file could use to cost more than an honest one
    "empty arrays []": ignored(b"[]"),
    "nested arrays [[[[]]]]": ignored(b"[[[[]]]]"),
    'objects {"v": 1000}': ignored(b'{"v": 1000}'),
    "ints 1000": ignored(b"1000"),
    'strs "ab"': ignored(b'"ab"'),
    'malformed values {"t": {"t": "x"}}': ignored(b'{"t": {"t": "x"}}'),
    "tagged strs": attribute_list(b'{"t": "str", "v": "ab"}'),
    "tagged Nones": attribute_list(b'{"t": "none"}'),
}


def charge(text):
    """What a read of the manifest ``text`` is charged, or None if it is refused."""
    budget = ReadBudget()
    try:
        budget.charge(limits.ENTRY_RESERVE, "reading the entries")
        budget.charge(manifest_charge(text), "manifest.json")
        serialization._decode_manifest(text, budget)
    except Exception:
        return None
    return budget.spent


def largest(make):
    """The manifest of ``make(count)`` for the largest count the budget lets through."""
    low, high = 1, 1 << 24
    while high - low > 1:
        middle = (low + high) // 2
        text = make(middle)
        if len(text) <= limits.MAX_MANIFEST_BYTES and charge(text) is not None:
            low = middle
        else:
            high = middle
    return make(low)


def per_byte():
    """CPU and memory of a read per byte inflated against an honest manifest
    of 300,000 Dropout nodes; each shape as large as the budget lets through."""
    names = [f"d{i}" for i in range(300_000)]
    honest = ir.Graph(nodes={name: ir.Dropout(p=0.5) for name in names}, edges=list(zip(names, names[1:])))
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "honest.kzv")
        ir.write(honest, path)
        with zipfile.ZipFile(path) as zf:
            size = zf.getinfo("manifest.json").file_size
        base = measure(path)
        print("%-55s %6.1f MiB: %4.0f ns/B, peak %5.2f B/B, RSS %4.0f MiB"
              % ("honest manifest, 300,000 Dropout nodes", size / MiB, base["cpu"] / size * 1e9,
                 base["peak"] / size, base["rss"] / MiB), flush=True)
        for label, make in SHAPES.items():
            text = largest(make)
            result = measure(deflated(os.path.join(tmp, "shape.kzv"), text))
            print("%-55s %6.1f MiB: ratio to honest, CPU %.2f, peak %.2f; RSS %4.0f MiB%s"
                  % (label, len(text) / MiB, result["cpu"] / len(text) / (base["cpu"] / size),
                     result["peak"] / len(text) / (base["peak"] / size), result["rss"] / MiB,
                     "  (refused: %s)" % result["error"] if result["error"] else ""), flush=True)


def figures():
    """What a read of 10**5 nodes is charged, against the budget."""
    for label, graph in [("chain of 10**5 Affine and LIF nodes", chain(10**5)),
                         ("10**5 convolution, batch-norm and activation nodes", convolutions(10**5))]:
        manifest, encoder = serialization._build_manifest(graph)
        data = serialization._manifest_bytes(manifest)
        budget = ReadBudget()
        serialization._read_charge(data, encoder, budget)
        fits = len(graph.nodes) * (budget.limit - limits.ENTRY_RESERVE) // (budget.spent - limits.ENTRY_RESERVE)
        print("%-55s manifest %5.1f MiB, charged %.2f GiB of the budget's %.2f: the budget holds some %d such "
              "nodes" % (label, len(data) / MiB, budget.spent / 2**30, limits.READ_MEMORY_BUDGET / 2**30, fits),
              flush=True)


def main(n=NODES, repeat=5):
    speed(n, repeat)
    honest_memory()
    per_byte()
    figures()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        speed(int(sys.argv[1]), 3)
    else:
        main()
