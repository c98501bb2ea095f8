"""orvanta.torch.optim_v2: _load_v2_lib's search, and CompactEFTAdamV2 end to
end on the CPU build of liborvanta_v2.

The loader is tested on a temporary copy of the package tree
(proving.harness.PackageCopy): the CPU build is copied into the copy's search
locations, never into the source tree's (orvanta/lib/, build/, ../build/),
which only CUDA builds may occupy.
"""

import copy
import ctypes
import gc
import grp
import math
import ntpath
import os
import posixpath
import pwd
import subprocess
import types
import warnings

import pytest
import torch

from proving.harness import (CPU_DIR, OTHER_USER, PackageCopy, device_param, fixture_library, give,
                             load_cpu_library, made_at, set_acl, set_grad, share_with_group, switchable_param,
                             unnamed_group)
from orvanta.torch import optim_v2

LIB_NAME = "liborvanta_v2.so"
WARNING = "Warning: Orvanta v2 CUDA library not found, using fallback\n"


# --- _load_v2_lib: file name and candidates -------------------------------------------------

class RecordingPath:
    """os.path of one platform whose exists() records the paths asked and finds nothing."""

    def __init__(self, flavour):
        self.flavour = flavour
        self.asked = []

    def __getattr__(self, name):
        return getattr(self.flavour, name)

    def exists(self, path):
        self.asked.append(path)
        return False


POSIX_FILE = "/srv/env/../site/orvanta/torch/optim_v2.py"
NT_FILE = "D:\\env\\..\\site\\orvanta\\torch\\optim_v2.py"
PLATFORMS = [
    # (desc, os.name, path flavour, the module's __file__, the candidates in order);
    # the directory of __file__ is taken as it is, its ".." included.
    ("Linux", "posix", posixpath, POSIX_FILE,
     ["/srv/env/../site/orvanta/torch/../lib/liborvanta_v2.so",
      "/srv/env/../site/orvanta/torch/../../build/liborvanta_v2.so",
      "/srv/env/../site/orvanta/torch/../../../build/liborvanta_v2.so",
      "/content/orvanta/build/liborvanta_v2.so"]),
    ("Windows: the C: build directory is absolute", "nt", ntpath, NT_FILE,
     ["D:\\env\\..\\site\\orvanta\\torch\\..\\lib\\orvanta_v2.dll",
      "D:\\env\\..\\site\\orvanta\\torch\\..\\..\\build\\orvanta_v2.dll",
      "D:\\env\\..\\site\\orvanta\\torch\\..\\..\\..\\build\\orvanta_v2.dll",
      "C:\\Orvanta\\build\\orvanta_v2.dll",
      "/content/orvanta/build/orvanta_v2.dll"]),
    ("any other os.name uses the Linux name", "java", posixpath, POSIX_FILE,
     ["/srv/env/../site/orvanta/torch/../lib/liborvanta_v2.so",
      "/srv/env/../site/orvanta/torch/../../build/liborvanta_v2.so",
      "/srv/env/../site/orvanta/torch/../../../build/liborvanta_v2.so",
      "/content/orvanta/build/liborvanta_v2.so"]),
]


@pytest.mark.parametrize("desc,name,flavour,module_file,expected", PLATFORMS, ids=[p[0] for p in PLATFORMS])
def test_candidates_in_order(desc, name, flavour, module_file, expected, monkeypatch, capfd):
    path = RecordingPath(flavour)
    monkeypatch.setattr(optim_v2, "os", types.SimpleNamespace(name=name, path=path))
    monkeypatch.setattr(optim_v2, "__file__", module_file)
    assert optim_v2._load_v2_lib() is None
    assert path.asked == expected
    # Nothing is taken from the current directory: every candidate is absolute.
    assert all(flavour.isabs(p) and flavour.splitdrive(p)[0] in ("", "C:", "D:") for p in path.asked)
    assert capfd.readouterr() == ("", "")


# --- _load_v2_lib: search over a temporary copy of the package tree ------------------------

@pytest.fixture(scope="session")
def v2_cpu_build():
    load_cpu_library(LIB_NAME)  # skips, or fails in CI, when it is not built
    return os.path.join(CPU_DIR, LIB_NAME)


@pytest.fixture(scope="session")
def without_destroy():
    """A library with the create and step functions but no destroy."""
    return fixture_library("libv2_without_destroy.so")


