"""
Orvanta Optimizers
==================

Precision optimizers for PyTorch.
"""

import torch
from torch.optim import Optimizer
from typing import List, Optional, Callable, Iterable
import ctypes

from .utils import get_lib, is_available
from . import _args, _compact, _support


def _ptr(tensor):
    """Get ctypes pointer to tensor data."""
    if tensor is None:
        return None
    cast = ctypes.cast
    address = tensor.data_ptr()
    return cast(address, ctypes.POINTER(ctypes.c_float))


class SGD(Optimizer):
    """EFT-powered Stochastic Gradient Descent.

    Drop-in replacement for torch.optim.SGD with precise gradient accumulation.
    Without momentum, float32 CUDA parameters are updated by the Orvanta core
    library, which keeps the low-order bits that each float32 update loses in a
    per-parameter compensation buffer (``weight_comp``); every other parameter,
    and every group with momentum, takes the plain PyTorch update.

    Args:
        params: iterable of parameters to optimize or dicts defining parameter groups
        lr: learning rate (default: 1e-3)
        momentum: momentum factor (default: 0)
        dampening: dampening for momentum (default: 0)
        weight_decay: weight decay (L2 penalty) (default: 0)
        nesterov: enables Nesterov momentum (default: False)

    Example:
        >>> optimizer = SGD(model.parameters(), lr=0.01, momentum=0.9)
        >>> optimizer.zero_grad()
        >>> loss_fn(model(input), target).backward()
        >>> optimizer.step()
    """

    @_args.conventions
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001, momentum: float = 0.0,
                 dampening: float = 0.0, weight_decay: float = 0.0, nesterov: bool = False):
        if lr < 0.0:
            raise ValueError(f"Invalid learning rate: {lr}")
        if momentum < 0.0:
            raise ValueError(f"Invalid momentum value: {momentum}")
        if weight_decay < 0.0:
            raise ValueError(f"Invalid weight_decay value: {weight_decay}")
        if nesterov and (momentum <= 0 or dampening != 0):
            raise ValueError("Nesterov momentum requires a momentum and zero dampening")

        defaults = dict(lr=lr, momentum=momentum, dampening=dampening,
                        weight_decay=weight_decay, nesterov=nesterov)
        super().__init__(params, defaults)

        self._use_eft = is_available()
        if self._use_eft:
            self._lib = get_lib()
        self._library_buffers = _support.IdentityTable()

        for group in self.param_groups:
            for p in group['params']:
                state = self.state[p]
                state['weight_comp'] = torch.zeros_like(p.data)
                if momentum != 0:
                    state['momentum_buffer'] = torch.zeros_like(p.data)
                    state['momentum_comp'] = torch.zeros_like(p.data)

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        loss = None
        if closure is not None:
            with torch.enable_grad():
                loss = closure()

        buffers = self._library_buffers
        device = _support.current_device()
        float32 = torch.float32
        sgd_step = self._lib.eft_sgd_step if self._use_eft else None
        written = []
        try:
            with _support.library_stream(self._use_eft) as order_launch:
                for group in self.param_groups:
                    lr = group['lr']
                    momentum = group['momentum']
                    dampening = group['dampening']
                    weight_decay = group['weight_decay']
                    nesterov = group['nesterov']
                    library = self._use_eft and momentum == 0
                    scalars = None

                    for p in group['params']:
                        # The library reads the gradient's memory, the same
                        # as its .data's, which would be a new tensor.
                        grad = p.grad
                        if grad is None:
                            continue
                        state = self.state[p]

                        if library and p.is_cuda and p.dtype is float32:
                            bound = buffers.get(p)
                            if bound is None or not bound.holds(p, state):
                                # A parameter that joined after construction gets
                                # its compensation here, one that was cast gets
                                # its state converted back, one materialised by a
                                # lazy module gets its state made again.
                                _support.follow_param(p, state)
                                bound = _support.bind_buffers(buffers, p, state, ('weight_comp',), _ptr)
                                # What was just made or converted is queued on
                                # PyTorch's stream, the launch goes to another.
                                order_launch()
                            grad_ptr = None if bound is None else bound.admit(grad, device)
                            if grad_ptr is not None:
                                # A parameter without elements has nothing to update.
                                if bound.nbytes:
                                    if scalars is None:
                                        scalars = (ctypes.c_float(lr), ctypes.c_float(weight_decay))
                                    written += bound.markers
                                    param_ptr, comp_ptr = bound.pointers
                                    status = sgd_step(param_ptr, comp_ptr, grad_ptr, *scalars, bound.count)
                                    if status:
                                        _support.check_status("eft_sgd_step", status)
                                continue
                        _support.follow_param(p, state)
                        self._standard_step(p, grad.data, state, group)
        finally:
            # What the library was handed has been written: its versions
            # move, as an in-place update's would.
            _support.advance_versions(written)

        return loss

    def _standard_step(self, p, grad, state, group):
        """Standard PyTorch SGD step (fallback)."""
        weight_decay = group['weight_decay']
        momentum = group['momentum']
        dampening = group['dampening']
        nesterov = group['nesterov']
        lr = group['lr']

        with _support.without_history():
            if weight_decay != 0:
                grad = grad.add(p.data, alpha=weight_decay)

            if momentum != 0:
                buf = state.get('momentum_buffer')
                if buf is None:
                    buf = torch.clone(grad).detach()
                    state['momentum_buffer'] = buf
                else:
                    buf.mul_(momentum).add_(grad, alpha=1 - dampening)
                if nesterov:
                    grad = grad.add(buf, alpha=momentum)
                else:
                    grad = buf

            # The parameter itself, as torch.optim writes it: its version moves.
            p.add_(grad, alpha=-lr)

    def __setstate__(self, state):
        super().__setstate__(state)
        _support.choose_library(self, is_available, get_lib)


