"""The PyTorch paths against torch.optim, where they are the same computation."""

import pytest
import torch

from proving import optimizers
from proving.harness import DeviceTensor, device_param, device_tensor
from proving.optimizers import COMPRESSED, FALLBACK_STATE, OPTIMIZERS
from orvanta.torch import optim


@pytest.fixture(autouse=True)
def _no_library(no_core_lib, monkeypatch):
    for info in COMPRESSED:
        info.bind(monkeypatch.setattr, None)


def run(make, dtype, steps=6, seed=0, later=False, made_as=None):
    """Runs `steps` steps of the optimizer `make(params)` on fixed gradients.

    Returns the parameters and the optimizer.  With `later`, the second
    parameter joins in a group added after construction.  With `made_as`,
    the optimizer is made while the parameters have that dtype, and they are
    cast to `dtype` before the first step (as by model.double()).
    """
    gen = torch.Generator().manual_seed(seed)
    ps = [torch.nn.Parameter(torch.randn(5, 3, generator=gen, dtype=dtype)),
          torch.nn.Parameter(torch.randn(7, generator=gen, dtype=dtype))]
    if made_as is not None:
        for p in ps:
            p.data = p.data.to(made_as)
    opt = make(ps[:1] if later else ps)
    if later:
        opt.add_param_group({"params": ps[1:]})
    if made_as is not None:
        for p in ps:
            p.data = p.data.to(dtype)
    for _ in range(steps):
        grads = [torch.randn(p.shape, generator=gen, dtype=dtype) for p in ps]
        for p, g in zip(ps, grads):
            p.grad = g.clone()
        opt.step()
        for p, g in zip(ps, grads):
            assert torch.equal(p.grad, g), "the gradient was modified"
    return ps, opt


SAME = [
    # (desc, orvanta optimizer, torch.optim optimizer): bit-identical parameters after six steps
    ("SGD plain", lambda ps: optim.SGD(ps, lr=0.1),
     lambda ps: torch.optim.SGD(ps, lr=0.1, foreach=False)),
    ("SGD weight decay", lambda ps: optim.SGD(ps, lr=0.1, weight_decay=0.05),
     lambda ps: torch.optim.SGD(ps, lr=0.1, weight_decay=0.05, foreach=False)),
    ("SGD momentum, no dampening", lambda ps: optim.SGD(ps, lr=0.1, momentum=0.9, weight_decay=0.01),
     lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9, weight_decay=0.01, foreach=False)),
    ("SGD Nesterov", lambda ps: optim.SGD(ps, lr=0.05, momentum=0.8, nesterov=True),
     lambda ps: torch.optim.SGD(ps, lr=0.05, momentum=0.8, nesterov=True, foreach=False)),
    ("Adam", lambda ps: optim.Adam(ps, lr=0.01),
     lambda ps: torch.optim.Adam(ps, lr=0.01, foreach=False)),
    ("Adam L2 weight decay", lambda ps: optim.Adam(ps, lr=0.01, betas=(0.8, 0.99), weight_decay=0.1),
     lambda ps: torch.optim.Adam(ps, lr=0.01, betas=(0.8, 0.99), weight_decay=0.1, foreach=False)),
    ("Adam AMSGrad", lambda ps: optim.Adam(ps, lr=0.01, amsgrad=True, weight_decay=0.01),
     lambda ps: torch.optim.Adam(ps, lr=0.01, amsgrad=True, weight_decay=0.01, foreach=False)),
    ("AdamW default decay", lambda ps: optim.AdamW(ps, lr=0.01),
     lambda ps: torch.optim.AdamW(ps, lr=0.01, foreach=False)),
    ("AdamW AMSGrad", lambda ps: optim.AdamW(ps, lr=0.01, weight_decay=0.3, amsgrad=True, eps=1e-6),
     lambda ps: torch.optim.AdamW(ps, lr=0.01, weight_decay=0.3, amsgrad=True, eps=1e-6, foreach=False)),
]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("desc,ours,theirs", SAME, ids=[s[0] for s in SAME])
def test_same_as_torch(desc, ours, theirs, dtype):
    mine, _ = run(ours, dtype)
    reference, _ = run(theirs, dtype)
    for a, b in zip(mine, reference):
        assert torch.equal(a, b), (a - b).abs().max()


