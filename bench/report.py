#!/usr/bin/python3
"""Orvanta precision report: what the libraries are for, measured in one run.

Runs the real kernels on the CPU build (the CPU stand-in of the CUDA runtime,
CPU tensors marked as device tensors, exactly as the Python tests bind them)
and prints, side by side for each case, plain float32 as PyTorch users do it
today, Orvanta, and an exact or float64 reference:

  accumulation   10^6 increments of 1e-8 into 1.0
  optimizers     SGD, Adam, AdamW: torch.optim float32, Orvanta's library
                 path, CompactEFTAdamV2's native path, against float64
  memory         optimizer state in bytes per parameter, measured
  reductions     eft_sum, eft_matmul and the fused GEMM's two kernels against
                 torch.sum / torch.mm (float32, float64) and the exact result
  cuda           registers, shared memory, stack and spills per kernel (ptxas
                 report of the CUDA build); the stand-in's cost per thread

Writes the figures as JSON (<out>/report.json) and plots the optimizers'
distance to float64 over the steps (<out>/optimizers.png).

    /usr/bin/python3 bench/report.py --build out           # the full report (tools/build runs it)
    /usr/bin/python3 bench/report.py --build out --quick   # small sizes (the smoke test)
"""

import argparse
import ctypes
import json
import math
import os
import re
import subprocess
import sys
import tempfile
import time
import zlib
from fractions import Fraction

import numpy as np
import torch

from proving import harness
from proving.harness import ROOT, DeviceTensor, device_param, device_tensor, set_grad

# Sizes of a full run and of a quick one (the smoke test).
SIZES = {
    "full": dict(increments=10 ** 6, opt_steps=3000, opt_params=4096, opt_points=100,
                 sum_one_block=512, sum_many_blocks=1 << 20, matmul=(64, 1024, 64),
                 gemm_small=(64, 1024, 64), gemm_large=(256, 256, 256), exact_samples=256,
                 odd_v2_params=1000, stand_in_bench=True),
    "quick": dict(increments=2000, opt_steps=60, opt_params=256, opt_points=20,
                  sum_one_block=512, sum_many_blocks=20000, matmul=(16, 64, 16),
                  gemm_small=(16, 64, 16), gemm_large=(256, 16, 256), exact_samples=64,
                  odd_v2_params=1000, stand_in_bench=False),
}

# Learning rates small enough that each update is about one unit in the last
# place of a weight near 1 (2^-23 = 1.2e-7): the regime where float32 loses
# updates.  Gradients: 0.02 + 0.1 * N(0, 1), the same stream for every run.
OPTIMIZERS = [
    # (name, torch.optim class name, hyper-parameters)
    ("SGD", "SGD", dict(lr=1e-6)),
    ("Adam", "Adam", dict(lr=1e-6)),
    ("AdamW", "AdamW", dict(lr=1e-6, weight_decay=1e-2)),
]


class Missing(Exception):
    """A piece the section needs is not built (the section is reported as skipped)."""


# ---------------------------------------------------------------------------
# The CPU build
# ---------------------------------------------------------------------------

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


def timed_launches(stand_in, call):
    """Runs ``call`` and returns (its result, seconds, {kernel: emulated threads})."""
    stand_in.clear()
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    threads = {}
    for launch in stand_in.launches():
        count = math.prod(launch.grid) * math.prod(launch.block) if launch.status == 0 else 0
        threads[launch.kernel] = threads.get(launch.kernel, 0) + count
    return result, seconds, threads


# ---------------------------------------------------------------------------
# Accumulation: 10^6 increments of 1e-8 into 1.0
# ---------------------------------------------------------------------------

