"""Internal helpers of the optimizer and functional modules: the library-path
preconditions, what every library call does around itself (its status, the
version counters of what it wrote, the order against PyTorch's current
stream) and the PyTorch Adam update shared by the fallbacks."""

import bisect
import contextlib
import ctypes
import functools
import weakref

import torch

__all__ = ["MAX_COUNT", "MAX_SUM_COUNT", "library_ready", "accumulation_source", "summable",
           "matmul_ready", "splittable", "check_adam_arguments", "adam_values", "require_moments",
           "adam_update", "without_history", "check_status", "mark_written", "disjoint", "side_stream", "library_stream",
           "step_count", "version_marker", "marker_tensor", "current_device", "advance_versions", "ADAM_BUFFERS",
           "IdentityTable", "LibraryBuffers", "bind_buffers", "follow_param", "choose_library"]

# Largest element count a core-library launch accepts: its grid is computed as
# (n + 255) / 256 in 32-bit signed arithmetic.
MAX_COUNT = 2 ** 31 - 256
# eft_reduce_sum covers two elements a thread: (n + 511) / 512 blocks.
MAX_SUM_COUNT = 2 ** 31 - 512
# eft_matmul runs 16 x 16 tiles: (N + 15) / 16 blocks along x, (M + 15) / 16
# along y (at most 65535 there), (K + 15) / 16 tiles along K, and indexes each
# matrix with 32-bit signed element offsets.
MAX_MATMUL_ROWS = 65535 * 16
MAX_MATMUL_COLS = 2 ** 31 - 16
MAX_MATMUL_INNER = 2 ** 31 - 16
MAX_MATMUL_ELEMENTS = 2 ** 31 - 1
# eft_matmul splits every operand into two halves: from 65520 in magnitude up
# (and for inf or NaN) the high half overflows and the whole row or column of
# the product turns NaN.
MAX_SPLIT = 65520.0


def library_ready(param, *tensors):
    """True when raw pointers to ``param`` and ``tensors`` may go to a library call.

    The library reads and writes ``param.numel()`` consecutive float32 elements
    at each address on the current CUDA device, so every tensor must be a dense,
    contiguous float32 tensor shaped like ``param`` on ``param``'s device, that
    device must be the current one, and the count must fit the launch.
    """
    if param.numel() > MAX_COUNT:
        return False
    if param.layout is not torch.strided or param.dtype != torch.float32 or not param.is_contiguous():
        return False
    device = param.device
    if device.type == "cuda" and device.index != torch.cuda.current_device():
        return False
    shape = param.shape
    for t in tensors:
        # Layout first: sparse tensors have no contiguity to ask about.
        if (t.layout is not torch.strided or t.dtype != torch.float32 or t.device != device
                or t.shape != shape or not t.is_contiguous()):
            return False
    # One thread reads an element while another writes it: a gradient that
    # shares memory with the weight or the state gives a result that depends
    # on the schedule.
    return disjoint(param, *tensors)


def disjoint(*tensors):
    """True when no two of the contiguous, equally sized float32 ``tensors``
    share a byte."""
    nbytes = tensors[0].numel() * 4
    if nbytes == 0:
        return True
    starts = sorted(t.data_ptr() for t in tensors)
    return all(b - a >= nbytes for a, b in zip(starts, starts[1:]))


def _dense_on_current_device(t):
    """A strided float32 tensor on the current device (any device when not CUDA)."""
    if t.layout is not torch.strided or t.dtype != torch.float32:
        return False
    device = t.device
    return device.type != "cuda" or device.index == torch.cuda.current_device()


