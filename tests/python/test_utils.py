"""The library access of orvanta.torch.utils."""

import ctypes
import os
import shutil
import warnings

import pytest
import torch

from proving.harness import (OTHER_USER, ROOT, PackageCopy, device_param, fixture_library, share_with_group,
                             unnamed_group)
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


def give_away(top):
    for folder, _, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, f) for f in files]:
            os.chown(path, OTHER, OTHER)


def link_out(lib, elsewhere, planted, folder_mode=0o755, lib_folder_mode=0o755):
    """Replaces the library in lib/ by a link to a copy in ``elsewhere``."""
    target = planted.place(os.path.join(elsewhere, os.path.basename(lib)), 0o755, folder_mode)
    os.remove(lib)
    os.symlink(target, lib)
    os.chmod(os.path.dirname(lib), lib_folder_mode)


def group_writable_lib_folder(lib):
    os.chown(os.path.dirname(lib), -1, GROUP)
    os.chmod(os.path.dirname(lib), 0o775)


INSTALLS = [
    # (desc, what is done to the install (copy, library in lib/, a closed folder outside it,
    #  planted), what the warning says, or None when the library is loaded)
    ("an install owner alone may write", lambda c, lib, out, planted: None, None),
    ("an install made under umask 002: all of it writable by the installer's group",
     lambda c, lib, out, planted: share_with_group(c.package, GROUP), None),
    ("an install owned by another account, as shared software on a cluster is",
     lambda c, lib, out, planted: give_away(c.package), None),
    ("an open folder above the package: whoever writes it can replace the modules too",
     lambda c, lib, out, planted: os.chmod(c.site, 0o777), None),
    ("a link from lib/ to a library in a closed folder outside the package",
     lambda c, lib, out, planted: link_out(lib, out, planted), None),
    ("lib/ open to everyone", lambda c, lib, out, planted: os.chmod(os.path.dirname(lib), 0o777),
     "its directory {lib_dir} is writable by others (mode 0777)"),
    ("a library writable by others", lambda c, lib, out, planted: os.chmod(lib, 0o757),
     "its file {lib} is writable by others (mode 0757)"),
    ("lib/ writable by a group that cannot write the modules",
     lambda c, lib, out, planted: group_writable_lib_folder(lib),
     "its directory {lib_dir} is writable by group id {group} (mode 0775), more than the package's "
     "modules are"),
    ("a library owned by another account than the modules",
     lambda c, lib, out, planted: os.chown(lib, OTHER, OTHER),
     "its file {lib} belongs to user id {other}, neither root nor an owner of the package's modules"),
    ("a link in an open lib/ to a library in a closed folder: whoever planted it chose the file",
     lambda c, lib, out, planted: link_out(lib, out, planted, lib_folder_mode=0o777),
     "its directory {lib_dir} is writable by others (mode 0777)"),
    ("a link from lib/ to a library in an open folder",
     lambda c, lib, out, planted: link_out(lib, out, planted, folder_mode=0o777),
     "its directory {out} is writable by others (mode 0777)"),
]


def loads_with_warnings(load):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lib = load()
    return lib, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
@pytest.mark.parametrize("desc,prepare,refusal", INSTALLS, ids=[i[0] for i in INSTALLS])
def test_a_library_in_lib_is_loaded_when_no_more_open_than_the_modules(
        desc, prepare, refusal, loader, planted, closed_tmp_path):
    _, name, load = loader
    copy = PackageCopy(closed_tmp_path / "install", name)
    lib = copy.place("lib", planted.source)
    out = str(closed_tmp_path / "elsewhere")
    prepare(copy, lib, out, planted)
    utils_copy = copy.import_module("orvanta.torch.utils")
    found, messages = loads_with_warnings(lambda: (load(utils_copy), load(utils_copy))[0])
    if refusal is None:
        assert found is not None and messages == []
        assert planted.loaded() == [os.path.realpath(lib)]
        assert found._name == os.path.realpath(lib)  # named by the file it is
    else:
        assert found is None
        assert planted.loaded() == []  # its constructor never ran
        # One warning, also when asked twice, naming the file and what is wrong with it.
        assert len(messages) == 1, messages
        assert messages[0] == "Orvanta: not loading %s: %s" % (lib, refusal.format(
            lib=lib, lib_dir=os.path.dirname(lib), out=out, group=GROUP, other=OTHER))


@pytest.mark.parametrize("loader", LOADERS, ids=[l[0] for l in LOADERS])
def test_the_file_checked_is_the_file_loaded(loader, planted, closed_tmp_path, monkeypatch):
    # Whoever could re-point a link between the check and the load must not
    # get the unchecked file mapped: the file opened for the check is loaded.
    _, name, load = loader
    path = str(closed_tmp_path / "lib" / name)
    link_out(planted.place(path), str(closed_tmp_path / "elsewhere"), planted)
    checked = os.path.realpath(path)
    swapped = planted.place(str(closed_tmp_path / "other" / name))
    check = _trust._open_checked

    def check_then_swap(*args):
        opened = check(*args)
        os.remove(path)
        os.symlink(swapped, path)
        return opened

    monkeypatch.setattr(_trust, "_open_checked", check_then_swap)
    monkeypatch.setattr(utils, "LIB_DIR", os.path.dirname(path))
    monkeypatch.setattr(utils, "_loaded", {})
    assert load(utils) is not None
    assert planted.loaded() == [checked]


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
    ("unreadable build facts", '{"cuda_archs": ', 0o644, (8, 0), False, "cannot be read"),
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
