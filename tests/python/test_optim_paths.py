"""Which path each parameter takes, what the library path computes on the CPU
build of the core library, and the state each path leaves behind."""

import ctypes

import numpy as np
import pytest
import torch

from conftest import DeviceTensor, bind_core_clients, device_param, device_tensor, set_grad
from orvanta.torch import _support, optim

SGD_KERNEL = "eft_sgd_step_kernel"
ADAM_KERNEL = "eft_adam_step_kernel"
ADAM_STATE = ["step", "exp_avg", "exp_avg_sq", "weight_comp", "exp_avg_comp", "exp_avg_sq_comp"]


def f32(x):
    return float(np.float32(x))


def values(n, seed, scale=1.0, offset=0.0):
    gen = torch.Generator().manual_seed(seed)
    return offset + scale * torch.randn(n, generator=gen)


def compensated(value, comp):
    """The value a (stored, compensation) pair stands for, in float64."""
    return value.double() - comp.double()


# ---------------------------------------------------------------------------
# The library path end to end on the CPU build.
# ---------------------------------------------------------------------------

@pytest.mark.parametrize("n", [1, 300, 1000])
@pytest.mark.parametrize("weight_decay", [0.0, 0.25])
def test_sgd_library_path(core_lib, cpu_cuda, n, weight_decay):
    lr, steps = 0.01, 5
    p = device_param(values(n, 1, 0.01, 1.0))
    opt = optim.SGD([p], lr=lr, weight_decay=weight_decay)
    assert opt._lib is core_lib
    exact = p.data.double().clone()
    lr32, wd32 = f32(lr), f32(weight_decay)
    for k in range(steps):
        g = values(n, 10 + k, 0.3)
        set_grad(p, g)
        opt.step()
        exact -= lr32 * (g.double() + wd32 * exact)
        assert torch.equal(p.grad, g), "the gradient was modified"
    blocks = (n + 255) // 256
    assert cpu_cuda.launches() == [(SGD_KERNEL, (blocks, 1, 1), (256, 1, 1), 0, None, 0)] * steps
    assert type(p) is DeviceTensor and list(opt.state[p]) == ["weight_comp"]
    value = compensated(p.data, opt.state[p]["weight_comp"])
    # Compensated: within a few rounding errors of the increments, far below
    # the half unit (6e-8) that each plain float32 update may lose.
    assert (value - exact).abs().max() < 5e-9
    # The stored float32 weight is that value rounded (within one unit).
    assert ((p.data.double() - exact).abs() <= exact.abs() * 2 ** -23).all()


def adam_reference(w, grads, lr, beta1, beta2, eps, weight_decay):
    """Adam with decoupled weight decay in float64 on the float32-rounded scalars."""
    lr, beta1, beta2, eps, wd = (f32(x) for x in (lr, beta1, beta2, eps, weight_decay))
    w = w.double().clone()
    m = torch.zeros_like(w)
    v = torch.zeros_like(w)
    for step, g in enumerate(grads, 1):
        g = g.double()
        w -= lr * wd * w
        m = beta1 * m + (1 - beta1) * g
        v = beta2 * v + (1 - beta2) * g * g
        m_hat = m / (1 - beta1 ** step)
        v_hat = v / (1 - beta2 ** step)
        w -= lr * m_hat / (v_hat.sqrt() + eps)
    return w, m, v


ADAM_LIBRARY_CASES = [
    # (desc, optimizer class, keyword arguments)
    ("Adam without decay", optim.Adam, dict(lr=0.01, betas=(0.8, 0.95), eps=1e-3)),
    ("Adam decay acts on the weight", optim.Adam, dict(lr=0.01, betas=(0.9, 0.999), eps=1e-6,
                                                       weight_decay=0.5)),
    ("AdamW default decay", optim.AdamW, dict(lr=0.02)),
]


