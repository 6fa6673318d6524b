"""Replacing a file so that a crash leaves either the old file or the new one.

The new content is written to a new file next to the target, named
``.tmp-<16 hex digits>.graph``, synced and moved into place with one rename;
the directory is then synced too, where it can be opened. A replaced file
keeps its permission bits; a new one gets the ordinary mode (0o666 less the
umask), which the kernel applies: the process umask is never read or changed.
"""

import errno
import os
import secrets
import stat

from .zip_entries import CHUNK_BYTES


def replace(path, write_content):
    """Writes the file at ``path`` anew: ``write_content(fh)`` writes the
    content to a binary file object.

    An error raised means the target is as it was and the temporary file is
    gone; once the new file is in place nothing is reported as a failure,
    not even a directory that cannot be synced.
    """
    directory = os.path.dirname(os.path.abspath(path))
    mode = _kept_mode(path)
    fd, tmp_path = _create_beside(directory)
    directory_fd = None
    try:
        with os.fdopen(fd, "wb", buffering=CHUNK_BYTES) as fh:
            if mode is not None:
                os.fchmod(fh.fileno(), mode)
            write_content(fh)
            fh.flush()
            os.fsync(fh.fileno())
        directory_fd = _open_directory(directory)
        os.replace(tmp_path, path)
    except BaseException:
        if directory_fd is not None:
            os.close(directory_fd)
        try:
            os.unlink(tmp_path)
        except OSError:
            pass
        raise
    if directory_fd is not None:
        for step in (os.fsync, os.close):
            try:
                step(directory_fd)
            except OSError:
                pass


def _kept_mode(path):
    """The permission bits of the regular file at ``path`` that a write replaces, or None."""
    try:
        info = os.stat(path)
    except OSError:
        return None
    return stat.S_IMODE(info.st_mode) & 0o777 if stat.S_ISREG(info.st_mode) else None


def _create_beside(directory):
    """Creates a new empty file in ``directory`` for writing; returns (descriptor, path)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    for _ in range(100):
        tmp_path = os.path.join(directory, f".tmp-{secrets.token_hex(8)}.graph")
        try:
            return os.open(tmp_path, flags, 0o666), tmp_path
        except FileExistsError:
            continue
    raise FileExistsError(errno.EEXIST, "no unused temporary file name", directory)


def _open_directory(directory):
    """A descriptor of ``directory`` to sync a rename in it, or None where
    there is none to be had (not POSIX, or the directory may not be read)."""
    if os.name != "posix":
        return None
    try:
        return os.open(directory, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
    except OSError:
        return None