def accumulation(build, sizes):
    n = sizes["increments"]
    lib = build.core()
    stand_in = build.stand_in()
    increment = np.float32(1e-8)

    plain32 = torch.ones(1, dtype=torch.float32)
    step = torch.full((1,), float(increment), dtype=torch.float32)
    for _ in range(n):
        plain32.add_(step)

    # The core library's export, the kernel behind functional.eft_accumulate:
    # one launch per increment, called with prepared arguments so that the
    # loop measures the kernel rather than Python's argument handling.
    dst, comp, src = (np.ones(1, np.float32), np.zeros(1, np.float32), np.full(1, increment, np.float32))
    arguments = [a.ctypes.data_as(ctypes.POINTER(ctypes.c_float)) for a in (dst, comp, src)] + [ctypes.c_int(1)]
    accumulate = lib.eft_accumulate
    stand_in.set_workers(1)  # one block a launch: a single worker is the fastest
    start = time.perf_counter()
    statuses = sum(accumulate(*arguments) != 0 for _ in range(n))
    seconds = time.perf_counter() - start
    stand_in.set_workers(0)
    if statuses:
        raise RuntimeError("eft_accumulate failed %d times" % statuses)

    float64 = 1.0
    for _ in range(n):
        float64 += float(increment)
    exact = Fraction(1) + n * Fraction(float(increment))

    results = [("torch add_ float32", float(plain32[0])),
               ("Orvanta eft_accumulate, dst", float(dst[0])),
               ("Orvanta eft_accumulate, dst - comp", float(dst[0]) - float(comp[0])),
               ("float64 +=", float64),
               ("exact", float(exact))]
    rows = [dict(method=name, value=value, error=abs(float(Fraction(value) - exact)),
                 lost_fraction=float((exact - Fraction(value)) / (exact - 1)))
            for name, value in results]
    return dict(increments=n, increment=float(increment), rows=rows,
                us_per_launch=seconds / n * 1e6)


def print_accumulation(s):
    print("%d increments of %.9g (float32 1e-8) into 1.0" % (s["increments"], s["increment"]))
    table(["method", "result", "error", "share of the increments lost"],
          [(r["method"], "%.12f" % r["value"], "%.3g" % r["error"], "%.3g%%" % (100 * r["lost_fraction"]))
           for r in s["rows"]])
    rows = {r["method"]: r for r in s["rows"]}
    print("float32 add_ lost %.3g%% of the increments; eft_accumulate kept them: the stored float32 value is "
          "off by %.3g (its own rounding), the value with its compensation by %.3g."
          % (100 * rows["torch add_ float32"]["lost_fraction"], rows["Orvanta eft_accumulate, dst"]["error"],
             rows["Orvanta eft_accumulate, dst - comp"]["error"]))
    print("(stand-in: %.1f us per eft_accumulate launch of one block)" % s["us_per_launch"])


# ---------------------------------------------------------------------------
# Optimizers against float64
# ---------------------------------------------------------------------------

def optimizers(build, sizes, stand_in_costs):
    n, steps = sizes["opt_params"], sizes["opt_steps"]
    build.core()
    from orvanta.torch import optim
    try:
        optim_v2 = build.optim_v2()
    except Missing as why:
        optim_v2, v2_missing = None, str(why)
    stand_in = build.stand_in()
    record_at = sorted({max(1, round(steps * (i + 1) / sizes["opt_points"])) for i in range(sizes["opt_points"])})

    gen = torch.Generator().manual_seed(0)
    start = 1.0 + 0.01 * torch.randn(n, generator=gen)
    result = {"params": n, "steps": steps, "gradient": "0.02 + 0.1 * N(0, 1)", "runs": {}}
    memory = []
    for name, torch_name, hyper in OPTIMIZERS:
        reference = torch.nn.Parameter(start.double())
        runs = {"torch.optim float32": (torch.nn.Parameter(start.clone()), getattr(torch.optim, torch_name)),
                "Orvanta library": (device_param(start), getattr(optim, name))}
        if name == "Adam" and optim_v2 is not None:
            runs["CompactEFTAdamV2 native"] = (device_param(start), optim_v2.CompactEFTAdamV2)
        opts = {label: cls([p], **hyper) for label, (p, cls) in runs.items()}
        ref_opt = getattr(torch.optim, torch_name)([reference], **hyper)
        compensated = "Orvanta library, weight - weight_comp"
        curves = {label: [] for label in list(runs) + [compensated]}

        grads = torch.Generator().manual_seed(1)
        allocations = []
        for k in range(1, steps + 1):
            g = 0.02 + 0.1 * torch.randn(n, generator=grads)
            reference.grad = g.double()
            ref_opt.step()
            for label, (p, _) in runs.items():
                if isinstance(p, DeviceTensor):
                    set_grad(p, g)
                    _, seconds, threads = timed_launches(stand_in, opts[label].step)
                    allocations += [a.size for a in stand_in.allocations() if a.status == 0]
                    note_cost(stand_in_costs, "%s.step()" % type(opts[label]).__name__, seconds, threads)
                else:
                    p.grad = g.clone()
                    opts[label].step()
            if k in record_at:
                exact = reference.detach()
                for label, (p, _) in runs.items():
                    curves[label].append((k, (plain(p).double() - exact).abs().max().item()))
                weight = plain(runs["Orvanta library"][0]).double()
                comp = plain(opts["Orvanta library"].state[runs["Orvanta library"][0]]["weight_comp"]).double()
                curves[compensated].append((k, (weight - comp - exact).abs().max().item()))
        moved = (reference.detach() - start.double()).abs().mean().item()
        result["runs"][name] = dict(hyper=hyper, moved=moved, curves=curves)
        memory.extend(measure_memory(name, runs, opts, allocations))
    if optim_v2 is None:
        result["v2_skipped"] = v2_missing
    else:
        memory.append(measure_v2_odd(optim_v2, stand_in, sizes["odd_v2_params"]))
    return result, memory


