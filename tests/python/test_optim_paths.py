"""Which path each parameter takes, what the library path computes on the CPU
build of the core library, and the state each path leaves behind."""

import copy
import ctypes
import gc
import weakref

import pytest
import torch
from torch.nn.parameter import UninitializedParameter

from proving import optimizers
from proving.harness import COPIES, DeviceTensor, device_param, device_tensor, set_grad, side_stream
from proving.optimizers import ADAM, ADAMW, COMPRESSED, CORE, SGD, SGD_MOMENTUM_STATE
from proving.reference import adam_float64, f32, sgd_float64
from orvanta.torch import _support, optim

SGD_KERNEL = "eft_sgd_step_kernel"
ADAM_KERNEL = "eft_adam_step_kernel"
KERNELS = {SGD.cls: SGD_KERNEL, ADAM.cls: ADAM_KERNEL, ADAMW.cls: ADAM_KERNEL}
ADAM_STATE = ADAM.state
core = pytest.mark.parametrize("info", CORE, ids=optimizers.ids(CORE))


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
    grads = [values(n, 10 + k, 0.3) for k in range(steps)]
    exact = sgd_float64(p.data, grads, lr, weight_decay)
    for g in grads:
        set_grad(p, g)
        opt.step()
        assert torch.equal(p.grad, g), "the gradient was modified"
    blocks = (n + 255) // 256
    assert cpu_cuda.launches() == [(SGD_KERNEL, (blocks, 1, 1), (256, 1, 1), 0, None, 0)] * steps
    assert type(p) is DeviceTensor and list(opt.state[p]) == SGD.state
    value = compensated(p.data, opt.state[p]["weight_comp"])
    # Compensated: within a few rounding errors of the increments, far below
    # the half unit (6e-8) that each plain float32 update may lose.
    assert (value - exact).abs().max() < 5e-9
    # The stored float32 weight is that value rounded (within one unit).
    assert ((p.data.double() - exact).abs() <= exact.abs() * 2 ** -23).all()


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
    w, m, v = adam_float64(start, grads, group["lr"], *group["betas"], group["eps"],
                             group["weight_decay"])
    # The moments stay within a few units of float32 (|m| ~ 0.1, |v| ~ 0.1)
    # of the exact recurrences.
    assert (compensated(state["exp_avg"], state["exp_avg_comp"]) - m).abs().max() < 5e-8
    assert torch.allclose(compensated(state["exp_avg_sq"], state["exp_avg_sq_comp"]), v, rtol=1e-6, atol=1e-10)
    # Each update moves the weight by about lr; the float32 scalars and the
    # device approximations leave relative errors of order 1e-6 of that.
    assert (compensated(p.data, state["weight_comp"]) - w).abs().max() < steps * group["lr"] * 1e-5


class RecordingLib:
    """A core library that records its calls (into ``calls`` when given) and
    does nothing but return ``status``."""

    def __init__(self, status=0, calls=None):
        self.status = status
        self.calls = [] if calls is None else calls

    def __getattr__(self, name):
        return lambda *args: self.calls.append((name, args)) or self.status


def described(args):
    """A call's arguments as (ctypes type, value), the address for a float pointer."""
    float_ptr = ctypes.POINTER(ctypes.c_float)
    return [("ptr", ctypes.cast(a, ctypes.c_void_p).value) if isinstance(a, float_ptr)
            else (type(a).__name__, a.value) for a in args]


