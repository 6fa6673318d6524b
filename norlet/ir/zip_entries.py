"""The zip layer of graph files: reading an archive's entries without trusting
its sizes, and writing entries byte for byte as ``zipfile`` writes them.

Reading: the archive's directory is parsed by ``zipfile``; every entry is
then read here, from its own local header, and gives at most the size the
directory declares for it, however far its stored stream would inflate. An
entry must lie within the file, before the next entry and the directory (so
that no two entries share their data, as zipfile requires too), its CRC must
match, compressed data is never decompressed beyond the declared size, and
a stream that would give more than that is refused. An entry of up to
``SMALL_ENTRY_BYTES`` is read in one step and decompressed in one bounded
call; a larger one is read as a stream, into a buffer that grows as its
data arrives.

Writing: ``ArchiveWriter`` writes each entry's local header, data and
directory record in one go, with the sizes and CRC known beforehand, in
exactly the bytes that ``zipfile`` writes (stored entries with a zip64 extra
field as ``ZipFile.open(name, "w", force_zip64=True)`` makes them, a deflated
entry as ``ZipFile.writestr`` does), so that any zip reader reads them.
"""

import bz2
import errno
import lzma
import os
import stat
import struct
import time
import zipfile
import zlib

import numpy as np

from . import limits


class FormatError(Exception):
    """Raised inside the reader for content that is not a valid graph file."""


SMALL_ENTRY_BYTES = 1 << 20
"""Entries whose declared sizes (stored and uncompressed) are at most this
are read in one step; larger ones are streamed."""

CHUNK_BYTES = 1 << 20
"""The most bytes read from the file, or decompressed, in one step of a stream."""

_LOCAL_HEADER = struct.Struct("<4s5H3L2H")  # ends with the name and extra field lengths
_LOCAL_SIGNATURE = b"PK\x03\x04"
_SLACK = 128  # bytes read past the name, for the local extra field, in one step
_ENCRYPTED = 0x1
_PATCHED = 0x20
_STRONG_ENCRYPTION = 0x40
_UTF8_NAME = 0x800
_METHODS = (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA)
_CODEC_ERRORS = (zlib.error, lzma.LZMAError, OSError, EOFError, ValueError)
# Deflate gives at most 258 bytes for a length and distance of two bits.
_DEFLATE_MAX_RATIO = 1032


def open_regular_file(path):
    """Opens ``path`` for binary reading; anything but a regular file is refused at once.

    The open neither waits (for the writer of a FIFO, say) nor takes a
    controlling terminal; the check and every read use the one descriptor.
    """
    flags = os.O_RDONLY
    for name in ("O_NONBLOCK", "O_NOCTTY", "O_BINARY"):
        flags |= getattr(os, name, 0)
    fd = os.open(path, flags)
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(mode):
            raise ValueError(f"{path!r} is not a graph file: not a regular file")
        if hasattr(os, "O_NONBLOCK"):
            os.set_blocking(fd, True)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


