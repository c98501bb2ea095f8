"""What the CUDA build of liborvanta_core says about itself (it cannot run
here): exactly the eight C exports, six kernels for sm_75 and sm_80 without
stack frame or spills, 2176 bytes of static shared memory in the matrix
product and none elsewhere (the reduction takes its 2048 bytes from the
launch)."""

import importlib.util
import os

import pytest

from conftest import ROOT

CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(ROOT, "out", "cuda")
EXPORTS = {"eft_accumulate", "eft_accumulate_scaled", "eft_reduce_sum", "eft_sgd_step",
           "eft_adam_step", "eft_matmul", "eft_zero_compensation", "orvanta_version"}
STATIC_SHARED = {"eft_accumulate_kernel": 0, "eft_accumulate_scaled_kernel": 0,
                 "eft_sgd_step_kernel": 0, "eft_adam_step_kernel": 0,
                 "eft_reduce_sum_kernel": 0, "eft_matmul_kernel": 2176}


@pytest.fixture(scope="module")
def core_build():
    if not os.path.isfile(os.path.join(CUDA_DIR, "liborvanta_core.so")):
        pytest.skip("no CUDA build in %s" % CUDA_DIR)
    spec = importlib.util.spec_from_file_location("cuda_report", os.path.join(ROOT, "tools", "cuda_report.py"))
    report = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(report)
    return report.collect(CUDA_DIR)["orvanta_core"]


def test_exports_exactly_the_c_interface(core_build):
    assert set(core_build["exports"]) == EXPORTS


def test_kernels_resources(core_build):
    found = {(k["kernel"], k["arch"]): k for k in core_build["kernels"]}
    assert set(found) == {(name, arch) for name in STATIC_SHARED for arch in ("sm_75", "sm_80")}
    for (name, arch), k in found.items():
        assert k["smem_bytes"] == STATIC_SHARED[name], (name, arch)
        assert (k["stack_bytes"], k["spill_stores"], k["spill_loads"]) == (0, 0, 0), (name, arch)
