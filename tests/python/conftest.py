"""Shared fixtures of the Python tests.

There is no GPU here: tests mark CPU tensors as device tensors
(``DeviceTensor``, whose ``is_cuda`` is true) and bind the modules under test
to the CPU build of the core library, so the library paths really run the
kernels on the CPU stand-in of the CUDA runtime.

Environment:
  ORVANTA_TEST_CPU_DIR      folder of the CPU build (default: out/cpu)
  ORVANTA_TEST_REQUIRE_CPU  1: a missing CPU build fails the tests instead of
                            skipping them (set by CI, where it is always built)
"""

import ctypes
import importlib
import os
import sys
from collections import namedtuple

import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if sys.path[0] != ROOT:
    sys.path.insert(0, ROOT)

CPU_DIR = os.environ.get("ORVANTA_TEST_CPU_DIR") or os.path.join(ROOT, "out", "cpu")

# Modules that reach the core library through is_available()/get_lib().
CORE_CLIENTS = ("orvanta.torch.utils", "orvanta.torch.optim", "orvanta.torch.functional")


class DeviceTensor(torch.Tensor):
    """A CPU tensor that reports itself as a CUDA tensor.

    Results of PyTorch operations on it (``zeros_like``, ``add``, ``clone``,
    ``.data``, ...) stay DeviceTensors; gradients computed by autograd do not,
    so set ``.grad`` with ``device_param``/``set_grad``.
    """

    @property
    def is_cuda(self):
        return True


def device_tensor(values, dtype=torch.float32):
    """A DeviceTensor copy of ``values`` (a tensor or anything torch.tensor takes)."""
    t = values.detach().clone() if isinstance(values, torch.Tensor) else torch.tensor(values, dtype=dtype)
    return t.as_subclass(DeviceTensor)


def set_grad(p, grad):
    """Give ``p`` the gradient ``grad`` (of p's dtype), marked as a device tensor; None clears it."""
    p.grad = None if grad is None else device_tensor(grad, dtype=p.dtype).to(p.dtype)
    return p


def device_param(values, grad=None, dtype=torch.float32):
    """A leaf DeviceTensor parameter (requires_grad) with an optional device gradient."""
    data = values.detach().clone() if isinstance(values, torch.Tensor) else torch.tensor(values, dtype=dtype)
    p = torch.Tensor._make_subclass(DeviceTensor, data, True)
    return set_grad(p, grad)


def _missing_cpu_build(path):
    reason = ("CPU build %s not found: build it with `cmake -S . -B out && cmake --build out -j4` "
              "(or set ORVANTA_TEST_CPU_DIR)" % path)
    if os.environ.get("ORVANTA_TEST_REQUIRE_CPU") == "1":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def load_cpu_library(name):
    """ctypes handle of out/cpu/<name>; skips (or fails in CI) when it is not built."""
    path = os.path.join(CPU_DIR, name)
    if not os.path.isfile(path):
        _missing_cpu_build(path)
    return ctypes.CDLL(path)


@pytest.fixture(scope="session")
def cpu_core_lib():
    return load_cpu_library("liborvanta_core.so")


def _bind_clients(monkeypatch, available, get_lib):
    for name in CORE_CLIENTS:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as error:
            if error.name != name:
                raise
            continue
        monkeypatch.setattr(module, "is_available", lambda: available)
        monkeypatch.setattr(module, "get_lib", get_lib)


@pytest.fixture
def core_lib(cpu_core_lib, monkeypatch):
    """Binds the CPU build of the core library into every module that uses it."""
    _bind_clients(monkeypatch, True, lambda: cpu_core_lib)
    return cpu_core_lib


@pytest.fixture
def no_core_lib(monkeypatch):
    """Makes every module see no core library; get_lib() must then not be called."""
    def get_lib():
        raise AssertionError("get_lib() called although is_available() is false")

    _bind_clients(monkeypatch, False, get_lib)


class _LaunchRecord(ctypes.Structure):
    _fields_ = [("kernel", ctypes.c_char * 128),
                ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3),
                ("shared_bytes", ctypes.c_size_t),
                ("stream", ctypes.c_void_p),
                ("status", ctypes.c_int)]


Launch = namedtuple("Launch", "kernel grid block shared_bytes stream status")
Allocation = namedtuple("Allocation", "size status")


class CpuCuda:
    """The stand-in's test equipment: launch records and the allocation log."""

    def __init__(self, lib):
        self.lib = lib
        size_t = ctypes.c_size_t
        for name, restype, argtypes in (
                ("cpucuda_launch_count", size_t, []),
                ("cpucuda_launch_get", ctypes.c_int, [size_t, ctypes.POINTER(_LaunchRecord)]),
                ("cpucuda_launch_clear", None, []),
                ("cpucuda_alloc_count", size_t, []),
                ("cpucuda_alloc_size", size_t, [size_t]),
                ("cpucuda_alloc_status", ctypes.c_int, [size_t]),
                ("cpucuda_alloc_clear", None, []),
                ("cpucuda_live_allocations", size_t, []),
                ("cpucuda_live_bytes", size_t, []),
                ("cpucuda_fail_allocation", None, [size_t]),
                ("cpucuda_set_seed", None, [ctypes.c_ulonglong]),
                ("cpucuda_seed", ctypes.c_ulonglong, []),
                ("cpucuda_set_workers", None, [ctypes.c_int])):
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes

    def launches(self):
        records = []
        for i in range(self.lib.cpucuda_launch_count()):
            r = _LaunchRecord()
            if self.lib.cpucuda_launch_get(i, ctypes.byref(r)) != 0:
                raise RuntimeError("cpucuda_launch_get(%d) failed" % i)
            records.append(Launch(r.kernel.decode(), tuple(r.grid), tuple(r.block),
                                  r.shared_bytes, r.stream, r.status))
        return records

    def kernels(self):
        return [launch.kernel for launch in self.launches()]

    def clear(self):
        self.lib.cpucuda_launch_clear()
        self.lib.cpucuda_alloc_clear()

    def allocations(self):
        return [Allocation(self.lib.cpucuda_alloc_size(i), self.lib.cpucuda_alloc_status(i))
                for i in range(self.lib.cpucuda_alloc_count())]

    def live_allocations(self):
        return self.lib.cpucuda_live_allocations()

    def live_bytes(self):
        return self.lib.cpucuda_live_bytes()

    def fail_allocation(self, k):
        self.lib.cpucuda_fail_allocation(k)

    def set_seed(self, seed):
        self.lib.cpucuda_set_seed(seed)

    def seed(self):
        return self.lib.cpucuda_seed()

    def set_workers(self, n):
        self.lib.cpucuda_set_workers(n)


@pytest.fixture(scope="session")
def _cpu_cuda_session():
    return CpuCuda(load_cpu_library("libcpu_cuda.so"))


@pytest.fixture
def cpu_cuda(_cpu_cuda_session):
    """Test equipment with empty launch and allocation logs; disarms injected failures after."""
    _cpu_cuda_session.clear()
    yield _cpu_cuda_session
    _cpu_cuda_session.fail_allocation(0)
