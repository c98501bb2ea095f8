"""The library access of orvanta.torch.utils."""

import ctypes
import os
import shutil
import types
import warnings

import pytest
import torch

from proving.harness import ROOT, device_param, fixture_library
from orvanta.torch import _trust, optim, utils


def test_libraries_are_searched_only_in_the_package(monkeypatch, tmp_path):
    assert utils.LIB_DIR == os.path.join(ROOT, "orvanta", "lib")
    # An empty folder: nothing is found, nothing is available.
    monkeypatch.setattr(utils, "LIB_DIR", str(tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    assert not utils.is_available()
    assert utils._load_compact_eft_lib() is None
    with pytest.raises(OSError, match="liborvanta_core.so not found"):
        utils.get_lib()


def test_a_library_without_the_core_exports_is_not_bound(monkeypatch, tmp_path):
    # Any shared object under the core's name that lacks the six functions is refused.
    libc = "/lib/x86_64-linux-gnu/libc.so.6"
    if not os.path.exists(libc):
        pytest.skip("no libc at " + libc)
    os.symlink(libc, tmp_path / "liborvanta_core.so")
    monkeypatch.setattr(utils, "LIB_DIR", str(tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    assert not utils.is_available()
    with pytest.raises(OSError):
        utils.get_lib()


# --- Only trusted files are loaded --------------------------------------------------------

def load_core():
    try:
        return utils.get_lib()
    except OSError:
        return None


LOADERS = [
    # (desc, file name in LIB_DIR, the loader)
    ("core library", "liborvanta_core.so", load_core),
    ("compact EFT library", "libcompact_eft_adam.so", utils._load_compact_eft_lib),
]

UNTRUSTED = [
    # (desc, file mode, folder mode, the library is a link into another folder, what is refused)
    ("folder writable by group", 0o755, 0o775, False, "directory"),
    ("folder writable by others, even sticky like /tmp", 0o755, 0o1777, False, "directory"),
    ("file writable by group", 0o775, 0o755, False, "file"),
    ("file writable by others", 0o757, 0o755, False, "file"),
    ("a link from the closed folder to a file in an open one", 0o755, 0o777, True, "directory"),
]

TRUSTED = [
    # (desc, file mode, folder mode, linked)
    ("owner-only folder and file", 0o755, 0o755, False),
    ("read-only file in a private folder", 0o500, 0o700, False),
    ("a link to a file in a closed folder (the link's own mode does not count)", 0o755, 0o755, True),
]


def place_library(planted, tmp_path, name, mode, folder_mode, linked):
    """The library in tmp_path/lib (0755), or a link there to it in tmp_path/elsewhere.
    Returns (LIB_DIR, the path the loader sees, the file it would map)."""
    lib_dir = tmp_path / "lib"
    real = planted.place(str((tmp_path / "elsewhere" if linked else lib_dir) / name), mode, folder_mode)
    if linked:
        lib_dir.mkdir(mode=0o755)
        os.symlink(real, lib_dir / name)
    return str(lib_dir), os.path.join(str(lib_dir), name), os.path.realpath(real)


def loads_with_warnings(load):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lib = load()
    return lib, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
@pytest.mark.parametrize("desc,mode,folder_mode,linked,refused", UNTRUSTED, ids=[u[0] for u in UNTRUSTED])
def test_a_library_others_could_have_written_is_never_loaded(
        desc, mode, folder_mode, linked, refused, loader, planted, tmp_path, monkeypatch):
    _, name, load = loader
    lib_dir, path, real = place_library(planted, tmp_path, name, mode, folder_mode, linked)
    monkeypatch.setattr(utils, "LIB_DIR", lib_dir)
    monkeypatch.setattr(utils, "_loaded", {})
    lib, messages = loads_with_warnings(lambda: (load(), load())[0])
    assert lib is None
    assert planted.loaded() == []  # its constructor never ran
    # One warning, also when asked twice, naming the file and what is wrong with it.
    checked = real if refused == "file" else os.path.dirname(real)
    assert len(messages) == 1, messages
    assert path in messages[0]
    assert "its %s %s is writable by group or others" % (refused, checked) in messages[0]


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
@pytest.mark.parametrize("desc,mode,folder_mode,linked", TRUSTED, ids=[t[0] for t in TRUSTED])
def test_a_trusted_library_is_loaded(desc, mode, folder_mode, linked, loader, planted, tmp_path,
                                     monkeypatch):
    _, name, load = loader
    lib_dir, _, real = place_library(planted, tmp_path, name, mode, folder_mode, linked)
    monkeypatch.setattr(utils, "LIB_DIR", lib_dir)
    monkeypatch.setattr(utils, "_loaded", {})
    lib, messages = loads_with_warnings(load)
    assert lib is not None and messages == []
    assert planted.loaded() == [real]


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
def test_the_file_checked_is_the_file_loaded(loader, planted, tmp_path, monkeypatch):
    # Whoever can re-point a link between the check and the load must not get
    # the unchecked file mapped.
    _, name, load = loader
    lib_dir, path, checked = place_library(planted, tmp_path, name, 0o755, 0o755, True)
    swapped = planted.place(str(tmp_path / "open" / name), 0o755, 0o777)
    check = _trust.refusal

    def check_then_swap(candidate):
        reason = check(candidate)
        os.remove(path)
        os.symlink(swapped, path)
        return reason

    monkeypatch.setattr(_trust, "refusal", check_then_swap)
    monkeypatch.setattr(utils, "LIB_DIR", lib_dir)
    monkeypatch.setattr(utils, "_loaded", {})
    assert load() is not None
    assert planted.loaded() == [checked]


class Owners:
    """os for _trust as a user ``euid`` on a file system where the file
    ``owned`` (and its folder) have the owners given; modes are the real ones."""

    def __init__(self, euid, owners):
        self.euid, self.owners = euid, owners

    def __getattr__(self, name):
        return getattr(os, name)

    def geteuid(self):
        return self.euid

    def stat(self, path):
        info = os.stat(path)
        return types.SimpleNamespace(st_mode=info.st_mode, st_uid=self.owners.get(path, info.st_uid))


OWNERS = [
    # (desc, this process's user id, file owner, folder owner, what is refused or None)
    ("this user's file in this user's folder", 1000, 1000, 1000, None),
    ("root's file in root's folder", 1000, 0, 0, None),
    ("this user's file in root's folder", 1000, 1000, 0, None),
    ("another user's file", 1000, 1001, 1000, "file"),
    ("this user's file in another user's folder", 1000, 1000, 1001, "directory"),
    ("root trusts no other user's file either", 0, 1001, 0, "file"),
]


@pytest.mark.parametrize("desc,euid,file_uid,folder_uid,refused", OWNERS, ids=[o[0] for o in OWNERS])
def test_only_this_user_or_root_may_own_the_library_and_its_folder(
        desc, euid, file_uid, folder_uid, refused, planted, tmp_path, monkeypatch):
    lib_dir, path, real = place_library(planted, tmp_path, "libcompact_eft_adam.so", 0o755, 0o755, False)
    monkeypatch.setattr(_trust, "os", Owners(euid, {real: file_uid, os.path.dirname(real): folder_uid}))
    monkeypatch.setattr(utils, "LIB_DIR", lib_dir)
    monkeypatch.setattr(utils, "_loaded", {})
    lib, messages = loads_with_warnings(utils._load_compact_eft_lib)
    if refused is None:
        assert lib is not None and messages == [] and planted.loaded() == [real]
    else:
        owner, checked = (file_uid, real) if refused == "file" else (folder_uid, os.path.dirname(real))
        assert lib is None and planted.loaded() == []
        assert len(messages) == 1 and path in messages[0]
        assert "its %s %s belongs to user id %d" % (refused, checked, owner) in messages[0]


# --- Which devices run the installed CUDA build ----------------------------------------------

FACTS = '{"cuda_archs": [75, 80], "libraries": ["orvanta_core"]}'

DEVICES = [
    # (desc, build facts in LIB_DIR or None, their file mode, device capability, supported,
    #  the warning it gives or None)
    ("a device of a built capability", FACTS, 0o644, (7, 5), True, None),
    ("a later minor of a built major runs its machine code", FACTS, 0o644, (8, 6), True, None),
    ("an earlier minor does not", FACTS, 0o644, (7, 0), False, None),
    ("nor a later major: there is no PTX to compile", FACTS, 0o644, (9, 0), False, None),
    ("no build facts: no CUDA build is installed", None, 0o644, (8, 0), False, None),
    ("build facts others could have written are not read", FACTS, 0o646, (8, 0), False,
     "is writable by group or others"),
    ("unreadable build facts", '{"cuda_archs": ', 0o644, (8, 0), False, "cannot be read"),
]


@pytest.mark.parametrize("desc,facts,mode,capability,supported,warning", DEVICES, ids=[d[0] for d in DEVICES])
def test_the_build_facts_name_the_devices_that_run_the_libraries(
        desc, facts, mode, capability, supported, warning, tmp_path, monkeypatch):
    if facts is not None:
        path = tmp_path / "orvanta_build.json"
        path.write_text(facts)
        path.chmod(mode)
    tmp_path.chmod(0o755)
    monkeypatch.setattr(utils, "LIB_DIR", str(tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device=None: capability)
    result, messages = loads_with_warnings(lambda: (utils._device_supported(), utils._device_supported())[0])
    assert result is supported
    if warning is None:
        assert messages == []
    else:  # one warning, also when asked twice, naming the file and what is wrong with it
        assert len(messages) == 1, messages
        assert str(tmp_path / "orvanta_build.json") in messages[0] and warning in messages[0]


# --- Handles of the outside compact libraries reach the library whole ---------------------

# Fields of standin_received() in tests/fixtures/compact_standin.c.
RECEIVED = ("created handle", "create n", "create flag", "step handle", "step number", "step calls",
            "destroy handle", "destroy calls")

COMPACT = [
    # (desc, optimizer, its keyword arguments, where the stand-in is installed, create flag passed)
    ("CompactEFTAdam on the outside library", optim.CompactEFTAdam, {}, "libcompact_eft_adam.so", 0),
    ("CompactAdam on a core library that has compact_adam_*", optim.CompactAdam,
     {"use_error_feedback": True}, "liborvanta_core.so", 1),
]


@pytest.mark.parametrize("desc,cls,kwargs,name,flag", COMPACT, ids=[c[0] for c in COMPACT])
def test_a_64_bit_handle_reaches_step_and_destroy_unchanged(desc, cls, kwargs, name, flag,
                                                                 tmp_path, monkeypatch):
    library = tmp_path / name  # a fresh copy: its own records
    shutil.copy(fixture_library("libcompact_standin.so"), library)
    monkeypatch.setattr(utils, "LIB_DIR", str(tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    standin = ctypes.CDLL(str(library))
    standin.standin_received.restype = ctypes.c_ulonglong
    standin.standin_received.argtypes = [ctypes.c_int]

    def received():
        return {field: standin.standin_received(i) for i, field in enumerate(RECEIVED)}

    start, grad = torch.linspace(-1.0, 2.0, 7), torch.linspace(0.5, -0.25, 7)
    p = device_param(start, grad)
    opt = cls([p], lr=0.01, **kwargs)
    assert opt._lib is not None
    opt.step()
    opt.step()
    got = received()
    assert got["created handle"] > 2 ** 32
    assert (got["create n"], got["create flag"]) == (7, flag)
    assert (got["step handle"], got["step number"], got["step calls"]) == (got["created handle"], 2, 2)
    # The stand-in applies p -= lr * g in float32 when the handle is its own.
    lr, expected = torch.tensor(0.01), start.clone()
    for _ in range(2):
        expected = expected - lr * grad
    assert torch.equal(p.detach().as_subclass(torch.Tensor), expected)
    opt.__del__()
    got = received()
    assert (got["destroy handle"], got["destroy calls"]) == (got["created handle"], 1)
