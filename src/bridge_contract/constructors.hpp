// The constructors of the ghost and detection bridge modules, described once:
// each parameter in constructor order with its declared kind, hint and
// default. graph_import declares its __init__ parameters from this, its IR
// import passes the node attributes of the same names by keyword, and
// graph_export writes them back as node attributes. Header only: both
// extensions compile it in, neither links the other.
//
// A constructor is a sequence of entries of three sorts:
// - an array: one parameter, any value, hint "np.ndarray";
// - a ghost child: the four arrays of a child SGhostConvModule, one parameter
//   each, named "<child>_<array>" after the child's attribute and the array;
// - a setting: one parameter with its own kind, hint and default.
//
// Everything here has internal linkage, one copy in each translation unit:
// bodies find an entry's position by its address at compile time, and g++
// with -fsanitize=undefined folds such address comparisons only for objects
// of internal linkage, not for inline variables.
#pragma once

#include "runtime/function.hpp"

#include <cstddef>
#include <vector>

namespace bridge_contract {
namespace {

using nrt::Default;
using nrt::Kind;

enum class Sort { Array, Child, Setting };

// The arrays of a ghost convolution (SGhostConv's first four parameters).
constexpr size_t kGhostArrayCount = 4;
// Room for the longest "<child>_<array>" parameter name and its zero.
constexpr size_t kNameCapacity = 32;

struct Entry {
    Sort sort;
    // The parameter's name; for a ghost child the attribute that holds the
    // child, which prefixes its parameters' names.
    const char *name;
    Kind kind = Kind::Any;
    const char *hint = nullptr;
    Default deflt = {};
    // A ghost child's parameter names, one per ghost array, spelled out at
    // compile time so that they live as long as the program.
    char child_names[kGhostArrayCount][kNameCapacity] = {};
};

constexpr Entry array(const char *name) { return {Sort::Array, name, Kind::Any, "np.ndarray"}; }

constexpr Entry setting(const char *name, Kind kind, const char *hint, Default deflt = {}) {
    return {Sort::Setting, name, kind, hint, deflt};
}

// The parameters an entry stands for.
constexpr size_t parameter_count(const Entry &entry) { return entry.sort == Sort::Child ? kGhostArrayCount : 1; }

constexpr size_t kMaxEntries = 16;

struct Constructor {
    template <class... Entries>
    constexpr Constructor(const char *type, const char *cls, const Entries &...in_order)
        : ir_type(type), module_class(cls), entries{&in_order...}, count(sizeof...(Entries)) {
        static_assert(sizeof...(Entries) <= kMaxEntries, "room for the entries");
    }

    const char *ir_type;       // the IR node type
    const char *module_class;  // the graph_import class built from it
    const Entry *entries[kMaxEntries];
    size_t count;