@pytest.mark.parametrize("desc,cls,kwargs", ADAM_LIBRARY_CASES, ids=[c[0] for c in ADAM_LIBRARY_CASES])
def test_adam_library_path(core_lib, cpu_cuda, desc, cls, kwargs):
    n, steps = 700, 6
    p = device_param(values(n, 2, 0.01, 1.0))
    start = p.data.clone()
    opt = cls([p], **kwargs)
    grads = [values(n, 20 + k, 0.5) for k in range(steps)]
    for g in grads:
        set_grad(p, g)
        opt.step()
        assert torch.equal(p.grad, g)
    state = opt.state[p]
    assert list(state) == ADAM_STATE and state["step"] == steps
    assert all(type(state[k]) is DeviceTensor for k in ADAM_STATE[1:])
    assert cpu_cuda.kernels() == [ADAM_KERNEL] * steps
    assert {(l.grid, l.block, l.status) for l in cpu_cuda.launches()} == {((3, 1, 1), (256, 1, 1), 0)}

    group = opt.param_groups[0]
    w, m, v = adam_reference(start, grads, group["lr"], *group["betas"], group["eps"],
                             group["weight_decay"])
    # The moments stay within a few units of float32 (|m| ~ 0.1, |v| ~ 0.1)
    # of the exact recurrences.
    assert (compensated(state["exp_avg"], state["exp_avg_comp"]) - m).abs().max() < 5e-8
    assert torch.allclose(compensated(state["exp_avg_sq"], state["exp_avg_sq_comp"]), v, rtol=1e-6, atol=1e-10)
    # Each update moves the weight by about lr; the float32 scalars and the
    # device approximations leave relative errors of order 1e-6 of that.
    assert (compensated(p.data, state["weight_comp"]) - w).abs().max() < steps * group["lr"] * 1e-5


class RecordingLib:
    """A core library that records its calls and does nothing."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, args)) or 0


def described(args):
    """A call's arguments as (ctypes type, value), the address for a float pointer."""
    float_ptr = ctypes.POINTER(ctypes.c_float)
    return [("ptr", ctypes.cast(a, ctypes.c_void_p).value) if isinstance(a, float_ptr)
            else (type(a).__name__, a.value) for a in args]


CALLS = [
    # (desc, optimizer, library function, its buffers in order (state keys,
    #  "param", "grad"), its scalars in order (c_float, then c_int; "step" and
    #  "n" from the state and the parameter))
    ("SGD: six arguments", lambda ps: optim.SGD(ps, lr=0.01, weight_decay=0.25), "eft_sgd_step",
     ["param", "weight_comp", "grad"], [0.01, 0.25], ["n"]),
    ("Adam: fourteen arguments", lambda ps: optim.Adam(ps, lr=0.01, betas=(0.8, 0.95), eps=1e-6,
                                                       weight_decay=0.25),
     "eft_adam_step", ["param", "weight_comp", "grad", "exp_avg", "exp_avg_sq", "exp_avg_comp",
                       "exp_avg_sq_comp"], [0.01, 0.8, 0.95, 1e-6, 0.25], ["step", "n"]),
    ("AdamW: Adam's call with its default decay", lambda ps: optim.AdamW(ps, lr=0.5, betas=(0.5, 0.75)),
     "eft_adam_step", ["param", "weight_comp", "grad", "exp_avg", "exp_avg_sq", "exp_avg_comp",
                       "exp_avg_sq_comp"], [0.5, 0.5, 0.75, 1e-8, 0.01], ["step", "n"]),
]


@pytest.mark.parametrize("desc,make_opt,function,buffers,floats,ints", CALLS, ids=[c[0] for c in CALLS])
def test_library_call_arguments(monkeypatch, desc, make_opt, function, buffers, floats, ints):
    lib = RecordingLib()
    bind_core_clients(monkeypatch.setattr, True, lambda: lib)
    p = device_param(torch.ones(2, 3))
    opt = make_opt([p])
    for step in (1, 2):
        set_grad(p, torch.full((2, 3), 0.5))
        opt.step()
        state = opt.state[p]
        tensors = dict(state, param=p.data, grad=p.grad.data)
        numbers = dict(step=step, n=6)
        expected = ([("ptr", tensors[name].data_ptr()) for name in buffers]
                    + [("c_float", f32(x)) for x in floats]
                    + [("c_int", numbers[name]) for name in ints])
        assert [name for name, _ in lib.calls] == [function] * step
        assert described(lib.calls[-1][1]) == expected
    # The buffers are seven distinct tensors (or three): no two arguments alias.
    assert len({address for kind, address in expected if kind == "ptr"}) == len(buffers)


