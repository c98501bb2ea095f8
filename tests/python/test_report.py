"""Smoke test of the precision report (bench/report/) on small sizes, so
that it keeps running against the libraries as they change.

The report runs in its own process (it binds the CPU build into the modules
for good) on the build folder that holds ORVANTA_TEST_CPU_DIR.
"""

import json
import os
import subprocess
import sys

import pytest
import torch
import torch.optim.adam as torch_adam

from proving.harness import CPU_DIR, ROOT, fixture_library, load_cpu_library


@pytest.fixture(scope="module")
def report(tmp_path_factory):
    load_cpu_library("liborvanta_core.so")  # skips, or fails in CI, when it is not built
    build = os.path.dirname(os.path.abspath(CPU_DIR))
    out = tmp_path_factory.mktemp("report")
    run = subprocess.run([sys.executable, "-m", "bench.report", "--build", build,
                          "--out", str(out), "--quick"], capture_output=True, text=True, timeout=600,
                         cwd=ROOT)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    with open(out / "report.json") as f:
        return json.load(f), run.stdout, out


def built(name):
    return os.path.isfile(os.path.join(CPU_DIR, name))


def present(module):
    return os.path.isfile(os.path.join(ROOT, "orvanta", "torch", module + ".py"))


def test_every_section_whose_pieces_are_built_runs(report):
    figures, stdout, _ = report
    allowed = set()
    if not os.path.isdir(os.path.join(os.path.dirname(os.path.abspath(CPU_DIR)), "cuda")):
        allowed.add("cuda_resources")
    assert set(figures["skipped"]) <= allowed, figures["skipped"]
    parts = {"eft_sum, eft_matmul": present("functional"), "fused GEMM": built("liborvanta_gemm.so")}
    assert all(not parts[what] for what in figures["reductions"]["skipped"]), figures["reductions"]["skipped"]
    for title in ("Accumulation", "Optimizers: distance to float64", "Memory: optimizer state per parameter",
                  "Reductions and products", "CPU stand-in: cost per emulated thread"):
        assert title in stdout
    # The kernels that ran, from the stand-in's launch records.
    ran = {k for cost in figures["stand_in"]["measured"] for k in cost["kernels"].split(", ")}
    expected = {"eft_sgd_step_kernel", "eft_adam_step_kernel"}
    if present("functional"):
        expected |= {"eft_reduce_sum_kernel", "eft_matmul_kernel"}
    if present("optim_v2") and built("liborvanta_v2.so"):
        assert "CompactEFTAdamV2 native" in figures["optimizers"]["runs"]["Adam"]["curves"]
        expected |= {"compact_eft_v2_init_kernel", "compact_eft_adam_v2_kernel"}
    if built("liborvanta_gemm.so"):
        expected |= {"eft_gemm_fused_kernel", "eft_gemm_fused_large_kernel"}
    assert expected <= ran


def test_accumulation_shows_float32_losing_every_increment(report):
    rows = {r["method"]: r for r in report[0]["accumulation"]["rows"]}
    assert rows["torch add_ float32"]["value"] == 1.0
    assert rows["Orvanta eft_accumulate, dst - comp"]["error"] < 1e-9
    assert rows["exact"]["error"] == 0


def test_optimizer_figures_come_from_the_run(report):
    figures, _, out = report
    s = figures["optimizers"]
    for name, run in s["runs"].items():
        curves = run["curves"]
        assert all(len(c) == len(curves["torch.optim float32"]) and c[-1][0] == s["steps"] for c in curves.values())
        # The compensated library path follows float64 more closely than float32.
        assert curves["Orvanta library"][-1][1] < curves["torch.optim float32"][-1][1], name
    with open(out / "optimizers.png", "rb") as f:
        assert f.read(8) == b"\x89PNG\r\n\x1a\n"


def test_memory_is_measured(report):
    rows = {(r["optimizer"], r["params"]): r for r in report[0]["memory"]}
    n = report[0]["optimizers"]["params"]
    assert rows[("torch.optim float32 Adam", n)]["state_bytes_per_param"] == pytest.approx(8, abs=0.1)
    assert rows[("Orvanta library Adam", n)]["state_bytes_per_param"] == pytest.approx(20, abs=0.1)
    if present("optim_v2") and built("liborvanta_v2.so"):
        assert rows[("CompactEFTAdamV2 native", n)]["state_bytes_per_param"] == 7.25   # n is a multiple of 16
        odd = rows[("CompactEFTAdamV2 native", 1000)]
        assert odd["state_bytes_per_param"] > odd["nominal"]["v2_bytes_per_param"] == 7.25


def test_host_overhead_benchmark_measures_what_it_says(capsys):
    # bench/host_overhead.py: every Orvanta row reaches its library through
    # ctypes for every tensor (else the figure would be that of the PyTorch
    # path); the torch "host path" rows run torch.optim.adam against the
    # torch module itself (a proxy in its place would slow every name Adam
    # looks up) on meta tensors, which hold no data to compute on, with the
    # step counters counted; the "CPU arithmetic" rows compute; every
    # binding and stub is put back; no tensors at all is refused.
    from bench import host_overhead as bench
    from orvanta.torch import optim
    fixture_library(bench.NOOP_LIBRARY)  # skips, or fails in CI, when it is not built
    is_available = optim.is_available
    foreach = {name: getattr(torch, name) for name in dir(torch) if name.startswith("_foreach_")}
    with bench.bound_to_noop_library() as (_, v2):
        listed = bench.cases(v2)
        assert {case.name for case in listed} >= {bench.YARDSTICK, "torch Adam single-tensor, host path"}
        for case in listed:
            opt = bench.build(case, 3, 4)
            params = [p for group in opt.param_groups for p in group['params']]
            before = [p.detach().clone() for p in params]
            calls = case.library and bench.library_calls(opt, case.library)
            with case.during():
                assert torch_adam.torch is torch, case.name
                opt.step()
            if case.library:
                assert bench.library_calls(opt, case.library) - calls == 3, case.name
                continue
            assert [int(s['step']) for s in opt.state.values()] == [4] * 3, case.name
            tensors = params + [p.grad for p in params] + [s[key] for s in opt.state.values()
                                                           for key in ('exp_avg', 'exp_avg_sq')]
            host_path = case.name.endswith("host path")
            # Plain tensors: no subclass that stubs their methods.
            assert [(type(t), t.is_meta) for t in tensors] == [(torch.Tensor, host_path)] * len(tensors), \
                case.name
            if not host_path:
                assert not any(torch.equal(p, b) for p, b in zip(params, before)), case.name
    assert optim.is_available is is_available and torch_adam.torch is torch
    assert all(getattr(torch, name) is real for name, real in foreach.items())

    bench.main(["--tensors", "2", "3", "--steps", "1", "--repeats", "2"])
    printed = capsys.readouterr().out
    assert all(case.name in printed for case in listed) and "3 tensors" in printed
    with pytest.raises(SystemExit):
        bench.main(["--tensors", "0"])
    assert "--tensors: must be at least 1" in capsys.readouterr().err


def test_the_stand_in_benchmark_lines_are_read():
    from bench.report.stand_in import parse_bench
    rows = parse_bench("cpu_cuda 8 worker(s), ns per emulated thread (elapsed / cpu): "
                       "element-wise 5.2 / 31.8, 9 barriers 95.1 / 456.0\nanything else\n")
    assert rows == [dict(workers=8, what="element-wise", ns_per_thread=5.2, cpu_ns_per_thread=31.8),
                    dict(workers=8, what="9 barriers", ns_per_thread=95.1, cpu_ns_per_thread=456.0)]
