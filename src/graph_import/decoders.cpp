// Placeholder until this family is written.
#include "graph_import/graph_import.hpp"
namespace graph_import {
void define_dfl_decode(PyObject *) {}
void define_dist2bbox(PyObject *) {}
}  // namespace graph_import
