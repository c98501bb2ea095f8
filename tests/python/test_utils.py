"""The library access of orvanta.torch.utils."""

import ctypes
import os
import shutil
import warnings

import pytest
import torch

from proving.harness import (OTHER_USER, ROOT, PackageCopy, device_param, fixture_library, give, set_acl,
                             share_with_group, unnamed_group)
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


def test_a_library_without_the_core_exports_is_not_bound(monkeypatch, closed_tmp_path):
    # Any shared object under the core's name that lacks the six functions is refused.
    libc = "/lib/x86_64-linux-gnu/libc.so.6"
    if not os.path.exists(libc):
        pytest.skip("no libc at " + libc)
    os.symlink(libc, closed_tmp_path / "liborvanta_core.so")
    monkeypatch.setattr(utils, "LIB_DIR", str(closed_tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    assert not utils.is_available()
    with pytest.raises(OSError):
        utils.get_lib()


# --- Only files no more open than the package's own modules are loaded -------------------

def load_core(utils):
    try:
        return utils.get_lib()
    except OSError:
        return None


LOADERS = [
    # (desc, file name in lib/, the loader, given the utils module)
    ("core library", "liborvanta_core.so", load_core),
    ("compact EFT library", "libcompact_eft_adam.so", lambda utils: utils._load_compact_eft_lib()),
]

GROUP, OTHER = unnamed_group(), OTHER_USER


class Install:
    """A package copy with a library in its lib/, as the cases below prepare it."""

    def __init__(self, root, name, planted, accounts):
        self.copy = PackageCopy(os.path.join(root, "install"), name)
        self.lib = self.copy.place("lib", planted.source)
        self.lib_dir = os.path.dirname(self.lib)
        self.out = os.path.join(root, "elsewhere")
        self.planted, self.accounts = planted, accounts

    def link_out(self, folder_mode=0o755, lib_folder_mode=0o755):
        """Replaces the library in lib/ by a link to a copy in ``out``."""
        target = self.planted.place(os.path.join(self.out, os.path.basename(self.lib)), 0o755, folder_mode)
        os.remove(self.lib)
        os.symlink(target, self.lib)
        os.chmod(self.lib_dir, lib_folder_mode)

    def give_away(self):
        for folder, _, files in os.walk(self.copy.package):
            for path in [folder] + [os.path.join(folder, f) for f in files]:
                give(path, OTHER, OTHER)

    def group_writable_lib_dir(self):
        give(self.lib_dir, -1, GROUP)
        os.chmod(self.lib_dir, 0o775)

    def rebuilt_by_a_colleague(self, listed):
        """A checkout shared through GROUP (setgid folder, umask 002), whose
        library a colleague rebuilt: the colleague has GROUP as a listed
        member or as primary group."""
        self.accounts.user("colleague", OTHER, GROUP + 1 if listed else GROUP)
        self.accounts.group("team", GROUP, ["colleague"] if listed else [])
        share_with_group(self.copy.package, GROUP)
        os.remove(self.lib)
        self.planted.write_as_linker(self.lib)
        give(self.lib, OTHER, GROUP)

    def shared_by_default_acl(self):
        """lib/ shares what is made in it with OTHER (`setfacl -d -m
        u:OTHER:rwx`), and the library is written as a linker writes it."""
        set_acl(self.lib_dir, users={OTHER: 7}, default=True)
        os.remove(self.lib)
        self.planted.write_as_linker(self.lib)


INSTALLS = [
    # (desc, what is done to the Install, what the warning says, or None when the library is loaded)
    ("an install owner alone may write", lambda t: None, None),
    ("an install made under umask 002: all of it writable by the installer's group",
     lambda t: share_with_group(t.copy.package, GROUP), None),
    ("an install owned by another account, as shared software on a cluster is", Install.give_away, None),
    ("an open folder above the package: whoever writes it can replace the modules too",
     lambda t: os.chmod(t.copy.site, 0o777), None),
    ("a link from lib/ to a library in a closed folder outside the package", Install.link_out, None),
    ("a checkout shared through a group and rebuilt by another member of it, listed in the group",
     lambda t: t.rebuilt_by_a_colleague(listed=True), None),
    ("a checkout shared through a group and rebuilt by another member, whose primary group it is",
     lambda t: t.rebuilt_by_a_colleague(listed=False), None),
    ("a library of another user whom the ACL of the modules' folder lets write them",
     lambda t: (set_acl(os.path.join(t.copy.package, "torch"), users={OTHER: 7}), give(t.lib, OTHER)),
     None),
    ("an ACL that lets another user read the library, not write it",
     lambda t: set_acl(t.lib, users={OTHER: 5}), None),
    ("lib/ open to everyone", lambda t: os.chmod(t.lib_dir, 0o777),
     "its directory {lib_dir} is writable by others (mode 0777)"),
    ("a library writable by others", lambda t: os.chmod(t.lib, 0o757),
     "its file {lib} is writable by others (mode 0757)"),
    ("lib/ writable by a group that cannot write the modules", Install.group_writable_lib_dir,
     "its directory {lib_dir} is writable by group id {group} (mode 0775), more than the package's "
     "modules are"),
    ("a library owned by another account than the modules", lambda t: give(t.lib, OTHER, OTHER),
     "its file {lib} belongs to user id {other}, neither root nor a user who may write the package's modules"),
    ("an ACL that lets another user write the library",
     lambda t: set_acl(t.lib, users={OTHER: 7}),
     "its file {lib} is writable by user id {other} through its ACL, neither root nor a user who may write "
     "the package's modules"),
    ("lib/ shared with another user by a default ACL, the library written as a linker writes it",
     Install.shared_by_default_acl,
     "its file {lib} is writable by user id {other} through its ACL, neither root nor a user who may write "
     "the package's modules"),
    ("an ACL that lets a group that cannot write the modules write lib/",
     lambda t: set_acl(t.lib_dir, groups={GROUP: 7}),
     "its directory {lib_dir} is writable by group id {group} through its ACL, more than the package's "
     "modules are"),
    ("a link in an open lib/ to a library in a closed folder: whoever planted it chose the file",
     lambda t: t.link_out(lib_folder_mode=0o777), "its directory {lib_dir} is writable by others (mode 0777)"),
    ("a link from lib/ to a library in an open folder",
     lambda t: t.link_out(folder_mode=0o777), "its directory {out} is writable by others (mode 0777)"),
]


def loads_with_warnings(load):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lib = load()
    return lib, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
@pytest.mark.parametrize("desc,prepare,refusal", INSTALLS, ids=[i[0] for i in INSTALLS])
def test_a_library_in_lib_is_loaded_when_no_more_open_than_the_modules(
        desc, prepare, refusal, loader, planted, accounts, closed_tmp_path):
    _, name, load = loader
    t = Install(str(closed_tmp_path), name, planted, accounts)
    prepare(t)
    utils_copy = t.copy.import_module("orvanta.torch.utils")
    found, messages = loads_with_warnings(lambda: (load(utils_copy), load(utils_copy))[0])
    real = os.path.realpath(t.lib)
    if refusal is None:
        assert found is not None and messages == []
        assert planted.loaded() == [real]
        assert found._name == real  # named by the file it is
    else:
        assert found is None
        assert planted.loaded() == []  # its constructor never ran
        # One warning, also when asked twice, naming the file and what is wrong with it.
        assert len(messages) == 1, messages
        assert messages[0] == "Orvanta: not loading %s: %s" % (real, refusal.format(
            lib=real, lib_dir=t.lib_dir, out=t.out, group=GROUP, other=OTHER))


def open_descriptors():
    listed = [int(fd) for fd in os.listdir("/proc/self/fd")]
    return {fd for fd in listed if _is_open(fd)}  # less the one that listed them


def _is_open(fd):
    try:
        os.fstat(fd)
    except OSError:
        return False
    return True


def test_a_load_keeps_no_descriptor_and_names_the_library_by_its_path(planted, closed_tmp_path):
    first, second = (planted.place(str(closed_tmp_path / folder / "liborvanta_core.so")) for folder in "ab")
    before = open_descriptors()
    lib = _trust.load(first)
    kept = open_descriptors() - before
    # Code that closes what it did not open (a helper that daemonises) must
    # not make the next load hand back the earlier library.
    for fd in kept:
        os.close(fd)
    again = _trust.load(second)
    assert kept == set() and open_descriptors() == before
    assert planted.loaded() == [first, second]  # dladdr names each by its path
    assert (lib._name, again._name) == (first, second)


SWAPS = [
    # (desc, what replaces the library after its check, the warning or None when the checked file is loaded)
    ("the link in lib/ re-pointed: the checked path is mapped, not the link again",
     lambda lib, other: (os.remove(lib), os.symlink(other, lib)), None),
    ("the checked file itself replaced: it is not used", lambda lib, other: os.replace(other, os.path.realpath(lib)),
     "its file {real} changed while it was loaded"),
]


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
@pytest.mark.parametrize("desc,swap,refusal", SWAPS, ids=[s[0] for s in SWAPS])
def test_the_file_checked_is_the_file_loaded(desc, swap, refusal, loader, planted, closed_tmp_path, monkeypatch):
    # A change between the check and the load (only this user or root could
    # make one there) never gets an unchecked library used.
    _, name, load = loader
    path = str(closed_tmp_path / "lib" / name)
    checked = planted.place(str(closed_tmp_path / "elsewhere" / name))
    os.makedirs(os.path.dirname(path))
    os.symlink(checked, path)
    other = planted.place(str(closed_tmp_path / "other" / name))
    check = _trust._check

    def check_then_swap(*args):
        info = check(*args)
        swap(path, other)
        return info

    monkeypatch.setattr(_trust, "_check", check_then_swap)
    monkeypatch.setattr(utils, "LIB_DIR", os.path.dirname(path))
    monkeypatch.setattr(utils, "_loaded", {})
    found, messages = loads_with_warnings(lambda: load(utils))
    if refusal is None:
        assert found is not None and messages == []
        assert planted.loaded() == [checked]
    else:
        assert found is None
        assert messages == ["Orvanta: not loading %s: %s" % (checked, refusal.format(real=checked))]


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
     "is writable by others (mode 0646)"),
    ("unreadable build facts: the core library is not used (the v2 library does not read them)",
     '{"cuda_archs": ', 0o644, (8, 0), False, "not using the core library liborvanta_core.so: its build facts"),
]