COMPRESSED_SAME = [
    # (desc, compressed optimizer on its PyTorch path, torch.optim optimizer)
    ("%s PyTorch path" % info.cls.__name__,
     lambda ps, cls=info.cls: cls(ps, lr=0.01, weight_decay=0.1),
     lambda ps: torch.optim.Adam(ps, lr=0.01, weight_decay=0.1, foreach=False)) for info in COMPRESSED]


@pytest.mark.parametrize("desc,ours,theirs", SAME + COMPRESSED_SAME, ids=[s[0] for s in SAME + COMPRESSED_SAME])
def test_step_writes_the_parameter_as_torch_optim_does(desc, ours, theirs):
    # The update is an in-place write of the parameter itself: its version
    # moves as torch.optim's does (once a step, and once more for the
    # decoupled decay of AdamW), so a graph that saved the old weight
    # refuses to run backward instead of using the new one.
    moved = []
    for make in (ours, theirs):
        p = torch.nn.Parameter(torch.linspace(-1.0, 1.0, 6))
        opt = make([p])
        counts = []
        for k in range(3):
            p.grad = torch.full((6,), 0.5 - 0.25 * k)
            loss = (p * p).sum()
            version = p._version
            opt.step()
            counts.append(p._version - version)
            with pytest.raises(RuntimeError, match="modified by an inplace operation"):
                loss.backward()
        moved.append(counts)
    assert moved[0] == moved[1] and min(moved[0]) >= 1, moved


LAZY = [
    # (desc, orvanta optimizer, torch.optim optimizer): given the parameters
    # of a lazy module before its first forward, bit-identical after three steps
    ("SGD plain", lambda ps: optim.SGD(ps, lr=0.1),
     lambda ps: torch.optim.SGD(ps, lr=0.1, foreach=False)),
    ("SGD momentum: the buffers made at construction are made again",
     lambda ps: optim.SGD(ps, lr=0.1, momentum=0.9, weight_decay=0.01),
     lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9, weight_decay=0.01, foreach=False)),
    ("SGD Nesterov", lambda ps: optim.SGD(ps, lr=0.05, momentum=0.8, nesterov=True),
     lambda ps: torch.optim.SGD(ps, lr=0.05, momentum=0.8, nesterov=True, foreach=False)),
    ("Adam", lambda ps: optim.Adam(ps, lr=0.01), lambda ps: torch.optim.Adam(ps, lr=0.01, foreach=False)),
    ("AdamW", lambda ps: optim.AdamW(ps, lr=0.01), lambda ps: torch.optim.AdamW(ps, lr=0.01, foreach=False)),
]


def train_lazy(make, steps=3):
    torch.manual_seed(0)
    with pytest.warns(UserWarning, match="Lazy modules"):
        model = torch.nn.LazyLinear(3)
    opt = make(list(model.parameters()))
    x = torch.linspace(-1.0, 1.0, 8).reshape(2, 4)
    for _ in range(steps):
        opt.zero_grad()
        model(x).square().sum().backward()
        opt.step()
    return list(model.parameters()), opt


@pytest.mark.parametrize("desc,ours,theirs", LAZY, ids=[c[0] for c in LAZY])
def test_lazy_module_trains_as_with_torch_optim(desc, ours, theirs):
    mine, opt = train_lazy(ours)
    reference, _ = train_lazy(theirs)
    for a, b in zip(mine, reference):
        assert a.shape == b.shape and torch.equal(a, b), desc
        assert all(t.shape == a.shape for key, t in opt.state[a].items() if key != "step")


CASTS = [
    # (desc, orvanta optimizer made before the parameters became float64,
    #  torch.optim optimizer): bit-identical, the state having followed the cast
    ("SGD momentum", lambda ps: optim.SGD(ps, lr=0.1, momentum=0.9, weight_decay=0.01),
     lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9, weight_decay=0.01, foreach=False)),
    ("SGD Nesterov", lambda ps: optim.SGD(ps, lr=0.05, momentum=0.8, nesterov=True),
     lambda ps: torch.optim.SGD(ps, lr=0.05, momentum=0.8, nesterov=True, foreach=False)),
]


