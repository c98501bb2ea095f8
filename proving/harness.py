"""The CPU build of the libraries as the tests and the precision report use it.

There is no GPU here: CPU tensors are marked as device tensors
(``DeviceTensor``, whose ``is_cuda`` is true) and the modules are bound to the
CPU build of the libraries (out/cpu), so the library paths really run the
kernels on the CPU stand-in of the CUDA runtime.  ``CpuCuda`` is the
stand-in's test equipment (launch records, allocation log) reached through
libcpu_cuda.so, the same process-wide instance the CPU libraries use.

Used by the Python tests (fixtures in tests/python/conftest.py) and bench/.
"""

import contextlib
import copy
import ctypes
import importlib
import importlib.machinery
import importlib.util
import io
import os
import shutil
import sys
from collections import namedtuple

import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Folder of the CPU build: ORVANTA_TEST_CPU_DIR, else out/cpu.
CPU_DIR = os.environ.get("ORVANTA_TEST_CPU_DIR") or os.path.join(ROOT, "out", "cpu")

def _missing_cpu_build(path):
    import pytest
    reason = ("CPU build %s not found: build it with `cmake -S . -B out && cmake --build out -j4` "
              "(or set ORVANTA_TEST_CPU_DIR)" % path)
    if os.environ.get("ORVANTA_TEST_REQUIRE_CPU") == "1":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


def load_cpu_library(name):
    """ctypes handle of out/cpu/<name>; skips (or fails in CI) when it is not built."""
    path = os.path.join(CPU_DIR, name)
    if not os.path.isfile(path):
        _missing_cpu_build(path)
    return ctypes.CDLL(path)


FIXTURE_DIR = (os.environ.get("ORVANTA_TEST_FIXTURE_DIR")
               or os.path.join(os.path.dirname(os.path.abspath(CPU_DIR)), "fixtures"))


def fixture_library(name):
    """Path of the test library <name> built from tests/fixtures/; skips (or fails in CI) when missing."""
    path = os.path.join(FIXTURE_DIR, name)
    if not os.path.isfile(path):
        _missing_cpu_build(path)
    return path


def _open_above(folder):
    """The first folder from ``folder`` up to / that a user other than this
    one or root owns or may write, as (path, owner, mode); None when none."""
    while True:
        info = os.lstat(folder)
        if info.st_uid not in (0, os.geteuid()) or info.st_mode & 0o022:
            return folder, info.st_uid, info.st_mode & 0o7777
        if folder == "/":
            return None
        folder = os.path.dirname(folder)


def closed_folder():
    """A new empty folder that, like every folder above it up to /, no one but
    this user or root may write: what the loaders ask of a folder outside the
    package (a test's tmp_path lies below the world-writable /tmp).  It is made
    below the build folder, or below ~/.cache when the build lies in an open
    place (a checkout in /tmp); skips (or fails in CI) when neither is closed."""
    import tempfile
    parents = [os.path.join(os.path.dirname(os.path.abspath(CPU_DIR)), "closed-tmp"),
               os.path.join(os.path.expanduser("~"), ".cache", "orvanta-tests")]
    reasons = []
    for parent in parents:
        os.makedirs(parent, mode=0o700, exist_ok=True)
        folder = os.path.realpath(tempfile.mkdtemp(dir=parent))
        open_above = _open_above(folder)
        if open_above is None:
            return folder
        shutil.rmtree(folder)
        reasons.append("%s (owned by user id %d, mode %04o)" % open_above)
    import pytest
    reason = "no folder closed to other users for the loader tests: open above: " + "; ".join(reasons)
    if os.environ.get("ORVANTA_TEST_REQUIRE_CPU") == "1":
        pytest.fail(reason, pytrace=False)
    pytest.skip(reason)


# For tests of the rule that decides which files the loaders trust: another
# account (never this one: the suite runs as any user), and a group with no
# name (its accounts are unknown, so it counts as shared with others).
def _unnamed_user():
    import pwd
    named = {account.pw_uid for account in pwd.getpwall()}
    return next(uid for uid in range(4321, 60000) if uid not in named and uid != os.geteuid())


