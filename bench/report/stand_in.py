"""The CPU stand-in's cost per emulated thread: the kernels the report
launches, timed as the other sections run them, and the figures of the
stand-in's own benchmark executable."""

import math
import os
import re
import subprocess
import time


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


class Costs:
    """The timed calls of the whole report, summed per set of kernels they launch."""

    def __init__(self):
        self._by_kernels = {}

    def timed(self, stand_in, what, call):
        """Runs ``call`` (named ``what`` in the table) and returns
        (its result, {kernel: emulated threads}).  The stand-in's records of
        the call stay readable until the next timed call."""
        result, seconds, threads = timed_launches(stand_in, call)
        total = sum(threads.values())
        if total:
            entry = self._by_kernels.setdefault(", ".join(sorted(threads)),
                                                dict(calls=set(), seconds=0.0, threads=0))
            entry["calls"].add(what)
            entry["seconds"] += seconds
            entry["threads"] += total
        return result, threads

    def rows(self):
        return [dict(kernels=k, calls=sorted(c["calls"]), threads=c["threads"],
                     ns_per_thread=c["seconds"] / c["threads"] * 1e9)
                for k, c in self._by_kernels.items()]


# "cpu_cuda 8 worker(s), ns per emulated thread (elapsed / cpu): element-wise 5.2 / 31.8, ..."
BENCH_LINE = re.compile(r"cpu_cuda\s+(\d+) worker\(s\), ns per emulated thread \(elapsed / cpu\): (.*)")
BENCH_FIGURE = re.compile(r"\s*(.+?) ([\d.]+) / ([\d.]+)$")


def parse_bench(output):
    """The figures of bench_cpu_cuda's output: one row per kernel and worker
    count, with the elapsed and the processor time per emulated thread."""
    rows = []
    for line in output.splitlines():
        m = BENCH_LINE.match(line.strip())
        if m:
            for figure in m.group(2).split(","):
                f = BENCH_FIGURE.match(figure)
                if f:
                    rows.append(dict(workers=int(m.group(1)), what=f.group(1),
                                     ns_per_thread=float(f.group(2)), cpu_ns_per_thread=float(f.group(3))))
    return rows


def stand_in_bench(build):
    """Figures of the stand-in's own benchmark executable, when it is built."""
    for candidate in ("cpu_cuda/bench_cpu_cuda", "cpu/bench_cpu_cuda"):
        path = os.path.join(build.folder, candidate)
        if os.access(path, os.X_OK):
            out = subprocess.run([path], capture_output=True, text=True, check=True).stdout
            return dict(executable=path, rows=parse_bench(out), output=out.strip())
    return None


def measure(build, costs, run_bench):
    """The costs noted so far, and the benchmark's figures when ``run_bench``."""
    return dict(measured=costs.rows(), bench=stand_in_bench(build) if run_bench else None)