@core
def test_library_call_arguments(monkeypatch, info):
    """The buffers in the order of the export's pointer arguments (state keys,
    "param", "grad"), then its c_float and its c_int scalars."""
    lib = RecordingLib()
    info.bind(monkeypatch.setattr, lib)
    p = device_param(torch.ones(2, 3))
    opt = info.cls([p], **info.library_args)
    buffers, floats, ints = info.call
    group = opt.param_groups[0]
    scalars = dict(group, beta1=group.get("betas", (0, 0))[0], beta2=group.get("betas", (0, 0))[1])
    for step in (1, 2):
        set_grad(p, torch.full((2, 3), 0.5))
        opt.step()
        state = opt.state[p]
        tensors = dict(state, param=p.data, grad=p.grad.data)
        numbers = dict(step=step, n=6)
        expected = ([("ptr", tensors[name].data_ptr()) for name in buffers]
                    + [("c_float", f32(scalars[name])) for name in floats]
                    + [("c_int", numbers[name]) for name in ints])
        assert [name for name, _ in lib.calls] == [info.exports[0]] * step
        assert described(lib.calls[-1][1]) == expected
    assert all(group[k] != v for k, v in info.defaults.items() if k in info.library_args)
    # The buffers are seven distinct tensors (or three): no two arguments alias.
    assert len({address for kind, address in expected if kind == "ptr"}) == len(buffers)


def replace_data(tensor):
    tensor.data = tensor.data.clone()


EDITS = [
    # (desc, edit between two steps (optimizer, parameter)): the pointers of
    # the second call are those of the tensors the state holds then
    ("state tensor replaced", lambda opt, p: opt.state[p].__setitem__("exp_avg", opt.state[p]["exp_avg"].clone())),
    ("data of a state tensor replaced", lambda opt, p: replace_data(opt.state[p]["weight_comp"])),
    ("data of the parameter replaced", lambda opt, p: replace_data(p)),
    ("data of the gradient replaced", lambda opt, p: replace_data(p.grad)),
    ("compensation deleted: zero again", lambda opt, p: opt.state[p].pop("exp_avg_comp")),
    ("state dict loaded", lambda opt, p: opt.load_state_dict(opt.state_dict())),
]


@pytest.mark.parametrize("desc,edit", EDITS, ids=[e[0] for e in EDITS])
def test_library_call_follows_the_state(monkeypatch, desc, edit):
    lib = RecordingLib()
    ADAM.bind(monkeypatch.setattr, lib)
    p = device_param(torch.ones(6), torch.full((6,), 0.5))
    opt = optim.Adam([p], lr=0.1)
    opt.step()
    edit(opt, p)
    opt.step()
    state = opt.state[p]
    tensors = dict(state, param=p.data, grad=p.grad)
    buffers = ADAM.call[0]
    assert described(lib.calls[-1][1])[:7] == [("ptr", tensors[name].data_ptr()) for name in buffers]
    assert sorted(state) == sorted(ADAM_STATE)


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
     None, [SGD_KERNEL], SGD.state),
    ("SGD CPU parameter", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: set_grad(torch.nn.Parameter(torch.ones(2)), torch.ones(2)), None, [], SGD.state),
    ("SGD float64 device parameter", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: device_param([1.0, 2.0], [1.0, 1.0], dtype=torch.float64), None, [], SGD.state),
    ("SGD with momentum", lambda ps: optim.SGD(ps, lr=0.1, momentum=0.9),
     lambda: device_param([1.0, 2.0], [1.0, 1.0]), None, [], SGD_MOMENTUM_STATE),
    ("SGD momentum only in the group", lambda ps: optim.SGD([{"params": ps, "momentum": 0.5}], lr=0.1),
     lambda: device_param([1.0, 2.0], [1.0, 1.0]), None, [], SGD.state + ["momentum_buffer"]),
    ("SGD without gradient", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0]),
     None, [], SGD.state),
    ("SGD sparse gradient", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0]),
     sparse_grad, [], SGD.state),
    ("SGD zero elements: nothing to launch", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: device_param(torch.zeros(0), torch.zeros(0)), None, [], SGD.state),
    ("SGD non-contiguous parameter", lambda ps: optim.SGD(ps, lr=0.1), strided_view_param,
     None, [], SGD.state),
    ("SGD gradient with fewer elements", lambda ps: optim.SGD(ps, lr=0.1), lambda: device_param([1.0, 2.0], [1.0, 1.0]),
     short_grad, [], SGD.state),
    ("SGD more elements than a launch takes", lambda ps: optim.SGD(ps, lr=0.1),
     lambda: device_param([1.0, 2.0, 3.0], [1.0, 1.0, 1.0]),
     count_limit, [], SGD.state),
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
    ("Adam zero elements: nothing to launch, step counted", lambda ps: optim.Adam(ps),
     lambda: device_param(torch.zeros(0), torch.zeros(0)), None, [], ADAM_STATE),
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


