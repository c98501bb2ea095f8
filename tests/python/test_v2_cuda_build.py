"""What the CUDA build of liborvanta_v2 says about itself (it cannot run
here): exactly the six C exports, the seeding and the step kernel for sm_75
and sm_80 without stack frame or spills and without shared memory, and the
two code tables in constant memory (60 + 16 bytes in the user constant bank
of each architecture)."""

import importlib.util
import os
import re

import pytest

from conftest import ROOT

CUDA_DIR = os.environ.get("ORVANTA_TEST_CUDA_DIR") or os.path.join(ROOT, "out", "cuda")
EXPORTS = {"compact_eft_adam_v2_create", "compact_eft_adam_v2_init", "compact_eft_adam_v2_step",
           "compact_eft_adam_v2_destroy", "compact_eft_adam_v2_memory_info", "orvanta_v2_version"}
KERNELS = {"compact_eft_v2_init_kernel", "compact_eft_adam_v2_kernel"}
CODE_TABLE_BYTES = 15 * 4 + 4 * 4  # FP4_CODEBOOK, then INT2_CODEBOOK


@pytest.fixture(scope="module")
def v2_build():
    """The build's exports and ptxas figures, and the text of its ptxas report."""
    report_path = os.path.join(CUDA_DIR, "orvanta_v2.ptxas.txt")
    if not os.path.isfile(report_path):
        pytest.skip("no CUDA build in %s" % CUDA_DIR)
    spec = importlib.util.spec_from_file_location("cuda_report", os.path.join(ROOT, "tools", "cuda_report.py"))
    cuda_report = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(cuda_report)
    with open(report_path) as f:
        return cuda_report.collect(CUDA_DIR)["orvanta_v2"], f.read()


def test_exports_and_kernels(v2_build):
    info, _ = v2_build
    assert set(info["exports"]) == EXPORTS
    resources = {(k["kernel"], k["arch"]): (k["smem_bytes"], k["stack_bytes"], k["spill_stores"],
                                            k["spill_loads"]) for k in info["kernels"]}
    assert resources == {(name, arch): (0, 0, 0, 0) for name in KERNELS for arch in ("sm_75", "sm_80")}


def test_code_tables_in_constant_memory(v2_build):
    _, ptxas = v2_build
    banks = re.findall(r"(\d+) bytes cmem\[3\]", ptxas)
    assert banks == [str(CODE_TABLE_BYTES)] * 2, "one user constant bank per architecture"
    with open(os.path.join(CUDA_DIR, "liborvanta_v2.so"), "rb") as f:
        image = f.read()
    for name in (b"FP4_CODEBOOK", b"INT2_CODEBOOK"):
        assert name + b"\0" in image, "registered with the runtime by name"