@pytest.mark.parametrize("desc,facts,mode,capability,supported,warning", DEVICES, ids=[d[0] for d in DEVICES])
def test_the_build_facts_name_the_devices_that_run_the_libraries(
        desc, facts, mode, capability, supported, warning, closed_tmp_path, monkeypatch):
    if facts is not None:
        path = closed_tmp_path / "orvanta_build.json"
        path.write_text(facts)
        path.chmod(mode)
    monkeypatch.setattr(utils, "LIB_DIR", str(closed_tmp_path))
    monkeypatch.setattr(utils, "_loaded", {})
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    monkeypatch.setattr(torch.cuda, "get_device_capability", lambda device=None: capability)
    result, messages = loads_with_warnings(lambda: (utils._device_supported(), utils._device_supported())[0])
    assert result is supported
    if warning is None:
        assert messages == []
    else:  # one warning, also when asked twice, naming the file and what is wrong with it
        assert len(messages) == 1, messages
        assert str(closed_tmp_path / "orvanta_build.json") in messages[0] and warning in messages[0]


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
                                                                 closed_tmp_path, monkeypatch):
    library = closed_tmp_path / name  # a fresh copy: its own records
    shutil.copy(fixture_library("libcompact_standin.so"), library)
    monkeypatch.setattr(utils, "LIB_DIR", str(closed_tmp_path))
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
