// Classes assembled as a class statement assembles them.
#include "runtime/classes.hpp"

#include "runtime/detail/function_object.hpp"
#include "runtime/detail/module_state.hpp"

#include <stdexcept>

namespace nrt {

namespace {

// One of the builtins the module state resolved at load.
py::handle load_time_builtin(PyObject *value) {
    // Turns a cleared slot into a C++ exception; calling through the null handle would be
    // undefined.
    if (value == nullptr) throw std::logic_error("a load-time builtin read after the module was cleared");
    return value;
}

}  // namespace

// Prepares the namespace in the order of a class statement: metaclass, __prepare__, then
// __module__, __qualname__ and the docstring, before the caller adds members.
ClassBuilder::ClassBuilder(PyObject *module, const char *name, py::tuple bases, const char *doc)
    : module_(module), name_(name), bases_(std::move(bases)) {
    // The metaclass a class statement would pick: the most derived of the bases' types.
    py::object winner = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(&PyType_Type));
    // Keeps the most derived metaclass seen so far. For bases whose types are type and then
    // ABCMeta, the winner moves from type to ABCMeta; a further base of type type leaves it there.
    for (py::handle base : bases_) {
        // Held: __subclasscheck__ may reassign the base's __class__.
        py::object base_meta = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject *>(Py_TYPE(base.ptr())));
        int sub = PyObject_IsSubclass(winner.ptr(), base_meta.ptr());
        // PyObject_IsSubclass returns -1 on error, which the test below would take for true, so
        // the check has to come first.
        check_int(sub);
        if (sub) continue;
        int super_ = PyObject_IsSubclass(base_meta.ptr(), winner.ptr());
        check_int(super_);
        if (super_) {
            winner = py::reinterpret_borrow<py::object>(base_meta);
            continue;
        }
        // Neither metaclass derives from the other, so no single one can serve all the bases.
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of "
                        "the metaclasses of all its bases");
        throw python_error();
    }
    meta_ = winner;
    // __prepare__ may return a mapping that is not a plain dict, so members are added through item
    // assignment only.
    if (py::hasattr(meta_, "__prepare__")) ns_ = meta_.attr("__prepare__")(name_, bases_);
    else ns_ = py::dict();
    ns_[py::str("__module__")] = py::reinterpret_steal<py::object>(check(PyObject_GetAttrString(module, "__name__")));
    ns_[py::str("__qualname__")] = py::str(name_);
    if (doc) ns_[py::str("__doc__")] = py::str(doc);
}

ClassBuilder &ClassBuilder::annotation(const char *name, const char *hint) {
    // Created on first use, so a class without annotations gets no __annotations__ entry. Later
    // calls fill the same dictionary, which the namespace already holds.
    if (!annotations_) {
        annotations_ = py::dict();
        ns_[py::str("__annotations__")] = annotations_;
    }
    annotations_[py::str(name)] = py::str(hint);
    return *this;
}

ClassBuilder &ClassBuilder::attr(const char *name, py::handle value) {
    ns_[py::str(name)] = value;
    return *this;
}

ClassBuilder &ClassBuilder::method(const FunctionSpec *spec) {
    py::object fn = make_function(module_, spec, name_ + "." + spec->name);
    // Remembered because the class does not exist yet; build() links the function to it
    // afterwards.
    functions_.push_back(fn);
    ns_[py::str(spec->name)] = fn;
    return *this;
}

ClassBuilder &ClassBuilder::static_method(const FunctionSpec *spec) {
    py::handle staticmethod_builtin = load_time_builtin(state_of(module_).builtin_staticmethod);
    py::object fn = make_function(module_, spec, name_ + "." + spec->name);
    // The bare function is kept, not the staticmethod wrapper, since build() sets the defining
    // class on the function object.
    functions_.push_back(fn);
    ns_[py::str(spec->name)] = staticmethod_builtin(fn);
    return *this;
}

// Calls the metaclass with name, bases and namespace, then gives every method its defining class.
// super_of depends on that second step.
py::object ClassBuilder::build() {
    py::object cls = meta_(py::str(name_), bases_, ns_);
    for (py::object &fn : functions_) set_defining_class(fn.ptr(), cls.ptr());
    return cls;
}

py::object super_of(Call &call, py::handle self) {
    return load_time_builtin(call.state().builtin_super)(call.defining_class(), self);
}

}  // namespace nrt
