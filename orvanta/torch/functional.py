"""Orvanta Functional Operations
=============================
"""

import torch
import ctypes
from .utils import get_lib, is_available
from . import _args, _support


def _ptr(tensor):
    """Get ctypes pointer to tensor data."""
    if tensor is None:
        return None
    return ctypes.cast(tensor.data_ptr(), ctypes.POINTER(ctypes.c_float))


@_args.conventions
def eft_accumulate(dst: "torch.Tensor", src: "torch.Tensor", comp: "torch.Tensor" = None):
    """Accumulate src into dst with EFT precision: dst += src

    For a float32 CUDA ``dst`` and a CUDA ``src`` of the same shape and dtype,
    the core library adds ``src`` element by element with Kahan's compensated
    addition and keeps the low-order bits that float32 loses in ``comp``
    (``dst - comp`` is the more exact running value); a failed launch raises
    ``RuntimeError``.  Other inputs, updates that autograd records and no
    library take ``dst.add_(src)``, leaving ``comp`` untouched.  A leaf
    ``dst`` that requires grad (a parameter) is updated by the library in
    grad mode too, as under ``no_grad``, its version advanced.

    Args:
        dst: destination tensor, updated in place
        src: tensor to add into dst
        comp: compensation buffer of dst from the previous call (None: new zeros)

    Returns:
        The compensation buffer to pass with the next call on the same dst.

    Example:
        >>> total = torch.zeros(1000, device='cuda')
        >>> comp = None
        >>> for batch in batches:
        ...     comp = eft_accumulate(total, batch.cuda(), comp)
    """
    if not is_available():
        dst.add_(src)
        return comp if comp is not None else torch.zeros_like(dst)
    if comp is None:
        comp = torch.zeros_like(dst)
    source = _support.accumulation_source(dst, src, comp, "eft_accumulate")
    if source is None:
        dst.add_(src)
        return comp
    lib = get_lib()
    n = dst.numel()
    _support.mark_written(dst)
    _support.mark_written(comp)
    with _support.library_stream():
        _support.check_status("eft_accumulate", lib.eft_accumulate(
            _ptr(dst), _ptr(comp), _ptr(source), ctypes.c_int(n)))
    return comp


@_args.conventions
def eft_accumulate_scaled(dst: "torch.Tensor", src: "torch.Tensor", scale: "float",
                          comp: "torch.Tensor" = None):
    """Scaled accumulation with EFT: dst += scale * src

    As ``eft_accumulate``; the library forms ``scale * src - comp`` in one
    fused operation with ``scale`` rounded to float32, so the product is never
    rounded on its own, and a ``scale`` of 0 folds a carried ``comp`` into
    ``dst``.  The PyTorch path is ``dst.add_(src, alpha=scale)``.

    Args:
        dst: destination tensor, updated in place
        src: tensor to scale and add into dst
        scale: scale factor
        comp: compensation buffer of dst from the previous call (None: new zeros)

    Returns:
        The compensation buffer to pass with the next call on the same dst.
    """
    if not is_available():
        dst.add_(src, alpha=scale)
        return comp if comp is not None else torch.zeros_like(dst)
    if comp is None:
        comp = torch.zeros_like(dst)
    source = _support.accumulation_source(dst, src, comp, "eft_accumulate_scaled")
    if source is None:
        dst.add_(src, alpha=scale)
        return comp
    lib = get_lib()
    n = dst.numel()
    _support.mark_written(dst)
    _support.mark_written(comp)
    with _support.library_stream():
        _support.check_status("eft_accumulate_scaled", lib.eft_accumulate_scaled(
            _ptr(dst), _ptr(comp), _ptr(source), ctypes.c_float(scale), ctypes.c_int(n)))
    return comp