    constexpr const Entry *const *begin() const { return entries; }
    constexpr const Entry *const *end() const { return entries + count; }
};

// The position of `entry` among the constructor's entries.
constexpr size_t position(const Constructor &constructor, const Entry &entry) {
    for (size_t i = 0; i < constructor.count; ++i)
        if (constructor.entries[i] == &entry) return i;
    throw "not an entry of this constructor";
}

// The index of an entry's first argument in a call of __init__, as the body
// receives its arguments (self is 0); for a ghost child, of its first array.
constexpr size_t argument(const Constructor &constructor, const Entry &entry) {
    size_t index = 1;
    for (size_t i = 0; i < position(constructor, entry); ++i) index += parameter_count(*constructor.entries[i]);
    return index;
}

// --- SGhostConv -------------------------------------------------------------------------

// The weight and bias of the primary convolution, those of the cheap one,
// then the stride and padding of each.
namespace sghost_conv {
constexpr Entry primary_weight = array("primary_weight"), primary_bias = array("primary_bias");
constexpr Entry cheap_weight = array("cheap_weight"), cheap_bias = array("cheap_bias");
constexpr Entry primary_stride = setting("primary_stride", Kind::Tuple, "Tuple[int, int]", Default::pair(1, 1));
constexpr Entry primary_padding = setting("primary_padding", Kind::Tuple, "Tuple[int, int]", Default::pair(0, 0));
constexpr Entry cheap_stride = setting("cheap_stride", Kind::Tuple, "Tuple[int, int]", Default::pair(1, 1));
constexpr Entry cheap_padding = setting("cheap_padding", Kind::Tuple, "Tuple[int, int]", Default::pair(0, 0));

constexpr Constructor constructor{"SGhostConv", "SGhostConvModule",
                                  primary_weight, primary_bias, cheap_weight, cheap_bias,
                                  primary_stride, primary_padding, cheap_stride, cheap_padding};
}  // namespace sghost_conv

// What each ghost child passes on to its SGhostConvModule, in this order.
constexpr const Entry *kGhostArrays[kGhostArrayCount] = {
    &sghost_conv::primary_weight, &sghost_conv::primary_bias, &sghost_conv::cheap_weight, &sghost_conv::cheap_bias};

// The position of one of kGhostArrays.
constexpr size_t ghost_array(const Entry &array) {
    for (size_t i = 0; i < kGhostArrayCount; ++i)
        if (kGhostArrays[i] == &array) return i;
    throw "not a ghost array";
}

// The index of a ghost child's array in a call of __init__.
constexpr size_t argument(const Constructor &constructor, const Entry &child, const Entry &array) {
    return argument(constructor, child) + ghost_array(array);
}

// A ghost child held under the attribute `name`, its parameter names
// "<name>_<array>" written out here, while the description compiles.
constexpr Entry child(const char *name) {
    Entry entry{Sort::Child, name};
    for (size_t i = 0; i < kGhostArrayCount; ++i) {
        char *out = entry.child_names[i];
        size_t n = 0;
        auto append = [&](const char *text) {
            for (; *text != '\0'; ++text) {
                if (n + 1 == kNameCapacity) throw "a ghost child's parameter name exceeds kNameCapacity";
                out[n++] = *text;
            }
        };
        append(name);
        append("_");
        append(kGhostArrays[i]->name);
        out[n] = '\0';
    }
    return entry;
}

// --- the ghost stem and blocks ------------------------------------------------------------

// The ghost children, each under its attribute: the stem's `ghost`, block
// 1's `cvres`, `cv0` and `cv2`, block 2's `cv0` and `cv2`.
namespace ghost_children {
constexpr Entry ghost = child("ghost");
constexpr Entry cvres = child("cvres");
constexpr Entry cv0 = child("cv0");
constexpr Entry cv2 = child("cv2");
}  // namespace ghost_children

namespace sghost_encoder_lite {
constexpr Entry conv1_weight = array("conv1_weight");
constexpr Entry conv1_bias = array("conv1_bias");
constexpr Entry stride = setting("stride", Kind::Int, "int", 2);

constexpr Constructor constructor{"SGhostEncoderLite", "SGhostEncoderLiteModule",
                                  conv1_weight, conv1_bias, ghost_children::ghost, stride};
}  // namespace sghost_encoder_lite

namespace ghost_basic_block1 {
constexpr Entry stride = setting("stride", Kind::Int, "int", 2);

constexpr Constructor constructor{"GhostBasicBlock1", "GhostBasicBlock1Module",
                                  ghost_children::cvres, ghost_children::cv0, ghost_children::cv2, stride};
}  // namespace ghost_basic_block1

namespace ghost_basic_block2 {
constexpr Constructor constructor{"GhostBasicBlock2", "GhostBasicBlock2Module",
                                  ghost_children::cv0, ghost_children::cv2};
}  // namespace ghost_basic_block2

// --- SDDetect ---------------------------------------------------------------------------------

// Three sizes, then the weight and bias of each of the box branch's three
// convolutions (cv2_), then the same of the class branch (cv3_).
namespace sd_detect {
constexpr Entry num_classes = setting("num_classes", Kind::Int, "int");
constexpr Entry reg_max = setting("reg_max", Kind::Int, "int");
constexpr Entry stride = setting("stride", Kind::Int, "int");
// One line per convolution: its weight, its bias.
constexpr Entry cv2_w0 = array("cv2_w0"), cv2_b0 = array("cv2_b0");
constexpr Entry cv2_w1 = array("cv2_w1"), cv2_b1 = array("cv2_b1");
constexpr Entry cv2_w2 = array("cv2_w2"), cv2_b2 = array("cv2_b2");
constexpr Entry cv3_w0 = array("cv3_w0"), cv3_b0 = array("cv3_b0");
constexpr Entry cv3_w1 = array("cv3_w1"), cv3_b1 = array("cv3_b1");
constexpr Entry cv3_w2 = array("cv3_w2"), cv3_b2 = array("cv3_b2");

constexpr Constructor constructor{"SDDetect", "SDDetectModule",
                                  num_classes, reg_max, stride,
                                  cv2_w0, cv2_b0, cv2_w1, cv2_b1, cv2_w2, cv2_b2,
                                  cv3_w0, cv3_b0, cv3_w1, cv3_b1, cv3_w2, cv3_b2};
}  // namespace sd_detect

// --- walking a constructor's parameters ---------------------------------------------------

struct Parameter {
    const char *name;
    const Entry &entry;     // the entry it belongs to
    const Entry &declared;  // the entry that declares its kind, hint and default: for a
                            // ghost child's array that array of SGhostConv, else `entry`
    size_t argument;        // its index in a call of __init__ (self is 0)
};

// visit(parameter) for each of the constructor's parameters, in order.
template <class Visit>
void for_each_parameter(const Constructor &constructor, Visit &&visit) {
    size_t index = 1;
    for (const Entry *entry : constructor) {
        if (entry->sort != Sort::Child) {
            visit(Parameter{entry->name, *entry, *entry, index++});
            continue;
        }
        for (size_t i = 0; i < kGhostArrayCount; ++i)
            visit(Parameter{entry->child_names[i], *entry, *kGhostArrays[i], index++});
    }
}

// The parameters of the constructor's __init__: self, then each in order.
inline std::vector<nrt::Param> init_params(const Constructor &constructor) {
    std::vector<nrt::Param> params{{"self"}};
    for_each_parameter(constructor, [&](const Parameter &p) {
        params.push_back({p.name, p.declared.kind, false, p.declared.hint, p.declared.deflt});
    });
    return params;
}

}  // namespace
}  // namespace bridge_contract
