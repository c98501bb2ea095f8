"""Accumulation: many increments of 1e-8 into 1.0, each below half a unit in
the last place of 1.0 in float32."""

import ctypes
import time
from fractions import Fraction

import numpy as np
import torch


def measure(build, sizes):
    n = sizes["increments"]
    lib = build.core()
    stand_in = build.stand_in()
    increment = np.float32(1e-8)

    plain32 = torch.ones(1, dtype=torch.float32)
    step = torch.full((1,), float(increment), dtype=torch.float32)
    for _ in range(n):
        plain32.add_(step)

    # The core library's export, the kernel behind functional.eft_accumulate:
    # one launch per increment, called with prepared arguments so that the
    # loop measures the kernel rather than Python's argument handling.
    dst, comp, src = (np.ones(1, np.float32), np.zeros(1, np.float32), np.full(1, increment, np.float32))
    arguments = [a.ctypes.data_as(ctypes.POINTER(ctypes.c_float)) for a in (dst, comp, src)] + [ctypes.c_int(1)]
    accumulate = lib.eft_accumulate
    stand_in.set_workers(1)  # one block a launch: a single worker is the fastest
    start = time.perf_counter()
    statuses = sum(accumulate(*arguments) != 0 for _ in range(n))
    seconds = time.perf_counter() - start
    stand_in.set_workers(0)
    if statuses:
        raise RuntimeError("eft_accumulate failed %d times" % statuses)

    float64 = 1.0
    for _ in range(n):
        float64 += float(increment)
    exact = Fraction(1) + n * Fraction(float(increment))

    results = [("torch add_ float32", float(plain32[0])),
               ("Orvanta eft_accumulate, dst", float(dst[0])),
               ("Orvanta eft_accumulate, dst - comp", float(dst[0]) - float(comp[0])),
               ("float64 +=", float64),
               ("exact", float(exact))]
    rows = [dict(method=name, value=value, error=abs(float(Fraction(value) - exact)),
                 lost_fraction=float((exact - Fraction(value)) / (exact - 1)))
            for name, value in results]
    return dict(increments=n, increment=float(increment), rows=rows,
                us_per_launch=seconds / n * 1e6)
