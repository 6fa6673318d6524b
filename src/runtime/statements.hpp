// Python statements whose semantics a body needs: with, try/except/finally,
// and the exception "being handled" meanwhile.
#pragma once

#include "runtime/errors.hpp"

#include <functional>

namespace nrt {

struct ModuleState;

// The pending exception, taken out of the interpreter and normalised with its
// traceback attached.
struct PendingError {
    py::object type, value, traceback;
    static PendingError fetch();
    bool matches(PyObject *exception_type) const;
    // Sets it pending again and throws python_error.
    [[noreturn]] void restore();
};

// Makes an exception the one being handled while the object lives, as an
// except or finally clause does: errors raised meanwhile get it as __context__.
class Handling {
public:
    explicit Handling(const PendingError &p);
    ~Handling();
    Handling(const Handling &) = delete;
    Handling &operator=(const Handling &) = delete;

private:
    py::object saved_;
};

// Runs fn, turning any C++ exception into a pending Python error; false when
// one is pending.
template <class Fn>
bool run_catching(Fn &&fn) {
    try {
        fn();
        return true;
    } catch (...) {
        set_error_from_current_exception();
        return false;
    }
}

// try:
//     body()
// except <exception_type> as e:
//     handler(e)        # runs while e is being handled
// An exception of another type leaves unchanged.
void try_except(const std::function<void()> &body, PyObject *exception_type,
                const std::function<void(const PendingError &)> &handler);

// try:
//     body()
// finally:
//     cleanup()         # after an error, runs while it is being handled
void try_finally(const std::function<void()> &body, const std::function<void()> &cleanup);

// `with manager: body()`, as the statement runs it.
void with_block(ModuleState &state, py::handle manager, const std::function<void()> &body);

// for item in iterable: body(item)    (each item released before the next is fetched)
void for_each(py::handle iterable, const std::function<void(py::handle)> &body);

}  // namespace nrt
