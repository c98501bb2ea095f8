"""Argument conventions and constructor validation of SGD, Adam and AdamW."""

import collections
import math

import pytest
import torch

from orvanta.torch import optim

Betas = collections.namedtuple("Betas", "beta1 beta2")
NAN = float("nan")


class Index:
    def __index__(self):
        return 2


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


@pytest.fixture(autouse=True)
def _no_library(no_core_lib):
    pass


def params():
    return [torch.nn.Parameter(torch.zeros(2))]


# (desc, class, positional arguments after params, keyword arguments, expected exception, exact message)
# An exact message of None means only the exception type is checked; for
# TypeErrors a regular expression is given instead.
ERRORS = [
    ("lr as a string is refused, not parsed", optim.Adam, (), dict(lr="0.1"), TypeError, r"'lr'.*str"),
    ("bytes as a float", optim.SGD, (), dict(momentum=b"1"), TypeError, r"'momentum'.*bytes"),
    ("None as a float", optim.AdamW, (), dict(eps=None), TypeError, r"'eps'.*NoneType"),
    ("huge int overflows the double", optim.SGD, (10 ** 400,), {}, OverflowError, None),
    ("betas as a list", optim.Adam, (), dict(betas=[0.9, 0.999]), TypeError,
     r"'betas'.*tuple.*list"),
    ("betas None", optim.AdamW, (), dict(betas=None), TypeError, r"'betas'.*tuple.*NoneType"),
    ("betas as a named tuple", optim.Adam, (), dict(betas=Betas(0.9, 0.999)), TypeError,
     r"'betas'.*tuple.*Betas"),
    ("first failing conversion wins: lr before betas", optim.Adam, (),
     dict(lr="x", betas=[0.9, 0.999]), TypeError, r"'lr'"),
    ("float conversions run before the tuple test", optim.Adam, (),
     dict(betas=[0.9, 0.999], weight_decay="x"), TypeError, r"'weight_decay'"),
    ("conversion before validation", optim.Adam, (), dict(lr=-1, betas=[0.9, 0.999]), TypeError,
     r"'betas'"),
    ("truth test of a flag propagates", optim.Adam, (), dict(amsgrad=Exploding()),
     ZeroDivisionError, None),
    ("too many positional arguments", optim.SGD, (0.1, 0.0, 0.0, 0.0, False, 7), {}, TypeError,
     r"__init__\(\) takes at most 7 positional arguments \(8 given\)"),
    ("unknown keyword", optim.AdamW, (), dict(beta=(0.9, 0.99)), TypeError,
     r"unexpected keyword argument 'beta'"),
    ("value given twice", optim.Adam, (0.1,), dict(lr=0.2), TypeError,
     r"multiple values for keyword argument 'lr'"),

    ("SGD negative lr", optim.SGD, (-1,), {}, ValueError, "Invalid learning rate: -1.0"),
    ("SGD negative momentum", optim.SGD, (), dict(momentum=-0.1), ValueError,
     "Invalid momentum value: -0.1"),
    ("SGD negative weight decay", optim.SGD, (), dict(weight_decay=-1e-4), ValueError,
     "Invalid weight_decay value: -0.0001"),
    ("SGD lr tested before momentum", optim.SGD, (-1, -1), {}, ValueError, "Invalid learning rate: -1.0"),
    ("Nesterov without momentum", optim.SGD, (), dict(nesterov=True), ValueError,
     "Nesterov momentum requires a momentum and zero dampening"),
    ("Nesterov with dampening", optim.SGD, (), dict(momentum=0.9, dampening=0.1, nesterov=True),
     ValueError, "Nesterov momentum requires a momentum and zero dampening"),
    ("Nesterov with NaN dampening", optim.SGD, (), dict(momentum=0.9, dampening=NAN, nesterov=1),
     ValueError, "Nesterov momentum requires a momentum and zero dampening"),
    ("Adam negative lr", optim.Adam, (), dict(lr=-1), ValueError, "Invalid learning rate: -1.0"),
    ("Adam negative eps", optim.Adam, (), dict(eps=-1e-9), ValueError, "Invalid epsilon value: -1e-09"),
    ("Adam beta1 of int 1 shown as given", optim.Adam, (), dict(betas=(1, 0.5)), ValueError,
     "Invalid beta parameter at index 0: 1"),
    ("Adam beta2 of 1.0", optim.Adam, (), dict(betas=(0.9, 1.0)), ValueError,
     "Invalid beta parameter at index 1: 1.0"),
    ("Adam negative beta", optim.Adam, (), dict(betas=(-0.1, 0.9)), ValueError,
     "Invalid beta parameter at index 0: -0.1"),
    ("Adam NaN beta refused", optim.Adam, (), dict(betas=(0.9, NAN)), ValueError,
     "Invalid beta parameter at index 1: nan"),
    ("Adam single beta", optim.Adam, (), dict(betas=(0.9,)), ValueError,
     "Invalid betas: expected (beta1, beta2), got (0.9,)"),
    ("Adam negative weight decay", optim.Adam, (), dict(weight_decay=-1), ValueError,
     "Invalid weight_decay value: -1.0"),
    ("AdamW negative weight decay", optim.AdamW, (), dict(weight_decay=-0.5), ValueError,
     "Invalid weight_decay value: -0.5"),
    ("AdamW eps tested before betas", optim.AdamW, (), dict(eps=-1.0, betas=(2.0, 0.9)), ValueError,
     "Invalid epsilon value: -1.0"),
]


