"""The optimizer classes as the tests drive them: one row a class, in the
manner of PyTorch's OptimizerInfo, each row saying why it is there.

A row holds what differs between the classes: the defaults a construction
keeps, how its library is bound and which attribute says so, the library
call it makes, the state it leaves, its memory report, and the constructor
inputs it refuses, each paired with the exact message.  The tests of
constructors, paths, library calls and compressed state iterate over these
rows instead of naming the classes again.
"""

from collections import namedtuple

import torch

from orvanta.torch import optim, optim_v2, utils

from .harness import bind_core_clients

NAN = float("nan")

OptimizerInfo = namedtuple("OptimizerInfo", [
    "cls",
    "why",             # why the class has a row
    "defaults",        # the defaults a construction without arguments keeps, in order
    "positional",      # every argument after params by position, and the defaults they give
    "library_args",    # keyword arguments that keep the library path, each scalar off its default
    "gate",            # the attribute that is true while the library path is open
    "bind",            # bind(set_attribute, lib): new optimizers bind lib (None: no library)
    "exports",         # the library functions it calls: core (step,); compressed (create, step, destroy)
    "call",            # core library: (buffers in order, c_float scalars, c_int scalars) of the step call
    "create_flags",    # compressed: the int arguments of create after the count, by default
    "status_read",     # whether a non-zero status of the step call raises
    "state",           # state keys of a parameter after a library step
    "report",          # (compressed key, bytes per parameter, extra keys) of memory_savings()
    "errors",          # (desc, keyword arguments, exact ValueError text), refused before the base constructor
    "accepted",        # (desc, keyword arguments, the defaults that change), kept as converted
])


def _bind_core(set_attribute, lib):
    bind_core_clients(set_attribute, lib is not None, lambda: lib)


def _bind(module, loader):
    def bind(set_attribute, lib):
        set_attribute(module, loader, lambda: lib)
    return bind


SGD_ERRORS = [
    ("negative lr, an int shown as a float", dict(lr=-1), "Invalid learning rate: -1.0"),
    ("negative momentum", dict(momentum=-0.1), "Invalid momentum value: -0.1"),
    ("negative weight decay", dict(weight_decay=-1e-4), "Invalid weight_decay value: -0.0001"),
    ("lr checked before momentum", dict(lr=-1, momentum=-1), "Invalid learning rate: -1.0"),
    ("Nesterov without momentum", dict(nesterov=True),
     "Nesterov momentum requires a momentum and zero dampening"),
    ("Nesterov with dampening", dict(momentum=0.9, dampening=0.1, nesterov=True),
     "Nesterov momentum requires a momentum and zero dampening"),
    ("Nesterov with NaN dampening", dict(momentum=0.9, dampening=NAN, nesterov=1),
     "Nesterov momentum requires a momentum and zero dampening"),
]


class Index:
    def __index__(self):
        return 2


SGD_ACCEPTED = [
    ("int lr stored as a float", dict(lr=1), dict(lr=1.0)),
    ("__index__ object and a string flag", dict(momentum=Index(), nesterov="yes"),
     dict(momentum=2.0, nesterov=True)),
    ("negative dampening", dict(momentum=0.5, dampening=-3), dict(momentum=0.5, dampening=-3.0)),
    ("NaN momentum passes the Nesterov test", dict(momentum=NAN, nesterov=True),
     dict(momentum=NAN, nesterov=True)),
    ("a tensor scalar converts", dict(lr=torch.tensor(0.5)), dict(lr=0.5)),
]