SEARCHES = [
    # (desc, {location: what is placed there}, the location whose library is returned)
    ("nothing anywhere", {}, None),
    ("the package's lib directory", {"lib": "v2"}, "lib"),
    ("a file that fails to load is skipped", {"lib": "text", "build": "v2"}, "build"),
    ("a directory is skipped", {"lib": "directory", "outer_build": "v2"}, "outer_build"),
    ("a library without destroy is skipped", {"lib": "without_destroy", "build": "v2"}, "build"),
    ("the earlier of two valid libraries", {"build": "v2", "outer_build": "v2"}, "build"),
    ("only bad candidates", {"lib": "text", "build": "without_destroy"}, None),
]


@pytest.mark.parametrize("desc,placed,found", SEARCHES, ids=[s[0] for s in SEARCHES])
def test_search(desc, placed, found, closed_tmp_path, v2_cpu_build, without_destroy, capfd):
    # In a tree no other user can write, where every candidate may be loaded.
    copy = PackageCopy(closed_tmp_path)
    sources = {"v2": v2_cpu_build, "without_destroy": without_destroy}
    for where, what in placed.items():
        copy.place(where, sources.get(what, what))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # nothing is refused
        lib = copy.import_module("orvanta.torch.optim_v2")._load_v2_lib()
    if found is None:
        assert lib is None
    else:
        assert isinstance(lib, ctypes.CDLL) and lib._name == os.path.realpath(copy.paths[found])
        assert lib.compact_eft_adam_v2_create.restype is ctypes.c_void_p
        assert lib.compact_eft_adam_v2_step.argtypes == [ctypes.c_void_p] * 3 + [ctypes.c_float] * 4 + [ctypes.c_int]
        assert lib.compact_eft_adam_v2_destroy.restype is None
    assert capfd.readouterr() == ("", "")


# --- CompactEFTAdamV2 on the CPU build ------------------------------------------------------

@pytest.fixture
def v2(tmp_path, v2_cpu_build, cpu_cuda):
    """optim_v2 of a package copy whose orvanta/lib/ holds the CPU build."""
    copy = PackageCopy(tmp_path)
    copy.place("lib", v2_cpu_build)
    return copy.import_module("orvanta.torch.optim_v2")


def plain(t):
    return t.detach().as_subclass(torch.Tensor).clone()


def test_two_loads_give_two_library_objects(v2):
    first, second = v2._load_v2_lib(), v2._load_v2_lib()
    assert first is not None and second is not None and first is not second


def test_bound_library_prints_nothing(v2, capfd):
    opt = v2.CompactEFTAdamV2([device_param([1.0])])
    assert opt._use_v2 is True and opt._lib._name.endswith(LIB_NAME)
    assert capfd.readouterr() == ("", "")


# Four blocks of 16 and a partial one.
START = torch.linspace(-2.0, 3.0, 67)
GRADS = [torch.sin(torch.arange(67.0) * (k + 1)) for k in range(3)]


def test_first_step_seeds_from_the_parameter_and_later_steps_overwrite_it(v2, cpu_cuda):
    p, twin = device_param(START), device_param(START)
    opt = v2.CompactEFTAdamV2([p], lr=0.01)
    other = v2.CompactEFTAdamV2([twin], lr=0.01)
    assert cpu_cuda.allocations() == []  # nothing native before the first step

    set_grad(p, GRADS[0])
    cpu_cuda.clear()
    opt.step()
    assert cpu_cuda.kernels() == ["compact_eft_v2_init_kernel", "compact_eft_adam_v2_kernel"]
    # Seeded from the parameter: one Adam step of at most about lr away from it.
    assert (plain(p) - START).abs().max() < 0.02
    assert not torch.equal(plain(p), START)

    set_grad(twin, GRADS[0])
    other.step()
    assert torch.equal(plain(p), plain(twin))
    for grad in GRADS[1:]:
        p.data.fill_(1e6)  # e.g. weights loaded into the model between steps
        set_grad(p, grad)
        set_grad(twin, grad)
        cpu_cuda.clear()
        opt.step()
        other.step()
        assert cpu_cuda.kernels() == ["compact_eft_adam_v2_kernel"] * 2
        assert torch.equal(plain(p), plain(twin))
    assert not opt.state[p]  # no PyTorch state for a native parameter


