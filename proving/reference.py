"""Plain references of what the kernels and optimizers compute: the same
arithmetic written out in numpy, float64 or exact sums, independent of the
product code, so that a test can say how far a library result may lie from it.

Inputs are float32 tensors (device-marked ones too) or numpy arrays; results
are numpy arrays or tensors as each function says.  u = 2^-24 is the unit
roundoff of float32.
"""

import math

import numpy as np
import torch

U = 2.0 ** -24


def f32(x):
    """The Python float ``x`` rounded to float32 (as a ctypes.c_float argument is)."""
    return float(np.float32(x))


def _array(t):
    """A numpy copy of the tensor or array ``t``, whatever its tensor class."""
    if isinstance(t, torch.Tensor):
        return t.detach().as_subclass(torch.Tensor).cpu().numpy().copy()
    return np.array(t)


# ---------------------------------------------------------------------------
# Element-wise compensated addition
# ---------------------------------------------------------------------------

def kahan_add(dst, comp, src, scale=1.0):
    """One step of Kahan's compensated addition in float32, element by element:
    the new (dst, comp) as float32 tensors.  ``src * scale`` must be exact in
    float32 (the kernel fuses it with ``- comp``)."""
    s, c = _array(dst), _array(comp)
    x = (_array(src) * np.float32(scale)).astype(np.float32)
    y = x - c
    t = s + y
    c = (t - s) - y
    return torch.from_numpy(t), torch.from_numpy(c)


def exact_running_sums(start, increments, scale=1.0):
    """Exact sums start + scale * (sum of the rows of ``increments``), per
    column, rounded once to float64 (``scale * increment`` must be exact in
    float64, as it is for float32 increments and a scale of few bits)."""
    rows = _array(increments).astype(np.float64) * scale
    return np.array([math.fsum([start] + rows[:, i].tolist()) for i in range(rows.shape[1])])


# ---------------------------------------------------------------------------
# Sums and products
# ---------------------------------------------------------------------------

def exact_sum(values):
    """The exactly rounded sum of the float32 (or float64) ``values``."""
    return math.fsum(_array(values).astype(np.float64).ravel().tolist())


def sum_of_magnitudes(values):
    """The exactly rounded sum of |values|, the scale of every summation bound."""
    return math.fsum(np.abs(_array(values).astype(np.float64)).ravel().tolist())


def float32_sum_in_order(values):
    """The plain float32 sum, element after element, as a naive loop adds."""
    return float(np.add.accumulate(_array(values).astype(np.float32).ravel(), dtype=np.float32)[-1])


def exact_matmul(a, b):
    """Exactly rounded sum_k a[r, k] * b[k, c] (products of float32 values are
    exact in float64, math.fsum adds them exactly), as a float64 array."""
    a, b = _array(a).astype(np.float64), _array(b).astype(np.float64)
    return np.array([[math.fsum(a[r] * b[:, c]) for c in range(b.shape[1])] for r in range(a.shape[0])])


def long_double_matmul(a, b):
    """a @ b in long double, rounded to float64: exact enough for
    well-conditioned sums, and fast for large ones."""
    a, b = _array(a).astype(np.longdouble), _array(b).astype(np.longdouble)
    return (a @ b).astype(np.float64)


def matmul_magnitude(a, b):
    """sum_k |a[r, k] * b[k, c]| in float64, the scale of every product bound."""
    return np.abs(_array(a).astype(np.float64)) @ np.abs(_array(b).astype(np.float64))


# ---------------------------------------------------------------------------
# Optimizer steps
# ---------------------------------------------------------------------------

def sgd_float64(w, grads, lr, weight_decay=0.0):
    """SGD without momentum in float64 on the float32-rounded scalars the
    library receives: w -= lr * (g + weight_decay * w) per gradient.  The
    float64 weights as a tensor."""
    lr, wd = f32(lr), f32(weight_decay)
    w = torch.as_tensor(_array(w)).double()
    for g in grads:
        w -= lr * (torch.as_tensor(_array(g)).double() + wd * w)
    return w


def adam_float64(w, grads, lr, beta1, beta2, eps, weight_decay=0.0):
    """Adam with decoupled weight decay (the library's arithmetic) in float64
    on the float32-rounded scalars the library receives.  The float64
    weights and both moments, as tensors."""
    lr, beta1, beta2, eps, wd = (f32(x) for x in (lr, beta1, beta2, eps, weight_decay))
    w = torch.as_tensor(_array(w)).double()
    m = torch.zeros_like(w)
    v = torch.zeros_like(w)
    for step, g in enumerate(grads, 1):
        g = torch.as_tensor(_array(g)).double()
        w -= lr * wd * w
        m = beta1 * m + (1 - beta1) * g
        v = beta2 * v + (1 - beta2) * g * g
        m_hat = m / (1 - beta1 ** step)
        v_hat = v / (1 - beta2 ** step)
        w -= lr * m_hat / (v_hat.sqrt() + eps)
    return w, m, v