# The checks of every Adam constructor, in their order: lr, eps, betas, then
# weight_decay where it is checked.
ADAM_ERRORS = [
    ("negative lr, an int shown as a float", dict(lr=-1), "Invalid learning rate: -1.0"),
    ("negative eps", dict(eps=-1e-9), "Invalid epsilon value: -1e-09"),
    ("a single beta", dict(betas=(0.9,)), "Invalid betas: expected (beta1, beta2), got (0.9,)"),
    ("beta1 of int 1 shown as given", dict(betas=(1, 0.5)), "Invalid beta parameter at index 0: 1"),
    ("beta2 of 1.0", dict(betas=(0.9, 1.0)), "Invalid beta parameter at index 1: 1.0"),
    ("negative beta1", dict(betas=(-0.1, 0.9)), "Invalid beta parameter at index 0: -0.1"),
    ("negative beta2", dict(betas=(0.9, -0.5)), "Invalid beta parameter at index 1: -0.5"),
    ("NaN beta1 refused", dict(betas=(NAN, 0.999)), "Invalid beta parameter at index 0: nan"),
    ("NaN beta2 refused", dict(betas=(0.9, NAN)), "Invalid beta parameter at index 1: nan"),
    ("lr checked before betas", dict(lr=-2.0, betas=(5, 5)), "Invalid learning rate: -2.0"),
    ("eps checked before betas", dict(eps=-1.0, betas=(2.0, 0.9)), "Invalid epsilon value: -1.0"),
]
WEIGHT_DECAY_ERRORS = [
    ("negative weight decay", dict(weight_decay=-0.5), "Invalid weight_decay value: -0.5"),
    ("betas checked before weight decay", dict(betas=(0.9, 1.0), weight_decay=-1),
     "Invalid beta parameter at index 1: 1.0"),
]

ADAM_ACCEPTED = [
    ("NaN lr, eps and weight decay pass every check", dict(lr=NAN, eps=NAN, weight_decay=NAN),
     dict(lr=NAN, eps=NAN, weight_decay=NAN)),
    ("betas of 0", dict(betas=(0, 0.0)), dict(betas=(0, 0.0))),
    ("three betas pass the constructor", dict(betas=(0.5, 0.6, 7)), dict(betas=(0.5, 0.6, 7))),
    ("int arguments stored as floats", dict(lr=1, eps=0, weight_decay=0),
     dict(lr=1.0, eps=0.0, weight_decay=0.0)),
]

BETAS = (0.5, 0.75)
ADAM_DEFAULTS = dict(lr=0.001, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0)
ADAM_BUFFERS = ["param", "weight_comp", "grad", "exp_avg", "exp_avg_sq", "exp_avg_comp", "exp_avg_sq_comp"]
ADAM_STATE = ["step", "exp_avg", "exp_avg_sq", "weight_comp", "exp_avg_comp", "exp_avg_sq_comp"]
COMPRESSED_ARGS = dict(lr=0.5, betas=(0.8, 0.9), eps=1e-6, weight_decay=0.25)
ADAM_CALL = (ADAM_BUFFERS, ["lr", "beta1", "beta2", "eps", "weight_decay"], ["step", "n"])

SGD = OptimizerInfo(
    optim.SGD, "SGD: eft_sgd_step of the core library without momentum; the PyTorch update with it",
    defaults=dict(lr=0.001, momentum=0.0, dampening=0.0, weight_decay=0.0, nesterov=False),
    positional=((0.1, 0.9, 0.0, 0.01, True), dict(lr=0.1, momentum=0.9, dampening=0.0, weight_decay=0.01,
                                                   nesterov=True)),
    library_args=dict(lr=0.01, weight_decay=0.25),
    gate="_use_eft", bind=_bind_core, exports=("eft_sgd_step",),
    call=(["param", "weight_comp", "grad"], ["lr", "weight_decay"], ["n"]),
    create_flags=None, status_read=True, state=["weight_comp"], report=None,
    errors=SGD_ERRORS, accepted=SGD_ACCEPTED)

ADAM = OptimizerInfo(
    optim.Adam, "Adam: eft_adam_step of the core library, the weight decayed directly; "
                "AMSGrad and the PyTorch path add the L2 term",
    defaults=dict(ADAM_DEFAULTS, amsgrad=False),
    positional=((0.1, BETAS, 1e-6, 0.01, True), dict(lr=0.1, betas=BETAS, eps=1e-6, weight_decay=0.01,
                                                      amsgrad=True)),
    library_args=dict(lr=0.01, betas=(0.8, 0.95), eps=1e-6, weight_decay=0.25),
    gate="_use_eft", bind=_bind_core, exports=("eft_adam_step",), call=ADAM_CALL,
    create_flags=None, status_read=True, state=ADAM_STATE, report=None,
    errors=ADAM_ERRORS + WEIGHT_DECAY_ERRORS,
    accepted=ADAM_ACCEPTED + [("truthy amsgrad stored as True", dict(amsgrad=[1]), dict(amsgrad=True))])