@core
def test_without_library_every_parameter_takes_pytorch(no_core_lib, cpu_cuda, info):
    p = device_param([1.0, 2.0], [1.0, 1.0])
    opt = info.cls([p], lr=0.1)
    assert not hasattr(opt, "_lib") and getattr(opt, info.gate) is False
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
    assert list(opt.state[late]) == SGD.state and type(opt.state[late]["weight_comp"]) is DeviceTensor
    assert torch.equal(late.data, torch.tensor([0.5, 1.5, 2.5]))


class LazyDeviceParameter(UninitializedParameter):
    """An uninitialised parameter that its lazy module materialises as a device tensor."""
    cls_to_become = DeviceTensor


@core
def test_lazy_module_reaches_the_library(core_lib, cpu_cuda, info):
    # SGD's compensation made at construction from the uninitialised
    # parameters is empty; once the forward gives them their shape it is
    # made again, and the parameters take the library path (Adam makes its
    # state at the first step).
    with pytest.warns(UserWarning, match="Lazy modules"):
        model = torch.nn.LazyLinear(3)
    model.weight, model.bias = LazyDeviceParameter(), LazyDeviceParameter()
    opt = info.cls(model.parameters(), lr=0.1)
    assert [[t.shape for t in opt.state[p].values()] for p in model.parameters()] == [
        [(0,)] * len(opt.state[p]) for p in model.parameters()]
    x = torch.linspace(-1.0, 1.0, 8).reshape(2, 4)
    for _ in range(2):
        opt.zero_grad()
        model(x).square().sum().backward()
        for p in model.parameters():
            set_grad(p, p.grad)
        opt.step()
    assert cpu_cuda.kernels() == [KERNELS[info.cls]] * 4
    for p in model.parameters():
        comp = opt.state[p]["weight_comp"]
        assert type(p) is DeviceTensor and type(comp) is DeviceTensor and comp.shape == p.shape


def test_sgd_state_from_construction():
    ps = [torch.nn.Parameter(torch.ones(2, 3)), torch.nn.Parameter(torch.ones(4), requires_grad=False)]
    opt = optim.SGD(ps, momentum=0.9)
    for p in ps:
        assert list(opt.state[p]) == SGD_MOMENTUM_STATE
        assert all(t.shape == p.shape and not t.any() for t in opt.state[p].values())
    opt = optim.SGD(ps, momentum=float("nan"))
    assert list(opt.state[ps[0]]) == SGD_MOMENTUM_STATE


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


# ---------------------------------------------------------------------------
# Around the library call: its status, memory it must not see twice, the
# stream it runs on, and what autograd learns of its writes.
# ---------------------------------------------------------------------------

@core
def test_library_status_is_read(monkeypatch, info):
    lib = RecordingLib(status=9)
    info.bind(monkeypatch.setattr, lib)
    function = info.exports[0]
    p = device_param(torch.ones(3), torch.ones(3))
    opt = info.cls([p], lr=0.1)
    with pytest.raises(RuntimeError, match="^%s failed with CUDA error 9$" % function):
        opt.step()
    assert [name for name, _ in lib.calls] == [function]
    if "step" in info.state:
        # The refused update is not counted: the next one is the first, with
        # the bias corrections of step 1.
        assert opt.state[p]["step"] == 0
        lib.status = 0
        opt.step()
        assert described(lib.calls[-1][1])[-2:] == [("c_int", 1), ("c_int", 3)]
        assert opt.state[p]["step"] == 1