def test_adamw_paths_agree(core_lib):
    n = 500
    results = []
    for device in (True, False):
        p = (device_param if device else lambda x: torch.nn.Parameter(x.clone()))(values(n, 3, 0.1, 1.0))
        opt = optim.AdamW([p], lr=0.01, weight_decay=0.1, eps=1e-6)
        for k in range(8):
            set_grad(p, values(n, 30 + k))
            opt.step()
        results.append(p.data.double())
    assert (results[0] - results[1]).abs().max() < 1e-6


def test_adam_paths_differ_with_weight_decay(core_lib):
    # The library decays the weight (as AdamW); the PyTorch path of Adam adds
    # the L2 term to the gradient, so it enters the moments.
    out = {}
    for name, cls, make in (("library", optim.Adam, device_param),
                            ("pytorch", optim.Adam, lambda x: torch.nn.Parameter(x.clone())),
                            ("adamw", optim.AdamW, lambda x: torch.nn.Parameter(x.clone()))):
        p = make(torch.full((4,), 2.0))
        opt = cls([p], lr=0.1, weight_decay=0.5)
        set_grad(p, torch.ones(4))
        opt.step()
        out[name] = (p.data.clone(), opt.state[p]["exp_avg"].clone())
    # decay 2 -> 1.9, then the first Adam step moves by lr: 1.8
    assert torch.allclose(out["library"][0], torch.full((4,), 1.8))
    assert torch.allclose(out["adamw"][0], torch.full((4,), 1.8))
    assert torch.allclose(out["library"][1], torch.full((4,), 0.1))
    # gradient 1 + 0.5 * 2, one step of lr: 1.9, first moment 0.1 * 2
    assert torch.allclose(out["pytorch"][0], torch.full((4,), 1.9))
    assert torch.allclose(out["pytorch"][1], torch.full((4,), 0.2))


# ---------------------------------------------------------------------------
# Path choice per parameter.
# ---------------------------------------------------------------------------

def sparse_grad(p, *_):
    p.grad = torch.ones(p.shape).to_sparse()


def short_grad(p, *_):
    # One element where the library would read numel() of them.
    p.grad.data = device_tensor(torch.ones(1))


def count_limit(p, opt, monkeypatch):
    monkeypatch.setattr(_support, "MAX_COUNT", p.numel() - 1)


def strided_moment(p, opt, monkeypatch):
    opt.step()
    opt.state[p]["exp_avg_sq"] = device_tensor(torch.zeros(p.numel(), 2))[:, 0]


def strided_view_param():
    base = device_tensor(torch.ones(4, 6))
    p = torch.Tensor._make_subclass(DeviceTensor, base.t(), True)
    p.grad = device_tensor(torch.ones(6, 4))
    return p