class Archive:
    """The entries of a zip archive open for reading (``zf``, on the file
    ``fh``); ``budget``, a ``read_cost.ReadBudget``, is charged for each LZMA
    dictionary while its entry is read."""

    def __init__(self, zf, fh, budget=None):
        self.zf = zf
        self.fh = fh
        self.budget = budget
        self._fd = fh.fileno()
        self.file_size = os.fstat(self._fd).st_size
        self._ends = _region_ends(zf)
        if hasattr(os, "pread"):
            self._pread = self._pread_fd

    def _pread_fd(self, size, offset):
        return os.pread(self._fd, size, offset)

    def _pread(self, size, offset):
        self.fh.seek(offset)
        return self.fh.read(size)

    def check_entry(self, info):
        """Refuses an entry whose directory record this reader cannot take."""
        name, flags, method = info.filename, info.flag_bits, info.compress_type
        if flags & _ENCRYPTED:
            raise FormatError(f"entry {name!r} is encrypted")
        if flags & (_PATCHED | _STRONG_ENCRYPTION):
            raise FormatError(f"entry {name!r}: unsupported zip feature (flags {flags:#x})")
        if method not in _METHODS:
            raise FormatError(f"entry {name!r}: unsupported compression method {method}")
        if method == zipfile.ZIP_STORED and info.compress_size != info.file_size:
            raise FormatError(f"entry {name!r}: stored and declared sizes differ")
        if method == zipfile.ZIP_DEFLATED and info.file_size > _DEFLATE_MAX_RATIO * (info.compress_size + 1):
            raise FormatError(f"entry {name!r} declares {info.file_size} bytes, more than its "
                              f"{info.compress_size} deflated bytes can hold")
        if not info.file_size and info.CRC:  # no data is read to check it
            raise FormatError(f"entry {name!r} fails its CRC check")

    def _data_start(self, info, header):
        """Checks the local header at the start of ``header``; returns the
        offset of the entry's data from the start of its local header."""
        signature, _, flags, *_, name_length, extra_length = _LOCAL_HEADER.unpack_from(header)
        if signature != _LOCAL_SIGNATURE:
            raise FormatError(f"entry {info.filename!r}: bad local header")
        end = _LOCAL_HEADER.size + name_length
        name = bytes(header[_LOCAL_HEADER.size:end])
        if len(name) == name_length:
            if flags & _UTF8_NAME:
                local_name = name.decode("utf-8")
            else:
                local_name = name.decode("ascii" if name.isascii() else "cp437")
            if local_name == info.orig_filename:
                start = end + extra_length
                if info.header_offset + start + info.compress_size > self._ends[id(info)]:
                    raise FormatError(f"entry {info.filename!r} overlaps the next entry or the archive's "
                                      f"directory (possible zip bomb)")
                return start
        raise FormatError(f"entry {info.filename!r}: the name in its local header differs")

    def _cut_off(self, info):
        raise FormatError(f"entry {info.filename!r} is cut off")

    @staticmethod
    def is_small(info):
        """Whether ``read_small`` reads the entry (else ``open`` streams it)."""
        return info.file_size <= SMALL_ENTRY_BYTES and info.compress_size <= SMALL_ENTRY_BYTES

    def read_small(self, info):
        """All the data of an entry whose declared sizes are at most
        ``SMALL_ENTRY_BYTES`` and that ``check_entry`` has let through,
        checked against its size and CRC."""
        size, stored_size, offset = info.file_size, info.compress_size, info.header_offset
        raw = self._pread(_LOCAL_HEADER.size + len(info.orig_filename) + _SLACK + stored_size, offset)
        if len(raw) < _LOCAL_HEADER.size:
            self._cut_off(info)
        start = self._data_start(info, raw)
        end = start + stored_size
        if len(raw) < end:
            if offset + end > self.file_size:
                self._cut_off(info)
            raw += self._pread(end - len(raw), offset + len(raw))
            if len(raw) < end:
                self._cut_off(info)
        stored = memoryview(raw)[start:end]
        method = info.compress_type
        held = 0
        if method == zipfile.ZIP_STORED:
            data = stored
        else:
            try:
                if method == zipfile.ZIP_DEFLATED:
                    decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
                elif method == zipfile.ZIP_BZIP2:
                    decompressor = bz2.BZ2Decompressor()
                else:
                    decompressor, stored = _lzma_decompressor(info, stored[:9], size), stored[9:]
                    held = self._hold_dictionary(decompressor)
                if size:
                    data = decompressor.decompress(stored, size)
                    if len(data) < size:
                        _short(info, size - len(data))
                    rest = decompressor.unconsumed_tail if method == zipfile.ZIP_DEFLATED else b""
                else:
                    data, rest = b"", stored
                # All the input is given: whatever else comes out is past the declared size.
                if not decompressor.eof and decompressor.decompress(rest, 1):
                    _runs_past(info)
            except _CODEC_ERRORS as exc:
                raise _damaged(info, exc) from None
            finally:
                self.let_go(held)
        if zlib.crc32(data) != info.CRC:
            raise FormatError(f"entry {info.filename!r} fails its CRC check")
        return data

    def _hold_dictionary(self, decompressor):
        """Charges the budget for an LZMA decoder's dictionary; returns the charge."""
        return 0 if self.budget is None else self.budget.hold_lzma_dictionary(decompressor.dict_size)

    def let_go(self, held):
        if held:
            self.budget.release(held)

    def open(self, info):
        """An ``EntryReader`` of the data of an entry that ``check_entry`` has
        let through; ``close`` it when done."""
        header = self._pread(_LOCAL_HEADER.size + len(info.orig_filename) + _SLACK, info.header_offset)
        if len(header) < _LOCAL_HEADER.size:
            self._cut_off(info)
        start = info.header_offset + self._data_start(info, header)
        if start + info.compress_size > self.file_size:
            if info.compress_type == zipfile.ZIP_STORED:
                _short(info, start + info.compress_size - self.file_size)
            self._cut_off(info)
        return EntryReader(self, info, start)


