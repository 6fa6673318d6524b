// Placeholder until this family is written.
#include "graph_import/graph_import.hpp"
namespace graph_import {
void define_nms(PyObject *) {}
}  // namespace graph_import
