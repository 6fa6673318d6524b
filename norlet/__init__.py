"""NORLET: graphs of spiking and hybrid neural networks.

``norlet.ir`` holds the graph representation (node classes, ``Graph`` and the
graph-file reader and writer); ``norlet.bridge`` connects it with PyTorch.
"""
