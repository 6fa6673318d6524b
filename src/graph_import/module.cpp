// Start-up of norlet.bridge.graph_import: library bindings, then every class
// and function in load order.
#include "graph_import/module.hpp"

#include <iterator>

namespace graph_import {

namespace {

const char *const kModuleDoc =
    "Import of NORLET IR graphs into PyTorch.\n"
    "\n"
    "Executable PyTorch modules for the IR node types that PyTorch has no layer\n"
    "for (LIF neurons, merge markers, channel split, separable and ghost\n"
    "convolutions, the detection head, box decoders and non-maximum\n"
    "suppression).\n";

// The module's own builtins (ImportValues), resolved once at load: the module
// globals hold none of their names yet, so each lookup reaches the builtins.
void bind_builtins(PyObject *module) {
    nrt::module_values<ImportValues>(nrt::state_of(module)).sum.set(nrt::module_global(module, "sum"));
}

// `from typing import Any, Callable, ...`: one import call for the whole
// name list, then each name bound in order.
void import_typing_names(PyObject *module) {
    static const char *const kNames[] = {"Any", "Callable", "Dict", "List", "Optional", "Tuple", "Union"};
    nrt::bind_names(module, "typing", kNames, std::size(kNames), 0);
}

void exec_module(PyObject *module) {
    bind_builtins(module);
    import_typing_names(module);
    nrt::set_global(module, "np", nrt::import_module(module, "numpy"));
    nrt::set_global(module, "torch", nrt::import_module(module, "torch"));
    nrt::set_global(module, "nn", nrt::import_module(module, "torch.nn"));
    nrt::set_global(module, "F", nrt::import_module(module, "torch.nn.functional"));
    nrt::set_global(module, "ir", nrt::import_from(module, "norlet", "ir", 0));
    nrt::set_global(module, "to_tuple", nrt::import_from(module, "utils", "to_tuple", 1));

    define_to_2tuple_int(module);
    // nn.Module is first needed as the base of the first class; reading it
    // earlier would fail a broken nn before _to_2tuple_int is bound.
    nrt::remember_module_class(nrt::state_of(module), module_base(module));
    define_channel_split(module);
    define_concat(module);
    define_sghost_conv(module);
    define_sghost_encoder_lite(module);
    define_ghost_basic_block1(module);
    define_ghost_basic_block2(module);
    define_sd_detect(module);
    define_dfl_decode(module);
    define_dist2bbox(module);
    define_nms(module);
    define_skip(module);
    define_sepconv2d(module);
    define_spike_function(module);
    define_lif(module);
    define_import_functions(module);

    // __test__ = {key: graph_import.__doc__} for doctest; its key is the module's documented public key, kept as it is.
    py::dict tests;
    py::object doc = nrt::getattr(nrt::module_global(module, "graph_import"), py::str("__doc__"));
    nrt::set_item(tests, py::str("graph_import (line 1071)"), doc);
    nrt::set_global(module, "__test__", tests);
}

const nrt::ModuleSpec kSpec{"norlet.bridge.graph_import", kModuleDoc, exec_module,
                            nrt::make_module_values<ImportValues>};

}  // namespace

py::object module_base(PyObject *module) {
    return nrt::getattr(nrt::module_global(module, "nn"), py::str("Module"));
}

void define_module_class(PyObject *module, const char *name, const char *doc, const nrt::FunctionSpec *init,
                         const nrt::FunctionSpec *forward, const nrt::FunctionSpec *helper) {
    nrt::ClassBuilder cls(module, name, py::make_tuple(module_base(module)), doc);
    cls.method(init);
    cls.method(forward);
    if (helper) cls.static_method(helper);
    nrt::set_global(module, name, cls.build());
}

}  // namespace graph_import

NRT_MODULE_INIT(graph_import, graph_import::kSpec)
