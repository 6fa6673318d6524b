// _get_bridge_types: the bridge classes of graph_import and GraphExecutor,
// imported by the first call and cached in _CACHED_TYPES.
#include "graph_export/bridge_types.hpp"
#include "graph_export/module.hpp"

namespace graph_export {

namespace {

// Fills the module global once, while it is None, then answers from it; tuple positions must match
// bridge::Type, since readers index by that enum.
py::object get_bridge_types(Call &c) {
    if (c.global("_CACHED_TYPES").is_none()) {
        PyObject *module = c.module();
        std::vector<py::object> types = nrt::import_names(module, "graph_import", bridge::kClassNames,
                                                             std::size(bridge::kClassNames), 1, false);
        // Must come after the graph_import names: they take positions 0 to 11, so this lands at
        // 12, which is kGraphExecutor and -1 from the end.
        types.push_back(nrt::import_from(module, bridge::kExecutorModule, bridge::kExecutorClassName, 1, false));
        py::list cached;
        for (const py::object &type : types) nrt::list_append(cached, type);
        // Written last, so an exception in either import cannot leave a partial tuple behind.
        nrt::set_global(module, "_CACHED_TYPES", nrt::tuple_of(cached));
    }
    // The global is read again, so first and later calls pass the same type check.
    return nrt::expect_exact(c.global("_CACHED_TYPES"), &PyTuple_Type, "tuple", true);
}

}  // namespace

const nrt::FunctionSpec kGetBridgeTypes{
    "_get_bridge_types",
    "Return the bridge module classes of graph_import and GraphExecutor.\n\n"
    "Imported on the first call and cached in ``_CACHED_TYPES`` for the life of\n"
    "the process; a failed import leaves the cache empty, so the next call\n"
    "tries again.",
    {}, "tuple", get_bridge_types};

}  // namespace graph_export