def accumulation_source(dst, src, comp, caller):
    """The ``src`` to hand to the accumulation library calls, or None for PyTorch.

    The library adds ``dst.numel()`` consecutive floats of ``src`` into ``dst``
    and rewrites as many of ``comp``.  A ``dst`` that is not a contiguous
    float32 CUDA tensor, too large for one launch or not on the current
    device, and a ``src`` that differs from ``dst`` in shape, dtype or device
    or shares memory with it, go to PyTorch's ``add_``, which broadcasts,
    converts or refuses as it always does; so do an empty ``dst`` and every
    update that autograd would record (grad mode with ``src`` or ``comp``
    requiring grad, or a ``dst`` that requires grad as the result of an
    operation), since the library's writes carry no history.  A leaf ``dst``
    that requires grad has no history to lose (``add_`` refuses it in grad
    mode): the library updates it, its version advanced, as under
    ``no_grad``.  A ``src`` that only differs in layout is summed through its
    contiguous copy.  ``comp`` is the caller's compensation of ``dst``: one
    that does not match ``dst``, or shares memory with ``dst`` or ``src``,
    cannot be updated in step with it and raises ``ValueError``.
    """
    if not (dst.is_cuda and src.is_cuda and dst.dtype == torch.float32):
        return None
    if torch.is_grad_enabled() and (src.requires_grad or comp.requires_grad
                                    or (dst.requires_grad and not dst.is_leaf)):
        return None
    if (dst.numel() > MAX_COUNT or not _dense_on_current_device(dst)
            or not dst.is_contiguous()):
        return None
    if not _dense_on_current_device(src) or src.device != dst.device or src.shape != dst.shape:
        return None
    # Other threads write dst while one reads src: a shared byte would be read
    # before or after its update, depending on the schedule.  Asked of src
    # itself, not of its copy, so that add_ sees (and refuses) what it would
    # see without the library.
    if _overlap(src, dst):
        return None
    if (not _dense_on_current_device(comp) or comp.device != dst.device
            or comp.shape != dst.shape or not comp.is_contiguous()
            or _overlap(comp, dst) or _overlap(comp, src)):
        raise ValueError("%s: comp must be a contiguous float32 tensor shaped like dst on its "
                         "device, sharing no memory with dst or src "
                         "(dst: %s on %s; comp: %s %s %s on %s)"
                         % (caller, tuple(dst.shape), dst.device, comp.layout, comp.dtype,
                            tuple(comp.shape), comp.device))
    # Nothing to update: add_ does nothing either, without a launch.
    return src.contiguous() if dst.numel() else None


def _span(t):
    """Bytes from the first element of the strided tensor ``t`` to the end of its last."""
    if t.is_contiguous():
        return t.numel() * t.element_size()
    return (1 + sum((size - 1) * stride for size, stride in zip(t.shape, t.stride()))) * t.element_size()


def _overlap(a, b):
    """True when the memory ranges of the strided tensors ``a`` and ``b`` share bytes
    (a strided tensor counts as covering everything between its first and last element)."""
    if a.numel() == 0 or b.numel() == 0:
        return False
    a_start, b_start = a.data_ptr(), b.data_ptr()
    return a_start < b_start + _span(b) and b_start < a_start + _span(a)


def summable(tensor):
    """True when ``eft_reduce_sum`` can sum the CUDA float32 ``tensor`` (through
    its contiguous copy) and autograd does not record the sum (the library's
    result has no history)."""
    if not tensor.is_cuda or tensor.dtype != torch.float32:
        return False
    if tensor.requires_grad and torch.is_grad_enabled():
        return False
    return tensor.numel() <= MAX_SUM_COUNT and _dense_on_current_device(tensor)


def matmul_ready(a, b):
    """True when ``eft_matmul`` can multiply the 2-D operands ``a`` and ``b``
    (through their contiguous copies): autograd does not record the product,
    both lie on the current device and every dimension and matrix size is
    within the launch grid and 32-bit offsets."""
    if (a.requires_grad or b.requires_grad) and torch.is_grad_enabled():
        return False
    if not (_dense_on_current_device(a) and _dense_on_current_device(b) and a.device == b.device):
        return False
    (m, k), n = a.shape, b.shape[1]
    return (m <= MAX_MATMUL_ROWS and n <= MAX_MATMUL_COLS and k <= MAX_MATMUL_INNER
            and max(m * k, k * n, m * n) <= MAX_MATMUL_ELEMENTS)


def splittable(a, b):
    """True when every entry of ``a`` and ``b`` is below ``MAX_SPLIT`` in magnitude
    (NaN is not), or either is empty: then the product has no entry to spoil
    or K is 0.  One reduction per operand on the device, one wait for the answer."""
    if a.numel() == 0 or b.numel() == 0:
        return True
    inf = float("inf")
    largest = torch.maximum(torch.linalg.vector_norm(a, inf), torch.linalg.vector_norm(b, inf))
    return bool(largest < MAX_SPLIT)


def check_adam_arguments(lr, eps, betas, weight_decay=None):
    """The constructor checks of the Adam optimizers, in order; ``weight_decay=None``
    skips its check."""
    if lr < 0.0:
        raise ValueError(f"Invalid learning rate: {lr}")
    if eps < 0.0:
        raise ValueError(f"Invalid epsilon value: {eps}")
    if len(betas) < 2:
        raise ValueError(f"Invalid betas: expected (beta1, beta2), got {betas}")
    if not 0.0 <= betas[0] < 1.0:
        raise ValueError(f"Invalid beta parameter at index 0: {betas[0]}")
    if not 0.0 <= betas[1] < 1.0:
        raise ValueError(f"Invalid beta parameter at index 1: {betas[1]}")
    if weight_decay is not None and weight_decay < 0.0:
        raise ValueError(f"Invalid weight_decay value: {weight_decay}")


