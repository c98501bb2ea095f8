"""Precision of the functional module's library paths beside plain PyTorch.

Each test runs the compensated function on the CPU build of the core library
and the PyTorch operation it replaces on the same float32 data, measures both
against the exact result (math.fsum of the float32 values, or of their exact
float64 products), prints the figures (run pytest with -s to see them) and
asserts only the error bound that the compensated arithmetic guarantees.
u = 2^-24, the unit roundoff of float32.
"""

import pytest
import torch

from proving.harness import device_tensor
from proving.reference import U, exact_matmul, exact_running_sums, exact_sum, matmul_magnitude, sum_of_magnitudes
from orvanta.torch import functional as F


def plain(t):
    return t.as_subclass(torch.Tensor)


def report(what, **errors):
    print("\n%s: %s" % (what, ", ".join("%s %.3g" % item for item in errors.items())))


@pytest.fixture
def rng():
    return torch.Generator().manual_seed(20261212)


@pytest.mark.parametrize("scale", [None, 0.75])
def test_many_small_increments(scale, rng, core_lib):
    # Increments below the spacing of float32 around 1: add_ drops most of them.
    n, steps = 64, 4000
    increments = torch.rand(steps, n, generator=rng) * 1e-7
    dst, comp, reference = device_tensor(torch.ones(n)), None, torch.ones(n)
    for k in range(steps):
        if scale is None:
            comp = F.eft_accumulate(dst, device_tensor(increments[k]), comp)
            reference.add_(increments[k])
        else:
            comp = F.eft_accumulate_scaled(dst, device_tensor(increments[k]), scale, comp)
            reference.add_(increments[k], alpha=scale)
    factor = 1.0 if scale is None else scale  # 0.75 is exact in float32
    exact = torch.from_numpy(exact_running_sums(1.0, increments, factor))
    stored = (plain(dst).double() - exact).abs().max().item()
    pair = (plain(dst).double() - plain(comp).double() - exact).abs().max().item()
    dropped = (reference.double() - exact).abs().max().item()
    report("%s, %d steps, error in u (values near 1)"
           % ("eft_accumulate" if scale is None else "eft_accumulate_scaled(0.75)", steps),
           eft_dst=stored / U, eft_dst_minus_comp=pair / U, torch_add_=dropped / U)
    # Kahan's bound, all addends positive: |error| <= (2u + O(steps u^2)) * sum.
    assert stored <= (2 * U + 4 * steps * U * U) * exact.max().item()


@pytest.mark.parametrize("n,trials", [(512, 50), (1 << 20, 2)], ids=["one block", "2048 blocks"])
def test_sum(n, trials, rng, core_lib):
    names = ("eft_sum", "torch_sum", "exact_rounded_to_float32")
    relative, absolute = dict.fromkeys(names, 0.0), dict.fromkeys(names, 0.0)
    blocks = (n + 511) // 512
    for _ in range(trials):
        # Both signs over six decades: the sum is much smaller than the sum of magnitudes.
        x = torch.randn(n, generator=rng) * torch.pow(10.0, torch.rand(n, generator=rng) * 6 - 3)
        exact, magnitude = exact_sum(x), sum_of_magnitudes(x)
        eft = F.eft_sum(device_tensor(x)).item()
        results = dict(eft_sum=eft, torch_sum=x.sum().item(),
                       exact_rounded_to_float32=float(torch.tensor(exact, dtype=torch.float32)))
        for name, value in results.items():
            relative[name] = max(relative[name], abs(value - exact) / (U * abs(exact)))
            absolute[name] = max(absolute[name], abs(value - exact) / (U * magnitude))
        # Inside a block every combining step of the tree errs by at most a few
        # roundings of its operands (3u over 10 levels); the block totals are
        # then added plainly, one rounding per block; the final difference
        # rounds once.
        assert abs(eft - exact) <= (30 + blocks + 1) * U * magnitude
    report("sum of %d float32 values, worst |error| / (u |sum|) over %d vectors" % (n, trials),
           **relative)
    report("sum of %d float32 values, worst |error| / (u sum|x|) over %d vectors" % (n, trials),
           **absolute)


@pytest.mark.parametrize("k", [64, 1024])
def test_matmul(k, rng, core_lib):
    m = n = 32
    a, b = torch.randn(m, k, generator=rng), torch.randn(k, n, generator=rng)
    a64, b64 = a.double(), b.double()
    exact = torch.from_numpy(exact_matmul(a, b))
    magnitude = torch.from_numpy(matmul_magnitude(a, b))
    results = {"eft_matmul": plain(F.eft_matmul(device_tensor(a), device_tensor(b))).double(),
               "torch_mm_float32": torch.mm(a, b).double(),
               "torch_mm_float64": torch.mm(a64, b64)}
    errors = {name: (r - exact).abs() for name, r in results.items()}
    report("matmul %dx%d @ %dx%d, max |error| / (u sum|a b|)" % (m, k, k, n),
           **{name: (e / (U * magnitude)).max().item() for name, e in errors.items()})
    report("matmul %dx%d @ %dx%d, entries equal to the exact value rounded to float32" % (m, k, k, n),
           **{name: (r.float().double() == exact.float().double()).double().mean().item()
              for name, r in results.items()})
    # Split products err by at most 3u |a b| (three fused roundings), Kahan's
    # sum by 2u + O(k u^2) of the sum of their magnitudes, the dropped last
    # compensation by u: 8u covers all of it, whatever k.
    assert bool((errors["eft_matmul"] <= 8 * U * magnitude).all())
