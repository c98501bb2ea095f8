"""The compressed-state optimizers as a family: CompactAdam, CompactEFTAdam
(orvanta.torch.optim) and CompactEFTAdamV2 (orvanta.torch.optim_v2).

Their native path is driven here by FakeCompactLib, a Python object with the
library's create/step/destroy functions; the v2 library itself is exercised
end to end on its CPU build in test_optim_v2.py.
"""

import copy
import ctypes
import gc
import inspect
import io
import math
from collections import namedtuple

import pytest
import torch

from proving.harness import DeviceTensor, device_param, device_tensor, made_at, set_grad
from orvanta.torch import _compact, _support, optim, optim_v2, utils


AUTO = object()  # FakeCompactLib's create returns a new handle


class FakeCompactLib:
    """A compact library in Python: handles are integers from 1000 on, and a
    step records what it read through its pointers and moves the parameter
    by -lr * grad, so the tests can see which path ran."""

    def __init__(self, native, create_result=AUTO, destroy_error=None, step_result=0, log=None):
        self.native = native
        self.create_result = create_result
        self.destroy_error = destroy_error
        self.step_result = step_result
        self.created = []      # (n, flags...) per create call
        self.steps = []        # Step records
        self.destroyed = []    # handles, in call order
        self.log = [] if log is None else log  # function names, in call order
        self.sizes = {}
        setattr(self, native.create, self._create)
        setattr(self, native.update, self._step)
        setattr(self, native.destroy, self._destroy)

    def _create(self, n, *flags):
        assert all(isinstance(a, ctypes.c_int) for a in (n,) + flags)
        self.created.append((n.value,) + tuple(f.value for f in flags))
        self.log.append("create")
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
        self.log.append("step")
        return self.step_result

    def _destroy(self, handle):
        self.destroyed.append(handle)
        self.log.append("destroy")
        if self.destroy_error is not None and len(self.destroyed) == 1:
            raise self.destroy_error


Step = namedtuple("Step", "handle param grad lr beta1 beta2 eps step")


def bind_get_lib(monkeypatch, lib):
    monkeypatch.setattr(utils, "get_lib", lambda: lib)


def bind_compact_eft(monkeypatch, lib):
    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: lib)


def bind_v2(monkeypatch, lib):
    monkeypatch.setattr(optim_v2, "_load_v2_lib", lambda: lib)


Member = namedtuple("Member", "cls native bind report_key bytes_per_param")
MEMBERS = [
    Member(optim.CompactAdam, _compact.COMPACT_ADAM, bind_get_lib, "compact_bytes", 10.75),
    Member(optim.CompactEFTAdam, _compact.COMPACT_EFT_ADAM, bind_compact_eft, "compact_eft_bytes", 13.25),
    Member(optim_v2.CompactEFTAdamV2, _compact.COMPACT_EFT_ADAM_V2, bind_v2, "v2_bytes", 7.25),
]
IDS = [m.cls.__name__ for m in MEMBERS]
members = pytest.mark.parametrize("member", MEMBERS, ids=IDS)

WARNING = "Warning: Orvanta v2 CUDA library not found, using fallback\n"


@pytest.fixture
def unbound(monkeypatch):
    """No library for any member (CompactAdam's get_lib() is the core library's,
    without compact_adam_create)."""
    monkeypatch.setattr(utils, "get_lib", lambda: object())
    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: None)
    monkeypatch.setattr(optim_v2, "_load_v2_lib", lambda: None)


@pytest.fixture
def fake(monkeypatch):
    """make(member, **fake options) binds a new FakeCompactLib to the member."""
    def make(member, **options):
        lib = FakeCompactLib(member.native, **options)
        member.bind(monkeypatch, lib)
        return lib
    return make


def own_step(cls):
    # torch's Optimizer.__init__ wraps a class's step in a profiling hook.
    step = cls.step
    return step.__wrapped__ if getattr(step, "hooked", False) else step


