"""The compressed-state optimizers as a family: CompactAdam, CompactEFTAdam
(orvanta.torch.optim) and CompactEFTAdamV2 (orvanta.torch.optim_v2), the rows
COMPRESSED of proving.optimizers.  Their constructors and memory reports are
tested in test_optim_args.py.

Their native path is driven here by FakeCompactLib, a Python object with the
library's create/step/destroy functions; the v2 library itself is exercised
end to end on its CPU build in test_optim_v2.py.
"""

import ctypes
import gc
import math
import warnings
from collections import namedtuple

import pytest
import torch

from proving import optimizers
from proving.harness import (COPIES, DeviceTensor, SimulatedDevices, device_param, device_tensor, made_at,
                             placed_param, set_grad, side_stream, switchable_param)
from proving.optimizers import COMPACT_ADAM, COMPACT_EFT_ADAM, COMPRESSED
from orvanta.torch import utils


AUTO = object()  # FakeCompactLib's create returns a new handle


class FakeCompactLib:
    """A compact library in Python: handles are integers from 1000 on, and a
    step records what it read through its pointers and moves the parameter
    by -lr * grad, so the tests can see which path ran."""

    def __init__(self, exports, create_result=AUTO, destroy_error=None, step_result=0, log=None,
                 devices=None):
        self.create_result = create_result
        self.destroy_error = destroy_error
        self.step_result = step_result
        self.created = []      # (n, flags...) per create call
        self.steps = []        # Step records
        self.destroyed = []    # handles, in call order
        self.log = [] if log is None else log  # function names, in call order
        self.devices = devices  # SimulatedDevices: ``on`` records (function, current device)
        self.on = []
        self.sizes = {}
        for name, function in zip(exports, (self._create, self._step, self._destroy)):
            setattr(self, name, function)

    def _create(self, n, *flags):
        assert all(isinstance(a, ctypes.c_int) for a in (n,) + flags)
        self.created.append((n.value,) + tuple(f.value for f in flags))
        self._called("create")
        if self.create_result is not AUTO:
            return self.create_result
        handle = 1000 + len(self.created)
        self.sizes[handle] = n.value
        return handle

    def _step(self, handle, param, grad, lr, beta1, beta2, eps, step):
        n = self.sizes[handle]
        grad_values = [grad[i] for i in range(n)]
        self.steps.append(Step(handle, ctypes.cast(param, ctypes.c_void_p).value, grad_values,
                               lr.value, beta1.value, beta2.value, eps.value, step.value))
        for i in range(n):
            param[i] -= lr.value * grad_values[i]
        self._called("step")
        return self.step_result

    def _destroy(self, handle):
        self.destroyed.append(handle)
        self._called("destroy")
        if self.destroy_error is not None and len(self.destroyed) == 1:
            raise self.destroy_error

    def _called(self, name):
        self.log.append(name)
        if self.devices is not None:
            self.on.append((name, self.devices.current))


Step = namedtuple("Step", "handle param grad lr beta1 beta2 eps step")


members = pytest.mark.parametrize("member", COMPRESSED, ids=optimizers.ids(COMPRESSED))


@pytest.fixture
def fake(monkeypatch):
    """make(member, **fake options) binds a new FakeCompactLib to the member."""
    def make(member, **options):
        lib = FakeCompactLib(member.exports, **options)
        member.bind(monkeypatch.setattr, lib)
        return lib
    return make


class CoreLibrary:
    """What get_lib() returns when the core library is installed: no compact functions."""
    eft_adam_step = None


def raising(error):
    def call():
        raise error
    return call


BINDINGS = [
    # (desc, class, utils function, its replacement)
    ("core library without compact_adam_create", COMPACT_ADAM, "get_lib", lambda: CoreLibrary()),
    ("get_lib raises OSError", COMPACT_ADAM, "get_lib", raising(OSError("no library"))),
    ("get_lib raises ImportError", COMPACT_ADAM, "get_lib", raising(ImportError("no module"))),
    ("no compact EFT library", COMPACT_EFT_ADAM, "_load_compact_eft_lib", lambda: None),
    ("loader raises OSError", COMPACT_EFT_ADAM, "_load_compact_eft_lib", raising(OSError("bad file"))),
    ("loader raises ImportError", COMPACT_EFT_ADAM, "_load_compact_eft_lib", raising(ImportError("x"))),
]


