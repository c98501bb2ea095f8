"""Reads what the CUDA build says about itself.

- its build facts (orvanta_build.json, written by CMake): the architectures
  it has machine code for and the libraries it holds;
- the ptxas resource report kept beside each library (<name>.ptxas.txt):
  registers, barriers, static shared memory, stack frame and spills per
  kernel and architecture;
- the dynamic symbol table of each library (nm -D --defined-only).

`python3 -m proving.cuda_build [--quiet] [<cuda dir>]` (default out/cuda) prints the resources per
kernel and the verdict, and fails when a library of the build facts is
missing, exports anything but the names of its export map, or was compiled
for other architectures than the build facts name, and when a kernel has a
stack frame or spills.  With --quiet it prints only the problems and the
verdict of a build that fails.
"""
import json
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
FACTS_NAME = "orvanta_build.json"


def build_facts(cuda_dir):
    """{"cuda_archs": [75, ...], "libraries": ["orvanta_core", ...]} of the CUDA
    build in cuda_dir, or None when the folder holds no CUDA build."""
    path = Path(cuda_dir) / FACTS_NAME
    if not path.is_file():
        return None
    return json.loads(path.read_text())


def arch_names(facts):
    """The architectures of the build facts as ptxas names them (sm_75, ...)."""
    return {f"sm_{arch}" for arch in facts["cuda_archs"]}


def demangle(name):
    try:
        out = subprocess.run(["c++filt", name], capture_output=True, text=True, check=True)
        return out.stdout.strip().split("(")[0]
    except (OSError, subprocess.CalledProcessError):
        return name


def parse_ptxas(text):
    """One dict per (kernel, arch) from the output of `-Xptxas -v`."""
    kernels = []
    current = None
    for line in text.splitlines():
        m = re.search(r"Compiling entry function '([^']+)' for '(sm_\d+)'", line)
        if m:
            current = {"symbol": m.group(1), "kernel": demangle(m.group(1)), "arch": m.group(2),
                       "registers": None, "barriers": 0, "smem_bytes": 0,
                       "stack_bytes": None, "spill_stores": None, "spill_loads": None}
            kernels.append(current)
            continue
        if current is None:
            continue
        m = re.search(r"(\d+) bytes stack frame, (\d+) bytes spill stores, (\d+) bytes spill loads", line)
        if m:
            current["stack_bytes"], current["spill_stores"], current["spill_loads"] = map(int, m.groups())
            continue
        m = re.search(r"Used (\d+) registers", line)
        if m:
            current["registers"] = int(m.group(1))
            b = re.search(r"used (\d+) barriers", line)
            s = re.search(r"(\d+) bytes smem", line)
            current["barriers"] = int(b.group(1)) if b else 0
            current["smem_bytes"] = int(s.group(1)) if s else 0
    return kernels


def exported_symbols(lib):
    out = subprocess.run(["nm", "-D", "--defined-only", str(lib)], capture_output=True, text=True, check=True)
    names = set()
    for line in out.stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            names.add(parts[2].split("@")[0])
    return names


def expected_exports(name):
    text = (ROOT / "gpu" / "exports" / f"{name}.map").read_text()
    body = text.split("global:")[1].split("local:")[0]
    return {s.strip() for s in body.replace("\n", " ").split(";") if s.strip()}


def collect(cuda_dir):
    """Exports and ptxas figures of each library of the build facts found in cuda_dir."""
    cuda_dir = Path(cuda_dir)
    facts = build_facts(cuda_dir)
    result = {}
    for name in facts["libraries"] if facts else ():
        lib = cuda_dir / f"lib{name}.so"
        report = cuda_dir / f"{name}.ptxas.txt"
        if not lib.exists():
            continue
        result[name] = {
            "exports": sorted(exported_symbols(lib)),
            "expected_exports": sorted(expected_exports(name)),
            "kernels": parse_ptxas(report.read_text()) if report.exists() else [],
        }
    return result


def problems(cuda_dir):
    """What fails the check of the CUDA build in cuda_dir (empty: it passes)."""
    facts = build_facts(cuda_dir)
    if facts is None:
        return [f"no CUDA build in {cuda_dir} ({FACTS_NAME} missing)"]
    archs = arch_names(facts)
    info = collect(cuda_dir)
    failures = [f"lib{name}.so missing from {cuda_dir}" for name in facts["libraries"] if name not in info]
    for name, lib in info.items():
        if set(lib["exports"]) != set(lib["expected_exports"]):
            extra = set(lib["exports"]) - set(lib["expected_exports"])
            missing = set(lib["expected_exports"]) - set(lib["exports"])
            failures.append(f"lib{name}.so exports differ: extra {sorted(extra)}, missing {sorted(missing)}")
        if not lib["kernels"]:
            failures.append(f"lib{name}.so: no kernel in the ptxas report")
        built = {k["arch"] for k in lib["kernels"]}
        if lib["kernels"] and built != archs:
            failures.append(f"lib{name}.so: architectures {sorted(built)}, expected {sorted(archs)}")
        for k in lib["kernels"]:
            if k["stack_bytes"] or k["spill_stores"] or k["spill_loads"]:
                failures.append(f"{k['kernel']} ({k['arch']}): stack frame or spills")
    return failures


def verdict(cuda_dir, failures):
    """The check's result in one line."""
    if failures:
        return f"check-cuda: {cuda_dir} FAILED ({len(failures)} problem{'s' if len(failures) > 1 else ''} above)"
    facts = build_facts(cuda_dir)
    return (f"check-cuda: {cuda_dir} passed: {len(facts['libraries'])} libraries, each exporting exactly "
            f"its map; machine code for {', '.join(sorted(arch_names(facts)))} only; no stack frame or spills")


def check(cuda_dir, table=True):
    """Prints the resources per kernel (unless ``table`` is false), every
    problem and the verdict; returns the exit status.  With ``table`` false a
    build that passes prints nothing (tools/build: the precision report
    shows the table and the verdict)."""
    if table:
        for name, lib in collect(cuda_dir).items():
            for k in lib["kernels"]:
                print(f"{name:13s} {k['kernel']:32s} {k['arch']}  regs {k['registers']:3}  "
                      f"smem {k['smem_bytes']:5}  stack {k['stack_bytes']}  spills {k['spill_stores']}/{k['spill_loads']}")
    failures = problems(cuda_dir)
    for f in failures:
        print("check-cuda: " + f, file=sys.stderr)
    if failures or table:
        print(verdict(cuda_dir, failures), file=sys.stderr if failures else sys.stdout)
    return 1 if failures else 0


if __name__ == "__main__":
    args = sys.argv[1:]
    quiet = args[:1] == ["--quiet"]
    if quiet:
        args = args[1:]
    if len(args) > 1:
        sys.exit(__doc__)
    sys.exit(check(args[0] if args else "out/cuda", table=not quiet))
