// The constructors of the ghost and detection bridge modules, described once:
// one table a constructor, one row a parameter in constructor order, with its
// declared kind, hint and default. graph_import declares its __init__
// parameters from these tables, its IR import passes the node attributes of
// the same names by keyword, and graph_export writes them back as node
// attributes. Header only: both extensions compile it in, neither links the
// other.
//
// A row is one of three sorts:
// - an array: any value, hint "np.ndarray", held under the parameter's name;
// - a setting: its own kind, hint and default;
// - a ghost child's array: an array passed on to the child SGhostConvModule
//   held under the attribute `child`, as that child's parameter `array`; the
//   row's name is "<child>_<array>".
#pragma once

#include "runtime/function.hpp"

#include <array>
#include <cstddef>

namespace bridge_contract {

enum class Sort { Array, Setting, ChildArray };

struct Parameter {
    const char *name;
    Sort sort;
    nrt::Kind kind;
    const char *hint;
    nrt::Default deflt;
    const char *child;  // ChildArray: the attribute that holds the child
    const char *array;  // ChildArray: the parameter of the child's constructor it goes to
};

constexpr Parameter array(const char *name) {
    return {name, Sort::Array, nrt::Kind::Any, "np.ndarray", {}, nullptr, nullptr};
}

constexpr Parameter setting(const char *name, nrt::Kind kind, const char *hint, nrt::Default deflt = {}) {
    return {name, Sort::Setting, kind, hint, deflt, nullptr, nullptr};
}

constexpr Parameter child_array(const char *name, const char *child, const char *array) {
    return {name, Sort::ChildArray, nrt::Kind::Any, "np.ndarray", {}, child, array};
}

struct Constructor {
    const char *ir_type;       // the IR node type
    const char *module_class;  // the graph_import class built from it
    const Parameter *parameters;
    size_t count;

    template <size_t N>
    constexpr Constructor(const char *type, const char *cls, const Parameter (&table)[N])
        : ir_type(type), module_class(cls), parameters(table), count(N) {}