@pytest.mark.parametrize("desc,member,name,replacement", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_binding_failures_are_silent(desc, member, name, replacement, monkeypatch, capsys):
    monkeypatch.setattr(utils, name, replacement)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    opt = member.cls([p], lr=0.1)
    assert opt._lib is None and getattr(opt, member.gate) is False
    opt.step()
    assert opt._handles == {id(p): None} and opt.state[p]["step"] == 1
    assert capsys.readouterr() == ("", "")


def test_compact_eft_lib_without_create_fails_at_first_step(monkeypatch):
    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: object())
    p = device_param([1.0], grad=[1.0])
    opt = COMPACT_EFT_ADAM.cls([p])
    assert getattr(opt, COMPACT_EFT_ADAM.gate) is True
    with pytest.raises(AttributeError, match="compact_eft_adam_create"):
        opt.step()
    assert opt._handles == {}  # nothing stored: the next step tries again


def test_keyboard_interrupt_while_binding_propagates(monkeypatch):
    monkeypatch.setattr(utils, "get_lib", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        COMPACT_ADAM.cls([torch.nn.Parameter(torch.zeros(1))])


@members
def test_native_path(member, fake):
    """Handles per float32 device parameter, one optimizer-wide step number,
    the L2 term folded into a new gradient, CPU and float64 parameters on PyTorch."""
    lib = fake(member)
    early = device_param([1.0, -2.0, 3.0, 0.5, 0.25, -1.0], grad=[0.5, 0.25, -1.0, 2.0, 0.0, 1.0])
    late = device_param([4.0, -4.0])
    cpu = torch.nn.Parameter(torch.tensor([1.0, 2.0]))
    cpu.grad = torch.tensor([0.5, -0.5])
    wide = device_param([1.0, 2.0], grad=[0.5, -0.5], dtype=torch.float64)
    # lr 0.5, betas (0.8, 0.9), eps 1e-6, weight decay 0.25
    opt = member.cls([early, late, cpu, wide], **member.library_args)
    assert opt._handles == {} and opt._step_count == 0 and lib.created == []

    opt.step()
    late.grad = device_tensor([1.0, -1.0])
    grads = {id(p): p.grad.clone() for p in (early, late)}
    before = {id(p): p.detach().clone() for p in (early, late)}
    opt.step()

    flags = member.create_flags
    assert lib.created == [(6,) + flags, (2,) + flags]
    assert opt._handles == {id(early): 1001, id(late): 1002, id(cpu): None, id(wide): None}
    # The first native step of `late` comes at call 2 and passes step number 2.
    assert [(s.handle, s.step) for s in lib.steps] == [(1001, 1), (1001, 2), (1002, 2)]
    for record, p in zip(lib.steps[1:], (early, late)):
        assert record.param == p.data_ptr()
        assert record.lr == 0.5 and record.eps == pytest.approx(1e-6)
        assert (record.beta1, record.beta2) == (pytest.approx(0.8), pytest.approx(0.9))
        # The library got p.grad + weight_decay * p; p.grad itself is unchanged.
        assert torch.equal(torch.tensor(record.grad), grads[id(p)] + 0.25 * before[id(p)])
        assert torch.equal(p.grad, grads[id(p)])
    # The moments live behind the handles.
    assert list(opt.state[early]) == list(opt.state[late]) == member.state
    assert opt.state[cpu]["step"] == 2 and opt.state[wide]["step"] == 2 and opt._step_count == 2


@members
@pytest.mark.parametrize("result", [0, None], ids=["zero", "None"])
def test_falsy_create_result_is_never_retried(member, result, fake):
    lib = fake(member, create_result=result)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    twin = torch.nn.Parameter(torch.tensor([1.0, 2.0]))
    opt = member.cls([p], lr=0.1, weight_decay=0.1)
    reference = torch.optim.Adam([twin], lr=0.1, weight_decay=0.1, foreach=False)
    with pytest.warns(RuntimeWarning, match="now uses PyTorch Adam"):
        for _ in range(3):
            twin.grad = p.grad.clone().as_subclass(torch.Tensor)
            opt.step()
            reference.step()
    assert len(lib.created) == 1 and lib.steps == []
    assert opt._handles == {id(p): None}
    assert torch.equal(p.detach().as_subclass(torch.Tensor), twin.detach())
    opt.__del__()
    assert lib.destroyed == []


def reshape(p, values):
    p.data = device_tensor(values)


PRECONDITIONS = [
    # (desc, change made to a (4, 4) float32 parameter after its handle was created)
    ("parameter not contiguous", lambda p: (reshape(p, torch.zeros(4, 4)),
                                            setattr(p, "data", p.data.t()),
                                            setattr(p, "grad", device_tensor(torch.ones(4, 4))))),
    ("gradient not contiguous", lambda p: setattr(p, "grad", device_tensor(torch.ones(4, 4)).t())),
    ("more elements", lambda p: (reshape(p, torch.zeros(8, 4)),
                                 setattr(p, "grad", device_tensor(torch.ones(8, 4))))),
    ("fewer elements", lambda p: (reshape(p, torch.zeros(2, 4)),
                                  setattr(p, "grad", device_tensor(torch.ones(2, 4))))),
    ("parameter became float64", lambda p: (setattr(p, "grad", None),
                                            setattr(p, "data", p.data.double()),
                                            setattr(p, "grad", device_tensor(torch.ones(4, 4,
                                                                                        dtype=torch.float64))))),
    ("parameter moved to the CPU", lambda p: setattr(p, "on_device", False)),
    # Threads of one launch read gradient elements that others are writing.
    ("gradient is the parameter's memory", lambda p: setattr(p, "grad", p.data)),
    ("gradient overlaps the parameter", lambda p: overlap(p, device_tensor(torch.ones(20)))),
]


def overlap(p, buffer):
    p.data = buffer[:16].view(4, 4)
    p.grad = buffer[4:].view(4, 4)


@members
@pytest.mark.parametrize("desc,change", PRECONDITIONS, ids=[c[0] for c in PRECONDITIONS])
def test_tensors_the_library_cannot_take_go_to_pytorch(member, desc, change, fake):
    lib = fake(member)
    p = set_grad(switchable_param(torch.ones(4, 4)), torch.ones(4, 4))
    opt = member.cls([p], lr=0.1)
    opt.step()
    assert len(lib.steps) == 1 and lib.created[0][0] == 16
    change(p)
    before = p.detach().clone()
    opt.step()
    assert len(lib.steps) == 1, "the library was handed tensors it was not made for"
    assert opt.state[p]["step"] == 1 and not torch.equal(p.detach(), before)
    assert opt._handles[id(p)] == 1001  # the handle stays, and is released once
    opt.__del__()
    assert lib.destroyed == [1001]


@members
def test_release_destroys_each_handle_once(member, fake):
    lib = fake(member, destroy_error=RuntimeError("device gone"))
    ps = [device_param([1.0], grad=[1.0]) for _ in range(3)]
    cpu = torch.nn.Parameter(torch.ones(1))
    cpu.grad = torch.ones(1)
    opt = member.cls(ps + [cpu])
    opt.step()
    opt.__del__()  # the first destroy raises; the others still run
    assert lib.destroyed == [1001, 1002, 1003]
    opt.__del__()
    opt.step()  # released handles are not handed to the library again
    assert lib.destroyed == [1001, 1002, 1003] and len(lib.steps) == 3
    del opt
    assert lib.destroyed == [1001, 1002, 1003]


@members
def test_release_after_a_failed_constructor(member, fake):
    lib = fake(member)
    opt = member.cls.__new__(member.cls)
    with pytest.raises(ValueError):
        opt.__init__([device_param([1.0])], lr=-1.0)
    opt.__del__()
    assert not hasattr(opt, "_handles") and lib.destroyed == []


@members
def test_step_count_sparse_gradients_and_closures(member, fake):
    fake(member)
    p = device_param([1.0, 2.0])
    opt = member.cls([p])
    assert opt.step() is None and opt._step_count == 1  # no gradient: still counted
    assert opt._handles == {}
    assert opt.step(lambda: torch.is_grad_enabled()) is True and opt._step_count == 2

    def broken():
        raise ArithmeticError("loss")
    with pytest.raises(ArithmeticError):
        opt.step(broken)
    assert opt._step_count == 2

    p.grad = torch.sparse_coo_tensor([[0]], [1.0], (2,))
    with pytest.raises(RuntimeError) as error:
        opt.step()
    assert str(error.value) == member.cls.__name__ + " does not support sparse gradients"
    assert opt._step_count == 3 and opt._handles == {}


@members
def test_step_status_is_read_where_the_library_defines_one(member, fake):
    lib = fake(member, step_result=9)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    opt = member.cls([p])
    # The outside compact libraries define no result: only the v2 step's is a CUDA status.
    if not member.status_read:
        opt.step()
    else:
        with pytest.raises(RuntimeError) as error:
            opt.step()
        assert str(error.value) == "%s failed with CUDA error 9" % member.exports[1]
    assert len(lib.steps) == 1


NO_HANDLE = [
    # (desc, values of a float32 device parameter the library must never see)
    ("no elements: nothing to update", []),
    # The half part of the library's weight becomes infinite, and the block's
    # scale turns its 16 weights into NaN at the first native step.
    ("a weight beyond the half range", [1.0] * 15 + [70000.0]),
    ("a weight that rounds to an infinite half", [-65520.0, 1.0]),
    ("an infinite weight", [1.0, math.inf]),
    ("a NaN weight", [math.nan, 1.0]),
]


@members
@pytest.mark.parametrize("desc,values", NO_HANDLE, ids=[c[0] for c in NO_HANDLE])
def test_parameters_the_library_cannot_hold_stay_on_pytorch(member, desc, values, fake):
    lib = fake(member)
    p = device_param(values, grad=[0.5] * len(values))
    twin = torch.nn.Parameter(torch.tensor(values))
    opt = member.cls([p], lr=0.1)
    reference = torch.optim.Adam([twin], lr=0.1, foreach=False)
    for _ in range(2):
        twin.grad = torch.full_like(twin, 0.5)
        opt.step()
        reference.step()
        p.data.fill_(1.0)  # the decision holds once the weights are representable
        twin.data.fill_(1.0)
    assert lib.created == [] and lib.steps == [] and opt._handles == {id(p): None}
    assert torch.equal(p.detach().as_subclass(torch.Tensor), twin.detach())


def collect_and_replace(opt, make, count=32):
    """Lets the parameters of ``opt`` be collected and gives it ``count`` new
    ones from make(); returns them and those that Python placed at a collected
    parameter's address (several, as a rule: it reuses freed memory first)."""
    addresses = {id(p) for p in opt.param_groups[0]["params"]}
    opt.param_groups[0]["params"] = []
    new = made_at(addresses, make, count)
    opt.param_groups[0]["params"] = new
    return new, [p for p in new if id(p) in addresses]


@members
def test_a_handle_belongs_to_its_parameter(member, fake):
    """Parameters at collected parameters' addresses get handles of their
    own; the collected ones' handles are destroyed, once."""
    lib = fake(member)
    opt = member.cls([device_param([1.0, 2.0], grad=[1.0, 1.0]) for _ in range(32)], lr=0.5)
    opt.step()
    old = set(opt._handles.values())
    new, reborn = collect_and_replace(opt, lambda: device_param([4.0, 8.0]))
    assert sorted(lib.destroyed) == sorted(old)  # released as their parameters went
    for p in new:
        set_grad(p, [2.0, 2.0])
    opt.step()
    assert len(lib.created) == 64 and opt._handles == {id(p): 1033 + k for k, p in enumerate(new)}
    assert all(p.tolist() == [3.0, 7.0] for p in new)
    opt.__del__()
    assert sorted(lib.destroyed) == list(range(1001, 1065))


@members
def test_new_memory_reaches_the_library(member, fake):
    """Pointers are reused only while the parameter and its gradient stay where they were."""
    lib = fake(member)
    p = device_param([1.0, 2.0], grad=[0.5, 0.5])
    opt = member.cls([p], lr=0.5)
    opt.step()
    p.data = device_tensor([4.0, 8.0])
    set_grad(p, [2.0, -2.0])
    opt.step()
    assert lib.steps[1].param == p.data_ptr() and lib.steps[1].grad == [2.0, -2.0]
    assert p.tolist() == [3.0, 9.0]


STREAM_ORDERS = [
    # (desc, weight_decay, what one step over one parameter queues, in order)
    ("library calls between the two streams' waits", 0.0,
     ["default waits for side", "create", "step", "side waits for default"]),
    # The L2 fold runs on the side stream after the first wait, and its
    # memory returns to the side stream after the call.
    ("the fold of the L2 term waited for", 0.1,
     ["default waits for side", "create", "default waits for side", "step",
      "side waits for default", "side waits for default"]),
]


@members
@pytest.mark.parametrize("desc,weight_decay,expected", STREAM_ORDERS, ids=[o[0] for o in STREAM_ORDERS])
def test_library_calls_are_ordered_against_a_side_stream(member, desc, weight_decay, expected,
                                                          fake, monkeypatch):
    log = []
    fake(member, log=log)
    side_stream(monkeypatch.setattr, log)
    opt = member.cls([device_param([1.0, 2.0], grad=[0.5, -0.5])], weight_decay=weight_decay)
    opt.step()
    assert log == expected


@members
def test_library_writes_count_as_in_place_writes(member, fake):
    """A graph that saved the weight refuses backward once the library wrote it."""
    fake(member)
    p = device_param([1.0, 2.0, 3.0], grad=[0.5, -0.5, 1.0])
    opt = member.cls([p], lr=0.1)
    loss = (p * p).sum()
    version = p._version
    opt.step()
    assert p._version == version + 1
    opt.step()
    assert p._version == version + 2
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


@members
def test_a_step_that_raises_still_counts_the_library_write(member, fake, monkeypatch):
    """The weight's version moves when the step ends, also when a later
    parameter's update raises after the library took the first one's."""
    fake(member)
    p = device_param([1.0, 2.0, 3.0], grad=[0.5, -0.5, 1.0])
    later = torch.nn.Parameter(torch.ones(3))  # a CPU parameter: the PyTorch path
    later.grad = torch.ones(3)
    opt = member.cls([p, later], lr=0.1)
    version = p._version

    def refuse(*args):
        raise RuntimeError("refused")

    monkeypatch.setattr(opt, "_standard_step", refuse)
    with pytest.raises(RuntimeError, match="refused"):
        opt.step()
    assert p._version == version + 1


class Copyable(DeviceTensor):
    """A device tensor that copy.deepcopy and torch.save/torch.load reproduce
    as a leaf of its own class (torch 1.13 makes plain tensors or non-leaves
    of a subclass)."""

    def __deepcopy__(self, memo):
        copied = copyable(self.detach().as_subclass(torch.Tensor).clone(), self.requires_grad)
        copied.grad = None if self.grad is None else device_tensor(self.grad)
        return copied

    def __reduce_ex__(self, protocol):
        return copyable, (self.detach().as_subclass(torch.Tensor), self.requires_grad)


def copyable(data, requires_grad):
    return torch.Tensor._make_subclass(Copyable, data, requires_grad)


@members
@pytest.mark.parametrize("desc,make_copy", COPIES, ids=[c[0] for c in COPIES])
def test_copies_step_with_handles_of_their_own(member, desc, make_copy, fake):
    """A copy keeps the groups, settings and PyTorch state, binds the library
    anew and starts its native states at its own first step; the original's
    handles are never the copy's to destroy."""
    lib = fake(member)
    native = copyable(torch.tensor([1.0, 2.0]), True)
    cpu = torch.nn.Parameter(torch.tensor([1.0, -1.0]))
    settings = {"use_error_feedback": False} if member is COMPACT_ADAM else {}
    opt = member.cls([native, cpu], lr=0.5, **settings)

    def step(o, params):
        params[0].grad = device_tensor([1.0, 1.0])
        params[1].grad = torch.tensor([0.5, 0.25])
        o.step()
    step(opt, [native, cpu])
    step(opt, [native, cpu])
    twin = make_copy(opt)
    params = twin.param_groups[0]["params"]
    assert twin._handles == {} and twin._step_count == 0
    assert twin._lib is lib and getattr(twin, member.gate) is True
    assert params[0] is not native and torch.equal(params[0].detach(), native.detach())
    assert params[0].is_leaf and isinstance(params[0], Copyable)

    step(opt, [native, cpu])
    step(twin, params)
    flags = (0,) if member is COMPACT_ADAM else ()
    assert lib.created == [(2,) + flags] * 2
    assert [(s.handle, s.step) for s in lib.steps] == [(1001, 1), (1001, 2), (1001, 3), (1002, 1)]
    assert torch.equal(params[0].detach(), native.detach())
    assert torch.equal(params[1].detach(), cpu.detach()) and twin.state[params[1]]["step"] == 3

    del twin, params
    gc.collect()
    assert lib.destroyed == [1002]
    step(opt, [native, cpu])
    assert lib.steps[-1].handle == 1001
    opt.__del__()
    assert lib.destroyed == [1002, 1001]


# --- load_state_dict on a live optimizer -----------------------------------------------------

def reloaded_run(member, lib, reloads):
    """Six steps over two native parameters and a CPU one, with
    ``opt.load_state_dict(opt.state_dict())`` after the steps in ``reloads``;
    returns the optimizer, its parameters and its handle table and owners
    after the second step."""
    native = [device_param([1.0, -2.0, 3.0]), device_param([0.5, 0.25])]
    cpu = torch.nn.Parameter(torch.tensor([1.0, 2.0]))
    opt = member.cls(native + [cpu], lr=0.5, weight_decay=0.25)
    for k in range(1, 7):
        set_grad(native[0], [0.5 * k, -0.25, 1.0])
        set_grad(native[1], [1.0, -0.5 * k])
        cpu.grad = torch.tensor([0.5, -0.25 * k])
        opt.step()
        if k == 2:
            kept = dict(opt._handles), dict(opt._owners)
        if k in reloads:
            opt.load_state_dict(opt.state_dict())
    return opt, native + [cpu], kept


@members
def test_load_state_dict_keeps_the_native_side(member, fake, capsys):
    """torch's load_state_dict goes through __setstate__; on a live optimizer
    it keeps the handles, their owners and the step count, so the run steps
    as one without reloads, and each handle is destroyed once."""
    plain_lib = fake(member)
    plain, plain_params, _ = reloaded_run(member, plain_lib, ())
    lib = fake(member)
    opt, params, (handles, owners) = reloaded_run(member, lib, (2, 4))

    assert opt._step_count == 6
    assert opt._handles == handles and opt._owners == owners
    assert lib.created == plain_lib.created == [(3,) + member.create_flags, (2,) + member.create_flags]
    assert [(s.handle, s.step) for s in lib.steps] == [(s.handle, s.step) for s in plain_lib.steps]
    for p, q in zip(params, plain_params):
        assert torch.equal(p.detach(), q.detach())
    assert opt.state[params[2]]["step"] == 6
    assert capsys.readouterr() == ("", "")

    # The owners still answer for their parameters: collected, each handle goes once.
    opt.param_groups[0]["params"] = []
    del params, p
    gc.collect()
    assert sorted(lib.destroyed) == sorted(handles[k] for k in handles if handles[k] is not None)
    opt.__del__()
    assert len(lib.destroyed) == len(lib.created)


# --- the device of a native state ------------------------------------------------------------

@pytest.fixture
def devices(monkeypatch):
    """Two simulated CUDA devices, device 0 current."""
    return SimulatedDevices(current=0).install(monkeypatch.setattr)


@members
def test_each_library_call_runs_on_its_parameters_device(member, fake, devices):
    """Made while another device is current, a native state is still made,
    stepped and destroyed with its parameter's device current; a parameter
    on the current device costs no switch."""
    lib = fake(member, devices=devices)
    here = placed_param([1.0, 2.0], 0, grad=[0.5, 0.5])
    there = placed_param([3.0, 4.0], 1, grad=[0.5, -0.5])
    opt = member.cls([here, there], lr=0.5, weight_decay=0.25)
    devices.current = 1
    opt.step()
    devices.current = 0
    opt.step()
    assert lib.on == [("create", 0), ("step", 0), ("create", 1), ("step", 1), ("step", 0), ("step", 1)]
    assert devices.switches == [0, 0, 1] and devices.current == 0
    assert opt._handles == {id(here): 1001, id(there): 1002} and not opt.state[here] and not opt.state[there]
    # The L2 term was folded into the gradient on the parameter's device too.
    expected = torch.tensor([3.0, 4.0])
    for _ in range(2):
        expected = expected - 0.5 * (torch.tensor([0.5, -0.5]) + 0.25 * expected)
    assert torch.equal(there.detach().as_subclass(torch.Tensor), expected)
    opt.__del__()
    assert lib.on[-2:] == [("destroy", 0), ("destroy", 1)]
    assert devices.switches == [0, 0, 1, 1] and devices.current == 0


MOVES = [
    # (desc, device current at the step after the parameter moved from device 0 to 1)
    ("moved to the device made current", 1),
    ("moved away from the current device", 0),
]


@members
@pytest.mark.parametrize("desc,current", MOVES, ids=[m[0] for m in MOVES])
def test_a_parameter_on_another_device_than_its_state_raises(member, desc, current, fake, devices):
    """Its pointers would reach a state on another device (an illegal address
    on a GPU); torch.optim raises too when state and parameter part."""
    lib = fake(member, devices=devices)
    first = placed_param([1.0, 2.0], 0, grad=[0.5, 0.5])
    moved = placed_param([3.0, 4.0], 0, grad=[0.5, 0.5])
    opt = member.cls([first, moved], lr=0.5)
    opt.step()
    moved.gpu = moved.grad.gpu = 1
    devices.current = current
    before = moved.detach().clone()
    with pytest.raises(RuntimeError) as error:
        opt.step()
    message = str(error.value)
    assert "cuda:1" in message and "cuda:0" in message and member.cls.__name__ in message
    assert lib.on == [("create", 0), ("step", 0), ("create", 0), ("step", 0), ("step", 0)]
    assert torch.equal(moved.detach(), before) and not opt.state[moved]
    assert opt._handles[id(moved)] == 1002 and devices.current == current
    # Back on its state's device, it takes the library path again.
    moved.gpu = moved.grad.gpu = 0
    opt.step()
    assert [s.handle for s in lib.steps] == [1001, 1002, 1001, 1001, 1002]


@members
def test_a_parameter_the_library_cannot_take_gets_no_state(member, fake):
    """A channels_last parameter is not contiguous: its state would never be
    used, while holding device memory beside the PyTorch moments."""
    lib = fake(member)
    values = (torch.arange(96.0) / 96).view(2, 3, 4, 4).contiguous(memory_format=torch.channels_last)
    p = torch.Tensor._make_subclass(DeviceTensor, values.clone(memory_format=torch.preserve_format), True)
    twin = torch.nn.Parameter(values.clone(memory_format=torch.preserve_format))
    opt = member.cls([p], lr=0.1)
    reference = torch.optim.Adam([twin], lr=0.1, foreach=False)
    for k in range(2):
        grad = torch.full((2, 3, 4, 4), 0.5 * (k + 1)).contiguous(memory_format=torch.channels_last)
        p.grad = device_tensor(grad).contiguous(memory_format=torch.channels_last)
        twin.grad = grad
        opt.step()
        reference.step()
    assert not p.is_contiguous()
    assert lib.created == [] and opt._handles == {id(p): None}
    assert torch.equal(p.detach().as_subclass(torch.Tensor), twin.detach())


@members
def test_a_native_state_that_cannot_be_made_is_said_once(member, fake):
    lib = fake(member, create_result=None)
    first = device_param(torch.ones(2, 3), grad=torch.ones(2, 3))
    second = device_param([1.0], grad=[1.0])
    opt = member.cls([first, second])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for _ in range(3):
            opt.step()
    assert len(lib.created) == 2 and opt._handles == {id(first): None, id(second): None}
    messages = [str(w.message) for w in caught]
    assert len(messages) == 2, messages  # once per parameter
    for message, shape in zip(messages, ("(2, 3)", "(1,)")):
        assert member.cls.__name__ in message and shape in message and "PyTorch Adam" in message
    assert all(w.category is RuntimeWarning and w.filename == __file__ for w in caught)


@members
def test_the_range_test_makes_no_parameter_sized_temporary(member, fake):
    """The decision at a parameter's first step reads every weight once,
    without a copy: the optimizer is there to save memory."""
    lib = fake(member)
    n = 1 << 14
    p = device_param(torch.linspace(-2.0, 2.0, n))
    opt = member.cls([p])
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU],
                                profile_memory=True) as profiler:
        handle = opt._get_handle(p)
    assert handle == 1001 and lib.created == [(n,) + member.create_flags]
    allocated = [(e.name, e.cpu_memory_usage) for e in profiler.events() if e.cpu_memory_usage > 0]
    assert max([size for _, size in allocated], default=0) < n, allocated


