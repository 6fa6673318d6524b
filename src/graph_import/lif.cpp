// Placeholder until this family is written.
#include "graph_import/graph_import.hpp"
namespace graph_import {
void define_spike_function(PyObject *) {}
void define_lif(PyObject *) {}
}  // namespace graph_import
