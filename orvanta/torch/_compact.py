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
parameter stays on the PyTorch path for good.  An identity outlives its
object: Python gives a freed parameter's address to the next object it makes,
so ``_owners`` remembers, under the same key, the parameter each decision was
made for (a weak reference).  When that parameter is collected its handle is
destroyed and its entry dropped; a new parameter at the same address gets a
decision of its own.

The library reads and writes ``n`` float32 elements of device memory through
raw pointers, ``n`` being the element count the handle was created for, so a
parameter or gradient that no longer matches (another count or dtype, not
contiguous, no longer on the GPU, sharing memory) is updated by PyTorch
instead of reaching the library.  A parameter that is not contiguous when its
entry is made gets None: the library could never take it.

A native state lives on the device of its parameter: it is created, stepped
and destroyed with that device current (``torch.cuda.device`` around the
call when another one is current), and a parameter found on another GPU than
its state raises ``RuntimeError`` before any pointer reaches the library.

Copies (``copy.deepcopy``, pickling) hold no handle: a handle is the native
state of one optimizer, and a copy that destroyed it would leave the
original with a dangling one.  A copy binds its library anew and starts every
native state from its parameters at its first step, as a new optimizer does.
``load_state_dict`` reaches ``__setstate__`` too, on a live optimizer: that
one keeps its native side (handles, owners, step count, binding) whole.  A
parameter on the native path keeps no entry in the optimizer's ``state``:
moments loaded for it are dropped at its next native step.

The library's step number is counted in ``_library_steps``, which nothing
else writes; ``_step_count`` reads the same count after each ``step()``, but
learning-rate schedulers write it (0 when made, +1 around each step).
"""

import contextlib
import ctypes
import math
import sys
import warnings
import weakref
from collections import namedtuple

import torch

from . import _support

__all__ = ["Native", "COMPACT_ADAM", "COMPACT_EFT_ADAM", "COMPACT_EFT_ADAM_V2",
           "compact_adam_library", "compact_eft_library", "start", "after_setstate",
           "get_handle", "step", "standard_step", "release",
           "memory_report"]

# gate: the attribute that says whether the library is bound; create, update,
# destroy: the library's functions; sparse_message: the RuntimeError text;
# status: whether update returns a CUDA status (the outside compact library
# defines none); missing: the line printed when no library is found, or None
# for a library whose absence - or any error while binding it - is silent.
Native = namedtuple("Native", "gate create update destroy sparse_message status missing")

COMPACT_ADAM = Native(
    "_use_compact", "compact_adam_create", "compact_adam_step", "compact_adam_destroy",
    "CompactAdam does not support sparse gradients", False, None)
COMPACT_EFT_ADAM = Native(
    "_use_compact_eft", "compact_eft_adam_create", "compact_eft_adam_step",
    "compact_eft_adam_destroy", "CompactEFTAdam does not support sparse gradients", False, None)
COMPACT_EFT_ADAM_V2 = Native(
    "_use_v2", "compact_eft_adam_v2_create", "compact_eft_adam_v2_step",
    "compact_eft_adam_v2_destroy", "CompactEFTAdamV2 does not support sparse gradients", True,
    "Warning: Orvanta v2 CUDA library not found, using fallback")

FP32_ADAM_BYTES = 16

# The v2 state keeps a weight as its nearest half plus a code of the rest: a
# magnitude of 65520 or more rounds to an infinite half, and a non-finite
# weight scales its whole block of 16 into NaN.
HALF_LIMIT = 65520.0

_FLOAT32 = torch.float32
_STRIDED = torch.strided


def compact_adam_library():
    """The core library's object when it has the compact functions, else None."""
    from .utils import get_lib
    lib = get_lib()
    return lib if hasattr(lib, 'compact_adam_create') else None


def compact_eft_library():
    """Whatever the compact EFT loader finds (None when nothing)."""
    from .utils import _load_compact_eft_lib
    return _load_compact_eft_lib()


