// Start-up of norlet.bridge.quantize.
#include "runtime/runtime.hpp"

namespace quantize {

namespace {

void exec_module(PyObject *) {}

const nrt::ModuleSpec kSpec{"norlet.bridge.quantize", nullptr, exec_module};
PyModuleDef g_def = {PyModuleDef_HEAD_INIT, nullptr, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace quantize

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_quantize() {
    return nrt::module_init(&quantize::g_def, &quantize::kSpec);
}