def test_step_number_is_the_optimizer_count(v2, cpu_cuda):
    """A parameter whose first gradient arrives at call 3 passes step number 3."""
    early, late = device_param(START), device_param(START)
    opt = v2.CompactEFTAdamV2([early, late], lr=0.01, betas=(0.5, 0.75))
    opt.step()
    assert opt._step_count == 1 and opt._handles == {}  # counted without gradients
    set_grad(early, GRADS[0])
    opt.step()
    set_grad(late, GRADS[1])
    opt.step()
    assert opt._step_count == 3

    # The same seed and gradient through the library directly, at step 3 and at step 1.
    lib = v2._load_v2_lib()
    results = {}
    for number in (3, 1):
        handle = lib.compact_eft_adam_v2_create(START.numel())
        x = START.clone()
        lib.compact_eft_adam_v2_step(handle, x.data_ptr(), GRADS[1].data_ptr(), ctypes.c_float(0.01),
                                     ctypes.c_float(0.5), ctypes.c_float(0.75), ctypes.c_float(1e-8),
                                     number)
        lib.compact_eft_adam_v2_destroy(handle)
        results[number] = x
    assert torch.equal(plain(late), results[3])
    assert not torch.equal(results[3], results[1])


@pytest.mark.parametrize("made_after", [0, 2], ids=["scheduler made first", "made after two steps"])
def test_a_constant_rate_scheduler_changes_no_weight(v2, cpu_cuda, made_after):
    """A scheduler writes _step_count; the library's bias corrections do not follow it."""
    p, twin = device_param(START), device_param(START)
    opt = v2.CompactEFTAdamV2([p], lr=0.01)
    reference = v2.CompactEFTAdamV2([twin], lr=0.01)
    for k, grad in enumerate(GRADS * 2):
        if k == made_after:
            scheduler = torch.optim.lr_scheduler.LambdaLR(opt, lambda epoch: 1.0)
        set_grad(p, grad)
        set_grad(twin, grad)
        opt.step()
        reference.step()
        if k >= made_after:
            scheduler.step()
        assert torch.equal(plain(p), plain(twin)), k
    assert opt._step_count == reference._step_count == 6


def test_parameter_first_seen_on_the_cpu_stays_on_pytorch(v2, cpu_cuda):
    p = switchable_param(START, on_device=False)
    twin = torch.nn.Parameter(START.clone())
    opt = v2.CompactEFTAdamV2([p], lr=0.01, weight_decay=0.1)
    reference = torch.optim.Adam([twin], lr=0.01, weight_decay=0.1, foreach=False)
    for k, grad in enumerate(GRADS):
        if k == 1:
            p.on_device = True  # now "on the GPU": the first decision holds
        p.grad = grad.clone()
        twin.grad = grad.clone()
        opt.step()
        reference.step()
    assert p.is_cuda and opt._handles == {id(p): None}
    assert cpu_cuda.allocations() == [] and cpu_cuda.kernels() == []
    assert torch.equal(plain(p), plain(twin))


def test_handles_allocate_the_budget_and_are_released_once(v2, cpu_cuda):
    base = cpu_cuda.live_allocations()
    ps = [device_param(torch.ones(16)), device_param(torch.ones(17))]
    opt = v2.CompactEFTAdamV2(ps)
    for p in ps:
        set_grad(p, torch.ones(p.shape))
    opt.step()
    sizes = [a.size for a in cpu_cuda.allocations()]
    assert sizes == [32, 8, 4, 8, 4, 4, 4, 8, 4, 4, 4, 32] + [34, 9, 8, 9, 8, 5, 8, 9, 8, 5, 8, 34]
    assert sum(sizes[:12]) / 16 == 7.25
    assert cpu_cuda.live_allocations() == base + 24
    opt.__del__()
    assert cpu_cuda.live_allocations() == base
    opt.__del__()  # a second call hands nothing to the library
    opt.step()     # nor does a step after the release: PyTorch takes over
    del opt
    assert cpu_cuda.live_allocations() == base


def test_refused_handle_falls_back_for_good(v2, cpu_cuda, capfd):
    """and says so once, in a warning naming the parameter."""
    p = device_param(START)
    twin = torch.nn.Parameter(START.clone())
    opt = v2.CompactEFTAdamV2([p], lr=0.01)
    reference = torch.optim.Adam([twin], lr=0.01, foreach=False)
    cpu_cuda.fail_allocation(12)  # the last buffer of the record
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for grad in GRADS:
            set_grad(p, grad)
            twin.grad = grad.clone()
            opt.step()
            reference.step()
    assert opt._handles == {id(p): None}
    assert len(cpu_cuda.allocations()) == 12  # one create, never retried
    assert "v2 cudaMalloc eft_comp_scaled failed" in capfd.readouterr().err
    assert torch.equal(plain(p), plain(twin))
    messages = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    assert len(messages) == 1, messages
    assert "parameter 0 of group 0 (shape (67,)" in messages[0] and "PyTorch Adam" in messages[0]


