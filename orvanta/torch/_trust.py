"""Whether a native file may be loaded into this process, and loading it.

Loading a shared library runs its initialisers before any of its functions is
looked up, so a library that another user could have put in place, or could
replace, must never be loaded.  Two rules decide, by where the file lies.

Who may write a file or folder: its owner; the users and groups its access
ACL lets write (a named user or group, the owning group, each limited by the
ACL's mask), or, where ACLs cannot be read, the owning group when the mode
lets it write; and others when the mode lets them.  A group's accounts are
its listed members and every account whose primary group it is; a group
whose accounts are unknown (it has no name) counts as shared with others.

**The package's own ``lib/``** (``orvanta/lib/``, where ``pip install`` puts
the CUDA builds).  Whoever can write the package's Python modules already runs
code in every process that imports them, so a library there needs no better
protection than the modules have, and must have no worse.  The modules
compared are the loading module's file, its folder and the package folder
(``orvanta/torch/utils.py``, ``orvanta/torch/``, ``orvanta/``); a user may
write them who may write any one of the three, as its owner, through its ACL
or through a group that may write it.  The library file and ``lib/`` (and,
where a link leads out of the package, every folder on the way to its target)
may each be written

- by root and by users who may write those modules (owner or ACL), and
- by a group only when that group may also write one of those modules, or no
  account but the owner has it (a user-private group), and
- by others never.

The package folder and the folders above it are not examined: they hold the
modules too, and whoever could change them could change the modules.  So an
install made under umask 002 (modules and libraries alike writable by the
installing user's group), a checkout shared through a group and rebuilt by
another member of it, or an install owned by a service account loads its
libraries, while a ``lib/`` or library more open than the modules (``chmod
777 lib/``, an ACL entry for someone else) is refused.

**Anywhere else** (a ``build/`` folder, a fixed location): the file and every
folder from it up to ``/``, on its resolved path and for every folder that
holds a link followed on the way, may be written only by this user and root
(owner or ACL), by no others (a sticky ``/tmp`` included: others still create
names in it), and by a group only when no account but the owner has it (the
rule Debian's ssh applies to user-private groups).

Under both rules the file must be a regular file, and links and ``..`` are
followed as the kernel follows them.  Then no one but this user, root or (in
``lib/``) a writer of the modules can change which file the resolved path
leads to, so that path is what is mapped; after the load it must still lead
to the file checked.  No descriptor is kept, and debuggers, core files and
``dladdr`` name the library by its path.

Windows has no such owner and mode bits; there the candidate folders must be
writable only by administrators, and files are loaded as they are found.
"""

import ctypes
import os
import stat
import struct
import warnings

__all__ = ["load", "read"]

_MAX_LINKS = 40

# The access ACL as Linux stores it in this attribute: a little-endian
# version word, then entries of tag, permissions and id.
_ACL_ATTRIBUTE = "system.posix_acl_access"
_ACL_VERSION = 2
_ACL_HEADER = struct.Struct("<I")
_ACL_ENTRY = struct.Struct("<HHI")
_ACL_USER, _ACL_GROUP_OBJ, _ACL_GROUP, _ACL_MASK = 0x02, 0x04, 0x08, 0x10
_ACL_WRITE = 0x02


class _Refused(Exception):
    """The reason a file must not be used."""


class _Accounts:
    """The account database as one check sees it: which accounts have a group."""

    def __init__(self):
        self._primary = None

    def members(self, gid):
        """The user ids that have group ``gid``, listed or as their primary
        group (None for a listed name no account has); None when the group
        has no name, so that its accounts are unknown."""
        import grp
        import pwd
        try:
            listed = grp.getgrgid(gid).gr_mem
        except KeyError:
            return None
        if self._primary is None:
            self._primary = [(account.pw_uid, account.pw_gid) for account in pwd.getpwall()]
        uids = {uid for uid, primary in self._primary if primary == gid}
        for name in listed:
            try:
                uids.add(pwd.getpwnam(name).pw_uid)
            except KeyError:
                uids.add(None)
        return uids

    def private(self, gid, uid):
        """True when group ``gid`` is user ``uid``'s own and no other account has it."""
        import pwd
        try:
            own = pwd.getpwuid(uid).pw_gid == gid
        except KeyError:  # an unnamed owner: who else has the group is unknown
            return False
        return own and self.members(gid) == {uid}


