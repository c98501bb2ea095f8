"""The handle-based compressed-state Adam shared by ``CompactAdam`` and
``CompactEFTAdam`` (``orvanta.torch.optim``) and ``CompactEFTAdamV2``
(``orvanta.torch.optim_v2``).

Each of these optimizers keeps, for every float32 CUDA parameter, one opaque
native state (a handle) in its library and lets the library update the
parameter in place; every other parameter takes a plain PyTorch Adam step
with an L2 term.  The three differ only in data - the library functions they
call, the attribute that gates the library path, their messages and their
bytes per parameter - which the ``Native`` records below hold.  Each class
keeps its own methods, docstrings and attributes and calls these functions.

The table ``_handles`` maps ``id(p)`` to the handle, or to ``None`` when the
parameter stays on the PyTorch path for good.  ``_handle_numel`` remembers the
element count each handle was created for: the library reads and writes that
many float32 elements of device memory through raw pointers, so a parameter or
gradient that no longer matches (another count or dtype, not contiguous, no
longer on the GPU) is updated by PyTorch instead of reaching the library.
"""

import ctypes
from collections import namedtuple

import torch

from . import _support

__all__ = ["Native", "COMPACT_ADAM", "COMPACT_EFT_ADAM", "COMPACT_EFT_ADAM_V2",
           "get_handle", "step", "standard_step", "release",
           "memory_report"]

# gate: the attribute that says whether the library is bound; create, update,
# destroy: the library's functions; sparse_message: the RuntimeError text.
Native = namedtuple("Native", "gate create update destroy sparse_message")

COMPACT_ADAM = Native(
    "_use_compact", "compact_adam_create", "compact_adam_step", "compact_adam_destroy",
    "CompactAdam does not support sparse gradients")
COMPACT_EFT_ADAM = Native(
    "_use_compact_eft", "compact_eft_adam_create", "compact_eft_adam_step",
    "compact_eft_adam_destroy", "CompactEFTAdam does not support sparse gradients")
COMPACT_EFT_ADAM_V2 = Native(
    "_use_v2", "compact_eft_adam_v2_create", "compact_eft_adam_v2_step",
    "compact_eft_adam_v2_destroy", "CompactEFTAdamV2 does not support sparse gradients")

FP32_ADAM_BYTES = 16


def get_handle(opt, p, native, *create_flags):
    """The stored decision for ``p``, made on first use: a handle or None.

    A handle is created only while the library is bound, for a float32 CUDA
    parameter; a falsy result is stored as None and never retried.  An
    exception of the create call propagates and stores nothing.
    """
    handles = opt._handles
    key = id(p)
    if key in handles:
        return handles[key]
    if getattr(opt, native.gate) and p.is_cuda and p.dtype == torch.float32:
        n = p.numel()
        handle = getattr(opt._lib, native.create)(
            ctypes.c_int(n), *[ctypes.c_int(flag) for flag in create_flags])
        if handle:
            handles[key] = handle
            opt._handle_numel[key] = n
        else:
            handles[key] = None
    else:
        handles[key] = None
    return handles[key]


def _native_ready(opt, p, grad):
    # The library was sized for this parameter at creation and reads/writes
    # that many contiguous float32 elements at both addresses, in device
    # memory: a parameter moved off the GPU keeps its handle but must not
    # hand the library a host pointer.
    return (p.is_cuda and opt._handle_numel.get(id(p)) == p.numel()
            and _support.library_ready(p, grad))


def step(opt, closure, native, ptr):
    """One optimization step over every parameter that has a gradient."""
    loss = None
    if closure is not None:
        with torch.enable_grad():
            loss = closure()

    opt._step_count += 1

    for group in opt.param_groups:
        beta1, beta2 = group['betas']
        lr = group['lr']
        eps = group['eps']
        weight_decay = group['weight_decay']

        for p in group['params']:
            if p.grad is None:
                continue
            grad = p.grad.data
            if grad.is_sparse:
                raise RuntimeError(native.sparse_message)

            handle = opt._get_handle(p)
            if handle is not None and getattr(opt, native.gate) and _native_ready(opt, p, grad):
                # The library knows no weight decay: fold the L2 term into a
                # new gradient tensor, leaving p.grad as it is.
                if weight_decay != 0:
                    grad = grad.add(p.data, alpha=weight_decay)
                getattr(opt._lib, native.update)(
                    handle,
                    ptr(p.data),
                    ptr(grad),
                    ctypes.c_float(lr),
                    ctypes.c_float(beta1),
                    ctypes.c_float(beta2),
                    ctypes.c_float(eps),
                    ctypes.c_int(opt._step_count),
                )
            else:
                opt._standard_step(p, grad, group)

    return loss


def standard_step(opt, p, grad, group):
    """Plain Adam with the L2 term on ``p``, with its own step count and moments."""
    beta1, beta2 = group['betas']
    lr = group['lr']
    eps = group['eps']
    weight_decay = group['weight_decay']

    state = opt.state[p]
    if len(state) == 0:
        state['step'] = 0
        state['exp_avg'] = torch.zeros_like(p.data)
        state['exp_avg_sq'] = torch.zeros_like(p.data)
    state['step'] += 1

    if weight_decay != 0:
        grad = grad.add(p.data, alpha=weight_decay)

    _support.adam_update(p, grad, state, beta1, beta2, lr, eps, False, state['step'],
                         state['exp_avg'], state['exp_avg_sq'])


def release(opt, native):
    """Destroy every handle exactly once.

    Each entry is marked released (None) before its destroy call, so a second
    call - or a step after this one - never hands it to the library again; a
    destroy that raises does not stop the others.
    """
    if not hasattr(opt, '_handles') or not hasattr(opt, '_lib') or opt._lib is None:
        return
    handles = opt._handles
    for key, handle in list(handles.items()):
        if handle is None:
            continue
        handles[key] = None
        try:
            getattr(opt._lib, native.destroy)(handle)
        except Exception:
            pass


def memory_report(opt, compressed_key, bytes_per_param, **extra):
    """The memory budget of every parameter against float32 Adam's 16 bytes."""
    total_params = sum(p.numel() for group in opt.param_groups for p in group['params'])
    fp32_bytes = total_params * FP32_ADAM_BYTES
    compressed = total_params * bytes_per_param
    savings = 1 - compressed / fp32_bytes
    report = {
        'total_params': total_params,
        'fp32_bytes': fp32_bytes,
        compressed_key: compressed,
        'savings_ratio': fp32_bytes / compressed,
        'savings_percent': savings * 100,
    }
    report.update(extra)
    return report