def adam_values(group, state):
    """The hyper-parameters of ``group`` and the step and moments of ``state``,
    read in the order of the Adam fallbacks: (beta1, beta2, lr, eps,
    weight_decay, amsgrad, step, exp_avg, exp_avg_sq)."""
    beta1, beta2 = group['betas']
    return (beta1, beta2, group['lr'], group['eps'], group['weight_decay'], group['amsgrad'],
            step_count(state), state['exp_avg'], state['exp_avg_sq'])


def step_count(state):
    """The step count of an Adam state as an int; torch.optim keeps it as a
    float tensor, which a state dict of its own brings along."""
    step = state['step']
    return step if type(step) is int else int(step)


def require_moments(state):
    """Raise ``KeyError`` for the first of the Adam moments that ``state``
    lacks: asked before its step is counted, so that a state that cannot be
    read keeps its count."""
    for key in ('exp_avg', 'exp_avg_sq'):
        if key not in state:
            raise KeyError(key)


def adam_update(p, grad, state, beta1, beta2, lr, eps, amsgrad, step, exp_avg, exp_avg_sq):
    """Moments, bias-corrected denominator and weight update of one Adam step, in place.

    A complex parameter is updated as the pairs of real numbers it holds, as
    torch.optim does: squared as complex numbers, its gradient would make the
    second moment complex.  The weight is written as the parameter itself
    (under ``no_grad``), so that its version moves as with torch.optim.
    """
    param = p
    if amsgrad:
        max_exp_avg_sq = state.get('max_exp_avg_sq')
        if max_exp_avg_sq is None:
            max_exp_avg_sq = state['max_exp_avg_sq'] = torch.zeros_like(p.data)
    if param.is_complex():
        param, grad, exp_avg, exp_avg_sq = (torch.view_as_real(t)
                                            for t in (param, grad, exp_avg, exp_avg_sq))
        if amsgrad:
            max_exp_avg_sq = torch.view_as_real(max_exp_avg_sq)
    exp_avg.mul_(beta1).add_(grad, alpha=1 - beta1)
    exp_avg_sq.mul_(beta2).addcmul_(grad, grad, value=1 - beta2)
    if amsgrad:
        torch.maximum(max_exp_avg_sq, exp_avg_sq, out=max_exp_avg_sq)
        denom = (max_exp_avg_sq.sqrt() / (1 - beta2 ** step) ** 0.5).add_(eps)
    else:
        bias_correction2 = 1 - beta2 ** step
        denom = (exp_avg_sq.sqrt() / bias_correction2 ** 0.5).add_(eps)
    bias_correction1 = 1 - beta1 ** step
    step_size = lr / bias_correction1
    param.addcdiv_(exp_avg, denom, value=-step_size)


_NO_BLOCK = contextlib.nullcontext()


def without_history():
    """``torch.no_grad()`` while grad mode is on, else an empty block.

    The PyTorch updates write the parameter itself, which autograd refuses
    for a leaf that requires grad in grad mode: ``step`` runs them under
    ``no_grad``, and so does a ``_standard_step`` called directly."""
    return torch.no_grad() if torch.is_grad_enabled() else _NO_BLOCK


def check_status(export, status):
    """Raise ``RuntimeError`` when the library call ``export`` returned a
    non-zero CUDA status."""
    if status:
        raise RuntimeError(f"{export} failed with CUDA error {status}")


class IdentityTable:
    """Values kept per object, by identity, for as long as the object lives,
    without keeping it alive: an entry goes when its object is collected,
    and an object born later at the same address finds none.  A tensor
    cannot key a ``WeakKeyDictionary`` (its ``==`` is elementwise)."""

    __slots__ = ("_entries",)

    def __init__(self):
        self._entries = {}

    def get(self, obj):
        """The value kept for ``obj``, or None."""
        entry = self._entries.get(id(obj))
        if entry is not None and entry[0]() is obj:
            return entry[1]
        return None

    def set(self, obj, value):
        """Keep ``value`` for ``obj`` until ``obj`` is collected; returns ``value``."""
        key = id(obj)
        entries = self._entries

        def forget(ref):
            entry = entries.get(key)
            if entry is not None and entry[0] is ref:
                del entries[key]

        entries[key] = (weakref.ref(obj, forget), value)
        return value

    def discard(self, obj):
        """Forget what is kept for ``obj``, if anything."""
        if self.get(obj) is not None:
            del self._entries[id(obj)]

    def __len__(self):
        return len(self._entries)


