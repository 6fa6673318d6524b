// Import statements, through builtins.__import__ as the interpreter runs them.
#pragma once

#include "runtime/errors.hpp"

#include <cstddef>
#include <vector>

namespace nrt {

// __import__(name, <module globals>, locals, fromlist, level). `at_load` is
// true for the imports of a module's start-up (module level: the locals are
// the globals) and false for imports made inside a function at call time.
py::object import_statement(PyObject *module, const char *name, py::handle fromlist, int level, bool at_load);
// `import a.b as x`: the (sub)module a.b.
py::object import_module(PyObject *module, const char *dotted, bool at_load = true);
// `from package import a, b, ...` (level 0) or `from .package import ...`
// (level 1, relative to the module's own package): one import, then each name.
std::vector<py::object> import_names(PyObject *module, const char *package, const char *const *names, size_t count,
                                     int level, bool at_load = true);
py::object import_from(PyObject *module, const char *package, const char *name, int level, bool at_load = true);
// The module-level statement `from package import a, b, ...`: binds each name
// in the module as it is found.
void bind_names(PyObject *module, const char *package, const char *const *names, size_t count, int level);

}  // namespace nrt
