"""The package frame and the library access of orvanta.torch.utils."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT
from orvanta.torch import utils


def test_package_import_loads_nothing():
    code = ("import sys, orvanta, orvanta.torch; "
            "print(sorted(m for m in sys.modules if m.startswith(('orvanta', 'torch'))))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == "['orvanta', 'orvanta.torch']"


def test_libraries_are_searched_only_in_the_package(monkeypatch, tmp_path):
    assert utils.LIB_DIR == os.path.join(ROOT, "orvanta", "lib")
    # An empty folder: nothing is found, nothing is available.
    monkeypatch.setattr(utils, "LIB_DIR", str(tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    assert not utils.is_available()
    assert utils._load_compact_eft_lib() is None
    with pytest.raises(OSError, match="liborvanta_core.so not found"):
        utils.get_lib()


def test_a_library_without_the_core_exports_is_not_bound(monkeypatch, tmp_path):
    # Any shared object under the core's name that lacks the six functions is refused.
    libc = "/lib/x86_64-linux-gnu/libc.so.6"
    if not os.path.exists(libc):
        pytest.skip("no libc at " + libc)
    os.symlink(libc, tmp_path / "liborvanta_core.so")
    monkeypatch.setattr(utils, "LIB_DIR", str(tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    assert not utils.is_available()
    with pytest.raises(OSError):
        utils.get_lib()
