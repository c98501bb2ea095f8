"""What the CUDA build of liborvanta_gemm says about itself (read from the
files; nothing runs on a GPU): exactly the four C exports; both kernels for
each architecture of the build without stack frame or spills, with 2176
bytes of static shared memory in the 16 x 16 kernel (two tiles of 16 rows of
17 floats) and 8320 in the 64 x 64 kernel (16 rows of 65 floats each).  The registers per thread are printed (pytest -s)."""

import os

import pytest

from proving.harness import ROOT
from proving import cuda_build

CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(ROOT, "out", "cuda")
STATIC_SHARED = {"eft_gemm_fused_kernel": 2176, "eft_gemm_fused_large_kernel": 8320}


def test_exports_and_kernel_resources():
    facts = cuda_build.build_facts(CUDA_DIR)
    if facts is None:
        pytest.skip("no CUDA build in %s" % CUDA_DIR)
    build = cuda_build.collect(CUDA_DIR)["orvanta_gemm"]
    assert set(build["exports"]) == {"eft_gemm_fused_gpu", "eft_gemm_fused_host",
                                     "eft_gemm_get_name", "eft_gemm_get_description"}
    for k in build["kernels"]:
        print(f"\n{k['kernel']} {k['arch']}: {k['registers']} registers per thread")
    # (shared bytes, stack frame bytes, spill stores, spill loads) per kernel and architecture
    resources = {(k["kernel"], k["arch"]): (k["smem_bytes"], k["stack_bytes"], k["spill_stores"], k["spill_loads"])
                 for k in build["kernels"]}
    assert resources == {(name, arch): (smem, 0, 0, 0)
                         for name, smem in STATIC_SHARED.items() for arch in cuda_build.arch_names(facts)}