LAYOUT = {
    # class: (module, _get_handle docstring, _standard_step docstring, constructor parameters,
    # copy methods: CompactAdam's switch is no param-group key, so it adds itself to the copied state)
    optim.CompactAdam: ("orvanta.torch.optim", "Get or create compact adam handle for parameter.",
                        "Standard PyTorch Adam step (fallback for CPU or non-float32).",
                        {"lr": 0.001, "betas": (0.9, 0.999), "eps": 1e-08, "weight_decay": 0.0,
                         "use_error_feedback": True}, ["__getstate__", "__setstate__"]),
    optim.CompactEFTAdam: ("orvanta.torch.optim", "Get or create CompactEFT handle for parameter.",
                           "Standard PyTorch Adam step (fallback for CPU or non-float32).",
                           {"lr": 0.001, "betas": (0.9, 0.999), "eps": 1e-08, "weight_decay": 0.0},
                           ["__setstate__"]),
    optim_v2.CompactEFTAdamV2: ("orvanta.torch.optim_v2", "Get or create v2 handle for parameter.",
                                "Standard PyTorch Adam step (fallback).",
                                {"lr": 0.001, "betas": (0.9, 0.999), "eps": 1e-08, "weight_decay": 0.0},
                                ["__setstate__"]),
}


@members
def test_class_layout(member):
    cls = member.cls
    module, get_handle_doc, standard_doc, defaults, copying = LAYOUT[cls]
    assert cls.__bases__ == (torch.optim.Optimizer,) and cls.__module__ == module
    assert [n for n, v in vars(cls).items() if callable(v)] == [
        "__init__", "_get_handle", "step", "_standard_step", "__del__"] + copying + ["memory_savings"]
    assert "Example" in cls.__doc__ and cls.__init__.__doc__ is None
    assert cls._get_handle.__doc__ == get_handle_doc
    assert cls._standard_step.__doc__ == standard_doc
    assert own_step(cls).__doc__ == "Performs a single optimization step."
    assert cls.__del__.__doc__ == "Clean up handles on deletion."
    assert cls.memory_savings.__doc__ == "Report memory savings vs standard FP32 Adam."
    plain = own_step(cls).__wrapped__  # the no_grad wrapper around the body
    assert plain.__defaults__ == (None,)
    parameters = inspect.signature(cls.__init__).parameters
    assert {n: p.default for n, p in parameters.items() if n not in ("self", "params")} == defaults
    assert parameters["params"].default is inspect.Parameter.empty


def test_class_docstrings_give_the_budget():
    for line in ("Standard FP32 Adam: 16 bytes/param", "CompactAdam (no EF): 9.25 bytes/param (1.7x savings)",
                 "CompactAdam (with EF): 10.75 bytes/param (1.5x savings)"):
        assert line in optim.CompactAdam.__doc__
    assert "CompactEFTAdam: ~13.25 bytes/param (17% savings with full precision)" in optim.CompactEFTAdam.__doc__


NAN = float("nan")
CHECKS = [
    # (desc, constructor arguments, ValueError text or None when accepted; V2 for CompactEFTAdamV2 if it differs)
    ("int lr shown as a float", dict(lr=-1), "Invalid learning rate: -1.0"),
    ("NaN lr passes", dict(lr=NAN), None),
    ("negative eps", dict(eps=-1e-9), "Invalid epsilon value: -1e-09"),
    ("NaN eps passes", dict(eps=NAN), None),
    ("NaN beta refused", dict(betas=(NAN, 0.999)), "Invalid beta parameter at index 0: nan"),
    ("beta item shown as passed", dict(betas=(1, 0.999)), "Invalid beta parameter at index 0: 1"),
    ("second beta", dict(betas=(0.9, -0.5)), "Invalid beta parameter at index 1: -0.5"),
    ("beta of 0 accepted", dict(betas=(0, 0.0)), None),
    ("lr checked before betas", dict(lr=-2.0, betas=(5, 5)), "Invalid learning rate: -2.0"),
    ("betas checked before weight_decay", dict(betas=(0.9, 1.0), weight_decay=-1),
     "Invalid beta parameter at index 1: 1.0"),
    ("negative weight_decay", dict(weight_decay=-0.1), "Invalid weight_decay value: -0.1"),
    ("NaN weight_decay passes", dict(weight_decay=NAN), None),
]
V2_ACCEPTS = {"negative weight_decay"}