# --- what a training script brings: schedulers, -W error, direct calls, checkpoints ------------

SCHEDULERS = [
    # (desc, scheduler of opt, steps before it is made)
    ("LambdaLR at a constant rate, made before the first step",
     lambda opt: torch.optim.lr_scheduler.LambdaLR(opt, lambda epoch: 1.0), 0),
    ("StepLR made after three steps", lambda opt: torch.optim.lr_scheduler.StepLR(opt, 100), 3),
    ("ConstantLR at factor 1, made after one step",
     lambda opt: torch.optim.lr_scheduler.ConstantLR(opt, factor=1.0, total_iters=2), 1),
]


@members
@pytest.mark.parametrize("desc,make,before", SCHEDULERS, ids=[s[0] for s in SCHEDULERS])
def test_a_scheduler_leaves_the_library_steps_alone(member, desc, make, before, fake):
    """A scheduler writes the optimizer's _step_count (0 when made, +1
    around every step()): the library still receives 1, 2, 3, ... and
    _step_count reads the optimizer's count after each step."""
    lib = fake(member)
    p = device_param([1.0, -2.0], grad=[0.5, 0.25])
    opt = member.cls([p], lr=0.1)
    counts = []
    for _ in range(before):
        opt.step()
        counts.append(opt._step_count)
    scheduler = make(opt)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the scheduler finds step() before its own
        for _ in range(4):
            opt.step()
            scheduler.step()
            counts.append(opt._step_count)
    assert [s.step for s in lib.steps] == list(range(1, before + 5))
    assert counts == list(range(1, before + 5))