OTHER_USER = _unnamed_user()


def unnamed_group():
    import grp
    named = {g.gr_gid for g in grp.getgrall()}
    return next(gid for gid in range(54321, 60000) if gid not in named)


def give(path, uid=-1, gid=-1):
    """``os.chown``; skips the test, saying so, where only root may give a
    file to another user or to a group this user does not have."""
    try:
        os.chown(path, uid, gid)
    except PermissionError:
        import pytest
        pytest.skip("needs root: gives a file to another user or to a group this user does not have")


def share_with_group(top, gid):
    """As an install made under umask 002: every folder and file below
    ``top`` writable by the group ``gid``."""
    for folder, _, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, f) for f in files]:
            give(path, -1, gid)
            os.chmod(path, os.stat(path).st_mode | 0o020)


# A POSIX ACL as Linux keeps it in an extended attribute: version 2, then
# (tag, permissions, id) per entry, in the order of the tags.
_ACL_OWNER, _ACL_USER, _ACL_OWNING_GROUP, _ACL_GROUP, _ACL_MASK, _ACL_OTHER = 0x01, 0x02, 0x04, 0x08, 0x10, 0x20
_ACL_NO_ID = 0xFFFFFFFF


def set_acl(path, users=None, groups=None, default=False):
    """Gives ``path`` the ACL that `setfacl -m u:UID:PERM,g:GID:PERM` (with
    ``default``: `setfacl -d -m`, what a folder hands to the files made in
    it) gives a file without one: ``users`` and ``groups`` map ids to
    permissions (7: rwx), the owner, owning group and others keep their mode
    bits, and the mask lets every entry have its permissions.  Written to
    the extended attribute directly; skips where the file system has no ACLs."""
    import struct
    mode = os.stat(path).st_mode
    users, groups = sorted((users or {}).items()), sorted((groups or {}).items())
    mask = (mode >> 3) & 7
    for _, perm in users + groups:
        mask |= perm
    entries = ([(_ACL_OWNER, (mode >> 6) & 7, _ACL_NO_ID)]
               + [(_ACL_USER, perm, uid) for uid, perm in users]
               + [(_ACL_OWNING_GROUP, (mode >> 3) & 7, _ACL_NO_ID)]
               + [(_ACL_GROUP, perm, gid) for gid, perm in groups]
               + [(_ACL_MASK, mask, _ACL_NO_ID), (_ACL_OTHER, mode & 7, _ACL_NO_ID)])
    data = struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *entry) for entry in entries)
    name = "system.posix_acl_default" if default else "system.posix_acl_access"
    try:
        os.setxattr(path, name, data)
    except OSError as error:
        import errno
        if error.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            raise
        import pytest
        pytest.skip("the file system of %s has no ACLs" % path)


class Accounts:
    """The account database (``pwd``, ``grp``) with made-up accounts added
    by ``user`` and ``group``, installed through ``setattr`` (the test's
    ``monkeypatch.setattr``, which undoes it)."""

    def __init__(self, setattr):
        import grp
        import pwd
        self.users, self.groups = [], []
        getpwall, getpwuid, getpwnam = pwd.getpwall, pwd.getpwuid, pwd.getpwnam
        getgrall, getgrgid, getgrnam = grp.getgrall, grp.getgrgid, grp.getgrnam

        def find(made, field, value, real):
            for entry in made:
                if getattr(entry, field) == value:
                    return entry
            return real(value)

        setattr(pwd, "getpwall", lambda: self.users + getpwall())
        setattr(pwd, "getpwuid", lambda uid: find(self.users, "pw_uid", uid, getpwuid))
        setattr(pwd, "getpwnam", lambda name: find(self.users, "pw_name", name, getpwnam))
        setattr(grp, "getgrall", lambda: self.groups + getgrall())
        setattr(grp, "getgrgid", lambda gid: find(self.groups, "gr_gid", gid, getgrgid))
        setattr(grp, "getgrnam", lambda name: find(self.groups, "gr_name", name, getgrnam))

    def user(self, name, uid, gid):
        """An account ``name`` with user id ``uid`` and primary group ``gid``."""
        import pwd
        self.users.insert(0, pwd.struct_passwd((name, "x", uid, gid, "", "/nonexistent", "/bin/false")))

    def group(self, name, gid, members=()):
        """A group ``name`` with id ``gid`` that lists ``members``."""
        import grp
        self.groups.insert(0, grp.struct_group((name, "x", gid, list(members))))