class Adam(Optimizer):
    """EFT-powered Adam optimizer.

    Drop-in replacement for torch.optim.Adam with precise moment accumulation.

    In float32 the moments and the weights lose the low-order bits of every
    small update: over millions of steps with small learning rates these
    rounding errors add up, and an update smaller than half a unit in the last
    place of the weight is lost entirely.  For float32 CUDA parameters the
    Orvanta core library performs the whole update with compensated
    (error-free) arithmetic, carrying the lost bits of the weight and of both
    moments in three compensation buffers.  Other parameters, and AMSGrad, take
    the plain PyTorch update.  With weight decay the library path decays the
    weight directly, while the PyTorch path adds an L2 penalty to the gradient.

    Args:
        params: iterable of parameters to optimize or dicts defining parameter groups
        lr: learning rate (default: 1e-3)
        betas: coefficients of the running averages of the gradient and its square (default: (0.9, 0.999))
        eps: term added to the denominator for numerical stability (default: 1e-8)
        weight_decay: weight decay (default: 0)
        amsgrad: use the AMSGrad variant (default: False)

    Example:
        >>> optimizer = Adam(model.parameters(), lr=1e-3)
        >>> optimizer.zero_grad()
        >>> loss_fn(model(input), target).backward()
        >>> optimizer.step()
    """

    @_args.conventions
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-8, weight_decay: float = 0.0,
                 amsgrad: bool = False):
        _support.check_adam_arguments(lr, eps, betas, weight_decay)

        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay, amsgrad=amsgrad)
        super().__init__(params, defaults)

        self._use_eft = is_available()
        if self._use_eft:
            self._lib = get_lib()
        self._library_buffers = _support.IdentityTable()

    def _init_state(self, p):
        """Initialize state for a parameter."""
        state = self.state[p]
        state['step'] = 0
        state['exp_avg'] = torch.zeros_like(p.data)
        state['exp_avg_sq'] = torch.zeros_like(p.data)
        state['weight_comp'] = torch.zeros_like(p.data)
        state['exp_avg_comp'] = torch.zeros_like(p.data)
        state['exp_avg_sq_comp'] = torch.zeros_like(p.data)
        return state

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        loss = None
        if closure is not None:
            with torch.enable_grad():
                loss = closure()

        buffers = self._library_buffers
        device = _support.current_device()
        float32 = torch.float32
        adam_step = self._lib.eft_adam_step if self._use_eft else None
        states = self.state
        number = count = None  # the step number last met, as a c_int
        written = []
        try:
            with _support.library_stream(self._use_eft) as order_launch:
                for group in self.param_groups:
                    beta1, beta2 = group['betas']
                    lr = group['lr']
                    eps = group['eps']
                    weight_decay = group['weight_decay']
                    amsgrad = group['amsgrad']
                    library = self._use_eft and not amsgrad
                    scalars = None

                    for p in group['params']:
                        # Under no_grad the gradient itself serves as well as
                        # its .data, which would be a new tensor at every step.
                        grad = p.grad
                        if grad is None:
                            continue
                        if grad.is_sparse:
                            raise RuntimeError('Adam does not support sparse gradients')

                        state = states[p]
                        if not state:
                            state = self._init_state(p)

                        grad_ptr = None
                        if library and p.is_cuda and p.dtype is float32:
                            bound = buffers.get(p)
                            if bound is None or not bound.holds(p, state):
                                bound = _support.bind_buffers(buffers, p, state, _support.ADAM_BUFFERS, _ptr)
                                # State made in this step is queued on PyTorch's
                                # stream, the launch goes to another.
                                order_launch()
                            if bound is not None:
                                grad_ptr = bound.admit(grad, device)

                        if grad_ptr is None:
                            # Counted once the update is sure to run: a state
                            # that cannot be read leaves the count as it was.
                            _support.require_moments(state)
                            state['step'] += 1
                            self._standard_step(p, grad, state, group)
                            continue

                        # Counted once the library has taken the update: a
                        # launch it refuses leaves the count as it was.
                        step = _support.step_count(state) + 1
                        if bound.nbytes:  # a parameter without elements has nothing to update
                            if scalars is None:
                                scalars = (ctypes.c_float(lr), ctypes.c_float(beta1),
                                           ctypes.c_float(beta2), ctypes.c_float(eps),
                                           ctypes.c_float(weight_decay))
                            if step != number:
                                number, count = step, ctypes.c_int(step)
                            written += bound.markers
                            (param_ptr, weight_comp, exp_avg, exp_avg_sq, exp_avg_comp,
                             exp_avg_sq_comp) = bound.pointers
                            status = adam_step(param_ptr, weight_comp, grad_ptr, exp_avg, exp_avg_sq,
                                               exp_avg_comp, exp_avg_sq_comp, *scalars, count,
                                               bound.count)
                            if status:
                                _support.check_status("eft_adam_step", status)
                        state['step'] += 1
        finally:
            # What the library was handed has been written: its versions
            # move, as an in-place update's would.
            _support.advance_versions(written)

        return loss

    def _standard_step(self, p, grad, state, group):
        """Standard PyTorch Adam step (fallback)."""
        (beta1, beta2, lr, eps, weight_decay, amsgrad,
         step, exp_avg, exp_avg_sq) = _support.adam_values(group, state)

        with _support.without_history():
            # L2 penalty: the decay enters the gradient, and so both moments.
            if weight_decay != 0:
                grad = grad.add(p.data, alpha=weight_decay)

            _support.adam_update(p, grad, state, beta1, beta2, lr, eps, amsgrad, step,
                                 exp_avg, exp_avg_sq)

    def __setstate__(self, state):
        super().__setstate__(state)
        _support.choose_library(self, is_available, get_lib)


