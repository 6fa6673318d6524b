// The value helpers of the conversions: to_array and _to_int1d, and the
// tensor-to-array conversion that every weight goes through.
#include "graph_export/module.hpp"

namespace graph_export {

py::object to_numpy(Call &c, py::handle tensor) {
    py::object detached = nrt::call_method(tensor, c.name("detach"));
    py::object host = nrt::call_method(detached, c.name("cpu"));
    return nrt::call_method(host, c.name("numpy"));
}

namespace {

// --- to_array -------------------------------------------------------------------------

py::object to_array(Call &c) {
    py::object val = py::reinterpret_borrow<py::object>(c[0]);
    py::handle size = c[1];
    if (nrt::is_instance(val, c.global("torch").attr(c.name("Tensor")))) val = to_numpy(c, val);
    py::object np = c.global("np");
    py::object atleast_1d = np.attr(c.name("atleast_1d"));
    py::object asarray = np.attr(c.name("asarray"));
    py::object float32 = np.attr(c.name("float32"));
    py::object converted = nrt::call(asarray, {val}, {{c.name("dtype"), float32}});
    py::object arr = nrt::call(atleast_1d, {converted});
    py::object count = arr.attr(c.name("size"));
    // np is read again below: a module global is looked up where it is named, and arr.size or == may rebind it.
    if (nrt::compare_truth(count, 1, Py_EQ)) {
        np = c.global("np");
        py::object full = np.attr(c.name("full"));
        py::object value = arr.attr(c.name("item"))();
        float32 = np.attr(c.name("float32"));
        return nrt::call(full, {size, value}, {{c.name("dtype"), float32}});
    }
    np = c.global("np");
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
    if (val.is_none()) return py::reinterpret_borrow<py::object>(c[1]);
    if (py::isinstance<py::int_>(val)) return nrt::int_of(val);
    if (is_list_or_tuple(val) && nrt::length(val) > 0) return nrt::int_of(nrt::item(val, 0));
    PyObject *tolist = nullptr;
    if (nrt::lookup_attr(val.ptr(), c.name("tolist").ptr(), &tolist)) {
        py::object method = py::reinterpret_steal<py::object>(tolist);
        py::object result = method();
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

}  // namespace

void define_value_helpers(PyObject *module) {
    nrt::set_global(module, "to_array", nrt::make_function(module, &kToArray, "to_array"));
    nrt::set_global(module, "_to_int1d", nrt::make_function(module, &kToInt1d, "_to_int1d"));
}

}  // namespace graph_export
