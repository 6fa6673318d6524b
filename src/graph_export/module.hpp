// Shared declarations of the graph_export extension module.
#pragma once

#include "runtime/runtime.hpp"

#include <initializer_list>
#include <vector>

namespace graph_export {

using nrt::Call;
using nrt::Kind;

// The module's functions, which the exec step binds in load order around
// the class that define_exporter binds.
extern const nrt::FunctionSpec kGetBridgeTypes;     // bridge_types.cpp
extern const nrt::FunctionSpec kToArray;            // value_helpers.cpp
extern const nrt::FunctionSpec kToInt1d;            // value_helpers.cpp
extern const nrt::FunctionSpec kExtractIrMetadata;  // metadata.cpp
void define_exporter(PyObject *module);             // NORLETExporter (exporter.cpp)
extern const nrt::FunctionSpec kGraphExport;        // entry.cpp
extern const nrt::FunctionSpec kIrTypes;            // convert_module.cpp

// Methods of NORLETExporter defined beside the class.
extern const nrt::FunctionSpec kCaptureShapes;        // shape_capture.cpp
extern const nrt::FunctionSpec kConvertModule;        // convert_module.cpp
extern const nrt::FunctionSpec kExportGraphExecutor;  // graph_assembly.cpp
extern const nrt::FunctionSpec kExportSequential;     // graph_assembly.cpp

// Parameters shared by the export's functions.
constexpr nrt::Param kSampleParam{"sample", Kind::Any, false, "torch.Tensor"};
constexpr nrt::Param kCustomMapParam{"custom_map", Kind::Dict, true, "Optional[Dict[Type[nn.Module], Callable]]",
                                     nrt::None};

// The parameters of NORLETExporter.export and of its two roads: (self,
// <the model>, sample, custom_map=None); and their arguments in a call, by name.
inline std::vector<nrt::Param> export_params(const nrt::Param &model) {
    return {{"self"}, model, kSampleParam, kCustomMapParam};
}
struct ExportArguments {
    explicit ExportArguments(const Call &c) {
        enum : size_t { kSelf, kModel, kSample, kCustomMap };
        self = c[kSelf];
        model = c[kModel];
        sample = c[kSample];
        custom_map = c[kCustomMap];
    }
    py::handle self, model, sample, custom_map;
};

// The exporter's four options, the last parameters of graph_export and of
// NORLETExporter.__init__, after the given leading ones.
inline std::vector<nrt::Param> with_options(std::initializer_list<nrt::Param> leading) {
    std::vector<nrt::Param> params(leading);
    params.push_back({"spiking", Kind::Bool, false, "bool", false});
    params.push_back({"spike_mode", Kind::Str, false, "str", "binary"});
    params.push_back({"weight_bits", Kind::Int, false, "int", 8});
    params.push_back({"accumulator_bits", Kind::Int, false, "int", 16});
    return params;
}

// tensor.detach().cpu().numpy()
py::object to_numpy(Call &c, py::handle tensor);

// tuple(value.shape[1:])
py::object shape_without_batch(Call &c, py::handle value);

// {key: np.array(shape)}
py::object port_dict(Call &c, const char *key, py::handle shape);

}  // namespace graph_export