class AdamW(Adam):
    """EFT-powered AdamW optimizer (Adam with decoupled weight decay).

    Same as Adam but with proper weight decay (not L2 regularization).
    The weight is decayed directly, w <- w - lr * weight_decay * w, before the
    Adam update, on the library path and on the PyTorch path alike.

    Args:
        params: iterable of parameters to optimize or dicts defining parameter groups
        lr: learning rate (default: 1e-3)
        betas: coefficients of the running averages of the gradient and its square (default: (0.9, 0.999))
        eps: term added to the denominator for numerical stability (default: 1e-8)
        weight_decay: decoupled weight decay coefficient (default: 1e-2)
        amsgrad: use the AMSGrad variant (default: False)

    Example:
        >>> optimizer = AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)
    """

    @_args.conventions
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-8, weight_decay: float = 0.01,
                 amsgrad: bool = False):
        super().__init__(params, lr=lr, betas=betas, eps=eps, weight_decay=weight_decay,
                         amsgrad=amsgrad)

    def _standard_step(self, p, grad, state, group):
        """AdamW step - weight decay applied directly to weights."""
        (beta1, beta2, lr, eps, weight_decay, amsgrad,
         step, exp_avg, exp_avg_sq) = _support.adam_values(group, state)

        with _support.without_history():
            # Decoupled decay: the weight shrinks, the gradient stays as it is.
            if weight_decay != 0:
                p.mul_(1 - lr * weight_decay)

            _support.adam_update(p, grad, state, beta1, beta2, lr, eps, amsgrad, step,
                                 exp_avg, exp_avg_sq)


