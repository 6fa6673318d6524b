// What a forward hook measures of a module's output, shared by the export's
// shape capture and the quantize hooks. Header only: each extension compiles
// it in, neither links the other.
#pragma once

#include "runtime/ops.hpp"

namespace forward_hooks {

// `out[0] if isinstance(out, tuple) else out`: the first element of a tuple
// output (a subclass of tuple, or an object whose __class__ claims tuple,
// too), otherwise the output itself.
inline py::object first_output(py::handle out) {
    if (nrt::is_instance(out, nrt::Builtin::Tuple)) return nrt::item(out, 0);
    return py::reinterpret_borrow<py::object>(out);
}

}  // namespace forward_hooks
