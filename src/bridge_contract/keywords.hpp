// Constructor keywords of the ghost and detection bridge modules, in
// constructor order: the attribute names their IR nodes carry, that the
// import passes by keyword and the export writes back. Header only: both
// extensions compile it in, neither links the other.
#pragma once

#include <cstddef>

namespace bridge_contract {

// The four arrays of one ghost convolution, and the settings after them.
constexpr const char *kSGhostConv[] = {"primary_weight", "primary_bias",    "cheap_weight", "cheap_bias",
                                       "primary_stride", "primary_padding", "cheap_stride", "cheap_padding"};
constexpr size_t kGhostArrayCount = 4;

constexpr const char *kSGhostEncoderLite[] = {"conv1_weight",       "conv1_bias",         "ghost_primary_weight",
                                              "ghost_primary_bias", "ghost_cheap_weight", "ghost_cheap_bias",
                                              "stride"};

constexpr const char *kGhostBasicBlock1[] = {"cvres_primary_weight", "cvres_primary_bias", "cvres_cheap_weight",
                                             "cvres_cheap_bias",     "cv0_primary_weight", "cv0_primary_bias",
                                             "cv0_cheap_weight",     "cv0_cheap_bias",     "cv2_primary_weight",
                                             "cv2_primary_bias",     "cv2_cheap_weight",   "cv2_cheap_bias",
                                             "stride"};

constexpr const char *kGhostBasicBlock2[] = {"cv0_primary_weight", "cv0_primary_bias",   "cv0_cheap_weight",
                                             "cv0_cheap_bias",     "cv2_primary_weight", "cv2_primary_bias",
                                             "cv2_cheap_weight",   "cv2_cheap_bias"};

constexpr const char *kSDDetect[] = {"num_classes", "reg_max", "stride", "cv2_w0", "cv2_b0",
                                     "cv2_w1",      "cv2_b1",  "cv2_w2", "cv2_b2", "cv3_w0",
                                     "cv3_b0",      "cv3_w1",  "cv3_b1", "cv3_w2", "cv3_b2"};

}  // namespace bridge_contract
