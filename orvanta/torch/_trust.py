"""Whether a native library file may be loaded into this process.

Loading a shared library runs its initialisers before any of its functions is
looked up, so a file that another user could have put there, or could replace,
must never be loaded.  On POSIX a library is loaded only when the file and the
directory that holds it belong to this user or to root and are writable by
nobody else (the rule ssh applies to its key files).  Symbolic links are
followed: what is checked, and then loaded, is the file they lead to.  Windows
has no such owner and mode bits; there the candidate folders must be writable
only by administrators.
"""

import os
import stat
import warnings

__all__ = ["refusal", "loadable"]


def refusal(path):
    """Why the library at ``path`` must not be loaded, or None when it may be."""
    if os.name == "nt":
        return None
    real = os.path.realpath(path)
    for kind, target in (("file", real), ("directory", os.path.dirname(real))):
        try:
            info = os.stat(target)
        except OSError as error:
            return "its %s %s cannot be examined (%s)" % (kind, target, error.strerror or error)
        if info.st_uid not in (0, os.geteuid()):
            return "its %s %s belongs to user id %d, neither this user nor root" % (
                kind, target, info.st_uid)
        if info.st_mode & (stat.S_IWGRP | stat.S_IWOTH):
            return "its %s %s is writable by group or others (mode %04o)" % (
                kind, target, stat.S_IMODE(info.st_mode))
    return None


def loadable(path):
    """The file to load for the library at ``path``: its real path, the one
    that was checked (loading ``path`` itself would follow its links again,
    and a link swapped in between would go unchecked).  None, after one
    warning that names the file and the reason, when it must not be loaded."""
    real = os.path.realpath(path)
    reason = refusal(real)
    if reason is None:
        return real
    warnings.warn("Orvanta: not loading %s: %s" % (path, reason), RuntimeWarning, stacklevel=3)
    return None