PATHS = [
    # (desc, optimizer, parameter, set-up before the step (p, opt, monkeypatch),
    #  launches of the step, state keys after it)
    ("SGD float32 device parameter", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     None, [SGD_KERNEL], ["weight_comp"]),
    ("SGD CPU parameter", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: set_grad(torch.nn.Parameter(torch.ones(2)), torch.ones(2)), None, [], ["weight_comp"]),
    ("SGD float64 device parameter", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: device_param([1.0, 2.0], [1.0, 1.0], dtype=torch.float64), None, [], ["weight_comp"]),
    ("SGD with momentum", lambda ps: optim.SGD(ps, lr=0.1, momentum=0.9),
     lambda: device_param([1.0, 2.0], [1.0, 1.0]), None, [], ["weight_comp", "momentum_buffer", "momentum_comp"]),
    ("SGD momentum only in the group", lambda ps: optim.SGD([{"params": ps, "momentum": 0.5}], lr=0.1),
     lambda: device_param([1.0, 2.0], [1.0, 1.0]), None, [], ["weight_comp", "momentum_buffer"]),
    ("SGD without gradient", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0]),
     None, [], ["weight_comp"]),
    ("SGD sparse gradient", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0]),
     sparse_grad, [], ["weight_comp"]),
    ("SGD zero elements: refused launch, no error", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: device_param(torch.zeros(0), torch.zeros(0)), None, [SGD_KERNEL], ["weight_comp"]),
    ("SGD non-contiguous parameter", lambda ps: optim.SGD(ps, lr=0.1), strided_view_param,
     None, [], ["weight_comp"]),
    ("SGD gradient with fewer elements", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     short_grad, [], ["weight_comp"]),
    ("SGD more elements than a launch takes", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: device_param([1.0, 2.0, 3.0], [1.0, 1.0, 1.0]),
     count_limit, [], ["weight_comp"]),
    ("Adam float32 device parameter", lambda ps: optim.Adam(ps), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     None, [ADAM_KERNEL], ADAM_STATE),
    ("Adam CPU parameter", lambda ps: optim.Adam(ps),
     lambda: set_grad(torch.nn.Parameter(torch.ones(2)), torch.ones(2)), None, [], ADAM_STATE),
    ("Adam float64 device parameter", lambda ps: optim.Adam(ps),
     lambda: device_param([1.0, 2.0], [1.0, 1.0], dtype=torch.float64), None, [], ADAM_STATE),
    ("Adam AMSGrad", lambda ps: optim.Adam(ps, amsgrad=True), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     None, [], ADAM_STATE + ["max_exp_avg_sq"]),
    ("AdamW AMSGrad", lambda ps: optim.AdamW(ps, amsgrad=True), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     None, [], ADAM_STATE + ["max_exp_avg_sq"]),
    ("Adam without gradient", lambda ps: optim.Adam(ps), lambda: device_param([1.0, 2.0]), None, [], []),
    ("Adam zero elements: refused launch, step counted", lambda ps: optim.Adam(ps),
     lambda: device_param(torch.zeros(0), torch.zeros(0)), None, [ADAM_KERNEL], ADAM_STATE),
    ("Adam non-contiguous parameter", lambda ps: optim.AdamW(ps), strided_view_param, None, [], ADAM_STATE),
    ("Adam moment not contiguous", lambda ps: optim.Adam(ps), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     strided_moment, [], ADAM_STATE),
]


@pytest.mark.parametrize("desc,make_opt,make_param,setup,launches,keys", PATHS, ids=[c[0] for c in PATHS])
def test_path_choice(core_lib, cpu_cuda, desc, make_opt, make_param, setup, launches, keys, monkeypatch):
    p = make_param()
    opt = make_opt([p])
    if setup is not None:
        setup(p, opt, monkeypatch)
    library_before = cpu_cuda.kernels()
    cpu_cuda.clear()
    steps = opt.state[p].get("step", 0)
    before = p.data.clone()
    grad = None if p.grad is None else p.grad.clone()
    opt.step()
    assert cpu_cuda.kernels() == launches
    assert list(opt.state[p]) == keys
    if "zero elements" in desc:
        assert cpu_cuda.launches()[0].status == 9  # cudaErrorInvalidConfiguration, not reported
    if grad is None:
        assert torch.equal(p.data, before)
    elif p.numel():
        assert not torch.equal(p.data, before), "the parameter was not updated"
        assert torch.equal(p.grad.to_dense(), grad.to_dense()), "the gradient was modified"
    if not launches and not library_before:
        # Compensation buffers change only on the library path.
        for key in ("weight_comp", "exp_avg_comp", "exp_avg_sq_comp"):
            if key in opt.state[p]:
                assert not opt.state[p][key].any()
    if "step" in keys:
        assert opt.state[p]["step"] == steps + 1


