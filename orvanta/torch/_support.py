"""Internal helpers of the optimizer module: the library-path preconditions
and the PyTorch Adam update shared by the fallbacks."""

import torch

__all__ = ["MAX_COUNT", "library_ready", "check_adam_arguments", "adam_values", "adam_update"]

# Largest element count a core-library launch accepts: its grid is computed as
# (n + 255) / 256 in 32-bit signed arithmetic.
MAX_COUNT = 2 ** 31 - 256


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
    return True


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
            state['step'], state['exp_avg'], state['exp_avg_sq'])


def adam_update(p, grad, state, beta1, beta2, lr, eps, amsgrad, step, exp_avg, exp_avg_sq):
    """Moments, bias-corrected denominator and weight update of one Adam step, in place."""
    exp_avg.mul_(beta1).add_(grad, alpha=1 - beta1)
    exp_avg_sq.mul_(beta2).addcmul_(grad, grad, value=1 - beta2)
    if amsgrad:
        max_exp_avg_sq = state.get('max_exp_avg_sq')
        if max_exp_avg_sq is None:
            max_exp_avg_sq = state['max_exp_avg_sq'] = torch.zeros_like(p.data)
        torch.maximum(max_exp_avg_sq, exp_avg_sq, out=max_exp_avg_sq)
        denom = (max_exp_avg_sq.sqrt() / (1 - beta2 ** step) ** 0.5).add_(eps)
    else:
        bias_correction2 = 1 - beta2 ** step
        denom = (exp_avg_sq.sqrt() / bias_correction2 ** 0.5).add_(eps)
    bias_correction1 = 1 - beta1 ** step
    step_size = lr / bias_correction1
    p.data.addcdiv_(exp_avg, denom, value=-step_size)