def start(opt, native, load):
    """Give ``opt`` its native side: an empty handle table, step number 0 and
    the library ``load()`` returns (None: no library), with its gate.

    Used by the constructors and, through ``after_setstate``, by copies,
    which get no handle of the original and make the library choice again.
    """
    opt._handles = {}
    opt._owners = {}
    opt._step_count = 0
    opt._library_steps = 0
    opt._lib = None
    setattr(opt, native.gate, False)
    if native.missing is None:
        # An optional outside library: whatever goes wrong while binding it
        # leaves the PyTorch path, silently.
        try:
            opt._lib = load()
        except Exception:
            return
    else:
        opt._lib = load()
    setattr(opt, native.gate, opt._lib is not None)
    if native.missing is not None and opt._lib is None:
        print(native.missing)


def after_setstate(opt, native, load):
    """After ``Optimizer.__setstate__``: an object without a native side yet
    (a copy made by ``copy.deepcopy`` or unpickling) gets one, as ``start``
    gives it; a live optimizer, into which ``load_state_dict`` loaded a state
    dict, keeps its handles, owners, step count and binding, and prints
    nothing again."""
    if '_handles' not in vars(opt):
        start(opt, native, load)


class _Owner:
    """The parameter a table entry was decided for, the device it was on
    then (``device``; ``index`` is its CUDA index, -1 for none), and the
    pointers that the calls of its handle reuse from step to step: one to
    the parameter's and one to its gradient's memory, each made once per
    address; with a handle, the parameter's version marker."""

    __slots__ = ("ref", "n", "device", "index", "marker", "address", "pointer", "grad_address",
                 "grad_pointer")

    def __init__(self, ref, n, device, index, marker):
        self.ref = ref
        self.n = n
        self.device = device
        self.index = index
        self.marker = marker
        self.address = self.grad_address = None
        self.pointer = self.grad_pointer = None


_HERE = contextlib.nullcontext()


def _on(index):
    """A block with the CUDA device ``index`` current; nothing is entered
    when it already is, or for -1 (no CUDA device)."""
    if index < 0 or index == _support.current_device():
        return _HERE
    return torch.cuda.device(index)


def _cuda_index(device):
    return device.index if device.type == "cuda" and device.index is not None else -1


def _forget(opt_ref, key, native):
    """The weak-reference callback that releases ``key``'s handle when its
    parameter is collected.  It holds the optimizer weakly: a parameter must
    not keep its optimizer alive."""
    def forget(ref):
        opt = opt_ref()
        if opt is not None:
            _drop(opt, key, native, ref)
    return forget


def _drop(opt, key, native, ref):
    """Remove the entry ``key`` made for the parameter behind ``ref`` and
    destroy its handle (a handle already released is None)."""
    owners = opt._owners
    owner = owners.get(key)
    if owner is None or owner.ref is not ref:
        return
    del owners[key]
    handle = opt._handles.pop(key, None)
    if handle is not None and opt._lib is not None:
        _destroy(opt._lib, native, handle, owner.index)


def _destroy(lib, native, handle, index):
    """Destroy ``handle`` with its device (``index``) current; an
    ``Exception`` is swallowed."""
    try:
        with _on(index):
            getattr(lib, native.destroy)(handle)
    except Exception:
        pass


def _representable(p):
    """True when every weight of ``p`` survives the library's half-precision
    weight format (finite, magnitude below 65520).  One reduction, no
    temporary of the parameter's size (NaN propagates through it)."""
    return bool(torch.linalg.vector_norm(p.detach(), math.inf) < HALF_LIMIT)


def _refused(opt, p, native):
    """Say that ``p`` got no native state although the library was asked."""
    position = "a parameter"
    for g, group in enumerate(opt.param_groups):
        for k, q in enumerate(group['params']):
            if q is p:
                position = "parameter %d of group %d" % (k, g)
    warnings.warn("%s: %s returned no native state for %s (shape %s on %s): that parameter "
                  "now uses PyTorch Adam, for good"
                  % (type(opt).__name__, native.create, position, tuple(p.shape), p.device),
                  RuntimeWarning, stacklevel=_outside_level())


def _outside_level():
    """The ``stacklevel`` that names, for a warning issued by the caller of
    this function, the first caller outside orvanta and torch (the code that
    called ``step``)."""
    frame, level = sys._getframe(2), 2
    while frame is not None and frame.f_globals.get("__name__", "").partition(".")[0] in ("orvanta",
                                                                                          "torch"):
        frame, level = frame.f_back, level + 1
    return level


