// Placeholder until this family is written.
#include "graph_import/graph_import.hpp"
namespace graph_import {
void define_sepconv2d(PyObject *) {}
}  // namespace graph_import
