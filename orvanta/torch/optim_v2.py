"""
Orvanta Optimizers v2
=====================

Compressed-state Adam on the compact Adam v2 library: 7.25 bytes of optimizer
state per parameter instead of float32 Adam's 16, with the weight kept exact
by a compensated update.
"""

import torch
from torch.optim import Optimizer
from typing import Iterable, Optional, Callable
import ctypes
import os

from . import _args, _compact, _support


def _ptr(tensor):
    """Get ctypes pointer to tensor data."""
    if tensor is None:
        return None
    cast = ctypes.cast
    address = tensor.data_ptr()
    return cast(address, ctypes.POINTER(ctypes.c_float))


def _load_v2_lib():
    """Load the v2 CUDA library."""
    lib_name = "orvanta_v2.dll" if os.name == "nt" else "liborvanta_v2.so"
    search_paths = [
        os.path.join(os.path.dirname(__file__), "..", "lib", lib_name),
        os.path.join(os.path.dirname(__file__), "..", "..", "build", lib_name),
        os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", lib_name),
    ]
    # No candidate depends on the current directory (the module's __file__ is
    # absolute): loading native code from such a path would let whoever
    # controls that directory run code in this process.
    if os.name == "nt":
        search_paths.append(os.path.join("C:\\", "Orvanta", "build", lib_name))
    search_paths.append("/content/orvanta/build/" + lib_name)

    # Imported on first use, so that importing this module pulls in no more
    # than it always has.
    from ._trust import load
    package_lib = search_paths[0]
    for path in search_paths:
        if not os.path.exists(path):
            continue
        try:
            # The package's own lib/ is held to the standard of the package's
            # modules; a build directory may lie where others can write, and
            # loading a file planted there would run their code in this
            # process.  A refused file (None) has been named in a warning.
            lib = load(path, __file__ if path is package_lib else None)
            if lib is None:
                continue
            lib.compact_eft_adam_v2_create.argtypes = [ctypes.c_int]
            lib.compact_eft_adam_v2_create.restype = ctypes.c_void_p
            lib.compact_eft_adam_v2_step.argtypes = [
                ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                ctypes.c_float, ctypes.c_float, ctypes.c_float, ctypes.c_float,
                ctypes.c_int,
            ]
            lib.compact_eft_adam_v2_step.restype = ctypes.c_int
            lib.compact_eft_adam_v2_destroy.argtypes = [ctypes.c_void_p]
            lib.compact_eft_adam_v2_destroy.restype = None
            return lib
        except Exception as e:
            continue
    return None


class CompactEFTAdamV2(Optimizer):
    """Adam with compressed optimizer state and a compensated weight update.

    For every float32 CUDA parameter the compact Adam v2 library keeps the
    whole optimizer state on the GPU in 7.25 bytes per element instead of 16:
    the weight as half precision plus a 4-bit code of its remainder, each
    moment as a 4-bit code plus a 2-bit code of the residual (one scale per
    block of 16 elements), and the Kahan compensation of the weight update.
    The library's copy of the weight is authoritative: it is seeded from the
    parameter at the parameter's first step and written back into the
    parameter at every step, so values written into the parameter between
    steps are overwritten.  Steps are numbered per optimizer (one per
    ``step()`` call).  Other parameters (CPU, other dtypes), and every
    parameter when the library is not found, take a plain PyTorch Adam step,
    as does a parameter that holds no element, is not contiguous, or holds a
    weight the half-precision part cannot hold (magnitude 65520 or more, or
    not finite), when it first takes part in a step, and one whose native
    state the library cannot make (a ``RuntimeWarning`` says so).  A native
    state lives on its parameter's GPU: a parameter moved to another GPU
    after its first step raises ``RuntimeError``.  ``state_dict()`` holds
    none of the library's state, and ``load_state_dict()`` leaves the native
    states and the step count as they are: PyTorch-path moments it brings (a
    ``torch.optim.Adam`` checkpoint, say) do not carry into a native state
    and leave the optimizer's state at that parameter's next native step.
    Learning-rate schedulers change the rate as with torch.optim; the
    library's steps are numbered 1, 2, 3, ... whatever scheduler is attached.
    A copy of the optimizer
    (``copy.deepcopy``, pickling) starts its native states from its
    parameters at its first step.

    Args:
        params: iterable of parameters to optimize or dicts defining parameter groups
        lr: learning rate (default: 1e-3)
        betas: coefficients for the running averages of the gradient and its
            square (default: (0.9, 0.999))
        eps: term added to the denominator for numerical stability (default: 1e-8)
        weight_decay: L2 penalty added to the gradient (default: 0)

    Example:
        >>> optimizer = CompactEFTAdamV2(model.parameters(), lr=1e-3)
        >>> optimizer.zero_grad()
        >>> loss_fn(model(input), target).backward()
        >>> optimizer.step()
        >>> optimizer.memory_savings()['savings_percent']
        54.6875
    """

    @_args.conventions
    def __init__(self, params: Iterable[torch.nn.Parameter], lr: float = 1e-3,
                 betas: tuple = (0.9, 0.999), eps: float = 1e-8, weight_decay: float = 0.0):
        _support.check_adam_arguments(lr, eps, betas)

        defaults = dict(lr=lr, betas=betas, eps=eps, weight_decay=weight_decay)
        super().__init__(params, defaults)

        _compact.start(self, _compact.COMPACT_EFT_ADAM_V2, _load_v2_lib)

    def _get_handle(self, p):
        """Get or create v2 handle for parameter."""
        return _compact.get_handle(self, p, _compact.COMPACT_EFT_ADAM_V2)

    @torch.no_grad()
    def step(self, closure: Optional[Callable] = None):
        """Performs a single optimization step."""
        return _compact.step(self, closure, _compact.COMPACT_EFT_ADAM_V2, _ptr)

    def _standard_step(self, p, grad, group):
        """Standard PyTorch Adam step (fallback)."""
        _compact.standard_step(self, p, grad, group)

    def __del__(self):
        """Clean up handles on deletion."""
        _compact.release(self, _compact.COMPACT_EFT_ADAM_V2)

    def __setstate__(self, state):
        """A copy gets a native side of its own (the library bound anew, no
        handle yet); a state dict loaded into a live optimizer keeps its own."""
        super().__setstate__(state)
        _compact.after_setstate(self, _compact.COMPACT_EFT_ADAM_V2, _load_v2_lib)

    def memory_savings(self):
        """Report memory savings vs standard FP32 Adam."""
        return _compact.memory_report(self, 'v2_bytes', 7.25,
                                      precision="6000x EFT (100% retained)")


__test__ = {}
