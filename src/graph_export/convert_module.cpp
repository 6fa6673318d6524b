// NORLETExporter._convert_module: the frame of one conversion and the
// first-match table of the module kinds it converts; and _ir_types, which
// lists the IR node types the table builds.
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

// The IR node type a row's conversion builds, and whether the IR library
// may lack its class (the row is then skipped: hasattr(ir, <type>) is tested
// after the module's class); `or_type` is the other type the conversion may
// build instead (nn.Linear's SpikingAffine, for a spiking export).
struct Builds {
    const char *ir_type;
    bool optional;
    const char *or_type;
};

constexpr Builds required(const char *ir_type, const char *or_type = nullptr) { return {ir_type, false, or_type}; }
constexpr Builds optional(const char *ir_type) { return {ir_type, true, nullptr}; }

// One test of the dispatch: the class of which the module must be an
// instance, the IR node type that the conversion builds, and the conversion.
struct Row {
    Source source;
    const char *name;      // Torch, Package: the class's name
    const char *package;   // Package: the package's absolute name
    bridge::Type type;     // Bridge: the class's place in the cache
    Builds builds;
    Converter convert;
};

constexpr Row nn_class(const char *name, Builds builds, Converter convert) {
    return {Source::Torch, name, nullptr, bridge::kCount, builds, convert};
}

constexpr Row bridge_class(bridge::Type type, Builds builds, Converter convert) {
    return {Source::Bridge, nullptr, nullptr, type, builds, convert};
}

// A row of a package that may be missing: an ImportError anywhere in it, the
// import, the test or the conversion, means the row does not apply.
constexpr Row package_class(const char *package, const char *name, Builds builds, Converter convert) {
    return {Source::Package, name, package, bridge::kCount, builds, convert};
}

// First match wins, so the order is part of the behaviour.
const Row kRows[] = {
    nn_class("Linear", required("Affine", "SpikingAffine"), convert_dense),
    nn_class("Conv1d", required("Conv1d"), convert_conv1d),
    nn_class("Conv2d", required("Conv2d"), convert_conv2d),
    nn_class("Flatten", required("Flatten"), convert_flatten),
    nn_class("MaxPool2d", required("MaxPool2d"), convert_max_pool2d),
    nn_class("AvgPool2d", required("AvgPool2d"), convert_avg_pool2d),
    nn_class("Identity", required("Skip"), convert_identity),
    nn_class("ReLU", required("ReLU"), convert_relu),
    nn_class("LeakyReLU", required("ReLU"), convert_leaky_relu),
    nn_class("Sigmoid", required("Sigmoid"), convert_sigmoid),
    nn_class("Tanh", required("Tanh"), convert_tanh),
    nn_class("Softmax", required("Softmax"), convert_softmax),
    nn_class("GELU", required("GELU"), convert_gelu),
    nn_class("ELU", required("ELU"), convert_elu),
    nn_class("PReLU", required("PReLU"), convert_prelu),
    nn_class("BatchNorm1d", required("BatchNorm1d"), convert_batch_norm1d),
    nn_class("BatchNorm2d", required("BatchNorm2d"), convert_batch_norm2d),
    nn_class("LayerNorm", required("LayerNorm"), convert_layer_norm),
    nn_class("Dropout", required("Dropout"), convert_dropout),
    nn_class("Upsample", required("Upsample"), convert_upsample),
    bridge_class(bridge::kLIF, required("LIF"), convert_lif),
    bridge_class(bridge::kSkip, required("Skip"), convert_skip),
    bridge_class(bridge::kConcat, optional("Concat"), convert_concat),
    bridge_class(bridge::kChannelSplit, optional("ChannelSplit"), convert_channel_split),
    bridge_class(bridge::kSepConv2d, required("SepConv2d"), convert_sep_conv2d),
    bridge_class(bridge::kSGhostConv, optional("SGhostConv"), convert_sghost_conv),
    bridge_class(bridge::kSGhostEncoderLite, optional("SGhostEncoderLite"), convert_sghost_encoder_lite),
    bridge_class(bridge::kGhostBasicBlock1, optional("GhostBasicBlock1"), convert_ghost_basic_block1),
    bridge_class(bridge::kGhostBasicBlock2, optional("GhostBasicBlock2"), convert_ghost_basic_block2),
    bridge_class(bridge::kSDDetect, optional("SDDetect"), convert_sd_detect),
    bridge_class(bridge::kDFLDecode, optional("DFLDecode"), convert_dfl_decode),
    bridge_class(bridge::kDist2BBox, optional("Dist2BBox"), convert_dist2bbox),
    package_class("snntorch", "Leaky", required("LIF"), convert_leaky),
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
    if (row.builds.optional && !nrt::has_attr(f.c.global("ir"), f.name(row.builds.ir_type))) return py::object();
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

// The types the rows build as (name, optional) pairs, in row order.
py::object ir_types(Call &) {
    py::list types;
    for (const Row &row : kRows) {
        py::bool_ is_optional(row.builds.optional);
        nrt::list_append(types, py::make_tuple(py::str(row.builds.ir_type), is_optional));
        if (row.builds.or_type) nrt::list_append(types, py::make_tuple(py::str(row.builds.or_type), is_optional));
    }
    return nrt::tuple_of(types);
}

}  // namespace

const nrt::FunctionSpec kIrTypes{
    "_ir_types",
    "Return the IR node types that NORLETExporter._convert_module builds, in\n"
    "the order of its rows.\n"
    "\n"
    "Each is a pair (name, optional): the row of an optional type is skipped\n"
    "when the IR library has no class of that name. A row whose conversion\n"
    "builds one of two types (nn.Linear: Affine, or SpikingAffine for a\n"
    "spiking export) gives both.\n",
    {}, "tuple", ir_types};

const nrt::FunctionSpec kConvertModule{
    "_convert_module",
    "Convert one module into its IR node, or None when it is not supported.\n\n"
    "``in_shape`` and ``out_shape`` are the module's shapes without the batch\n"
    "dimension; the first matching module type decides the node.",
    kConvertModuleParams, "Optional[Any]", convert_module};

}  // namespace graph_export
