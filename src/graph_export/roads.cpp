// The two roads of NORLETExporter.export: _export_sequential chains the
// converted modules of any model; _export_graph_executor keeps the nodes and
// edges of a GraphExecutor.
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

// --- both roads ------------------------------------------------------------------------

// table.get(key, default) on a shape table.
py::object table_get(Call &c, py::handle table, py::handle key, py::handle fallback) {
    // An exact dict is read through the C API. A dict subclass or another mapping goes to its own
    // get below, so an override of get still counts.
    if (PyDict_CheckExact(table.ptr())) {
        // The reference is borrowed, and null means either a missing key or a failed hash or
        // comparison. The error indicator tells the two apart, so it is checked before the
        // fallback is used.
        PyObject *value = PyDict_GetItemWithError(table.ptr(), key.ptr());
        if (value) return py::reinterpret_borrow<py::object>(value);
        if (PyErr_Occurred()) throw nrt::python_error();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return table.attr(c.name("get"))(key, fallback);
}

// The node for one module: its custom converter (port types filled where it
// left them None), else _convert_module.
py::object convert_one(Call &c, py::handle self, py::handle module, py::handle custom_map, py::handle in_sh,
                       py::handle out_sh) {
    // The map is matched on the module's exact type: a converter registered for nn.Linear is not
    // used for a subclass of it, which goes on to _convert_module. PyDict_GET_SIZE does no type
    // check, so custom_map must be None or a real dict here.
    if (!custom_map.is_none() && PyDict_GET_SIZE(custom_map.ptr()) > 0) {
        PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(module.ptr()));
        PyObject *converter = PyDict_GetItemWithError(custom_map.ptr(), type);
        if (converter == nullptr && PyErr_Occurred()) throw nrt::python_error();
        if (converter != nullptr) {
            // The lookup gave a borrowed reference; a reference of our own keeps the converter
            // alive even if its call changes the map.
            py::object keep = py::reinterpret_borrow<py::object>(converter);
            py::object node = nrt::steal(PyObject_CallOneArg(converter, module.ptr()));
            if (get_attr(node, c.name("input_type")).is_none())
                node.attr(c.name("input_type")) = port_dict(c, "input", in_sh);
            if (get_attr(node, c.name("output_type")).is_none())
                node.attr(c.name("output_type")) = port_dict(c, "output", out_sh);
            return node;
        }
    }
    // self._convert_module(module, in_sh, out_sh), without a bound method object
    PyObject *args[] = {nullptr, self.ptr(), module.ptr(), in_sh.ptr(), out_sh.ptr()};
    // The 4 counts self and the three arguments. The offset flag lets the callee overwrite the
    // slot before args + 1 during the call, which is why the array starts with a spare null. The
    // name is looked up on self, so a subclass's _convert_module is used.
    return nrt::steal(PyObject_VectorcallMethod(c.name("_convert_module").ptr(), args + 1,
                                                4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object input_node(Call &c, py::handle in_shape) {
    Kwargs kw;
    py::object cls = c.global("ir").attr(c.name("Input"));
    kw.add(c.name("input_type"), port_dict(c, "input", in_shape));
    return kw.call(cls);
}

py::object output_node(Call &c, py::handle out_shape) {
    Kwargs kw;
    py::object cls = c.global("ir").attr(c.name("Output"));
    kw.add(c.name("output_type"), port_dict(c, "output", out_shape));
    return kw.call(cls);
}

// Both containers are passed on without a copy here; each road builds its own dict and list per
// export.
py::object make_graph(Call &c, py::handle nodes, py::handle edges) {
    Kwargs kw;
    py::object cls = c.global("ir").attr(c.name("Graph"));
    kw.add(c.name("nodes"), py::reinterpret_borrow<py::object>(nodes));
    kw.add(c.name("edges"), py::reinterpret_borrow<py::object>(edges));
    return kw.call(cls);
}

// --- _export_graph_executor ------------------------------------------------------------

bool starts_with_output(Call &c, py::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        // Direction -1 tests the start of the name. "output" and "output_1" match, "my_output"
        // does not; a negative result reports an error.
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), c.name("output").ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nrt::python_error();
        return r != 0;
    }
    return truth(name.attr(c.name("startswith"))(c.name("output")));
}

// Nodes are stored under the executor's original names, while named_children gives the sanitized
// ones, so each child's name is translated back first. The shape tables on self are only read
// here; a module absent from them gets fallback shapes.
py::object export_graph_executor(Call &c) {
    py::handle self = c[0];
    py::handle executor = c[1];
    py::handle sample = c[2];
    py::handle custom_map = c[3];
    py::dict nodes;
    // A separate list can be walked here and then passed to the graph, even if the attribute is a
    // one-pass iterable, and the graph does not hold the executor's own list.
    py::object original_edges = nrt::steal(PySequence_List(get_attr(executor, c.name("edges")).ptr()));
    py::dict sanitized_to_original;
    py::object names = get_attr(executor, c.name("_sanitized_names"));
    // Inverts the table: {"fc.1": "fc_1"} becomes {"fc_1": "fc.1"}. If two originals share a
    // sanitized name, the one iterated last stays.
    for (py::handle key : names) sanitized_to_original[names[key]] = key;
    py::object in_shape = shape_without_batch(c, sample);
    py::set edge_nodes;
    for (py::handle edge : original_edges) {
        std::vector<py::object> ends = unpack(edge, 2);
        edge_nodes.add(ends[0]);
        edge_nodes.add(ends[1]);
    }
    py::handle input_name = c.name("input");
    // Added before the children, so the input node comes first in the dict's insertion order.
    if (edge_nodes.contains(input_name)) nodes[input_name] = input_node(c, in_shape);
    py::object children = executor.attr(c.name("named_children"))();
    for (py::handle item : children) {
        std::vector<py::object> pair = unpack(item, 2);
        py::object &sanitized_name = pair[0];
        py::object &mod = pair[1];
        PyObject *found = PyDict_GetItemWithError(sanitized_to_original.ptr(), sanitized_name.ptr());
        if (found == nullptr && PyErr_Occurred()) throw nrt::python_error();
        py::object orig_name = py::reinterpret_borrow<py::object>(found ? found : sanitized_name.ptr());
        // The input node is built from the sample's shape alone, so a child of that name must not
        // replace it.
        if (compare(orig_name, input_name, Py_EQ)) continue;
        // Without a recorded input shape the sample's shape stands in, not that of the child
        // before, since order among children says nothing about the edges. Without a recorded
        // output shape the child counts as shape-preserving.
        py::object in_sh = table_get(c, get_attr(self, c.name("_input_shapes")), mod, in_shape);
        py::object out_sh = table_get(c, get_attr(self, c.name("_output_shapes")), mod, in_sh);
        if (starts_with_output(c, orig_name)) {
            nodes[orig_name] = output_node(c, out_sh);
            continue;
        }
        py::object node = convert_one(c, self, mod, custom_map, in_sh, out_sh);
        if (!node.is_none()) nodes[orig_name] = node;
    }
    return make_graph(c, nodes, original_edges);
}

}  // namespace

