"""Precision of the fused GEMM (CPU build of liborvanta_gemm) beside torch.mm.

The error of every element is measured against the exact product sum: float32
products are exact in float64, so the exact value is an exactly rounded sum
(math.fsum) or, for well-conditioned sums, a long-double product.

What the arithmetic guarantees: each split product carries at most about 3
units in the last place (u = 2^-24) of |a*b|, Kahan summation adds at most
about 2u * sum|a*b| whatever K is, and the small kernel's final addition u*|c|.
So |error| <= 8u * sum_k |a_rk * b_kc| for every element, independent of K.
Nothing more is asserted; the measured figures are printed (pytest -s).
"""
import ctypes

import numpy as np
import pytest
import torch

from proving.harness import load_cpu_library
from proving.reference import U, exact_matmul, long_double_matmul, matmul_magnitude

BOUND = 8 * U


@pytest.fixture(scope="module")
def gemm():
    lib = load_cpu_library("liborvanta_gemm.so")
    lib.eft_gemm_fused_host.argtypes = [ctypes.POINTER(ctypes.c_float)] * 3 + [ctypes.c_int] * 3
    lib.eft_gemm_fused_host.restype = ctypes.c_int
    return lib


def fused(lib, A, B):
    """C = A @ B through the host entry (float32 CPU tensors)."""
    A, B = A.contiguous(), B.contiguous()
    (M, K), N = A.shape, B.shape[1]
    C = torch.empty(M, N, dtype=torch.float32)
    ptr = lambda t: ctypes.cast(t.data_ptr(), ctypes.POINTER(ctypes.c_float))
    assert lib.eft_gemm_fused_host(ptr(A), ptr(B), ptr(C), M, K, N) == 0
    return C


def report(label, exact, scale, results):
    for name, C in results.items():
        err = np.abs(C.double().numpy() - exact)
        print(f"\n{label:38s} {name:14s} max err/sum|ab| {np.max(err / scale):9.2e}  "
              f"median {np.median(err / scale):9.2e}  max err/|exact| {np.max(err / np.abs(exact)):9.2e}")


def results_beside_torch(lib, A, B):
    return {"fused": fused(lib, A, B), "torch.mm f32": torch.mm(A, B), "torch.mm f64": torch.mm(A.double(), B.double())}


SHAPES = [
    # (M, K, N, why)
    (64, 16, 64, "small tiles, one slice"),
    (64, 4096, 64, "small tiles, long sums"),
    (256, 17, 256, "large tiles, padded last slice"),
    (256, 4096, 256, "large tiles, long sums"),
]


@pytest.mark.parametrize("M,K,N,why", SHAPES)
def test_random_matrices_stay_within_the_split_and_kahan_bound(gemm, M, K, N, why):
    g = torch.Generator().manual_seed(M * 7919 + K)
    A = torch.randn(M, K, generator=g)
    B = torch.randn(K, N, generator=g)
    exact = long_double_matmul(A, B)
    scale = matmul_magnitude(A, B)
    results = results_beside_torch(gemm, A, B)
    report(f"randn {M}x{K}x{N} ({why})", exact, scale, results)
    err = np.abs(results["fused"].double().numpy() - exact)
    assert np.all(err <= BOUND * scale)


def ill_conditioned(M, K, N, seed):
    """Rows of A and columns of B whose products cancel: pairs x*y and (-x)*y
    with operands up to about 2^14 (below the half-precision limit 65520),
    shuffled along k, leave the sum of a few small terms."""
    g = torch.Generator().manual_seed(seed)
    half = K // 2 - 8
    wide = lambda *shape: torch.randn(*shape, generator=g) * torch.exp2(torch.randint(0, 12, shape, generator=g).float())
    X, Y = wide(M, half), wide(half, N)
    A = torch.cat([X, -X, torch.randn(M, K - 2 * half, generator=g)], dim=1)
    B = torch.cat([Y, Y, torch.randn(K - 2 * half, N, generator=g)], dim=0)
    order = torch.randperm(K, generator=g)
    return A[:, order].contiguous(), B[order].contiguous()


@pytest.mark.parametrize("M,K,N", [(32, 256, 32), (256, 256, 256)])
def test_ill_conditioned_matrices_stay_within_the_bound(gemm, M, K, N):
    A, B = ill_conditioned(M, K, N, seed=M + K)
    # Exact sums for the 32 x 32 corner of C; the bound holds for every element.
    Ac, Bc = A[:32], B[:, :32]
    exact = exact_matmul(Ac, Bc)
    scale = matmul_magnitude(Ac, Bc)
    results = {name: C[:32, :32] for name, C in results_beside_torch(gemm, A, B).items()}
    print(f"\ncondition sum|ab|/|exact|: median {np.median(scale / np.abs(exact)):.2e}")
    report(f"cancelling {M}x{K}x{N}", exact, scale, results)
    err = np.abs(results["fused"].double().numpy() - exact)
    assert np.all(err <= BOUND * scale)