def _exactly(read, n, info, reader):
    """``n`` bytes from ``read(k)``, which gives at most ``k`` and b"" at the end."""
    data = read(n)
    while len(data) < n:
        more = read(n - len(data))
        if not more:
            _short(info, reader.left)
        data += more
    return data


def _damaged(info, exc):
    return FormatError(f"entry {info.filename!r}: damaged compressed data ({exc})")


def _short(info, missing):
    raise FormatError(f"entry {info.filename!r} ends {missing} bytes short of its declared size")


def _runs_past(info):
    raise FormatError(f"entry {info.filename!r} holds more data than its declared size of {info.file_size} bytes")


def _region_ends(zf):
    """id(info) -> where the region of the archive that the entry may take
    ends: the start of the next entry's local header, or of the directory.
    Entries that start at the same offset both get that offset, so that
    neither can be read."""
    ends = {}
    end = zf.start_dir
    infos = sorted(zf.infolist(), key=lambda info: info.header_offset, reverse=True)
    for index, info in enumerate(infos):
        offset = info.header_offset
        shared = (index and infos[index - 1].header_offset == offset) or (
            index + 1 < len(infos) and infos[index + 1].header_offset == offset)
        ends[id(info)] = offset if shared else end
        end = offset
    return ends


def _lzma_decompressor(info, head, size):
    """The raw LZMA decoder for an entry of ``size`` bytes whose stored data
    starts with ``head``: zip's version (2 bytes), the size of the properties
    (2 bytes) and the properties (lc, lp and pb in one byte, then the
    dictionary size)."""
    if len(head) < 9 or head[2:4] != b"\x05\x00" or head[4] >= 9 * 5 * 5:
        raise FormatError(f"entry {info.filename!r}: bad LZMA properties")
    pb, rest = divmod(head[4], 9 * 5)
    lp, lc = divmod(rest, 9)
    dict_size = max(4096, min(int.from_bytes(head[5:9], "little"), size))
    if dict_size > limits.MAX_LZMA_DICTIONARY:
        raise FormatError(f"entry {info.filename!r}: an LZMA dictionary of {dict_size} bytes, "
                          f"over the limit of {limits.MAX_LZMA_DICTIONARY}")
    try:
        decompressor = lzma.LZMADecompressor(lzma.FORMAT_RAW, filters=[
            {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
    except _CODEC_ERRORS as exc:
        raise _damaged(info, exc) from None
    return _LZMADecoder(decompressor, dict_size)


class _LZMADecoder:
    """An LZMA decompressor with the size of its dictionary."""

    __slots__ = ("_decompressor", "dict_size")

    def __init__(self, decompressor, dict_size):
        self._decompressor = decompressor
        self.dict_size = dict_size

    def decompress(self, data, max_length=-1):
        return self._decompressor.decompress(data, max_length)

    @property
    def eof(self):
        return self._decompressor.eof

    @property
    def needs_input(self):
        return self._decompressor.needs_input


class EntryReader:
    """The data of one archive entry, decompressed as it is read.

    It gives at most the size that the archive directory declares for the
    entry, decompresses no more than each read asks for, however far the
    stored stream would inflate, and once the last declared byte is read
    checks the CRC and that the stream ends there.
    """

    def __init__(self, archive, info, start):
        self._info = info
        self.name = info.filename
        self._method = info.compress_type
        self._archive = archive
        self._offset = start
        self._stored_left = info.compress_size
        self.left = info.file_size  # bytes still to be read
        self._crc = 0
        self._held = 0  # the budget's charge for an LZMA dictionary
        if self._method == zipfile.ZIP_DEFLATED:
            self._decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
        elif self._method == zipfile.ZIP_BZIP2:
            self._decompressor = bz2.BZ2Decompressor()
        else:
            self._decompressor = None  # LZMA: made from the properties ahead of the data

    def _start_lzma(self, size):
        self._decompressor = _lzma_decompressor(self._info, self._stored_exactly(9), size)
        self._held = self._archive._hold_dictionary(self._decompressor)

    def close(self):
        """Lets go of the decompressor, and of its charge (done by itself once
        the last byte is read)."""
        self._archive.let_go(self._held)
        self._held = 0

    def _count(self, data):
        self.left -= len(data)
        self._crc = zlib.crc32(data, self._crc)
        if not self.left:
            if self._crc != self._info.CRC:
                raise FormatError(f"entry {self.name!r} fails its CRC check")
            self._check_ended()
            self.close()

    def _check_ended(self):
        """Refuses a stream that gives more than the declared size; the rest
        of the stored data is fed in, at most one byte of output asked for."""
        if self._method == zipfile.ZIP_STORED:  # its size is checked against the directory
            return
        if self._decompressor is None:
            self._start_lzma(0)
        decompressor = self._decompressor
        deflated = self._method == zipfile.ZIP_DEFLATED
        while not decompressor.eof:
            if deflated:
                data = decompressor.unconsumed_tail or self._stored(CHUNK_BYTES)
            else:
                data = self._stored(CHUNK_BYTES) if decompressor.needs_input else b""
            try:
                out = decompressor.decompress(data, 1)
            except _CODEC_ERRORS as exc:
                raise _damaged(self._info, exc) from None
            if out:
                _runs_past(self._info)
            if not data and (deflated or not self._stored_left):
                return

    def read(self, n):
        """At most ``n`` bytes of the entry; b"" once its declared size has been read."""
        n = min(n, self.left)
        if n <= 0:
            return b""
        data = b""
        while not data:
            data = self._decompress(n)
        self._count(data)
        return data

    def read_exactly(self, n):
        return _exactly(self.read, n, self._info, self)

    def read_rest(self, on_chunk=None, as_bytes=False):
        """The rest of the entry's declared data, as a new uint8 array (a
        bytearray if ``as_bytes``); ``on_chunk``, if given, sees each chunk
        (bytes) as it is read.

        A stored entry, whose extent was checked against the file, is read
        into one buffer of its size. A compressed entry's buffer grows as the
        data arrives (reallocated in place where the system allows, never
        filled ahead), so that an entry that holds less than it declares
        costs only what it holds.
        """
        size = self.left
        if self._method == zipfile.ZIP_STORED and on_chunk is None:
            buffer = bytearray(size) if as_bytes else np.empty(size, np.uint8)
            fh = self._archive.fh
            fh.seek(self._offset)
            got = fh.readinto(memoryview(buffer)) if size else 0
            if got != size:
                _short(self._info, size - got)
            self._offset += size
            self._stored_left -= size
            self._count(memoryview(buffer))
            return buffer
        buffer = bytearray()
        if not size:
            self._check_ended()
        while self.left:
            data = self.read(CHUNK_BYTES)
            if on_chunk is not None:
                on_chunk(data)
            buffer += data
        return buffer if as_bytes else np.frombuffer(buffer, np.uint8)

    def _stored(self, n):
        """Up to ``n`` more bytes of the stored (compressed) data; b"" at its declared end."""
        n = min(n, self._stored_left)
        if n <= 0:
            return b""
        data = self._archive._pread(n, self._offset)
        if not data:
            _short(self._info, self.left)
        self._offset += len(data)
        self._stored_left -= len(data)
        return data

    def _stored_exactly(self, n):
        return _exactly(self._stored, n, self._info, self)

    def _decompress(self, n):
        """Up to ``n`` more bytes of data (b"" when a step only consumed input)."""
        if self._method == zipfile.ZIP_STORED:
            return self._stored(n) or _short(self._info, self.left)
        if self._decompressor is None:
            self._start_lzma(self.left)
        decompressor = self._decompressor
        if decompressor.eof:
            _short(self._info, self.left)
        if self._method == zipfile.ZIP_DEFLATED:
            # With no input left, a last call may still give pending output.
            data = decompressor.unconsumed_tail or self._stored(CHUNK_BYTES)
        elif decompressor.needs_input:
            data = self._stored(CHUNK_BYTES) or _short(self._info, self.left)
        else:
            data = b""
        try:
            out = decompressor.decompress(data, n)
        except _CODEC_ERRORS as exc:
            raise _damaged(self._info, exc) from None
        if not out and not data:
            _short(self._info, self.left)
        return out


# --------------------------------------------------------------------------
# Writing
# --------------------------------------------------------------------------

_ZIP64_LIMIT = (1 << 31) - 1  # zipfile's limits, past which it writes zip64 records
_COUNT_LIMIT = (1 << 16) - 1
_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_END = struct.Struct("<4s4H2LH")
_END64 = struct.Struct("<4sQ2H2L4Q")
_END64_LOCATOR = struct.Struct("<4sLQL")
_ZIP64_EXTRA = struct.Struct("<HHQQ")
_VERSION = 20  # version needed to extract: zipfile's default
_ZIP64_VERSION = 45
_UNIX = 3
_FILE_MODE = 0o600 << 16  # what zipfile gives entries written without a mode
_DATE_1980 = (0, (0 << 9) | (1 << 5) | 1)  # the DOS time and date of 1980-01-01 00:00:00


def _dos_time(timestamp):
    t = time.localtime(timestamp)
    return t.tm_hour << 11 | t.tm_min << 5 | t.tm_sec // 2, (t.tm_year - 1980) << 9 | t.tm_mon << 5 | t.tm_mday


class ArchiveWriter:
    """Writes a zip archive to the binary file ``fh``, one whole entry at a time."""

    def __init__(self, fh):
        self._fh = fh
        self._offset = 0
        self._directory = []

    def add_stored(self, name, crc, size, parts):
        """A stored entry of ``size`` bytes, the concatenation of the buffers
        ``parts``, whose CRC is ``crc``: as ``ZipFile.open(name, "w",
        force_zip64=True)`` writes it, dated 1980-01-01."""
        big = size > _ZIP64_LIMIT
        version = _ZIP64_VERSION if big else _VERSION
        shown = 0xFFFFFFFF if big else size
        write = self._fh.write
        write(_LOCAL_HEADER.pack(_LOCAL_SIGNATURE, version, 0, zipfile.ZIP_STORED, *_DATE_1980,
                                 crc, shown, shown, len(name), _ZIP64_EXTRA.size)
              + name + _ZIP64_EXTRA.pack(1, 16, size, size))
        for part in parts:
            write(part)
        self._add(name, version, zipfile.ZIP_STORED, _DATE_1980, crc, size, size,
                  _LOCAL_HEADER.size + len(name) + _ZIP64_EXTRA.size + size)

    def add_deflated(self, name, data, timestamp):
        """``data`` deflated, as ``ZipFile.writestr`` writes it, dated ``timestamp``."""
        compressor = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -zlib.MAX_WBITS)
        stored = compressor.compress(data) + compressor.flush()
        crc, when = zlib.crc32(data), _dos_time(timestamp)
        self._fh.write(_LOCAL_HEADER.pack(_LOCAL_SIGNATURE, _VERSION, 0, zipfile.ZIP_DEFLATED, *when,
                                          crc, len(stored), len(data), len(name), 0) + name + stored)
        self._add(name, _VERSION, zipfile.ZIP_DEFLATED, when, crc, len(stored), len(data),
                  _LOCAL_HEADER.size + len(name) + len(stored))

    def _add(self, name, version, method, when, crc, stored_size, size, length):
        self._directory.append((name, version, method, when, crc, stored_size, size, self._offset))
        self._offset += length

    def finish(self):
        """The archive's directory and end records."""
        records = []
        for name, version, method, (dos_time, dos_date), crc, stored_size, size, offset in self._directory:
            zip64 = []
            if size > _ZIP64_LIMIT or stored_size > _ZIP64_LIMIT:
                zip64 += (size, stored_size)
                size = stored_size = 0xFFFFFFFF
            if offset > _ZIP64_LIMIT:
                zip64.append(offset)
                offset = 0xFFFFFFFF
            extra = struct.pack(f"<HH{len(zip64)}Q", 1, 8 * len(zip64), *zip64) if zip64 else b""
            if zip64:
                version = _ZIP64_VERSION
            records.append(_CENTRAL.pack(b"PK\x01\x02", version, _UNIX, version, 0, 0, method,
                                         dos_time, dos_date, crc, stored_size, size, len(name),
                                         len(extra), 0, 0, 0, _FILE_MODE, offset) + name + extra)
        directory = b"".join(records)
        count, start = len(records), self._offset
        end = start + len(directory)
        self._fh.write(directory)
        if count > _COUNT_LIMIT or start > _ZIP64_LIMIT or len(directory) > _ZIP64_LIMIT:
            self._fh.write(_END64.pack(b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, len(directory), start)
                           + _END64_LOCATOR.pack(b"PK\x06\x07", 0, end, 1))
            count = min(count, 0xFFFF)
            start = min(start, 0xFFFFFFFF)
        self._fh.write(_END.pack(b"PK\x05\x06", 0, 0, count, count, min(len(directory), 0xFFFFFFFF), start, 0))
