// _collect_statistics: per-module activation ranges from calibration passes.
#include "quantize/module.hpp"

#include <vector>

namespace quantize {

namespace {

// The output a hook measures: the first element of a tuple output.
py::object first_output(py::handle out) {
    if (PyTuple_Check(out.ptr())) return nrt::steal(PySequence_GetItem(out.ptr(), 0));
    return py::reinterpret_borrow<py::object>(out);
}

double host_float(py::handle value) {
    py::object f = nrt::steal(PyNumber_Float(value.ptr()));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// float(torch.quantile(flat.float(), level)), the level computed by `level_of`
// after flat.float() as the call expression evaluates its arguments.
template <class Level>
double quantile(Call &c, py::handle flat, Level &&level_of) {
    py::object fn = c.global("torch").attr(c.name("quantile"));
    py::object values = nrt::steal(PyObject_CallMethodNoArgs(flat.ptr(), c.name("float").ptr()));
    py::object level = level_of();
    return host_float(nrt::steal(PyObject_CallFunctionObjArgs(fn.ptr(), values.ptr(), level.ptr(), nullptr)));
}

// hook(module, inp, out), closure (name, stats, config).
py::object stats_hook(Call &c) {
    py::handle name = c.closure(0);
    py::handle stats = c.closure(1);
    py::handle config = c.closure(2);
    py::object o = first_output(c[2]);
    if (o.is_none()) return py::none();
    py::object tensor_type = c.global("torch").attr(c.name("Tensor"));
    int is_tensor = PyObject_IsInstance(o.ptr(), tensor_type.ptr());
    nrt::check_int(is_tensor);
    if (!is_tensor) return py::none();
    py::object no_grad = nrt::steal(PyObject_CallNoArgs(c.global("torch").attr(c.name("no_grad")).ptr()));
    with_block(c.state(), no_grad, [&] {
        double low, high;
        py::object method = config.attr(c.name("calibration_method"));
        int percentile = PyObject_RichCompareBool(method.ptr(), c.name("percentile").ptr(), Py_EQ);
        nrt::check_int(percentile);
        if (percentile) {
            py::object flat = nrt::steal(PyObject_CallMethodNoArgs(o.ptr(), c.name("flatten").ptr()));
            py::int_ hundred(100);
            low = quantile(c, flat, [&] {
                py::object p = config.attr(c.name("percentile"));
                py::object rest = nrt::steal(PyNumber_Subtract(hundred.ptr(), p.ptr()));
                return nrt::steal(PyNumber_TrueDivide(rest.ptr(), hundred.ptr()));
            });
            high = quantile(c, flat, [&] {
                py::object p = config.attr(c.name("percentile"));
                return nrt::steal(PyNumber_TrueDivide(p.ptr(), hundred.ptr()));
            });
        } else {
            low = host_float(nrt::steal(PyObject_CallMethodNoArgs(o.ptr(), c.name("min").ptr())));
            high = host_float(nrt::steal(PyObject_CallMethodNoArgs(o.ptr(), c.name("max").ptr())));
        }
        py::handle key_min = c.name("min"), key_max = c.name("max");
        py::float_ low_value(low), high_value(high);
        int known = PyDict_Contains(stats.ptr(), name.ptr());
        nrt::check_int(known);
        if (!known) {
            py::dict fresh;
            fresh[key_min] = low_value;
            fresh[key_max] = high_value;
            nrt::check_int(PyDict_SetItem(stats.ptr(), name.ptr(), fresh.ptr()));
            return;
        }
        // Read afresh for each comparison, with the interpreter's operators:
        // a caller holding the returned dictionary may have changed it.
        auto entry = [&] { return nrt::steal(PyObject_GetItem(stats.ptr(), name.ptr())); };
        auto stored = [&](py::handle key) { return nrt::steal(PyObject_GetItem(entry().ptr(), key.ptr())); };
        if (truth(nrt::steal(PyObject_RichCompare(low_value.ptr(), stored(key_min).ptr(), Py_LT))))
            nrt::check_int(PyObject_SetItem(entry().ptr(), key_min.ptr(), low_value.ptr()));
        if (truth(nrt::steal(PyObject_RichCompare(high_value.ptr(), stored(key_max).ptr(), Py_GT))))
            nrt::check_int(PyObject_SetItem(entry().ptr(), key_max.ptr(), high_value.ptr()));
    });
    return py::none();
}

const nrt::FunctionSpec kStatsHook{
    "hook", nullptr,
    {{"module", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
     {"out", Kind::Any, false, "Any"}},
    "None", stats_hook};

// make_hook(name), closure (stats, config).
py::object make_hook(Call &c) {
    return nrt::make_function(c.module(), &kStatsHook, "_collect_statistics.<locals>.make_hook.<locals>.hook",
                              py::make_tuple(c[0], c.closure(0), c.closure(1)));
}

const nrt::FunctionSpec kMakeHook{"make_hook", nullptr, {{"name", Kind::Str, false, "str"}}, "Callable", make_hook};

void remove_hooks(Call &c, const std::vector<py::object> &handles) {
    for (const py::object &handle : handles)
        nrt::steal(PyObject_CallMethodNoArgs(handle.ptr(), c.name("remove").ptr()));
}

py::object collect_statistics(Call &c) {
    py::handle model = c[0];
    py::handle data = c[1];
    py::handle config = c[2];
    py::dict stats;
    std::vector<py::object> handles;
    py::object factory = nrt::make_function(c.module(), &kMakeHook, "_collect_statistics.<locals>.make_hook",
                                            py::make_tuple(stats, config));
    py::handle empty = c.name("");
    for_each_named_module(c, model, [&](py::handle name, py::handle module) {
        int is_root = PyObject_RichCompareBool(name.ptr(), empty.ptr(), Py_EQ);
        nrt::check_int(is_root);
        if (is_root) return;
        py::object hook = nrt::steal(PyObject_CallOneArg(factory.ptr(), name.ptr()));
        handles.push_back(
            nrt::steal(PyObject_CallMethodOneArg(module.ptr(), c.name("register_forward_hook").ptr(), hook.ptr())));
    });
    if (!data.is_none()) {
        try {
            nrt::steal(PyObject_CallMethodNoArgs(model.ptr(), c.name("eval").ptr()));
            py::object no_grad = nrt::steal(PyObject_CallNoArgs(c.global("torch").attr(c.name("no_grad")).ptr()));
            with_block(c.state(), no_grad, [&] {
                // Indexed as a list iterator does, so the length is read afresh.
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(data.ptr()); ++i) {
                    py::object x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(data.ptr(), i));
                    nrt::steal(PyObject_CallOneArg(model.ptr(), x.ptr()));
                }
            });
        } catch (...) {
            // A failed calibration must not leave hooks recording into a
            // dictionary that nobody will see; the error itself leaves as raised.
            nrt::set_error_from_current_exception();
            py::error_already_set error;
            remove_hooks(c, handles);
            throw error;
        }
    }
    remove_hooks(c, handles);
    return std::move(stats);
}

const nrt::FunctionSpec kCollectStatistics{
    "_collect_statistics",
    "Run the calibration inputs through the model and return, per submodule name,\n"
    "the merged minimum and maximum (or percentile quantiles) of its outputs.",
    {{"model", Kind::Any, false, "nn.Module"},
     {"calibration_data", Kind::List, true, "Optional[List[torch.Tensor]]"},
     {"config", Kind::Any, false, "QuantizationConfig"}},
    "Dict[str, Dict[str, float]]", collect_statistics};

}  // namespace

void define_calibration(PyObject *module) {
    nrt::set_global(module, "_collect_statistics",
                    nrt::make_function(module, &kCollectStatistics, "_collect_statistics"));
}

}  // namespace quantize
