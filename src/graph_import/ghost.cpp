// Placeholder until this family is written.
#include "graph_import/graph_import.hpp"
namespace graph_import {
void define_to_2tuple_int(PyObject *) {}
void define_sghost_conv(PyObject *) {}
void define_sghost_encoder_lite(PyObject *) {}
void define_ghost_basic_block1(PyObject *) {}
void define_ghost_basic_block2(PyObject *) {}
}  // namespace graph_import