@members
@pytest.mark.parametrize("desc,kwargs,message", CHECKS, ids=[c[0] for c in CHECKS])
def test_constructor_checks(member, desc, kwargs, message, unbound):
    params = [torch.nn.Parameter(torch.zeros(2))]
    if member.cls is optim_v2.CompactEFTAdamV2 and desc in V2_ACCEPTS:
        message = None
    if message is None:
        opt = member.cls(params, **kwargs)
        assert list(opt.defaults) == ["lr", "betas", "eps", "weight_decay"]
        assert all(type(opt.defaults[k]) is float for k in ("lr", "eps", "weight_decay"))
    else:
        with pytest.raises(ValueError) as error:
            member.cls(params, **kwargs)
        assert str(error.value) == message


TYPE_ERRORS = [
    ("betas as a list", dict(betas=[0.9, 0.999])),
    ("betas None", dict(betas=None)),
    ("lr as a string", dict(lr="0.1")),
    ("lr reported before betas", dict(lr="x", betas=[0.9, 0.999])),
]


@members
@pytest.mark.parametrize("desc,kwargs", TYPE_ERRORS, ids=[c[0] for c in TYPE_ERRORS])
def test_argument_types(member, desc, kwargs, unbound):
    with pytest.raises(TypeError, match="lr" if "lr" in kwargs else "betas"):
        member.cls([torch.nn.Parameter(torch.zeros(2))], **kwargs)


def test_defaults_hold_converted_values_and_the_betas_object(unbound):
    betas = (0.5, 0.75)
    opt = optim.CompactAdam([torch.nn.Parameter(torch.zeros(2))], 1, betas, 0, 0, [])
    assert opt.defaults == {"lr": 1.0, "betas": betas, "eps": 0.0, "weight_decay": 0.0}
    assert opt.defaults["betas"] is betas and opt._use_ef == 0


REPORTS = [
    # (desc, class, extra constructor arguments, element counts, expected report)
    ("CompactAdam with error feedback", optim.CompactAdam, {}, (6, 2),
     dict(total_params=8, fp32_bytes=128, compact_bytes=86.0, savings_ratio=1.4883720930232558,
          savings_percent=32.8125)),
    ("CompactAdam without error feedback", optim.CompactAdam, {"use_error_feedback": False}, (6, 2),
     dict(total_params=8, fp32_bytes=128, compact_bytes=74.0, savings_ratio=1.7297297297297298,
          savings_percent=42.1875)),
    ("CompactEFTAdam", optim.CompactEFTAdam, {}, (6, 2),
     dict(total_params=8, fp32_bytes=128, compact_eft_bytes=106.0, savings_ratio=1.2075471698113207,
          savings_percent=17.1875)),
    ("CompactEFTAdamV2", optim_v2.CompactEFTAdamV2, {}, (600, 400),
     dict(total_params=1000, fp32_bytes=16000, v2_bytes=7250.0, savings_ratio=2.206896551724138,
          savings_percent=54.6875, precision="6000x EFT (100% retained)")),
]


