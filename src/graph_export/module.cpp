// Start-up of norlet.bridge.graph_export: library bindings, the bridge-type
// cache, then _get_bridge_types, the value helpers, the metadata reader,
// NORLETExporter, graph_export and _ir_types in load order.
#include "graph_export/module.hpp"

#include <iterator>

namespace graph_export {

namespace {

const char *const kModuleDoc =
    "Export of PyTorch models to NORLET IR graphs.\n"
    "\n"
    "``graph_export(model, sample)`` records the shape of every module in one\n"
    "forward pass on ``sample`` and builds the equivalent ``ir.Graph``: an\n"
    "\"input\" node, one IR node per supported module chained in module order,\n"
    "and an \"output\" node; or, for a GraphExecutor built from imported\n"
    "modules, the executor's own nodes and edges.\n";

// <spec.name> = the function it describes, at module level.
void define_function(PyObject *module, const nrt::FunctionSpec &spec) {
    nrt::set_global(module, spec.name, nrt::make_function(module, &spec, spec.name));
}

void exec_module(PyObject *module) {
    static const char *const kTyping[] = {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Type", "Union"};
    nrt::bind_names(module, "typing", kTyping, std::size(kTyping), 0);
    py::object np = nrt::import_module(module, "numpy");
    nrt::set_global(module, "np", np);
    nrt::module_values<ExportValues>(nrt::state_of(module)).numpy_prod.set(nrt::getattr(np, py::str("prod")));
    nrt::set_global(module, "torch", nrt::import_module(module, "torch"));
    py::object nn = nrt::import_module(module, "torch.nn");
    nrt::set_global(module, "nn", nn);
    nrt::set_global(module, "ir", nrt::import_from(module, "norlet", "ir", 0));
    nrt::set_global(module, "sanitize_module_name", nrt::import_from(module, "utils", "sanitize_module_name", 1));
    nrt::remember_module_class(nrt::state_of(module), nrt::getattr(nn, py::str("Module")));
    // graph_import and the executor are imported by the first export, not here.
    nrt::set_global(module, "_CACHED_TYPES", py::none());

    define_function(module, kGetBridgeTypes);
    define_function(module, kToArray);
    define_function(module, kToInt1d);
    define_function(module, kExtractIrMetadata);
    define_exporter(module);
    define_function(module, kGraphExport);
    define_function(module, kIrTypes);
}

const nrt::ModuleSpec kSpec{"norlet.bridge.graph_export", kModuleDoc, exec_module,
                            nrt::make_module_values<ExportValues>};

}  // namespace

}  // namespace graph_export

NRT_MODULE_INIT(graph_export, graph_export::kSpec)