class Recording:
    """The CPU build of the library behind a record of the handles it made and destroyed."""

    def __init__(self, lib):
        self.lib = lib
        self.created = []
        self.destroyed = []
        self.compact_eft_adam_v2_step = lib.compact_eft_adam_v2_step

    def compact_eft_adam_v2_create(self, n):
        handle = self.lib.compact_eft_adam_v2_create(n)
        self.created.append(handle)
        return handle

    def compact_eft_adam_v2_destroy(self, handle):
        self.destroyed.append(handle)
        self.lib.compact_eft_adam_v2_destroy(handle)


@pytest.fixture
def recording(v2, monkeypatch):
    """The library every new optimizer of ``v2`` binds, recorded."""
    lib = Recording(v2._load_v2_lib())
    monkeypatch.setattr(v2, "_load_v2_lib", lambda: lib)
    return lib


def test_a_parameter_without_elements_makes_no_library_call(v2, cpu_cuda):
    p = device_param(torch.zeros(0, 3), grad=torch.zeros(0, 3))
    opt = v2.CompactEFTAdamV2([p])
    opt.step()
    opt.step()
    assert opt._handles == {id(p): None}
    assert cpu_cuda.allocations() == [] and cpu_cuda.kernels() == []


# The largest single-precision weight below 65520: it rounds to the finite half 65504.
BELOW_HALF_LIMIT = 65519.99609375
HALF_RANGE = [
    # (desc, weight put at element 5 of two blocks of 16, taken by the library)
    ("a weight beyond the half range", 70000.0, False),
    ("a weight that rounds to an infinite half", -65520.0, False),
    ("an infinite weight", math.inf, False),
    ("a NaN weight", math.nan, False),
    ("the largest weight that rounds to a finite half", BELOW_HALF_LIMIT, True),
]


@pytest.mark.parametrize("desc,weight,native", HALF_RANGE, ids=[c[0] for c in HALF_RANGE])
def test_weights_outside_the_half_range_keep_the_parameter_on_pytorch(desc, weight, native, v2,
                                                                        cpu_cuda):
    """In the library such a weight turns its block of 16 into NaN."""
    start = START[:32].clone()
    start[5] = weight
    p = device_param(start)
    twin = torch.nn.Parameter(start.clone())
    opt = v2.CompactEFTAdamV2([p], lr=0.01)
    reference = torch.optim.Adam([twin], lr=0.01, foreach=False)
    for grad in GRADS:
        # Positive gradients: the weights shrink, and the largest stays in range.
        set_grad(p, grad[:32].abs())
        twin.grad = grad[:32].abs()
        opt.step()
        reference.step()
    others = torch.arange(32) != 5
    assert torch.isfinite(plain(p)[others]).all()
    if native:
        assert opt._handles[id(p)] is not None and not opt.state[p]
        assert 65519.0 < plain(p)[5] < 65520.0
    else:
        assert opt._handles == {id(p): None} and cpu_cuda.allocations() == []
        torch.testing.assert_close(plain(p), plain(twin), rtol=0, atol=0, equal_nan=True)


def test_a_parameter_at_a_collected_ones_address_keeps_its_own_values(v2, recording, cpu_cuda):
    """and the collected parameter's native state is released once, with it."""
    base = cpu_cuda.live_allocations()
    olds = [device_param(START) for _ in range(32)]
    opt = v2.CompactEFTAdamV2(olds, lr=0.01)
    for p in olds:
        set_grad(p, GRADS[0])
    opt.step()
    old_handles = list(recording.created)
    addresses = {id(p) for p in olds}
    opt.param_groups[0]["params"] = []
    del olds, p
    assert sorted(recording.destroyed) == sorted(old_handles)
    assert cpu_cuda.live_allocations() == base

    new = made_at(addresses, lambda: device_param(-START), 32)
    opt.param_groups[0]["params"] = new
    fresh = device_param(-START)
    other = v2.CompactEFTAdamV2([fresh], lr=0.01)
    other.step()  # no gradient yet: the same step number as opt's next
    for p in new + [fresh]:
        set_grad(p, GRADS[1])
    opt.step()
    other.step()
    for p in new:
        assert torch.equal(plain(p), plain(fresh))
    opt.__del__()
    other.__del__()
    assert sorted(recording.destroyed) == sorted(recording.created)  # each once
    assert cpu_cuda.live_allocations() == base


