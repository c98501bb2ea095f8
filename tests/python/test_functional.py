"""The functional module: arguments, library paths on the CPU build of the
core library, and the PyTorch paths."""

import math

import numpy as np
import pytest
import torch

from proving.harness import DeviceTensor, device_param, device_tensor, side_stream
from proving.reference import U, kahan_add
from orvanta.torch import functional as F
from orvanta.torch import _support


def plain(t):
    """The same values as an ordinary tensor (reference arithmetic, comparisons)."""
    return t.as_subclass(torch.Tensor)


def bits_equal(actual, expected):
    actual, expected = plain(actual), plain(expected)
    return (actual.dtype == expected.dtype and actual.shape == expected.shape
            and torch.equal(actual.view(torch.int32), expected.view(torch.int32)))


# ---------------------------------------------------------------------------
# Arguments
# ---------------------------------------------------------------------------

def test_arguments_by_keyword(no_core_lib):
    # The parameter names are the keywords callers may use; left out, comp
    # starts from zeros and unbiased is true.
    dst = device_tensor([1.0, 2.0])
    comp = F.eft_accumulate(dst=dst, src=device_tensor([1.0, 1.0]))
    assert plain(dst).tolist() == [2.0, 3.0] and plain(comp).tolist() == [0.0, 0.0]
    assert F.eft_accumulate(dst=dst, src=device_tensor([1.0, 1.0]), comp=comp) is comp
    assert F.eft_accumulate_scaled(dst=dst, src=device_tensor([1.0, 1.0]), scale=2.0, comp=comp) is comp
    assert plain(dst).tolist() == [5.0, 6.0]
    t = device_tensor([1.0, 2.0, 6.0])  # mean 3, squared deviations sum to 14
    assert F.eft_sum(tensor=t).item() == 9.0 and F.eft_mean(tensor=t).item() == 3.0
    assert F.eft_var(tensor=t).item() == 7.0
    assert F.eft_var(tensor=t, unbiased=False).item() == float(np.float32(14 / 3))
    assert F.eft_dot(a=t, b=t).item() == 41.0
    assert plain(F.eft_matmul(a=device_tensor([[1.0, 2.0]]), b=device_tensor([[3.0], [4.0]]))).tolist() == [[11.0]]


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


def _t():
    return device_tensor([1.0])


ARGUMENT_ERRORS = [
    # (desc, function, positional, keywords, exception, message pattern)
    ("eft_sum takes exactly one", F.eft_sum, (_t(), _t()), {}, TypeError,
     r"^eft_sum\(\) takes exactly 1 positional argument \(2 given\)$"),
    ("eft_mean without its argument", F.eft_mean, (), {}, TypeError,
     r"^eft_mean\(\) takes exactly 1 positional argument \(0 given\)$"),
    ("eft_matmul with one operand", F.eft_matmul, (_t(),), {}, TypeError,
     r"^eft_matmul\(\) takes exactly 2 positional arguments \(1 given\)$"),
    ("eft_dot with three", F.eft_dot, (_t(), _t(), _t()), {}, TypeError,
     r"^eft_dot\(\) takes exactly 2 positional arguments \(3 given\)$"),
    ("eft_accumulate without src", F.eft_accumulate, (_t(),), {}, TypeError,
     r"^eft_accumulate\(\) takes at least 2 positional arguments \(1 given\)$"),
    ("eft_accumulate with four", F.eft_accumulate, (_t(), _t(), None, None), {}, TypeError,
     r"^eft_accumulate\(\) takes at most 3 positional arguments \(4 given\)$"),
    ("eft_accumulate_scaled without scale", F.eft_accumulate_scaled, (_t(), _t()), {}, TypeError,
     r"^eft_accumulate_scaled\(\) takes at least 3 positional arguments \(2 given\)$"),
    ("eft_accumulate_scaled with five", F.eft_accumulate_scaled, (_t(), _t(), 1.0, None, None), {},
     TypeError, r"^eft_accumulate_scaled\(\) takes at most 4 positional arguments \(5 given\)$"),
    ("eft_var with three", F.eft_var, (_t(), True, True), {}, TypeError,
     r"^eft_var\(\) takes at most 2 positional arguments \(3 given\)$"),
    ("unknown keyword", F.eft_var, (_t(),), dict(correction=0), TypeError,
     r"unexpected keyword argument 'correction'"),
    ("value given twice", F.eft_dot, (_t(),), dict(a=_t(), b=_t()), TypeError,
     r"multiple values for keyword argument 'a'"),
    ("scale as a string is refused, not parsed", F.eft_accumulate_scaled, (_t(), _t(), "2"), {},
     TypeError, r"'scale'.*str"),
    ("scale None", F.eft_accumulate_scaled, (_t(), _t()), dict(scale=None), TypeError, r"'scale'"),
    ("truth test of unbiased propagates", F.eft_var, (_t(),), dict(unbiased=Exploding()),
     ZeroDivisionError, r"truth test"),
]


