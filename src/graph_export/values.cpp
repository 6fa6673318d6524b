// The values the conversions read from modules: to_array, _to_int1d and the
// quantization metadata reader; plus the array and port helpers that the
// conversion files share.
#include "graph_export/module.hpp"

namespace graph_export {

// --- shared C++ helpers -----------------------------------------------------------

py::object to_numpy(Call &c, py::handle tensor) {
    // detach comes first because numpy() refuses a tensor that requires grad, and cpu because it
    // reads only host memory. The array can share memory with a CPU tensor, so it is not a private
    // copy.
    py::object detached = nrt::call_method(tensor, c.name("detach"));
    py::object host = nrt::call_method(detached, c.name("cpu"));
    return nrt::call_method(host, c.name("numpy"));
}

// For the key "input" and the shape (3, 32, 32) the result is {"input": np.array((3, 32, 32))}:
// the array holds the sizes themselves, not data of that shape.
py::object port_dict(Call &c, const char *key, py::handle shape) {
    py::object array = c.global("np").attr(c.name("array"))(shape);
    py::dict result;
    nrt::set_item(result, c.name(key), array);
    return std::move(result);
}

namespace {

// --- to_array -------------------------------------------------------------------------

py::object to_array(Call &c) {
    // val is an owned reference because a tensor is replaced by its array two lines down; size is
    // only passed on and stays a handle.
    py::object val = py::reinterpret_borrow<py::object>(c[0]);
    py::handle size = c[1];
    if (nrt::is_instance(val, c.global("torch").attr(c.name("Tensor")))) val = to_numpy(c, val);
    py::object np = c.global("np");
    py::object atleast_1d = np.attr(c.name("atleast_1d"));
    py::object asarray = np.attr(c.name("asarray"));
    py::object float32 = np.attr(c.name("float32"));
    // asarray may return the input's own memory when it is float32 already. Both exits below
    // create a new array, so the caller can change the result without touching the module's
    // weights.
    py::object converted = nrt::call(asarray, {val}, {{c.name("dtype"), float32}});
    py::object arr = nrt::call(atleast_1d, {converted});
    py::object count = arr.attr(c.name("size"));
    // np is read again below: a module global is looked up where it is named, and arr.size or == may rebind it.
    if (nrt::compare_truth(count, 1, Py_EQ)) {
        np = c.global("np");
        py::object full = np.attr(c.name("full"));
        // item() turns the single element into a Python number whatever the number of axes, so
        // shape (1, 1) works like a scalar: 2.0 with size 4 gives four times 2.0.
        py::object value = arr.attr(c.name("item"))();
        float32 = np.attr(c.name("float32"));
        return nrt::call(full, {size, value}, {{c.name("dtype"), float32}});
    }
    np = c.global("np");
    // Reached for several elements and for none; the shape is kept and size plays no part.
    return arr.attr(c.name("astype"))(np.attr(c.name("float32")));
}

const nrt::FunctionSpec kToArray{
    "to_array",
    "Return ``val`` as a new float32 NumPy array.\n\n"
    "A tensor is detached and moved to the CPU first. A single value is\n"
    "repeated ``size`` times into a 1-D array; several values keep their own\n"
    "shape.",
    {{"val", Kind::Any, false, "Any"}, {"size", Kind::Int, false, "int"}},
    "np.ndarray", to_array};

// --- _to_int1d -------------------------------------------------------------------------

// isinstance(value, (list, tuple))
bool is_list_or_tuple(py::handle value) { return py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value); }

py::object to_int1d(Call &c) {
    py::handle val = c[0];
    // The tests run from the plainest form to the most general, and the default is returned
    // without conversion.
    if (val.is_none()) return py::reinterpret_borrow<py::object>(c[1]);
    if (py::isinstance<py::int_>(val)) return nrt::int_of(val);
    // Only the first entry counts: (2, 1) gives 2. An empty sequence fails the length test, so
    // item 0 is not read from it here.
    if (is_list_or_tuple(val) && nrt::length(val) > 0) return nrt::int_of(nrt::item(val, 0));
    PyObject *tolist = nullptr;
    if (nrt::lookup_attr(val.ptr(), c.name("tolist").ptr(), &tolist)) {
        py::object method = py::reinterpret_steal<py::object>(tolist);
        py::object result = method();
        // tolist gives a list for an array with axes and a bare number for a zero-dimensional one,
        // hence the two returns.
        if (is_list_or_tuple(result)) return nrt::int_of(nrt::item(result, 0));
        return nrt::int_of(result);
    }
    return nrt::int_of(val);
}

const nrt::FunctionSpec kToInt1d{
    "_to_int1d",
    "Return a 1-D size (stride, padding, dilation) as a plain int.\n\n"
    "None gives ``default``; a sequence or an array gives its first element.",
    {{"val", Kind::Any, false, "Any"}, {"default", Kind::Int, false, "int", 1}},
    "int", to_int1d};

// --- _extract_ir_metadata -----------------------------------------------------------

// The `_norlet_` attribute when it is true, else its `_kzv_` form as read.
py::object source_pair(Call &c, py::handle m, const char *primary, const char *fallback) {
    // The choice goes by truth, not by presence: a primary of 0 or an empty string also gives way
    // to the fallback. The fallback is returned untested, so the result can be false without being
    // None, and the is_none tests in extract_ir_metadata then count it as set.
    nrt::ModuleState &state = c.state();
    py::object value = nrt::module_attr_or_none(state, m, nrt::intern(state, primary));
    if (nrt::truth(value)) return value;
    return nrt::module_attr_or_none(state, m, nrt::intern(state, fallback));
}

// str(dtype) without the "torch." prefixes.
py::object dtype_text(Call &c, py::handle dtype) {
    // str(torch.qint8) is "torch.qint8" and becomes "qint8". Text without the prefix passes
    // through unchanged.
    py::str text(dtype);
    return text.attr(c.name("replace"))(py::str("torch."), py::str(""));
}

// Sources are tried in falling priority, and each later one fills only entries that are still
// None. The order of the blocks is therefore the precedence; moving the qconfig block up would let
// it override the precision attributes.
py::object extract_ir_metadata(Call &c) {
    py::handle m = c[0];
    py::object weight_t = source_pair(c, m, "_norlet_weight_t", "_kzv_weight_t");
    py::object bias_t = source_pair(c, m, "_norlet_bias_t", "_kzv_bias_t");
    py::object accum_t = source_pair(c, m, "_norlet_accum_t", "_kzv_accum_t");
    py::object result_t = source_pair(c, m, "_norlet_result_t", "_kzv_result_t");
    py::object reuse = source_pair(c, m, "_norlet_reuse_factor", "_kzv_reuse_factor");
    py::object precision = source_pair(c, m, "_norlet_precision", "_kzv_precision");
    py::object bits = source_pair(c, m, "_norlet_accumulator_bits", "_kzv_accumulator_bits");
    // Precision stands in for weights and biases, not for the accumulator or the result. With
    // precision "int8" and a weight type of "int4", the weight keeps "int4" and the bias becomes
    // "int8". The accumulator type comes from the bits instead: 16 gives "int16".
    if (nrt::truth(precision) && weight_t.is_none()) weight_t = precision;
    if (nrt::truth(precision) && bias_t.is_none()) bias_t = precision;
    // f"int{bits}": format() of the value, as an f-string writes it.
    if (!bits.is_none() && accum_t.is_none()) accum_t = py::str("int{}").format(bits);
    // The last source supplies only weight_t and result_t. Bias and accumulator types are not read
    // from it and stay None if nothing above set them.
    py::object qconfig = nrt::module_attr_or_none(c.state(), m, c.name("qconfig").ptr());
    if (!qconfig.is_none()) {
        if (weight_t.is_none()) {
            py::object weight = nrt::getattr(qconfig, c.name("weight"));
            if (!weight.is_none()) {
                // A weight setting without a dtype is not an error; weight_t just stays None.
                py::object dtype = nrt::module_attr_or_none(c.state(), weight, c.name("dtype").ptr());
                if (!dtype.is_none()) weight_t = dtype_text(c, dtype);
            }
        }
        // The activation setting describes what the module puts out, so its dtype goes to
        // result_t, under the same rule as the weight: an attribute found earlier wins.
        if (result_t.is_none()) {
            py::object activation = nrt::getattr(qconfig, c.name("activation"));
            if (!activation.is_none()) {
                py::object dtype = nrt::module_attr_or_none(c.state(), activation, c.name("dtype").ptr());
                if (!dtype.is_none()) result_t = dtype_text(c, dtype);
            }
        }
    }
    // All five keys are written even when their value is None, so a reader can index them without
    // testing for presence. The reuse factor has no second source beyond its attribute pair.
    py::dict result;
    result[c.name("weight_t")] = weight_t;
    result[c.name("bias_t")] = bias_t;
    result[c.name("accum_t")] = accum_t;
    result[c.name("result_t")] = result_t;
    result[c.name("reuse_factor")] = reuse;
    return std::move(result);
}

const nrt::FunctionSpec kExtractIrMetadata{
    "_extract_ir_metadata",
    "Return the quantization metadata of module ``m`` for its IR node.\n\n"
    "The keys ``weight_t``, ``bias_t``, ``accum_t``, ``result_t`` and\n"
    "``reuse_factor`` come from the ``_norlet_`` attributes of the module (or\n"
    "their older ``_kzv_`` forms), then from its precision and accumulator\n"
    "bits, then from its ``qconfig``; missing entries are None.",
    {{"m", Kind::Any, false, "nn.Module"}},
    "Dict[str, Any]", extract_ir_metadata};

}  // namespace

// make_function receives the address of each spec, which works because the specs are
// namespace-scope constants that outlive this call. The names bound here are the module globals
// under which Python code finds the helpers.
void define_values(PyObject *module) {
    nrt::set_global(module, "to_array", nrt::make_function(module, &kToArray, "to_array"));
    nrt::set_global(module, "_to_int1d", nrt::make_function(module, &kToInt1d, "_to_int1d"));
    nrt::set_global(module, "_extract_ir_metadata",
                    nrt::make_function(module, &kExtractIrMetadata, "_extract_ir_metadata"));
}

}  // namespace graph_export