def _acl(path):
    """The entries (tag, permissions, id) of the access ACL of ``path``, a
    link itself if it is one; None where it has none or ACLs cannot be read
    (the mode bits then tell who may write)."""
    getxattr = getattr(os, "getxattr", None)
    if getxattr is None:
        return None
    try:
        data = getxattr(path, _ACL_ATTRIBUTE, follow_symlinks=False)
    except OSError:
        return None
    if (len(data) < _ACL_HEADER.size or (len(data) - _ACL_HEADER.size) % _ACL_ENTRY.size
            or _ACL_HEADER.unpack_from(data)[0] != _ACL_VERSION):
        # Its mask could let anyone write: not knowing whom, trust no one.
        raise _Refused("the access ACL of %s is in a form this loader does not know" % path)
    return [_ACL_ENTRY.unpack_from(data, offset)
            for offset in range(_ACL_HEADER.size, len(data), _ACL_ENTRY.size)]


def _writers(path, info):
    """Who may write ``path`` (lstat ``info``) besides its owner and others:
    the user ids its ACL names, and (gid, "mode" or "ACL") for its owning
    group and the groups its ACL names."""
    entries = _acl(path)
    if entries is None:
        if info.st_mode & stat.S_IWGRP:
            return set(), [(info.st_gid, "mode")]
        return set(), []
    mask = next((perm for tag, perm, _ in entries if tag == _ACL_MASK), 0o7)
    users, groups = set(), []
    for tag, perm, ident in entries:
        if not perm & mask & _ACL_WRITE:
            continue
        if tag == _ACL_USER:
            users.add(ident)
        elif tag == _ACL_GROUP_OBJ:
            groups.append((info.st_gid, "mode"))
        elif tag == _ACL_GROUP:
            groups.append((ident, "ACL"))
    return users, groups


class _Rule:
    """Who may write a file or folder that is to be trusted: ``users`` (user
    ids, as owner or through an ACL), ``groups`` (group ids), besides a group
    only its owner has; and ``whose``, the words that name them in a
    refusal."""

    def __init__(self, users, groups, whose_users, whose_groups, accounts):
        self.users, self.groups = users, groups
        self.whose_users, self.whose_groups = whose_users, whose_groups
        self.accounts = accounts

    def refusal(self, kind, path, info):
        mode = stat.S_IMODE(info.st_mode)
        if info.st_uid not in self.users:
            return "its %s %s belongs to user id %d, %s" % (kind, path, info.st_uid, self.whose_users)
        if mode & stat.S_IWOTH:
            return "its %s %s is writable by others (mode %04o)" % (kind, path, mode)
        users, groups = _writers(path, info)
        others = sorted(users - self.users)
        if others:
            return "its %s %s is writable by user id %d through its ACL, %s" % (
                kind, path, others[0], self.whose_users)
        for gid, how in groups:
            if gid not in self.groups and not self.accounts.private(gid, info.st_uid):
                how = "(mode %04o)" % mode if how == "mode" else "through its ACL"
                return "its %s %s is writable by group id %d %s, %s" % (kind, path, gid, how, self.whose_groups)
        return None


def _this_user(accounts):
    return _Rule({0, os.geteuid()}, set(), "neither this user nor root",
                 "which has members besides its owner", accounts)


def _module_rule(module, accounts):
    """The rule of the package's ``lib/``: no one may write there who may not
    write ``module``, its folder or the package folder above it; and that
    package folder with the folders above it, which need no check."""
    module = os.path.realpath(module)
    package = os.path.dirname(os.path.dirname(module))
    users, groups = {0}, set()
    for path in (module, os.path.dirname(module), package):
        try:
            info = os.lstat(path)
        except OSError as error:
            raise _Refused("the package's module %s cannot be examined (%s)"
                           % (path, error.strerror or error))
        named, writing = _writers(path, info)
        users |= {info.st_uid} | named
        groups.update(gid for gid, _ in writing)
    for gid in groups:
        users |= (accounts.members(gid) or set()) - {None}
    rule = _Rule(users, groups, "neither root nor a user who may write the package's modules",
                 "more than the package's modules are", accounts)
    return rule, set(_folders_up_from(package))