@pytest.mark.parametrize("desc,cls,args,kwargs,error,message", ERRORS, ids=[e[0] for e in ERRORS])
def test_refused_arguments(desc, cls, args, kwargs, error, message, monkeypatch):
    calls = []
    monkeypatch.setattr(torch.optim.Optimizer, "__init__", lambda *a, **k: calls.append(a))
    with pytest.raises(error) as info:
        cls(params(), *args, **kwargs)
    if error is ValueError:
        assert str(info.value) == message
    elif message is not None:
        assert info.match(message)
    assert calls == [], "the base constructor ran"


def test_missing_params_is_a_type_error():
    for cls in (optim.SGD, optim.Adam, optim.AdamW):
        with pytest.raises(TypeError, match=r"__init__\(\) takes at least 2 positional arguments"):
            cls()
        with pytest.raises(TypeError):
            cls(lr=0.1)


# (desc, class, keyword arguments, the defaults dictionary the optimizer must keep)
ACCEPTED = [
    ("SGD defaults", optim.SGD, {},
     dict(lr=0.001, momentum=0.0, dampening=0.0, weight_decay=0.0, nesterov=False)),
    ("SGD int lr stored as float", optim.SGD, dict(lr=1),
     dict(lr=1.0, momentum=0.0, dampening=0.0, weight_decay=0.0, nesterov=False)),
    ("SGD __index__ object and string flag", optim.SGD, dict(momentum=Index(), nesterov="yes"),
     dict(lr=0.001, momentum=2.0, dampening=0.0, weight_decay=0.0, nesterov=True)),
    ("SGD negative dampening accepted", optim.SGD, dict(momentum=0.5, dampening=-3),
     dict(lr=0.001, momentum=0.5, dampening=-3.0, weight_decay=0.0, nesterov=False)),
    ("SGD NaN momentum passes the Nesterov test", optim.SGD, dict(momentum=NAN, nesterov=True),
     dict(lr=0.001, momentum=NAN, dampening=0.0, weight_decay=0.0, nesterov=True)),
    ("SGD tensor scalar converts", optim.SGD, dict(lr=torch.tensor(0.5)),
     dict(lr=0.5, momentum=0.0, dampening=0.0, weight_decay=0.0, nesterov=False)),
    ("Adam defaults", optim.Adam, {},
     dict(lr=0.001, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0, amsgrad=False)),
    ("Adam NaN lr, eps and weight decay pass", optim.Adam, dict(lr=NAN, eps=NAN, weight_decay=NAN),
     dict(lr=NAN, betas=(0.9, 0.999), eps=NAN, weight_decay=NAN, amsgrad=False)),
    ("Adam three betas pass the constructor", optim.Adam, dict(betas=(0.5, 0.6, 7)),
     dict(lr=0.001, betas=(0.5, 0.6, 7), eps=1e-8, weight_decay=0.0, amsgrad=False)),
    ("Adam truthy amsgrad stored as True", optim.Adam, dict(amsgrad=[1], betas=(0, 0)),
     dict(lr=0.001, betas=(0, 0), eps=1e-8, weight_decay=0.0, amsgrad=True)),
    ("AdamW default weight decay", optim.AdamW, {},
     dict(lr=0.001, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.01, amsgrad=False)),
    ("AdamW int arguments", optim.AdamW, dict(lr=1, eps=0, weight_decay=0, amsgrad=0),
     dict(lr=1.0, betas=(0.9, 0.999), eps=0.0, weight_decay=0.0, amsgrad=False)),
]


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


@pytest.mark.parametrize("desc,cls,kwargs,expected", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_accepted_arguments(desc, cls, kwargs, expected):
    opt = cls(params(), **kwargs)
    assert list(opt.defaults) == list(expected)
    for key, value in expected.items():
        assert same(opt.defaults[key], value), key
    assert list(opt.param_groups[0]) == ["params"] + list(expected)


def test_all_arguments_by_position():
    betas = (0.5, 0.75)
    sgd = optim.SGD(params(), 0.1, 0.9, 0.0, 0.01, True)
    assert list(sgd.defaults.values()) == [0.1, 0.9, 0.0, 0.01, True]
    adam = optim.Adam(params(), 0.1, betas, 1e-6, 0.01, True)
    assert list(adam.defaults.values()) == [0.1, betas, 1e-6, 0.01, True]
    assert adam.defaults["betas"] is betas
    adamw = optim.AdamW(params(), 0.1, betas, 1e-6, 0.02, False)
    assert list(adamw.defaults.values()) == [0.1, betas, 1e-6, 0.02, False]


def test_three_betas_fail_at_step_before_any_update():
    p = torch.nn.Parameter(torch.ones(2))
    p.grad = torch.ones(2)
    opt = optim.Adam([p], betas=(0.5, 0.6, 0.7))
    with pytest.raises(ValueError):
        opt.step()
    assert torch.equal(p.data, torch.ones(2)) and len(opt.state[p]) == 0


def test_group_values_are_not_validated():
    p = torch.nn.Parameter(torch.ones(2))
    p.grad = torch.ones(2)
    opt = optim.Adam([{"params": [p], "betas": [0.5, 0.5], "lr": 0.1}])
    opt.step()
    assert opt.param_groups[0]["betas"] == [0.5, 0.5]
    assert torch.allclose(p.data, torch.full((2,), 0.9))