def shifted_param_grad(n, state_key=None):
    """A parameter of n elements and a gradient that is its memory (or that of
    the state tensor ``state_key``, placed by the set-up) shifted by one."""
    base = device_tensor(values(n + 1, 4, 0.1, 1.0))
    if state_key is None:
        p = torch.Tensor._make_subclass(DeviceTensor, base[:n], True)
    else:
        p = device_param(values(n, 5, 0.1, 1.0))
    p.grad = base[1:]
    return p, base


OVERLAPS = [
    # (desc, optimizer class, state tensor the gradient overlaps (None: the
    #  parameter), error of the PyTorch path or None)
    ("SGD, gradient on the parameter: PyTorch refuses as torch.optim.SGD does", optim.SGD, None,
     "refer to a single memory location"),
    ("SGD, gradient on the compensation", optim.SGD, "weight_comp", None),
    ("Adam, gradient on the parameter", optim.Adam, None, None),
    ("AdamW, gradient on a moment's compensation", optim.AdamW, "exp_avg_sq_comp", None),
]


@pytest.mark.parametrize("desc,cls,state_key,error", OVERLAPS, ids=[o[0] for o in OVERLAPS])
def test_gradient_sharing_memory_takes_pytorch(core_lib, cpu_cuda, desc, cls, state_key, error):
    # The library's threads would read gradient elements that other threads
    # have already overwritten.
    n = 300
    p, base = shifted_param_grad(n, state_key)
    opt = cls([p], lr=0.01)
    if state_key is not None:
        if state_key not in opt.state[p]:
            opt._init_state(p)
        opt.state[p][state_key] = base[:n]
    grad, start = p.grad.clone(), p.data.clone()
    if error is not None:
        with pytest.raises(RuntimeError, match=error):
            opt.step()
        assert cpu_cuda.kernels() == []
        return
    opt.step()
    assert cpu_cuda.kernels() == []
    # The PyTorch path reads the gradient before it writes: as with a copy.
    reference = torch.nn.Parameter(start.as_subclass(torch.Tensor))
    reference.grad = grad.as_subclass(torch.Tensor)
    cls([reference], lr=0.01).step()
    assert torch.equal(p.data, reference.data)


@core
def test_launches_ordered_against_a_side_stream(monkeypatch, info):
    # The library launches on the legacy default stream; work queued on a
    # side stream (the gradient, new state tensors) must come first, and the
    # side stream's later work after the launch.
    events = []
    side_stream(monkeypatch.setattr, events)
    lib = RecordingLib(calls=events)
    info.bind(monkeypatch.setattr, lib)
    p = device_param(torch.ones(3), torch.ones(3))
    opt = info.cls([p], lr=0.1)
    for first in (True, False):
        del events[:]
        opt.step()
        order = [e if isinstance(e, str) else e[0] for e in events]
        # State made in this step is ordered again before the launch.
        assert order == (["default waits for side"] * (2 if first else 1)
                         + [info.exports[0], "side waits for default"])


def test_side_stream_left_alone_without_library(no_core_lib, monkeypatch):
    monkeypatch.setattr(_support, "side_stream", lambda: pytest.fail("streams ordered for no launch"))
    p = device_param(torch.ones(3), torch.ones(3))
    for make_opt in (lambda ps: optim.SGD(ps, lr=0.1), lambda ps: optim.Adam(ps)):
        make_opt([p]).step()


def test_no_side_stream_no_waits():
    assert not torch.cuda.is_initialized() and _support.side_stream() is None
    with _support.library_stream() as order_launch:
        assert order_launch() is None


@core
def test_library_writes_are_seen_by_autograd(core_lib, info):
    p = device_param(values(6, 6, 0.1, 1.0), values(6, 7))
    opt = info.cls([p], lr=0.1)
    written = [key for key in info.state if key != "step"]
    opt.step()
    state = opt.state[p]
    before = [p._version] + [state[k]._version for k in written]
    loss = (p * p).sum()  # keeps the weight for backward
    opt.step()
    # One in-place update each, as one PyTorch in-place operation would count.
    assert [p._version] + [state[k]._version for k in written] == [v + 1 for v in before]
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


