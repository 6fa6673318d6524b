// NORLETExporter: options, shape capture by forward hooks, the road choice,
// the sequential and executor graph assembly; and the entry graph_export.
#include "graph_export/graph_export.hpp"

namespace graph_export {

namespace {

using nrt::Handling;
using nrt::run_catching;
using Pending = nrt::PendingError;

// --- __init__ ---------------------------------------------------------------------------

py::object exporter_init(Call &c) {
    py::handle self = c[0];
    self.attr(c.name("_input_shapes")) = py::dict();
    self.attr(c.name("_output_shapes")) = py::dict();
    self.attr(c.name("_spiking")) = c[1];
    self.attr(c.name("_spike_mode")) = c[2];
    self.attr(c.name("_weight_bits")) = c[3];
    self.attr(c.name("_accumulator_bits")) = c[4];
    return py::none();
}

const nrt::FunctionSpec kInit{
    "__init__", nullptr,
    {{"self"},
     {"spiking", Kind::Bool, false, "bool", false},
     {"spike_mode", Kind::Str, false, "str", "binary"},
     {"weight_bits", Kind::Int, false, "int", 8},
     {"accumulator_bits", Kind::Int, false, "int", 16}},
    nullptr, exporter_init};

// --- shape capture ----------------------------------------------------------------------

// tuple(value.shape[1:])
py::object shape_without_batch(Call &c, py::handle value) {
    py::object shape = get_attr(value, c.name("shape"));
    py::object rest = nrt::steal(PySequence_GetSlice(shape.ptr(), 1, PY_SSIZE_T_MAX));
    if (PyTuple_CheckExact(rest.ptr())) return rest;
    return nrt::steal(PySequence_Tuple(rest.ptr()));
}

py::object hook_body(Call &c) {
    py::handle exporter = c.closure(0);
    py::handle m = c[0];
    PyObject *inp = c[1].ptr();
    if (PyTuple_GET_SIZE(inp) > 0 && PyTuple_GET_ITEM(inp, 0) != Py_None) {
        py::object shape = shape_without_batch(c, PyTuple_GET_ITEM(inp, 0));
        py::object table = get_attr(exporter, c.name("_input_shapes"));
        nrt::check_int(PyObject_SetItem(table.ptr(), m.ptr(), shape.ptr()));
    }
    py::handle out = c[2];
    py::object o = PyTuple_Check(out.ptr()) ? nrt::steal(PySequence_GetItem(out.ptr(), 0))
                                            : py::reinterpret_borrow<py::object>(out);
    if (!o.is_none()) {
        py::object shape = shape_without_batch(c, o);
        py::object table = get_attr(exporter, c.name("_output_shapes"));
        nrt::check_int(PyObject_SetItem(table.ptr(), m.ptr(), shape.ptr()));
    }
    return py::none();
}

const nrt::FunctionSpec kHook{
    "hook", nullptr,
    {{"m", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"}, {"out", Kind::Any, false, "Any"}},
    "None", hook_body};

// `with torch.no_grad(): model(sample)`
void forward_without_grad(Call &c, py::handle model, py::handle sample) {
    py::object cm = c.global("torch").attr(c.name("no_grad"))();
    nrt::with_block(c.state(), cm, [&] { nrt::steal(PyObject_CallOneArg(model.ptr(), sample.ptr())); });
}

py::object capture_shapes(Call &c) {
    py::handle self = c[0];
    py::handle model = c[1];
    py::handle sample = c[2];
    py::object count = sample.attr(c.name("numel"))();
    if (compare(count, py::int_(0), Py_EQ)) nrt::raise(PyExc_ValueError, "Sample tensor cannot be empty");

    py::list hooks;
    py::object hook = nrt::make_function(c.module(), &kHook, "NORLETExporter._capture_shapes.<locals>.hook",
                                         py::make_tuple(self));
    py::object modules = model.attr(c.name("modules"))();
    for (py::handle module : modules) {
        py::object handle = module.attr(c.name("register_forward_hook"))(hook);
        hooks.append(handle);
    }

    bool failed = !run_catching([&] { forward_without_grad(c, model, sample); });
    if (failed) {
        Pending e = Pending::fetch();
        bool wrapped = false;
        const bool is_runtime = PyErr_GivenExceptionMatches(e.type.ptr(), PyExc_RuntimeError);
        if (is_runtime || PyErr_GivenExceptionMatches(e.type.ptr(), PyExc_Exception)) {
            Handling handling(e);
            run_catching([&] {
                py::str text = py::str(e.value);
                py::str message = is_runtime
                                      ? py::str("Failed to capture shapes during forward pass: {}. Ensure the model "
                                                "can process the sample tensor.")
                                            .format(text)
                                      : py::str("Unexpected error during shape capture: {}").format(text);
                py::object error = nrt::steal(PyObject_CallOneArg(PyExc_RuntimeError, message.ptr()));
                // raise ... from e
                PyException_SetCause(error.ptr(), e.value.inc_ref().ptr());
                PyErr_SetObject(PyExc_RuntimeError, error.ptr());
                throw nrt::python_error();
            });
            wrapped = true;
        }
        if (wrapped) e = Pending::fetch();
        // finally: remove the hooks while the error is being handled.
        {
            Handling handling(e);
            for (py::handle handle : hooks) handle.attr(c.name("remove"))();
        }
        e.restore();
    }
    for (py::handle handle : hooks) handle.attr(c.name("remove"))();
    return py::none();
}

const nrt::FunctionSpec kCaptureShapes{
    "_capture_shapes",
    "Record the input and output shape of every module in one forward pass.\n\n"
    "A forward hook on every module of ``model`` writes the shape of its first\n"
    "input and of its output (the first element of a tuple output), without\n"
    "the batch dimension, into ``_input_shapes`` and ``_output_shapes``. The\n"
    "pass runs without gradients; the hooks are removed afterwards, whatever\n"
    "its outcome.",
    {{"self"}, {"model", Kind::Any, false, "nn.Module"}, {"sample", Kind::Any, false, "torch.Tensor"}},
    "None", capture_shapes};

// --- _convert_module -------------------------------------------------------------------

const nrt::FunctionSpec kConvertModule{
    "_convert_module",
    "Convert one module into its IR node, or None when it is not supported.\n\n"
    "``in_shape`` and ``out_shape`` are the module's shapes without the batch\n"
    "dimension; the first matching module type decides the node.",
    {{"self"},
     {"m", Kind::Any, false, "nn.Module"},
     {"in_shape", Kind::Tuple, false, "Tuple[int, ...]"},
     {"out_shape", Kind::Tuple, false, "Tuple[int, ...]"}},
    "Optional[Any]", convert_module};

// --- export ----------------------------------------------------------------------------

py::object export_body(Call &c) {
    py::handle self = c[0];
    py::handle model = c[1];
    py::handle sample = c[2];
    py::handle custom_map = c[3];
    get_attr(self, c.name("_input_shapes")).attr(c.name("clear"))();
    get_attr(self, c.name("_output_shapes")).attr(c.name("clear"))();
    self.attr(c.name("_capture_shapes"))(model, sample);
    py::object types = c.global("_get_bridge_types")();
    py::object executor_type = nrt::steal(PyObject_GetItem(types.ptr(), py::int_(-1).ptr()));
    if (is_instance(model, executor_type))
        return self.attr(c.name("_export_graph_executor"))(model, sample, custom_map);
    return self.attr(c.name("_export_sequential"))(model, sample, custom_map);
}

const nrt::FunctionSpec kExport{
    "export",
    "Export ``model`` as an IR graph, using ``sample`` for the shapes.\n\n"
    "A GraphExecutor keeps its own nodes and edges; any other model becomes\n"
    "a chain input -> one node per converted module -> output, in the order\n"
    "of ``named_modules()``. ``custom_map`` maps an exact module type to a\n"
    "callable that returns the IR node for such a module.",
    {{"self"},
     {"model", Kind::Any, false, "nn.Module"},
     {"sample", Kind::Any, false, "torch.Tensor"},
     {"custom_map", Kind::Dict, true, "Optional[Dict[Type[nn.Module], Callable]]", nrt::None}},
    "ir.Graph", export_body};

// --- both roads ------------------------------------------------------------------------

// table.get(key, default) on a shape table.
py::object table_get(Call &c, py::handle table, py::handle key, py::handle fallback) {
    if (PyDict_CheckExact(table.ptr())) {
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
    if (!custom_map.is_none() && PyDict_GET_SIZE(custom_map.ptr()) > 0) {
        // Held: the keys' __hash__ and __eq__ may give the module another
        // class while the lookup still compares this one.
        py::object type = py::type::of(module);
        PyObject *converter = PyDict_GetItemWithError(custom_map.ptr(), type.ptr());
        if (converter == nullptr && PyErr_Occurred()) throw nrt::python_error();
        if (converter != nullptr) {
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
        Py_ssize_t r = PyUnicode_Tailmatch(name.ptr(), c.name("output").ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) throw nrt::python_error();
        return r != 0;
    }
    return truth(name.attr(c.name("startswith"))(c.name("output")));
}

py::object export_graph_executor(Call &c) {
    py::handle self = c[0];
    py::handle executor = c[1];
    py::handle sample = c[2];
    py::handle custom_map = c[3];
    py::dict nodes;
    py::object original_edges = nrt::steal(PySequence_List(get_attr(executor, c.name("edges")).ptr()));
    py::dict sanitized_to_original;
    py::object names = get_attr(executor, c.name("_sanitized_names"));
    for (py::handle key : names) sanitized_to_original[names[key]] = key;
    py::object in_shape = shape_without_batch(c, sample);
    py::set edge_nodes;
    for (py::handle edge : original_edges) {
        std::vector<py::object> ends = unpack(edge, 2);
        nrt::check_int(PySet_Add(edge_nodes.ptr(), ends[0].ptr()));
        nrt::check_int(PySet_Add(edge_nodes.ptr(), ends[1].ptr()));
    }
    py::handle input_name = c.name("input");
    if (edge_nodes.contains(input_name)) nodes[input_name] = input_node(c, in_shape);
    py::object children = executor.attr(c.name("named_children"))();
    for (py::handle item : children) {
        std::vector<py::object> pair = unpack(item, 2);
        py::object &sanitized_name = pair[0];
        py::object &mod = pair[1];
        PyObject *found = PyDict_GetItemWithError(sanitized_to_original.ptr(), sanitized_name.ptr());
        if (found == nullptr && PyErr_Occurred()) throw nrt::python_error();
        py::object orig_name = py::reinterpret_borrow<py::object>(found ? found : sanitized_name.ptr());
        if (compare(orig_name, input_name, Py_EQ)) continue;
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
    py::object prev_name = py::reinterpret_borrow<py::object>(input_name);
    py::object last_out_shape = in_shape;
    py::object module_list = nrt::steal(PySequence_List(model.attr(c.name("named_modules"))().ptr()));
    const bool several = PyList_GET_SIZE(module_list.ptr()) > 1;
    py::str empty("");
    for (py::handle item : module_list) {
        std::vector<py::object> pair = unpack(item, 2);
        py::object &path = pair[0];
        py::object &module = pair[1];
        const bool is_root = compare(path, empty, Py_EQ);
        if (is_root && several) continue;
        py::object in_sh = table_get(c, get_attr(self, c.name("_input_shapes")), module, last_out_shape);
        py::object out_sh = table_get(c, get_attr(self, c.name("_output_shapes")), module, in_sh);
        py::object node = convert_one(c, self, module, custom_map, in_sh, out_sh);
        if (node.is_none()) continue;
        py::object safe_name;
        if (truth(path)) {
            safe_name = c.global("sanitize_module_name")(path);
        } else {
            // type(module).__name__, the class held while its name is read.
            py::object class_name = get_attr(py::type::of(module), c.name("__name__"));
            safe_name = class_name.attr(c.name("lower"))();
        }
        nodes[safe_name] = node;
        if (!prev_name.is_none()) edges.append(py::make_tuple(prev_name, safe_name));
        prev_name = nrt::expect_exact(safe_name, &PyUnicode_Type, "str", true);
        last_out_shape = out_sh;
    }
    if (!prev_name.is_none() && PyUnicode_GET_LENGTH(prev_name.ptr()) > 0 && !compare(prev_name, input_name, Py_EQ)) {
        py::handle output_name = c.name("output");
        nodes[output_name] = output_node(c, last_out_shape);
        edges.append(py::make_tuple(prev_name, output_name));
    }
    return make_graph(c, nodes, edges);
}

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

// --- graph_export --------------------------------------------------------------------

py::object graph_export_body(Call &c) {
    py::object exporter = c.global("NORLETExporter")(c[3], c[4], c[5], c[6]);
    return exporter.attr(c.name("export"))(c[0], c[1], c[2]);
}

const nrt::FunctionSpec kGraphExport{
    "graph_export",
    "Export a PyTorch model as a NORLET IR graph.\n\n"
    "Args:\n"
    "    model: the network, or a GraphExecutor built from imported modules.\n"
    "    sample: an input tensor with a batch dimension; one forward pass on it\n"
    "        records the shape of every module.\n"
    "    custom_map: exact module type -> callable returning the IR node.\n"
    "    spiking: export dense layers as SpikingAffine nodes.\n"
    "    spike_mode: \"binary\", \"graded\" or \"rate\" (SpikingAffine nodes).\n"
    "    weight_bits: weight width of SpikingAffine nodes, 1 to 32 bits.\n"
    "    accumulator_bits: accumulator width of SpikingAffine nodes, at least\n"
    "        ``weight_bits``.\n\n"
    "Returns:\n"
    "    The ``ir.Graph``.",
    {{"model", Kind::Any, false, "nn.Module"},
     {"sample", Kind::Any, false, "torch.Tensor"},
     {"custom_map", Kind::Dict, true, "Optional[Dict[Type[nn.Module], Callable]]", nrt::None},
     {"spiking", Kind::Bool, false, "bool", false},
     {"spike_mode", Kind::Str, false, "str", "binary"},
     {"weight_bits", Kind::Int, false, "int", 8},
     {"accumulator_bits", Kind::Int, false, "int", 16}},
    "ir.Graph", graph_export_body};

}  // namespace

void define_exporter(PyObject *module) {
    nrt::ClassBuilder cls(module, "NORLETExporter", py::tuple(),
                          "Exporter of PyTorch models to NORLET IR graphs.\n\n"
                          "Args:\n"
                          "    spiking: export dense layers as SpikingAffine nodes.\n"
                          "    spike_mode: spike encoding of SpikingAffine nodes: \"binary\",\n"
                          "        \"graded\" or \"rate\".\n"
                          "    weight_bits: weight width of SpikingAffine nodes, 1 to 32 bits.\n"
                          "    accumulator_bits: accumulator width of SpikingAffine nodes, at\n"
                          "        least ``weight_bits``.\n\n"
                          "One exporter serves one export at a time: ``export`` refills its\n"
                          "shape tables ``_input_shapes`` and ``_output_shapes``.");
    cls.method(&kInit);
    cls.method(&kCaptureShapes);
    cls.method(&kConvertModule);
    cls.method(&kExport);
    cls.method(&kExportGraphExecutor);
    cls.method(&kExportSequential);
    nrt::set_global(module, "NORLETExporter", cls.build());
}

void define_entry(PyObject *module) {
    nrt::set_global(module, "graph_export",
                    nrt::make_function(module, &kGraphExport, "graph_export"));
}

}  // namespace graph_export