@pytest.mark.parametrize("desc,cls,kwargs,counts,expected", REPORTS, ids=[r[0] for r in REPORTS])
def test_memory_savings(desc, cls, kwargs, counts, expected, unbound):
    # Counted over every group, with or without gradients or handles.
    opt = cls([torch.nn.Parameter(torch.zeros(counts[0]))], **kwargs)
    opt.add_param_group({"params": [torch.nn.Parameter(torch.zeros(counts[1]))]})
    report = opt.memory_savings()
    assert list(report.items()) == list(expected.items())
    assert type(report["total_params"]) is int and type(report["fp32_bytes"]) is int


@members
def test_memory_savings_of_no_elements_raises(member, unbound):
    opt = member.cls([torch.nn.Parameter(torch.zeros(0))])
    with pytest.raises(ZeroDivisionError):
        opt.memory_savings()


class CoreLibrary:
    """What get_lib() returns when the core library is installed: no compact functions."""
    eft_adam_step = None


def raising(error):
    def call():
        raise error
    return call


BINDINGS = [
    # (desc, class, utils function, its replacement)
    ("core library without compact_adam_create", optim.CompactAdam, "get_lib", lambda: CoreLibrary()),
    ("get_lib raises OSError", optim.CompactAdam, "get_lib", raising(OSError("no library"))),
    ("get_lib raises ImportError", optim.CompactAdam, "get_lib", raising(ImportError("no module"))),
    ("no compact EFT library", optim.CompactEFTAdam, "_load_compact_eft_lib", lambda: None),
    ("loader raises OSError", optim.CompactEFTAdam, "_load_compact_eft_lib", raising(OSError("bad file"))),
    ("loader raises ImportError", optim.CompactEFTAdam, "_load_compact_eft_lib", raising(ImportError("x"))),
]


