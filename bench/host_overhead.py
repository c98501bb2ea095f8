#!/usr/bin/python3
"""Host time of an optimizer step per parameter tensor, as a GPU run pays it.

The library paths hand every parameter tensor to one native call; what the
host spends around that call (preconditions, pointers, version counters, the
ctypes call itself) is paid for every tensor at every step, however small
the tensor.  This measures it without a GPU.  Each row keeps the host work
of its optimizer and removes only the arithmetic a GPU would do:

- Orvanta's optimizers ("Orvanta ...") take their library path against a
  compiled library whose functions return success at once
  (tests/fixtures/noop_library.c, built into the fixtures folder of the CPU
  build), bound through ctypes as the package binds its libraries.  Kept:
  all of ``step()`` and the native call; removed: the kernels.  The
  parameters are CPU tensors that report ``is_cuda`` (``FastDevice``),
  stepped with the lookup of ``__torch_function__`` that PyTorch makes for a
  subclass, and not for a CUDA tensor, turned off.  Their version markers
  (empty aliases) take PyTorch's CPU path of ``torch._foreach_zero_``, one
  ``zero_`` each; on a GPU they would take the foreach CUDA path instead,
  whose host cost nothing here measures.
- torch.optim.Adam, single-tensor, "host path": parameters, gradients and
  moments are meta tensors, which go through PyTorch's whole dispatch (Python
  binding, autograd and version counters, shape and type checks, output
  tensors) and compute nothing.  Nothing is stubbed.  Removed besides the
  arithmetic: the device allocator's bookkeeping for the two temporaries a
  tensor (a meta tensor has no memory).
- torch.optim.Adam, foreach, "host path": the same meta tensors.  torch
  1.13's foreach functions have no meta implementation, so every
  ``torch._foreach_*`` is replaced, on ``torch`` itself (put back after), by
  a function that does nothing when its first list holds meta tensors (the
  out-of-place ones return that list) and calls the real one otherwise:
  the step counters, CPU tensors on a GPU too, are still counted and read.
  ``torch.optim.adam`` sees the ``torch`` module itself, every other name
  looked up as in a GPU run.  Removed besides the arithmetic: the foreach
  calls' own C++ work on a GPU (reading the tensor lists, their checks, the
  output tensors of ``_foreach_sqrt`` and ``_foreach_add``), so this row is
  a floor of torch's foreach host cost, and the ratios to it are ceilings.
  It is the yardstick of the ratio column.
- torch.optim.Adam, foreach and single-tensor, "CPU arithmetic": CPU tensors,
  nothing removed; the figure is mostly the arithmetic on the CPU, which a
  GPU would do in kernels.

Not counted on any row: kernel launches (Orvanta's Adam launches one kernel
per tensor, torch's foreach Adam a few per group of tensors, its
single-tensor Adam about eight per tensor) and the CUDA queries made once
per step (torch's graph-capture check, Orvanta's current-stream check), none
of which runs without a GPU.  Every row runs the same steps in turn, repeat
after repeat, so that a busy machine slows them alike; the time is this
thread's CPU time.  A shared machine still moves the medians by up to half
between runs: ``--instructions`` also counts the instructions per tensor per
step of every row under valgrind's callgrind, which load does not move.

    /usr/bin/python3 -m bench.host_overhead                  # 10, 200 and 2000 tensors (from the repository root)
    /usr/bin/python3 -m bench.host_overhead --instructions   # and the instruction counts (valgrind, a minute more)
    /usr/bin/python3 -m bench.host_overhead --tensors 20 200 --numel 64

Prints microseconds per tensor per step: the median over the repeats, the
range, and the ratio of the median to the yardstick's; with
``--instructions``, the instructions per tensor per step and their ratio to
the yardstick's.
"""

import argparse
import contextlib
import ctypes
import glob
import io
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import torch

from orvanta.torch import optim
from proving import harness

NOOP_LIBRARY = "libnoop_library.so"
# noop_calls() indices of the library functions.
NOOP_FUNCTIONS = {"eft_sgd_step": 0, "eft_adam_step": 1, "compact_eft_adam_v2_step": 2}


class FastDevice(torch.Tensor):
    """A CPU tensor that reports itself as a CUDA tensor.

    PyTorch's bindings look ``__torch_function__`` up on every tensor of a
    subclass they are handed (about 70 ns an attribute or method), which a
    CUDA tensor does not pay: the steps of these tensors run inside
    ``plain_dispatch()``, where that lookup is skipped."""

    __torch_function__ = torch._C._disabled_torch_function_impl

    @property
    def is_cuda(self):
        return True