@core
def test_a_step_that_raises_still_counts_the_library_writes(core_lib, info, monkeypatch):
    # The versions move when the step ends: also when a later parameter's
    # update raises after the library took the first one's.
    p = device_param(values(6, 6, 0.1, 1.0), values(6, 7))
    later = torch.nn.Parameter(values(6, 8))  # a CPU parameter: the PyTorch path
    later.grad = values(6, 9)
    opt = info.cls([p, later], lr=0.1)
    written = [key for key in info.state if key != "step"]
    opt.step()
    state = opt.state[p]
    before = [p._version] + [state[k]._version for k in written]

    def refuse(*args):
        raise RuntimeError("refused")

    monkeypatch.setattr(opt, "_standard_step", refuse)
    with pytest.raises(RuntimeError, match="refused"):
        opt.step()
    assert [p._version] + [state[k]._version for k in written] == [v + 1 for v in before]


# ---------------------------------------------------------------------------
# State that comes from elsewhere: torch.optim's state dicts, copies of an
# optimizer, parameters cast after construction.
# ---------------------------------------------------------------------------

def first_steps(opt, p, grads, set_gradient=set_grad):
    for g in grads:
        set_gradient(p, g)
        opt.step()


def plain_grad(p, g):
    p.grad = g.clone()


def dropped_compensation(sd):
    for s in sd["state"].values():
        for key in ("weight_comp", "exp_avg_comp", "exp_avg_sq_comp"):
            del s[key]
    return sd


RESUMES = [
    # (desc, maker of the optimizer that writes the state dict (on plain
    #  tensors, PyTorch path; on device tensors, library path), optimizer
    #  that resumes, edit of the state dict)
    ("torch.optim.Adam (tensor step, no compensation)",
     lambda ps: torch.optim.Adam(ps, lr=0.01, foreach=False), optim.Adam, None),
    ("torch.optim.AdamW (tensor step, no compensation)",
     lambda ps: torch.optim.AdamW(ps, lr=0.01, weight_decay=0.1, foreach=False), optim.AdamW, None),
    ("Adam with its compensation dropped", lambda ps: optim.Adam(ps, lr=0.01), optim.Adam,
     dropped_compensation),
]


@pytest.mark.parametrize("desc,make_source,cls,edit", RESUMES, ids=[r[0] for r in RESUMES])
def test_resume_from_a_state_dict(core_lib, cpu_cuda, desc, make_source, cls, edit):
    n = 700
    grads = [values(n, 40 + k, 0.5) for k in range(6)]
    torch_source = "torch.optim" in desc
    source_p = (torch.nn.Parameter(values(n, 8, 0.01, 1.0)) if torch_source
                else device_param(values(n, 8, 0.01, 1.0)))
    source = make_source([source_p])
    first_steps(source, source_p, grads[:3], plain_grad if torch_source else set_grad)
    saved = copy.deepcopy(source.state_dict())
    if edit is not None:
        edit(saved)

    p = device_param(source_p.data)
    group = source.param_groups[0]
    opt = cls([p], lr=group["lr"], weight_decay=group["weight_decay"])
    opt.load_state_dict(saved)
    cpu_cuda.clear()
    first_steps(opt, p, grads[3:])
    assert cpu_cuda.kernels() == [ADAM_KERNEL] * 3
    first_steps(source, source_p, grads[3:], plain_grad if torch_source else set_grad)
    state = opt.state[p]
    assert int(state["step"]) == 6
    assert all(type(state[key]) is DeviceTensor for key in ("weight_comp", "exp_avg_comp", "exp_avg_sq_comp"))
    # Rounding apart: torch rounds the weight at each of its three steps
    # (half a unit each), the library once; |w| is about 1.
    assert (p.data.double() - source_p.data.double()).abs().max() <= 4 * 2 ** -23


def cpu_param():
    p = torch.nn.Parameter(torch.ones(3))
    p.grad = torch.ones(3)
    return p


