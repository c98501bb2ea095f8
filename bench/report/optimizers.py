"""Optimizers against float64: the same parameters and gradient stream
through torch.optim float32, Orvanta's library path and CompactEFTAdamV2's
native path, each compared with torch.optim in float64 as the steps go."""

import torch

from proving.harness import DeviceTensor, device_param, set_grad

from . import memory
from .build import Missing, plain

# Learning rates small enough that each update is about one unit in the last
# place of a weight near 1 (2^-23 = 1.2e-7): the regime where float32 loses
# updates.  Gradients: 0.02 + 0.1 * N(0, 1), the same stream for every run.
OPTIMIZERS = [
    # (name, torch.optim class name, hyper-parameters)
    ("SGD", "SGD", dict(lr=1e-6)),
    ("Adam", "Adam", dict(lr=1e-6)),
    ("AdamW", "AdamW", dict(lr=1e-6, weight_decay=1e-2)),
]


def measure(build, sizes, costs):
    """The distance curves, and the memory rows of the same optimizers."""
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
    memory_rows = []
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
                    costs.timed(stand_in, "%s.step()" % type(opts[label]).__name__, opts[label].step)
                    allocations += [a.size for a in stand_in.allocations() if a.status == 0]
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
        memory_rows.extend(memory.rows(name, runs, opts, allocations))
    if optim_v2 is None:
        result["v2_skipped"] = v2_missing
    else:
        memory_rows.append(memory.v2_odd(optim_v2, stand_in, sizes["odd_v2_params"]))
    return result, memory_rows