class Planted:
    """Copies of tests/fixtures/planted.c, whose constructor records every load."""

    def __init__(self, mark):
        self.source = fixture_library("libplanted.so")
        self.mark = mark

    def place(self, path, mode=0o755, folder_mode=0o755):
        """A copy at ``path`` (a new file, so it is really loaded), with these modes."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        shutil.copy(self.source, path)
        os.chmod(path, mode)
        os.chmod(os.path.dirname(path), folder_mode)
        return path

    def write_as_linker(self, path):
        """A copy at ``path`` written as a linker writes its output: a new
        file made with mode 0777, so that the folder's default ACL, or else
        the umask, decides who may write it."""
        with open(self.source, "rb") as source:
            data = source.read()
        with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o777), "wb") as out:
            out.write(data)
        return path

    def loaded(self):
        """The paths of the copies whose constructor has run, as the dynamic
        linker names them (dladdr)."""
        if not os.path.exists(self.mark):
            return []
        with open(self.mark) as lines:
            return [line.rstrip("\n") for line in lines]


# Modules that reach the core library through is_available()/get_lib().
CORE_CLIENTS = ("orvanta.torch.utils", "orvanta.torch.optim", "orvanta.torch.functional")


class DeviceTensor(torch.Tensor):
    """A CPU tensor that reports itself as a CUDA tensor.

    Results of PyTorch operations on it (``zeros_like``, ``add``, ``clone``,
    ``.data``, ...) stay DeviceTensors; gradients computed by autograd do not,
    so set ``.grad`` with ``device_param``/``set_grad``.
    """

    @property
    def is_cuda(self):
        return True

    # torch 1.13 copies a tensor subclass through new_empty() and unpickles
    # it through Python 3.11's default __getstate__, both of which fail
    # here: copies and pickles go through the plain tensor, marked again.
    def __deepcopy__(self, memo):
        return _rebuild_device_tensor(*copy.deepcopy(self._parts(), memo))

    def __reduce_ex__(self, protocol):
        return _rebuild_device_tensor, self._parts()

    def _parts(self):
        return self.as_subclass(torch.Tensor).detach(), self.requires_grad, self.grad


def _rebuild_device_tensor(data, requires_grad, grad):
    t = torch.Tensor._make_subclass(DeviceTensor, data, requires_grad)
    t.grad = grad
    return t


def device_tensor(values, dtype=torch.float32):
    """A DeviceTensor copy of ``values`` (a tensor or anything torch.tensor takes)."""
    t = values.detach().clone() if isinstance(values, torch.Tensor) else torch.tensor(values, dtype=dtype)
    return t.as_subclass(DeviceTensor)


def set_grad(p, grad):
    """Give ``p`` the gradient ``grad`` (of p's dtype), marked as a device tensor; None clears it."""
    p.grad = None if grad is None else device_tensor(grad, dtype=p.dtype).to(p.dtype)
    return p


def device_param(values, grad=None, dtype=torch.float32):
    """A leaf DeviceTensor parameter (requires_grad) with an optional device gradient."""
    data = values.detach().clone() if isinstance(values, torch.Tensor) else torch.tensor(values, dtype=dtype)
    p = torch.Tensor._make_subclass(DeviceTensor, data, True)
    return set_grad(p, grad)


class Switchable(DeviceTensor):
    """A device tensor whose device a test switches: ``on_device`` false
    makes it a CPU tensor (as after ``.cpu()``) without new memory."""

    @property
    def is_cuda(self):
        return getattr(self, "on_device", True)


def switchable_param(values, on_device=True):
    p = torch.Tensor._make_subclass(Switchable, torch.as_tensor(values, dtype=torch.float32).clone(), True)
    p.on_device = on_device
    return p


class Placed(DeviceTensor):
    """A device tensor on a simulated CUDA device: ``device`` and
    ``get_device()`` report cuda:``gpu``, and a test moves it to another
    device by setting ``gpu`` (as after ``.to("cuda:1")``, without new
    memory).  Results of operations on it report cuda:0."""

    gpu = 0

    @property
    def device(self):
        return torch.device("cuda", self.gpu)

    def get_device(self):
        return self.gpu


def placed_tensor(values, gpu):
    t = torch.as_tensor(values, dtype=torch.float32).clone().as_subclass(Placed)
    t.gpu = gpu
    return t


def placed_param(values, gpu, grad=None):
    """A leaf parameter on the simulated CUDA device ``gpu``, with an optional
    gradient on the same device."""
    p = torch.Tensor._make_subclass(Placed, torch.as_tensor(values, dtype=torch.float32).clone(), True)
    p.gpu = gpu
    if grad is not None:
        p.grad = placed_tensor(grad, gpu)
    return p


class SimulatedDevices:
    """Several CUDA devices, one of them current, in a process without one:
    ``torch.cuda`` reports itself initialised with device ``current``
    current, ``torch.cuda.device(index)`` switches for its block, and
    PyTorch works on the default stream (``_support.side_stream()`` is
    None; ``side_stream`` of this module may replace it after).  ``switches`` lists
    every device a ``torch.cuda.device`` block was entered for."""

    def __init__(self, current=0):
        self.current = current
        self.switches = []

    def install(self, set_attribute):
        """``set_attribute`` is pytest's ``monkeypatch.setattr``."""
        from orvanta.torch import _support
        devices = self

        class device:
            def __init__(self, index):
                self.index = index

            def __enter__(self):
                devices.switches.append(self.index)
                self.previous, devices.current = devices.current, self.index

            def __exit__(self, *exc):
                devices.current = self.previous
                return False

        set_attribute(torch.cuda, "is_initialized", lambda: True)
        set_attribute(torch.cuda, "current_device", lambda: devices.current)
        set_attribute(torch.cuda, "device", device)
        set_attribute(_support, "side_stream", lambda: None)
        return self


def saved_and_loaded(obj):
    """``obj`` through torch.save and torch.load."""
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    buffer.seek(0)
    return torch.load(buffer)


# The two ways an optimizer is copied: (desc, copy function).
COPIES = [("deepcopy", copy.deepcopy), ("torch.save and torch.load", saved_and_loaded)]


class RecordingStream:
    """A CUDA stream that logs the waits queued on it into ``log``."""

    def __init__(self, name, log):
        self.name, self.log, self.device = name, log, torch.device("cuda", 0)

    def wait_stream(self, other):
        self.log.append("%s waits for %s" % (self.name, other.name))


def side_stream(set_attribute, log):
    """Makes the library calls see PyTorch working on a side stream; the
    waits queued on it and on the default stream go to ``log``.
    ``set_attribute`` is pytest's ``monkeypatch.setattr``."""
    from orvanta.torch import _support
    side, default = RecordingStream("side", log), RecordingStream("default", log)
    set_attribute(_support, "side_stream", lambda: side)
    set_attribute(torch.cuda, "default_stream", lambda device=None: default)
    return side, default


def made_at(addresses, make, count):
    """``count`` new objects from make(), at least one of them at one of the
    freed ``addresses`` (ids of collected objects).  Python reuses freed
    memory, but not always at the next allocation: objects made on the way
    are kept until one lands there, and the surplus is dropped."""
    reborn, spare = [], []
    for _ in range(100000):
        obj = make()
        (reborn if id(obj) in addresses else spare).append(obj)
        if reborn and len(reborn) + len(spare) >= count:
            return reborn + spare[:count - len(reborn)]
    raise AssertionError("no new object was placed at a collected one's address")


def bind_core_clients(set_attribute, available, get_lib):
    """Makes every imported module that uses the core library see
    ``is_available() == available`` and ``get_lib``; ``set_attribute`` is
    ``setattr`` or pytest's ``monkeypatch.setattr``.  Returns the modules bound."""
    bound = []
    for name in CORE_CLIENTS:
        try:
            module = importlib.import_module(name)
        except ModuleNotFoundError as error:
            if error.name != name:
                raise
            continue
        set_attribute(module, "is_available", lambda: available)
        set_attribute(module, "get_lib", get_lib)
        bound.append(name)
    return bound


class PackageCopy:
    """A copy of the package ``orvanta`` under ``root``/site, without the
    libraries of the source tree, into which a test places libraries or edits
    modules, and from which it imports modules.

    The v2 loader searches beside the module's own file: ``lib``
    (site/orvanta/lib), ``build`` (site/build) and ``outer_build``
    (root/build), whose candidate paths (as the loader spells them, with
    "..") are in ``paths``.  The source tree's locations only ever hold
    CUDA builds, so a CPU build goes into a copy.
    """

    LOCATIONS = ("lib", "build", "outer_build")

    def __init__(self, root, library_name="liborvanta_v2.so"):
        root = os.fspath(root)
        self.site = os.path.join(root, "site")
        self.package = os.path.join(self.site, "orvanta")
        shutil.copytree(os.path.join(ROOT, "orvanta"), self.package,
                        ignore=shutil.ignore_patterns("__pycache__", "*.so", "*.dll"))
        # Laid out as an installation is, writable by its owner alone: the
        # loaders refuse a folder others may write, which a checkout made
        # under a permissive umask would otherwise hand down.
        for folder, _, files in os.walk(self.package):
            for path in [folder] + [os.path.join(folder, f) for f in files]:
                os.chmod(path, os.stat(path).st_mode & ~0o022)
        self.library_name = library_name
        self.locations = {"lib": os.path.join(self.package, "lib"),
                          "build": os.path.join(self.site, "build"),
                          "outer_build": os.path.join(root, "build")}
        here = os.path.join(self.package, "torch")
        self.paths = {"lib": os.path.join(here, "..", "lib", library_name),
                      "build": os.path.join(here, "..", "..", "build", library_name),
                      "outer_build": os.path.join(here, "..", "..", "..", "build", library_name)}
        self.imported = []

    def place(self, where, source):
        """Puts ``source`` (a file path, "text" for a file that is no library,
        or "directory") at the location ``where`` under the library's name;
        returns its path."""
        target = os.path.join(self.locations[where], self.library_name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if source == "text":
            with open(target, "w") as f:
                f.write("not a shared library\n")
        elif source == "directory":
            os.mkdir(target)
        else:
            shutil.copy(source, target)
        return target

    def write(self, module, text):
        """Replaces the source of ``module`` (a path below orvanta/, such as
        "torch/utils.py") by ``text``; None removes the file."""
        path = os.path.join(self.package, module)
        os.remove(path)
        if text is not None:
            with open(path, "w") as f:
                f.write(text)

    def import_module(self, name, site=None):
        """The module ``name`` (say "orvanta.torch.optim_v2") imported from the
        copy, in this process, as a fresh process would import it: every
        orvanta module it needs comes from the copy, none of the source
        tree's is used or changed.  ``site``: another folder to import the
        package from (one that holds a link to the copy's).  ``imported``
        lists the orvanta modules the import brought in, in order; an
        exception of the import propagates."""
        importlib.invalidate_caches()  # the copy's folders may have changed since a lookup
        with _orvanta_modules_set_aside():
            # The one way in without an entry in the module search path:
            # the path-based finder asked for the package in the copy's
            # folder alone.  Its submodules are then found through the
            # package's __path__.
            spec = importlib.machinery.PathFinder.find_spec("orvanta", [site or self.site])
            package = importlib.util.module_from_spec(spec)
            sys.modules["orvanta"] = package
            spec.loader.exec_module(package)
            try:
                return importlib.import_module(name)
            finally:
                self.imported = [n for n in sys.modules if _is_orvanta(n)]


def _is_orvanta(name):
    return name == "orvanta" or name.startswith("orvanta.")


@contextlib.contextmanager
def _orvanta_modules_set_aside():
    """Inside: no orvanta module in sys.modules.  After: exactly those that
    were there before, so the modules imported inside stay private to the
    caller and the source tree's package objects are untouched."""
    saved = {n: m for n, m in sys.modules.items() if _is_orvanta(n)}
    for n in saved:
        del sys.modules[n]
    try:
        yield
    finally:
        for n in [n for n in sys.modules if _is_orvanta(n)]:
            del sys.modules[n]
        sys.modules.update(saved)


def optim_v2_from_copy(root, v2_library):
    """``orvanta.torch.optim_v2`` of a package copy under ``root`` whose
    orvanta/lib/ (the first place its loader searches) holds ``v2_library``."""
    package = PackageCopy(root, os.path.basename(v2_library))
    package.place("lib", v2_library)
    return package.import_module("orvanta.torch.optim_v2")


class _LaunchRecord(ctypes.Structure):
    _fields_ = [("kernel", ctypes.c_char * 128),
                ("grid", ctypes.c_uint * 3),
                ("block", ctypes.c_uint * 3),
                ("shared_bytes", ctypes.c_size_t),
                ("stream", ctypes.c_void_p),
                ("status", ctypes.c_int)]


Launch = namedtuple("Launch", "kernel grid block shared_bytes stream status")
Allocation = namedtuple("Allocation", "size status")


class CpuCuda:
    """The stand-in's test equipment: launch records and the allocation log."""

    def __init__(self, lib):
        self.lib = lib
        size_t = ctypes.c_size_t
        for name, restype, argtypes in (
                ("cpucuda_launch_count", size_t, []),
                ("cpucuda_launch_get", ctypes.c_int, [size_t, ctypes.POINTER(_LaunchRecord)]),
                ("cpucuda_launch_clear", None, []),
                ("cpucuda_alloc_count", size_t, []),
                ("cpucuda_alloc_size", size_t, [size_t]),
                ("cpucuda_alloc_status", ctypes.c_int, [size_t]),
                ("cpucuda_alloc_clear", None, []),
                ("cpucuda_live_allocations", size_t, []),
                ("cpucuda_live_bytes", size_t, []),
                ("cpucuda_fail_allocation", None, [size_t]),
                ("cpucuda_set_seed", None, [ctypes.c_ulonglong]),
                ("cpucuda_seed", ctypes.c_ulonglong, []),
                ("cpucuda_set_workers", None, [ctypes.c_int])):
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes

    def launches(self):
        records = []
        for i in range(self.lib.cpucuda_launch_count()):
            r = _LaunchRecord()
            if self.lib.cpucuda_launch_get(i, ctypes.byref(r)) != 0:
                raise RuntimeError("cpucuda_launch_get(%d) failed" % i)
            records.append(Launch(r.kernel.decode(), tuple(r.grid), tuple(r.block),
                                  r.shared_bytes, r.stream, r.status))
        return records

    def kernels(self):
        return [launch.kernel for launch in self.launches()]

    def clear(self):
        self.lib.cpucuda_launch_clear()
        self.lib.cpucuda_alloc_clear()

    def allocations(self):
        return [Allocation(self.lib.cpucuda_alloc_size(i), self.lib.cpucuda_alloc_status(i))
                for i in range(self.lib.cpucuda_alloc_count())]

    def live_allocations(self):
        return self.lib.cpucuda_live_allocations()

    def live_bytes(self):
        return self.lib.cpucuda_live_bytes()

    def fail_allocation(self, k):
        self.lib.cpucuda_fail_allocation(k)

    def set_seed(self, seed):
        self.lib.cpucuda_set_seed(seed)

    def seed(self):
        return self.lib.cpucuda_seed()

    def set_workers(self, n):
        self.lib.cpucuda_set_workers(n)
