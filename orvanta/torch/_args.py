"""Argument conventions shared by the public functions and constructors.

``conventions`` wraps a function whose parameters are all positional-or-keyword
and enforces, before the body runs:

* arity: too many or too few arguments, an unknown keyword or a value given
  twice raise ``TypeError`` (nothing has run yet);
* parameters annotated ``float`` become a double (a Python float is taken as
  it is; ints and objects with ``__float__`` or ``__index__`` are converted;
  strings are refused, never parsed);
* parameters annotated ``bool`` become ``True``/``False`` by truth value;
* parameters annotated ``tuple`` must be exactly a built-in tuple.

Conversions run in parameter order, floats and bools first and the tuple test
after them, so the first failure is the one reported.  Annotations may be the
types themselves or their names as strings.
"""

import functools
import inspect

__all__ = ["conventions"]

_MISSING = object()


def _to_double(value, func_name, param):
    if type(value) is float:
        return value
    if isinstance(value, float):
        return float.__float__(value)
    kind = type(value)
    # float() would parse strings and buffers; only numbers are accepted.
    if hasattr(kind, "__float__") or hasattr(kind, "__index__"):
        return float(value)
    raise TypeError("%s() argument '%s' must be a real number, not %s"
                    % (func_name, param, kind.__name__))


def _to_flag(value, func_name, param):
    return True if value else False


_CONVERTERS = {"float": _to_double, "bool": _to_flag}
_KINDS = {float: "float", bool: "bool", tuple: "tuple",
          "float": "float", "bool": "bool", "tuple": "tuple"}


def _plural(count):
    return "" if count == 1 else "s"


def conventions(func):
    """Wrap ``func`` so that its arguments follow the module conventions."""
    signature = inspect.signature(func)
    names = []
    defaults = []
    for param in signature.parameters.values():
        if param.kind is not inspect.Parameter.POSITIONAL_OR_KEYWORD:
            raise TypeError("%s: parameter '%s' must be positional-or-keyword"
                            % (func.__qualname__, param.name))
        names.append(param.name)
        defaults.append(_MISSING if param.default is inspect.Parameter.empty
                        else param.default)

    annotations = getattr(func, "__annotations__", {})
    kinds = [_KINDS.get(annotations.get(name)) for name in names]
    for name, kind, default in zip(names, kinds, defaults):
        if kind == "float" and default is not _MISSING and type(default) is not float:
            raise TypeError("%s: default of float parameter '%s' must be a float"
                            % (func.__qualname__, name))

    conversions = [(i, _CONVERTERS[kind], names[i])
                   for i, kind in enumerate(kinds) if kind in _CONVERTERS]
    tuple_checks = [(i, names[i]) for i, kind in enumerate(kinds) if kind == "tuple"]

    index = {name: i for i, name in enumerate(names)}
    count = len(names)
    required = sum(1 for d in defaults if d is _MISSING)
    exact = required == count
    func_name = func.__name__

    def arity_error(bound, given, too_many):
        return TypeError("%s() takes %s %d positional argument%s (%d given)"
                         % (func_name, "exactly" if exact else
                            ("at most" if too_many else "at least"),
                            bound, _plural(bound), given))

    @functools.wraps(func)
    def wrapper(*args, **kwargs):
        given = len(args)
        if given > count:
            raise arity_error(count, given, True)
        values = list(args)
        if given < count or kwargs:
            values.extend([_MISSING] * (count - given))
            for key, value in kwargs.items():
                i = index.get(key)
                if i is None:
                    raise TypeError("%s() got an unexpected keyword argument '%s'"
                                    % (func_name, key))
                if i < given:
                    raise TypeError("%s() got multiple values for keyword argument '%s'"
                                    % (func_name, key))
                values[i] = value
            for i in range(given, count):
                if values[i] is _MISSING:
                    if defaults[i] is _MISSING:
                        raise arity_error(required, i, False)
                    values[i] = defaults[i]
        for i, convert, name in conversions:
            values[i] = convert(values[i], func_name, name)
        for i, name in tuple_checks:
            if type(values[i]) is not tuple:
                raise TypeError("Argument '%s' has incorrect type (expected tuple, got %s)"
                                % (name, type(values[i]).__name__))
        return func(*values)

    return wrapper