# torch 2 splits what torch 1.13's DisableTorchFunction does: its
# DisableTorchFunction also turns off torch-function modes.
plain_dispatch = getattr(torch._C, "DisableTorchFunctionSubclass", None) or torch._C.DisableTorchFunction


def device_tensor(data, requires_grad=False):
    return torch.Tensor._make_subclass(FastDevice, data, requires_grad)


def cpu_tensor(data, requires_grad=False):
    return data.requires_grad_(requires_grad)


def meta_tensor(data, requires_grad=False):
    return data.to("meta").requires_grad_(requires_grad)


def _foreach_names():
    return [name for name in dir(torch) if name.startswith("_foreach_")]


def _meta_skipped(real, out_of_place):
    def call(tensors, *args, **kwargs):
        if tensors and tensors[0].is_meta:
            return tensors if out_of_place else None
        return real(tensors, *args, **kwargs)
    call.real = real
    return call


@contextlib.contextmanager
def foreach_stubbed():
    """Inside: every ``torch._foreach_*`` does nothing on meta tensors and
    its real work on any other."""
    saved = {name: getattr(torch, name) for name in _foreach_names()}
    for name, real in saved.items():
        setattr(torch, name, _meta_skipped(real, not name.endswith("_")))
    try:
        yield
    finally:
        for name, real in saved.items():
            setattr(torch, name, real)


def _unstubbed():
    return contextlib.nullcontext()


def parameters(make, count, numel):
    gen = torch.Generator().manual_seed(0)
    params = []
    for _ in range(count):
        p = make(torch.randn(numel, generator=gen), True)
        p.grad = make(1e-3 * torch.randn(numel, generator=gen))
        params.append(p)
    return params


def _torch_adam(foreach):
    def make(params):
        return torch.optim.Adam(params, lr=0.001, foreach=foreach)
    return make


class Case:
    """One optimizer as measured: ``make(params)`` builds it, ``tensor``
    makes its parameters and gradients from CPU tensors, ``during()`` is
    entered around each timed block, ``library`` names the no-op library
    function its library path calls."""

    def __init__(self, name, tensor, make, during=_unstubbed, library=None):
        if tensor is device_tensor:
            during = plain_dispatch
        self.name, self.tensor, self.make = name, tensor, make
        self.during, self.library = during, library


