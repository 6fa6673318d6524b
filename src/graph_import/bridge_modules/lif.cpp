// The leaky integrate-and-fire neuron (LIFModule) and its surrogate-gradient
// spike nonlinearity (SpikeFunction).
//
// LIFModule.forward and both SpikeFunction methods run once per neuron layer
// and time step, so they use the C API number protocol directly; every
// PyNumber_* call below is exactly the Python operator it stands for, in the
// order Python would evaluate the expression.
#include "graph_import/module.hpp"

namespace graph_import {

namespace {

py::object multiply(py::handle a, py::handle b) { return nrt::steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
py::object add(py::handle a, py::handle b) { return nrt::steal(PyNumber_Add(a.ptr(), b.ptr())); }
py::object subtract(py::handle a, py::handle b) { return nrt::steal(PyNumber_Subtract(a.ptr(), b.ptr())); }

bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    nrt::check_int(result);
    return result != 0;
}

// self.<name>(args...) through the method-call protocol, as `self.name(...)`
// in Python (no bound method is made when the attribute is a plain method).
template <typename... Args>
py::object call_method(py::handle name, py::handle self, Args... args) {
    PyObject *stack[] = {self.ptr(), py::handle(args).ptr()...};
    return nrt::steal(PyObject_VectorcallMethod(name.ptr(), stack,
                                                (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object call1(py::handle fn, py::handle arg) { return nrt::steal(PyObject_CallOneArg(fn.ptr(), arg.ptr())); }

// --- SpikeFunction ---------------------------------------------------------------

// slope arrives as a float: the declared kind has converted it already.
py::object spike_forward(Call &c) {
    py::handle ctx = c[0], mem = c[1], threshold = c[2], slope = c[3];
    call_method(c.name("save_for_backward"), ctx, mem, threshold);
    nrt::check_int(PyObject_SetAttr(ctx.ptr(), c.name("slope").ptr(), slope.ptr()));
    py::object fired = nrt::steal(PyObject_RichCompare(mem.ptr(), threshold.ptr(), Py_GE));
    return call_method(c.name("float"), fired);
}

// grad = (grad_output * slope) * torch.exp((-slope) * torch.abs(mem - threshold))
py::object spike_backward(Call &c) {
    py::handle ctx = c[0], grad_output = c[1];
    py::object saved = nrt::steal(PyObject_GetAttr(ctx.ptr(), c.name("saved_tensors").ptr()));
    auto [mem, threshold] = nrt::unpack_pair(saved);
    py::object slope = nrt::steal(PyObject_GetAttr(ctx.ptr(), c.name("slope").ptr()));
    py::object scaled = multiply(grad_output, slope);
    py::object exp = c.global("torch").attr(c.name("exp"));
    py::object neg_slope = nrt::steal(PyNumber_Negative(slope.ptr()));
    py::object abs = c.global("torch").attr(c.name("abs"));
    // One local for the chain, so each intermediate is freed once consumed.
    py::object t = subtract(mem, threshold);
    t = call1(abs, t);
    t = multiply(neg_slope, t);
    t = call1(exp, t);
    py::object grad = multiply(scaled, t);
    return py::make_tuple(grad, py::none(), py::none());
}

const nrt::FunctionSpec kSpikeForward{
    "forward",
    "Spikes where ``mem >= threshold`` (1.0, equality fires), 0.0 elsewhere, as float32.\n\n"
    "Saves ``(mem, threshold)`` and the float ``slope`` on ``ctx`` for the backward pass.",
    {{"ctx", Kind::Any, false, "Any"},
     {"mem", Kind::Any, false, "torch.Tensor"},
     {"threshold", Kind::Any, false, "torch.Tensor"},
     {"slope", Kind::Float, false, "float", 25.0}},
    "torch.Tensor", spike_forward};

const nrt::FunctionSpec kSpikeBackward{
    "backward",
    "Surrogate gradient ``grad_output * slope * exp(-slope * |mem - threshold|)`` for ``mem``;\n"
    "None for ``threshold`` and ``slope``.",
    {{"ctx", Kind::Any, false, "Any"}, {"grad_output", Kind::Any, false, "torch.Tensor"}},
    "Tuple[torch.Tensor, None, None]", spike_backward};

// --- LIFModule --------------------------------------------------------------------

// torch.from_numpy(array.astype(np.float32)): astype always copies, so the
// buffer never shares memory with the caller's array.
py::object float32_copy(Call &c, py::handle array) {
    py::object from_numpy = c.global("torch").attr(c.name("from_numpy"));
    py::object astype = array.attr(c.name("astype"));
    py::object as_float32 = call1(astype, c.global("np").attr(c.name("float32")));
    return call1(from_numpy, as_float32);
}

// `t[0:1] if t.numel() > 1 and (t == t[0]).all() else t`: a parameter that is
// the same for every feature is kept as one element.
py::object collapse(Call &c, py::object t) {
    py::object numel = call_method(c.name("numel"), t);
    py::object one = nrt::steal(PyLong_FromLong(1));
    if (!truth(nrt::steal(PyObject_RichCompare(numel.ptr(), one.ptr(), Py_GT)))) return t;
    py::object zero = nrt::steal(PyLong_FromLong(0));
    py::object first = nrt::steal(PyObject_GetItem(t.ptr(), zero.ptr()));
    py::object equal = nrt::steal(PyObject_RichCompare(t.ptr(), first.ptr(), Py_EQ));
    if (!truth(call_method(c.name("all"), equal))) return t;
    py::object head = nrt::steal(PySlice_New(zero.ptr(), one.ptr(), nullptr));
    return nrt::steal(PyObject_GetItem(t.ptr(), head.ptr()));
}

py::object lif_init(Call &c) {
    py::handle self = c[0];
    nrt::super_of(c, self).attr("__init__")();
    // Every conversion happens before any collapse, and both before the
    // first buffer is registered.
    static const char *const kNames[] = {"tau", "r", "v_leak", "v_threshold"};
    py::object tensors[4];
    for (int i = 0; i < 4; ++i) tensors[i] = float32_copy(c, c[1 + i]);
    for (int i = 0; i < 4; ++i) tensors[i] = collapse(c, std::move(tensors[i]));
    py::handle register_name = c.name("register_buffer");
    for (int i = 0; i < 4; ++i) call_method(register_name, self, c.name(kNames[i]), tensors[i]);
    // self.register_buffer("beta", 1.0 - 1.0 / self.tau), on the registered buffer.
    py::object register_buffer = self.attr(register_name);
    py::object one = nrt::steal(PyFloat_FromDouble(1.0));
    py::object tau = c.self_attr(self, "tau");
    py::object inverse = nrt::steal(PyNumber_TrueDivide(one.ptr(), tau.ptr()));
    register_buffer(c.name("beta"), subtract(one, inverse));
    return py::none();
}

py::object lif_forward(Call &c) {
    py::handle self = c[0], x = c[1];
    py::object mem = py::reinterpret_borrow<py::object>(c[2]);
    if (mem.is_none()) {
        py::object torch = c.global("torch");
        mem = call_method(c.name("zeros_like"), torch, x);
    }
    // mem = self.beta * mem + (1.0 - self.beta) * (self.v_leak + self.r * x)
    // The scopes free each intermediate as soon as Python would: on large
    // inputs, tensors kept alive longer cost fresh allocations.
    {
        py::object decayed = multiply(c.self_attr(self, "beta"), mem);
        py::object mixed;
        {
            py::object one = nrt::steal(PyFloat_FromDouble(1.0));
            py::object gain = subtract(one, c.self_attr(self, "beta"));
            py::object drive;
            {
                py::object v_leak = c.self_attr(self, "v_leak");
                drive = add(v_leak, multiply(c.self_attr(self, "r"), x));
            }
            mixed = multiply(gain, drive);
        }
        mem = add(decayed, mixed);
    }
    // spk = SpikeFunction.apply(mem, self.v_threshold)
    py::object apply = c.global("SpikeFunction").attr(c.name("apply"));
    py::object threshold = c.self_attr(self, "v_threshold");
    PyObject *apply_args[] = {mem.ptr(), threshold.ptr()};
    py::object spk = nrt::steal(PyObject_Vectorcall(apply.ptr(), apply_args, 2, nullptr));
    // mem = mem * (1 - spk): the reset keeps spk attached, so the surrogate
    // gradient also flows through it.
    py::object int_one = nrt::steal(PyLong_FromLong(1));
    mem = multiply(mem, subtract(int_one, spk));
    return py::make_tuple(spk, mem);
}

const nrt::FunctionSpec kLifInit{
    "__init__", nullptr,
    {{"self"},
     {"tau", Kind::Any, false, "np.ndarray"},
     {"r", Kind::Any, false, "np.ndarray"},
     {"v_leak", Kind::Any, false, "np.ndarray"},
     {"v_threshold", Kind::Any, false, "np.ndarray"}},
    nullptr, lif_init};

const nrt::FunctionSpec kLifForward{
    "forward",
    "One time step: returns ``(spk, mem)``.\n\n"
    "``mem`` is the membrane potential returned by the previous step, or None\n"
    "(zeros) at the start of a sequence. The returned ``mem`` is already reset\n"
    "to 0 where the neuron fired and goes into the next step.",
    {{"self"}, {"x", Kind::Any, false, "torch.Tensor"}, {"mem", Kind::Any, false, "Optional[torch.Tensor]", nrt::None}},
    "Tuple[torch.Tensor, torch.Tensor]", lif_forward};

}  // namespace

void define_spike_function(PyObject *module) {
    py::object base = nrt::module_global(module, "torch").attr("autograd").attr("Function");
    nrt::ClassBuilder cls(module, "SpikeFunction", py::make_tuple(base),
                          "Heaviside spike with an exponential surrogate gradient.\n\n"
                          "Forward: 1.0 where ``mem >= threshold``, else 0.0. Backward: the gradient\n"
                          "for ``mem`` is ``grad_output * slope * exp(-slope * |mem - threshold|)``\n"
                          "(peak ``slope`` at the threshold, not normalised); ``threshold`` and\n"
                          "``slope`` get None. Use ``SpikeFunction.apply(mem, threshold[, slope])``.");
    py::handle staticmethod = nrt::kept(nrt::state_of(module), "staticmethod");
    cls.static_method(&kSpikeForward, staticmethod);
    cls.static_method(&kSpikeBackward, staticmethod);
    nrt::set_global(module, "SpikeFunction", cls.build());
}

void define_lif(PyObject *module) {
    nrt::ClassBuilder cls(module, "LIFModule", py::make_tuple(module_base(module)),
                          "One Euler step of a leaky integrate-and-fire neuron with zero reset.\n\n"
                          "``mem = beta * mem + (1 - beta) * (v_leak + r * x)`` with\n"
                          "``beta = 1 - 1 / tau``; a spike where ``mem >= v_threshold``, after which\n"
                          "``mem`` is reset to 0. The four parameters are kept as float32 buffers\n"
                          "(copies); one that is the same for every feature is kept as a single\n"
                          "element. ``forward`` returns ``(spk, mem)``; the caller passes ``mem``\n"
                          "into the next step.");
    cls.method(&kLifInit);
    cls.method(&kLifForward);
    nrt::set_global(module, "LIFModule", cls.build());
}

}  // namespace graph_import