def test_a_copy_starts_its_native_state_from_its_parameters(v2, cpu_cuda):
    """and leaves the original's native state alone."""
    base = cpu_cuda.live_allocations()
    p, undisturbed = device_param(START), device_param(START)
    opt = v2.CompactEFTAdamV2([p], lr=0.01)
    other = v2.CompactEFTAdamV2([undisturbed], lr=0.01)
    for o, q in ((opt, p), (other, undisturbed)):
        set_grad(q, GRADS[0])
        o.step()
    # torch 1.13 cannot deep-copy a tensor subclass: the memo hands over the copy.
    q = device_param(plain(p))
    twin = copy.deepcopy(opt, {id(p): q})
    assert twin.param_groups[0]["params"] == [q] and twin._handles == {}
    fresh = device_param(plain(p))
    new = v2.CompactEFTAdamV2([fresh], lr=0.01)
    for o, param in ((twin, q), (new, fresh)):
        set_grad(param, GRADS[1])
        o.step()
    assert torch.equal(plain(q), plain(fresh))
    del twin
    assert cpu_cuda.live_allocations() == base + 36  # opt's, other's and new's
    for o, param in ((opt, p), (other, undisturbed)):
        set_grad(param, GRADS[1])
        o.step()
    assert torch.equal(plain(p), plain(undisturbed))


def test_a_refused_create_leaves_no_error_for_the_next_step(v2, cpu_cuda):
    # The refused allocation is the library's to consume: left pending, it
    # would come back as the status of the first handle's next step.
    first, second = device_param(START), device_param(START)
    opt = v2.CompactEFTAdamV2([first, second], lr=0.01)
    set_grad(first, GRADS[0])
    set_grad(second, GRADS[0])
    cpu_cuda.fail_allocation(24)  # the last buffer of the second handle
    with pytest.warns(RuntimeWarning, match="parameter 1 of group 0 .* now uses PyTorch Adam"):
        opt.step()
    assert opt._handles[id(second)] is None
    opt.step()


def reloaded_run(v2, reloads):
    """Six steps over two native parameters and a CPU one, with
    ``opt.load_state_dict(opt.state_dict())`` after the steps in ``reloads``."""
    params = [device_param(START), device_param(START[:16]), torch.nn.Parameter(START[:5].clone())]
    opt = v2.CompactEFTAdamV2(params, lr=0.01, weight_decay=0.1)
    for k in range(1, 7):
        set_grad(params[0], GRADS[k % 3])
        set_grad(params[1], GRADS[(k + 1) % 3][:16])
        params[2].grad = GRADS[k % 3][:5].clone()
        opt.step()
        if k == 2:
            handles = dict(opt._handles)
        if k in reloads:
            opt.load_state_dict(opt.state_dict())
    return opt, params, handles


def test_reloads_keep_the_native_states(v2, cpu_cuda, capfd):
    """A state dict loaded into the live optimizer leaves its native states,
    step count and handles as they were: the run ends where one without
    reloads ends, and nothing more is allocated or left behind."""
    base = cpu_cuda.live_allocations()
    plain_opt, plain_params, _ = reloaded_run(v2, ())
    assert cpu_cuda.live_allocations() == base + 24
    opt, params, handles = reloaded_run(v2, (2, 4))
    assert cpu_cuda.live_allocations() == base + 48
    assert opt._step_count == plain_opt._step_count == 6 and opt._handles == handles
    for p, q in zip(params, plain_params):
        assert torch.equal(plain(p), plain(q))
    assert opt.state[params[2]]["step"] == 6
    del opt, params, p, plain_opt, plain_params, q
    gc.collect()
    assert cpu_cuda.live_allocations() == base
    assert capfd.readouterr() == ("", "")


def test_a_channels_last_parameter_allocates_nothing(v2, cpu_cuda):
    """Its native state could never be used: the library path needs the
    parameter contiguous."""
    values = START[:48].view(1, 3, 4, 4).contiguous(memory_format=torch.channels_last)
    p = device_param(values.clone(memory_format=torch.preserve_format))
    twin = torch.nn.Parameter(values.clone(memory_format=torch.preserve_format))
    opt = v2.CompactEFTAdamV2([p], lr=0.01)
    reference = torch.optim.Adam([twin], lr=0.01, foreach=False)
    for grad in GRADS:
        grad = grad[:48].view(1, 3, 4, 4).contiguous(memory_format=torch.channels_last)
        set_grad(p, grad)
        twin.grad = grad.clone(memory_format=torch.preserve_format)
        opt.step()
        reference.step()
    assert not p.is_contiguous() and opt._handles == {id(p): None}
    assert cpu_cuda.allocations() == [] and cpu_cuda.kernels() == []
    assert torch.equal(plain(p), plain(twin))


