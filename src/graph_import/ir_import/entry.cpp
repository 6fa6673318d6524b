// The public import functions: graph_import (graph or file path),
// nodes_to_modules (the walk over a graph's nodes) and node_to_module (the
// first-match dispatch over the IR node types).
#include "graph_import/ir_import/convert.hpp"

namespace graph_import {

namespace {

using namespace import_detail;

// One test of the dispatch: the IR class name, whether the IR library may
// lack the class, and the conversion that runs when the node is an instance.
struct Branch {
    const char *type;
    bool optional;
    Converter convert;
};

// First match wins, so the order is part of the behaviour.
const Branch kBranches[] = {
    {"Input", false, convert_identity},
    {"Output", false, convert_identity},
    {"Affine", false, convert_dense},
    {"SpikingAffine", false, convert_dense},
    {"Conv1d", false, convert_conv1d},
    {"Conv2d", false, convert_conv2d},
    {"Flatten", false, convert_flatten},
    {"MaxPool2d", false, convert_maxpool2d},
    {"AvgPool2d", false, convert_avgpool2d},
    {"SepConv2d", false, convert_sepconv2d},
    {"Skip", false, convert_skip},
    {"ChannelSplit", true, convert_channel_split},
    {"Concat", true, convert_concat},
    {"LIF", false, convert_lif},
    {"Upsample", false, convert_upsample},
    {"SGhostConv", true, convert_sghost_conv},
    {"SGhostEncoderLite", true, convert_sghost_encoder_lite},
    {"GhostBasicBlock1", true, convert_ghost_basic_block1},
    {"GhostBasicBlock2", true, convert_ghost_basic_block2},
    {"SDDetect", true, convert_sd_detect},
    {"DFLDecode", true, convert_dfl_decode},
    {"Dist2BBox", true, convert_dist2bbox},
    {"NMS", true, convert_nms},
    {"ReLU", false, convert_relu},
    {"Sigmoid", false, convert_sigmoid},
    {"Tanh", false, convert_tanh},
    {"Softmax", false, convert_softmax},
    {"GELU", false, convert_gelu},
    {"ELU", false, convert_elu},
    {"PReLU", false, convert_prelu},
    {"BatchNorm1d", false, convert_batchnorm1d},
    {"BatchNorm2d", false, convert_batchnorm2d},
    {"LayerNorm", false, convert_layernorm},
    {"Dropout", false, convert_dropout},
    {"HybridRegion", false, convert_identity},
};

constexpr const char *kCustomMapHint = "Optional[Callable[[ir.Node], Optional[nn.Module]]]";

constexpr nrt::Param kNodeToModuleParams[] = {{"node", Kind::Any, false, "ir.Node"}};

py::object node_to_module(Call &c) {
    constexpr size_t kNode = nrt::position(kNodeToModuleParams, "node");
    py::handle node = c[kNode];
    for (const Branch &branch : kBranches) {
        py::handle type_name = c.name(branch.type);
        // `ir` is read afresh for every test, so a rebinding takes effect at once.
        if (branch.optional && !nrt::has_attr(c.global("ir"), type_name)) continue;
        py::object cls = nrt::getattr(c.global("ir"), type_name);
        if (nrt::is_instance(node, cls)) return branch.convert(c, node);
    }
    return py::none();
}

constexpr nrt::Param kNodesToModulesParams[] = {
    {"graph", Kind::Any, false, "ir.Graph"},
    {"custom_map", Kind::Any, false, kCustomMapHint, nrt::None}};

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
        py::object mod = py::none();
        // Any value but None is called, a false one included.
        if (!custom_map.is_none()) mod = nrt::call(custom_map, {node});
        if (mod.is_none()) mod = nrt::call(c.global("node_to_module"), {node});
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
    py::object graph = py::reinterpret_borrow<py::object>(c[kGraph]);
    if (nrt::is_instance(graph, nrt::Builtin::Str))
        graph = nrt::call(nrt::getattr(c.global("ir"), c.name("read")), {graph});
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

}  // namespace

void define_import_functions(PyObject *module) {
    nrt::set_global(module, "node_to_module", nrt::make_function(module, &kNodeToModule, "node_to_module"));
    nrt::set_global(module, "nodes_to_modules",
                    nrt::make_function(module, &kNodesToModules, "nodes_to_modules"));
    nrt::set_global(module, "graph_import",
                    nrt::make_function(module, &kGraphImport, "graph_import"));
}

}  // namespace graph_import
