"""What the CUDA build of liborvanta_core says about itself (read from the
files; nothing runs on a GPU): exactly the eight C exports, six kernels for
each architecture of the build without stack frame or spills, 2176 bytes of
static shared memory in the matrix product and none elsewhere (the reduction
takes its 2048 bytes from the launch)."""

import os

import pytest

from proving.harness import ROOT
from proving import cuda_build

CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(ROOT, "out", "cuda")
EXPORTS = {"eft_accumulate", "eft_accumulate_scaled", "eft_reduce_sum", "eft_sgd_step",
           "eft_adam_step", "eft_matmul", "eft_zero_compensation", "orvanta_version"}
STATIC_SHARED = {"eft_accumulate_kernel": 0, "eft_accumulate_scaled_kernel": 0,
                 "eft_sgd_step_kernel": 0, "eft_adam_step_kernel": 0,
                 "eft_reduce_sum_kernel": 0, "eft_matmul_kernel": 2176}


@pytest.fixture(scope="module")
def core_build():
    """The library's exports and ptxas figures, and the build's architectures."""
    facts = cuda_build.build_facts(CUDA_DIR)
    if facts is None:
        pytest.skip("no CUDA build in %s" % CUDA_DIR)
    return cuda_build.collect(CUDA_DIR)["orvanta_core"], cuda_build.arch_names(facts)


def test_exports_exactly_the_c_interface(core_build):
    info, _ = core_build
    assert set(info["exports"]) == EXPORTS


def test_kernels_resources(core_build):
    info, archs = core_build
    found = {(k["kernel"], k["arch"]): k for k in info["kernels"]}
    assert set(found) == {(name, arch) for name in STATIC_SHARED for arch in archs}
    for (name, arch), k in found.items():
        assert k["smem_bytes"] == STATIC_SHARED[name], (name, arch)
        assert (k["stack_bytes"], k["spill_stores"], k["spill_loads"]) == (0, 0, 0), (name, arch)
