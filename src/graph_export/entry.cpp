// graph_export: the module's entry, one NORLETExporter per call.
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

// The three leading parameters take positions 0 to 2 and the shared options 3 to 6, so a call with
// just a model and a sample gets custom_map None, spiking False, spike_mode "binary", weight_bits
// 8 and accumulator_bits 16.
constexpr auto kGraphExportParams =
    with_options({{"model", Kind::Any, false, "nn.Module"}, kSampleParam, kCustomMapParam});

// Each call builds its own exporter, so the shape tables of one call are not shared with another.
py::object graph_export_body(Call &c) {
    constexpr size_t kModel = nrt::position(kGraphExportParams, "model");
    constexpr size_t kSample = nrt::position(kGraphExportParams, "sample");
    constexpr size_t kCustomMap = nrt::position(kGraphExportParams, "custom_map");
    constexpr size_t kSpiking = nrt::position(kGraphExportParams, "spiking");
    constexpr size_t kSpikeMode = nrt::position(kGraphExportParams, "spike_mode");
    constexpr size_t kWeightBits = nrt::position(kGraphExportParams, "weight_bits");
    constexpr size_t kAccumulatorBits = nrt::position(kGraphExportParams, "accumulator_bits");
    // The options go by position, so their order here must stay that of kOptionParams, which
    // __init__ also appends after self. Swapping the last two would exchange the widths without a
    // type error, both being ints.
    py::object exporter = nrt::call(c.global("NORLETExporter"),
                                    {c[kSpiking], c[kSpikeMode], c[kWeightBits], c[kAccumulatorBits]});
    // An exception from export passes through unchanged.
    return nrt::call_method(exporter, c.name("export"), {c[kModel], c[kSample], c[kCustomMap]});
}

}  // namespace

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
    kGraphExportParams, "ir.Graph", graph_export_body};

}  // namespace graph_export
