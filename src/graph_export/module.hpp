// Shared declarations of the graph_export extension module.
#pragma once

#include "runtime/runtime.hpp"

#include <array>
#include <cstddef>
#include <iterator>

namespace graph_export {

using nrt::Call;
using nrt::Kind;

// The module's own values resolved once at load.
struct ExportValues : nrt::ModuleValues {
    // NumPy's prod, to recognise when np.prod may be computed directly.
    nrt::LoadTimeValue numpy_prod{this};
};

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
// <the model>, sample, custom_map=None); and their arguments in a call, by
// name, the model's position being the one export_params gives it whatever
// its name.
constexpr std::array<nrt::Param, 4> export_params(const nrt::Param &model) {
    return {{{"self"}, model, kSampleParam, kCustomMapParam}};
}
struct ExportArguments {
    static constexpr std::array<nrt::Param, 4> kParams = export_params({"model"});
    explicit ExportArguments(const Call &c) {
        constexpr size_t kSelf = nrt::position(kParams, "self");
        constexpr size_t kModel = nrt::position(kParams, "model");
        constexpr size_t kSample = nrt::position(kParams, "sample");
        constexpr size_t kCustomMap = nrt::position(kParams, "custom_map");
        self = c[kSelf];
        model = c[kModel];
        sample = c[kSample];
        custom_map = c[kCustomMap];
    }
    py::handle self, model, sample, custom_map;
};

// The exporter's four options, the last parameters of graph_export and of
// NORLETExporter.__init__, after the given leading ones.
constexpr nrt::Param kOptionParams[] = {{"spiking", Kind::Bool, false, "bool", false},
                                        {"spike_mode", Kind::Str, false, "str", "binary"},
                                        {"weight_bits", Kind::Int, false, "int", 8},
                                        {"accumulator_bits", Kind::Int, false, "int", 16}};
template <size_t N>
constexpr std::array<nrt::Param, N + std::size(kOptionParams)> with_options(const nrt::Param (&leading)[N]) {
    return nrt::join(leading, kOptionParams);
}

// tensor.detach().cpu().numpy()
py::object to_numpy(Call &c, py::handle tensor);

// tuple(value.shape[1:])
py::object shape_without_batch(Call &c, py::handle value);

// {key: np.array(shape)}
py::object port_dict(Call &c, const char *key, py::handle shape);

}  // namespace graph_export