def get_handle(opt, p, native, *create_flags):
    """The stored decision for ``p``, made on first use: a handle or None.

    A handle is created only while the library is bound, for a dense,
    contiguous float32 CUDA parameter that holds elements, no more than one
    launch takes, all within the half-precision range, with the parameter's
    device current; a falsy result is stored as None, said in a
    ``RuntimeWarning`` and never retried.  An exception of the create call
    propagates and stores nothing.
    """
    key = id(p)
    owner = opt._owners.get(key)
    if owner is not None:
        if owner.ref() is p:
            return opt._handles[key]
        # Made for a collected parameter whose callback has not run.
        _drop(opt, key, native, owner.ref)
    n = p.numel()
    device = p.device
    index = _cuda_index(device)
    handle = None
    refused = False
    if (getattr(opt, native.gate) and p.is_cuda and p.dtype == torch.float32
            and p.layout is _STRIDED and p.is_contiguous() and 0 < n <= _support.MAX_COUNT
            and _representable(p)):
        create = getattr(opt._lib, native.create)
        with _on(index):
            handle = create(ctypes.c_int(n), *[ctypes.c_int(flag) for flag in create_flags]) or None
        refused = handle is None
    marker = None if handle is None else _support.marker_tensor(p)
    opt._owners[key] = _Owner(weakref.ref(p, _forget(weakref.ref(opt), key, native)), n, device, index,
                              marker)
    opt._handles[key] = handle
    # Said once the decision is stored: a warning raised as an error (-W
    # error) leaves the refusal standing, and later steps take PyTorch Adam.
    if refused:
        _refused(opt, p, native)
    return handle


def _ready(opt, owner, p, grad, ptr):
    """True when ``p`` and ``grad`` are what the handle may read and write:
    ``n`` contiguous float32 elements each, shaped alike, in memory of the
    state's device that they do not share.  A CUDA parameter on another
    device than its state raises ``RuntimeError``.

    The tests of ``_support.library_ready`` on what can change between steps
    (a parameter's layout cannot); the owner's pointers are brought up to date.
    """
    if not p.is_cuda:
        return False
    device = p.device
    if device != owner.device:
        raise RuntimeError(
            "%s: a parameter of shape %s is on %s, but its native state was made on %s: "
            "move the parameter back to %s, or give it to a new optimizer there"
            % (type(opt).__name__, tuple(p.shape), device, owner.device, owner.device))
    if p.dtype is not _FLOAT32 or not p.is_contiguous():
        return False
    shape = p.shape
    if (shape.numel() != owner.n or grad.layout is not _STRIDED or grad.dtype is not _FLOAT32
            or grad.shape != shape or not grad.is_contiguous()):
        return False
    if grad.device != device:
        return False
    address = p.data_ptr()
    grad_address = grad.data_ptr()
    # One thread reads a gradient element while another writes the weight.
    if abs(grad_address - address) < 4 * owner.n:
        return False
    if address != owner.address:
        owner.pointer, owner.address = ptr(p), address
    if grad_address != owner.grad_address:
        owner.grad_pointer, owner.grad_address = ptr(grad), grad_address
    return True