# --- without a library ----------------------------------------------------------------------

@pytest.fixture
def no_v2_lib(monkeypatch):
    monkeypatch.setattr(optim_v2, "_load_v2_lib", lambda: None)


def test_warning_once_per_construction(no_v2_lib, capsys):
    p = torch.nn.Parameter(torch.zeros(2))
    for _ in range(2):
        opt = optim_v2.CompactEFTAdamV2([p])
        assert capsys.readouterr() == (WARNING, "")
        assert opt._lib is None and opt._use_v2 is False
        p.grad = torch.ones(2)
        opt.step()
        opt.__del__()
        assert capsys.readouterr() == ("", "")


def test_a_reload_prints_no_second_warning(no_v2_lib, capsys):
    """The warning is said once per construction; a state dict loaded into
    the optimizer is no construction."""
    p = torch.nn.Parameter(torch.zeros(2))
    opt = optim_v2.CompactEFTAdamV2([p])
    assert capsys.readouterr() == (WARNING, "")
    p.grad = torch.ones(2)
    opt.step()
    opt.load_state_dict(opt.state_dict())
    opt.step()
    assert capsys.readouterr() == ("", "")
    assert opt._step_count == 2 and opt.state[p]["step"] == 2


def test_search_of_a_tree_without_library(tmp_path, capfd):
    module = PackageCopy(tmp_path).import_module("orvanta.torch.optim_v2")
    opt = module.CompactEFTAdamV2([torch.nn.Parameter(torch.zeros(1))])
    assert opt._lib is None
    assert capfd.readouterr() == (WARNING, "")


# --- precision ------------------------------------------------------------------------------

def test_precision_of_a_training_run(v2, cpu_cuda, record_property):
    """Linear regression trained with Adam: CompactEFTAdamV2's native path and
    torch.optim.Adam in float32 against Adam in float64, all fed the same
    minibatch gradients (taken at the float64 weights)."""
    steps, lr = 300, 1e-3
    gen = torch.Generator().manual_seed(0)
    true_w = torch.randn(16, 32, generator=gen, dtype=torch.float64)
    start = [0.1 * torch.randn(32, 16, generator=gen), 0.1 * torch.randn(16, generator=gen)]
    exact = [s.double().requires_grad_() for s in start]
    native = [device_param(s) for s in start]
    single = [torch.nn.Parameter(s.clone()) for s in start]
    opts = [torch.optim.Adam(exact, lr=lr, foreach=False), v2.CompactEFTAdamV2(native, lr=lr),
            torch.optim.Adam(single, lr=lr, foreach=False)]
    for _ in range(steps):
        x = torch.randn(64, 32, generator=gen, dtype=torch.float64)
        y = x @ true_w.t() + 0.1 * torch.randn(64, 16, generator=gen, dtype=torch.float64)
        loss = ((x @ exact[0] + exact[1] - y) ** 2).mean()
        grads = torch.autograd.grad(loss, exact)
        for e, n, s, g in zip(exact, native, single, grads):
            e.grad = g
            set_grad(n, g.float())
            s.grad = g.float()
        for opt in opts:
            opt.step()

    def flat(ps):
        return torch.cat([plain(p).double().flatten() for p in ps])
    reference, origin = flat(exact), flat(start)
    moved = (reference - origin).norm()
    v2_error = ((flat(native) - reference).norm() / moved).item()
    fp32_error = ((flat(single) - reference).norm() / moved).item()
    cosine = torch.nn.functional.cosine_similarity(flat(native) - origin, reference - origin, dim=0).item()
    count = sum(p.numel() for p in native)
    per_param = sum(a.size for a in cpu_cuda.allocations()) / count
    report = (f"{steps} Adam steps, lr {lr}, {count} parameters: native state {per_param} bytes/param "
              f"(allocation record); distance to float64 Adam relative to its path length: "
              f"CompactEFTAdamV2 {v2_error:.3g}, torch.optim.Adam float32 {fp32_error:.3g}, "
              f"ratio {v2_error / fp32_error:.3g}; direction cosine {cosine:.4f}")
    print(report)
    record_property("precision", report)

    assert per_param == 7.25
    assert fp32_error < 1e-5
    # The compressed moments (4 + 2 bits a value) bound how closely the native
    # path follows Adam; it must still follow it.
    assert v2_error < 0.5 and cosine > 0.9, report


