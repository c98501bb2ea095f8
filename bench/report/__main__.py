"""Orvanta precision report: what the libraries are for, measured in one run.

Runs the sections in order, prints each as it completes, and writes every
figure to <out>/report.json (the package's docstring says what each section
measures).

    /usr/bin/python3 -m bench.report --build out           # the full report (tools/build runs it)
    /usr/bin/python3 -m bench.report --build out --quick   # small sizes (the smoke test)
"""

import argparse
import json
import os
import sys
import time

import torch

from proving.harness import ROOT

from . import accumulation, cuda_resources, optimizers, plot, products, stand_in, text
from .build import Build, Missing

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
    costs = stand_in.Costs()
    memory = []  # measured on the optimizers' runs

    def measure_optimizers():
        result, rows = optimizers.measure(build, sizes, costs)
        memory.extend(rows)
        path = os.path.join(out_dir, "optimizers.png")
        plot.plot_optimizers(result, path)
        result["plot"] = path
        return result

    def measure_memory():
        if not memory:
            raise Missing("needs the optimizers section")
        return memory

    # (key in report.json, title, measurement, its text); each measurement
    # runs after the previous section is printed, the stand-in's last as it
    # sums the costs of the others.
    sections = [
        ("accumulation", "Accumulation", lambda: accumulation.measure(build, sizes), text.print_accumulation),
        ("optimizers", "Optimizers: distance to float64", measure_optimizers, text.print_optimizers),
        ("memory", "Memory: optimizer state per parameter", measure_memory, text.print_memory),
        ("reductions", "Reductions and products: error against the exact result",
         lambda: products.measure(build, sizes, costs), text.print_reductions),
        ("cuda_resources", "CUDA build: resources per kernel (ptxas)", lambda: cuda_resources.measure(build),
         text.print_cuda),
        ("stand_in", "CPU stand-in: cost per emulated thread",
         lambda: stand_in.measure(build, costs, sizes["stand_in_bench"]), text.print_stand_in),
    ]

    started = time.perf_counter()
    print("Orvanta precision report (%s run; CPU build %s, kernels on the CPU stand-in of the CUDA runtime)"
          % ("quick" if quick else "full", text.shown_path(build.cpu)))
    for key, title, measure, show in sections:
        text.section(title)
        try:
            report[key] = measure()
        except Missing as why:
            report["skipped"][key] = str(why)
            print("skipped: %s" % why)
            continue
        show(report[key])
    report["seconds"] = time.perf_counter() - started
    path = os.path.join(out_dir, "report.json")
    with open(path, "w") as f:
        json.dump(report, f, indent=1)
    print("\nfigures: %s (%.0f s)" % (text.shown_path(path), report["seconds"]))
    return report


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m bench.report", description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "out"),
                        help="build folder with cpu/ and cuda/ (default: out)")
    parser.add_argument("--out", help="folder for report.json and optimizers.png (default: <build>/report)")
    parser.add_argument("--quick", action="store_true", help="small sizes (seconds instead of minutes)")
    args = parser.parse_args(argv)
    run(args.build, os.path.abspath(args.out or os.path.join(args.build, "report")), args.quick)


if __name__ == "__main__":
    main()