def _folders_up_from(folder):
    """``folder`` (a resolved absolute path) and every folder above it."""
    while True:
        yield folder
        if folder == "/":
            return
        folder = os.path.dirname(folder)


def _resolve(path):
    """(the resolved path of ``path``, the folders that hold a link followed
    on the way), following every link and ``..`` as the kernel would: ``..``
    after a link leads above the link's target, not back where the link is."""
    path = os.fspath(path)
    if not path.startswith("/"):
        path = os.getcwd() + "/" + path
    pending = list(reversed(path.split("/")))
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


def _check(real, holders, module):
    """The lstat of the file at the resolved path ``real`` (reached through
    links in ``holders``) once every rule holds for it; _Refused otherwise."""
    accounts = _Accounts()
    if module is None:
        rule, unexamined = _this_user(accounts), set()
    else:
        rule, unexamined = _module_rule(module, accounts)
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
        reason = rule.refusal("directory", folder, info)
        if reason is not None:
            raise _Refused(reason)
    try:
        info = os.lstat(real)
    except OSError as error:
        raise _Refused("its file %s cannot be examined (%s)" % (real, error.strerror or error))
    if stat.S_ISDIR(info.st_mode):
        # What a loader would make of it: no library, nothing to warn about.
        raise IsADirectoryError("%s is a directory" % real)
    if not stat.S_ISREG(info.st_mode):
        raise _Refused("its file %s is not a regular file" % real)
    reason = rule.refusal("file", real, info)
    if reason is not None:
        raise _Refused(reason)
    return info


def _warn(name, reason, stacklevel):
    warnings.warn("Orvanta: not loading %s: %s" % (name, reason), RuntimeWarning, stacklevel=stacklevel + 1)


def _checked(path, module):
    """(the resolved path of ``path``, its lstat) when the file may be used;
    None after one warning naming the file and the reason."""
    real = path
    try:
        real, holders = _resolve(path)
        return real, _check(real, holders, module)
    except _Refused as reason:
        _warn(real, reason, 4)  # where the package's loader was asked
        return None


def _same_file(info, now):
    return (now.st_dev, now.st_ino, now.st_size, now.st_mtime_ns) == (
        info.st_dev, info.st_ino, info.st_size, info.st_mtime_ns)


def load(path, module=None):
    """The library at ``path`` as a ``ctypes.CDLL`` named by its checked
    resolved path, or None, after one warning that names the file and the
    reason, when it must not be used.  ``module``: the file of the package
    module that loads it, when ``path`` is in the package's own ``lib/``; None
    for any other place.  ``OSError`` when the file is no loadable library."""
    if os.name == "nt":
        return ctypes.CDLL(path)
    checked = _checked(path, module)
    if checked is None:
        return None
    real, info = checked
    # glibc knows a library by the name it was opened with: a file replaced
    # since its first load here gives the library loaded then, which was
    # checked then.
    lib = ctypes.CDLL(real)
    try:
        now = os.lstat(real)
    except OSError:
        now = None
    if now is None or not _same_file(info, now):
        _warn(real, "its file %s changed while it was loaded" % real, 3)
        return None
    return lib


def read(path, module=None):
    """The bytes of the file at ``path`` under the same rules as ``load``, or
    None after one warning; ``OSError`` when it cannot be read."""
    if os.name == "nt":
        with open(path, "rb") as f:
            return f.read()
    checked = _checked(path, module)
    if checked is None:
        return None
    real, info = checked
    # Without blocking: a FIFO put there since the check is not waited on.
    flags = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_NOFOLLOW | getattr(os, "O_CLOEXEC", 0)
    with os.fdopen(os.open(real, flags), "rb") as f:
        if not _same_file(info, os.fstat(f.fileno())):
            _warn(real, "its file %s changed while it was checked" % real, 3)
            return None
        return f.read()