@pytest.mark.parametrize("desc,function,args,kwargs,error,message", ARGUMENT_ERRORS,
                         ids=[e[0] for e in ARGUMENT_ERRORS])
def test_argument_errors_before_anything_runs(desc, function, args, kwargs, error, message,
                                              monkeypatch):
    def is_available():
        raise AssertionError("the body ran")
    monkeypatch.setattr(F, "is_available", is_available)
    before = [plain(a).clone() for a in args if isinstance(a, torch.Tensor)]
    with pytest.raises(error, match=message):
        function(*args, **kwargs)
    assert all(torch.equal(b, plain(a)) for b, a in
               zip(before, [a for a in args if isinstance(a, torch.Tensor)]))


def test_scale_and_unbiased_conversions(no_core_lib):
    dst = device_tensor([1.0, 2.0])
    F.eft_accumulate_scaled(dst=dst, src=device_tensor([1.0, 1.0]), scale=True)  # bool is an int
    F.eft_accumulate_scaled(dst, device_tensor([4.0, 4.0]), np.int64(-2))
    assert plain(dst).tolist() == [-6.0, -5.0]
    # An int scale reaches add_ as the float alpha 2.0, which PyTorch refuses for integers.
    with pytest.raises(RuntimeError, match="alpha must not be a floating point number"):
        F.eft_accumulate_scaled(device_tensor([1, 2], torch.int64), device_tensor([1, 1], torch.int64), 2)
    t = device_tensor([1.0, 2.0, 3.0, 6.0])  # squared deviations sum to 14
    assert F.eft_var(t, None).item() == 14 / 4
    assert F.eft_var(t, "no").item() == float(np.float32(14 / 3))


# ---------------------------------------------------------------------------
# Library path: the CPU build of the core library
# ---------------------------------------------------------------------------

@pytest.fixture
def launches(core_lib, cpu_cuda):
    """The stand-in's launch log, with the modules bound to the CPU core library."""
    return cpu_cuda


def test_accumulate_carries_comp_across_calls(launches):
    dst, increment = device_tensor([1.0, 3.0]), device_tensor([2.0 ** -25, 0.5])
    comp = F.eft_accumulate(dst, increment)
    # A new buffer, already holding this call's correction.
    assert type(comp) is DeviceTensor and plain(comp).tolist() == [-2.0 ** -25, 0.0]
    for _ in range(2):
        assert F.eft_accumulate(dst, increment, comp) is comp
    assert plain(dst).tolist() == [1.0 + 2.0 ** -23, 4.5]
    assert plain(comp).tolist() == [2.0 ** -25, 0.0]
    assert [(l.kernel, l.grid, l.block, l.status) for l in launches.launches()] == [
        ("eft_accumulate_kernel", (1, 1, 1), (256, 1, 1), 0)] * 3