def cases(v2):
    """The measured optimizers; ``v2`` is the CompactEFTAdamV2 class bound to
    the no-op library, or None to leave it out."""
    listed = [
        Case("Orvanta SGD", device_tensor, lambda ps: optim.SGD(ps, lr=0.01), library="eft_sgd_step"),
        Case("Orvanta Adam", device_tensor, lambda ps: optim.Adam(ps, lr=0.001),
             library="eft_adam_step"),
        Case("Orvanta AdamW", device_tensor, lambda ps: optim.AdamW(ps, lr=0.001),
             library="eft_adam_step"),
    ]
    if v2 is not None:
        listed.append(Case("Orvanta CompactEFTAdamV2", device_tensor, lambda ps: v2(ps, lr=0.001),
                           library="compact_eft_adam_v2_step"))
    return listed + [
        Case(YARDSTICK, meta_tensor, _torch_adam(True), during=foreach_stubbed),
        Case("torch Adam single-tensor, host path", meta_tensor, _torch_adam(False)),
        Case("torch Adam foreach, CPU arithmetic", cpu_tensor, _torch_adam(True)),
        Case("torch Adam single-tensor, CPU arithmetic", cpu_tensor, _torch_adam(False)),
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
        opt = case.make(parameters(case.tensor, count, numel))
    with case.during():
        for _ in range(3):
            opt.step()
    return opt


def library_calls(opt, function):
    """Calls of ``function`` so far in the no-op library ``opt`` is bound to."""
    calls = opt._lib.noop_calls
    calls.restype = ctypes.c_ulonglong
    return calls(NOOP_FUNCTIONS[function])


def built(listed, count, numel):
    """[(case, optimizer)] of every case over ``count`` tensors; a step of
    each Orvanta optimizer must reach its library for every tensor."""
    optimizers = [(case, build(case, count, numel)) for case in listed]
    for case, opt in optimizers:
        if case.library is not None:
            before = library_calls(opt, case.library)
            opt.step()
            if library_calls(opt, case.library) - before != count:
                raise SystemExit("%s did not take its library path" % case.name)
    return optimizers


def measure(listed, count, numel, steps, repeats):
    """{case name: [microseconds per tensor per step, one per repeat]}.

    The cases take turns: each repeat times ``steps`` steps of every case,
    each repeat starting one case further on, so that no case always runs
    after the same one (whose code and data it would find in the caches, or
    not)."""
    optimizers = built(listed, count, numel)
    times = {case.name: [] for case in listed}
    clock = time.thread_time_ns
    for repeat in range(repeats):
        first = repeat % len(optimizers)
        for case, opt in optimizers[first:] + optimizers[:first]:
            step = opt.step
            with case.during():
                start = clock()
                for _ in range(steps):
                    step()
                elapsed = clock() - start
            times[case.name].append(elapsed / 1000 / steps / count)
    return times


# Steps counted per case under callgrind: the count does not vary with load.
COUNTED_STEPS = 3


def count_in_callgrind(listed, lib, counts, numel):
    """Run by ``count_instructions`` in a process under callgrind: each
    case's steps go into a dump of their own, named "case|tensors"."""
    mark = lib.noop_instructions
    mark.argtypes = [ctypes.c_char_p]
    for count in counts:
        for case, opt in built(listed, count, numel):
            step = opt.step
            with case.during():
                if not mark(b"-"):
                    raise SystemExit("not running under callgrind")
                for _ in range(COUNTED_STEPS):
                    step()
                mark(("%s|%d" % (case.name, count)).encode())


def count_instructions(counts, numel):
    """{(case name, tensors): instructions per tensor per step}, counted by
    this module run under valgrind's callgrind."""
    valgrind = shutil.which("valgrind")
    if valgrind is None:
        raise SystemExit("--instructions needs valgrind (apt-get install valgrind)")
    with tempfile.TemporaryDirectory() as out:
        command = [valgrind, "--tool=callgrind", "--instr-atstart=no",
                   "--callgrind-out-file=" + os.path.join(out, "callgrind.out"),
                   sys.executable, "-m", "bench.host_overhead", "--in-callgrind",
                   "--numel", str(numel), "--tensors"] + [str(c) for c in counts]
        run = subprocess.run(command, cwd=harness.ROOT, capture_output=True, text=True)
        if run.returncode:
            raise SystemExit("callgrind run failed:\n" + run.stdout[-2000:] + run.stderr[-2000:])
        counted = {}
        for path in glob.glob(os.path.join(out, "callgrind.out*")):
            label, total = read_dump(path)
            if label and label != "-":
                name, _, count = label.rpartition("|")
                counted[name, int(count)] = total / COUNTED_STEPS / int(count)
        return counted


TRIGGER = "desc: Trigger: Client Request: "


def read_dump(path):
    """(label of the client request that wrote the callgrind dump at
    ``path``, or None, and its total instruction count)."""
    label, total = None, 0
    with open(path) as f:
        for line in f:
            if line.startswith(TRIGGER):
                label = line[len(TRIGGER):].strip()
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
    return label, total


def positive(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be at least 1, got %s" % text)
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tensors", type=positive, nargs="+", default=[10, 200, 2000],
                        help="parameter tensors, one or more counts (default 10 200 2000)")
    parser.add_argument("--numel", type=positive, default=16, help="elements per tensor (default 16)")
    parser.add_argument("--steps", type=positive, default=20, help="steps per repeat (default 20)")
    parser.add_argument("--repeats", type=positive, default=31, help="repeats (default 31)")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions per tensor per step under valgrind's callgrind")
    parser.add_argument("--in-callgrind", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        with bound_to_noop_library() as (lib, v2):
            listed = cases(v2)
            if args.in_callgrind:
                count_in_callgrind(listed, lib, args.tensors, args.numel)
                return
            print("host time per tensor per step in us (median, range over %d repeats of %d steps), "
                  "%d elements per tensor, torch %s; ratio to %s"
                  % (args.repeats, args.steps, args.numel, torch.__version__, YARDSTICK))
            times = {count: measure(listed, count, args.numel, args.steps, args.repeats)
                     for count in args.tensors}
    finally:
        torch.set_num_threads(threads)
    counted = count_instructions(args.tensors, args.numel) if args.instructions else None
    for count in args.tensors:
        print("%d tensors" % count)
        yardstick = statistics.median(times[count][YARDSTICK])
        for case in listed:
            row = times[count][case.name]
            median = statistics.median(row)
            line = "  %-42s %7.2f  (%.2f-%.2f)  %5.2fx" % (case.name, median, min(row), max(row),
                                                           median / yardstick)
            if counted is not None:
                instructions = counted[case.name, count]
                line += "  %8.0f instructions  %5.2fx" % (instructions,
                                                          instructions / counted[YARDSTICK, count])
            print(line)


if __name__ == "__main__":
    main()
