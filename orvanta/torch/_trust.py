"""Whether a native file may be loaded into this process, and loading it.

Loading a shared library runs its initialisers before any of its functions is
looked up, so a library that another user could have put in place, or could
replace, must never be loaded.  Two rules decide, by where the file lies.

**The package's own ``lib/``** (``orvanta/lib/``, where ``pip install`` puts
the CUDA builds).  Whoever can write the package's Python modules already runs
code in every process that imports them, so a library there needs no better
protection than the modules have, and must have no worse.  The modules
compared are the loading module's file, its folder and the package folder
(``orvanta/torch/utils.py``, ``orvanta/torch/``, ``orvanta/``).  The library
file and ``lib/`` (and, where a link leads out of the package, every folder on
the way to its target) must each be

- owned by root or by an owner of those modules,
- writable by its group only when that group may also write one of those
  modules, or has no member but the owner (a user-private group), and
- writable by others never.

The package folder and the folders above it are not examined: they hold the
modules too, and whoever could change them could change the modules.  So an
install made under umask 002 (modules and libraries alike writable by the
installing user's group) or owned by a service account loads its libraries,
while a ``lib/`` or library more open than the modules (``chmod 777 lib/``)
is refused.

**Anywhere else** (a ``build/`` folder, a fixed location): the file and every
folder from it up to ``/``, on its resolved path and for every folder that
holds a link followed on the way, must be owned by this user or root, not
writable by others (a sticky ``/tmp`` included: others still create names in
it), and group-writable only when the group has no member but the owner (the
rule Debian's ssh applies to user-private groups).  Then no one else can
change which file the path leads to between the check and the load.

Under both rules the file must be a regular file.  It is opened once, without
following a last link and without blocking (a FIFO is refused, never waited
on), the open file is what is checked, and the library mapped is that open
file (``/proc/self/fd/N``), never the path resolved again.  The loader keeps
that descriptor open: glibc knows a loaded library by the name it was opened
with, and a reused ``/proc/self/fd/N`` would hand back the earlier library for
another file.  One descriptor is kept for each file loaded.  Without
``/proc`` the checked resolved path is mapped, which the folder checks keep
out of other users' reach.

Windows has no such owner and mode bits; there the candidate folders must be
writable only by administrators, and files are loaded as they are found.
"""

import ctypes
import os
import stat
import threading
import warnings

__all__ = ["load", "read"]

_MAX_LINKS = 40
_FD_DIR = "/proc/self/fd"

_lock = threading.Lock()
_held = {}  # (st_dev, st_ino) of a file handed to dlopen -> its open descriptor


class _Refused(Exception):
    """The reason a file must not be used."""


def _private_group(gid, uid):
    """True when group ``gid`` has no member but user ``uid``, whose own group it is."""
    import grp
    import pwd
    try:
        group, owner = grp.getgrgid(gid), pwd.getpwuid(uid)
    except KeyError:  # an unnamed group or owner: its members are unknown
        return False
    return owner.pw_gid == gid and all(member == owner.pw_name for member in group.gr_mem)


class _Writers:
    """Who may write a file or folder that is to be trusted: ``owners`` (user
    ids), ``groups`` (group ids that may write), and ``whose``, the words that
    name them in a refusal."""

    def __init__(self, owners, groups, whose_owners, whose_groups):
        self.owners, self.groups = owners, groups
        self.whose_owners, self.whose_groups = whose_owners, whose_groups

    def refusal(self, kind, path, info):
        mode = stat.S_IMODE(info.st_mode)
        if info.st_uid not in self.owners:
            return "its %s %s belongs to user id %d, %s" % (kind, path, info.st_uid, self.whose_owners)
        if mode & stat.S_IWOTH:
            return "its %s %s is writable by others (mode %04o)" % (kind, path, mode)
        if (mode & stat.S_IWGRP and info.st_gid not in self.groups
                and not _private_group(info.st_gid, info.st_uid)):
            return "its %s %s is writable by group id %d (mode %04o), %s" % (
                kind, path, info.st_gid, mode, self.whose_groups)
        return None


def _this_user():
    return _Writers({0, os.geteuid()}, set(), "neither this user nor root",
                    "which has members besides its owner")


def _module_writers(module):
    """The writers of ``module``, its folder and the package folder above it;
    and that package folder with the folders above it, which need no check."""
    module = os.path.realpath(module)
    package = os.path.dirname(os.path.dirname(module))
    owners, groups = {0}, set()
    for path in (module, os.path.dirname(module), package):
        try:
            info = os.stat(path)
        except OSError as error:
            raise _Refused("the package's module %s cannot be examined (%s)"
                           % (path, error.strerror or error))
        owners.add(info.st_uid)
        if info.st_mode & stat.S_IWGRP:
            groups.add(info.st_gid)
    writers = _Writers(owners, groups, "neither root nor an owner of the package's modules",
                       "more than the package's modules are")
    return writers, set(_folders_up_from(package))


