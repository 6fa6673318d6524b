// Shared declarations of the graph_import extension module.
#pragma once

#include "runtime/runtime.hpp"

#include <tuple>

namespace graph_import {

using nrt::Call;
using nrt::Kind;
using nrt::Param;
using nrt::has_attr;
using nrt::item;

// Each definer builds its class or function from the module globals as they
// are at that moment and binds it in the module; the module's exec step calls
// them in load order.
void define_to_2tuple_int(PyObject *module);
void define_channel_split(PyObject *module);
void define_concat(PyObject *module);
void define_sghost_conv(PyObject *module);
void define_sghost_encoder_lite(PyObject *module);
void define_ghost_basic_block1(PyObject *module);
void define_ghost_basic_block2(PyObject *module);
void define_sd_detect(PyObject *module);
void define_dfl_decode(PyObject *module);
void define_dist2bbox(PyObject *module);
void define_nms(PyObject *module);
void define_skip(PyObject *module);
void define_sepconv2d(PyObject *module);
void define_spike_function(PyObject *module);
void define_lif(PyObject *module);
void define_import_functions(PyObject *module);

// `a != b` and `a == b` as an if statement takes them.
inline bool differs(py::handle a, py::handle b) { return nrt::compare_truth(a, b, Py_NE); }
inline bool differs(py::handle a, long b) { return nrt::compare_truth(a, b, Py_NE); }
inline bool equals(py::handle a, long b) { return nrt::compare_truth(a, b, Py_EQ); }

// The base class nn.Module, read through the module global `nn` now.
py::object module_base(PyObject *module);

}  // namespace graph_import
