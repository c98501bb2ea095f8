"""What the CUDA build says about itself, read from its files (nothing runs on
a GPU): every kernel of each library for each architecture of the build,
without stack frame or spills, with the static shared memory it is meant to
have, and the v2 code tables in constant memory.  The registers per thread
are printed (pytest -s).  That each library exports exactly the names of its
export map (gpu/exports/) is checked by tools/check-cuda, which tools/test
runs after the tests."""

import os
import re

import pytest

from proving import cuda_build

CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(cuda_build.ROOT, "out", "cuda")

LIBRARIES = [
    # (library, {kernel: static shared bytes}, why those figures)
    ("orvanta_core", {"eft_accumulate_kernel": 0, "eft_accumulate_scaled_kernel": 0, "eft_sgd_step_kernel": 0,
                      "eft_adam_step_kernel": 0, "eft_reduce_sum_kernel": 0, "eft_matmul_kernel": 2176},
     "the matrix product holds two tiles of 16 rows of 17 floats; the reduction takes its 2048 bytes "
     "from the launch"),
    ("orvanta_gemm", {"eft_gemm_fused_kernel": 2176, "eft_gemm_fused_large_kernel": 8320},
     "two tiles of 16 rows of 17 floats in the 16 x 16 kernel, 16 rows of 65 floats each in the 64 x 64 one"),
    ("orvanta_v2", {"compact_eft_v2_init_kernel": 0, "compact_eft_adam_v2_kernel": 0},
     "the seeding and the step kernel need no shared memory"),
]
CODE_TABLE_BYTES = 15 * 4 + 4 * 4  # FP4_CODEBOOK, then INT2_CODEBOOK


@pytest.fixture(scope="module")
def build():
    """The exports and ptxas figures of every library, and the build's architectures."""
    facts = cuda_build.build_facts(CUDA_DIR)
    if facts is None:
        pytest.skip("no CUDA build in %s" % CUDA_DIR)
    return cuda_build.collect(CUDA_DIR), cuda_build.arch_names(facts)


@pytest.mark.parametrize("library,shared,why", LIBRARIES, ids=[l[0] for l in LIBRARIES])
def test_kernel_resources(build, library, shared, why):
    info, archs = build
    kernels = info[library]["kernels"]
    for k in kernels:
        print(f"\n{k['kernel']} {k['arch']}: {k['registers']} registers per thread")
    # (static shared bytes, stack frame bytes, spill stores, spill loads) per kernel and architecture
    resources = {(k["kernel"], k["arch"]): (k["smem_bytes"], k["stack_bytes"], k["spill_stores"], k["spill_loads"])
                 for k in kernels}
    assert resources == {(name, arch): (smem, 0, 0, 0) for name, smem in shared.items() for arch in archs}, why


def test_v2_code_tables_in_constant_memory(build):
    _, archs = build
    with open(os.path.join(CUDA_DIR, "orvanta_v2.ptxas.txt")) as f:
        banks = re.findall(r"(\d+) bytes cmem\[3\]", f.read())
    assert banks == [str(CODE_TABLE_BYTES)] * len(archs), "one user constant bank per architecture"
    with open(os.path.join(CUDA_DIR, "liborvanta_v2.so"), "rb") as f:
        image = f.read()
    for name in (b"FP4_CODEBOOK", b"INT2_CODEBOOK"):
        assert name + b"\0" in image, "registered with the runtime by name"