const nrt::FunctionSpec kExportGraphExecutor{
    "_export_graph_executor",
    "Export a GraphExecutor with its own edges and node names.\n\n"
    "The graph gets an Input node when an edge names \"input\", an Output node\n"
    "for every child whose node name begins with \"output\", and one converted\n"
    "node for every other direct child that converts.",
    {{"self"},
     {"executor", Kind::Any, false, "GraphExecutor"},
     {"sample", Kind::Any, false, "torch.Tensor"},
     {"custom_map", Kind::Dict, true, "Optional[Dict[Type[nn.Module], Callable]]", nrt::None}},
    "ir.Graph", export_graph_executor};

namespace {

// --- _export_sequential -----------------------------------------------------------------

py::object export_sequential(Call &c) {
    py::handle self = c[0];
    py::handle model = c[1];
    py::handle sample = c[2];
    py::handle custom_map = c[3];
    py::dict nodes;
    py::list edges;
    py::object in_shape = shape_without_batch(c, sample);
    py::handle input_name = c.name("input");
    nodes[input_name] = input_node(c, in_shape);
    // prev_name is the tail of the chain and last_out_shape the shape leaving it; both advance
    // only when a module yields a node.
    py::object prev_name = py::reinterpret_borrow<py::object>(input_name);
    py::object last_out_shape = in_shape;
    // Taken as a list because the number of modules must be known before the first one, the root,
    // is handled.
    py::object module_list = nrt::steal(PySequence_List(model.attr(c.name("named_modules"))().ptr()));
    const bool several = PyList_GET_SIZE(module_list.ptr()) > 1;
    py::str empty("");
    for (py::handle item : module_list) {
        std::vector<py::object> pair = unpack(item, 2);
        py::object &path = pair[0];
        py::object &module = pair[1];
        const bool is_root = compare(path, empty, Py_EQ);
        // named_modules gives the model itself under the empty path. A bare nn.Linear has just
        // that entry and is converted; a model with submodules is represented by them instead.
        if (is_root && several) continue;
        py::object in_sh = table_get(c, get_attr(self, c.name("_input_shapes")), module, last_out_shape);
        py::object out_sh = table_get(c, get_attr(self, c.name("_output_shapes")), module, in_sh);
        py::object node = convert_one(c, self, module, custom_map, in_sh, out_sh);
        // Skipping before the tail moves joins the neighbours: if a and b convert and the module
        // between them does not, the edge is (a, b).
        if (node.is_none()) continue;
        py::object safe_name;
        if (truth(path)) {
            safe_name = c.global("sanitize_module_name")(path);
        } else {
            // The root has no path to sanitize, so its class gives the name: a lone Linear becomes
            // "linear".
            py::object class_name = get_attr(reinterpret_cast<PyObject *>(Py_TYPE(module.ptr())), c.name("__name__"));
            safe_name = class_name.attr(c.name("lower"))();
        }
        nodes[safe_name] = node;
        if (!prev_name.is_none()) edges.append(py::make_tuple(prev_name, safe_name));
        // The type check is needed because PyUnicode_GET_LENGTH after the loop reads the object as
        // a str without checking it.
        prev_name = nrt::expect_exact(safe_name, &PyUnicode_Type, "str", true);
        last_out_shape = out_sh;
    }
    // If nothing converted, prev_name is still "input" and the graph holds the input node alone,
    // with no output and no edges. The None test must come before the length is read.
    if (!prev_name.is_none() && PyUnicode_GET_LENGTH(prev_name.ptr()) > 0 && !compare(prev_name, input_name, Py_EQ)) {
        py::handle output_name = c.name("output");
        nodes[output_name] = output_node(c, last_out_shape);
        edges.append(py::make_tuple(prev_name, output_name));
    }
    return make_graph(c, nodes, edges);
}

}  // namespace

const nrt::FunctionSpec kExportSequential{
    "_export_sequential",
    "Export a model as the chain input -> converted modules -> output.\n\n"
    "Modules come in the order of ``named_modules()``; the model itself is\n"
    "skipped unless it is the only module, and modules that do not convert\n"
    "are left out.",
    {{"self"},
     {"model", Kind::Any, false, "nn.Module"},
     {"sample", Kind::Any, false, "torch.Tensor"},
     {"custom_map", Kind::Dict, true, "Optional[Dict[Type[nn.Module], Callable]]", nrt::None}},
    "ir.Graph", export_sequential};

}  // namespace graph_export
