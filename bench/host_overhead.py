#!/usr/bin/python3
"""Host time of an optimizer step per parameter tensor.

The library paths hand every parameter tensor to one native call; what Python
spends around that call (preconditions, pointers, bookkeeping) is paid for
every tensor at every step, however small the tensor.  This measures it
alone: the parameters are small CPU tensors that report ``is_cuda`` without
the dispatch cost of a Python ``__torch_function__`` (``FastDevice``), and the
library is an object whose functions do nothing and return 0, so what remains
is the optimizer's own Python.  torch.optim.Adam (foreach and single-tensor)
on the same tensors is the yardstick; its figure includes the arithmetic on
the small tensors.

    /usr/bin/python3 -m bench.host_overhead                 # 200 tensors (from the repository root)
    /usr/bin/python3 -m bench.host_overhead --tensors 1000 --numel 64

Prints microseconds of CPU time per tensor per step (best of the repeats),
then what advancing one tensor's version counter costs.
"""

import argparse
import contextlib
import io
import sys
import time
import timeit

import torch

from orvanta.torch import optim, optim_v2


class FastDevice(torch.Tensor):
    """A CPU tensor that reports itself as a CUDA tensor, dispatched as a plain tensor."""

    __torch_function__ = torch._C._disabled_torch_function_impl

    @property
    def is_cuda(self):
        return True


class NoOpLibrary:
    """Every library function the optimizers call: nothing done, status 0."""

    @staticmethod
    def eft_sgd_step(*args):
        return 0

    @staticmethod
    def eft_adam_step(*args):
        return 0

    @staticmethod
    def compact_eft_adam_v2_create(*args):
        return 1  # a non-null handle

    @staticmethod
    def compact_eft_adam_v2_step(*args):
        return 0

    @staticmethod
    def compact_eft_adam_v2_destroy(*args):
        return None


def core_bound(opt):
    opt._use_eft = True
    opt._lib = NoOpLibrary()
    return opt


def v2_bound(opt):
    opt._lib = NoOpLibrary()
    opt._use_v2 = True
    return opt


def quiet(make):
    # CompactEFTAdamV2 warns on stdout when it finds no library of its own.
    def construct(params):
        with contextlib.redirect_stdout(io.StringIO()):
            return make(params)
    return construct


CASES = [
    # (name, parameter kind, construction): the Orvanta optimizers on their
    # library path against a no-op library, torch.optim on plain tensors.
    ("SGD", FastDevice, lambda ps: core_bound(optim.SGD(ps, lr=0.01))),
    ("Adam", FastDevice, lambda ps: core_bound(optim.Adam(ps, lr=0.001))),
    ("AdamW", FastDevice, lambda ps: core_bound(optim.AdamW(ps, lr=0.001))),
    ("CompactEFTAdamV2", FastDevice,
     quiet(lambda ps: v2_bound(optim_v2.CompactEFTAdamV2(ps, lr=0.001)))),
    ("torch.optim.Adam foreach", torch.Tensor,
     lambda ps: torch.optim.Adam(ps, lr=0.001, foreach=True)),
    ("torch.optim.Adam single-tensor", torch.Tensor,
     lambda ps: torch.optim.Adam(ps, lr=0.001, foreach=False)),
]


def parameters(kind, count, numel):
    gen = torch.Generator().manual_seed(0)
    params = []
    for _ in range(count):
        data = torch.randn(numel, generator=gen)
        p = torch.nn.Parameter(data) if kind is torch.Tensor else \
            torch.Tensor._make_subclass(kind, data, True)
        p.grad = 1e-3 * torch.randn(numel, generator=gen)
        params.append(p)
    return params


def measure(make, kind, count, numel, steps, repeats):
    """Best time of ``steps`` steps over ``repeats``, in microseconds per tensor per step.

    The time is this thread's CPU time: on a busy machine the time it waits
    for a core would otherwise dwarf what is measured.
    """
    params = parameters(kind, count, numel)
    opt = make(params)
    for _ in range(3):  # state creation and first-step work stay out of the figure
        opt.step()
    best = float("inf")
    for _ in range(repeats):
        start = time.thread_time()
        for _ in range(steps):
            opt.step()
        best = min(best, time.thread_time() - start)
    return best / steps / count * 1e6


def version_counter_cost(repeats):
    """Microseconds to advance one tensor's version counter: the marker that
    SGD, Adam and AdamW keep and call for every tensor they write (SGD two,
    Adam six per parameter), and mark_written, which looks its marker up."""
    from orvanta.torch import _support
    t = torch.Tensor._make_subclass(FastDevice, torch.zeros(16), True)
    calls = {"version_marker()": _support.version_marker(t),
             "mark_written": lambda: _support.mark_written(t)}
    number = 20000
    with torch.no_grad():
        return {name: min(timeit.repeat(call, number=number, repeat=repeats,
                                        timer=time.thread_time)) / number * 1e6
                for name, call in calls.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tensors", type=int, default=200, help="parameter tensors (default 200)")
    parser.add_argument("--numel", type=int, default=16, help="elements per tensor (default 16)")
    parser.add_argument("--steps", type=int, default=50, help="steps per repeat (default 50)")
    parser.add_argument("--repeats", type=int, default=7, help="repeats, the best counts (default 7)")
    args = parser.parse_args()

    torch.set_num_threads(1)
    print("host time per tensor per step, %d tensors of %d elements, torch %s"
          % (args.tensors, args.numel, torch.__version__))
    for name, kind, make in CASES:
        us = measure(make, kind, args.tensors, args.numel, args.steps, args.repeats)
        print("  %-32s %6.2f us" % (name, us))
    if hasattr(optim._support, "version_marker"):
        print("version counter, per written tensor:")
        for name, us in version_counter_cost(args.repeats).items():
            print("  %-32s %6.2f us" % (name, us))


if __name__ == "__main__":
    main()
