// Shared declarations of the graph_import extension module.
#pragma once

#include "runtime/runtime.hpp"

#include <cstddef>

namespace graph_import {

using nrt::Call;
using nrt::Kind;
using nrt::Param;

// The module's own values resolved once at load (the runtime keeps super and
// staticmethod): the builtins its bodies call.
struct ImportValues : nrt::ModuleValues {
    nrt::LoadTimeValue sum{this};  // builtins.sum
};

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

// The base class nn.Module, read through the module global `nn` now.
py::object module_base(PyObject *module);
// Binds `name` to a new subclass of nn.Module (read now) with that docstring
// and the methods __init__ and forward, then the static method `helper` when
// one is given.
void define_module_class(PyObject *module, const char *name, const char *doc, const nrt::FunctionSpec *init,
                         const nrt::FunctionSpec *forward, const nrt::FunctionSpec *helper = nullptr);

// --- array reads shared by the bridge modules and the import (bridge_modules/arrays.cpp)

// int(array.shape[i]), with `shape` read afresh.
py::object dim_of(Call &c, py::handle array, Py_ssize_t i);

// Whether a float32 tensor made from an array always owns a new copy, or
// wraps an array that is float32 already (astype's copy=False).
enum class Float32 { Copy, KeepFloat32 };

// torch.from_numpy(array.astype(np.float32)), or
// torch.from_numpy(array.astype(np.float32, copy=False)) for KeepFloat32.
// `array` is `source` itself, or `source.<attribute>` when an attribute is
// named, read after torch.from_numpy as Python evaluates the expression.
py::object float32_tensor(Call &c, py::handle source, Float32 copy, const char *attribute = nullptr);

// self.register_buffer(name, torch.from_numpy(array.astype(np.float32, copy=False))):
// a float32 array is wrapped without a copy, so the buffer shares its storage.
void register_float32_buffer(Call &c, py::handle self, const char *name, py::handle array);

}  // namespace graph_import