ADAMW = OptimizerInfo(
    optim.AdamW, "AdamW: Adam's library call with its own default decay; decoupled decay on the PyTorch path",
    defaults=dict(ADAM_DEFAULTS, weight_decay=0.01, amsgrad=False),
    positional=((0.1, BETAS, 1e-6, 0.02, False), dict(lr=0.1, betas=BETAS, eps=1e-6, weight_decay=0.02,
                                                       amsgrad=False)),
    # Its default decay reaches the library.
    library_args=dict(lr=0.5, betas=(0.5, 0.75)),
    gate="_use_eft", bind=_bind_core, exports=("eft_adam_step",), call=ADAM_CALL,
    create_flags=None, status_read=True, state=ADAM_STATE, report=None,
    errors=ADAM_ERRORS + WEIGHT_DECAY_ERRORS,
    accepted=ADAM_ACCEPTED + [("falsy amsgrad stored as False", dict(amsgrad=0), dict(amsgrad=False))])

COMPACT_ADAM = OptimizerInfo(
    optim.CompactAdam, "CompactAdam: handles of the core library when it has compact_adam_*, "
                       "with the error-feedback switch as the create flag; the step's result is no status",
    defaults=ADAM_DEFAULTS,
    positional=((1, BETAS, 0, 0, []), dict(lr=1.0, betas=BETAS, eps=0.0, weight_decay=0.0)),
    library_args=COMPRESSED_ARGS,
    gate="_use_compact", bind=_bind(utils, "get_lib"),
    exports=("compact_adam_create", "compact_adam_step", "compact_adam_destroy"), call=None,
    create_flags=(1,), status_read=False, state=[], report=("compact_bytes", 10.75, {}),
    errors=ADAM_ERRORS + WEIGHT_DECAY_ERRORS, accepted=ADAM_ACCEPTED)

COMPACT_EFT_ADAM = OptimizerInfo(
    optim.CompactEFTAdam, "CompactEFTAdam: handles of the outside compact EFT library, found beside the "
                          "core; the step's result is no status",
    defaults=ADAM_DEFAULTS,
    positional=((1, BETAS, 0, 0), dict(lr=1.0, betas=BETAS, eps=0.0, weight_decay=0.0)),
    library_args=COMPRESSED_ARGS,
    gate="_use_compact_eft", bind=_bind(utils, "_load_compact_eft_lib"),
    exports=("compact_eft_adam_create", "compact_eft_adam_step", "compact_eft_adam_destroy"), call=None,
    create_flags=(), status_read=False, state=[], report=("compact_eft_bytes", 13.25, {}),
    errors=ADAM_ERRORS + WEIGHT_DECAY_ERRORS, accepted=ADAM_ACCEPTED)

COMPACT_EFT_ADAM_V2 = OptimizerInfo(
    optim_v2.CompactEFTAdamV2, "CompactEFTAdamV2: handles of liborvanta_v2, whose step returns a CUDA "
                               "status; a negative weight decay is not refused",
    defaults=ADAM_DEFAULTS,
    positional=((1, BETAS, 0, -1), dict(lr=1.0, betas=BETAS, eps=0.0, weight_decay=-1.0)),
    library_args=COMPRESSED_ARGS,
    gate="_use_v2", bind=_bind(optim_v2, "_load_v2_lib"),
    exports=("compact_eft_adam_v2_create", "compact_eft_adam_v2_step", "compact_eft_adam_v2_destroy"),
    call=None, create_flags=(), status_read=True, state=[],
    report=("v2_bytes", 7.25, {"precision": "6000x EFT (100% retained)"}),
    errors=ADAM_ERRORS,
    accepted=ADAM_ACCEPTED + [("negative weight decay kept", dict(weight_decay=-0.1), dict(weight_decay=-0.1))])

CORE = [SGD, ADAM, ADAMW]
COMPRESSED = [COMPACT_ADAM, COMPACT_EFT_ADAM, COMPACT_EFT_ADAM_V2]
OPTIMIZERS = CORE + COMPRESSED

# The state SGD makes at construction when it has a momentum (either path).
SGD_MOMENTUM_STATE = SGD.state + ["momentum_buffer", "momentum_comp"]
# The state a compressed optimizer's PyTorch path keeps per parameter.
FALLBACK_STATE = ["step", "exp_avg", "exp_avg_sq"]


def ids(infos):
    return [info.cls.__name__ for info in infos]
