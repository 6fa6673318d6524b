// The public import functions: graph_import (graph or file path),
// nodes_to_modules (the walk over a graph's nodes) and node_to_module (the
// first-match dispatch over the IR node types), and _ir_types, which lists
// the dispatch's types.
#include "graph_import/ir_import/convert.hpp"

namespace graph_import {

namespace {

using namespace import_detail;

// One test of the dispatch: the IR node type whose class the node must be
// an instance of, whether the IR library may lack that class (the branch is
// then skipped, hasattr(ir, <type>) tested first), and the conversion that
// builds the module.
struct Branch {
    // Looked up as an attribute of the global `ir` on each dispatch and also reported by
    // _ir_types, so it must be spelled exactly as the Python class is.
    const char *ir_type;
    bool optional;
    // Called with the same Call as node_to_module, so a conversion reads its globals and names
    // through the running call.
    Converter convert;
};

// A required type gets no hasattr test: if `ir` lacks the class, the attribute read in
// node_to_module fails instead of moving on to the next branch.
constexpr Branch required(const char *ir_type, Converter convert) { return {ir_type, false, convert}; }
// For a type that some IR libraries do not have. Without ir.NMS, for example, the NMS branch is
// passed over and the ReLU test comes next.
constexpr Branch optional(const char *ir_type, Converter convert) { return {ir_type, true, convert}; }

// First match wins, so the order is part of the behaviour.
const Branch kBranches[] = {
    required("Input", convert_identity),
    required("Output", convert_identity),
    required("Affine", convert_dense),
    required("SpikingAffine", convert_dense),
    required("Conv1d", convert_conv1d),
    required("Conv2d", convert_conv2d),
    required("Flatten", convert_flatten),
    required("MaxPool2d", convert_max_pool2d),
    required("AvgPool2d", convert_avg_pool2d),
    required("SepConv2d", convert_sep_conv2d),
    required("Skip", convert_skip),
    optional("ChannelSplit", convert_channel_split),
    optional("Concat", convert_concat),
    required("LIF", convert_lif),
    required("Upsample", convert_upsample),
    optional("SGhostConv", convert_sghost_conv),
    optional("SGhostEncoderLite", convert_sghost_encoder_lite),
    optional("GhostBasicBlock1", convert_ghost_basic_block1),
    optional("GhostBasicBlock2", convert_ghost_basic_block2),
    optional("SDDetect", convert_sd_detect),
    optional("DFLDecode", convert_dfl_decode),
    optional("Dist2BBox", convert_dist2bbox),
    optional("NMS", convert_nms),
    required("ReLU", convert_relu),
    required("Sigmoid", convert_sigmoid),
    required("Tanh", convert_tanh),
    required("Softmax", convert_softmax),
    required("GELU", convert_gelu),
    required("ELU", convert_elu),
    required("PReLU", convert_prelu),
    required("BatchNorm1d", convert_batch_norm1d),
    required("BatchNorm2d", convert_batch_norm2d),
    required("LayerNorm", convert_layer_norm),
    required("Dropout", convert_dropout),
    required("HybridRegion", convert_identity),
};

// Only annotation text, shared by the two functions that take custom_map; the parameter's kind is
// Any, and the value is simply called.
constexpr const char *kCustomMapHint = "Optional[Callable[[ir.Node], Optional[nn.Module]]]";

constexpr nrt::Param kNodeToModuleParams[] = {{"node", Kind::Any, false, "ir.Node"}};

// Walks kBranches from the top and hands the node to the conversion of the first class it is an
// instance of. An error raised by that conversion goes to the caller; no later branch is tried in
// its place.
py::object node_to_module(Call &c) {
    // The index is found by name at compile time, so it follows the parameter table if entries are
    // reordered.
    constexpr size_t kNode = nrt::position(kNodeToModuleParams, "node");
    py::handle node = c[kNode];
    for (const Branch &branch : kBranches) {
        py::handle type_name = c.name(branch.ir_type);
        // `ir` is read afresh for every test, so a rebinding takes effect at once.
        if (branch.optional && !nrt::has_attr(c.global("ir"), type_name)) continue;
        // Reached for a required type even when `ir` has no such class, so the error also hits
        // nodes whose own type stands further down the table; nodes matched earlier never get
        // here.
        py::object cls = nrt::getattr(c.global("ir"), type_name);
        // An instance test also accepts subclasses: a class derived from ir.Affine is built by
        // convert_dense unless an earlier branch matches it. A more specific type therefore has to
        // stand above its base.
        if (nrt::is_instance(node, cls)) return branch.convert(c, node);
    }
    // An unknown type is not an error here. nodes_to_modules relies on this None to leave the node
    // out.
    return py::none();
}

// The dispatch's types as (name, optional) pairs, in order.
py::object ir_types(Call &) {
    // Built from the table alone, without reading `ir`, so optional types are listed even when the
    // library lacks them.
    py::list types;
    for (const Branch &branch : kBranches)
        nrt::list_append(types, py::make_tuple(py::str(branch.ir_type), py::bool_(branch.optional)));
    return nrt::tuple_of(types);
}

constexpr nrt::Param kNodesToModulesParams[] = {
    {"graph", Kind::Any, false, "ir.Graph"},
    {"custom_map", Kind::Any, false, kCustomMapHint, nrt::None}};

// Each node is offered to custom_map first and then, if that gives None, to node_to_module. Errors
// from either one end the walk, and no partial dictionary is returned.
py::object nodes_to_modules(Call &c) {
    constexpr size_t kGraph = nrt::position(kNodesToModulesParams, "graph");
    constexpr size_t kCustomMap = nrt::position(kNodesToModulesParams, "custom_map");
    py::handle graph = c[kGraph];
    py::handle custom_map = c[kCustomMap];
    py::dict modules;
    py::object nodes = nrt::getattr(graph, c.name("nodes"));
    py::object items = nrt::call_method(nodes, c.name("items"));
    nrt::for_each(items, [&](py::handle entry) {
        auto [name, node] = nrt::unpack_pair(entry);
        // Starts as None for every node, so without a custom_map the built-in conversion is always
        // reached.
        py::object mod = py::none();
        // Any value but None is called, a false one included.
        if (!custom_map.is_none()) mod = nrt::call(custom_map, {node});
        // Called through the module global rather than directly in C++, so replacing
        // node_to_module in the module also changes this walk.
        if (mod.is_none()) mod = nrt::call(c.global("node_to_module"), {node});
        // A node that both steps answer with None gets no key at all, so callers must not expect
        // one entry per graph node.
        if (!mod.is_none()) nrt::set_item(modules, name, mod);
    });
    return std::move(modules);
}

constexpr nrt::Param kGraphImportParams[] = {
    {"graph", Kind::Any, false, "Union[ir.Graph, str]"},
    {"custom_map", Kind::Any, false, kCustomMapHint, nrt::None}};

py::object graph_import_body(Call &c) {
    constexpr size_t kGraph = nrt::position(kGraphImportParams, "graph");
    constexpr size_t kCustomMap = nrt::position(kGraphImportParams, "custom_map");
    // Held as an owning object because a path is replaced below by the graph read from it.
    py::object graph = py::reinterpret_borrow<py::object>(c[kGraph]);
    // Only a str counts as a path. A pathlib.Path is passed on as if it were a graph and fails
    // when its `nodes` are read.
    if (nrt::is_instance(graph, nrt::Builtin::Str))
        graph = nrt::call(nrt::getattr(c.global("ir"), c.name("read")), {graph});
    // custom_map is forwarded as given, None included, so both functions share the same meaning of
    // "no custom map".
    return nrt::call(c.global("nodes_to_modules"), {graph, c[kCustomMap]});
}

const nrt::FunctionSpec kNodeToModule{
    "node_to_module",
    "Convert a single NORLET IR node to a PyTorch module.\n"
    "\n"
    "Args:\n"
    "    node: NORLET IR node.\n"
    "\n"
    "Returns:\n"
    "    PyTorch module, or None if the node type is not supported.\n",
    kNodeToModuleParams,
    "Optional[nn.Module]",
    node_to_module};

const nrt::FunctionSpec kNodesToModules{
    "nodes_to_modules",
    "Convert all nodes in a NORLET IR graph to PyTorch modules.\n"
    "\n"
    "Args:\n"
    "    graph: NORLET IR graph.\n"
    "    custom_map: Optional function that converts a node to a module, tried\n"
    "        before the built-in conversion; when it returns None the built-in\n"
    "        conversion is used.\n"
    "\n"
    "Returns:\n"
    "    Dictionary mapping node names to PyTorch modules. Nodes that no\n"
    "    conversion accepts are left out.\n",
    kNodesToModulesParams,
    "Dict[str, nn.Module]",
    nodes_to_modules};

// The module's start-up puts this docstring into __test__, so the example is run by doctest and
// its printed output has to match. The identity weight and zero bias make the layer return its
// input, [1.0, 2.0, 3.0], unchanged.
const nrt::FunctionSpec kGraphImport{
    "graph_import",
    "Convert NORLET IR graph to PyTorch modules.\n"
    "\n"
    "This is the main import function. It returns one module per node; the\n"
    "graph's edges are not read. Run the modules along the edges with the\n"
    "package's GraphExecutor (or CyclicGraphExecutor for recurrent graphs).\n"
    "\n"
    "Args:\n"
    "    graph: NORLET IR graph, or the path of a graph file (a str), which\n"
    "        is read with ir.read.\n"
    "    custom_map: Optional function that converts a node to a module, tried\n"
    "        before the built-in conversion; when it returns None the built-in\n"
    "        conversion is used.\n"
    "\n"
    "Returns:\n"
    "    Dictionary mapping node names to PyTorch modules.\n"
    "\n"
    "Example:\n"
    "    >>> import numpy as np\n"
    "    >>> import torch\n"
    "    >>> from norlet import ir\n"
    "    >>> from norlet.bridge.executor import GraphExecutor\n"
    "    >>> graph = ir.Graph(\n"
    "    ...     nodes={\n"
    "    ...         \"input\": ir.Input(),\n"
    "    ...         \"fc\": ir.Affine(weight=np.eye(3), bias=np.zeros(3)),\n"
    "    ...         \"output\": ir.Output(),\n"
    "    ...     },\n"
    "    ...     edges=[(\"input\", \"fc\"), (\"fc\", \"output\")],\n"
    "    ... )\n"
    "    >>> modules = graph_import(graph)\n"
    "    >>> model = GraphExecutor(modules, graph.edges)\n"
    "    >>> model(torch.tensor([[1.0, 2.0, 3.0]])).tolist()\n"
    "    [[1.0, 2.0, 3.0]]\n",
    kGraphImportParams,
    "Dict[str, nn.Module]",
    graph_import_body};

// The empty parameter list means the function takes no arguments.
const nrt::FunctionSpec kIrTypes{
    "_ir_types",
    "Return the IR node types that node_to_module tests, in order.\n"
    "\n"
    "Each is a pair (name, optional): the test of an optional type is skipped\n"
    "when the IR library has no class of that name.\n",
    {},
    "tuple",
    ir_types};

}  // namespace

// The names bound here must equal the strings the bodies pass to c.global, since graph_import
// reaches nodes_to_modules, and that reaches node_to_module, through the module at call time.
void define_import_functions(PyObject *module) {
    nrt::set_global(module, "node_to_module", nrt::make_function(module, &kNodeToModule, "node_to_module"));
    nrt::set_global(module, "nodes_to_modules",
                    nrt::make_function(module, &kNodesToModules, "nodes_to_modules"));
    // Must be bound before start-up builds __test__, which reads this function's __doc__ from the
    // module globals.
    nrt::set_global(module, "graph_import",
                    nrt::make_function(module, &kGraphImport, "graph_import"));
    nrt::set_global(module, "_ir_types", nrt::make_function(module, &kIrTypes, "_ir_types"));
}

}  // namespace graph_import
