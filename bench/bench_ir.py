"""Graph files: ir.read of a chain of nodes against zipfile reading every
entry of the same file, and ir.write against numpy.savez of the same arrays.

The chain is Input, (Affine 8x8 + LIF of 8) x n/2, Output: about three
array entries a node. `python bench/bench_ir.py N` runs it for N nodes.
"""
import os
import sys
import tempfile
import zipfile

import numpy as np

from norlet import ir

from timing import compare

NODES = 10**4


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


def main(n=NODES, repeat=5):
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
                lambda: ir.read(path), lambda: zipfile_read(path), goal=2.0, repeat=repeat, number=1)
        compare("ir.write, chain of %d nodes / numpy.savez of its arrays" % n,
                lambda: ir.write(graph, path), lambda: np.savez(npz, **named), goal=0.8,
                repeat=repeat, number=1)


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))
