#!/usr/bin/python3
"""Host time of an optimizer step per parameter tensor, as a GPU run pays it.

The library paths hand every parameter tensor to one native call; what the
host spends around that call (preconditions, pointers, version counters, the
ctypes call itself) is paid for every tensor at every step, however small
the tensor.  This measures it without a GPU:

- Orvanta's optimizers take their library path against a compiled library
  whose functions return success at once (tests/fixtures/noop_library.c,
  built into the fixtures folder of the CPU build), bound through ctypes as
  the package binds its libraries.  The parameters are CPU tensors that
  report ``is_cuda`` (``FastDevice``).
- torch.optim.Adam, foreach and single-tensor, runs on CPU tensors twice:
  as it is (its figure is then mostly the arithmetic on the CPU, which a GPU
  would do in kernels), and "host path" with its tensor operations stubbed,
  which leaves what it keeps on the host on a GPU.  Stubbed are, in
  torch.optim.adam, the torch._foreach_* calls on parameters, gradients and
  moments (the step counters, CPU tensors on a GPU too, are still counted
  and read) and, for single-tensor, the methods of parameters and moments
  that do arithmetic (mul_, add_, addcmul_, sqrt, /, addcdiv_).

Not counted on either side: kernel launches (Orvanta Adam launches one
kernel per tensor, torch foreach a few per group of tensors, single-tensor
about eight per tensor) and the dispatch of the stubbed operations.  Every
case runs the same steps in turn, repeat after repeat, so that a busy
machine slows them alike; the time is this thread's CPU time.

    /usr/bin/python3 -m bench.host_overhead                  # 200 tensors (from the repository root)
    /usr/bin/python3 -m bench.host_overhead --tensors 20 200 1000 --numel 64

Prints microseconds per tensor per step: the median over the repeats, the
range, and the ratio of the median to stubbed torch foreach's.
"""

import argparse
import contextlib
import ctypes
import io
import os
import statistics
import sys
import tempfile
import time

import torch
import torch.optim.adam as torch_adam

from orvanta.torch import optim
from proving import harness

NOOP_LIBRARY = "libnoop_library.so"
# noop_calls() indices of the library functions.
NOOP_FUNCTIONS = {"eft_sgd_step": 0, "eft_adam_step": 1, "compact_eft_adam_v2_step": 2}


class FastDevice(torch.Tensor):
    """A CPU tensor that reports itself as a CUDA tensor, dispatched as a plain
    tensor (no Python ``__torch_function__``, which a real CUDA tensor does
    not pay either)."""

    __torch_function__ = torch._C._disabled_torch_function_impl

    @property
    def is_cuda(self):
        return True


class Inert(torch.Tensor):
    """A tensor whose arithmetic methods, as torch.optim.adam's single-tensor
    path calls them, do nothing (and return the tensor itself)."""

    __torch_function__ = torch._C._disabled_torch_function_impl

    def _nothing(self, *args, **kwargs):
        return self

    mul_ = add_ = addcmul_ = addcdiv_ = sqrt = __truediv__ = _nothing


def _inert(t):
    return torch.Tensor._make_subclass(Inert, t.detach(), t.requires_grad)


def _none(*args, **kwargs):
    return None


def _first(tensors, *args, **kwargs):
    return tensors


def _counters_only(tensors, *args, **kwargs):
    # torch._foreach_add_ adds both to the step counters (0-dim tensors, kept
    # on the CPU) and to the gradients and moments: only the first is done.
    if tensors and tensors[0].dim() == 0:
        torch._foreach_add_(tensors, *args, **kwargs)


class _ForeachStubbed:
    """The ``torch`` that torch.optim.adam sees in the stubbed foreach case:
    torch itself but for the foreach arithmetic."""

    _foreach_mul_ = _foreach_addcmul_ = _foreach_div_ = _foreach_addcdiv_ = staticmethod(_none)
    _foreach_sqrt = _foreach_add = staticmethod(_first)
    _foreach_add_ = staticmethod(_counters_only)

    def __getattr__(self, name):
        return getattr(torch, name)


@contextlib.contextmanager
def foreach_stubbed():
    torch_adam.torch = _ForeachStubbed()
    try:
        yield
    finally:
        torch_adam.torch = torch


def _unstubbed():
    return contextlib.nullcontext()


def parameters(kind, count, numel):
    gen = torch.Generator().manual_seed(0)
    params = []
    for _ in range(count):
        data = torch.randn(numel, generator=gen)
        p = torch.Tensor._make_subclass(kind, data, True)
        p.grad = 1e-3 * torch.randn(numel, generator=gen)
        params.append(p)
    return params


def _torch_adam(foreach):
    def make(params):
        return torch.optim.Adam(params, lr=0.001, foreach=foreach)
    return make


def _stub_moments(opt):
    for state in opt.state.values():
        for key in ("exp_avg", "exp_avg_sq"):
            state[key] = _inert(state[key])


class Case:
    """One optimizer as measured: ``make(params)`` builds it, ``kind`` is the
    parameters' tensor class, ``prepare(opt)`` runs once after the first
    steps, ``during()`` is entered around each timed block."""

    def __init__(self, name, kind, make, prepare=None, during=_unstubbed, library=None):
        self.name, self.kind, self.make = name, kind, make
        self.prepare, self.during, self.library = prepare, during, library


