// Shared declarations of the graph_export extension module.
#pragma once

#include "runtime/runtime.hpp"

namespace graph_export {

using nrt::Call;
using nrt::Kind;

// Definers called by the exec step in load order; each binds its names in the module.
void define_bridge_types(PyObject *module);   // _get_bridge_types
void define_value_helpers(PyObject *module);  // to_array, _to_int1d
void define_metadata(PyObject *module);       // _extract_ir_metadata
void define_exporter(PyObject *module);       // NORLETExporter
void define_entry(PyObject *module);          // graph_export

// Methods of NORLETExporter defined beside the class.
extern const nrt::FunctionSpec kCaptureShapes;        // shape_capture.cpp
extern const nrt::FunctionSpec kExportGraphExecutor;  // graph_assembly.cpp
extern const nrt::FunctionSpec kExportSequential;     // graph_assembly.cpp

// Parameters shared by the export's functions.
constexpr nrt::Param kSampleParam{"sample", Kind::Any, false, "torch.Tensor"};
constexpr nrt::Param kCustomMapParam{"custom_map", Kind::Dict, true, "Optional[Dict[Type[nn.Module], Callable]]",
                                     nrt::None};

// Body of NORLETExporter._convert_module.
py::object convert_module(Call &c);

// tuple(value.shape[1:])
py::object shape_without_batch(Call &c, py::handle value);

// tensor.detach().cpu().numpy()
py::object to_numpy(Call &c, py::handle tensor);

// {key: np.array(shape)}
py::object port_dict(Call &c, const char *key, py::handle shape);

}  // namespace graph_export