@_args.conventions
def eft_sum(tensor: "torch.Tensor") -> "torch.Tensor":
    """Sum all elements with EFT precision.

    A float32 CUDA tensor is summed by the core library with Kahan
    compensation inside every block of 512 elements; the block sums and their
    compensations are added up separately and the result is their difference,
    a float32 tensor of shape (1,), zero when empty; one that is not
    contiguous is summed through its contiguous copy.  Anything else (another
    dtype, a CPU tensor, a sum that autograd records, no library) returns
    ``tensor.sum()``, a zero-dimensional tensor of PyTorch's result dtype;
    ``eft_dot``, ``eft_mean`` and ``eft_var`` pass that shape on.

    Args:
        tensor: input tensor of any shape

    Returns:
        Scalar tensor holding the sum.

    Example:
        >>> x = torch.randn(1000000, device='cuda')
        >>> plain = x.sum()
        >>> exact = eft_sum(x)
    """
    if not (is_available() and _support.summable(tensor)):
        return tensor.sum()
    output = torch.zeros(1, device=tensor.device, dtype=torch.float32)
    if not tensor.numel():
        return output
    lib = get_lib()
    output_comp = torch.zeros(1, device=tensor.device, dtype=torch.float32)
    flat = tensor.contiguous().view(-1)
    with _support.library_stream():
        _support.check_status("eft_reduce_sum", lib.eft_reduce_sum(
            _ptr(flat), _ptr(output), _ptr(output_comp), ctypes.c_int(flat.numel())))
    return output - output_comp


@_args.conventions
def eft_matmul(a: "torch.Tensor", b: "torch.Tensor") -> "torch.Tensor":
    """Matrix multiplication with EFT precision: C = A @ B

    For two float32 CUDA matrices the core library forms every product from
    half-precision splits of its operands and sums them with Kahan
    compensation; a failed launch raises ``RuntimeError``.  Other operands, a
    product that autograd records, or no library give ``torch.mm(a, b)``; so
    do operands with an entry the split cannot hold (magnitude 65520 or more,
    inf or NaN), which costs one reduction of each operand and a wait for it.

    Args:
        a: matrix [M, K]
        b: matrix [K, N]

    Returns:
        Result matrix [M, N].

    Example:
        >>> a = torch.randn(1000, 500, device='cuda')
        >>> b = torch.randn(500, 1000, device='cuda')
        >>> c = eft_matmul(a, b)
    """
    if not is_available():
        return torch.mm(a, b)
    if not (a.is_cuda and b.is_cuda and a.dtype == torch.float32 and b.dtype == torch.float32):
        return torch.mm(a, b)
    if a.dim() != 2 or b.dim() != 2:
        raise ValueError("eft_matmul requires 2D tensors")
    M, K = a.shape
    K2, N = b.shape
    if K != K2:
        raise ValueError(f"Matrix dimensions don't match: {a.shape} @ {b.shape}")
    if not (_support.matmul_ready(a, b) and _support.splittable(a, b)):
        return torch.mm(a, b)
    c = torch.empty(M, N, device=a.device, dtype=torch.float32)
    if not c.numel():
        return c
    lib = get_lib()
    a_contig = a.contiguous()
    b_contig = b.contiguous()
    with _support.library_stream():
        _support.check_status("eft_matmul", lib.eft_matmul(
            _ptr(a_contig), _ptr(b_contig), _ptr(c), ctypes.c_int(M), ctypes.c_int(K), ctypes.c_int(N)))
    return c


@_args.conventions
def eft_dot(a: "torch.Tensor", b: "torch.Tensor") -> "torch.Tensor":
    """Dot product with EFT precision.

    Args:
        a: first tensor
        b: second tensor (multiplied with a element-wise, broadcasting)

    Returns:
        Scalar tensor holding the compensated sum of a * b.
    """
    return eft_sum(a * b)


@_args.conventions
def eft_mean(tensor: "torch.Tensor") -> "torch.Tensor":
    """Mean with EFT precision.

    Args:
        tensor: input tensor of any shape

    Returns:
        Scalar tensor holding the compensated sum divided by the element count.
    """
    total = eft_sum(tensor)
    n = tensor.numel()
    return total / n


@_args.conventions
def eft_var(tensor: "torch.Tensor", unbiased: "bool" = True) -> "torch.Tensor":
    """Variance with EFT precision.

    Args:
        tensor: input tensor of any shape
        unbiased: divide by n - 1 instead of n (default: True)

    Returns:
        Scalar tensor holding the variance; mean and sum of squares are
        compensated sums.
    """
    mean = eft_mean(tensor)
    diff = tensor - mean
    ss = eft_sum(diff * diff)
    n = tensor.numel()
    return ss / (n - 1) if unbiased else ss / n


__test__ = {
    "eft_accumulate (line 19)": eft_accumulate.__doc__,
    "eft_sum (line 101)": eft_sum.__doc__,
    "eft_matmul (line 139)": eft_matmul.__doc__,
}
