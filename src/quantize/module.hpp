// Shared declarations of the quantize extension module.
//
// Bodies reach their arguments and closure values by positions found by name
// in the one list that declares them (c[kConfig], c.closure(kStats)).
#pragma once

#include "forward_hooks/first_output.hpp"
#include "runtime/runtime.hpp"

#include <functional>

namespace quantize {

using nrt::Call;
using nrt::Kind;

// Definers, called by the exec step in load order; each binds its names.
void define_config(PyObject *module);         // QuantizationConfig, _PRECISION_BITS, _get_bits (config.cpp)
void define_arithmetic(PyObject *module);     // _compute_scale_zp, _quantize_tensor (arithmetic.cpp)
void define_calibration(PyObject *module);    // _collect_statistics (calibration.cpp)
void define_entry(PyObject *module);          // quantize (entry.cpp)
void define_qat(PyObject *module);            // quantize_aware_training (qat.cpp)
void define_precision_map(PyObject *module);  // get_precision_map (precision_map.cpp)

// --- grid widths (arithmetic.cpp) -------------------------------------------

// `bits >= 32`, the width at which nothing is quantized, with the
// interpreter's comparison (bits may be any object).
bool at_least_32(py::handle bits);

// --- the module walk (walk.cpp) ---------------------------------------------

// for name, module in model.named_modules(): fn(name, module)
void for_each_named_module(Call &c, py::handle model, const std::function<void(py::handle, py::handle)> &fn);

// `config.per_node_precision or {}`.
py::object per_node_map(Call &c, py::handle config);

// The walk step shared by quantize and quantize_aware_training: picks the
// module's precision, resolves its width and writes the two attributes that
// the exporter reads. Returns the width as _get_bits returned it.
py::object assign_precision(Call &c, py::handle per_node, py::handle config, py::handle name, py::handle module);

// --- shared by the hooks and the weight pass --------------------------------

// torch.no_grad(), looked up now.
inline py::object no_grad(Call &c) { return nrt::call(nrt::getattr(c.global("torch"), c.name("no_grad"))); }

}  // namespace quantize
