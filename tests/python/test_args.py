"""The argument conventions shared by the Python modules, on small functions."""

import collections

import pytest

from orvanta.torch._args import conventions


@conventions
def scaled(dst, src, scale: "float", comp=None):
    return dst, src, scale, comp


@conventions
def flags(x, unbiased: bool = True, lr: float = 0.001, betas: tuple = (0.9, 0.999)):
    return x, unbiased, lr, betas


@conventions
def single(tensor):
    return tensor


@conventions
def adam_like(params, betas: tuple = (0.9, 0.999), weight_decay: float = 0.0):
    return params, betas, weight_decay


class Index:
    def __index__(self):
        return 7


class Real:
    def __float__(self):
        return 2.5


Pair = collections.namedtuple("Pair", "a b")


class Exploding:
    def __bool__(self):
        raise ZeroDivisionError("truth test")


CONVERSIONS = [
    # (desc, call, expected result)
    ("int becomes a double", lambda: scaled(1, 2, 3), (1, 2, 3.0, None)),
    ("float taken unchanged", lambda: scaled(1, 2, 0.1), (1, 2, 0.1, None)),
    ("__index__ object converted", lambda: scaled(1, 2, Index()), (1, 2, 7.0, None)),
    ("__float__ object converted", lambda: scaled(1, 2, Real()), (1, 2, 2.5, None)),
    ("bool is an int", lambda: scaled(1, 2, True), (1, 2, 1.0, None)),
    ("keywords in any order", lambda: scaled(comp=4, scale=3, src=2, dst=1), (1, 2, 3.0, 4)),
    ("truth value of a flag", lambda: flags(0, "yes"), (0, True, 0.001, (0.9, 0.999))),
    ("None is false", lambda: flags(0, None), (0, False, 0.001, (0.9, 0.999))),
    ("defaults unchanged", lambda: flags(0), (0, True, 0.001, (0.9, 0.999))),
]


@pytest.mark.parametrize("desc,call,expected", CONVERSIONS, ids=[c[0] for c in CONVERSIONS])
def test_conversions(desc, call, expected):
    result = call()
    assert result == expected
    assert [type(v) for v in result] == [type(v) for v in expected]


ERRORS = [
    # (desc, call, exception, message pattern)
    ("string refused, not parsed", lambda: scaled(1, 2, "3"), TypeError, r"scale.*real number.*str"),
    ("bytes refused", lambda: scaled(1, 2, b"3"), TypeError, r"scale.*bytes"),
    ("None refused as float", lambda: scaled(1, 2, None), TypeError, r"scale.*NoneType"),
    ("huge int overflows", lambda: scaled(1, 2, 10 ** 400), OverflowError, r""),
    ("list as tuple", lambda: flags(0, betas=[0.9, 0.999]), TypeError,
     r"'betas'.*expected tuple, got list"),
    ("None as tuple", lambda: flags(0, betas=None), TypeError, r"'betas'.*expected tuple, got NoneType"),
    ("named tuple as tuple", lambda: flags(0, betas=Pair(0.9, 0.999)), TypeError,
     r"'betas'.*expected tuple, got Pair"),
    ("first failure wins: float before tuple", lambda: flags(0, lr="x", betas=[1]), TypeError, r"'lr'"),
    ("a float after the tuple is still converted before the tuple test",
     lambda: adam_like(0, [0.9, 0.999], "x"), TypeError, r"'weight_decay'"),
    ("truth test error propagates", lambda: flags(0, Exploding()), ZeroDivisionError, r"truth test"),
    ("too many positionals", lambda: single(1, 2), TypeError,
     r"^single\(\) takes exactly 1 positional argument \(2 given\)$"),
    ("too few positionals", lambda: single(), TypeError,
     r"^single\(\) takes exactly 1 positional argument \(0 given\)$"),
    ("too many with defaults", lambda: scaled(1, 2, 3, 4, 5), TypeError,
     r"^scaled\(\) takes at most 4 positional arguments \(5 given\)$"),
    ("too few with defaults", lambda: scaled(1, 2), TypeError,
     r"^scaled\(\) takes at least 3 positional arguments \(2 given\)$"),
    ("missing after keywords", lambda: scaled(1, scale=3), TypeError,
     r"^scaled\(\) takes at least 3 positional arguments \(1 given\)$"),
    ("unknown keyword", lambda: scaled(1, 2, 3, bogus=1), TypeError,
     r"^scaled\(\) got an unexpected keyword argument 'bogus'$"),
    ("value given twice", lambda: scaled(1, 2, 3, src=2), TypeError,
     r"^scaled\(\) got multiple values for keyword argument 'src'$"),
    ("keyword not a string", lambda: scaled(1, 2, 3, **{1: 2}), TypeError, r"keywords must be strings"),
]


@pytest.mark.parametrize("desc,call,error,pattern", ERRORS, ids=[e[0] for e in ERRORS])
def test_errors(desc, call, error, pattern):
    with pytest.raises(error, match=pattern):
        call()


def test_wrapper_keeps_the_signature_and_annotations():
    assert scaled.__name__ == "scaled"
    assert scaled.__annotations__ == {"scale": "float"}
    assert list(scaled.__wrapped__.__code__.co_varnames[:4]) == ["dst", "src", "scale", "comp"]


def test_float_defaults_must_be_doubles():
    with pytest.raises(TypeError, match="default of float parameter 'lr'"):
        @conventions
        def bad(lr: float = 0):
            return lr


def test_keyword_only_parameters_refused():
    with pytest.raises(TypeError, match="positional-or-keyword"):
        @conventions
        def bad(a, *, b):
            return a
