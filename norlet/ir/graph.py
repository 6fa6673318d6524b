"""The IR graph: named nodes and the edges between them."""


class Graph:
    """A network as named nodes joined by directed edges.

    ``nodes`` is an insertion-ordered dict node name -> node (a copy of the
    mapping given); ``edges`` a list of (source name, destination name) pairs,
    kept as given. Edges are not checked against the nodes: an edge may name
    a node that is absent, for example one that a conversion left out.
    """

    def __init__(self, nodes=None, edges=None):
        self.nodes = dict(nodes) if nodes is not None else {}
        self.edges = list(edges) if edges is not None else []

    def __repr__(self):
        names = ", ".join(repr(name) for name in self.nodes)
        return f"Graph(nodes=[{names}], edges={self.edges!r})"


def edge_pair(edge):
    """The (source, destination) of ``edge``; ValueError if it is no such pair."""
    try:
        source, destination = edge
    except (TypeError, ValueError):
        raise ValueError(f"edge {edge!r} is not a (source, destination) pair") from None
    return source, destination