def cases(v2):
    """The measured optimizers; ``v2`` is the CompactEFTAdamV2 class bound to
    the no-op library, or None to leave it out."""
    listed = [
        Case("Orvanta SGD", FastDevice, lambda ps: optim.SGD(ps, lr=0.01), library="eft_sgd_step"),
        Case("Orvanta Adam", FastDevice, lambda ps: optim.Adam(ps, lr=0.001),
             library="eft_adam_step"),
        Case("Orvanta AdamW", FastDevice, lambda ps: optim.AdamW(ps, lr=0.001),
             library="eft_adam_step"),
    ]
    if v2 is not None:
        listed.append(Case("Orvanta CompactEFTAdamV2", FastDevice, lambda ps: v2(ps, lr=0.001),
                           library="compact_eft_adam_v2_step"))
    return listed + [
        Case("torch Adam foreach, host path", torch.Tensor, _torch_adam(True),
             during=foreach_stubbed),
        Case("torch Adam single-tensor, host path", Inert, _torch_adam(False),
             prepare=_stub_moments),
        Case("torch Adam foreach, CPU arithmetic", torch.Tensor, _torch_adam(True)),
        Case("torch Adam single-tensor, CPU arithmetic", torch.Tensor, _torch_adam(False)),
    ]


YARDSTICK = "torch Adam foreach, host path"


def noop_library_path():
    path = os.path.join(harness.FIXTURE_DIR, NOOP_LIBRARY)
    if not os.path.isfile(path):
        raise SystemExit("%s not found: build it with `cmake -S . -B out && cmake --build out -j4` "
                         "(or set ORVANTA_TEST_FIXTURE_DIR to the folder that holds it)" % path)
    return path


@contextlib.contextmanager
def bound_to_noop_library():
    """Inside: the core library of orvanta.torch.optim is the no-op library,
    and the CompactEFTAdamV2 yielded is that of a package copy whose v2
    library is the no-op library (None when optim_v2 is not part of this
    tree).  Everything is put back after."""
    path = noop_library_path()
    lib = ctypes.CDLL(path)
    saved = []

    def set_attribute(module, name, value):
        saved.append((module, name, getattr(module, name)))
        setattr(module, name, value)

    harness.bind_core_clients(set_attribute, True, lambda: lib)
    try:
        with tempfile.TemporaryDirectory() as root:
            v2 = None
            if os.path.isfile(os.path.join(harness.ROOT, "orvanta", "torch", "optim_v2.py")):
                copy = harness.PackageCopy(root)
                copy.place("lib", path)
                v2 = copy.import_module("orvanta.torch.optim_v2").CompactEFTAdamV2
            yield lib, v2
    finally:
        for module, name, value in reversed(saved):
            setattr(module, name, value)


def build(case, count, numel):
    """The optimizer of ``case`` over ``count`` fresh parameters, past the
    steps that make its state."""
    with contextlib.redirect_stdout(io.StringIO()):  # a missing-library notice, if any
        opt = case.make(parameters(case.kind, count, numel))
    with case.during():
        for _ in range(3):
            opt.step()
    if case.prepare is not None:
        case.prepare(opt)
    return opt


def library_calls(opt, function):
    """Calls of ``function`` so far in the no-op library ``opt`` is bound to."""
    calls = opt._lib.noop_calls
    calls.restype = ctypes.c_ulonglong
    return calls(NOOP_FUNCTIONS[function])


def measure(listed, count, numel, steps, repeats):
    """{case name: [microseconds per tensor per step, one per repeat]}.

    The cases take turns: each repeat times ``steps`` steps of every case."""
    built = [(case, build(case, count, numel)) for case in listed]
    for case, opt in built:
        if case.library is not None:
            before = library_calls(opt, case.library)
            opt.step()
            if library_calls(opt, case.library) - before != count:
                raise SystemExit("%s did not take its library path" % case.name)
    times = {case.name: [] for case in listed}
    clock = time.thread_time_ns
    for _ in range(repeats):
        for case, opt in built:
            step = opt.step
            with case.during():
                start = clock()
                for _ in range(steps):
                    step()
                elapsed = clock() - start
            times[case.name].append(elapsed / 1000 / steps / count)
    return times


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, got %s" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tensors", type=positive, nargs="+", default=[200],
                        help="parameter tensors, one or more counts (default 200)")
    parser.add_argument("--numel", type=positive, default=16, help="elements per tensor (default 16)")
    parser.add_argument("--steps", type=positive, default=20, help="steps per repeat (default 20)")
    parser.add_argument("--repeats", type=positive, default=31, help="repeats (default 31)")
    args = parser.parse_args(argv)

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with bound_to_noop_library() as (lib, v2):
            listed = cases(v2)
            print("host time per tensor per step in us (median, range over %d repeats of %d steps), "
                  "%d elements per tensor, torch %s"
                  % (args.repeats, args.steps, args.numel, torch.__version__))
            for count in args.tensors:
                times = measure(listed, count, args.numel, args.steps, args.repeats)
                yardstick = statistics.median(times[YARDSTICK])
                print("%d tensors" % count)
                for case in listed:
                    median = statistics.median(times[case.name])
                    print("  %-42s %7.2f  (%.2f-%.2f)  %5.2fx"
                          % (case.name, median, min(times[case.name]), max(times[case.name]),
                             median / yardstick))
    finally:
        torch.set_num_threads(threads)


if __name__ == "__main__":
    main()