# --- _load_v2_lib: only files no one else could have placed are loaded ------------------------

GROUP, OTHER = unnamed_group(), OTHER_USER


def own_group_of(uid):
    """This user's own group when no other account has it, listed or as primary group, else None."""
    try:
        owner = pwd.getpwuid(uid)
        members = grp.getgrgid(owner.pw_gid).gr_mem
    except KeyError:
        return None
    shared = any(m != owner.pw_name for m in members) or any(
        a.pw_gid == owner.pw_gid and a.pw_uid != uid for a in pwd.getpwall())
    return None if shared else owner.pw_gid


def group_writable(folder, gid):
    give(folder, -1, gid)
    os.chmod(folder, 0o775)


def make_fifo(t):
    os.makedirs(t.folder("build"))
    os.mkfifo(t.file("build"))


def link_from_open_build(t):
    # A library only root could have written, in a closed folder; the link to it
    # lies in a folder everyone may write.
    target = t.planted.place(os.path.join(t.root, "trusted", LIB_NAME))
    os.makedirs(t.folder("build"))
    os.symlink(target, t.file("build"))
    os.chmod(t.folder("build"), 0o777)


class Tree:
    """A package copy in a closed folder, as the cases below prepare it."""

    def __init__(self, root, planted, accounts):
        self.root, self.planted, self.accounts = root, planted, accounts
        self.copy = PackageCopy(root)

    def folder(self, where):
        return self.copy.locations[where]

    def file(self, where):
        return os.path.join(self.folder(where), LIB_NAME)

    def plant(self, where):
        return self.planted.place(self.file(where))

    def build_of_own_group(self, colleague):
        """build/ writable by this user's own group; with ``colleague``, a
        made-up account has that group as its primary group too."""
        own = own_group_of(os.geteuid())
        if own is None:
            pytest.skip("this user has no group of its own that no other account has")
        self.plant("build")
        group_writable(self.folder("build"), own)
        if colleague:
            self.accounts.user("colleague", OTHER, own)

    def shared_by_default_acl(self):
        """build/ shares what is made in it with OTHER (`setfacl -d -m
        u:OTHER:rwx`), and the library is written as a linker writes it."""
        os.makedirs(self.folder("build"))
        set_acl(self.folder("build"), users={OTHER: 7}, default=True)
        self.planted.write_as_linker(self.file("build"))


OUTSIDE = [
    # (desc, what is done to the tree, the effective user id or None for the real one,
    #  the location loaded or None, the location refused or None, why it is refused)
    ("build/ beside the package, closed up to /", lambda t: t.plant("build"), None, "build", None, None),
    ("build/ writable by this user's own group, which no other account has", lambda t: t.build_of_own_group(False),
     None, "build", None, None),
    ("this user's library and folder, for a user other than root",
     lambda t: (t.plant("build"), give(t.file("build"), OTHER, -1), give(t.folder("build"), OTHER, -1)),
     OTHER, "build", None, None),
    ("an ACL that lets another user read the library, not write it",
     lambda t: (t.plant("build"), set_acl(t.file("build"), users={OTHER: 5})), None, "build", None, None),
    ("build/ writable by a group with other members",
     lambda t: (t.plant("build"), group_writable(t.folder("build"), GROUP)), None, None, "build",
     "its directory {build} is writable by group id {group} (mode 0775), which has members besides its owner"),
    ("build/ writable by this user's own group, which is another account's primary group",
     lambda t: t.build_of_own_group(True), None, None, "build",
     "its directory {build} is writable by group id {own} (mode 0775), which has members besides its owner"),
    ("a library of another user", lambda t: (t.plant("build"), give(t.file("build"), OTHER, -1)),
     None, None, "build", "its file {file} belongs to user id {other}, neither this user nor root"),
    ("an ACL that lets another user write build/",
     lambda t: (t.plant("build"), set_acl(t.folder("build"), users={OTHER: 7})), None, None, "build",
     "its directory {build} is writable by user id {other} through its ACL, neither this user nor root"),
    ("build/ shared with another user by a default ACL, the library written as a linker writes it",
     Tree.shared_by_default_acl, None, None, "build",
     "its file {file} is writable by user id {other} through its ACL, neither this user nor root"),
    ("an ACL that lets a group with other members write the library",
     lambda t: (t.plant("build"), set_acl(t.file("build"), groups={GROUP: 6})), None, None, "build",
     "its file {file} is writable by group id {group} through its ACL, which has members besides its owner"),
    ("an open folder above the candidate: the tree below could be swapped between check and load",
     lambda t: (t.plant("outer_build"), os.chmod(t.root, 0o777)), None, None, "outer_build",
     "its directory {root} is writable by others (mode 0777)"),
    ("a sticky open folder above, like /tmp: others can still make names in it",
     lambda t: (t.plant("outer_build"), os.chmod(t.root, 0o1777)), None, None, "outer_build",
     "its directory {root} is writable by others (mode 1777)"),
    ("a folder above that another user owns",
     lambda t: (t.plant("outer_build"), give(t.root, OTHER, -1)), None, None, "outer_build",
     "its directory {root} belongs to user id {other}, neither this user nor root"),
    ("a link in an open folder to a trusted library: whoever planted it chose the file",
     link_from_open_build, None, None, "build", "its directory {build} is writable by others (mode 0777)"),
    ("a FIFO, which would block the load until someone writes to it", make_fifo, None, None, "build",
     "its file {file} is not a regular file"),
    ("the package's lib/: an install made under umask 002 loads",
     lambda t: (t.plant("lib"), share_with_group(t.copy.package, GROUP)), None, "lib", None, None),
    ("the package's lib/ open to everyone: refused, the next candidate is used",
     lambda t: (t.plant("lib"), os.chmod(t.folder("lib"), 0o777), t.plant("build")), None, "build", "lib",
     "its directory {lib} is writable by others (mode 0777)"),
    ("the package's lib/ with an ACL that lets another user write the library: the next candidate is used",
     lambda t: (t.plant("lib"), set_acl(t.file("lib"), users={OTHER: 7}), t.plant("build")), None, "build", "lib",
     "its file {file} is writable by user id {other} through its ACL, neither root nor a user who may write "
     "the package's modules"),
]