@pytest.mark.parametrize("desc,cls,name,replacement", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_binding_failures_are_silent(desc, cls, name, replacement, monkeypatch, capsys):
    monkeypatch.setattr(utils, name, replacement)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    opt = cls([p], lr=0.1)
    gate = "_use_compact" if cls is optim.CompactAdam else "_use_compact_eft"
    assert opt._lib is None and getattr(opt, gate) is False
    opt.step()
    assert opt._handles == {id(p): None} and opt.state[p]["step"] == 1
    assert capsys.readouterr() == ("", "")


def test_compact_eft_lib_without_create_fails_at_first_step(monkeypatch):
    monkeypatch.setattr(utils, "_load_compact_eft_lib", lambda: object())
    p = device_param([1.0], grad=[1.0])
    opt = optim.CompactEFTAdam([p])
    assert opt._use_compact_eft is True
    with pytest.raises(AttributeError, match="compact_eft_adam_create"):
        opt.step()
    assert opt._handles == {}  # nothing stored: the next step tries again


def test_keyboard_interrupt_while_binding_propagates(monkeypatch):
    monkeypatch.setattr(utils, "get_lib", raising(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        optim.CompactAdam([torch.nn.Parameter(torch.zeros(1))])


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
    opt = member.cls([early, late, cpu, wide], lr=0.5, betas=(0.8, 0.9), eps=1e-6, weight_decay=0.25)
    assert opt._handles == {} and opt._step_count == 0 and lib.created == []

    opt.step()
    late.grad = device_tensor([1.0, -1.0])
    grads = {id(p): p.grad.clone() for p in (early, late)}
    before = {id(p): p.detach().clone() for p in (early, late)}
    opt.step()

    flags = (1,) if member.cls is optim.CompactAdam else ()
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
    assert not opt.state[early] and not opt.state[late]  # moments live behind the handles
    assert opt.state[cpu]["step"] == 2 and opt.state[wide]["step"] == 2 and opt._step_count == 2


@members
@pytest.mark.parametrize("result", [0, None], ids=["zero", "None"])
def test_falsy_create_result_is_never_retried(member, result, fake):
    lib = fake(member, create_result=result)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    twin = torch.nn.Parameter(torch.tensor([1.0, 2.0]))
    opt = member.cls([p], lr=0.1, weight_decay=0.1)
    reference = torch.optim.Adam([twin], lr=0.1, weight_decay=0.1, foreach=False)
    for _ in range(3):
        twin.grad = p.grad.clone().as_subclass(torch.Tensor)
        opt.step()
        reference.step()
    assert len(lib.created) == 1 and lib.steps == []
    assert opt._handles == {id(p): None}
    assert torch.equal(p.detach().as_subclass(torch.Tensor), twin.detach())
    opt.__del__()
    assert lib.destroyed == []


class Relocatable(DeviceTensor):
    """A device parameter that can be moved back to the CPU (``on_cpu``)."""

    @property
    def is_cuda(self):
        return not getattr(self, "on_cpu", False)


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
    ("parameter moved to the CPU", lambda p: setattr(p, "on_cpu", True)),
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
    p = set_grad(torch.Tensor._make_subclass(Relocatable, torch.ones(4, 4), True), torch.ones(4, 4))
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
    assert str(error.value) == member.native.sparse_message
    assert str(error.value) == member.cls.__name__ + " does not support sparse gradients"
    assert opt._step_count == 3 and opt._handles == {}


@members
def test_group_betas_must_unpack_into_two(member, unbound):
    p = torch.nn.Parameter(torch.zeros(1))
    p.grad = torch.ones(1)
    opt = member.cls([p])
    opt.param_groups[0]["betas"] = (0.9, 0.99, 0.5)
    with pytest.raises(ValueError):
        opt.step()


STATUS_ERRORS = {
    # The v2 step returns a CUDA status; the outside compact library defines no result.
    optim.CompactAdam: None,
    optim.CompactEFTAdam: None,
    optim_v2.CompactEFTAdamV2: "compact_eft_adam_v2_step failed with CUDA error 9",
}


@members
def test_step_status_is_read_where_the_library_defines_one(member, fake):
    lib = fake(member, step_result=9)
    p = device_param([1.0, 2.0], grad=[0.5, -0.5])
    opt = member.cls([p])
    message = STATUS_ERRORS[member.cls]
    if message is None:
        opt.step()
    else:
        with pytest.raises(RuntimeError) as error:
            opt.step()
        assert str(error.value) == message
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


class FakeStream:
    """A CUDA stream that logs the waits queued on it."""

    def __init__(self, name, log):
        self.name = name
        self.log = log
        self.device = torch.device("cuda", 0)

    def wait_stream(self, other):
        self.log.append("%s waits for %s" % (self.name, other.name))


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
    side, default = FakeStream("side", log), FakeStream("default", log)
    monkeypatch.setattr(_support, "side_stream", lambda: side)
    monkeypatch.setattr(torch.cuda, "default_stream", lambda device=None: default)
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


def saved_and_loaded(opt):
    buffer = io.BytesIO()
    torch.save(opt, buffer)
    buffer.seek(0)
    return torch.load(buffer)


COPIES = [("deepcopy", copy.deepcopy), ("torch.save and torch.load", saved_and_loaded)]


@members
@pytest.mark.parametrize("desc,make_copy", COPIES, ids=[c[0] for c in COPIES])
def test_copies_step_with_handles_of_their_own(member, desc, make_copy, fake):
    """A copy keeps the groups, settings and PyTorch state, binds the library
    anew and starts its native states at its own first step; the original's
    handles are never the copy's to destroy."""
    lib = fake(member)
    native = copyable(torch.tensor([1.0, 2.0]), True)
    cpu = torch.nn.Parameter(torch.tensor([1.0, -1.0]))
    settings = {"use_error_feedback": False} if member.cls is optim.CompactAdam else {}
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
    assert twin._lib is lib and getattr(twin, member.native.gate) is True
    assert params[0] is not native and torch.equal(params[0].detach(), native.detach())
    assert params[0].is_leaf and isinstance(params[0], Copyable)

    step(opt, [native, cpu])
    step(twin, params)
    flags = (0,) if member.cls is optim.CompactAdam else ()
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
