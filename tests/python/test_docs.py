"""The code of README.md and docs/*.md runs as written: every ```python block,
on the CPU build, with the device name the only change ("cuda" becomes
"cpu").  While a block runs, every tensor reports itself as a CUDA tensor
(as the harness's DeviceTensor does), so the modules take their library
paths on the CPU build of the core library and of liborvanta_v2.  A block
followed by a ```text block must print exactly that text."""

import contextlib
import io
import os
import pathlib
import re

import pytest
import torch

from proving.harness import CPU_DIR, ROOT, optim_v2_from_copy

DOCUMENTS = [pathlib.Path(ROOT, "README.md")] + sorted(pathlib.Path(ROOT, "docs").glob("*.md"))
BLOCK = re.compile(r"^```python\n(.*?)^```\n(?:\s*^```text\n(.*?)^```\n)?", re.S | re.M)


def code_blocks():
    """(id, code, printed text or None) of every python block of the documents."""
    blocks = []
    for document in DOCUMENTS:
        text = document.read_text()
        for found in BLOCK.finditer(text):
            line = text.count("\n", 0, found.start()) + 1
            blocks.append(("%s:%d" % (document.relative_to(pathlib.Path(ROOT)), line), found.group(1), found.group(2)))
    return blocks


BLOCKS = code_blocks()


def on_cpu(code):
    return code.replace('"cuda"', '"cpu"').replace(".cuda()", ".cpu()")


@pytest.fixture
def as_device(core_lib, cpu_cuda, monkeypatch, tmp_path):
    """Every tensor a CUDA tensor to the modules, which reach the CPU build;
    returns the stand-in's records."""
    from orvanta.torch import optim_v2
    copy = optim_v2_from_copy(str(tmp_path), os.path.join(CPU_DIR, "liborvanta_v2.so"))
    monkeypatch.setattr(optim_v2, "_load_v2_lib", copy._load_v2_lib)
    monkeypatch.setattr(torch.Tensor, "is_cuda", property(lambda self: True))
    return cpu_cuda


def run(code):
    """The namespace the code leaves and what it printed."""
    namespace = {"__name__": "__doc_block__"}
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        exec(compile(on_cpu(code), "<doc block>", "exec"), namespace)
    return namespace, printed.getvalue()


def kernels(stand_in):
    return [launch.kernel for launch in stand_in.launches()]


def block(marker):
    """The one block whose code holds ``marker``."""
    found = [code for _, code, _ in BLOCKS if marker in code]
    assert len(found) == 1, "one documented block holds %r" % marker
    return found[0]


def test_the_documents_hold_code():
    assert any(name.startswith("README.md") for name, _, _ in BLOCKS)
    assert all('"cuda"' in code or ".cuda()" in code for _, code, _ in BLOCKS), \
        "each block names the device it runs on"


@pytest.mark.parametrize("name,code,expected", BLOCKS, ids=[b[0] for b in BLOCKS])
def test_block_runs_as_written(as_device, name, code, expected):
    _, printed = run(code)
    if expected is not None:
        assert printed == expected


def test_quick_start_trains_on_the_library_path(as_device):
    namespace, _ = run(block("optimizer = AdamW("))
    launched = kernels(as_device)
    assert launched.count("eft_adam_step_kernel") == 200 * 2, "weight and bias, every step"
    assert namespace["loss"].item() < 1e-2, "the synthetic regression is learnt"


def test_functional_example_beats_plain_float32(as_device):
    namespace, printed = run(block("eft_accumulate(total, batch, comp)"))
    assert kernels(as_device).count("eft_accumulate_kernel") == 1000
    exact = namespace["exact"]
    plain_error = (namespace["plain"].double() - exact).abs().max().item()
    compensated_error = (namespace["compensated"] - exact).abs().max().item()
    stored_error = (namespace["total"].double() - exact).abs().max().item()
    print("\nplain add_ %.3g, stored total %.3g, compensated %.3g"
          % (plain_error, stored_error, compensated_error))
    assert compensated_error < 1e-4 * plain_error
    assert compensated_error < 1e-3 * stored_error, "the float64 difference is what gains the precision"
    assert printed.splitlines() == ["plain float32 add_, max error: %r" % plain_error,
                                    "eft_accumulate, max error:     %r" % compensated_error]
