"""Shared fixtures of the Python tests.

There is no GPU here: tests mark CPU tensors as device tensors
(``DeviceTensor``, whose ``is_cuda`` is true) and bind the modules under test
to the CPU build of the core library, so the library paths really run the
kernels on the CPU stand-in of the CUDA runtime (the harness is
proving/harness.py, shared with bench/).

Environment:
  ORVANTA_TEST_CPU_DIR      folder of the CPU build (default: out/cpu)
  ORVANTA_TEST_REQUIRE_CPU  1: a missing CPU build fails the tests instead of
                            skipping them (set by CI, where it is always built)
  ORVANTA_TEST_FIXTURE_DIR  folder of the test libraries built from
                            tests/fixtures/ (default: fixtures/ beside the CPU build)
"""

import pathlib
import shutil

import pytest

from proving.harness import Accounts, CpuCuda, Planted, bind_core_clients, closed_folder, load_cpu_library


@pytest.fixture
def planted(tmp_path, monkeypatch):
    mark = tmp_path / "planted.mark"
    monkeypatch.setenv("ORVANTA_TEST_PLANTED_MARK", str(mark))
    return Planted(str(mark))


@pytest.fixture
def accounts(monkeypatch):
    """The account database with the accounts a test makes up added, for this test only."""
    return Accounts(monkeypatch.setattr)


@pytest.fixture
def closed_tmp_path():
    """A temporary folder that only this user or root may write, as may every
    folder above it: where a library outside the package may be loaded from."""
    folder = closed_folder()
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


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
