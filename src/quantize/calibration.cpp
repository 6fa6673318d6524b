// _collect_statistics: per-module activation ranges from calibration passes.
#include "quantize/module.hpp"

#include <vector>

namespace quantize {

namespace {

// float(value) as a C double.
double host_float(py::handle value) { return nrt::as_double(nrt::float_of(value)); }

// float(torch.quantile(flat.float(), level)), the level computed by `level_of`
// after flat.float() as the call expression evaluates its arguments.
template <class Level>
double quantile(Call &c, py::handle flat, Level &&level_of) {
    // Fetched before flat.float() runs, because a Python call evaluates the function expression
    // before its arguments.
    py::object fn = nrt::getattr(c.global("torch"), c.name("quantile"));
    py::object values = nrt::call_method(flat, c.name("float"));
    py::object level = level_of();
    return host_float(nrt::call(fn, {values, level}));
}

// hook(module, inp, out), closure (name, stats, config).
constexpr nrt::Param kStatsHookParams[] = {
    {"module", Kind::Any, false, "nn.Module"}, {"inp", Kind::Tuple, false, "Tuple[Any, ...]"},
    {"out", Kind::Any, false, "Any"}};
// make_hook fills the slots and stats_hook reads them through the same three positions, so the
// order here can change without touching either body.
constexpr const char *kStatsHookClosure[] = {"name", "stats", "config"};  // as make_hook builds it
constexpr size_t kHookName = nrt::position(kStatsHookClosure, "name");
constexpr size_t kHookStats = nrt::position(kStatsHookClosure, "stats");
constexpr size_t kHookConfig = nrt::position(kStatsHookClosure, "config");

// Runs after the forward pass of one submodule and folds the range of that output into
// stats[name]. With minimum and maximum, outputs spanning [-1, 2] and then [-3, 1] leave min -3
// and max 2. Each path returns None, which tells PyTorch to keep the module's output as it is.
py::object stats_hook(Call &c) {
    constexpr size_t kOut = nrt::position(kStatsHookParams, "out");
    py::handle name = c.closure(kHookName);
    py::handle stats = c.closure(kHookStats);
    py::handle config = c.closure(kHookConfig);
    py::object o = forward_hooks::first_output(c[kOut]);
    if (o.is_none()) return py::none();
    // Outputs that are not tensors leave no entry, so a submodule can be missing from the result
    // even though it ran.
    if (!nrt::is_instance(o, nrt::getattr(c.global("torch"), c.name("Tensor")))) return py::none();
    // The measurements are bookkeeping only, so autograd must not record them.
    nrt::with_block(c.state(), no_grad(c), [&] {
        double low, high;
        // Read from the config on every call, as is the percentile below; a config changed between
        // two passes applies from the next output on.
        py::object method = nrt::getattr(config, c.name("calibration_method"));
        if (nrt::compare_truth(method, c.name("percentile"), Py_EQ)) {
            py::object flat = nrt::call_method(o, c.name("flatten"));
            py::int_ hundred(100);
            // The lower level mirrors the upper one: with percentile 99.99 it is (100 - 99.99) /
            // 100, about 0.0001, while the upper is 99.99 / 100 = 0.9999. The arithmetic uses
            // Python objects, so percentile may be an int or a float.
            low = quantile(c, flat, [&] {
                py::object p = nrt::getattr(config, c.name("percentile"));
                return nrt::true_divide(nrt::subtract(hundred, p), hundred);
            });
            high = quantile(c, flat, [&] {
                py::object p = nrt::getattr(config, c.name("percentile"));
                return nrt::true_divide(p, hundred);
            });
        } else {
            low = host_float(nrt::call_method(o, c.name("min")));
            high = host_float(nrt::call_method(o, c.name("max")));
        }
        py::handle key_min = c.name("min"), key_max = c.name("max");
        py::float_ low_value(low), high_value(high);
        // The first output seen under this name has nothing to be compared with, so its range is
        // stored as it is.
        if (!nrt::contains(stats, name)) {
            py::dict fresh;
            nrt::set_item(fresh, key_min, low_value);
            nrt::set_item(fresh, key_max, high_value);
            nrt::set_item(stats, name, fresh);
            // Leaves only the lambda; the hook still goes on to return None.
            return;
        }
        // Read afresh for each comparison, with the interpreter's operators:
        // a caller holding the returned dictionary may have changed it.
        auto entry = [&] { return nrt::item(stats, name); };
        auto stored = [&](py::handle key) { return nrt::item(entry(), key); };
        // Both comparisons are strict, so an equal value writes nothing, and a later NaN compares
        // false and leaves the stored bound alone. In percentile mode this merges the quantiles of
        // single outputs: upper quantiles of 4.0 and 5.0 from two passes give max 5.0, not the
        // quantile of both outputs taken together.
        if (nrt::compare_truth(low_value, stored(key_min), Py_LT)) nrt::set_item(entry(), key_min, low_value);
        if (nrt::compare_truth(high_value, stored(key_max), Py_GT)) nrt::set_item(entry(), key_max, high_value);
    });
    return py::none();
}

const nrt::FunctionSpec kStatsHook{"hook", nullptr, kStatsHookParams, "None", stats_hook};

// make_hook(name), closure (stats, config).
constexpr nrt::Param kMakeHookParams[] = {{"name", Kind::Str, false, "str"}};
constexpr const char *kMakeHookClosure[] = {"stats", "config"};  // as _collect_statistics builds it
constexpr size_t kMakeHookStats = nrt::position(kMakeHookClosure, "stats");
constexpr size_t kMakeHookConfig = nrt::position(kMakeHookClosure, "config");

// Called once per submodule so that each hook carries its own name, while stats and config are
// handed on from this function's own closure. That is how all hooks of one calibration write into
// one dictionary.
py::object make_hook(Call &c) {
    constexpr size_t kName = nrt::position(kMakeHookParams, "name");
    py::tuple closure = nrt::closure_values(kStatsHookClosure, {{kHookName, c[kName]},
                                                                {kHookStats, c.closure(kMakeHookStats)},
                                                                {kHookConfig, c.closure(kMakeHookConfig)}});
    // The qualified name follows Python's pattern for nested functions, so the hook shows up in a
    // repr as if it were defined inside make_hook.
    return nrt::make_function(c.module(), &kStatsHook, "_collect_statistics.<locals>.make_hook.<locals>.hook",
                              closure);
}

const nrt::FunctionSpec kMakeHook{"make_hook", nullptr, kMakeHookParams, "Callable", make_hook};

constexpr nrt::Param kCollectStatisticsParams[] = {
    {"model", Kind::Any, false, "nn.Module"},
    {"calibration_data", Kind::List, true, "Optional[List[torch.Tensor]]"},
    {"config", Kind::Any, false, "QuantizationConfig"}};

// Registers one hook per named submodule, runs the inputs through the model so that the hooks fill
// stats, then removes the hooks and returns stats. The model outputs themselves are dropped.
py::object collect_statistics(Call &c) {
    constexpr size_t kModel = nrt::position(kCollectStatisticsParams, "model");
    constexpr size_t kCalibrationData = nrt::position(kCollectStatisticsParams, "calibration_data");
    constexpr size_t kConfig = nrt::position(kCollectStatisticsParams, "config");
    py::handle model = c[kModel];
    py::handle data = c[kCalibrationData];
    py::handle config = c[kConfig];
    // Has to exist before the factory is made, because the factory's closure carries it to the
    // hooks.
    py::dict stats;
    std::vector<py::object> handles;
    py::object factory =
        nrt::make_function(c.module(), &kMakeHook, "_collect_statistics.<locals>.make_hook",
                           nrt::closure_values(kMakeHookClosure, {{kMakeHookStats, stats}, {kMakeHookConfig, config}}));
    for_each_named_module(c, model, [&](py::handle name, py::handle module) {
        // named_modules() yields the model itself under the empty name; it gets no hook, so only
        // submodules appear in the result.
        if (nrt::compare_truth(name, c.name(""), Py_EQ)) return;
        py::object hook = nrt::call(factory, {name});
        // The handle returned by the registration is the means of removing the hook again, so it
        // is kept for the cleanup step.
        handles.push_back(nrt::call_method(module, c.name("register_forward_hook"), {hook}));
    });
    // A failed calibration must not leave hooks recording into a dictionary
    // that nobody will see; the error itself leaves as raised.
    nrt::try_finally(
        [&] {
            // Without data the model is neither switched to eval mode nor run. The return leaves
            // only this lambda, so the hooks are still removed and the result is an empty
            // dictionary.
            if (data.is_none()) return;
            // Evaluation mode keeps dropout from distorting the ranges and batch normalization
            // from updating its running statistics. The model is still in this mode when the
            // function returns.
            nrt::call_method(model, c.name("eval"));
            nrt::with_block(c.state(), no_grad(c), [&] {
                // for x in calibration_data: indexed as a list iterator does,
                // so the length is read afresh and each item held for its pass.
                for (Py_ssize_t i = 0; i < nrt::length(data); ++i) {
                    py::object x = nrt::item(data, i);
                    nrt::call(model, {x});
                }
            });
        },
        [&] {
            for (const py::object &handle : handles) nrt::call_method(handle, c.name("remove"));
        });
    return std::move(stats);
}

const nrt::FunctionSpec kCollectStatistics{
    "_collect_statistics",
    "Run the calibration inputs through the model and return, per submodule name,\n"
    "the merged minimum and maximum (or percentile quantiles) of its outputs.",
    kCollectStatisticsParams, "Dict[str, Dict[str, float]]", collect_statistics};

}  // namespace

// quantize_model finds the function through this global name at call time, so the string must
// match the one used there.
void define_calibration(PyObject *module) {
    nrt::set_global(module, "_collect_statistics",
                    nrt::make_function(module, &kCollectStatistics, "_collect_statistics"));
}

}  // namespace quantize