def state_bytes(opt, p):
    """Bytes of every tensor in the optimizer's state for ``p``."""
    return sum(t.numel() * t.element_size() for t in opt.state[p].values() if isinstance(t, torch.Tensor))


def measure_memory(name, runs, opts, allocations):
    rows = []
    for label, (p, _) in runs.items():
        n = p.numel()
        opt = opts[label]
        if label.startswith("CompactEFTAdamV2"):
            continue  # measured from the allocation record below
        rows.append(dict(optimizer="%s %s" % (label, name), params=n,
                         state_bytes_per_param=state_bytes(opt, p) / n,
                         state_keys=sorted(k for k, v in opt.state[p].items() if isinstance(v, torch.Tensor)),
                         nominal=None))
    if "CompactEFTAdamV2 native" in runs:
        p = runs["CompactEFTAdamV2 native"][0]
        rows.append(v2_row(opts["CompactEFTAdamV2 native"], p, allocations))
    return rows


def v2_row(opt, p, allocations):
    n = p.numel()
    report = opt.memory_savings()
    return dict(optimizer="CompactEFTAdamV2 native", params=n,
                state_bytes_per_param=sum(allocations) / n, allocations=allocations,
                pytorch_state_bytes_per_param=state_bytes(opt, p) / n,
                nominal=dict(v2_bytes_per_param=report["v2_bytes"] / report["total_params"],
                             fp32_bytes_per_param=report["fp32_bytes"] / report["total_params"],
                             savings_percent=report["savings_percent"]))


def measure_v2_odd(optim_v2, stand_in, n):
    """One native step of a parameter whose size is not a multiple of 16."""
    p = device_param(torch.ones(n), torch.full((n,), 0.01))
    opt = optim_v2.CompactEFTAdamV2([p], lr=1e-3)
    stand_in.clear()
    opt.step()
    return v2_row(opt, p, [a.size for a in stand_in.allocations() if a.status == 0])


