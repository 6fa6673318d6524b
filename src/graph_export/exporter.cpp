// NORLETExporter: its options, the road choice of export, and the class
// itself; the shape capture, _convert_module and the roads live beside it.
#include "graph_export/bridge_types.hpp"
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

// --- __init__ ---------------------------------------------------------------------------

constexpr auto kInitParams = with_options({{"self"}});

// Positions are found by name at compile time, so reordering the options in kOptionParams needs no
// change in this body.
py::object exporter_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kInitParams, "self");
    constexpr size_t kSpiking = nrt::position(kInitParams, "spiking");
    constexpr size_t kSpikeMode = nrt::position(kInitParams, "spike_mode");
    constexpr size_t kWeightBits = nrt::position(kInitParams, "weight_bits");
    constexpr size_t kAccumulatorBits = nrt::position(kInitParams, "accumulator_bits");
    py::handle self = c[kSelf];
    // Both tables must exist before the first export, which starts by clearing them. The capture
    // hook fills them with module objects as keys and shape tuples without the batch axis as
    // values.
    nrt::setattr(self, c.name("_input_shapes"), py::dict());
    nrt::setattr(self, c.name("_output_shapes"), py::dict());
    nrt::setattr(self, c.name("_spiking"), c[kSpiking]);
    nrt::setattr(self, c.name("_spike_mode"), c[kSpikeMode]);
    nrt::setattr(self, c.name("_weight_bits"), c[kWeightBits]);
    nrt::setattr(self, c.name("_accumulator_bits"), c[kAccumulatorBits]);
    return py::none();
}

const nrt::FunctionSpec kInit{"__init__", nullptr, kInitParams, nullptr, exporter_init};

// --- export ----------------------------------------------------------------------------

py::object export_body(Call &c) {
    // The positions come from ExportArguments::kParams, built by the same export_params as this
    // method's own parameters, so the two agree: self 0, model 1, sample 2, custom_map 3.
    const ExportArguments a(c);
    // Clearing comes before the capture because the hook just adds or overwrites entries. Without
    // it, a module that the new pass does not reach would keep its shape from an earlier export.
    // The dicts are emptied in place, so other references to them see the change too.
    nrt::call_method(nrt::getattr(a.self, c.name("_input_shapes")), c.name("clear"));
    nrt::call_method(nrt::getattr(a.self, c.name("_output_shapes")), c.name("clear"));
    // The capture runs before a road is chosen, so both tables are filled when the road starts. If
    // it raises, for instance ValueError for an empty sample, export ends here and no road is
    // called.
    nrt::call_method(a.self, c.name("_capture_shapes"), {a.model, a.sample});
    py::object types = nrt::call(c.global("_get_bridge_types"));
    py::object executor_type = nrt::item(types, bridge::kGraphExecutorFromEnd);
    // This is an instance test, so a subclass of the executor class takes the graph road as well;
    // any other model goes to the sequential one.
    const char *road = nrt::is_instance(a.model, executor_type) ? "_export_graph_executor" : "_export_sequential";
    // Both roads take the same arguments in the same order, which is why a method name is enough
    // to tell them apart.
    return nrt::call_method(a.self, c.name(road), {a.model, a.sample, a.custom_map});
}

const nrt::FunctionSpec kExport{
    "export",
    "Export ``model`` as an IR graph, using ``sample`` for the shapes.\n\n"
    "A GraphExecutor keeps its own nodes and edges; any other model becomes\n"
    "a chain input -> one node per converted module -> output, in the order\n"
    "of ``named_modules()``. ``custom_map`` maps an exact module type to a\n"
    "callable that returns the IR node for such a module.",
    export_params({"model", Kind::Any, false, "nn.Module"}),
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
    // Methods reach one another by the name in their spec: export looks up "_capture_shapes" and
    // the two roads as attributes of self. Renaming a spec therefore means changing the string at
    // its call as well.
    cls.method(&kInit);
    cls.method(&kCaptureShapes);
    cls.method(&kConvertModule);
    cls.method(&kExport);
    cls.method(&kExportGraphExecutor);
    cls.method(&kExportSequential);
    // graph_export looks the class up under this global name at each call, so the binding must be
    // in place before the first call, not before that function is defined.
    nrt::set_global(module, "NORLETExporter", cls.build());
}

}  // namespace graph_export
