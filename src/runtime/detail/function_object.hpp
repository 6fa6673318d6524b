// Layout of the function object, shared by the runtime's own sources.
#pragma once

#include "runtime/function.hpp"

namespace nrt {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
    PyObject *name;
    PyObject *qualname;
    PyObject *module_name;
    PyObject *doc;
    PyObject *annotations;
    PyObject *defaults;
    PyObject *kwdefaults;
    PyObject *dict;
    PyObject *globals;
    PyObject *closure;
    PyObject *defining_class;
    PyObject *owner;  // the module whose state the body uses
    PyObject *type_params;  // __type_params__ (3.12 on); nullptr: ()
    PyObject *weakreflist;
    std::vector<PyObject *> param_names;  // interned, owned
};

void set_defining_class(PyObject *function, PyObject *cls);
py::object lookup_global(PyObject *globals, PyObject *name);

}  // namespace nrt