    constexpr const Parameter *begin() const { return parameters; }
    constexpr const Parameter *end() const { return parameters + count; }
};

// The parameters of a constructor's __init__, self then each row in order,
// built at compile time from its table so that a body finds its positions
// there by name:
//     constexpr auto kInitParams = init_params(kSGhostConvParameters);
//     constexpr size_t kCheapBias = nrt::position(kInitParams, "cheap_bias");
template <size_t N>
constexpr std::array<nrt::Param, N + 1> init_params(const Parameter (&table)[N]) {
    std::array<nrt::Param, N + 1> params{};
    params[0] = {"self"};
    for (size_t i = 0; i < N; ++i) params[i + 1] = {table[i].name, table[i].kind, false, table[i].hint, table[i].deflt};
    return params;
}

// visit(parameter, argument) for each row in order, with its position in
// init_params' list (self is first, each row follows at its own index + 1).
template <class Visit>
void for_each_parameter(const Constructor &constructor, Visit &&visit) {
    for (size_t i = 0; i < constructor.count; ++i) visit(constructor.parameters[i], i + 1);
}

// --- SGhostConv -----------------------------------------------------------------------------

// The weight and bias of the primary convolution, those of the cheap one,
// then the stride and padding of each.
inline constexpr Parameter kSGhostConvParameters[] = {
    array("primary_weight"),
    array("primary_bias"),
    array("cheap_weight"),
    array("cheap_bias"),
    setting("primary_stride", nrt::Kind::Tuple, "Tuple[int, int]", nrt::Default::pair(1, 1)),
    setting("primary_padding", nrt::Kind::Tuple, "Tuple[int, int]", nrt::Default::pair(0, 0)),
    setting("cheap_stride", nrt::Kind::Tuple, "Tuple[int, int]", nrt::Default::pair(1, 1)),
    setting("cheap_padding", nrt::Kind::Tuple, "Tuple[int, int]", nrt::Default::pair(0, 0)),
};
inline constexpr Constructor kSGhostConv{"SGhostConv", "SGhostConvModule", kSGhostConvParameters};

// --- the ghost stem and blocks ----------------------------------------------------------------

// Each ghost child's four arrays are those of SGhostConv, in its order.

inline constexpr Parameter kSGhostEncoderLiteParameters[] = {
    array("conv1_weight"),
    array("conv1_bias"),
    child_array("ghost_primary_weight", "ghost", "primary_weight"),
    child_array("ghost_primary_bias", "ghost", "primary_bias"),
    child_array("ghost_cheap_weight", "ghost", "cheap_weight"),
    child_array("ghost_cheap_bias", "ghost", "cheap_bias"),
    setting("stride", nrt::Kind::Int, "int", 2),
};
inline constexpr Constructor kSGhostEncoderLite{"SGhostEncoderLite", "SGhostEncoderLiteModule",
                                                kSGhostEncoderLiteParameters};

inline constexpr Parameter kGhostBasicBlock1Parameters[] = {
    child_array("cvres_primary_weight", "cvres", "primary_weight"),
    child_array("cvres_primary_bias", "cvres", "primary_bias"),
    child_array("cvres_cheap_weight", "cvres", "cheap_weight"),
    child_array("cvres_cheap_bias", "cvres", "cheap_bias"),
    child_array("cv0_primary_weight", "cv0", "primary_weight"),
    child_array("cv0_primary_bias", "cv0", "primary_bias"),
    child_array("cv0_cheap_weight", "cv0", "cheap_weight"),
    child_array("cv0_cheap_bias", "cv0", "cheap_bias"),
    child_array("cv2_primary_weight", "cv2", "primary_weight"),
    child_array("cv2_primary_bias", "cv2", "primary_bias"),
    child_array("cv2_cheap_weight", "cv2", "cheap_weight"),
    child_array("cv2_cheap_bias", "cv2", "cheap_bias"),
    setting("stride", nrt::Kind::Int, "int", 2),
};
inline constexpr Constructor kGhostBasicBlock1{"GhostBasicBlock1", "GhostBasicBlock1Module",
                                               kGhostBasicBlock1Parameters};

inline constexpr Parameter kGhostBasicBlock2Parameters[] = {
    child_array("cv0_primary_weight", "cv0", "primary_weight"),
    child_array("cv0_primary_bias", "cv0", "primary_bias"),
    child_array("cv0_cheap_weight", "cv0", "cheap_weight"),
    child_array("cv0_cheap_bias", "cv0", "cheap_bias"),
    child_array("cv2_primary_weight", "cv2", "primary_weight"),
    child_array("cv2_primary_bias", "cv2", "primary_bias"),
    child_array("cv2_cheap_weight", "cv2", "cheap_weight"),
    child_array("cv2_cheap_bias", "cv2", "cheap_bias"),
};
inline constexpr Constructor kGhostBasicBlock2{"GhostBasicBlock2", "GhostBasicBlock2Module",
                                               kGhostBasicBlock2Parameters};

// --- SDDetect -------------------------------------------------------------------------------

// Three sizes, then the weight and bias of each of the box branch's three
// convolutions (cv2_), then the same of the class branch (cv3_).
inline constexpr Parameter kSDDetectParameters[] = {
    setting("num_classes", nrt::Kind::Int, "int"),
    setting("reg_max", nrt::Kind::Int, "int"),
    setting("stride", nrt::Kind::Int, "int"),
    array("cv2_w0"), array("cv2_b0"),
    array("cv2_w1"), array("cv2_b1"),
    array("cv2_w2"), array("cv2_b2"),
    array("cv3_w0"), array("cv3_b0"),
    array("cv3_w1"), array("cv3_b1"),
    array("cv3_w2"), array("cv3_b2"),
};
inline constexpr Constructor kSDDetect{"SDDetect", "SDDetectModule", kSDDetectParameters};

}  // namespace bridge_contract