@members
def test_the_scheduler_still_sees_its_step_called_first(member, fake):
    fake(member)
    p = device_param([1.0], grad=[1.0])
    opt = member.cls([p], lr=0.1)
    opt.step()
    scheduler = torch.optim.lr_scheduler.StepLR(opt, 10)
    with pytest.warns(UserWarning, match="before `optimizer.step\\(\\)`"):
        scheduler.step()


@members
def test_a_refusal_raised_as_an_error_stands(member, fake):
    """Under -W error the refusal's warning raises at the first step; the
    refusal is stored all the same, and later steps take PyTorch Adam."""
    lib = fake(member, create_result=None)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    opt = member.cls([p], lr=0.1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning) as raised:
            opt.step()
        start = p.detach().clone()
        opt.step()
        opt.step()
    # It names what the code saw, and no cause it did not see.
    assert str(raised.value) == ("%s: %s returned no native state for parameter 0 of group 0 "
                                 "(shape (2,) on cpu): that parameter now uses PyTorch Adam, for good"
                                 % (member.cls.__name__, member.exports[0]))
    assert len(lib.created) == 1 and opt._handles == {id(p): None}
    assert opt.state[p]["step"] == 2 and not torch.equal(p.detach(), start)


@members
def test_a_direct_standard_step_in_grad_mode(member, fake):
    """_standard_step called outside step() (grad mode on) updates the leaf
    parameter as step() does, moments and count included."""
    fake(member)
    p = torch.tensor([1.0, -2.0, 3.0], requires_grad=True)  # a CPU parameter: PyTorch Adam
    twin = p.detach().clone().requires_grad_()
    grad = torch.tensor([0.5, 0.25, -1.0])
    opt, reference = member.cls([p], lr=0.1, weight_decay=0.5), member.cls([twin], lr=0.1, weight_decay=0.5)
    assert torch.is_grad_enabled()
    opt._standard_step(p, grad, opt.param_groups[0])
    twin.grad = grad
    reference.step()
    assert torch.equal(p.detach(), twin.detach())
    for key in optimizers.FALLBACK_STATE:
        assert torch.equal(torch.as_tensor(opt.state[p][key]), torch.as_tensor(reference.state[twin][key]))


@members
def test_pytorch_moments_go_when_the_native_state_takes_over(member, fake):
    """A torch.optim.Adam checkpoint's moments are no part of the native
    state: they leave the optimizer's state (and its state_dict) at the
    parameter's first native step, also when loaded again later."""
    fake(member)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    source = torch.optim.Adam([torch.nn.Parameter(torch.ones(2))], lr=0.1)
    source.param_groups[0]["params"][0].grad = torch.ones(2)
    source.step()
    checkpoint = source.state_dict()
    opt = member.cls([p], lr=0.1)
    opt.load_state_dict(checkpoint)
    assert set(opt.state[p]) == {"step", "exp_avg", "exp_avg_sq"}
    opt.step()
    assert p not in opt.state and opt.state_dict()["state"] == {}
    opt.load_state_dict(checkpoint)
    opt.step()
    assert p not in opt.state and opt.state_dict()["state"] == {}
