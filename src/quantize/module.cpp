// Start-up of norlet.bridge.quantize: library bindings, the configuration
// record, the precision table and every function, in load order.
#include "quantize/module.hpp"

#include <iterator>

namespace quantize {

namespace {

// Fills the module's namespace when it is loaded: names from dataclasses and typing, then numpy
// and torch, then what the definers bind. kSpec ties the module name, this docstring and
// exec_module together for the init macro. Function bodies look up names such as nn and
// _compute_scale_zp in that namespace at call time, so they find whatever is bound there at that
// moment.
const char *const kModuleDoc =
    "Mixed-precision quantization of PyTorch models for fixed-point hardware.\n"
    "\n"
    "``quantize`` fake-quantizes weights and biases in place (post-training),\n"
    "``quantize_aware_training`` adds fake-quantization hooks to module outputs,\n"
    "and ``get_precision_map`` reports the precision given to each module. The\n"
    "exporter reads the results as ``_norlet_precision`` and\n"
    "``_norlet_accumulator_bits`` on the modules.\n";

void exec_module(PyObject *module) {
    static const char *const kDataclasses[] = {"dataclass", "field"};
    static const char *const kTyping[] = {"Any", "Callable", "Dict", "List", "Optional", "Tuple"};
    nrt::bind_names(module, "dataclasses", kDataclasses, std::size(kDataclasses), 0);
    nrt::bind_names(module, "typing", kTyping, std::size(kTyping), 0);
    // A failed import throws here and ends the load before the definers have run.
    nrt::set_global(module, "np", nrt::import_module(module, "numpy"));
    nrt::set_global(module, "torch", nrt::import_module(module, "torch"));
    py::object nn = nrt::import_module(module, "torch.nn");
    nrt::set_global(module, "nn", nn);
    // The state learns the Module class before the definers run, so it is in place before their
    // functions can be called.
    nrt::remember_module_class(nrt::state_of(module), nrt::getattr(nn, py::str("Module")));

    define_config(module);
    define_arithmetic(module);
    define_calibration(module);
    define_entry(module);
    define_qat(module);
    define_precision_map(module);
}

const nrt::ModuleSpec kSpec{"norlet.bridge.quantize", kModuleDoc, exec_module};

}  // namespace

}  // namespace quantize

NRT_MODULE_INIT(quantize, quantize::kSpec)
