"""The package and its three modules as units: what importing each of them
needs, runs and loads, and the pointer function each module holds.

The modules are imported in this process from a copy of the package
(proving.harness.PackageCopy) whose utils.py is edited or removed; only the
import of the package itself runs in a fresh interpreter, because this one
has long imported torch.
"""

import ctypes
import subprocess
import sys

import pytest
import torch

from proving.harness import ROOT, PackageCopy
from orvanta.torch import functional, optim, optim_v2


def test_package_import_loads_nothing():
    code = ("import sys, orvanta, orvanta.torch; "
            "print(sorted(m for m in sys.modules if m.startswith(('orvanta', 'torch'))))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, check=True,
                         capture_output=True, text=True).stdout
    assert out.strip() == "['orvanta', 'orvanta.torch']"


CALLS_NOTHING = "def get_lib(): raise AssertionError\ndef is_available(): raise AssertionError\n"
V2_MODULES = ["orvanta", "orvanta.torch", "orvanta.torch._args", "orvanta.torch._compact",
              "orvanta.torch._support", "orvanta.torch.optim_v2"]

IMPORTS = [
    # (desc, module, utils.py of the copy (None: removed), outcome: the orvanta
    #  modules imported, or the exception's exact type and its name or message)
    ("optim without utils fails as a missing module", "optim", None,
     (ModuleNotFoundError, "orvanta.torch.utils")),
    ("optim with a utils lacking is_available names it", "optim", "def get_lib(): raise AssertionError\n",
     (ImportError, "cannot import name 'is_available'")),
    ("an error while utils is imported reaches optim's importer unchanged", "optim",
     "raise KeyError('broken utils')\n", (KeyError, "'broken utils'")),
    ("optim's import calls neither utils function", "optim", CALLS_NOTHING, None),
    ("functional's import calls neither utils function", "functional", CALLS_NOTHING, None),
    ("functional with a utils lacking get_lib names it", "functional",
     "def is_available(): raise AssertionError\n", (ImportError, "cannot import name 'get_lib'")),
    ("optim_v2 needs no utils and imports only its helpers", "optim_v2", None, V2_MODULES),
]


@pytest.mark.parametrize("desc,module,utils,outcome", IMPORTS, ids=[i[0] for i in IMPORTS])
def test_import(desc, module, utils, outcome, tmp_path, monkeypatch):
    copy = PackageCopy(tmp_path)
    copy.write("torch/utils.py", utils)

    def load(self, *args, **kwargs):
        raise AssertionError("a library was loaded at import")
    monkeypatch.setattr(ctypes.CDLL, "__init__", load)
    name = "orvanta.torch." + module
    source_tree = {"optim": optim, "functional": functional, "optim_v2": optim_v2}[module]
    if isinstance(outcome, tuple):
        error, text = outcome
        with pytest.raises(error) as info:
            copy.import_module(name)
        assert type(info.value) is error
        if error is ModuleNotFoundError:
            assert info.value.name == text
        else:
            assert str(info.value).split(" from ")[0] == text
        assert name not in copy.imported, "a module was left behind"
    else:
        imported = copy.import_module(name)
        assert imported.__file__.startswith(str(tmp_path)) and imported is not source_tree
        if outcome is not None:
            assert sorted(copy.imported) == outcome
    assert sys.modules[name] is source_tree


class Null:
    def data_ptr(self):
        return 0


@pytest.mark.parametrize("module", [optim, optim_v2, functional], ids=lambda m: m.__name__)
def test_ptr(module):
    ptr = module._ptr
    assert ptr(None) is None
    # No check of dtype, device or layout: the address is taken as it is.
    for t in (torch.arange(12, dtype=torch.float64).reshape(3, 4).t(), torch.ones(3, dtype=torch.int8)):
        p = ptr(tensor=t)
        assert isinstance(p, ctypes.POINTER(ctypes.c_float))
        assert ctypes.cast(p, ctypes.c_void_p).value == t.data_ptr()
    # Into the tensor's own storage, in storage order.
    t = torch.arange(6.0).reshape(2, 3).t()
    assert ptr(t)[0] == 0.0 and ptr(t)[1] == 1.0
    assert not ptr(Null())
    with pytest.raises(AttributeError, match="data_ptr"):
        ptr(object())
