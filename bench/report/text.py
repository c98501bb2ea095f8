"""The printed report: one function per section, each given the data its
measurement returned."""

import math
import os
import re

from proving.harness import ROOT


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


def shown_path(path):
    """``path`` relative to the project when it lies inside it."""
    relative = os.path.relpath(path, ROOT)
    return path if relative.startswith("..") else relative


def fmt_hyper(hyper):
    return ", ".join("%s %g" % kv for kv in hyper.items())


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
    print("plot: %s" % shown_path(s["plot"]))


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
    print("error = max |result - exact| / max |exact| (sums: one value; products: the sampled elements "
          "against math.fsum of the exact products); condition = sum|terms| / |exact|")
    if any("many blocks" in c["case"] for c in s["cases"]):
        print("eft_sum over many blocks: the block totals meet through float32 atomic additions in the order "
              "the blocks finish, so its last digits change from run to run.")
    float64_best = all(min(c["errors"].values()) == next(v for k, v in c["errors"].items() if "float64" in k)
                       for c in s["cases"])
    if float64_best:
        print("float64 (twice the memory and bandwidth) has the smallest error in every case.")
    for what, why in s["skipped"].items():
        print("%s: skipped (%s)" % (what, why))


def print_cuda(s):
    table(["library", "kernel", "arch", "registers", "smem bytes", "stack bytes", "spills st/ld"],
          [(r["library"], r["kernel"], r["arch"], r["registers"], r["smem_bytes"], r["stack_bytes"],
            "%s/%s" % (r["spill_stores"], r["spill_loads"])) for r in s["kernels"]])
    for problem in s["problems"]:
        print("check-cuda: " + problem)
    print(s["verdict"])


def print_stand_in(s):
    table(["kernels launched by the report (all cores)", "called by", "emulated threads", "ns/thread"],
          [(c["kernels"], ", ".join(c["calls"]), c["threads"], "%.0f" % c["ns_per_thread"]) for c in s["measured"]])
    print("ns/thread: wall time of the calls (Python and argument checks included) / threads launched")
    bench = s["bench"]
    if bench:
        print("%s:" % shown_path(bench["executable"]))
        if bench["rows"]:
            table(["workers", "kernel", "ns/thread", "cpu ns/thread"],
                  [(r["workers"], r["what"], "%.1f" % r["ns_per_thread"], "%.1f" % r["cpu_ns_per_thread"])
                   for r in bench["rows"]])
        else:
            print(bench["output"])
