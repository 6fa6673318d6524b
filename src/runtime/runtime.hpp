// The runtime layer shared by the three extension modules.
//
// pybind11 gives us object handles, calls and error translation; what it
// cannot give is functions that look like Python functions (signature,
// annotations, defaults that can be changed, method binding), the argument
// kinds our modules declare, classes assembled the way a class statement
// assembles them, and multi-phase module start-up with per-module state.
// This layer provides exactly that on the CPython C API, and it is the one
// place that speaks the C API: the modules write Python's expressions and
// statements through ops.hpp and statements.hpp.
#pragma once

#include "runtime/classes.hpp"
#include "runtime/errors.hpp"
#include "runtime/function.hpp"
#include "runtime/imports.hpp"
#include "runtime/module.hpp"
#include "runtime/ops.hpp"
#include "runtime/statements.hpp"
