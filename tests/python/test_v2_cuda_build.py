"""What the CUDA build of liborvanta_v2 says about itself (read from the
files; nothing runs on a GPU): exactly the six C exports, the seeding and the
step kernel for each architecture of the build without stack frame or spills
and without shared memory, and the two code tables in constant memory (60 +
16 bytes in the user constant bank of each architecture)."""

import os
import re

import pytest

from proving.harness import ROOT
from proving import cuda_build

CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(ROOT, "out", "cuda")
EXPORTS = {"compact_eft_adam_v2_create", "compact_eft_adam_v2_init", "compact_eft_adam_v2_step",
           "compact_eft_adam_v2_destroy", "compact_eft_adam_v2_memory_info", "orvanta_v2_version"}
KERNELS = {"compact_eft_v2_init_kernel", "compact_eft_adam_v2_kernel"}
CODE_TABLE_BYTES = 15 * 4 + 4 * 4  # FP4_CODEBOOK, then INT2_CODEBOOK


@pytest.fixture(scope="module")
def v2_build():
    """The library's exports and ptxas figures, the build's architectures, and
    the text of the library's ptxas report."""
    facts = cuda_build.build_facts(CUDA_DIR)
    if facts is None:
        pytest.skip("no CUDA build in %s" % CUDA_DIR)
    with open(os.path.join(CUDA_DIR, "orvanta_v2.ptxas.txt")) as f:
        return cuda_build.collect(CUDA_DIR)["orvanta_v2"], cuda_build.arch_names(facts), f.read()


def test_exports_and_kernels(v2_build):
    info, archs, _ = v2_build
    assert set(info["exports"]) == EXPORTS
    resources = {(k["kernel"], k["arch"]): (k["smem_bytes"], k["stack_bytes"], k["spill_stores"],
                                            k["spill_loads"]) for k in info["kernels"]}
    assert resources == {(name, arch): (0, 0, 0, 0) for name in KERNELS for arch in archs}


def test_code_tables_in_constant_memory(v2_build):
    _, archs, ptxas = v2_build
    banks = re.findall(r"(\d+) bytes cmem\[3\]", ptxas)
    assert banks == [str(CODE_TABLE_BYTES)] * len(archs), "one user constant bank per architecture"
    with open(os.path.join(CUDA_DIR, "liborvanta_v2.so"), "rb") as f:
        image = f.read()
    for name in (b"FP4_CODEBOOK", b"INT2_CODEBOOK"):
        assert name + b"\0" in image, "registered with the runtime by name"
