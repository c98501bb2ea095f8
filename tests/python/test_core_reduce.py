"""eft_reduce_sum over many blocks on an ill-conditioned sum, measured against
the exact sum (math.fsum of the float32 values) beside a plain float32 sum and
torch.sum in float32.

Inside a block the pair is a Kahan sum; across blocks the block totals meet
through plain float atomics in any order, so the guarantee is the Kahan bound
per block plus a float sum of the block totals: |error| <= (2 + B - 1) u sum|x|
for B blocks (u = 2^-24).  Only that is asserted; the figures are printed.
"""

import ctypes

import numpy as np
import torch

from proving.reference import U, exact_sum, float32_sum_in_order, sum_of_magnitudes


def reduce_sum(lib, x):
    out = np.full(1, 7.0, dtype=np.float32)
    out_comp = np.full(1, 7.0, dtype=np.float32)
    ptr = lambda a: a.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
    status = lib.eft_reduce_sum(ptr(x), ptr(out), ptr(out_comp), ctypes.c_int(x.size))
    assert status == 0
    return float(out[0]), float(out_comp[0])


def test_ill_conditioned_sum_over_many_blocks(cpu_core_lib, cpu_cuda, capsys):
    rng = np.random.default_rng(5)
    big = (rng.standard_normal(150_000) * 1e4).astype(np.float32)
    small = rng.uniform(0.0, 1e-2, 20_000).astype(np.float32)
    x = np.concatenate([big, -big, small])
    rng.shuffle(x)
    blocks = (x.size + 511) // 512

    exact = exact_sum(x)
    sum_abs = sum_of_magnitudes(x)
    errors = {}
    for seed in (1, 2, 3):  # block order changes with the scheduling
        cpu_cuda.set_seed(seed)
        output, output_comp = reduce_sum(cpu_core_lib, x)
        errors["compensated (seed %d)" % seed] = abs((output - output_comp) - exact)
    errors["plain float32, in order"] = abs(float32_sum_in_order(x) - exact)
    errors["torch.sum float32"] = abs(float(torch.sum(torch.from_numpy(x))) - exact)

    bound = (2 + blocks - 1) * U * sum_abs
    with capsys.disabled():
        print("\n%d elements, %d blocks, exact sum %.9g, condition sum|x|/|sum x| = %.3g"
              % (x.size, blocks, exact, sum_abs / abs(exact)))
        for name, error in errors.items():
            print("  %-26s error %.3g" % (name, error))
        print("  guaranteed bound           %.3g" % bound)
    for seed in (1, 2, 3):
        assert errors["compensated (seed %d)" % seed] <= bound

