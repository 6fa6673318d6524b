// Shared declarations of the quantize extension module.
#pragma once

#include "runtime/runtime.hpp"

#include <functional>
#include <utility>

namespace quantize {

using nrt::Call;
using nrt::Kind;

// Definers, called by the exec step in load order; each binds its names.
void define_config(PyObject *module);       // QuantizationConfig, _PRECISION_BITS, _get_bits
void define_arithmetic(PyObject *module);   // _compute_scale_zp, _quantize_tensor
void define_calibration(PyObject *module);  // _collect_statistics
void define_entry(PyObject *module);        // quantize
void define_qat(PyObject *module);          // quantize_aware_training
void define_precision_map(PyObject *module);  // get_precision_map

// --- Python statement semantics shared by the bodies (walk.cpp) ---------

// `a, b = item`, with the interpreter's errors for the wrong shape.
using nrt::unpack_pair;

// `with manager: body()`: __enter__/__exit__ looked up on the type, the
// exception handed to __exit__ and re-raised unchanged unless it returns true.
using nrt::with_block;

// getattr(obj, name, None): only AttributeError is absorbed.
inline py::object getattr_or_none(nrt::ModuleState &state, py::handle obj, PyObject *name) {
    return nrt::module_attr_or_none(state, obj, name);
}

// Conversions of parameters that a body converts itself, so that all of a
// function's arguments are checked in parameter order.
// int(value) for any number, with the system-wide argument TypeError otherwise.
py::object int_arg(const char *name, py::handle value);
// The interpreter's real-number conversion (TypeError "must be real number, not X").
double real_arg(py::handle value);
bool truth(py::handle value);

// An exact int as a C integer, saturated far outside every grid width, so
// that huge widths still count as ">= 32" and huge negative ones still fail
// the shift.
long long width_of(py::handle exact_int);
// 1 << n as the interpreter computes it for the small n a grid needs.
long long shift_one(long long n);

// `value >= 32` with the interpreter's comparison (bits may be any object).
bool at_least_32(py::handle value);

// The walk step shared by quantize and quantize_aware_training: picks the
// module's precision, resolves its width and writes the two attributes that
// the exporter reads. Returns the width as _get_bits returned it.
py::object assign_precision(Call &c, py::handle per_node, py::handle config, py::handle name, py::handle module);

// `config.per_node_precision or {}`.
py::object per_node_map(Call &c, py::handle config);

// Calls fn(model.named_modules() item) for every item, in order.
void for_each_named_module(Call &c, py::handle model, const std::function<void(py::handle, py::handle)> &fn);

}  // namespace quantize