def step(opt, closure, native, ptr):
    """One optimization step over every parameter that has a gradient."""
    loss = None
    if closure is not None:
        with torch.enable_grad():
            loss = closure()

    # Counted where nothing else writes: a learning-rate scheduler sets
    # _step_count to 0 when it is made and adds 1 to it around every step(),
    # and the library's bias corrections must not follow it.  _step_count
    # then reads this count again.
    opt._library_steps += 1
    opt._step_count = opt._library_steps
    step_number = ctypes.c_int(opt._library_steps)
    bound = getattr(opt, native.gate)
    update = None
    owners = opt._owners
    state = opt.state
    current = _support.current_device()
    written = []
    try:
        # The library launches on the legacy default stream: order it after
        # the work queued on PyTorch's current stream (gradients, weights
        # written by the caller) and the current stream's later work after it.
        with _support.library_stream() if bound else contextlib.nullcontext():
            reorder = _support.side_stream() is not None
            for group in opt.param_groups:
                beta1, beta2 = group['betas']
                lr = group['lr']
                eps = group['eps']
                weight_decay = group['weight_decay']
                scalars = None

                for p in group['params']:
                    grad = p.grad
                    if grad is None:
                        continue
                    if grad.is_sparse:
                        raise RuntimeError(native.sparse_message)

                    handle = opt._get_handle(p)
                    if handle is None or not bound:
                        opt._standard_step(p, grad.data, group)
                        continue
                    owner = owners[id(p)]
                    if not _ready(opt, owner, p, grad, ptr):
                        opt._standard_step(p, grad.data, group)
                        continue
                    # The native state holds this parameter's moments: moments
                    # of the PyTorch path (a torch.optim checkpoint, earlier
                    # steps there) would only be saved again by state_dict(),
                    # stale.
                    if state and p in state:
                        del state[p]
                    if update is None:
                        update = getattr(opt._lib, native.update)
                    if scalars is None:
                        scalars = (ctypes.c_float(lr), ctypes.c_float(beta1), ctypes.c_float(beta2),
                                   ctypes.c_float(eps), step_number)
                    if owner.index != current and owner.index >= 0:
                        _update_elsewhere(native, update, handle, p, owner, grad, weight_decay, ptr,
                                          scalars, written)
                        continue
                    if weight_decay == 0:
                        _update(native, update, handle, owner, owner.grad_pointer, scalars, written)
                        continue
                    # The library knows no weight decay: fold the L2 term into
                    # a new gradient tensor, leaving p.grad as it is.
                    grad = grad.add(p.data, alpha=weight_decay)
                    if not reorder:
                        _update(native, update, handle, owner, ptr(grad), scalars, written)
                        continue
                    # The fold was queued on the current stream after the
                    # library stream last waited for it, and its memory
                    # returns to that stream once the call is queued.
                    with _support.library_stream():
                        _update(native, update, handle, owner, ptr(grad), scalars, written)
    finally:
        # The library writes the weights behind autograd's back: each counts
        # as an in-place write, so that a graph that saved an old weight
        # refuses to run backward instead of using the new one.
        _support.advance_versions(written)

    return loss


def _update_elsewhere(native, update, handle, p, owner, grad, weight_decay, ptr, scalars, written):
    """The library call of a parameter on another device than the current
    one, with its device current and ordered against that device's current
    stream (which also queued the L2 fold)."""
    with torch.cuda.device(owner.index):
        grad_pointer = owner.grad_pointer
        if weight_decay != 0:
            grad = grad.add(p.data, alpha=weight_decay)
            grad_pointer = ptr(grad)
        with _support.library_stream():
            _update(native, update, handle, owner, grad_pointer, scalars, written)


def _update(native, update, handle, owner, grad_pointer, scalars, written):
    """The library call of ``owner``'s parameter; its marker goes to ``written``."""
    written.append(owner.marker)
    status = update(handle, owner.pointer, grad_pointer, *scalars)
    if status and native.status:
        _support.check_status(native.update, status)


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
    # A state that cannot be read raises before its count moves on.
    _support.require_moments(state)
    state['step'] += 1

    with _support.without_history():
        if weight_decay != 0:
            grad = grad.add(p.data, alpha=weight_decay)

        _support.adam_update(p, grad, state, beta1, beta2, lr, eps, False, state['step'],
                             state['exp_avg'], state['exp_avg_sq'])


def release(opt, native):
    """Destroy every handle exactly once.

    Each entry is marked released (None) before its destroy call, so a second
    call - or a step after this one - never hands it to the library again; a
    destroy that raises does not stop the others.  Each runs with its
    state's device current.
    """
    if not hasattr(opt, '_handles') or not hasattr(opt, '_lib') or opt._lib is None:
        return
    handles = opt._handles
    owners = getattr(opt, '_owners', {})
    for key in list(handles):
        # Read anew: a parameter collected meanwhile took its entry along.
        handle = handles.get(key)
        if handle is None:
            continue
        handles[key] = None
        owner = owners.get(key)
        _destroy(opt._lib, native, handle, -1 if owner is None else owner.index)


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