def load_promptly(load, fifos):
    """load(), and the warnings it gave.  A FIFO opened for reading waits for
    a writer, holding the interpreter lock: another process opens each FIFO
    for writing after a while, which releases such a load and fails the test."""
    releases = [subprocess.Popen(["sh", "-c", 'sleep 20; : > "$0"', fifo]) for fifo in fifos]
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            lib = load()
        assert all(release.poll() is None for release in releases), "the loader waited on a FIFO"
    finally:
        for release in releases:
            release.kill()
            release.wait()
    return lib, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("desc,prepare,euid,loaded,refused,reason", OUTSIDE, ids=[o[0] for o in OUTSIDE])
def test_only_a_library_no_one_else_could_have_placed_is_loaded(
        desc, prepare, euid, loaded, refused, reason, closed_tmp_path, planted, accounts, monkeypatch, capfd):
    root = str(closed_tmp_path / "tree")
    tree = Tree(root, planted, accounts)
    own = own_group_of(os.geteuid())  # before a case makes up another account that has it
    prepare(tree)
    v2 = tree.copy.import_module("orvanta.torch.optim_v2")
    if euid is not None:
        monkeypatch.setattr(os, "geteuid", lambda: euid)
    fifos = [tree.file("build")] if "FIFO" in desc else []
    lib, messages = load_promptly(v2._load_v2_lib, fifos)
    if loaded is None:
        assert lib is None and planted.loaded() == []  # no constructor ran
    else:
        real = os.path.realpath(tree.file(loaded))
        assert lib._name == real and planted.loaded() == [real]
    if refused is None:
        assert messages == []
    else:
        # One warning naming the file by its resolved path, and the reason.
        real = os.path.realpath(tree.file(refused))
        assert messages == ["Orvanta: not loading %s: %s" % (real, reason.format(
            root=root, build=tree.folder("build"), lib=tree.folder("lib"), group=GROUP, other=OTHER,
            own=own, file=real))]
    assert capfd.readouterr() == ("", "")


def test_a_package_folder_that_is_a_link_finds_the_build_beside_its_target(closed_tmp_path, planted):
    # pip's site-packages/orvanta -> ~/src/orvanta: `orvanta/torch/../../build`
    # is the checkout's build/, as the kernel resolves "..".
    copy = PackageCopy(closed_tmp_path / "src")
    built = copy.place("build", planted.source)
    site = closed_tmp_path / "site-packages"
    site.mkdir()
    os.symlink(copy.package, site / "orvanta")
    v2 = copy.import_module("orvanta.torch.optim_v2", site=str(site))
    assert v2.__file__.startswith(str(site))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        lib = v2._load_v2_lib()
    assert lib is not None and lib._name == built and planted.loaded() == [built]
