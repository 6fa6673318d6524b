// Shared pieces of the IR import: the per-type conversions that
// node_to_module dispatches to, and what several of them use.
#pragma once

#include "graph_import/module.hpp"

namespace graph_import {
namespace import_detail {

// nn.<name>, with nn read from the module globals now.
inline py::object nn_class(Call &c, const char *name) { return nrt::getattr(c.global("nn"), c.name(name)); }

// A new pair (a, b) of ints.
inline py::object pair(long a, long b) { return py::make_tuple(a, b); }

// to_tuple(value, default, name) of the utility module, looked up now:
// always three positional arguments.
py::object to_tuple(Call &c, py::handle value, py::handle default_pair, const char *name);

// The module's index of an IR axis (Flatten.start_dim, ChannelSplit.dim,
// Concat.dim): non-negative axes move up by one past the batch axis.
py::object module_axis(py::handle dim);

using Converter = py::object (*)(Call &c, py::handle node);

// Standard layers (convert_layers.cpp).
py::object convert_identity(Call &c, py::handle node);
py::object convert_dense(Call &c, py::handle node);
py::object convert_conv1d(Call &c, py::handle node);
py::object convert_conv2d(Call &c, py::handle node);
py::object convert_flatten(Call &c, py::handle node);
py::object convert_max_pool2d(Call &c, py::handle node);
py::object convert_avg_pool2d(Call &c, py::handle node);
py::object convert_upsample(Call &c, py::handle node);
py::object convert_relu(Call &c, py::handle node);
py::object convert_sigmoid(Call &c, py::handle node);
py::object convert_tanh(Call &c, py::handle node);
py::object convert_softmax(Call &c, py::handle node);
py::object convert_gelu(Call &c, py::handle node);
py::object convert_elu(Call &c, py::handle node);
py::object convert_prelu(Call &c, py::handle node);
py::object convert_batch_norm1d(Call &c, py::handle node);
py::object convert_batch_norm2d(Call &c, py::handle node);
py::object convert_layer_norm(Call &c, py::handle node);
py::object convert_dropout(Call &c, py::handle node);

// Bridge modules (convert_bridge.cpp).
py::object convert_sep_conv2d(Call &c, py::handle node);
py::object convert_skip(Call &c, py::handle node);
py::object convert_channel_split(Call &c, py::handle node);
py::object convert_concat(Call &c, py::handle node);
py::object convert_lif(Call &c, py::handle node);
py::object convert_sghost_conv(Call &c, py::handle node);
py::object convert_sghost_encoder_lite(Call &c, py::handle node);
py::object convert_ghost_basic_block1(Call &c, py::handle node);
py::object convert_ghost_basic_block2(Call &c, py::handle node);
py::object convert_sd_detect(Call &c, py::handle node);
py::object convert_dfl_decode(Call &c, py::handle node);
py::object convert_dist2bbox(Call &c, py::handle node);
py::object convert_nms(Call &c, py::handle node);

}  // namespace import_detail
}  // namespace graph_import