@pytest.mark.parametrize("desc,ours,theirs", CASTS, ids=[c[0] for c in CASTS])
def test_state_follows_a_cast(desc, ours, theirs):
    # A momentum buffer left in float32 would run the recurrence in float32.
    mine, opt = run(ours, torch.float64, made_as=torch.float32)
    reference, _ = run(theirs, torch.float64, made_as=torch.float32)
    for a, b in zip(mine, reference):
        assert torch.equal(a, b), (a - b).abs().max()
    assert {t.dtype for p in mine for t in opt.state[p].values()} == {torch.float64}


def run_complex(make, steps=5, pairs=False):
    """Final weights of `steps` steps of `make(params)` on one complex64
    parameter; with `pairs`, on its real view (pairs of float32) instead."""
    gen = torch.Generator().manual_seed(1)
    start = torch.randn(4, 3, dtype=torch.complex64, generator=gen)
    grads = [torch.randn(4, 3, dtype=torch.complex64, generator=gen) for _ in range(steps)]
    as_given = torch.view_as_real if pairs else (lambda t: t)
    p = torch.nn.Parameter(as_given(start).clone())
    opt = make([p])
    for g in grads:
        p.grad = as_given(g).clone()
        version = p._version
        opt.step()
        assert torch.equal(p.grad, as_given(g))
        assert p._version > version, "the update went past autograd"
    return torch.view_as_complex(p.data) if pairs else p.data


COMPLEX = [
    # (desc, orvanta optimizer, reference optimizer, reference on the real
    #  pairs): complex weights within 1e-6 after five steps at lr 0.1
    ("Adam", lambda ps: optim.Adam(ps, lr=0.1),
     lambda ps: torch.optim.Adam(ps, lr=0.1, foreach=False), False),
    ("Adam L2 weight decay", lambda ps: optim.Adam(ps, lr=0.1, weight_decay=0.1),
     lambda ps: torch.optim.Adam(ps, lr=0.1, weight_decay=0.1, foreach=False), False),
    ("AdamW", lambda ps: optim.AdamW(ps, lr=0.1, weight_decay=0.1),
     lambda ps: torch.optim.AdamW(ps, lr=0.1, weight_decay=0.1, foreach=False), False),
    ("CompactEFTAdam PyTorch path (shared update), L2 weight decay",
     lambda ps: optim.CompactEFTAdam(ps, lr=0.1, weight_decay=0.1),
     lambda ps: torch.optim.Adam(ps, lr=0.1, weight_decay=0.1, foreach=False), False),
    # torch 1.13 cannot take the maximum of complex moments; its real pairs are the reference.
    ("Adam AMSGrad", lambda ps: optim.Adam(ps, lr=0.1, amsgrad=True),
     lambda ps: torch.optim.Adam(ps, lr=0.1, amsgrad=True, foreach=False), True),
]


@pytest.mark.parametrize("desc,ours,reference,pairs", COMPLEX, ids=[c[0] for c in COMPLEX])
def test_complex_parameters(desc, ours, reference, pairs):
    mine = run_complex(ours)
    expected = run_complex(reference, pairs=pairs)
    assert mine.dtype == torch.complex64
    assert (mine - expected).abs().max() < 1e-6


def test_sgd_first_momentum_buffer_with_dampening():
    # A parameter present at construction starts from a zero buffer, so its
    # first buffer is (1 - dampening) * grad; torch.optim.SGD (and a parameter
    # joining later) starts from grad itself.
    make = lambda ps: optim.SGD(ps, lr=0.1, momentum=0.9, dampening=0.5)
    (first, second), opt = run(make, torch.float64, steps=1, later=True)
    gen = torch.Generator().manual_seed(0)
    p0, p1 = torch.randn(5, 3, generator=gen, dtype=torch.float64), torch.randn(7, generator=gen, dtype=torch.float64)
    g0, g1 = torch.randn(5, 3, generator=gen, dtype=torch.float64), torch.randn(7, generator=gen, dtype=torch.float64)
    assert torch.equal(opt.state[first]["momentum_buffer"], 0.5 * g0)
    assert torch.equal(first.data, p0 - 0.1 * (0.5 * g0))
    assert torch.equal(opt.state[second]["momentum_buffer"], g1)
    assert torch.equal(second.data, p1 - 0.1 * g1)
    # From the second step on both follow torch's recurrence.
    ours, _ = run(make, torch.float64, steps=4, later=True)
    theirs, _ = run(lambda ps: torch.optim.SGD(ps, lr=0.1, momentum=0.9, dampening=0.5, foreach=False),
                    torch.float64, steps=4)
    assert not torch.equal(ours[0], theirs[0])
    assert torch.equal(ours[1], theirs[1])


