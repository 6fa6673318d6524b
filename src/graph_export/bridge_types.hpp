// The classes the export reads back, in the order of the tuple that
// _get_bridge_types caches: the bridge modules of graph_import, then
// GraphExecutor of the executor module. One table serves the import of the
// names, the isinstance dispatch of _convert_module and the executor road.
#pragma once

#include <cstddef>
#include <iterator>

namespace graph_export {

// X(enumerator, class name in graph_import)
#define GRAPH_EXPORT_BRIDGE_CLASSES(X)               \
    X(kLIF, "LIFModule")                             \
    X(kSkip, "SkipModule")                           \
    X(kSepConv2d, "SepConv2dModule")                 \
    X(kChannelSplit, "ChannelSplitModule")           \
    X(kConcat, "ConcatModule")                       \
    X(kSGhostConv, "SGhostConvModule")               \
    X(kSGhostEncoderLite, "SGhostEncoderLiteModule") \
    X(kGhostBasicBlock1, "GhostBasicBlock1Module")   \
    X(kGhostBasicBlock2, "GhostBasicBlock2Module")   \
    X(kSDDetect, "SDDetectModule")                   \
    X(kDFLDecode, "DFLDecodeModule")                 \
    X(kDist2BBox, "Dist2BBoxModule")

namespace bridge {

// Positions in the cached tuple; GraphExecutor follows the bridge classes.
enum Type : size_t {
#define GRAPH_EXPORT_ENUMERATOR(id, name) id,
    GRAPH_EXPORT_BRIDGE_CLASSES(GRAPH_EXPORT_ENUMERATOR)
#undef GRAPH_EXPORT_ENUMERATOR
    kGraphExecutor,
    kCount
};

// The names imported from graph_import, in tuple order.
constexpr const char *kClassNames[] = {
#define GRAPH_EXPORT_NAME(id, name) name,
    GRAPH_EXPORT_BRIDGE_CLASSES(GRAPH_EXPORT_NAME)
#undef GRAPH_EXPORT_NAME
};

// The last class, imported from the package's executor module.
constexpr const char *kExecutorModule = "executor";
constexpr const char *kExecutorClassName = "GraphExecutor";

static_assert(std::size(kClassNames) == kGraphExecutor, "GraphExecutor follows the bridge classes");
static_assert(kCount == 13, "the cached tuple holds 12 bridge classes, then GraphExecutor");

// GraphExecutor counted from the end of the tuple, as the executor road reads it.
constexpr std::ptrdiff_t kGraphExecutorFromEnd =
    static_cast<std::ptrdiff_t>(kGraphExecutor) - static_cast<std::ptrdiff_t>(kCount);

}  // namespace bridge

}  // namespace graph_export
