// QuantizationConfig, the precision table and _get_bits.
#include "quantize/module.hpp"

namespace quantize {

namespace {

// Passed to ClassBuilder, which stores it as the class's __doc__. The default values are set in
// define_config and not repeated in the text.
const char *const kConfigDoc =
    "Configuration of post-training quantization and quantization-aware training.\n"
    "\n"
    "Attributes:\n"
    "    default_precision: precision name of every module that\n"
    "        ``per_node_precision`` does not name (a key of ``_PRECISION_BITS``).\n"
    "    per_node_precision: module name (as ``named_modules()`` yields it, the\n"
    "        model itself being \"\") -> precision name; None means no overrides.\n"
    "    accumulator_bits: accumulator width recorded on every module as\n"
    "        ``_norlet_accumulator_bits``.\n"
    "    symmetric: symmetric (signed grid, zero point 0) or asymmetric\n"
    "        (unsigned grid) quantization.\n"
    "    calibration_method: \"percentile\" records quantiles of the outputs\n"
    "        during calibration; any other value records minimum and maximum.\n"
    "    percentile: upper quantile level in percent for percentile\n"
    "        calibration; the lower level is 100 minus it.\n";

constexpr nrt::Param kGetBitsParams[] = {{"precision", Kind::Str, false, "str"}};

// Reads the table from the module global on each call, so an entry added to _PRECISION_BITS at run
// time is accepted at once. For example, "int8" gives 8.
py::object get_bits(Call &c) {
    constexpr size_t kPrecision = nrt::position(kGetBitsParams, "precision");
    py::handle precision = c[kPrecision];
    py::object table = c.global("_PRECISION_BITS");
    // Membership is tested first so that an unknown name reaches the ValueError below instead of a
    // KeyError from the lookup.
    if (nrt::contains(table, precision)) return nrt::item(table, precision);
    // Turned into a list so that the message shows plain names in table order, from 'fp32' to
    // 'int4', and not a dict_keys(...) wrapper.
    py::object names = nrt::list_of(nrt::call_method(table, c.name("keys")));
    nrt::raise(PyExc_ValueError, nrt::format("Unknown precision: {}. Use one of {}", {precision, names}));
}

const nrt::FunctionSpec kGetBits{
    "_get_bits", "Bit width of a precision name from ``_PRECISION_BITS``; ValueError for unknown names.",
    kGetBitsParams, "int", get_bits};

}  // namespace

void define_config(PyObject *module) {
    // @dataclass: the decorator is evaluated before the class statement runs.
    py::object dataclass = nrt::module_global(module, "dataclass");
    // With no bases the metaclass stays plain type.
    nrt::ClassBuilder cls(module, "QuantizationConfig", py::tuple(), kConfigDoc);
    // The dataclass decorator reads the annotations for its fields and the class attributes for
    // their defaults. The order of these calls is therefore the order of the positional
    // constructor arguments: QuantizationConfig("int4", {"fc": "fp32"}) sets default_precision and
    // per_node_precision. A new field placed in the middle would shift existing positional calls.
    cls.annotation("default_precision", "str").attr("default_precision", py::str("int8"));
    // The default is None because dataclass rejects a dict as a field default.
    cls.annotation("per_node_precision", "Optional[Dict[str, str]]").attr("per_node_precision", py::none());
    cls.annotation("accumulator_bits", "int").attr("accumulator_bits", py::int_(16));
    cls.annotation("symmetric", "bool").attr("symmetric", py::bool_(true));
    cls.annotation("calibration_method", "str").attr("calibration_method", py::str("minmax"));
    cls.annotation("percentile", "float").attr("percentile", py::float_(99.99));
    // The decorator needs the finished class with its annotations in place, so build() runs first
    // and the decorated result is what gets bound.
    nrt::set_global(module, "QuantizationConfig", nrt::call(dataclass, {cls.build()}));

    py::dict table;
    // Names of width 32, fp32 and int32, are recorded on modules but not quantized, since the
    // walks stop at at_least_32. The smaller widths go on to quantization, fp16 included.
    const std::pair<const char *, int> entries[] = {{"fp32", 32}, {"fp16", 16}, {"int32", 32},
                                                    {"int16", 16}, {"int8", 8},  {"int4", 4}};
    for (const auto &entry : entries) nrt::set_item(table, py::str(entry.first), py::int_(entry.second));
    nrt::set_global(module, "_PRECISION_BITS", table);

    nrt::set_global(module, "_get_bits", nrt::make_function(module, &kGetBits, "_get_bits"));
}

}  // namespace quantize