def test_adamw_without_decay_is_adam():
    adam, _ = run(lambda ps: optim.Adam(ps, lr=0.02, amsgrad=True), torch.float32)
    adamw, _ = run(lambda ps: optim.AdamW(ps, lr=0.02, amsgrad=True, weight_decay=0.0), torch.float32)
    for a, b in zip(adam, adamw):
        assert torch.equal(a, b)


def test_adam_amsgrad_keeps_the_running_maximum():
    p = torch.nn.Parameter(torch.zeros(3))
    opt = optim.Adam([p], amsgrad=True)
    seen = torch.zeros(3)
    for g in ([3.0, 0.0, 1.0], [0.0, 2.0, 5.0], [1.0, 1.0, 0.0]):
        p.grad = torch.tensor(g)
        opt.step()
        seen = torch.maximum(seen, opt.state[p]["exp_avg_sq"])
        assert torch.equal(opt.state[p]["max_exp_avg_sq"], seen)
    assert list(opt.state[p]) == ["step", "exp_avg", "exp_avg_sq", "weight_comp", "exp_avg_comp",
                                  "exp_avg_sq_comp", "max_exp_avg_sq"]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("info", COMPRESSED, ids=optimizers.ids(COMPRESSED))
def test_compressed_pytorch_path_is_adam_with_the_l2_term(info, dtype):
    # A device parameter without library and a CPU parameter alike.
    gen = torch.Generator().manual_seed(1)
    values = [torch.randn(5, 3, generator=gen, dtype=dtype), torch.randn(7, generator=gen, dtype=dtype)]
    ours = [device_param(values[0]), torch.nn.Parameter(values[1].clone())]
    theirs = [torch.nn.Parameter(v.clone()) for v in values]
    opt = info.cls(ours, lr=0.01, betas=(0.8, 0.99), weight_decay=0.1)
    reference = torch.optim.Adam(theirs, lr=0.01, betas=(0.8, 0.99), weight_decay=0.1, foreach=False)
    for _ in range(5):
        for a, b in zip(ours, theirs):
            b.grad = torch.randn(b.shape, generator=gen, dtype=dtype)
            a.grad = device_tensor(b.grad) if isinstance(a, DeviceTensor) else b.grad.clone()
        opt.step()
        reference.step()
    for a, b in zip(ours, theirs):
        assert torch.equal(a.detach().as_subclass(torch.Tensor), b.detach())
        assert list(opt.state[a]) == FALLBACK_STATE and opt.state[a]["step"] == 5


every = pytest.mark.parametrize("info", OPTIMIZERS, ids=optimizers.ids(OPTIMIZERS))


@every
def test_step_records_no_gradients_but_its_closure_does(info, monkeypatch):
    p = torch.nn.Parameter(torch.ones(2))
    opt = info.cls([p], lr=0.1)
    recording = []
    standard = type(opt)._standard_step
    monkeypatch.setattr(type(opt), "_standard_step",
                        lambda self, *args: recording.append(torch.is_grad_enabled()) or standard(self, *args))
    assert opt.step() is None
    returned = []

    def closure():
        p.grad = None
        loss = (p * p).sum()
        loss.backward()  # needs gradient recording on inside step
        returned.append(loss)
        return loss
    before = p.data.clone()
    assert opt.step(closure) is returned[0]
    assert (p.data < before).all() and recording == [False]


@every
def test_closure_error_updates_nothing(info):
    p = torch.nn.Parameter(torch.ones(2))
    p.grad = torch.ones(2)
    opt = info.cls([p], lr=0.1)
    with pytest.raises(KeyError):
        opt.step(lambda: {}["boom"])
    assert torch.equal(p.data, torch.ones(2)) and torch.is_grad_enabled()
