"""The optimizer module as a unit: import, namespace, classes, _ptr."""

import ctypes
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
import torch

from proving.harness import ROOT
from orvanta.torch import optim


def test_namespace_order_and_docstring():
    names = [n for n in vars(optim) if not (n.startswith("__") and n != "__test__")]
    helpers = ["_args", "_compact", "_support"]
    assert [n for n in names if n not in helpers] == [
        "torch", "Optimizer", "List", "Optional", "Callable", "Iterable", "ctypes",
        "get_lib", "is_available", "_ptr", "SGD", "Adam", "AdamW", "CompactAdam",
        "CompactEFTAdam", "__test__"]
    assert optim.__test__ == {}
    assert optim.Optimizer is torch.optim.Optimizer
    assert optim.__doc__.strip().splitlines() == [
        "Orvanta Optimizers", "==================", "", "Precision optimizers for PyTorch."]


CLASSES = [
    # (class, base, methods defined in the class body in order, the docstring's
    #  opening sentences, the arguments of its example construction);
    #  __setstate__ makes the library choice again for a copy
    (optim.SGD, torch.optim.Optimizer, ["__init__", "step", "_standard_step", "__setstate__"],
     ["EFT-powered Stochastic Gradient Descent.",
      "Drop-in replacement for torch.optim.SGD with precise gradient accumulation."],
     "SGD(model.parameters(), lr=0.01, momentum=0.9)"),
    (optim.Adam, torch.optim.Optimizer, ["__init__", "_init_state", "step", "_standard_step",
                                         "__setstate__"],
     ["EFT-powered Adam optimizer.",
      "Drop-in replacement for torch.optim.Adam with precise moment accumulation."],
     "Adam(model.parameters(), lr=1e-3)"),
    (optim.AdamW, optim.Adam, ["__init__", "_standard_step"],
     ["EFT-powered AdamW optimizer (Adam with decoupled weight decay).",
      "Same as Adam but with proper weight decay (not L2 regularization)."],
     "AdamW(model.parameters(), lr=1e-3, weight_decay=0.01)"),
]


@pytest.mark.parametrize("cls,base,methods,opening,example", CLASSES,
                         ids=[c[0].__name__ for c in CLASSES])
def test_class_layout(cls, base, methods, opening, example):
    assert cls.__bases__ == (base,)
    assert cls.__module__ == "orvanta.torch.optim"
    assert [n for n, v in vars(cls).items() if callable(v)] == methods
    lines = [line.strip() for line in cls.__doc__.strip().splitlines()]
    assert [lines[0], lines[2]] == opening and lines[1] == ""
    assert "Example:" in lines and example in cls.__doc__
    assert cls.__init__.__doc__ is None


def test_method_docstrings_and_no_grad_steps():
    docs = {
        optim._ptr: "Get ctypes pointer to tensor data.",
        optim.SGD.step: "Performs a single optimization step.",
        optim.Adam.step: "Performs a single optimization step.",
        optim.SGD._standard_step: "Standard PyTorch SGD step (fallback).",
        optim.Adam._standard_step: "Standard PyTorch Adam step (fallback).",
        optim.AdamW._standard_step: "AdamW step - weight decay applied directly to weights.",
        optim.Adam._init_state: "Initialize state for a parameter.",
    }
    for function, doc in docs.items():
        assert function.__doc__ == doc
    # torch's Optimizer.__init__ wraps a class's step in a profiling hook the
    # first time the class is constructed; look beneath it.
    def own_step(cls):
        step = cls.step
        return step.__wrapped__ if getattr(step, "hooked", False) else step

    assert own_step(optim.AdamW) is own_step(optim.Adam)
    assert "step" not in vars(optim.AdamW) or vars(optim.AdamW)["step"].hooked
    for cls in (optim.SGD, optim.Adam):
        wrapper = own_step(cls)
        plain = wrapper.__wrapped__
        assert wrapper is not plain and plain.__defaults__ == (None,)
        assert plain.__qualname__ == cls.__name__ + ".step"
        # The wrapper switches gradient recording off around the body.
        seen = []
        p = torch.nn.Parameter(torch.ones(1))
        p.grad = torch.ones(1)
        cls([p]).step(lambda: seen.append(torch.is_grad_enabled()))
        assert seen == [True]


def test_ptr():
    assert optim._ptr(None) is None
    for t in (torch.arange(12, dtype=torch.float64).reshape(3, 4).t(), torch.ones(3, dtype=torch.int8)):
        ptr = optim._ptr(tensor=t)
        assert isinstance(ptr, ctypes.POINTER(ctypes.c_float))
        assert ctypes.cast(ptr, ctypes.c_void_p).value == t.data_ptr()
    t = torch.tensor([1.5, 2.5])
    assert optim._ptr(t)[1] == 2.5  # points into the tensor's own storage

    class Null:
        def data_ptr(self):
            return 0
    assert not optim._ptr(Null())
    with pytest.raises(AttributeError, match="data_ptr"):
        optim._ptr(object())


UTILS_VARIANTS = [
    # (desc, utils.py or None for no module, expected output of the import)
    ("no utils module", None, "ModuleNotFoundError orvanta.torch.utils"),
    ("utils without is_available", "def get_lib(): raise AssertionError\n",
     "ImportError cannot import name 'is_available'"),
    ("utils that raises while importing", "raise KeyError('broken utils')\n", "KeyError 'broken utils'"),
    ("import calls neither function",
     "def get_lib(): raise AssertionError\ndef is_available(): raise AssertionError\n", "imported"),
]


@pytest.mark.parametrize("desc,utils,expected", UTILS_VARIANTS, ids=[u[0] for u in UTILS_VARIANTS])
def test_import_against_utils_variants(desc, utils, expected, tmp_path):
    package = tmp_path / "orvanta" / "torch"
    shutil.copytree(os.path.join(ROOT, "orvanta"), tmp_path / "orvanta",
                    ignore=shutil.ignore_patterns("__pycache__", "lib"))
    os.remove(package / "utils.py")
    if utils is not None:
        (package / "utils.py").write_text(utils)
    code = textwrap.dedent("""
        try:
            import orvanta.torch.optim
        except ModuleNotFoundError as e:
            print('ModuleNotFoundError', e.name)
        except Exception as e:
            print(type(e).__name__, str(e).split(' from ')[0])
        else:
            print('imported')
        """)
    out = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert out.stdout.strip() == expected, out.stderr
