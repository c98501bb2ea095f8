"""The build folder the report runs on: the libraries of its CPU build, loaded
on demand and bound into the orvanta.torch modules, and its CUDA build."""

import ctypes
import os
import tempfile

import torch

from proving import harness
from proving.harness import ROOT


class Missing(Exception):
    """A piece the section needs is not built (the section is reported as skipped)."""


class Build:
    """The libraries of one build folder (<build>/cpu, <build>/cuda), loaded on demand."""

    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.cpu = os.path.join(self.folder, "cpu")
        self.cuda = os.path.join(self.folder, "cuda")
        self._libs = {}
        self._tmp = tempfile.TemporaryDirectory(prefix="orvanta-report-")

    def path(self, name):
        return os.path.join(self.cpu, name)

    def lib(self, name):
        if name not in self._libs:
            path = self.path(name)
            if not os.path.isfile(path):
                raise Missing("%s not built" % path)
            self._libs[name] = ctypes.CDLL(path)
        return self._libs[name]

    def stand_in(self):
        if "cpu_cuda" not in self._libs:
            self._libs["cpu_cuda"] = harness.CpuCuda(self.lib("libcpu_cuda.so"))
        return self._libs["cpu_cuda"]

    def core(self):
        """The CPU core library, bound into orvanta.torch.optim and .functional."""
        lib = self.lib("liborvanta_core.so")
        harness.bind_core_clients(setattr, True, lambda: lib)
        return lib

    def functional(self):
        if not os.path.isfile(os.path.join(ROOT, "orvanta", "torch", "functional.py")):
            raise Missing("orvanta.torch.functional not present")
        self.core()
        from orvanta.torch import functional
        return functional

    def optim_v2(self):
        """orvanta.torch.optim_v2 whose loader finds the CPU build of liborvanta_v2."""
        if "optim_v2" not in self._libs:
            if not os.path.isfile(os.path.join(ROOT, "orvanta", "torch", "optim_v2.py")):
                raise Missing("orvanta.torch.optim_v2 not present")
            library = self.path("liborvanta_v2.so")
            if not os.path.isfile(library):
                raise Missing("%s not built" % library)
            self._libs["optim_v2"] = harness.optim_v2_from_copy(self._tmp.name, library)
        return self._libs["optim_v2"]


def plain(t):
    """The values of a (device-marked) tensor as an ordinary tensor."""
    return t.detach().as_subclass(torch.Tensor)


def fptr(t):
    return ctypes.cast(t.data_ptr(), ctypes.POINTER(ctypes.c_float))
