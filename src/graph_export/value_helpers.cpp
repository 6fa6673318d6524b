// The value helpers of the conversions: to_array and _to_int1d, and the
// tensor-to-array conversion that every weight goes through.
#include "graph_export/module.hpp"

namespace graph_export {

// detach comes first because torch refuses numpy() on a tensor that requires grad, and cpu comes
// before numpy because NumPy reads host memory only. The dtype is kept and the memory may be
// shared with the tensor, so a float32 copy is left to the caller.
py::object to_numpy(Call &c, py::handle tensor) {
    py::object detached = nrt::call_method(tensor, c.name("detach"));
    py::object host = nrt::call_method(detached, c.name("cpu"));
    return nrt::call_method(host, c.name("numpy"));
}

namespace {

// --- to_array -------------------------------------------------------------------------

// np.<name>, the module global np looked up now: each time the Python form
// names it, since any call before may rebind it.
py::object np_attr(Call &c, const char *name) { return nrt::getattr(c.global("np"), c.name(name)); }

constexpr nrt::Param kToArrayParams[] = {{"val", Kind::Any, false, "Any"}, {"size", Kind::Int, false, "int"}};

// The element count decides the shape. A scalar or a one-element value, such as 0.5 with size 3,
// becomes [0.5, 0.5, 0.5]; a (2, 3) array stays (2, 3) and size goes unused. An empty array has
// count 0 and so keeps its shape too.
py::object to_array(Call &c) {
    constexpr size_t kVal = nrt::position(kToArrayParams, "val");
    constexpr size_t kSize = nrt::position(kToArrayParams, "size");
    py::object val = py::reinterpret_borrow<py::object>(c[kVal]);
    py::handle size = c[kSize];
    if (nrt::is_instance(val, nrt::getattr(c.global("torch"), c.name("Tensor")))) val = to_numpy(c, val);
    // np.atleast_1d(np.asarray(val, dtype=np.float32)), one lookup of np for the three names.
    py::object np = c.global("np");
    py::object atleast_1d = nrt::getattr(np, c.name("atleast_1d"));
    py::object asarray = nrt::getattr(np, c.name("asarray"));
    py::object float32 = nrt::getattr(np, c.name("float32"));
    py::object converted = nrt::call(asarray, {val}, {{c.name("dtype"), float32}});
    py::object arr = nrt::call(atleast_1d, {converted});
    py::object count = nrt::getattr(arr, c.name("size"));
    if (nrt::compare_truth(count, 1, Py_EQ)) {
        // np.full(size, arr.item(), dtype=np.float32)
        py::object full = np_attr(c, "full");
        // item() works for one element in any number of dimensions, so shape (1, 1) is handled
        // like (1,).
        py::object value = nrt::call_method(arr, c.name("item"));
        float32 = np_attr(c, "float32");
        return nrt::call(full, {size, value}, {{c.name("dtype"), float32}});
    }
    // arr.astype(np.float32)
    py::object astype = nrt::getattr(arr, c.name("astype"));
    float32 = np_attr(c, "float32");
    // asarray may hand back the caller's own array when it is float32 already; astype copies by
    // default, so the result shares no memory with the input.
    return nrt::call(astype, {float32});
}

}  // namespace

const nrt::FunctionSpec kToArray{
    "to_array",
    "Return ``val`` as a new float32 NumPy array.\n\n"
    "A tensor is detached and moved to the CPU first. A single value is\n"
    "repeated ``size`` times into a 1-D array; several values keep their own\n"
    "shape.",
    kToArrayParams, "np.ndarray", to_array};

namespace {

// --- _to_int1d -------------------------------------------------------------------------

// isinstance(value, (list, tuple))
bool is_list_or_tuple(py::handle value) {
    return nrt::is_instance(value, nrt::Builtin::List) || nrt::is_instance(value, nrt::Builtin::Tuple);
}

constexpr nrt::Param kToInt1dParams[] = {{"val", Kind::Any, false, "Any"}, {"default", Kind::Int, false, "int", 1}};

// The first matching case wins. (2, 2) gives 2 and a NumPy array [3, 1] gives 3: elements after
// the first are ignored, not compared.
py::object to_int1d(Call &c) {
    constexpr size_t kVal = nrt::position(kToInt1dParams, "val");
    constexpr size_t kDefault = nrt::position(kToInt1dParams, "default");
    py::handle val = c[kVal];
    if (val.is_none()) return py::reinterpret_borrow<py::object>(c[kDefault]);
    if (nrt::is_instance(val, nrt::Builtin::Int)) return nrt::int_of(val);
    // The length test keeps item 0 from being read on an empty sequence, which falls through to
    // the last int_of and fails there with Python's own error.
    if (is_list_or_tuple(val) && nrt::length(val) > 0) return nrt::int_of(nrt::item(val, 0));
    // val.tolist, read once when present.
    PyObject *tolist = nullptr;
    if (nrt::lookup_attr(val.ptr(), c.name("tolist").ptr(), &tolist)) {
        py::object method = py::reinterpret_steal<py::object>(tolist);
        py::object result = nrt::call(method);
        // tolist() gives a bare scalar for a 0-d array or tensor and a list otherwise, hence the
        // two returns.
        if (is_list_or_tuple(result)) return nrt::int_of(nrt::item(result, 0));
        return nrt::int_of(result);
    }
    return nrt::int_of(val);
}

}  // namespace

const nrt::FunctionSpec kToInt1d{
    "_to_int1d",
    "Return a 1-D size (stride, padding, dilation) as a plain int.\n\n"
    "None gives ``default``; a sequence or an array gives its first element.",
    kToInt1dParams, "int", to_int1d};

}  // namespace graph_export