def print_optimizers(s):
    print("%d parameters near 1.0 (1 + 0.01 N(0,1)), gradients %s, %d steps; "
          "max |w - w_float64| over the parameters" % (s["params"], s["gradient"], s["steps"]))
    rows = []
    for name, run in s["runs"].items():
        for label, curve in run["curves"].items():
            quarter = curve[max(0, len(curve) // 4 - 1)]
            half = curve[max(0, len(curve) // 2 - 1)]
            final = curve[-1]
            growth = final[1] / half[1] if half[1] else float("inf")
            rows.append((name, label, "%.3g" % quarter[1], "%.3g" % half[1], "%.3g" % final[1],
                         "x%.2f" % growth if math.isfinite(growth) else "-"))
    steps = [c[0] for c in next(iter(next(iter(s["runs"].values()))["curves"].values()))]
    q, h = steps[max(0, len(steps) // 4 - 1)], steps[max(0, len(steps) // 2 - 1)]
    table(["optimizer", "run", "step %d" % q, "step %d" % h, "step %d" % s["steps"],
           "growth %d->%d" % (h, s["steps"])], rows)
    for name, run in s["runs"].items():
        print("%s (%s): the float64 weights moved %.3g on average" % (name, fmt_hyper(run["hyper"]), run["moved"]))
    print("weight - weight_comp: the value the stored weight and its compensation buffer stand for "
          "(the model sees the stored weight)")
    if "v2_skipped" in s:
        print("CompactEFTAdamV2: skipped (%s)" % s["v2_skipped"])
    print(optimizer_verdict(s))


def optimizer_verdict(s):
    lines = []
    for name, run in s["runs"].items():
        final = {label: curve[-1][1] for label, curve in run["curves"].items()}
        plain32 = final["torch.optim float32"]
        ours = final["Orvanta library"]
        text = "%s: Orvanta's library path ends %s than torch.optim float32 (%.3g vs %.3g)" % (
            name, ratio_words(plain32, ours), ours, plain32)
        if "CompactEFTAdamV2 native" in final:
            v2 = final["CompactEFTAdamV2 native"]
            text += "; CompactEFTAdamV2 ends %s than torch.optim float32 (%.3g)" % (ratio_words(plain32, v2), v2)
        lines.append(text)
    return "\n".join(lines)


def ratio_words(theirs, ours):
    if ours == theirs:
        return "exactly as close"
    if ours == 0:
        return "infinitely closer"
    if ours < theirs:
        return "%.3gx closer" % (theirs / ours)
    return "%.3gx farther" % (ours / theirs)


def fmt_hyper(hyper):
    return ", ".join("%s %g" % kv for kv in hyper.items())


COLORS = {"torch.optim float32": "tab:blue", "Orvanta library": "tab:orange",
          "Orvanta library, weight - weight_comp": "tab:green", "CompactEFTAdamV2 native": "tab:red"}


def plot_optimizers(s, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    runs = s["runs"]
    fig, axes = plt.subplots(1, len(runs), figsize=(5 * len(runs), 4), squeeze=False)
    for ax, (name, run) in zip(axes[0], runs.items()):
        for label, curve in run["curves"].items():
            steps, dist = zip(*curve)
            # A distance of exactly 0 has no place on a log scale: drawn at 1e-16.
            ax.plot(steps, [max(d, 1e-16) for d in dist], label=label, color=COLORS.get(label))
        ax.set_yscale("log")
        ax.set_title("%s (%s)" % (name, fmt_hyper(run["hyper"])))
        ax.set_xlabel("step")
        ax.set_ylabel("max |w - w_float64|")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    fig.suptitle("Distance to float64 over the steps (%d parameters near 1.0)" % s["params"])
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def print_memory(rows):
    out = []
    for r in rows:
        nominal = r["nominal"]
        out.append((r["optimizer"], r["params"], "%.4g" % r["state_bytes_per_param"],
                    "%.4g" % (r["state_bytes_per_param"] + 4),
                    "%.4g (fp32 Adam %.4g)" % (nominal["v2_bytes_per_param"], nominal["fp32_bytes_per_param"])
                    if nominal else "-"))
    table(["optimizer", "params", "state B/param (measured)", "with the float32 weight",
           "memory_savings() B/param"], out)
    print("PyTorch state: the tensors in optimizer.state by their sizes; v2: the bytes the library "
          "asked cudaMalloc for (the stand-in's allocation record).")
    total = {r["optimizer"]: r["state_bytes_per_param"] + 4 for r in rows}
    v2 = next((r for r in rows if r["nominal"]), None)
    if v2 and "torch.optim float32 Adam" in total and "Orvanta library Adam" in total:
        ours = v2["state_bytes_per_param"] + 4
        print("memory_savings() reports %.4g%% against %.4g B/param; with the float32 weight counted, "
              "CompactEFTAdamV2 needs %.4g B/param: %.3g%% less than Orvanta's Adam (%.4g), "
              "%.3g%% less than torch.optim.Adam (%.4g)."
              % (v2["nominal"]["savings_percent"], v2["nominal"]["fp32_bytes_per_param"], ours,
                 100 * (1 - ours / total["Orvanta library Adam"]), total["Orvanta library Adam"],
                 100 * (1 - ours / total["torch.optim float32 Adam"]), total["torch.optim float32 Adam"]))


# ---------------------------------------------------------------------------
# Reductions and products
# ---------------------------------------------------------------------------

def generator(*case):
    """A random generator seeded by the case, so that every case gets the same
    inputs whichever other cases run."""
    return torch.Generator().manual_seed(zlib.crc32(repr(case).encode()))


def cancelling_vector(n, gen):
    """Pairs x, -x of large random values (up to ~1e4) and a small positive
    remainder, shuffled: the sum is ~1e6 times smaller than the sum of |x|."""
    pairs = (n - n // 8) // 2
    big = torch.randn(pairs, generator=gen) * 1e4
    small = torch.rand(n - 2 * pairs, generator=gen) * 1e-2
    x = torch.cat([big, -big, small])
    return x[torch.randperm(n, generator=gen)].contiguous()


def cancelling_matrices(m, k, n, gen):
    """A (m x k) and B (k x n) whose dot products cancel: terms a*b and (-a)*b
    with operands up to 2^14 (below the half-precision limit of the split
    products), plus a few ordinary terms, in shuffled order along k."""
    pairs = (k - 8) // 2
    scale = lambda *shape: torch.randn(*shape, generator=gen) * torch.exp2(
        torch.randint(0, 12, shape, generator=gen).float())
    x, y = scale(m, pairs), scale(pairs, n)
    rest = k - 2 * pairs
    a = torch.cat([x, -x, torch.randn(m, rest, generator=gen)], dim=1)
    b = torch.cat([y, y, torch.randn(rest, n, generator=gen)], dim=0)
    order = torch.randperm(k, generator=gen)
    return a[:, order].contiguous(), b[order].contiguous()


def exact_sum(x):
    return math.fsum(x.double().tolist())


def sample_exact(a, b, samples, gen):
    """Exact (correctly rounded) elements of A @ B at ``samples`` random
    positions: products of floats are exact in float64, math.fsum sums exactly."""
    m, n = a.shape[0], b.shape[1]
    count = min(samples, m * n)
    flat = torch.randperm(m * n, generator=gen)[:count]
    rows, cols = (flat // n).tolist(), (flat % n).tolist()
    a64, b64 = a.double(), b.double()
    exact = [math.fsum((a64[r] * b64[:, c]).tolist()) for r, c in zip(rows, cols)]
    magnitude = [math.fsum((a64[r] * b64[:, c]).abs().tolist()) for r, c in zip(rows, cols)]
    return rows, cols, np.array(exact), np.array(magnitude)


def normwise_error(values, exact):
    """max |value - exact| / max |exact| (the sampled elements of a product, or one sum)."""
    values, exact = np.asarray(values, dtype=np.float64), np.asarray(exact, dtype=np.float64)
    return float(np.max(np.abs(values - exact)) / np.max(np.abs(exact)))


def reductions(build, sizes, stand_in_costs):
    stand_in = build.stand_in()
    cases, skipped = [], {}
    try:
        F = build.functional()
    except Missing as why:
        F, skipped["eft_sum, eft_matmul"] = None, str(why)
    try:
        gemm = build.lib("liborvanta_gemm.so")
        gemm.eft_gemm_fused_gpu.restype = ctypes.c_int
    except Missing as why:
        gemm, skipped["fused GEMM"] = None, str(why)
    if F is None and gemm is None:
        raise Missing("; ".join(skipped.values()))

    def timed(call, what):
        result, seconds, threads = timed_launches(stand_in, call)
        note_cost(stand_in_costs, what, seconds, threads)
        return result, threads

    for label, n in (("one block", sizes["sum_one_block"]), ("many blocks", sizes["sum_many_blocks"])):
        if F is None:
            break
        gen = generator("sum", n)
        for kind, x in (("random N(0,1)", torch.randn(n, generator=gen)),
                        ("cancelling", cancelling_vector(n, gen))):
            exact = exact_sum(x)
            ours, _ = timed(lambda: F.eft_sum(device_tensor(x)), "eft_sum")
            blocks = (n + 511) // 512
            results = {"torch.sum float32": float(torch.sum(x)),
                       "Orvanta eft_sum": float(plain(ours)[0]),
                       "torch.sum float64": float(torch.sum(x.double()))}
            cases.append(case("eft_sum, %s (%d elements, %d block%s), %s" % (
                label, n, blocks, "s" if blocks > 1 else "", kind),
                {k: normwise_error(v, exact) for k, v in results.items()},
                condition=exact_sum(x.abs()) / abs(exact)))

    def eft_matmul(a, b):
        product, _ = timed(lambda: F.eft_matmul(device_tensor(a), device_tensor(b)), "eft_matmul")
        return plain(product), "Orvanta eft_matmul"

    def fused(a, b):
        (m, k), n = a.shape, b.shape[1]
        product = torch.empty(m, n)
        status, threads = timed(lambda: gemm.eft_gemm_fused_gpu(fptr(a), fptr(b), fptr(product), m, k, n),
                                "eft_gemm_fused_gpu")
        if status != 0:
            raise RuntimeError("eft_gemm_fused_gpu returned %d" % status)
        return product, "Orvanta " + "/".join(sorted(threads))

    products = []
    if F is not None:
        products.append(("eft_matmul", sizes["matmul"], eft_matmul))
    if gemm is not None:
        products += [("fused GEMM, 16x16 tiles", sizes["gemm_small"], fused),
                     ("fused GEMM, 64x64 tiles", sizes["gemm_large"], fused)]
    for what, (m, k, n), multiply in products:
        gen = generator(what, m, k, n)
        for kind, (a, b) in (("random N(0,1)", (torch.randn(m, k, generator=gen), torch.randn(k, n, generator=gen))),
                             ("cancelling", cancelling_matrices(m, k, n, gen))):
            rows, cols, exact, magnitude = sample_exact(a, b, sizes["exact_samples"], gen)
            product, label = multiply(a, b)
            at = lambda c: c[rows, cols].double().numpy()
            results = {"torch.mm float32": at(torch.mm(a, b)), label: at(product),
                       "torch.mm float64": at(torch.mm(a.double(), b.double()))}
            cases.append(case("%s %dx%dx%d, %s" % (what, m, k, n, kind),
                              {key: normwise_error(v, exact) for key, v in results.items()},
                              condition=float(np.median(magnitude / np.maximum(np.abs(exact), 1e-300)))))
    return dict(cases=cases, skipped=skipped)


def case(name, errors, condition):
    float32 = {k: v for k, v in errors.items() if "float64" not in k}
    best = min(float32.values())
    winners = [k for k, v in float32.items() if v == best]
    return dict(case=name, condition=condition, errors=errors, float32_winner=winners)


def note_cost(costs, what, seconds, threads):
    """Adds one timed call to the cost of its kernels (summed over the report)."""
    total = sum(threads.values())
    if total:
        entry = costs.setdefault(", ".join(sorted(threads)), dict(calls=set(), seconds=0.0, threads=0))
        entry["calls"].add(what)
        entry["seconds"] += seconds
        entry["threads"] += total


def print_reductions(s):
    rows = []
    for c in s["cases"]:
        torch32 = next(v for k, v in c["errors"].items() if k.startswith("torch") and "float32" in k)
        ours_key = next(k for k in c["errors"] if k.startswith("Orvanta"))
        ours = c["errors"][ours_key]
        f64 = next(v for k, v in c["errors"].items() if "float64" in k)
        if ours < torch32:
            verdict = "Orvanta, %s" % ("exact" if ours == 0 else "%.3gx smaller error" % (torch32 / ours))
        elif ours > torch32:
            verdict = "torch float32, %s" % ("exact" if torch32 == 0 else "%.3gx smaller error" % (ours / torch32))
        else:
            verdict = "tie"
        rows.append((c["case"], "%.3g" % c["condition"], "%.3g" % torch32, "%.3g" % ours, "%.3g" % f64, verdict))
    table(["case", "condition", "torch f32", "Orvanta", "float64", "better float32 result"], rows)
    print("error = max |result - exact| / max |exact| (sums: one value; products: %s sampled elements "
          "against math.fsum of the exact products); condition = sum|terms| / |exact|"
          % "the")
    if any("many blocks" in c["case"] for c in s["cases"]):
        print("eft_sum over many blocks: the block totals meet through float32 atomic additions in the order "
              "the blocks finish, so its last digits change from run to run.")
    float64_best = all(min(c["errors"].values()) == next(v for k, v in c["errors"].items() if "float64" in k)
                       for c in s["cases"])
    if float64_best:
        print("float64 (twice the memory and bandwidth) has the smallest error in every case.")
    for what, why in s["skipped"].items():
        print("%s: skipped (%s)" % (what, why))


# ---------------------------------------------------------------------------
# CUDA resources and the stand-in's cost
# ---------------------------------------------------------------------------

def cuda_resources(build):
    from proving import cuda_build
    if not os.path.isdir(build.cuda):
        raise Missing("no CUDA build in %s (nvcc not found at build time)" % build.cuda)
    rows = []
    for library, info in cuda_build.collect(build.cuda).items():
        for k in info["kernels"]:
            rows.append(dict(library=library, kernel=k["kernel"], arch=k["arch"], registers=k["registers"],
                             smem_bytes=k["smem_bytes"], stack_bytes=k["stack_bytes"],
                             spill_stores=k["spill_stores"], spill_loads=k["spill_loads"]))
    if not rows:
        raise Missing("no ptxas report in %s" % build.cuda)
    return rows


def print_cuda(rows):
    table(["library", "kernel", "arch", "registers", "smem bytes", "stack bytes", "spills st/ld"],
          [(r["library"], r["kernel"], r["arch"], r["registers"], r["smem_bytes"], r["stack_bytes"],
            "%s/%s" % (r["spill_stores"], r["spill_loads"])) for r in rows])


BENCH_LINE = re.compile(r"cpu_cuda\s+(\d+) worker\(s\): (.*)")
BENCH_FIGURE = re.compile(r"([^,]+?) ([\d.]+) ns/thread")


def stand_in_bench(build):
    """Figures of the stand-in's own benchmark executable, when it is built."""
    for candidate in ("cpu_cuda/bench_cpu_cuda", "cpu/bench_cpu_cuda"):
        path = os.path.join(build.folder, candidate)
        if os.access(path, os.X_OK):
            out = subprocess.run([path], capture_output=True, text=True, check=True).stdout
            rows = []
            for line in out.splitlines():
                m = BENCH_LINE.match(line.strip())
                if m:
                    for what, ns in BENCH_FIGURE.findall(m.group(2)):
                        rows.append(dict(workers=int(m.group(1)), what=what.strip(), ns_per_thread=float(ns)))
            return dict(executable=path, rows=rows, output=out.strip())
    return None


def print_stand_in(costs, bench):
    table(["kernels launched by the report (all cores)", "called by", "emulated threads", "ns/thread"],
          [(c["kernels"], ", ".join(c["calls"]), c["threads"], "%.0f" % c["ns_per_thread"]) for c in costs])
    print("ns/thread: wall time of the calls (Python and argument checks included) / threads launched")
    if bench:
        print("%s:" % shown_path(bench["executable"]))
        if bench["rows"]:
            table(["workers", "kernel", "ns/thread"], [(r["workers"], r["what"], "%.1f" % r["ns_per_thread"])
                                                      for r in bench["rows"]])
        else:
            print(bench["output"])


# ---------------------------------------------------------------------------
# Output
# ---------------------------------------------------------------------------

def table(headers, rows):
    rows = [[str(c) for c in r] for r in rows]
    widths = [max(len(str(h)), *(len(r[i]) for r in rows)) if rows else len(str(h)) for i, h in enumerate(headers)]
    line = lambda cells: "  ".join(c.ljust(w) if i == 0 or not _numeric(c) else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(cells, widths))).rstrip()
    print(line([str(h) for h in headers]))
    print("  ".join("-" * w for w in widths))
    for r in rows:
        print(line(r))


def _numeric(text):
    return bool(re.fullmatch(r"[-+x]?[\d.]+(e[-+]?\d+)?%?|inf|nan|-", text))


def section(title):
    print("\n" + title)
    print("=" * len(title))


def run(build_dir, out_dir, quick):
    sizes = SIZES["quick" if quick else "full"]
    build = Build(build_dir)
    if not os.path.isfile(build.path("libcpu_cuda.so")):
        sys.exit("report: no CPU build in %s; build it with tools/build (or cmake -S . -B %s && "
                 "cmake --build %s)" % (build.cpu, build_dir, build_dir))
    torch.manual_seed(0)
    torch.set_num_threads(1)  # the float32 baselines as a plain CPU run computes them, reproducibly
    os.makedirs(out_dir, exist_ok=True)
    report = {"sizes": sizes, "torch": torch.__version__, "skipped": {}}
    costs = {}

    def attempt(key, title, compute, show):
        section(title)
        try:
            report[key] = compute()
        except Missing as why:
            report["skipped"][key] = str(why)
            print("skipped: %s" % why)
            return
        show(report[key])

    started = time.perf_counter()
    print("Orvanta precision report (%s run; CPU build %s, kernels on the CPU stand-in of the CUDA runtime)"
          % ("quick" if quick else "full", shown_path(build.cpu)))
    attempt("accumulation", "Accumulation", lambda: accumulation(build, sizes), print_accumulation)
    optimizer_result = {}

    def compute_optimizers():
        result, memory = optimizers(build, sizes, costs)
        optimizer_result["memory"] = memory
        plot = os.path.join(out_dir, "optimizers.png")
        plot_optimizers(result, plot)
        result["plot"] = plot
        return result

    attempt("optimizers", "Optimizers: distance to float64", compute_optimizers,
            lambda s: (print_optimizers(s), print("plot: %s" % shown_path(s["plot"]))))
    attempt("memory", "Memory: optimizer state per parameter",
            lambda: optimizer_result.get("memory") or _raise(Missing("needs the optimizers section")),
            print_memory)
    attempt("reductions", "Reductions and products: error against the exact result",
            lambda: reductions(build, sizes, costs), print_reductions)
    attempt("cuda_resources", "CUDA build: resources per kernel (ptxas)", lambda: cuda_resources(build), print_cuda)
    attempt("stand_in", "CPU stand-in: cost per emulated thread",
            lambda: dict(measured=[dict(kernels=k, calls=sorted(c["calls"]), threads=c["threads"],
                                        ns_per_thread=c["seconds"] / c["threads"] * 1e9)
                                   for k, c in costs.items()],
                         bench=stand_in_bench(build) if sizes["stand_in_bench"] else None),
            lambda s: print_stand_in(s["measured"], s["bench"]))
    report["seconds"] = time.perf_counter() - started
    path = os.path.join(out_dir, "report.json")
    with open(path, "w") as f:
        json.dump(report, f, indent=1)
    print("\nfigures: %s (%.0f s)" % (shown_path(path), report["seconds"]))
    return report


def shown_path(path):
    """``path`` relative to the project when it lies inside it."""
    relative = os.path.relpath(path, ROOT)
    return path if relative.startswith("..") else relative


def _raise(error):
    raise error


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "out"),
                        help="build folder with cpu/ and cuda/ (default: out)")
    parser.add_argument("--out", help="folder for report.json and optimizers.png (default: <build>/report)")
    parser.add_argument("--quick", action="store_true", help="small sizes (seconds instead of minutes)")
    args = parser.parse_args(argv)
    run(args.build, os.path.abspath(args.out or os.path.join(args.build, "report")), args.quick)


if __name__ == "__main__":
    main()
