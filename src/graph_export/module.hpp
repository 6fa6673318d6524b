// Shared declarations of the graph_export extension module.
#pragma once

#include "runtime/runtime.hpp"

#include <utility>
#include <vector>

namespace graph_export {

using nrt::Call;
using nrt::Kind;

// Definers called by the exec step in load order; each binds its names in the module.
void define_bridge_types(PyObject *module);  // _get_bridge_types
void define_values(PyObject *module);        // to_array, _to_int1d, _extract_ir_metadata
void define_exporter(PyObject *module);      // NORLETExporter
void define_entry(PyObject *module);         // graph_export

// Methods of NORLETExporter defined beside the class.
extern const nrt::FunctionSpec kCaptureShapes;        // shape_capture.cpp
extern const nrt::FunctionSpec kExportGraphExecutor;  // roads.cpp
extern const nrt::FunctionSpec kExportSequential;     // roads.cpp

// Body of NORLETExporter._convert_module.
py::object convert_module(Call &c);

// tuple(value.shape[1:])
py::object shape_without_batch(Call &c, py::handle value);

// --- small helpers shared by the conversion files ---------------------------

inline py::object get_attr(py::handle obj, py::handle name) { return nrt::steal(PyObject_GetAttr(obj.ptr(), name.ptr())); }

// getattr(obj, name) that reports a missing attribute (AttributeError) by
// returning 0 instead of raising; 1 when found (new reference in *result).
using nrt::lookup_attr;

// An import statement of this module: builtins.__import__(name, globals(),
// None, fromlist, level), so that a replaced __import__ is honoured as the
// interpreter honours it. `fromlist` may be None.
using nrt::import_statement;

// hasattr(obj, name): only AttributeError counts as absence.
using nrt::has_attr;

inline bool is_instance(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    nrt::check_int(r);
    return r != 0;
}

inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    nrt::check_int(r);
    return r != 0;
}

// Rich comparison returning a C bool (a > b and friends on Python objects).
inline bool compare(py::handle a, py::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    nrt::check_int(r);
    return r != 0;
}

// tensor.detach().cpu().numpy()
py::object to_numpy(Call &c, py::handle tensor);

// {key: np.array(shape)}
py::object port_dict(Call &c, const char *key, py::handle shape);

// `a, b, ... = value` with Python's messages for a wrong count.
using nrt::unpack;

// Keyword-only call of an IR class, keywords kept in the order added.
class Kwargs {
public:
    Kwargs &add(py::handle name, py::object value) {
        names_.push_back(py::reinterpret_borrow<py::object>(name));
        values_.push_back(std::move(value));
        return *this;
    }
    // Adds a keyword that may repeat an earlier one (the metadata entries):
    // such a repeat fails as a call with a repeated keyword fails.
    void add_checked(py::handle callable, py::handle name, py::object value);
    py::object call(py::handle callable) const;

private:
    std::vector<py::object> names_;
    std::vector<py::object> values_;
};

}  // namespace graph_export