def _folders_up_from(folder):
    """``folder`` (a resolved absolute path) and every folder above it."""
    while True:
        yield folder
        if folder == "/":
            return
        folder = os.path.dirname(folder)


def _resolve(path):
    """(the resolved path of ``path``, the folders that hold a link followed
    on the way), following every link as the kernel would."""
    pending = list(reversed(os.path.abspath(path).split("/")))
    current, holders, links = "/", [], 0
    while pending:
        name = pending.pop()
        if name in ("", "."):
            continue
        if name == "..":
            current = os.path.dirname(current)  # already a resolved path
            continue
        candidate = os.path.join(current, name)
        try:
            info = os.lstat(candidate)
            if stat.S_ISLNK(info.st_mode):
                links += 1
                if links > _MAX_LINKS:
                    raise _Refused("its path %s has too many links" % path)
                target = os.readlink(candidate)
                holders.append(current)
                if target.startswith("/"):
                    current = "/"
                pending.extend(reversed(target.split("/")))
                continue
        except OSError as error:
            raise _Refused("its path %s cannot be examined at %s (%s)"
                           % (path, candidate, error.strerror or error))
        current = candidate
    return current, holders


def _open_checked(path, module):
    """(an open descriptor of the file at ``path``, its resolved path, its
    fstat) once every rule holds for it; _Refused otherwise."""
    if module is None:
        writers, unexamined = _this_user(), set()
    else:
        writers, unexamined = _module_writers(module)
    real, holders = _resolve(path)
    folders = set(_folders_up_from(os.path.dirname(real)))
    for holder in holders:
        folders.update(_folders_up_from(holder))
    # From the root down, so that the refusal names the highest open folder.
    for folder in sorted(folders - unexamined, key=lambda f: (f.count("/"), f)):
        try:
            info = os.lstat(folder)
        except OSError as error:
            raise _Refused("its directory %s cannot be examined (%s)" % (folder, error.strerror or error))
        if not stat.S_ISDIR(info.st_mode):
            raise _Refused("its directory %s changed while it was checked" % folder)
        reason = writers.refusal("directory", folder, info)
        if reason is not None:
            raise _Refused(reason)
    try:
        found = os.lstat(real)
    except OSError as error:
        raise _Refused("its file %s cannot be examined (%s)" % (real, error.strerror or error))
    if stat.S_ISDIR(found.st_mode):
        # What a loader would make of it: no library, nothing to warn about.
        raise IsADirectoryError("%s is a directory" % real)
    if not stat.S_ISREG(found.st_mode):
        raise _Refused("its file %s is not a regular file" % real)
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(real, flags)
    except OSError as error:
        raise _Refused("its file %s cannot be opened (%s)" % (real, error.strerror or error))
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or (info.st_dev, info.st_ino) != (found.st_dev, found.st_ino):
            raise _Refused("its file %s changed while it was checked" % real)
        reason = writers.refusal("file", real, info)
        if reason is not None:
            raise _Refused(reason)
    except BaseException:
        os.close(fd)
        raise
    return fd, real, info


def _checked(path, module):
    """_open_checked, or None after one warning naming ``path`` and the reason."""
    try:
        return _open_checked(path, module)
    except _Refused as reason:
        warnings.warn("Orvanta: not loading %s: %s" % (path, reason), RuntimeWarning, stacklevel=4)
        return None


def load(path, module=None):
    """The library at ``path`` as a ``ctypes.CDLL`` named by its checked
    resolved path, or None, after one warning that names the file and the
    reason, when it must not be loaded.  ``module``: the file of the package
    module that loads it, when ``path`` is in the package's own ``lib/``; None
    for any other place.  ``OSError`` when the file is no loadable library."""
    if os.name == "nt":
        return ctypes.CDLL(path)
    checked = _checked(path, module)
    if checked is None:
        return None
    fd, real, info = checked
    if not os.path.isdir(_FD_DIR):
        try:
            return ctypes.CDLL(real)
        finally:
            os.close(fd)
    key = (info.st_dev, info.st_ino)
    with _lock:
        held = _held.get(key)
        if held is not None:
            try:
                now = os.fstat(held)
                same = (now.st_dev, now.st_ino) == key
            except OSError:
                same = False
            if same:
                os.close(fd)
                fd = held
            else:  # closed behind our back: no longer ours
                del _held[key]
                held = None
        try:
            handle = ctypes.CDLL("%s/%d" % (_FD_DIR, fd))._handle
        except BaseException:
            if held is None:
                os.close(fd)  # nothing was loaded under its name
            raise
        _held[key] = fd
    return ctypes.CDLL(real, handle=handle)


def read(path, module=None):
    """The bytes of the file at ``path`` under the same rules as ``load``, or
    None after one warning; ``OSError`` when it cannot be read."""
    if os.name == "nt":
        with open(path, "rb") as f:
            return f.read()
    checked = _checked(path, module)
    if checked is None:
        return None
    with os.fdopen(checked[0], "rb") as f:
        return f.read()
