"""Bridge between the NORLET IR and PyTorch.

Submodules:

* ``graph_import``: IR graph (or graph file) -> dict of PyTorch modules;
* ``graph_export``: PyTorch model -> IR graph;
* ``quantize``: mixed-precision quantization of a model for fixed-point
  hardware;
* ``executor``: ``GraphExecutor`` and ``CyclicGraphExecutor``, which run a
  dict of modules along a graph's edges;
* ``utils``: ``to_tuple`` and ``sanitize_module_name``.

Importing the package loads none of them; import each where it is needed.
"""