def mark_written(tensor):
    """Advance the version counter of ``tensor`` (shared with its views and
    its base) once, as one of PyTorch's in-place operations does.

    The libraries write through raw pointers, which autograd cannot see.  The
    advance is a ``version_marker`` of the tensor, kept per tensor object for
    as long as that object lives.  Callers decide beforehand whether autograd
    allows the write: the marker never refuses.
    """
    marker = _written.get(tensor)
    if marker is None:
        marker = _written.set(tensor, version_marker(tensor))
    marker()


_written = IdentityTable()


def side_stream():
    """PyTorch's current CUDA stream when it is not the default stream, else None."""
    if not torch.cuda.is_initialized():
        return None
    stream = torch.cuda.current_stream()
    if stream == torch.cuda.default_stream(stream.device):
        return None
    return stream


def _nothing_to_order():
    pass


@contextlib.contextmanager
def library_stream(launching=True):
    """Order the library launches inside the block after the work queued on
    PyTorch's current stream, and that stream's later work after them.

    The libraries launch on the legacy default stream, which a side stream
    (``torch.cuda.stream(s)``) does not wait for.  Both waits are queued on
    the device; the host never waits.  The block receives a function that
    orders the next launches after what the block itself has queued on the
    current stream so far (state tensors it made, say); it does nothing when
    there is no side stream.  ``launching`` false (no library bound) leaves
    the streams alone.
    """
    stream = side_stream() if launching else None
    if stream is None:
        yield _nothing_to_order
        return
    default = torch.cuda.default_stream(stream.device)
    default.wait_stream(stream)
    try:
        yield functools.partial(default.wait_stream, stream)
    finally:
        stream.wait_stream(default)


def version_marker(tensor):
    """A function that advances the version counter of ``tensor`` once per
    call, as one of PyTorch's in-place operations does (torch 1.13 has no
    public call for it).

    It is ``zero_`` of ``marker_tensor(tensor)``.
    """
    return marker_tensor(tensor).zero_


def marker_tensor(tensor):
    """A detached alias of ``tensor``, which shares its version counter, whose
    data was replaced by an empty tensor (which moves no counter): every
    in-place operation on it (``zero_``, ``torch._foreach_zero_`` of a list
    of them) advances the version of ``tensor`` once, holds no memory of
    ``tensor``, touches none and launches no kernel, and it still reaches
    ``tensor`` after ``tensor.data`` is replaced.
    """
    marker = tensor.detach()
    marker.data = tensor.new_empty(0)
    return marker


def advance_versions(markers):
    """Advance the version counter of every tensor whose marker is in
    ``markers`` (a list, a tensor as often as it appears there), in one call.

    An optimizer step gathers the markers of what it hands to a library and
    advances them when it ends, also when it ends by an exception: a call
    already made has written its tensors."""
    if markers:
        _foreach_zero_(markers)


def current_device():
    """Index of the current CUDA device; -1 while CUDA is not initialised
    (no CUDA tensor exists then)."""
    return torch.cuda.current_device() if torch.cuda.is_initialized() else -1


# The state tensors eft_adam_step updates, in the order of its pointer arguments.
ADAM_BUFFERS = ('weight_comp', 'exp_avg', 'exp_avg_sq', 'exp_avg_comp', 'exp_avg_sq_comp')


_STRIDED = torch.strided
_FLOAT32 = torch.float32
_foreach_zero_ = torch._foreach_zero_


