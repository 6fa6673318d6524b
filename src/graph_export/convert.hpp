// The per-call frame of NORLETExporter._convert_module, shared by the files
// that hold its conversion rules.
#pragma once

#include "graph_export/module.hpp"

namespace graph_export {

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
    py::object attr(const char *literal) const { return c.self_attr(m, literal); }
    // ir.<name>, both looked up now.
    py::object ir_class(const char *literal) const { return c.global("ir").attr(c.name(literal)); }
    // hasattr(ir, name)
    bool ir_has(const char *literal) const { return nrt::has_attr(c.global("ir"), c.name(literal)); }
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

// The conversions of the bridge modules, then of the snnTorch Leaky neuron;
// None when none of them takes the module.
py::object convert_bridge(Frame &f);

}  // namespace graph_export
