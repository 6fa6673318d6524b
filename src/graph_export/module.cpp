// Start-up of norlet.bridge.graph_export.
#include "runtime/runtime.hpp"

namespace graph_export {

namespace {

void exec_module(PyObject *) {}

const nrt::ModuleSpec kSpec{"norlet.bridge.graph_export", nullptr, exec_module};
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace graph_export

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_graph_export() {
    return nrt::module_init(&graph_export::g_def, &graph_export::kSpec);
}