class LibraryBuffers:
    """What the library call of one parameter takes of it and of the state
    tensors it updates, made once and used for as long as the parameter
    keeps its memory and the state holds the same tensors: their pointers,
    version markers and addresses, and the element count.

    ``holds`` tells whether that is still so at a later step, ``admit``
    tests that step's gradient; between them they repeat what
    ``library_ready`` found when the buffers were made.  ``markers`` are the
    version markers of the parameter and of the state tensors, which the
    step hands to ``advance_versions``.  The state tensors are held by weak
    reference and the markers own no memory, and the optimizer keeps the
    buffers in an ``IdentityTable``: buffers of a parameter that left the
    library path (moved to the CPU, its state with it) or the optimizer
    (replaced in its group, its state popped) keep nothing alive.
    """

    __slots__ = ("address", "shape", "device", "device_index", "held", "sorted_addresses",
                 "nbytes", "count", "pointers", "markers", "ptr", "grad_address", "grad_pointer")

    def __init__(self, param, keys, tensors, ptr):
        self.ptr = ptr
        self.grad_address = self.grad_pointer = None
        self.address = param.data_ptr()
        self.shape = param.shape
        self.device = param.device
        self.device_index = param.get_device()
        self.held = tuple((key, weakref.ref(t), t.data_ptr()) for key, t in zip(keys, tensors))
        self.sorted_addresses = sorted((self.address,) + tuple(t.data_ptr() for t in tensors))
        n = param.numel()
        self.nbytes = n * 4
        self.count = ctypes.c_int(n)
        self.pointers = (ptr(param.data),) + tuple(ptr(t) for t in tensors)
        self.markers = [marker_tensor(param)] + [marker_tensor(t) for t in tensors]

    def holds(self, param, state):
        """True while ``param`` keeps the memory and shape it had and ``state``
        the same tensors at the same addresses."""
        # The layout needs no asking: the parameter was strided when the
        # buffers were made, and PyTorch gives no tensor data of another
        # layout (``param.data = sparse`` raises).
        if (param.data_ptr() != self.address or param.shape != self.shape
                or not param.is_contiguous()):
            return False
        try:
            for key, held, address in self.held:
                t = state[key]
                if t is not held() or t.data_ptr() != address:
                    return False
        except KeyError:  # no tensor there any more
            return False
        return True

    def admit(self, grad, device):
        """The pointer to ``grad`` when it may go with these buffers to a launch
        on the CUDA device ``device`` (``current_device()``), else None.  The
        pointer is made again only when the gradient's address changes."""
        if (grad.layout is not _STRIDED or grad.dtype is not _FLOAT32
                or grad.device != self.device or grad.shape != self.shape
                or not grad.is_contiguous()):
            return None
        if self.device_index >= 0 and self.device_index != device:
            return None
        g = grad.data_ptr()
        # Admitted at this address before, beside these same buffers.
        if g == self.grad_address:
            return self.grad_pointer
        # The nearest buffer addresses below and above the gradient's are
        # the only ones it can come within a buffer's length of.
        nbytes = self.nbytes
        addresses = self.sorted_addresses
        i = bisect.bisect_right(addresses, g)
        if (i and g - addresses[i - 1] < nbytes) or (i < len(addresses) and addresses[i] - g < nbytes):
            return None
        self.grad_pointer = self.ptr(grad)
        self.grad_address = g
        return self.grad_pointer


def bind_buffers(cache, param, state, keys, ptr):
    """New ``LibraryBuffers`` of ``param`` with the state tensors ``keys``,
    kept for ``param`` in ``cache`` (an ``IdentityTable``); None (and
    nothing kept) when they fail ``library_ready``.  A missing compensation
    buffer (one not in a state dict that torch.optim wrote, or dropped)
    starts at zero on the parameter's device; a missing moment raises
    ``KeyError`` before anything is added."""
    missing = [key for key in keys if key not in state]
    for key in missing:
        if not key.endswith('comp'):
            raise KeyError(key)
    for key in missing:
        state[key] = torch.zeros_like(param.data)
    tensors = [state[key] for key in keys]
    if not library_ready(param, *tensors):
        cache.discard(param)
        return None
    return cache.set(param, LibraryBuffers(param, keys, tensors, ptr))


def follow_param(param, state):
    """Convert the state tensors of ``param`` that are no longer on its device
    or of its dtype (after ``model.double()``, ``.cuda()``, ...) to them,
    values kept, as ``Optimizer.load_state_dict`` casts a loaded state.

    A state tensor without elements while ``param`` has some (made from the
    uninitialised parameter of a lazy module, before its first forward gave
    it a shape) holds nothing to keep: it is made again, zeros like
    ``param``, as the constructor makes it."""
    device = param.device
    dtype = param.dtype if param.is_floating_point() else None
    filled = param.numel() != 0
    for key, value in state.items():
        if key == 'step' or not isinstance(value, torch.Tensor):
            continue
        if filled and value.numel() == 0:
            state[key] = torch.zeros_like(param.data)
        elif value.device != device or (dtype is not None and value.dtype != dtype):
            state[key] = value.to(device=device, dtype=value.dtype if dtype is None else dtype)


def choose_library(opt, is_available, get_lib):
    """After ``Optimizer.__setstate__``: a copy (``copy.deepcopy``, pickling)
    arrives without the library choice, which is made again as the
    constructor makes it; a loaded state dict keeps it.  The buffers kept
    for the old state are dropped either way."""
    if '_use_eft' not in vars(opt):
        opt._use_eft = is_available()
        if opt._use_eft:
            opt._lib = get_lib()
    opt._library_buffers = IdentityTable()
