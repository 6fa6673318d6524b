// The leaky integrate-and-fire neuron (LIFModule) and its surrogate-gradient
// spike nonlinearity (SpikeFunction).
//
// LIFModule.forward and both SpikeFunction methods run once per neuron layer
// and time step, so they call the runtime's operations, which go straight to
// the interpreter (no argument tuples or keyword dicts are built); each one is
// exactly the Python operator or call it stands for, in the order Python
// would evaluate the expression.
#include "graph_import/module.hpp"

#include <iterator>
#include <utility>

namespace graph_import {

namespace {

// --- SpikeFunction ---------------------------------------------------------------

constexpr nrt::Param kSpikeForwardParams[] = {
    {"ctx", Kind::Any, false, "Any"},
    {"mem", Kind::Any, false, "torch.Tensor"},
    {"threshold", Kind::Any, false, "torch.Tensor"},
    {"slope", Kind::Float, false, "float", 25.0}};

// slope arrives as a float: the declared kind has converted it already.
py::object spike_forward(Call &c) {
    constexpr size_t kCtx = nrt::position(kSpikeForwardParams, "ctx");
    constexpr size_t kMem = nrt::position(kSpikeForwardParams, "mem");
    constexpr size_t kThreshold = nrt::position(kSpikeForwardParams, "threshold");
    constexpr size_t kSlope = nrt::position(kSpikeForwardParams, "slope");
    py::handle ctx = c[kCtx], mem = c[kMem], threshold = c[kThreshold], slope = c[kSlope];
    nrt::call_method(ctx, c.name("save_for_backward"), {mem, threshold});
    nrt::setattr(ctx, c.name("slope"), slope);
    py::object fired = nrt::compare(mem, threshold, Py_GE);
    return nrt::call_method(fired, c.name("float"));
}

constexpr nrt::Param kSpikeBackwardParams[] = {
    {"ctx", Kind::Any, false, "Any"}, {"grad_output", Kind::Any, false, "torch.Tensor"}};

// grad = (grad_output * slope) * torch.exp((-slope) * torch.abs(mem - threshold))
py::object spike_backward(Call &c) {
    constexpr size_t kCtx = nrt::position(kSpikeBackwardParams, "ctx");
    constexpr size_t kGradOutput = nrt::position(kSpikeBackwardParams, "grad_output");
    py::handle ctx = c[kCtx], grad_output = c[kGradOutput];
    py::object saved = nrt::getattr(ctx, c.name("saved_tensors"));
    auto [mem, threshold] = nrt::unpack_pair(saved);
    py::object slope = nrt::getattr(ctx, c.name("slope"));
    py::object scaled = nrt::multiply(grad_output, slope);
    py::object exp = nrt::getattr(c.global("torch"), c.name("exp"));
    py::object neg_slope = nrt::negative(slope);
    py::object abs = nrt::getattr(c.global("torch"), c.name("abs"));
    // One local for the chain, so each intermediate is freed once consumed.
    py::object t = nrt::subtract(mem, threshold);
    t = nrt::call(abs, {t});
    t = nrt::multiply(neg_slope, t);
    t = nrt::call(exp, {t});
    py::object grad = nrt::multiply(scaled, t);
    return py::make_tuple(grad, py::none(), py::none());
}

const nrt::FunctionSpec kSpikeForward{
    "forward",
    "Spikes where ``mem >= threshold`` (1.0, equality fires), 0.0 elsewhere, as float32.\n\n"
    "Saves ``(mem, threshold)`` and the float ``slope`` on ``ctx`` for the backward pass.",
    kSpikeForwardParams, "torch.Tensor", spike_forward};

const nrt::FunctionSpec kSpikeBackward{
    "backward",
    "Surrogate gradient ``grad_output * slope * exp(-slope * |mem - threshold|)`` for ``mem``;\n"
    "None for ``threshold`` and ``slope``.",
    kSpikeBackwardParams, "Tuple[torch.Tensor, None, None]", spike_backward};

// --- LIFModule --------------------------------------------------------------------

// `t[0:1] if t.numel() > 1 and (t == t[0]).all() else t`: a parameter that is
// the same for every feature is kept as one element.
py::object collapse(Call &c, py::object t) {
    py::object numel = nrt::call_method(t, c.name("numel"));
    if (!nrt::compare_truth(numel, 1, Py_GT)) return t;
    py::object first = nrt::item(t, 0);
    py::object equal = nrt::compare(t, first, Py_EQ);
    if (!nrt::truth(nrt::call_method(equal, c.name("all")))) return t;
    return nrt::item(t, nrt::slice(py::int_(0), py::int_(1)));
}

constexpr nrt::Param kLifInitParams[] = {
    {"self"},
    {"tau", Kind::Any, false, "np.ndarray"},
    {"r", Kind::Any, false, "np.ndarray"},
    {"v_leak", Kind::Any, false, "np.ndarray"},
    {"v_threshold", Kind::Any, false, "np.ndarray"}};

py::object lif_init(Call &c) {
    constexpr size_t kSelf = nrt::position(kLifInitParams, "self");
    constexpr size_t kTau = nrt::position(kLifInitParams, "tau");
    constexpr size_t kR = nrt::position(kLifInitParams, "r");
    constexpr size_t kVLeak = nrt::position(kLifInitParams, "v_leak");
    constexpr size_t kVThreshold = nrt::position(kLifInitParams, "v_threshold");
    // The four parameters in order, each with the buffer it becomes.
    static const std::pair<size_t, const char *> kBuffers[] = {
        {kTau, "tau"}, {kR, "r"}, {kVLeak, "v_leak"}, {kVThreshold, "v_threshold"}};
    py::handle self = c[kSelf];
    nrt::call_method(nrt::super_of(c, self), c.name("__init__"));
    // Every conversion happens before any collapse, and both before the
    // first buffer is registered. astype always copies, so no buffer shares
    // memory with the caller's array.
    py::object tensors[std::size(kBuffers)];
    for (size_t i = 0; i < std::size(kBuffers); ++i)
        tensors[i] = float32_tensor(c, c[kBuffers[i].first], Float32::Copy);
    for (py::object &t : tensors) t = collapse(c, std::move(t));
    py::handle register_name = c.name("register_buffer");
    for (size_t i = 0; i < std::size(kBuffers); ++i)
        nrt::call_method(self, register_name, {c.name(kBuffers[i].second), tensors[i]});
    // self.register_buffer("beta", 1.0 - 1.0 / self.tau), on the registered buffer.
    py::object register_buffer = nrt::getattr(self, register_name);
    py::object one = py::float_(1.0);
    py::object tau = c.self_attr(self, "tau");
    py::object inverse = nrt::true_divide(one, tau);
    nrt::call(register_buffer, {c.name("beta"), nrt::subtract(one, inverse)});
    return py::none();
}

constexpr nrt::Param kLifForwardParams[] = {
    {"self"},
    {"x", Kind::Any, false, "torch.Tensor"},
    {"mem", Kind::Any, false, "Optional[torch.Tensor]", nrt::None}};

py::object lif_forward(Call &c) {
    constexpr size_t kSelf = nrt::position(kLifForwardParams, "self");
    constexpr size_t kX = nrt::position(kLifForwardParams, "x");
    constexpr size_t kMem = nrt::position(kLifForwardParams, "mem");
    py::handle self = c[kSelf], x = c[kX];
    py::object mem = py::reinterpret_borrow<py::object>(c[kMem]);
    if (mem.is_none()) {
        py::object torch = c.global("torch");
        mem = nrt::call_method(torch, c.name("zeros_like"), {x});
    }
    // mem = self.beta * mem + (1.0 - self.beta) * (self.v_leak + self.r * x)
    // The scopes free each intermediate as soon as Python would: on large
    // inputs, tensors kept alive longer cost fresh allocations.
    {
        py::object decayed = nrt::multiply(c.self_attr(self, "beta"), mem);
        py::object mixed;
        {
            py::object one = py::float_(1.0);
            py::object gain = nrt::subtract(one, c.self_attr(self, "beta"));
            py::object drive;
            {
                py::object v_leak = c.self_attr(self, "v_leak");
                drive = nrt::add(v_leak, nrt::multiply(c.self_attr(self, "r"), x));
            }
            mixed = nrt::multiply(gain, drive);
        }
        mem = nrt::add(decayed, mixed);
    }
    // spk = SpikeFunction.apply(mem, self.v_threshold)
    py::object apply = nrt::getattr(c.global("SpikeFunction"), c.name("apply"));
    py::object threshold = c.self_attr(self, "v_threshold");
    py::object spk = nrt::call(apply, {mem, threshold});
    // mem = mem * (1 - spk): the reset keeps spk attached, so the surrogate
    // gradient also flows through it.
    mem = nrt::multiply(mem, nrt::subtract(py::int_(1), spk));
    return py::make_tuple(spk, mem);
}

const nrt::FunctionSpec kLifInit{"__init__", nullptr, kLifInitParams, nullptr, lif_init};

const nrt::FunctionSpec kLifForward{
    "forward",
    "One time step: returns ``(spk, mem)``.\n\n"
    "``mem`` is the membrane potential returned by the previous step, or None\n"
    "(zeros) at the start of a sequence. The returned ``mem`` is already reset\n"
    "to 0 where the neuron fired and goes into the next step.",
    kLifForwardParams, "Tuple[torch.Tensor, torch.Tensor]", lif_forward};

}  // namespace

void define_lif(PyObject *module) {
    define_module_class(module, "LIFModule",
                        "One Euler step of a leaky integrate-and-fire neuron with zero reset.\n\n"
                        "``mem = beta * mem + (1 - beta) * (v_leak + r * x)`` with\n"
                        "``beta = 1 - 1 / tau``; a spike where ``mem >= v_threshold``, after which\n"
                        "``mem`` is reset to 0. The four parameters are kept as float32 buffers\n"
                        "(copies); one that is the same for every feature is kept as a single\n"
                        "element. ``forward`` returns ``(spk, mem)``; the caller passes ``mem``\n"
                        "into the next step.",
                        &kLifInit, &kLifForward);
}

void define_spike_function(PyObject *module) {
    py::object autograd = nrt::getattr(nrt::module_global(module, "torch"), py::str("autograd"));
    py::object base = nrt::getattr(autograd, py::str("Function"));
    nrt::ClassBuilder cls(module, "SpikeFunction", py::make_tuple(base),
                          "Heaviside spike with an exponential surrogate gradient.\n\n"
                          "Forward: 1.0 where ``mem >= threshold``, else 0.0. Backward: the gradient\n"
                          "for ``mem`` is ``grad_output * slope * exp(-slope * |mem - threshold|)``\n"
                          "(peak ``slope`` at the threshold, not normalised); ``threshold`` and\n"
                          "``slope`` get None. Use ``SpikeFunction.apply(mem, threshold[, slope])``.");
    cls.static_method(&kSpikeForward);
    cls.static_method(&kSpikeBackward);
    nrt::set_global(module, "SpikeFunction", cls.build());
}

}  // namespace graph_import
