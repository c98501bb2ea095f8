"""Optimizer state per parameter, measured on the optimizers' runs: the
tensors in optimizer.state for the PyTorch-managed state, the stand-in's
allocation record for CompactEFTAdamV2 (whose state lives in the library)."""

import torch

from proving.harness import device_param


def state_bytes(opt, p):
    """Bytes of every tensor in the optimizer's state for ``p``."""
    return sum(t.numel() * t.element_size() for t in opt.state[p].values() if isinstance(t, torch.Tensor))


def rows(name, runs, opts, allocations):
    """One row per run of optimizer ``name``; ``allocations``: the bytes the
    native runs asked cudaMalloc for."""
    out = []
    for label, (p, _) in runs.items():
        n = p.numel()
        opt = opts[label]
        if label.startswith("CompactEFTAdamV2"):
            continue  # measured from the allocation record below
        out.append(dict(optimizer="%s %s" % (label, name), params=n,
                        state_bytes_per_param=state_bytes(opt, p) / n,
                        state_keys=sorted(k for k, v in opt.state[p].items() if isinstance(v, torch.Tensor)),
                        nominal=None))
    if "CompactEFTAdamV2 native" in runs:
        p = runs["CompactEFTAdamV2 native"][0]
        out.append(v2_row(opts["CompactEFTAdamV2 native"], p, allocations))
    return out


def v2_row(opt, p, allocations):
    n = p.numel()
    report = opt.memory_savings()
    return dict(optimizer="CompactEFTAdamV2 native", params=n,
                state_bytes_per_param=sum(allocations) / n, allocations=allocations,
                pytorch_state_bytes_per_param=state_bytes(opt, p) / n,
                nominal=dict(v2_bytes_per_param=report["v2_bytes"] / report["total_params"],
                             fp32_bytes_per_param=report["fp32_bytes"] / report["total_params"],
                             savings_percent=report["savings_percent"]))


def v2_odd(optim_v2, stand_in, n):
    """One native step of a parameter whose size is not a multiple of 16."""
    p = device_param(torch.ones(n), torch.full((n,), 0.01))
    opt = optim_v2.CompactEFTAdamV2([p], lr=1e-3)
    stand_in.clear()
    opt.step()
    return v2_row(opt, p, [a.size for a in stand_in.allocations() if a.status == 0])