MISSING_MOMENT = [
    # (desc, optimizer, parameter): a state without its first moment raises
    # before the step is counted, on either path
    ("Adam library path", optim.Adam, lambda: device_param(torch.ones(3), torch.ones(3))),
    ("Adam PyTorch path", optim.Adam, cpu_param),
    ("AdamW AMSGrad (PyTorch path)", lambda ps: optim.AdamW(ps, amsgrad=True),
     lambda: device_param(torch.ones(3), torch.ones(3))),
] + [("%s PyTorch path" % info.cls.__name__, info.cls, cpu_param) for info in COMPRESSED]


@pytest.mark.parametrize("desc,make_opt,make_param", MISSING_MOMENT, ids=[m[0] for m in MISSING_MOMENT])
def test_state_without_a_moment_changes_nothing(core_lib, cpu_cuda, desc, make_opt, make_param):
    p = make_param()
    opt = make_opt([p])
    opt.state[p] = {"step": torch.tensor(3.0), "exp_avg_sq": torch.zeros_like(p.data)}
    with pytest.raises(KeyError, match="exp_avg"):
        opt.step()
    assert list(opt.state[p]) == ["step", "exp_avg_sq"] and opt.state[p]["step"].item() == 3.0
    assert cpu_cuda.kernels() == [] and torch.equal(p.data, torch.ones(3))


def test_state_dict_round_trip_through_torch(core_lib):
    n = 300
    grads = [values(n, 50 + k, 0.5) for k in range(4)]
    p = device_param(values(n, 9, 0.01, 1.0))
    ours = optim.Adam([p], lr=0.01)
    first_steps(ours, p, grads[:3])
    saved = copy.deepcopy(ours.state_dict())
    assert list(saved["state"][0]) == ADAM_STATE and type(saved["state"][0]["step"]) is int

    theirs = torch.optim.Adam([torch.nn.Parameter(p.data.as_subclass(torch.Tensor).clone())])
    theirs.load_state_dict(saved)
    back_p = device_param(p.data)
    back = optim.Adam([back_p], lr=0.01)
    back.load_state_dict(theirs.state_dict())
    state = back.state[back_p]
    assert list(state) == ADAM_STATE and int(state["step"]) == 3
    assert all(torch.equal(state[k], saved["state"][0][k]) for k in ADAM_STATE[1:])
    # The compensation came back with the moments: the next step is the same.
    first_steps(ours, p, grads[3:])
    first_steps(back, back_p, grads[3:])
    assert torch.equal(p.data, back_p.data)


@pytest.mark.parametrize("how,make_copy", COPIES, ids=[c[0] for c in COPIES])
@core
def test_copy_steps_like_the_original(core_lib, cpu_cuda, how, make_copy, info):
    n = 300
    kernel = KERNELS[info.cls]
    p = device_param(values(n, 10, 0.01, 1.0))
    opt = info.cls([p], lr=0.01)
    first_steps(opt, p, [values(n, 60, 0.5)])
    twin = make_copy(opt)
    q = twin.param_groups[0]["params"][0]
    assert q is not p and type(q) is DeviceTensor
    for k in range(2):
        cpu_cuda.clear()
        g = values(n, 61 + k, 0.5)
        set_grad(p, g)
        set_grad(q, g)
        opt.step()
        twin.step()
        assert cpu_cuda.kernels() == [kernel, kernel]
    assert twin._lib is core_lib and torch.equal(p.data, q.data)
    assert all(torch.equal(torch.as_tensor(a), torch.as_tensor(b))
               for a, b in zip(opt.state[p].values(), twin.state[q].values()))


