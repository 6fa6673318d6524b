"""Python twins of norlet.bridge.quantize: the same signatures (names,
qualified names, annotations, defaults) for comparing what callers can
observe, and a line-by-line port of the scale and rounding arithmetic, for
checking the port bit for bit (test_quant_arithmetic.py checks the arithmetic
itself by its properties)."""
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Optional, Tuple  # noqa: F401  (names the hints use)

import torch
import torch.nn as nn  # noqa: F401


@dataclass
class QuantizationConfig:
    default_precision: "str" = "int8"
    per_node_precision: "Optional[Dict[str, str]]" = None
    accumulator_bits: "int" = 16
    symmetric: "bool" = True
    calibration_method: "str" = "minmax"
    percentile: "float" = 99.99


def _get_bits(precision: "str") -> "int":
    pass


def _compute_scale_zp(min_val: "float", max_val: "float", bits: "int", symmetric: "bool") -> "Tuple[float, int]":
    min_val, max_val, bits, symmetric = float(min_val), float(max_val), int(bits), bool(symmetric)
    if bits >= 32:
        return 1.0, 0
    if symmetric:
        abs_max = abs(max_val) if abs(max_val) > abs(min_val) else abs(min_val)
        if abs_max < 1e-8:
            abs_max = 1e-8
        qmax = (1 << (bits - 1)) - 1
        scale = abs_max / qmax
        if 1e-8 > scale:
            scale = 1e-8
        return scale, 0
    qmin, qmax = 0, (1 << bits) - 1
    val_range = max_val - min_val
    if val_range < 1e-8:
        val_range = 1e-8
    scale = val_range / (qmax - qmin)
    zero_point = round(qmin - min_val / scale)
    if zero_point >= qmax:
        zero_point = qmax
    if zero_point <= qmin:
        zero_point = qmin
    if 1e-8 > scale:
        scale = 1e-8
    return scale, zero_point


def _quantize_tensor(tensor: "torch.Tensor", scale: "float", zero_point: "int", bits: "int") -> "torch.Tensor":
    if bits >= 32:
        return tensor
    if zero_point == 0:
        qmin, qmax = -(1 << (bits - 1)), (1 << (bits - 1)) - 1
    else:
        qmin, qmax = 0, (1 << bits) - 1
    q = torch.clamp(torch.round(tensor / scale) + zero_point, qmin, qmax)
    return (q - zero_point) * scale


def fake_quantize(t, bits=8, symmetric=True):
    """What quantize does to one tensor, and a QAT hook to one output."""
    scale, zp = _compute_scale_zp(float(t.min()), float(t.max()), bits, symmetric)
    return _quantize_tensor(t, scale, zp, bits)


def _collect_statistics(model: "nn.Module", calibration_data: "Optional[List[torch.Tensor]]",
                        config: "QuantizationConfig") -> "Dict[str, Dict[str, float]]":
    pass


def quantize(model: "nn.Module", config: "QuantizationConfig",
             calibration_data: "Optional[List[torch.Tensor]]" = None) -> "nn.Module":
    pass


def quantize_aware_training(model: "nn.Module", config: "QuantizationConfig") -> "nn.Module":
    pass


def get_precision_map(model: "nn.Module") -> "Dict[str, str]":
    pass