class CompactAdam(Optimizer):
    """Adam with compressed optimizer state in the compact library.

    For every float32 CUDA parameter the compact library keeps the weight's
    optimizer state compressed on the GPU and updates the parameter in place;
    with error feedback it also keeps the quantization error of the state and
    feeds it back at the next step.  Steps are numbered per optimizer (one per
    ``step()`` call).  Other parameters (CPU, other dtypes), and every
    parameter when the compact library is not installed, take a plain PyTorch
    Adam step with the L2 term.

    Memory per parameter:
        Standard FP32 Adam: 16 bytes/param
        CompactAdam (no EF): 9.25 bytes/param (1.7x savings)
        CompactAdam (with EF): 10.75 bytes/param (1.5x savings)

    Args:
        params: iterable of parameters to optimize or dicts defining parameter groups
        lr: learning rate (default: 1e-3)
        betas: coefficients for the running averages of the gradient and its
            square (default: (0.9, 0.999))
        eps: term added to the denominator for numerical stability (default: 1e-8)
        weight_decay: L2 penalty added to the gradient (default: 0)
        use_error_feedback: keep and feed back the quantization error
            (default: True)

    Example:
        >>> optimizer = CompactAdam(model.parameters(), lr=1e-3, use_error_feedback=True)
        >>> optimizer.zero_grad()
        >>> loss_fn(model(input), target).backward()
        >>> optimizer.step()
    """

    @_args.conventions
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-8, weight_decay: float = 0.0,
                 use_error_feedback: bool = True):
        _support.check_adam_arguments(lr, eps, betas, weight_decay)

        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)

        self._use_ef = 1 if use_error_feedback else 0
        _compact.start(self, _compact.COMPACT_ADAM, _compact.compact_adam_library)

    def _get_handle(self, p):
        """Get or create compact adam handle for parameter."""
        return _compact.get_handle(self, p, _compact.COMPACT_ADAM, self._use_ef)

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        return _compact.step(self, closure, _compact.COMPACT_ADAM, _ptr)

    def _standard_step(self, p, grad, group):
        """Standard PyTorch Adam step (fallback for CPU or non-float32)."""
        _compact.standard_step(self, p, grad, group)

    def __del__(self):
        """Clean up handles on deletion."""
        _compact.release(self, _compact.COMPACT_ADAM)

    def __getstate__(self):
        """The state a copy is made of: the param groups, the PyTorch state and
        the error-feedback switch; no handle."""
        state = super().__getstate__()
        state['_use_ef'] = self._use_ef
        return state

    def __setstate__(self, state):
        """A copy gets a native side of its own (the library bound anew, no
        handle yet); a state dict loaded into a live optimizer keeps its own."""
        super().__setstate__(state)
        _compact.after_setstate(self, _compact.COMPACT_ADAM, _compact.compact_adam_library)

    def memory_savings(self):
        """Report memory savings vs standard FP32 Adam."""
        return _compact.memory_report(self, 'compact_bytes', 10.75 if self._use_ef else 9.25)


class CompactEFTAdam(Optimizer):
    """Adam with compressed state and a compensated weight in the compact EFT library.

    For every float32 CUDA parameter the compact EFT library keeps the
    optimizer state compressed on the GPU together with a compensation of the
    weight update, so the weight keeps the low-order bits a float32 update
    loses, and updates the parameter in place.  Steps are numbered per
    optimizer (one per ``step()`` call).  Other parameters (CPU, other
    dtypes), and every parameter when the compact EFT library is not
    installed, take a plain PyTorch Adam step with the L2 term.

    Memory per parameter:
        Standard FP32 Adam: 16 bytes/param
        CompactEFTAdam: ~13.25 bytes/param (17% savings with full precision)

    Args:
        params: iterable of parameters to optimize or dicts defining parameter groups
        lr: learning rate (default: 1e-3)
        betas: coefficients for the running averages of the gradient and its
            square (default: (0.9, 0.999))
        eps: term added to the denominator for numerical stability (default: 1e-8)
        weight_decay: L2 penalty added to the gradient (default: 0)

    Example:
        >>> optimizer = CompactEFTAdam(model.parameters(), lr=1e-3)
        >>> optimizer.zero_grad()
        >>> loss_fn(model(input), target).backward()
        >>> optimizer.step()
    """

    @_args.conventions
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 0.001,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-8, weight_decay: float = 0.0):
        _support.check_adam_arguments(lr, eps, betas, weight_decay)

        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)

        _compact.start(self, _compact.COMPACT_EFT_ADAM, _compact.compact_eft_library)

    def _get_handle(self, p):
        """Get or create CompactEFT handle for parameter."""
        return _compact.get_handle(self, p, _compact.COMPACT_EFT_ADAM)

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        return _compact.step(self, closure, _compact.COMPACT_EFT_ADAM, _ptr)

    def _standard_step(self, p, grad, group):
        """Standard PyTorch Adam step (fallback for CPU or non-float32)."""
        _compact.standard_step(self, p, grad, group)

    def __del__(self):
        """Clean up handles on deletion."""
        _compact.release(self, _compact.COMPACT_EFT_ADAM)

    def __setstate__(self, state):
        """A copy gets a native side of its own (the library bound anew, no
        handle yet); a state dict loaded into a live optimizer keeps its own."""
        super().__setstate__(state)
        _compact.after_setstate(self, _compact.COMPACT_EFT_ADAM, _compact.compact_eft_library)

    def memory_savings(self):
        """Report memory savings vs standard FP32 Adam."""
        return _compact.memory_report(self, 'compact_eft_bytes', 13.25)


__test__ = {}
