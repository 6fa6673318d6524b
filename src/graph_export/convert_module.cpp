// NORLETExporter._convert_module: the frame of one conversion and the
// first-match table of the module kinds it converts.
#include "graph_export/bridge_types.hpp"
#include "graph_export/convert.hpp"

namespace graph_export {

using namespace export_detail;

namespace {

// Where a row's class comes from, read when the row is tested.
enum class Source {
    Torch,    // nn.<name>, the module global nn looked up anew for every row
    Bridge,   // the cached bridge class, the cache fetched by the first such row tested
    Package,  // <package>.<name> of an optional package, imported when the row is tested
};

// One test of the dispatch: the class of which the module must be an
// instance, the IR class the library may lack (the row is skipped without
// it; nullptr where the IR class is required), and the conversion that builds
// the node.
struct Row {
    Source source;
    const char *name;      // Torch, Package: the class's name
    const char *package;   // Package: the package's absolute name
    bridge::Type type;     // Bridge: the class's place in the cache
    const char *optional;  // the IR class tested with hasattr(ir, ...) after the class, or nullptr
    Converter convert;
};

constexpr Row nn_class(const char *name, Converter convert) {
    return {Source::Torch, name, nullptr, bridge::kCount, nullptr, convert};
}

constexpr Row bridge_class(bridge::Type type, Converter convert, const char *optional = nullptr) {
    return {Source::Bridge, nullptr, nullptr, type, optional, convert};
}

// A row of a package that may be missing: an ImportError anywhere in it, the
// import, the test or the conversion, means the row does not apply.
constexpr Row package_class(const char *package, const char *name, Converter convert) {
    return {Source::Package, name, package, bridge::kCount, nullptr, convert};
}

// First match wins, so the order is part of the behaviour.
const Row kRows[] = {
    nn_class("Linear", convert_dense),
    nn_class("Conv1d", convert_conv1d),
    nn_class("Conv2d", convert_conv2d),
    nn_class("Flatten", convert_flatten),
    nn_class("MaxPool2d", convert_max_pool),
    nn_class("AvgPool2d", convert_avg_pool),
    nn_class("Identity", convert_identity),
    nn_class("ReLU", convert_relu),
    nn_class("LeakyReLU", convert_leaky_relu),
    nn_class("Sigmoid", convert_sigmoid),
    nn_class("Tanh", convert_tanh),
    nn_class("Softmax", convert_softmax),
    nn_class("GELU", convert_gelu),
    nn_class("ELU", convert_elu),
    nn_class("PReLU", convert_prelu),
    nn_class("BatchNorm1d", convert_batch_norm1d),
    nn_class("BatchNorm2d", convert_batch_norm2d),
    nn_class("LayerNorm", convert_layer_norm),
    nn_class("Dropout", convert_dropout),
    nn_class("Upsample", convert_upsample),
    bridge_class(bridge::kLIF, convert_lif),
    bridge_class(bridge::kSkip, convert_skip),
    bridge_class(bridge::kConcat, convert_concat, "Concat"),
    bridge_class(bridge::kChannelSplit, convert_channel_split, "ChannelSplit"),
    bridge_class(bridge::kSepConv2d, convert_sep_conv2d),
    bridge_class(bridge::kSGhostConv, convert_sghost_conv, "SGhostConv"),
    bridge_class(bridge::kSGhostEncoderLite, convert_sghost_encoder_lite, "SGhostEncoderLite"),
    bridge_class(bridge::kGhostBasicBlock1, convert_ghost_block1, "GhostBasicBlock1"),
    bridge_class(bridge::kGhostBasicBlock2, convert_ghost_block2, "GhostBasicBlock2"),
    bridge_class(bridge::kSDDetect, convert_sd_detect, "SDDetect"),
    bridge_class(bridge::kDFLDecode, convert_dfl_decode, "DFLDecode"),
    bridge_class(bridge::kDist2BBox, convert_dist2bbox, "Dist2BBox"),
    package_class("snntorch", "Leaky", convert_leaky),
};

// The cached bridge classes, `_get_bridge_types()` unpacked into its 13
// names when the first bridge row of a conversion is tested.
class BridgeTypes {
public:
    py::object get(const Frame &f, bridge::Type type) {
        if (types_.empty()) types_ = nrt::unpack(nrt::call(f.c.global("_get_bridge_types")), bridge::kCount);
        return types_[type];
    }

private:
    std::vector<py::object> types_;
};

py::object row_class(const Frame &f, const Row &row, BridgeTypes &bridge_types) {
    switch (row.source) {
        case Source::Bridge: return bridge_types.get(f, row.type);
        case Source::Package: {
            py::object package = nrt::import_statement(f.c.module(), row.package, py::none(), 0, false);
            return nrt::getattr(package, f.name(row.name));
        }
        case Source::Torch: break;
    }
    return nrt::getattr(f.c.global("nn"), f.name(row.name));  // Source::Torch
}

// The row's node, or an empty object when the row does not take the module.
py::object apply(const Frame &f, const Row &row, BridgeTypes &bridge_types) {
    if (!nrt::is_instance(f.m, row_class(f, row, bridge_types))) return py::object();
    // hasattr(ir, name), ir looked up now.
    if (row.optional && !nrt::has_attr(f.c.global("ir"), f.name(row.optional))) return py::object();
    return row.convert(f);
}

constexpr nrt::Param kConvertModuleParams[] = {
    {"self"},
    {"m", Kind::Any, false, "nn.Module"},
    {"in_shape", Kind::Tuple, false, "Tuple[int, ...]"},
    {"out_shape", Kind::Tuple, false, "Tuple[int, ...]"}};

py::object convert_module(Call &c) {
    constexpr size_t kSelf = nrt::position(kConvertModuleParams, "self");
    constexpr size_t kM = nrt::position(kConvertModuleParams, "m");
    constexpr size_t kInShape = nrt::position(kConvertModuleParams, "in_shape");
    constexpr size_t kOutShape = nrt::position(kConvertModuleParams, "out_shape");
    Frame f{c, c[kSelf], c[kM], c[kInShape], c[kOutShape], {}, {}, {}};
    f.in_type = port_dict(c, "input", f.in_shape);
    f.out_type = port_dict(c, "output", f.out_shape);
    f.out_size = nrt::length(f.out_shape) > 0 ? prod_int(f, f.out_shape) : py::int_(1);

    BridgeTypes bridge_types;
    for (const Row &row : kRows) {
        py::object node;
        if (row.source == Source::Package)
            nrt::try_except([&] { node = apply(f, row, bridge_types); }, PyExc_ImportError,
                            [](const nrt::PendingError &) {});
        else
            node = apply(f, row, bridge_types);
        if (node) return node;
    }
    return py::none();
}

}  // namespace

const nrt::FunctionSpec kConvertModule{
    "_convert_module",
    "Convert one module into its IR node, or None when it is not supported.\n\n"
    "``in_shape`` and ``out_shape`` are the module's shapes without the batch\n"
    "dimension; the first matching module type decides the node.",
    kConvertModuleParams, "Optional[Any]", convert_module};

}  // namespace graph_export
