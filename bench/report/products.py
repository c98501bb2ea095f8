"""Reductions and products against the exact result: eft_sum, eft_matmul and
the fused GEMM's two kernels next to torch.sum / torch.mm in float32 and
float64, on random and on cancelling inputs."""

import ctypes
import math
import zlib

import numpy as np
import torch

from proving.harness import device_tensor
from proving.reference import exact_sum, sum_of_magnitudes

from .build import Missing, fptr, plain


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


def measure(build, sizes, costs):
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
        return costs.timed(stand_in, what, call)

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
                condition=sum_of_magnitudes(x) / abs(exact)))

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
