"""Precision over a training-like run, the reason the library exists.

Thousands of Adam steps with a small learning rate on weights near 1: each
update is a few units in the last place of a float32 weight, so a float32
optimizer loses part of every one of them.  The compensated library path (on
the CPU build) must stay far closer to a float64 reference than
torch.optim.Adam in float32.
"""

import torch

from proving.harness import device_param, set_grad
from proving.reference import adam_float64
from orvanta.torch import optim

N, STEPS, LR = 1024, 4000, 1e-6
# Measured on this run: library 6.0e-8 (the stored weight's own rounding),
# torch.optim.Adam 8.3e-6, a ratio of about 140.
MIN_RATIO = 50


def test_library_adam_stays_close_to_float64(core_lib, record_property):
    gen = torch.Generator().manual_seed(0)
    start = 1.0 + 0.01 * torch.randn(N, generator=gen)
    grads = [0.1 * torch.randn(N, generator=gen) + 0.02 for _ in range(STEPS)]

    library = device_param(start)
    ours = optim.Adam([library], lr=LR)
    plain = torch.nn.Parameter(start.clone())
    theirs = torch.optim.Adam([plain], lr=LR, foreach=False)
    for g in grads:
        set_grad(library, g)
        ours.step()
        plain.grad = g.clone()
        theirs.step()

    exact, _, _ = adam_float64(start, grads, LR, 0.9, 0.999, 1e-8, 0.0)
    moved = (exact - start.double()).abs().mean().item()
    library_distance = (library.data.double() - exact).abs().max().item()
    torch_distance = (plain.data.double() - exact).abs().max().item()
    compensated = library.data.double() - ours.state[library]["weight_comp"].double()
    compensated_distance = (compensated - exact).abs().max().item()
    report = (f"{STEPS} Adam steps, lr {LR}, weights moved {moved:.3g} on average; max distance "
              f"to float64: library {library_distance:.3g} (compensated value "
              f"{compensated_distance:.3g}), torch.optim.Adam float32 {torch_distance:.3g}, "
              f"ratio {torch_distance / library_distance:.1f}")
    print(report)
    record_property("precision", report)

    # The stored weight is the exact one rounded once; the value with its
    # compensation is exact to far below a unit in the last place.
    assert library_distance <= 2 ** -23
    assert compensated_distance < 1e-9
    assert torch_distance > MIN_RATIO * library_distance, report