@pytest.mark.parametrize("cls", [optim.SGD, optim.Adam, optim.AdamW])
def test_without_library_every_parameter_takes_pytorch(no_core_lib, cpu_cuda, cls):
    p = device_param([1.0, 2.0], [1.0, 1.0])
    opt = cls([p], lr=0.1)
    assert not hasattr(opt, "_lib") and opt._use_eft is False
    opt.step()
    assert cpu_cuda.kernels() == []
    assert not torch.equal(p.data, torch.tensor([1.0, 2.0]))


def test_adam_sparse_gradient(core_lib):
    first, second = device_param([1.0], [1.0]), device_param([1.0, 2.0])
    sparse_grad(second)
    opt = optim.Adam([first, second], lr=0.5)
    with pytest.raises(RuntimeError, match="^Adam does not support sparse gradients$"):
        opt.step()
    assert first.item() != 1.0 and len(opt.state[second]) == 0


def test_sgd_parameter_added_later_gets_its_buffer(core_lib, cpu_cuda):
    # Without a compensation buffer the library path creates it instead of failing.
    opt = optim.SGD([device_param([1.0], [1.0])], lr=0.5, momentum=0.0)
    late = device_param([1.0, 2.0, 3.0], [1.0, 1.0, 1.0])
    opt.add_param_group({"params": [late]})
    assert len(opt.state[late]) == 0
    opt.step()
    assert cpu_cuda.kernels() == [SGD_KERNEL, SGD_KERNEL]
    assert list(opt.state[late]) == ["weight_comp"] and type(opt.state[late]["weight_comp"]) is DeviceTensor
    assert torch.equal(late.data, torch.tensor([0.5, 1.5, 2.5]))


def test_sgd_state_from_construction():
    ps = [torch.nn.Parameter(torch.ones(2, 3)), torch.nn.Parameter(torch.ones(4), requires_grad=False)]
    opt = optim.SGD(ps, momentum=0.9)
    for p in ps:
        assert list(opt.state[p]) == ["weight_comp", "momentum_buffer", "momentum_comp"]
        assert all(t.shape == p.shape and not t.any() for t in opt.state[p].values())
    opt = optim.SGD(ps, momentum=float("nan"))
    assert list(opt.state[ps[0]]) == ["weight_comp", "momentum_buffer", "momentum_comp"]


def meta(n):
    return torch.empty(n, device="meta")


READY = [
    # (desc, parameter, other tensors, ready)
    ("dense float32 tensors alike", torch.ones(2, 3), [torch.zeros(2, 3)], True),
    ("no element", torch.ones(0), [torch.ones(0)], True),
    ("float64 parameter", torch.ones(3, dtype=torch.float64), [], False),
    ("non-contiguous parameter", torch.ones(3, 2).t(), [], False),
    ("non-contiguous tensor", torch.ones(2, 3), [torch.ones(3, 2).t()], False),
    ("same count, other shape", torch.ones(2, 3), [torch.ones(6)], False),
    ("other dtype", torch.ones(3), [torch.ones(3, dtype=torch.float16)], False),
    ("other device", torch.ones(3), [meta(3)], False),
    ("sparse tensor", torch.ones(3), [torch.ones(3).to_sparse()], False),
    ("offset view is fine", torch.ones(8)[4:], [torch.ones(4)], True),
]


@pytest.mark.parametrize("desc,param,others,ready", READY, ids=[r[0] for r in READY])
def test_library_preconditions(desc, param, others, ready):
    assert _support.library_ready(param, *others) is ready


def test_count_limit(monkeypatch):
    assert _support.MAX_COUNT == 2 ** 31 - 256
    monkeypatch.setattr(_support, "MAX_COUNT", 3)
    assert _support.library_ready(torch.ones(3)) and not _support.library_ready(torch.ones(4))
