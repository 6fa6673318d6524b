// NORLETExporter: its options, the road choice of export, and the class
// itself; the shape capture, the roads and _convert_module live beside it.
#include "graph_export/bridge_types.hpp"
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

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
    nrt::call_method(nrt::getattr(self, c.name("_input_shapes")), c.name("clear"));
    nrt::call_method(nrt::getattr(self, c.name("_output_shapes")), c.name("clear"));
    self.attr(c.name("_capture_shapes"))(model, sample);
    py::object types = c.global("_get_bridge_types")();
    py::object executor_type = nrt::item(types, bridge::kGraphExecutorFromEnd);
    if (nrt::is_instance(model, executor_type))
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
     kSampleParam,
     kCustomMapParam},
    "ir.Graph", export_body};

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

}  // namespace graph_export
