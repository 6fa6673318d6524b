// graph_export: the module's entry, one NORLETExporter per call.
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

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
     kSampleParam,
     kCustomMapParam,
     {"spiking", Kind::Bool, false, "bool", false},
     {"spike_mode", Kind::Str, false, "str", "binary"},
     {"weight_bits", Kind::Int, false, "int", 8},
     {"accumulator_bits", Kind::Int, false, "int", 16}},
    "ir.Graph", graph_export_body};

}  // namespace

void define_entry(PyObject *module) {
    nrt::set_global(module, "graph_export",
                    nrt::make_function(module, &kGraphExport, "graph_export"));
}

}  // namespace graph_export