def test_sgd_state_follows_a_cast_parameter(core_lib, cpu_cuda):
    # SGD makes its compensation at construction, here for a float64
    # parameter that becomes float32 (as after model.float() or .cuda()).
    n = 300
    p = device_param(values(n, 11, 0.01, 1.0).double())
    opt = optim.SGD([p], lr=1e-4)
    assert opt.state[p]["weight_comp"].dtype == torch.float64
    p.data = p.data.float()
    first_steps(opt, p, [values(n, 70 + k) for k in range(3)])
    assert cpu_cuda.kernels() == [SGD_KERNEL] * 3
    comp = opt.state[p]["weight_comp"]
    assert comp.dtype == torch.float32 and type(comp) is DeviceTensor and comp.any()
    # A round trip through float64 (the PyTorch path) keeps the compensation.
    cpu_cuda.clear()
    kept = comp.clone()
    p.data = p.data.double()
    first_steps(opt, p, [values(n, 73)])
    assert opt.state[p]["weight_comp"].dtype == torch.float64
    p.data = p.data.float()
    set_grad(p, torch.zeros(n))
    opt.step()
    assert cpu_cuda.kernels() == [SGD_KERNEL]
    assert torch.equal(opt.state[p]["weight_comp"], kept)


def test_a_later_gradient_goes_to_the_library_only_when_it_shares_no_byte():
    # Once the buffers of a parameter are made, each step's gradient is
    # tested against their addresses alone: a gradient slid across the
    # parameter and its state tensors (two of them adjacent) is admitted
    # exactly where it shares no byte with any of them.
    n = 4
    base = torch.zeros(14 * n)
    param = base[2 * n:3 * n]
    tensors = [base[k * n:(k + 1) * n] for k in (5, 6, 9, 10, 12)]
    buffers = _support.LibraryBuffers(param, _support.ADAM_BUFFERS, tensors, lambda t: t.data_ptr())
    for start in range(13 * n + 1):
        grad = base[start:start + n]
        admitted = buffers.admit(grad, _support.current_device()) is not None
        assert admitted == _support.disjoint(param, grad, *tensors), start


# ---------------------------------------------------------------------------
# What a training script does around the optimizer: direct calls of the
# PyTorch update, model surgery.
# ---------------------------------------------------------------------------

DIRECT = [
    # (desc, optimizer class, keyword arguments)
    ("SGD with momentum and L2 decay", optim.SGD, dict(lr=0.1, momentum=0.9, weight_decay=0.5)),
    ("Adam with L2 decay", optim.Adam, dict(lr=0.1, weight_decay=0.5)),
    ("AdamW, decoupled decay", optim.AdamW, dict(lr=0.1, weight_decay=0.5)),
    ("Adam with AMSGrad", optim.Adam, dict(lr=0.1, amsgrad=True)),
]


@pytest.mark.parametrize("desc,cls,kwargs", DIRECT, ids=[d[0] for d in DIRECT])
def test_a_direct_standard_step_in_grad_mode(no_core_lib, desc, cls, kwargs):
    """_standard_step called outside step() (grad mode on) updates the leaf
    parameter as step() does, and leaves the state whole."""
    p = torch.nn.Parameter(values(5, 1))
    twin = torch.nn.Parameter(p.detach().clone())
    grad = values(5, 2)
    opt, reference = cls([p], **kwargs), cls([twin], **kwargs)
    twin.grad = grad.clone()
    reference.step()
    state = opt.state[p]
    if cls is not optim.SGD:
        opt._init_state(p)
        state["step"] = 1  # step() counts before it calls the update
    assert torch.is_grad_enabled()
    opt._standard_step(p, grad.clone(), state, opt.param_groups[0])
    assert torch.equal(p.detach(), twin.detach())
    for key, value in reference.state[twin].items():
        assert torch.equal(torch.as_tensor(state[key]), torch.as_tensor(value)), key


@core
def test_a_replaced_parameter_is_collected(core_lib, cpu_cuda, info):
    """Model surgery: a parameter replaced in its group, its state popped,
    is kept alive by nothing the library path made for it."""
    old = device_param(values(8, 3), values(8, 4))
    opt = info.cls([old], lr=0.1)
    opt.step()
    gone = weakref.ref(old), weakref.ref(old.grad)
    new = device_param(values(8, 5), values(8, 6))
    opt.param_groups[0]["params"] = [new]
    opt.state.pop(old)
    del old
    gc.collect()
    assert [ref() for ref in gone] == [None, None]
    cpu_cuda.clear()
    opt.step()
    assert cpu_cuda.kernels() == [KERNELS[info.cls]]