@pytest.mark.parametrize("n", [1, 255, 256, 257, 1000])
@pytest.mark.parametrize("scale", [None, 0.25, -1.0])
def test_accumulations_against_plain_reference(n, scale, launches):
    g = torch.Generator().manual_seed(n)
    dst = device_tensor(torch.randn(n, generator=g) * 1000)
    comp = device_tensor(torch.randn(n, generator=g) * 1e-5)
    src = device_tensor(torch.randn(n, generator=g))
    expected = kahan_add(dst, comp, src, 1.0 if scale is None else scale)
    if scale is None:
        returned = F.eft_accumulate(dst, src, comp)
    else:
        returned = F.eft_accumulate_scaled(dst, src, scale, comp)
    assert returned is comp
    assert bits_equal(dst, expected[0]) and bits_equal(comp, expected[1])
    assert [l.grid for l in launches.launches()] == [((n + 255) // 256, 1, 1)]


def test_scale_reaches_the_library_as_float32(launches):
    dst, comp = device_tensor([0.0, 1.0]), device_tensor([0.0, 0.0])
    F.eft_accumulate_scaled(dst, device_tensor([1.0, 1.0]), 0.1, comp)
    # The product 0.1f * 1 is not rounded apart from the addition into 1.
    exact = 1 + float(np.float32(0.1))
    assert plain(dst).tolist() == [float(np.float32(0.1)), float(np.float32(exact))]
    assert plain(comp).tolist() == [0.0, float(np.float32(exact)) - exact]


ZERO_ADDENDS = [
    # (desc, call)
    ("zero src", lambda d, c: F.eft_accumulate(d, device_tensor([0.0, 0.0]), c)),
    ("scale 0 with finite src", lambda d, c: F.eft_accumulate_scaled(d, device_tensor([5.0, -7.0]), 0, c)),
]


@pytest.mark.parametrize("desc,call", ZERO_ADDENDS, ids=[z[0] for z in ZERO_ADDENDS])
def test_zero_addend_folds_the_compensation(desc, call, launches):
    dst, comp = device_tensor([1.0, 4.0]), device_tensor([U, -1.0])
    call(dst, comp)
    assert plain(dst).tolist() == [1.0 - U, 5.0] and plain(comp).tolist() == [0.0, 0.0]


def test_zero_addend_on_the_fallback_leaves_dst(no_core_lib):
    for desc, call in ZERO_ADDENDS:
        dst, comp = device_tensor([1.0, 4.0]), device_tensor([U, -1.0])
        call(dst, comp)
        assert plain(dst).tolist() == [1.0, 4.0] and plain(comp).tolist() == [U, -1.0], desc


class Huge(DeviceTensor):
    """A device tensor that claims more elements than one launch covers."""

    def numel(self):
        return _support.MAX_COUNT + 1


def _strided_dst():
    return device_tensor(torch.arange(12.0).reshape(4, 3)).t()


def _vector():
    return device_tensor([1.0, 2.0])


ACCUMULATE_PATHS = [
    # (desc, dst, src and comp (None, or made from dst), outcome: "library", "pytorch", or
    #  the exception and message pattern; a PyTorch refusal comes from add_ before anything is read)
    ("src on the CPU", _vector, lambda d: torch.tensor([0.5, 0.5]), None, "pytorch"),
    ("float64 dst", lambda: device_tensor([1.0, 2.0], torch.float64),
     lambda d: device_tensor([0.5, 0.5]), None, "pytorch"),
    ("src on the CPU, comp carried: returned unchanged", _vector, lambda d: torch.tensor([0.5, 0.5]),
     lambda d: device_tensor([U, -U]), "pytorch"),
    ("float64 dst, comp carried: returned unchanged", lambda: device_tensor([1.0, 2.0], torch.float64),
     lambda d: device_tensor([0.5, 0.5]), lambda d: device_tensor([U, -U], torch.float64), "pytorch"),
    ("non-contiguous dst", _strided_dst, lambda d: device_tensor(torch.ones(3, 4)), None, "pytorch"),
    ("float64 src", _vector, lambda d: device_tensor([U, U], torch.float64), None, "pytorch"),
    ("float16 src", _vector, lambda d: device_tensor([0.5, 1], torch.float16), None, "pytorch"),
    ("src that broadcasts", lambda: device_tensor(torch.zeros(3, 2)),
     lambda d: device_tensor([1.0, 2.0]), None, "pytorch"),
    ("src of as many elements, other shape", lambda: device_tensor(torch.zeros(2, 2)),
     lambda d: device_tensor([1.0, 2.0, 3.0, 4.0]), None, (RuntimeError, "")),
    ("longer src", _vector, lambda d: device_tensor([1.0, 2.0, 3.0]), None, (RuntimeError, "")),
    ("count beyond one launch", lambda: _vector().as_subclass(Huge),
     lambda d: device_tensor([1.0, 1.0]), None, "pytorch"),
    ("src is dst", _vector, lambda d: d, None, "pytorch"),
    ("src overlapping dst by one element", lambda: device_tensor(torch.arange(5.0))[1:],
     lambda d: torch.as_strided(d, (4,), (1,), d.storage_offset() - 1), None, (RuntimeError, "")),
    ("non-contiguous src overlapping dst: add_ on the tensors themselves, not the library on a copy",
     lambda: device_tensor(torch.arange(10.0))[:4],
     lambda d: torch.as_strided(d, (4,), (2,), d.storage_offset() + 2), None, "pytorch"),
    ("non-contiguous src overlapping comp: refused, not summed through a copy",
     lambda: device_tensor(torch.zeros(8))[4:6],
     lambda d: torch.as_strided(d, (2,), (2,), d.storage_offset() - 3),
     lambda d: torch.as_strided(d, (2,), (1,), d.storage_offset() - 2),
     (ValueError, r"sharing no memory with dst or src")),
    ("non-contiguous src of dst's shape: summed through its copy",
     lambda: device_tensor(torch.zeros(3, 4)),
     lambda d: device_tensor(torch.arange(12.0).reshape(4, 3)).t(), None, "library"),
    ("comp of another dtype", _vector, lambda d: device_tensor([1.0, 1.0]),
     lambda d: device_tensor([0.0, 0.0], torch.float64),
     (ValueError, r"comp must be .*torch\.float64")),
    ("comp of another shape", _vector, lambda d: device_tensor([1.0, 1.0]),
     lambda d: device_tensor([0.0]), (ValueError, r"comp must be .*\(1,\)")),
    ("non-contiguous comp", lambda: device_tensor(torch.zeros(3, 4)),
     lambda d: device_tensor(torch.ones(3, 4)), lambda d: device_tensor(torch.zeros(4, 3)).t(),
     (ValueError, r"eft_accumulate: comp must be a contiguous float32 tensor shaped like dst")),
    ("comp is dst", _vector, lambda d: device_tensor([1.0, 1.0]), lambda d: d,
     (ValueError, r"sharing no memory with dst or src")),
]


@pytest.mark.parametrize("desc,make_dst,make_src,make_comp,outcome", ACCUMULATE_PATHS,
                         ids=[c[0] for c in ACCUMULATE_PATHS])
def test_accumulate_outside_the_library_preconditions(desc, make_dst, make_src, make_comp, outcome,
                                                      launches):
    dst = make_dst()
    src = make_src(dst)
    comp = make_comp(dst) if make_comp else None
    comp_before = None if comp is None else plain(comp).clone()
    dst_before = plain(dst).clone()
    if not isinstance(outcome, str):
        with pytest.raises(outcome[0], match=outcome[1]):
            F.eft_accumulate(dst, src, comp)
        assert launches.launches() == [] and torch.equal(plain(dst), dst_before)
        return
    expected = dst_before.clone().add_(plain(src).clone())
    returned = F.eft_accumulate(dst, src, comp)
    assert torch.equal(plain(dst), expected)
    if outcome == "pytorch":
        assert launches.launches() == []
        if comp is not None:
            assert returned is comp and torch.equal(plain(comp), comp_before)
        else:
            assert torch.equal(plain(returned), torch.zeros_like(dst_before))
    else:
        assert launches.kernels() == ["eft_accumulate_kernel"]


EMPTY_INPUTS = [
    # (desc, call, shape of the result): the library refuses an empty grid, and
    # there is nothing to compute anyway, so no launch.
    ("accumulation", lambda: F.eft_accumulate(device_tensor(torch.zeros(0)), device_tensor(torch.zeros(0))),
     (0,)),
    ("scaled accumulation, comp carried", lambda: F.eft_accumulate_scaled(
        device_tensor(torch.zeros(3, 0)), device_tensor(torch.zeros(3, 0)), 2.0,
        device_tensor(torch.zeros(3, 0))), (3, 0)),
    ("sum: a zero of the library path's shape", lambda: F.eft_sum(device_tensor(torch.zeros(2, 0))), (1,)),
    ("matmul with M = 0", lambda: F.eft_matmul(device_tensor(torch.zeros(0, 3)),
                                               device_tensor(torch.ones(3, 2))), (0, 2)),
    ("matmul with N = 0", lambda: F.eft_matmul(device_tensor(torch.ones(2, 3)),
                                               device_tensor(torch.zeros(3, 0))), (2, 0)),
]


@pytest.mark.parametrize("desc,call,shape", EMPTY_INPUTS, ids=[e[0] for e in EMPTY_INPUTS])
def test_empty_inputs_make_no_launch(desc, call, shape, launches):
    result = call()
    assert result.shape == shape and not plain(result).any()
    assert launches.launches() == []


SUMS = [
    # (desc, tensor, exact sum)
    ("small integers: every partial sum exact", device_tensor(torch.arange(-7.0, 1000.0)), 499472.0),
    ("1 + 2^-24 + 2^-24: plain float32 gives 1", device_tensor([1.0, U, U]), 1 + 2 * U),
    ("one element", device_tensor([-3.5]), -3.5),
    ("transposed matrix", device_tensor(torch.arange(12.0).reshape(3, 4)).t(), 66.0),
    ("strided slice", device_tensor(torch.arange(20.0))[::3], 63.0),
    ("empty: no launch", device_tensor(torch.zeros(0)), 0.0),
    ("zero-dimensional", device_tensor(torch.tensor(2.5)), 2.5),
]


@pytest.mark.parametrize("desc,tensor,exact", SUMS, ids=[s[0] for s in SUMS])
def test_sum_on_the_library_path(desc, tensor, exact, launches):
    before = plain(tensor).clone()
    result = F.eft_sum(tensor)
    assert result.shape == (1,) and result.dtype == torch.float32 and result.item() == exact
    assert torch.equal(plain(tensor), before)
    n = tensor.numel()
    assert [(l.kernel, l.grid, l.block, l.shared_bytes, l.status) for l in launches.launches()] == [
        ("eft_reduce_sum_kernel", ((n + 511) // 512, 1, 1), (256, 1, 1), 2048, 0)] * (n > 0)


def test_sum_path_choice(launches):
    for t in (torch.ones(3), device_tensor([1, 2], torch.float16), device_tensor([1, 2], torch.float64),
              device_tensor([1, 2], torch.int32)):
        result = F.eft_sum(t)
        assert result.dim() == 0 and torch.equal(plain(result), plain(t).sum())
    # More elements than one launch covers: PyTorch sums the zero-stride view
    # instead of a contiguous copy of 8 GiB.
    big = device_tensor([0.0]).expand(_support.MAX_SUM_COUNT + 1)
    assert F.eft_sum(big).dim() == 0
    assert launches.launches() == []


def test_statistics_on_the_library_path(launches):
    t = device_tensor([1.0, 2.0, 4.0, 8.0])  # squared deviations from 3.75 sum to 28.75
    assert F.eft_mean(t).tolist() == [3.75]
    assert F.eft_var(t).tolist() == [float(np.float32(28.75 / 3))]
    assert F.eft_var(t, unbiased=False).tolist() == [28.75 / 4]
    dot = F.eft_dot(device_tensor([[1.0], [2.0], [3.0]]), device_tensor([[1.0, 10.0, 100.0, 1000.0]]))
    assert dot.tolist() == [6666.0]
    with pytest.raises(RuntimeError):
        F.eft_dot(device_tensor([1.0, 2.0]), device_tensor([1.0, 2.0, 3.0]))
    one, empty = device_tensor([5.0]), device_tensor(torch.zeros(0))
    assert math.isnan(F.eft_var(one).item()) and F.eft_var(one, False).item() == 0.0
    assert math.isnan(F.eft_mean(empty).item())
    assert F.eft_var(empty).tolist() == [-0.0] and math.isnan(F.eft_var(empty, False).item())
    assert all(r.shape == (1,) for r in (F.eft_mean(t), F.eft_var(t), F.eft_var(one)))
    # eft_var reduces twice (mean, squares); the others once.
    launches.clear()
    F.eft_var(t)
    assert launches.kernels() == ["eft_reduce_sum_kernel"] * 2


def test_statistics_find_eft_sum_and_eft_mean_in_the_module_at_each_call(monkeypatch):
    summed = []

    def eft_sum(tensor):
        summed.append(plain(tensor).tolist())
        return plain(tensor).sum()

    monkeypatch.setattr(F, "eft_sum", eft_sum)
    t = device_tensor([1.0, 2.0, 6.0])  # mean 3, deviations -2, -1, 3
    assert F.eft_dot(t, t).item() == 41.0 and F.eft_mean(t).item() == 3.0
    assert F.eft_var(t).item() == 7.0
    assert summed == [[1.0, 4.0, 36.0], [1.0, 2.0, 6.0], [1.0, 2.0, 6.0], [4.0, 1.0, 9.0]]
    monkeypatch.setattr(F, "eft_mean", lambda tensor: torch.tensor(0.0))
    assert F.eft_var(t, False).item() == float(np.float32(41 / 3))


def test_matmul_on_the_library_path(launches):
    g = torch.Generator().manual_seed(7)
    a = device_tensor(torch.randn(3, 4, generator=g))
    b = device_tensor(torch.randn(4, 5, generator=g))
    c = F.eft_matmul(a, b)
    assert c.shape == (3, 5) and c.dtype == torch.float32 and c.device == a.device
    # Split products within 3u and Kahan's sum within 2u + O(K u^2) of sum |a b|,
    # plus the dropped last compensation: 8u covers it.
    error = (plain(c).double() - plain(a).double() @ plain(b).double()).abs()
    assert bool((error <= 8 * U * (plain(a).abs().double() @ plain(b).abs().double())).all())
    # Identity times B is B exactly; a transposed operand goes in as its copy.
    bt = device_tensor(torch.randn(5, 4, generator=g)).t()
    assert torch.equal(plain(F.eft_matmul(device_tensor(torch.eye(4)), bt)), plain(bt))
    assert torch.equal(plain(F.eft_matmul(bt.t(), device_tensor(torch.eye(4)))), plain(bt.t()))
    # K = 0: all zeros, written by the kernel.
    zeros = F.eft_matmul(device_tensor(torch.zeros(17, 0)), device_tensor(torch.zeros(0, 2)))
    assert torch.equal(plain(zeros), torch.zeros(17, 2))
    assert [(l.kernel, l.grid, l.block, l.status) for l in launches.launches()] == [
        ("eft_matmul_kernel", (1, 1, 1), (16, 16, 1), 0)] * 3 + [
        ("eft_matmul_kernel", (1, 2, 1), (16, 16, 1), 0)]


MATMUL_ERRORS = [
    # (desc, a, b, message)
    ("inner dimensions differ", torch.zeros(3, 4), torch.zeros(5, 6),
     "Matrix dimensions don't match: torch.Size([3, 4]) @ torch.Size([5, 6])"),
    ("vector and matrix", torch.zeros(4), torch.zeros(4, 2), "eft_matmul requires 2D tensors"),
    ("matrix and vector", torch.zeros(2, 4), torch.zeros(4), "eft_matmul requires 2D tensors"),
    ("batched", torch.zeros(1, 2, 4), torch.zeros(4, 2), "eft_matmul requires 2D tensors"),
]


@pytest.mark.parametrize("desc,a,b,message", MATMUL_ERRORS, ids=[e[0] for e in MATMUL_ERRORS])
def test_matmul_errors(desc, a, b, message, launches):
    with pytest.raises(ValueError) as error:
        F.eft_matmul(device_tensor(a), device_tensor(b))
    assert str(error.value) == message
    # The same operands on the CPU reach torch.mm and its own checks.
    with pytest.raises(RuntimeError):
        F.eft_matmul(a, b)
    assert launches.launches() == []


def test_matmul_path_choice(launches):
    a = device_tensor([[1.0, 2.0]])
    b64 = device_tensor([[1.0], [1.0]], torch.float64)
    with pytest.raises(RuntimeError):  # torch.mm's own handling of mixed dtypes
        F.eft_matmul(a, b64)
    assert torch.equal(plain(F.eft_matmul(a.double(), b64)), torch.tensor([[3.0]], dtype=torch.float64))
    # More rows than the grid's second dimension covers: torch.mm.
    tall = device_tensor([[2.0]]).expand(_support.MAX_MATMUL_ROWS + 1, 1)
    c = F.eft_matmul(tall, device_tensor([[3.0]]))
    assert c.shape == (tall.shape[0], 1) and bool((plain(c) == 6.0).all())
    assert launches.launches() == []


MATMUL_LIMITS = [
    # (desc, M, K, N, library path)
    ("largest M", 65535 * 16, 1, 1, True),
    ("M one past the grid", 65535 * 16 + 1, 1, 1, False),
    ("largest N", 1, 1, 2 ** 31 - 16, True),
    ("N whose grid overflows", 1, 1, 2 ** 31 - 15, False),
    ("largest K", 1, 2 ** 31 - 16, 1, True),
    ("K whose tile count overflows: no tile would run, C all zeros", 1, 2 ** 31 - 15, 1, False),
    ("A of 2^31 elements", 2 ** 16, 2 ** 15, 1, False),
    ("A just below", 2 ** 16, 2 ** 15 - 1, 1, True),
    ("B of 2^31 elements", 1, 2 ** 16, 2 ** 15, False),
    ("C of 2^31 elements", 2 ** 16, 1, 2 ** 15, False),
]


@pytest.mark.parametrize("desc,M,K,N,ready", MATMUL_LIMITS, ids=[m[0] for m in MATMUL_LIMITS])
def test_matmul_size_limits(desc, M, K, N, ready):
    # Zero-stride views: the shapes without the memory.
    a = device_tensor([[0.0]]).expand(M, K)
    b = device_tensor([[0.0]]).expand(K, N)
    assert _support.matmul_ready(a, b) == ready


SPLIT_RANGE = [
    # (desc, operand, entry, library path): the split's high half overflows
    # from 65520 in magnitude, and inf - inf turns the whole row or column NaN.
    ("1e5 in a", "a", 1e5, False),
    ("-1e5 in b", "b", -1e5, False),
    ("65520 in a", "a", 65520.0, False),
    ("inf in b", "b", math.inf, False),
    ("NaN in a: a NaN compares below nothing", "a", math.nan, False),
    ("the largest float32 below 65520", "a", float(np.nextafter(np.float32(65520), np.float32(0))), True),
]


@pytest.mark.parametrize("desc,operand,entry,library", SPLIT_RANGE, ids=[r[0] for r in SPLIT_RANGE])
def test_matmul_operands_beyond_the_split(desc, operand, entry, library, launches):
    a = torch.tensor([[1.0, 2.0], [3.0, 4.0], [0.5, 0.25]])
    b = torch.tensor([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0]])
    (a if operand == "a" else b)[0, 1] = entry
    c = F.eft_matmul(device_tensor(a), device_tensor(b))
    torch.testing.assert_close(plain(c), torch.mm(a, b), rtol=0, atol=0, equal_nan=True)
    assert launches.kernels() == ["eft_matmul_kernel"] * library


def _claiming(count):
    """A contiguous two-element device tensor whose numel() says ``count``."""
    kind = type("Claims%d" % count, (DeviceTensor,), {"numel": lambda self: count})
    return device_tensor([1.0, 2.0]).as_subclass(kind)


COUNT_LIMITS = [
    # (desc, count, library path): a count whose grid overflows would make the
    # launch fail unreported, leaving dst or the sum untouched.
    ("accumulation: largest count of one launch", "accumulate", 2 ** 31 - 256, True),
    ("accumulation: one more overflows the grid", "accumulate", 2 ** 31 - 255, False),
    ("sum: largest count of one launch", "sum", 2 ** 31 - 512, True),
    ("sum: one more overflows the grid", "sum", 2 ** 31 - 511, False),
]


@pytest.mark.parametrize("desc,function,count,ready", COUNT_LIMITS, ids=[c[0] for c in COUNT_LIMITS])
def test_count_limits(desc, function, count, ready, monkeypatch):
    if function == "sum":
        assert _support.summable(device_tensor([0.0]).expand(count)) == ready
        return
    # The claimed count would make the two-element buffers seem to overlap.
    monkeypatch.setattr(_support, "_overlap", lambda a, b: False)
    source = _support.accumulation_source(_claiming(count), _vector(), _vector(), "eft_accumulate")
    assert (source is not None) == ready


# ---------------------------------------------------------------------------
# Around every library call: status, CUDA streams, autograd
# ---------------------------------------------------------------------------

class RecordingLib:
    """The core library with every call of an export logged by name; with
    ``status``, an export returns it instead of running."""

    def __init__(self, lib, log, status=None):
        self.lib, self.log, self.status = lib, log, status

    def __getattr__(self, export):
        def call(*args):
            self.log.append(export)
            return getattr(self.lib, export)(*args) if self.status is None else self.status
        return call


LIBRARY_CALLS = [
    # (export, a call that reaches it)
    ("eft_accumulate", lambda: F.eft_accumulate(device_tensor([1.0, 2.0]), device_tensor([U, U]))),
    ("eft_accumulate_scaled",
     lambda: F.eft_accumulate_scaled(device_tensor([1.0, 2.0]), device_tensor([U, U]), 0.5)),
    ("eft_reduce_sum", lambda: F.eft_sum(device_tensor([1.0, 2.0]))),
    ("eft_matmul", lambda: F.eft_matmul(device_tensor([[1.0, 2.0]]), device_tensor([[3.0], [4.0]]))),
]


@pytest.mark.parametrize("export,call", LIBRARY_CALLS, ids=[c[0] for c in LIBRARY_CALLS])
def test_a_failed_launch_raises(export, call, core_lib, monkeypatch):
    log = []
    monkeypatch.setattr(F, "get_lib", lambda: RecordingLib(core_lib, log, status=700))
    with pytest.raises(RuntimeError, match="^%s failed with CUDA error 700$" % export):
        call()
    assert log == [export]


@pytest.mark.parametrize("export,call", LIBRARY_CALLS, ids=[c[0] for c in LIBRARY_CALLS])
def test_library_calls_are_ordered_against_a_side_stream(export, call, core_lib, monkeypatch):
    # The library launches on the default stream; PyTorch works on the side
    # stream: the launch must follow the side stream's work and precede its next.
    log = []
    side_stream(monkeypatch.setattr, log)
    monkeypatch.setattr(F, "get_lib", lambda: RecordingLib(core_lib, log))
    call()
    assert log == ["default waits for side", export, "side waits for default"]


ACCUMULATIONS = [
    # (desc, call with dst, src and comp, factor of src)
    ("eft_accumulate", lambda d, s, c: F.eft_accumulate(d, s, c), 1.0),
    ("eft_accumulate_scaled", lambda d, s, c: F.eft_accumulate_scaled(d, s, 0.5, c), 0.5),
]


@pytest.mark.parametrize("saved", ["dst", "comp"])
@pytest.mark.parametrize("desc,accumulate,factor", ACCUMULATIONS, ids=[a[0] for a in ACCUMULATIONS])
def test_library_writes_are_seen_by_autograd(desc, accumulate, factor, saved, launches):
    dst, comp = device_tensor([1.0, 2.0]), device_tensor([U, 0.0])
    # mul saves its other operand for the backward pass.
    loss = (device_param([3.0, 4.0]) * (dst if saved == "dst" else comp)).sum()
    versions = dst._version, comp._version
    accumulate(dst, device_tensor([U, U]), comp)
    assert (dst._version, comp._version) == (versions[0] + 1, versions[1] + 1)
    assert len(launches.launches()) == 1
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()


def test_write_marks_follow_the_tensor_object(core_lib):
    # A model cast replaces a parameter's data, not the object: the writes
    # the library makes afterwards still count for that object.
    dst = device_param([1.0, 2.0])
    with torch.no_grad():
        F.eft_accumulate(dst, device_tensor([U, U]))
        dst.data = device_tensor([5.0, 6.0])
        before = dst._version
        F.eft_accumulate(dst, device_tensor([U, U]))
    assert dst._version == before + 1
    assert torch.equal(dst.detach(), torch.tensor([5.0, 6.0]) + U)


def _accumulations(a, b):
    recorded = a * 2  # not a leaf: add_ is recorded
    F.eft_accumulate(recorded, a.sin())
    fresh = torch.zeros_like(b)  # requires no grad; what is added into it does
    F.eft_accumulate_scaled(fresh, b, 3.0)
    return (recorded * recorded).sum() + (fresh * fresh).sum()


GRADIENTS = [
    # (desc, loss of the 3x4 a and the 4x2 b)
    ("sum of a product", lambda a, b: F.eft_sum(F.eft_matmul(a, b)) * F.eft_sum(b)),
    ("dot, mean, variance", lambda a, b: F.eft_dot(a, a) + F.eft_mean(b) * F.eft_var(b, False)),
    ("accumulations", _accumulations),
]


@pytest.mark.parametrize("desc,loss", GRADIENTS, ids=[g[0] for g in GRADIENTS])
def test_gradients_as_on_the_pytorch_path(desc, loss, launches):
    def gradients(make):
        g = torch.Generator().manual_seed(5)
        a, b = make(torch.randn(3, 4, generator=g)), make(torch.randn(4, 2, generator=g))
        loss(a, b).sum().backward()
        return plain(a.grad), plain(b.grad)

    expected = gradients(lambda t: t.requires_grad_())  # CPU tensors: PyTorch throughout
    actual = gradients(device_param)
    assert all(bits_equal(x, y) for x, y in zip(actual, expected))
    assert launches.launches() == []


@pytest.mark.parametrize("desc,accumulate,factor", ACCUMULATIONS, ids=[a[0] for a in ACCUMULATIONS])
def test_leaf_requiring_grad_takes_the_library(desc, accumulate, factor, launches):
    # A leaf has no history to lose: in grad mode as under no_grad (as in an
    # optimizer step) the library updates it, and the write is counted.
    p = device_param([1.0, 2.0])
    loss = (p * p).sum()  # saves the leaf
    version = p._version
    accumulate(p, device_tensor([2.0, 2.0]), None)
    with torch.no_grad():
        accumulate(p, device_tensor([2.0, 2.0]), None)
    assert plain(p).tolist() == [1.0 + 4 * factor, 2.0 + 4 * factor] and len(launches.launches()) == 2
    assert p._version == version + 2 and p.grad is None
    with pytest.raises(RuntimeError, match="modified by an inplace operation"):
        loss.backward()
    # A source that requires grad would lose its gradient: PyTorch's add_,
    # which refuses the leaf.
    with pytest.raises(RuntimeError, match="a leaf Variable that requires grad is being used in an in-place"):
        accumulate(p, device_param([2.0, 2.0]), None)
    assert len(launches.launches()) == 2


# ---------------------------------------------------------------------------
# PyTorch paths: no library
# ---------------------------------------------------------------------------

def _mats():
    g = torch.Generator().manual_seed(3)
    return device_tensor(torch.randn(4, 3, generator=g)), device_tensor(torch.randn(3, 2, generator=g))


def _var(t):
    diff = t - t.sum() / t.numel()
    return (diff * diff).sum() / (t.numel() - 1)


FALLBACKS = [
    # (desc, call, PyTorch's result)
    ("sum", lambda: F.eft_sum(device_tensor(torch.arange(5.0) / 3)), lambda: (torch.arange(5.0) / 3).sum()),
    ("sum of an empty tensor", lambda: F.eft_sum(device_tensor(torch.zeros(0))), lambda: torch.zeros(()).sum()),
    ("dot", lambda: F.eft_dot(device_tensor([1.0, 2.0]), device_tensor([3.0, 0.1])),
     lambda: (torch.tensor([1.0, 2.0]) * torch.tensor([3.0, 0.1])).sum()),
    ("mean", lambda: F.eft_mean(device_tensor([0.1, 0.2, 0.4])), lambda: torch.tensor([0.1, 0.2, 0.4]).sum() / 3),
    ("var", lambda: F.eft_var(device_tensor([0.1, 0.2, 0.4])), lambda: _var(torch.tensor([0.1, 0.2, 0.4]))),
    ("matmul", lambda: F.eft_matmul(*_mats()), lambda: torch.mm(*map(plain, _mats()))),
]


@pytest.mark.parametrize("desc,call,expected", FALLBACKS, ids=[f[0] for f in FALLBACKS])
def test_fallbacks_return_what_pytorch_returns(desc, call, expected, no_core_lib):
    result, reference = plain(call()), expected()
    assert result.shape == reference.shape and result.dtype == reference.dtype
    assert bits_equal(result, reference)


def test_accumulate_fallbacks(no_core_lib):
    dst = device_tensor([1.0, 2.0])
    comp = F.eft_accumulate(dst, device_tensor([U, 0.5]))
    assert plain(dst).tolist() == [1.0, 2.5] and type(comp) is DeviceTensor
    assert torch.equal(plain(comp), torch.zeros(2))
    carried = device_tensor([U, 0.0])
    assert F.eft_accumulate_scaled(dst, device_tensor([1.0, 1.0]), 3, carried) is carried
    assert plain(dst).tolist() == [4.0, 5.5] and plain(carried).tolist() == [U, 0.0]
    # No library: no 2-D test either, torch.mm's own error.
    with pytest.raises(RuntimeError):
        F.eft_matmul(device_tensor(torch.zeros(4)), device_tensor(torch.zeros(4, 2)))
