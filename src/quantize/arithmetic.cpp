// Scale and zero point of a value range, and fake quantization of a tensor.
// All scalar arithmetic is IEEE double in the order the interpreter would
// evaluate it, so results match the host's floats bit for bit.
#include "quantize/module.hpp"

#include <cmath>

namespace quantize {

namespace {

constexpr double kFloor = 1e-8;

// An exact int as a C integer, saturated far outside every grid width, so
// that huge widths still count as ">= 32" and huge negative ones still fail
// the shift.
long long width_of(py::handle exact_int) {
    constexpr long kFar = 1L << 40;
    if (nrt::compare_truth(exact_int, kFar, Py_GT)) return kFar;
    if (nrt::compare_truth(exact_int, -kFar, Py_LT)) return -kFar;
    return exact_int.cast<long long>();
}

// 1 << n as the interpreter computes it for the small n a grid needs.
long long shift_one(long long n) {
    if (n < 0) nrt::raise(PyExc_ValueError, "negative shift count");
    return 1LL << n;
}

// float / int as the interpreter divides: ZeroDivisionError for 0.
double divide(double numerator, long long denominator) {
    if (denominator == 0) nrt::raise(PyExc_ZeroDivisionError, "float division by zero");
    return numerator / static_cast<double>(denominator);
}

// round(x) of a float: halves to even, then the int conversion's errors.
double round_half_even(double x) {
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    if (std::isnan(rounded)) nrt::raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(rounded)) nrt::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    return rounded;
}

constexpr nrt::Param kComputeScaleZpParams[] = {
    {"min_val", Kind::Any, false, "float"},
    {"max_val", Kind::Any, false, "float"},
    {"bits", Kind::Any, false, "int"},
    {"symmetric", Kind::Any, false, "bool"}};

py::object compute_scale_zp(Call &c) {
    constexpr size_t kMinVal = nrt::position(kComputeScaleZpParams, "min_val");
    constexpr size_t kMaxVal = nrt::position(kComputeScaleZpParams, "max_val");
    constexpr size_t kBits = nrt::position(kComputeScaleZpParams, "bits");
    constexpr size_t kSymmetric = nrt::position(kComputeScaleZpParams, "symmetric");
    // Converted here, in parameter order, so the bounds' errors come first.
    double min_val = nrt::as_double(c[kMinVal]);
    double max_val = nrt::as_double(c[kMaxVal]);
    long long bits = width_of(nrt::convert_kind("bits", Kind::Int, c[kBits]));
    bool symmetric = nrt::truth(c[kSymmetric]);
    if (bits >= 32) return py::make_tuple(1.0, 0);
    if (symmetric) {
        double abs_max = std::fabs(max_val) > std::fabs(min_val) ? std::fabs(max_val) : std::fabs(min_val);
        if (abs_max < kFloor) abs_max = kFloor;
        long long qmax = shift_one(bits - 1) - 1;
        double scale = divide(abs_max, qmax);
        if (kFloor > scale) scale = kFloor;
        return py::make_tuple(scale, 0);
    }
    const long long qmin = 0;
    long long qmax = shift_one(bits) - 1;
    double val_range = max_val - min_val;
    if (val_range < kFloor) val_range = kFloor;
    double scale = divide(val_range, qmax - qmin);
    double rounded = round_half_even(static_cast<double>(qmin) - min_val / scale);
    // The rounded value is integral; the clamp keeps it on the grid, so a
    // C integer holds the result.
    long long zero_point;
    if (!(rounded < static_cast<double>(qmax))) zero_point = qmax;
    else if (!(rounded > static_cast<double>(qmin))) zero_point = qmin;
    else zero_point = static_cast<long long>(rounded);
    // Floored only now: the zero point stays the one of the unfloored scale.
    if (kFloor > scale) scale = kFloor;
    return py::make_tuple(scale, zero_point);
}

constexpr nrt::Param kQuantizeTensorParams[] = {
    {"tensor", Kind::Any, false, "torch.Tensor"},
    {"scale", Kind::Any, false, "float"},
    {"zero_point", Kind::Any, false, "int"},
    {"bits", Kind::Any, false, "int"}};

py::object quantize_tensor(Call &c) {
    constexpr size_t kTensor = nrt::position(kQuantizeTensorParams, "tensor");
    constexpr size_t kScale = nrt::position(kQuantizeTensorParams, "scale");
    constexpr size_t kZeroPoint = nrt::position(kQuantizeTensorParams, "zero_point");
    constexpr size_t kBits = nrt::position(kQuantizeTensorParams, "bits");
    py::handle tensor = c[kTensor];
    double scale_value = nrt::as_double(c[kScale]);
    py::object zero_point = nrt::convert_kind("zero_point", Kind::Int, c[kZeroPoint]);
    long long bits = width_of(nrt::convert_kind("bits", Kind::Int, c[kBits]));
    if (bits >= 32) return py::reinterpret_borrow<py::object>(tensor);
    long long qmin, qmax;
    if (nrt::compare_truth(zero_point, 0, Py_EQ)) {
        long long half = shift_one(bits - 1);
        qmin = -half;
        qmax = half - 1;
    } else {
        qmin = 0;
        qmax = shift_one(bits) - 1;
    }
    // torch.clamp(torch.round(tensor / scale) + zero_point, qmin, qmax) reads
    // the global torch once for each function, clamp's first.
    py::object clamp = nrt::getattr(c.global("torch"), c.name("clamp"));
    py::object round = nrt::getattr(c.global("torch"), c.name("round"));
    py::float_ scale(scale_value);
    py::int_ low(qmin), high(qmax);
    // Each intermediate is dropped as soon as the next one exists, as the
    // interpreter drops them: on large tensors the allocator then reuses the
    // freed blocks instead of faulting in fresh pages.
    py::object t = nrt::true_divide(tensor, scale);
    t = nrt::call(round, {t});
    t = nrt::add(t, zero_point);
    t = nrt::call(clamp, {t, low, high});
    t = nrt::subtract(t, zero_point);
    return nrt::multiply(t, scale);
}

const nrt::FunctionSpec kComputeScaleZp{
    "_compute_scale_zp",
    "Scale and zero point for the range [min_val, max_val] at the given width.\n\n"
    "Symmetric mode uses the signed grid and zero point 0, asymmetric mode the\n"
    "unsigned grid. Widths of 32 bits or more give (1.0, 0).",
    kComputeScaleZpParams, "Tuple[float, int]", compute_scale_zp};

const nrt::FunctionSpec kQuantizeTensor{
    "_quantize_tensor",
    "Fake-quantize a tensor: round onto the integer grid, clamp, scale back.\n\n"
    "The grid is signed when zero_point is 0 and unsigned otherwise. Widths of\n"
    "32 bits or more return the tensor itself.",
    kQuantizeTensorParams, "torch.Tensor", quantize_tensor};

}  // namespace

bool at_least_32(py::handle bits) { return nrt::compare_truth(bits, 32, Py_GE); }

void define_arithmetic(PyObject *module) {
    nrt::set_global(module, "_compute_scale_zp", nrt::make_function(module, &kComputeScaleZp, "_compute_scale_zp"));
    nrt::set_global(module, "_quantize_tensor", nrt::make_function(module, &kQuantizeTensor, "_quantize_tensor"));
}

}  // namespace quantize
