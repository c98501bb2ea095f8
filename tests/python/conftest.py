"""Shared fixtures of the Python tests.

There is no GPU here: tests mark CPU tensors as device tensors
(``DeviceTensor``, whose ``is_cuda`` is true) and bind the modules under test
to the CPU build of the core library, so the library paths really run the
kernels on the CPU stand-in of the CUDA runtime (helpers in _cpu_build.py,
shared with bench/report.py).

Environment:
  ORVANTA_TEST_CPU_DIR      folder of the CPU build (default: out/cpu)
  ORVANTA_TEST_REQUIRE_CPU  1: a missing CPU build fails the tests instead of
                            skipping them (set by CI, where it is always built)
  ORVANTA_TEST_FIXTURE_DIR  folder of the test libraries built from
                            tests/fixtures/ (default: fixtures/ beside the CPU build)
"""

import ctypes
import os
import shutil
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if sys.path[0] != ROOT:
    sys.path.insert(0, ROOT)

from _cpu_build import (CPU_DIR, CpuCuda, DeviceTensor, bind_core_clients,  # noqa: E402,F401
                        device_param, device_tensor, made_at, set_grad)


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


FIXTURE_DIR = (os.environ.get("ORVANTA_TEST_FIXTURE_DIR")
               or os.path.join(os.path.dirname(os.path.abspath(CPU_DIR)), "fixtures"))


def fixture_library(name):
    """Path of the test library <name> built from tests/fixtures/; skips (or fails in CI) when missing."""
    path = os.path.join(FIXTURE_DIR, name)
    if not os.path.isfile(path):
        _missing_cpu_build(path)
    return path


class Planted:
    """Copies of tests/fixtures/planted.c, whose constructor records every load."""

    def __init__(self, mark):
        self.source = fixture_library("libplanted.so")
        self.mark = mark

    def place(self, path, mode=0o755, folder_mode=0o755):
        """A copy at ``path`` (a new file, so it is really loaded), with these modes."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(self.source, path)
        os.chmod(path, mode)
        os.chmod(os.path.dirname(path), folder_mode)
        return path

    def loaded(self):
        """The real paths of the copies whose constructor has run."""
        if not os.path.exists(self.mark):
            return []
        with open(self.mark) as lines:
            return [os.path.realpath(line.rstrip("\n")) for line in lines]


@pytest.fixture
def planted(tmp_path, monkeypatch):
    mark = tmp_path / "planted.mark"
    monkeypatch.setenv("ORVANTA_TEST_PLANTED_MARK", str(mark))
    return Planted(str(mark))


@pytest.fixture(scope="session")
def cpu_core_lib():
    return load_cpu_library("liborvanta_core.so")


@pytest.fixture
def core_lib(cpu_core_lib, monkeypatch):
    """Binds the CPU build of the core library into every module that uses it."""
    bind_core_clients(monkeypatch.setattr, True, lambda: cpu_core_lib)
    return cpu_core_lib


@pytest.fixture
def no_core_lib(monkeypatch):
    """Makes every module see no core library; get_lib() must then not be called."""
    def get_lib():
        raise AssertionError("get_lib() called although is_available() is false")

    bind_core_clients(monkeypatch.setattr, False, get_lib)


@pytest.fixture(scope="session")
def _cpu_cuda_session():
    return CpuCuda(load_cpu_library("libcpu_cuda.so"))


@pytest.fixture
def cpu_cuda(_cpu_cuda_session):
    """Test equipment with empty launch and allocation logs; disarms injected failures after,
    and takes the error an injected failure leaves pending, which the next test's first
    library call would otherwise report as its own."""
    _cpu_cuda_session.clear()
    yield _cpu_cuda_session
    _cpu_cuda_session.fail_allocation(0)
    _cpu_cuda_session.lib.cudaGetLastError()
