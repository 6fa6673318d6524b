// Shared pieces of NORLETExporter._convert_module: the per-call frame, the
// conversions that its first-match table (convert_module.cpp) names, and what
// several of them use.
#pragma once

#include "graph_export/module.hpp"

namespace graph_export {
namespace export_detail {

struct Frame {
    Call &c;
    py::handle self;
    py::handle m;
    py::handle in_shape;   // exact tuple
    py::handle out_shape;  // exact tuple
    py::object in_type;    // {"input": np.array(in_shape)}
    py::object out_type;   // {"output": np.array(out_shape)}
    py::object out_size;   // features count

    py::handle name(const char *literal) const { return c.name(literal); }
    // m.<name>, read now.
    py::object m_attr(const char *literal) const { return c.self_attr(m, literal); }
    // ir.<name>, both looked up now.
    py::object ir_class(const char *literal) const { return nrt::getattr(c.global("ir"), c.name(literal)); }
    py::object array(py::handle tensor) const { return to_numpy(c, tensor); }
    // The node call with the two port keywords appended.
    py::object build(py::handle cls, nrt::Arguments &kw) const {
        kw.keyword(name("input_type"), in_type).keyword(name("output_type"), out_type);
        return kw.call(cls);
    }
};

// IR axis of a module axis counted with the batch axis (Concat.dim,
// ChannelSplit.dim, Flatten.start_dim): non-negative, without the batch axis.
py::object ir_axis(const Frame &f, py::handle dim);

// int(np.prod(shape))
py::object prod_int(const Frame &f, py::handle shape);

using Converter = py::object (*)(const Frame &f);

// Standard layers (convert_layers.cpp).
py::object convert_dense(const Frame &f);
py::object convert_conv1d(const Frame &f);
py::object convert_conv2d(const Frame &f);
py::object convert_flatten(const Frame &f);
py::object convert_max_pool2d(const Frame &f);
py::object convert_avg_pool2d(const Frame &f);
py::object convert_identity(const Frame &f);
py::object convert_relu(const Frame &f);
py::object convert_leaky_relu(const Frame &f);
py::object convert_sigmoid(const Frame &f);
py::object convert_tanh(const Frame &f);
py::object convert_softmax(const Frame &f);
py::object convert_gelu(const Frame &f);
py::object convert_elu(const Frame &f);
py::object convert_prelu(const Frame &f);
py::object convert_batch_norm1d(const Frame &f);
py::object convert_batch_norm2d(const Frame &f);
py::object convert_layer_norm(const Frame &f);
py::object convert_dropout(const Frame &f);
py::object convert_upsample(const Frame &f);

// Bridge modules and the snnTorch Leaky neuron (convert_bridge.cpp).
py::object convert_lif(const Frame &f);
py::object convert_skip(const Frame &f);
py::object convert_concat(const Frame &f);
py::object convert_channel_split(const Frame &f);
py::object convert_sep_conv2d(const Frame &f);
py::object convert_sghost_conv(const Frame &f);
py::object convert_sghost_encoder_lite(const Frame &f);
py::object convert_ghost_basic_block1(const Frame &f);
py::object convert_ghost_basic_block2(const Frame &f);
py::object convert_sd_detect(const Frame &f);
py::object convert_dfl_decode(const Frame &f);
py::object convert_dist2bbox(const Frame &f);
py::object convert_leaky(const Frame &f);

}  // namespace export_detail
}  // namespace graph_export
