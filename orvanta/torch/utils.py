"""Access to the CUDA libraries installed with the package.

The libraries are looked up only in ``orvanta/lib/``, where ``pip install``
puts the CUDA builds.  Builds for other backends (the CPU build used by the
tests) are never placed there, so a pointer to CUDA memory is only ever handed
to a CUDA build.  A file there that is more open to other users than the
package's own modules is not loaded (``_trust``).  Beside the libraries the
CUDA build leaves its build facts (``orvanta_build.json``): the compute
capabilities it has machine code for.
"""

import ctypes
import json
import os
import threading
import warnings

import torch

from . import _trust

__all__ = ["is_available", "get_lib"]

LIB_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "lib")

_CORE_NAME = "liborvanta_core.so"
_CORE_FUNCTIONS = ("eft_sgd_step", "eft_adam_step", "eft_accumulate",
                   "eft_accumulate_scaled", "eft_reduce_sum", "eft_matmul")
_COMPACT_EFT_NAME = "libcompact_eft_adam.so"
_COMPACT_EFT_FUNCTIONS = ("compact_eft_adam_create", "compact_eft_adam_step",
                          "compact_eft_adam_destroy")
# The functions of the outside compact libraries, as CompactAdam (on the core
# library, when it has them) and CompactEFTAdam call them: (function,
# argtypes, restype).  The handle is a pointer: undeclared, ctypes would cut
# it to a C int on its way back from create and into step and destroy.
_FLOAT_P = ctypes.POINTER(ctypes.c_float)
_COMPACT_STEP_ARGS = [ctypes.c_void_p, _FLOAT_P, _FLOAT_P] + [ctypes.c_float] * 4 + [ctypes.c_int]
_COMPACT_DECLARATIONS = (
    ("compact_adam_create", [ctypes.c_int, ctypes.c_int], ctypes.c_void_p),
    ("compact_adam_step", _COMPACT_STEP_ARGS, ctypes.c_int),
    ("compact_adam_destroy", [ctypes.c_void_p], None),
    ("compact_eft_adam_create", [ctypes.c_int], ctypes.c_void_p),
    ("compact_eft_adam_step", _COMPACT_STEP_ARGS, ctypes.c_int),
    ("compact_eft_adam_destroy", [ctypes.c_void_p], None),
)
_FACTS_NAME = "orvanta_build.json"

_lock = threading.Lock()
_loaded = {}


def _load(name, functions):
    """The library ``name`` from LIB_DIR with all ``functions``, or None (cached)."""
    with _lock:
        if name not in _loaded:
            lib = None
            path = os.path.join(LIB_DIR, name)
            if os.path.isfile(path):
                try:
                    lib = _trust.load(path, __file__)
                except OSError:
                    lib = None
                if lib is not None and not all(hasattr(lib, f) for f in functions):
                    lib = None
            if lib is not None:
                _declare_compact(lib)
            _loaded[name] = lib
        return _loaded[name]


def _declare_compact(lib):
    for function, argtypes, restype in _COMPACT_DECLARATIONS:
        if hasattr(lib, function):
            getattr(lib, function).argtypes = argtypes
            getattr(lib, function).restype = restype


def _built_archs():
    """The compute capabilities, as (major, minor), that the installed CUDA
    build has machine code for; none without its build facts (cached)."""
    with _lock:
        if _FACTS_NAME not in _loaded:
            archs = ()
            path = os.path.join(LIB_DIR, _FACTS_NAME)
            if os.path.isfile(path):
                try:
                    facts = _trust.read(path, __file__)
                    if facts is not None:
                        archs = tuple(divmod(int(arch), 10) for arch in json.loads(facts)["cuda_archs"])
                except (OSError, ValueError, TypeError, KeyError) as error:
                    warnings.warn("Orvanta: not using the core library %s: its build facts %s "
                                  "cannot be read (%r)" % (_CORE_NAME, path, error), RuntimeWarning,
                                  stacklevel=3)
            _loaded[_FACTS_NAME] = archs
        return _loaded[_FACTS_NAME]


def _device_supported():
    if not torch.cuda.is_available():
        return False
    # Machine code only (no PTX): a device runs it when it has the same major
    # compute capability and at least the minor one.
    major, minor = torch.cuda.get_device_capability()
    return any(major == m and minor >= n for m, n in _built_archs())


def is_available():
    """True when the core library is installed and the current CUDA device runs it."""
    return _load(_CORE_NAME, _CORE_FUNCTIONS) is not None and _device_supported()


def get_lib():
    """The core library (a ``ctypes.CDLL``); ``OSError`` when it is not installed."""
    lib = _load(_CORE_NAME, _CORE_FUNCTIONS)
    if lib is None:
        raise OSError("Orvanta core library %s not found in %s (install the package "
                      "on a machine with nvcc to build it)" % (_CORE_NAME, LIB_DIR))
    return lib


def _load_compact_eft_lib():
    """The compact EFT Adam library when one is installed next to the core, else None."""
    return _load(_COMPACT_EFT_NAME, _COMPACT_EFT_FUNCTIONS)
