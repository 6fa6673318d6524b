// Classes assembled as a class statement would: bases read by the caller at
// that moment, namespace filled in order, then the metaclass called.
#pragma once

#include "runtime/function.hpp"

#include <string>
#include <vector>

namespace nrt {

class ClassBuilder {
public:
    ClassBuilder(PyObject *module, const char *name, py::tuple bases, const char *doc);
    // Class-level annotation, e.g. annotation("_is_multi_output", "bool").
    ClassBuilder &annotation(const char *name, const char *hint);
    ClassBuilder &attr(const char *name, py::handle value);
    ClassBuilder &method(const FunctionSpec *spec);
    // Wrapped with the builtin staticmethod, which the module state resolved at load.
    ClassBuilder &static_method(const FunctionSpec *spec);
    py::object build();

private:
    PyObject *module_;
    std::string name_;
    py::tuple bases_;
    py::object meta_;
    py::object ns_;
    py::object annotations_;
    std::vector<py::object> functions_;
};

// super(<defining class>, self), with the builtin super that the module state resolved at load.
py::object super_of(Call &call, py::handle self);

}  // namespace nrt
