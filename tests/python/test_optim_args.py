"""The constructors of every optimizer class (rows of proving.optimizers): the
arguments they refuse with their exact messages, the defaults they keep, and
the memory reports of the compressed ones.  How arguments are converted is
tested once, in test_args.py; here one row per class shows the conversion runs
before the checks."""

import math

import pytest
import torch

from proving import optimizers
from proving.optimizers import ADAM, COMPACT_ADAM, COMPRESSED, OPTIMIZERS, SGD


@pytest.fixture(autouse=True)
def _no_library(monkeypatch):
    for info in OPTIMIZERS:
        info.bind(monkeypatch.setattr, None)


def params():
    return [torch.nn.Parameter(torch.zeros(2))]


def wrapped(info):
    """Refusals of the argument conventions, one set per class: (desc, positional
    arguments, keyword arguments, pattern of the TypeError)."""
    count = len(info.positional[0]) + 2  # with self and params
    conversion = (dict(lr=-1, momentum="x"), r"'momentum'.*str") if info is SGD else (
        dict(lr=-1, betas=[0.9, 0.999]), r"'betas'.*tuple.*list")
    return [
        ("params missing", (), {}, r"__init__\(\) takes at least 2 positional arguments \(1 given\)"),
        ("only keywords, params missing", (), dict(lr=0.1), r"takes at least 2 positional arguments"),
        ("a conversion fails before any check", (params(),), *conversion),
        ("too many positional arguments", (params(),) + info.positional[0] + (0,), {},
         r"__init__\(\) takes at most %d positional arguments \(%d given\)" % (count, count + 1)),
    ]


REFUSED = ([(info, desc, (params(),), kwargs, ValueError, message)
            for info in OPTIMIZERS for desc, kwargs, message in info.errors]
           + [(info, desc, args, kwargs, TypeError, pattern)
              for info in OPTIMIZERS for desc, args, kwargs, pattern in wrapped(info)])


@pytest.mark.parametrize("info,desc,args,kwargs,error,message", REFUSED,
                         ids=["%s: %s" % (r[0].cls.__name__, r[1]) for r in REFUSED])
def test_refused_arguments(info, desc, args, kwargs, error, message, monkeypatch):
    calls = []
    monkeypatch.setattr(torch.optim.Optimizer, "__init__", lambda *a, **k: calls.append(a))
    with pytest.raises(error) as refused:
        info.cls(*args, **kwargs)
    if error is ValueError:
        assert str(refused.value) == message
    else:
        assert refused.match(message)
    assert calls == [], "the base constructor ran"


def same(a, b):
    if isinstance(a, float) and math.isnan(a):
        return isinstance(b, float) and math.isnan(b)
    return a == b and type(a) is type(b)


ACCEPTED = [(info, "defaults", {}, {}) for info in OPTIMIZERS] + [
    (info, desc, kwargs, changes) for info in OPTIMIZERS for desc, kwargs, changes in info.accepted]


@pytest.mark.parametrize("info,desc,kwargs,changes", ACCEPTED,
                         ids=["%s: %s" % (a[0].cls.__name__, a[1]) for a in ACCEPTED])
def test_accepted_arguments(info, desc, kwargs, changes):
    opt = info.cls(params(), **kwargs)
    assert isinstance(opt, torch.optim.Optimizer)
    expected = dict(info.defaults, **changes)
    assert list(opt.defaults) == list(expected)
    for key, value in expected.items():
        assert same(opt.defaults[key], value), key
    assert list(opt.param_groups[0]) == ["params"] + list(expected)


@pytest.mark.parametrize("info", OPTIMIZERS, ids=optimizers.ids(OPTIMIZERS))
def test_all_arguments_by_position(info):
    args, expected = info.positional
    opt = info.cls(params(), *args)
    assert list(opt.defaults.items()) == list(expected.items())
    # The tuple passed is the one kept.
    assert "betas" not in expected or opt.defaults["betas"] is args[1]


def test_error_feedback_switch_by_truth_value():
    assert COMPACT_ADAM.cls(params())._use_ef == 1
    assert COMPACT_ADAM.cls(params(), *COMPACT_ADAM.positional[0])._use_ef == 0  # an empty list


@pytest.mark.parametrize("info", [i for i in OPTIMIZERS if "betas" in i.defaults],
                         ids=optimizers.ids(i for i in OPTIMIZERS if "betas" in i.defaults))
def test_three_betas_fail_at_step_before_any_update(info):
    p = torch.nn.Parameter(torch.ones(2))
    p.grad = torch.ones(2)
    opt = info.cls([p], betas=(0.5, 0.6, 0.7))
    with pytest.raises(ValueError):
        opt.step()
    assert torch.equal(p.data, torch.ones(2)) and len(opt.state[p]) == 0


def test_group_values_are_not_validated():
    p = torch.nn.Parameter(torch.ones(2))
    p.grad = torch.ones(2)
    opt = ADAM.cls([{"params": [p], "betas": [0.5, 0.5], "lr": 0.1}])
    opt.step()
    assert opt.param_groups[0]["betas"] == [0.5, 0.5]
    assert torch.allclose(p.data, torch.full((2,), 0.9))


REPORTS = [
    # (desc, row, extra constructor arguments, element counts, expected report)
    ("CompactAdam with error feedback", COMPACT_ADAM, {}, (6, 2),
     dict(total_params=8, fp32_bytes=128, compact_bytes=86.0, savings_ratio=1.4883720930232558,
          savings_percent=32.8125)),
    ("CompactAdam without error feedback", COMPACT_ADAM, {"use_error_feedback": False}, (6, 2),
     dict(total_params=8, fp32_bytes=128, compact_bytes=74.0, savings_ratio=1.7297297297297298,
          savings_percent=42.1875)),
    ("CompactEFTAdam", optimizers.COMPACT_EFT_ADAM, {}, (6, 2),
     dict(total_params=8, fp32_bytes=128, compact_eft_bytes=106.0, savings_ratio=1.2075471698113207,
          savings_percent=17.1875)),
    ("CompactEFTAdamV2", optimizers.COMPACT_EFT_ADAM_V2, {}, (600, 400),
     dict(total_params=1000, fp32_bytes=16000, v2_bytes=7250.0, savings_ratio=2.206896551724138,
          savings_percent=54.6875, precision="6000x EFT (100% retained)")),
]


@pytest.mark.parametrize("desc,info,kwargs,counts,expected", REPORTS, ids=[r[0] for r in REPORTS])
def test_memory_savings(desc, info, kwargs, counts, expected):
    # Counted over every group, with or without gradients or handles.
    opt = info.cls([torch.nn.Parameter(torch.zeros(counts[0]))], **kwargs)
    opt.add_param_group({"params": [torch.nn.Parameter(torch.zeros(counts[1]))]})
    report = opt.memory_savings()
    assert list(report.items()) == list(expected.items())
    assert type(report["total_params"]) is int and type(report["fp32_bytes"]) is int
    key, per_param, extra = info.report
    assert list(report)[2] == key and list(report)[5:] == list(extra)
    if not kwargs:
        assert report[key] == per_param * sum(counts)


@pytest.mark.parametrize("info", COMPRESSED, ids=optimizers.ids(COMPRESSED))
def test_memory_savings_of_no_elements_raises(info):
    opt = info.cls([torch.nn.Parameter(torch.zeros(0))])
    with pytest.raises(ZeroDivisionError):
        opt.memory_savings()
