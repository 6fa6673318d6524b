// The two graph assembly roads of NORLETExporter.export: _export_sequential
// chains the converted modules of any model; _export_graph_executor keeps the
// nodes and edges of a GraphExecutor.
#include "graph_export/module.hpp"

#include <utility>

namespace graph_export {

namespace {

// --- both roads ------------------------------------------------------------------------

// table.get(key, default)
py::object table_get(Call &c, py::handle table, py::handle key, py::handle fallback) {
    // hot path (twice per module): an exact dict's get without the method call.
    if (PyDict_CheckExact(table.ptr())) {
        // The lookup returns null both for a missing key and for a failed hash or comparison, so
        // the pending error has to be checked before the fallback is returned. A found value is
        // borrowed and gets its own reference at once.
        PyObject *value = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw nrt::python_error();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    // A dict subclass or another mapping goes through its own get, so an override of it is
    // respected.
    return nrt::call_method(table, c.name("get"), {key, fallback});
}

// (in_sh, out_sh): the module's recorded shapes, the input shape defaulting to
// `fallback` and the output shape to the input shape.
std::pair<py::object, py::object> recorded_shapes(Call &c, py::handle self, py::handle module, py::handle fallback) {
    // With a fallback of (3, 32, 32), a module without any record gets (3, 32, 32) for both
    // shapes; one with only an output record of (10,) gets (3, 32, 32) and (10,).
    py::object in_sh = table_get(c, nrt::getattr(self, c.name("_input_shapes")), module, fallback);
    py::object out_sh = table_get(c, nrt::getattr(self, c.name("_output_shapes")), module, in_sh);
    return {std::move(in_sh), std::move(out_sh)};
}

// The node for one module: its custom converter (port types filled where it
// left them None), else _convert_module.
py::object convert_one(Call &c, py::handle self, py::handle module, py::handle custom_map, py::handle in_sh,
                       py::handle out_sh) {
    // None and an empty map both go straight to _convert_module. The key is the exact class, so a
    // subclass of a mapped class does not match and is converted by the table as well.
    if (!custom_map.is_none() && nrt::length(custom_map) > 0) {
        // The class is held: the keys' __hash__ and __eq__ may give the module
        // another class while the lookup still compares this one.
        py::object type = py::type::of(module);
        // hot path (once per module): one lookup of type(module) in the exact dict custom_map.
        PyObject *found = PyDict_GetItemWithError(custom_map.ptr(), type.ptr());
        if (found == nullptr && PyErr_Occurred()) throw nrt::python_error();
        if (found != nullptr) {
            // The lookup result is only borrowed, and the converter may change custom_map while it
            // runs, so a reference is held across the call.
            py::object converter = py::reinterpret_borrow<py::object>(found);
            py::object node = nrt::call(converter, {module});
            // A custom converter must return a node: None has no input_type and raises
            // AttributeError here, unlike a None from _convert_module, which makes the callers
            // leave the module out.
            if (nrt::getattr(node, c.name("input_type")).is_none())
                nrt::setattr(node, c.name("input_type"), port_dict(c, "input", in_sh));
            if (nrt::getattr(node, c.name("output_type")).is_none())
                nrt::setattr(node, c.name("output_type"), port_dict(c, "output", out_sh));
            return node;
        }
    }
    return nrt::call_method(self, c.name("_convert_module"), {module, in_sh, out_sh});
}

// ir.<cls>(<keyword>={<key>: np.array(shape)}): the Input and Output nodes.
py::object port_node(Call &c, const char *cls_name, const char *keyword, const char *key, py::handle shape) {
    py::object cls = nrt::getattr(c.global("ir"), c.name(cls_name));
    py::object port = port_dict(c, key, shape);
    return nrt::call(cls, {}, {{c.name(keyword), port}});
}

py::object input_node(Call &c, py::handle in_shape) { return port_node(c, "Input", "input_type", "input", in_shape); }

py::object output_node(Call &c, py::handle out_shape) {
    return port_node(c, "Output", "output_type", "output", out_shape);
}

py::object make_graph(Call &c, py::handle nodes, py::handle edges) {
    py::object cls = nrt::getattr(c.global("ir"), c.name("Graph"));
    return nrt::call(cls, {}, {{c.name("nodes"), nodes}, {c.name("edges"), edges}});
}

// --- _export_graph_executor ------------------------------------------------------------

py::object export_graph_executor(Call &c) {
    const ExportArguments a(c);
    py::handle self = a.self, executor = a.model, custom_map = a.custom_map;
    py::dict nodes;
    // The edges are copied into a list because they are walked once for their names and then
    // handed to the graph, which thus does not share the executor's own container.
    py::object original_edges = nrt::list_of(nrt::getattr(executor, c.name("edges")));
    py::dict sanitized_to_original;
    py::object names = nrt::getattr(executor, c.name("_sanitized_names"));
    // Inverts the executor's table: {"block.0": "block_0"} becomes {"block_0": "block.0"}. If two
    // names share one sanitized form, the later one wins.
    nrt::for_each(names, [&](py::handle key) { nrt::set_item(sanitized_to_original, nrt::item(names, key), key); });
    py::object in_shape = shape_without_batch(c, a.sample);
    py::set edge_nodes;
    nrt::for_each(original_edges, [&](py::handle edge) {
        auto [source, target] = nrt::unpack_pair(edge);
        nrt::set_add(edge_nodes, source);
        nrt::set_add(edge_nodes, target);
    });
    py::handle input_name = c.name("input");
    // Added before the children, so the Input node comes first in the dict. Without an edge that
    // names "input", the graph has no Input node.
    if (nrt::contains(edge_nodes, input_name)) nrt::set_item(nodes, input_name, input_node(c, in_shape));
    py::object children = nrt::call_method(executor, c.name("named_children"));
    nrt::for_each(children, [&](py::handle item) {
        auto [sanitized_name, mod] = nrt::unpack_pair(item);
        // Children are registered under sanitized names while the edges use the original ones, so
        // the name is translated back to make node keys and edge ends agree. A name without an
        // entry is kept as it is.
        py::object orig_name = table_get(c, sanitized_to_original, sanitized_name, sanitized_name);
        // This return ends only the current child; the node for "input" was already settled from
        // the edges above.
        if (nrt::compare_truth(orig_name, input_name, Py_EQ)) return;
        // The fallback is the sample's shape for every child, as the children's order says nothing
        // about which one feeds which.
        auto [in_sh, out_sh] = recorded_shapes(c, self, mod, in_shape);
        // orig_name.startswith("output"), by str's own test for any str
        if (nrt::starts_with(orig_name, c.name("output"))) {
            // The test is on the prefix, so "output" and "output_1" each become an Output node
            // with their recorded output shape, and neither reaches convert_one.
            nrt::set_item(nodes, orig_name, output_node(c, out_sh));
            return;
        }
        py::object node = convert_one(c, self, mod, custom_map, in_sh, out_sh);
        if (!node.is_none()) nrt::set_item(nodes, orig_name, node);
    });
    return make_graph(c, nodes, original_edges);
}

// --- _export_sequential -----------------------------------------------------------------

py::object export_sequential(Call &c) {
    const ExportArguments a(c);
    py::handle self = a.self, custom_map = a.custom_map;
    py::dict nodes;
    py::list edges;
    py::object in_shape = shape_without_batch(c, a.sample);
    py::handle input_name = c.name("input");
    nrt::set_item(nodes, input_name, input_node(c, in_shape));
    py::object prev_name = py::reinterpret_borrow<py::object>(input_name);
    // Carries the output shape of the last converted module, which the next module takes as its
    // input shape when the forward pass recorded none for it.
    py::object last_out_shape = in_shape;
    // Listing the modules first gives their count before the loop and keeps the walk steady if a
    // converter changes the model.
    py::object module_list = nrt::list_of(nrt::call_method(a.model, c.name("named_modules")));
    const bool several = nrt::length(module_list) > 1;
    py::str empty("");
    nrt::for_each(module_list, [&](py::handle item) {
        auto [path, module] = nrt::unpack_pair(item);
        const bool is_root = nrt::compare_truth(path, empty, Py_EQ);
        // named_modules() yields the model itself under the path "". It is dropped when it has
        // submodules, whereas a lone nn.Linear is the only entry and gets converted.
        if (is_root && several) return;
        auto [in_sh, out_sh] = recorded_shapes(c, self, module, last_out_shape);
        py::object node = convert_one(c, self, module, custom_map, in_sh, out_sh);
        // Returning before prev_name and last_out_shape change bridges the gap: if A and C convert
        // but B between them does not, the edge is (A, C), and C falls back to A's output shape.
        if (node.is_none()) return;
        py::object safe_name;
        if (nrt::truth(path)) {
            safe_name = nrt::call(c.global("sanitize_module_name"), {path});
        } else {
            // type(module).__name__.lower(), the class held while its name is read
            py::object class_name = nrt::getattr(py::type::of(module), c.name("__name__"));
            // Only the model itself has an empty path, so it is named after its class: a lone
            // nn.Linear becomes "linear".
            safe_name = nrt::call_method(class_name, c.name("lower"));
        }
        nrt::set_item(nodes, safe_name, node);
        // The edge must be added before prev_name moves on, or the node would be linked to itself.
        if (!prev_name.is_none()) nrt::list_append(edges, py::make_tuple(prev_name, safe_name));
        prev_name = nrt::expect_exact(safe_name, &PyUnicode_Type, "str", true);
        last_out_shape = out_sh;
    });
    // If nothing converted, prev_name is still "input" and the graph stays a single Input node
    // without edges. For a lone nn.Linear the edges end up as ("input", "linear") and ("linear",
    // "output").
    if (!prev_name.is_none() && nrt::length(prev_name) > 0 && !nrt::compare_truth(prev_name, input_name, Py_EQ)) {
        py::handle output_name = c.name("output");
        nrt::set_item(nodes, output_name, output_node(c, last_out_shape));
        nrt::list_append(edges, py::make_tuple(prev_name, output_name));
    }
    return make_graph(c, nodes, edges);
}

}  // namespace

const nrt::FunctionSpec kExportGraphExecutor{
    "_export_graph_executor",
    "Export a GraphExecutor with its own edges and node names.\n\n"
    "The graph gets an Input node when an edge names \"input\", an Output node\n"
    "for every child whose node name begins with \"output\", and one converted\n"
    "node for every other direct child that converts.",
    export_params({"executor", Kind::Any, false, "GraphExecutor"}),
    "ir.Graph", export_graph_executor};

const nrt::FunctionSpec kExportSequential{
    "_export_sequential",
    "Export a model as the chain input -> converted modules -> output.\n\n"
    "Modules come in the order of ``named_modules()``; the model itself is\n"
    "skipped unless it is the only module, and modules that do not convert\n"
    "are left out.",
    export_params({"model", Kind::Any, false, "nn.Module"}),
    "ir.Graph", export_sequential};

}  // namespace graph_export
