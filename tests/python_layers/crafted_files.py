"""Graph files made byte for byte, for the tests of what the reader does
with files it must not trust, and a child interpreter to read them in."""

import io
import json
import lzma
import os
import struct
import subprocess
import sys
import textwrap
import zipfile
import zlib
import bz2

import numpy as np

MiB = 1 << 20
# AddressSanitizer holds freed memory in quarantine: there the RSS says little.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
BOMB = 64 * MiB  # how far the bombs below inflate: far past what a read of them may take


def run_child(code, *args, imports="", extra_memory=1024 * MiB, timeout=180):
    """Runs ``code`` in a fresh interpreter that may map ``extra_memory`` more
    than it has after its imports; returns the JSON object it prints last."""
    prelude = textwrap.dedent(f"""\
        import json, resource, sys, tracemalloc, zlib
        import numpy as np
        from norlet import ir
        {imports}

        def _status(key):
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith(key + ":"):
                        return int(line.split()[1]) * 1024

        def _reset_peak_rss():  # where the kernel does not allow it, the peak stays higher
            try:
                with open("/proc/self/clear_refs", "w") as clear_refs:
                    clear_refs.write("5")
            except OSError:
                pass

        _limit = _status("VmSize") + {extra_memory}
        resource.setrlimit(resource.RLIMIT_AS, (_limit, _limit))
        """)
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Reads the graph file argv[1] under tracemalloc and reports the outcome, the
# peak of traced memory, the rise of the peak RSS and a digest of every array
# attribute.
READ_AND_MEASURE = """
import resource as _resource
_cpu = _resource.getrusage(_resource.RUSAGE_SELF)
_reset_peak_rss()
_rss = _status("VmRSS")
tracemalloc.start()
try:
    graph = ir.read(sys.argv[1])
except ValueError as exc:
    graph, outcome = None, {"error": str(exc)}
else:
    outcome = {"error": None}
outcome["peak"] = tracemalloc.get_traced_memory()[1]
outcome["rss"] = _status("VmHWM") - _rss
outcome["hwm"] = _status("VmHWM")
_after = _resource.getrusage(_resource.RUSAGE_SELF)
outcome["cpu"] = _after.ru_utime + _after.ru_stime - _cpu.ru_utime - _cpu.ru_stime
tracemalloc.stop()
if graph is not None:
    outcome["arrays"] = {
        f"{name}.{attr}": [str(value.dtype), list(value.shape), zlib.crc32(value.tobytes())]
        for name, node in graph.nodes.items()
        for attr, value in node.attributes().items() if isinstance(value, np.ndarray)
    }
print(json.dumps(outcome))
"""


def digest(array):
    return [str(array.dtype), list(array.shape), zlib.crc32(array.tobytes())]


def npy(array):
    buffer = io.BytesIO()
    np.lib.format.write_array(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def manifest(nodes):
    return json.dumps({"format": "norlet-ir-graph", "version": 1, "nodes": nodes, "edges": []}).encode()


def skip_node(name, value):
    return {"name": name, "type": "Skip", "attrs": {"skip_type": value}}


SMALL = np.arange(4, dtype=np.float32)  # 16 bytes of data
ARRAY_NODE = manifest([skip_node("s", {"t": "array", "v": "arrays/0.npy"})])

# LZMA as zip stores it: version, size of the properties, properties (lc=3,
# lp=0, pb=2 in one byte, then the dictionary size), then the raw stream.
LZMA_FILTER = {"id": lzma.FILTER_LZMA1, "preset": 1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}
LZMA_HEAD = struct.pack("<BBHB", 9, 4, 5, (2 * 5 + 0) * 9 + 3) + (1 << 16).to_bytes(4, "little")


def compress(method, parts):
    """The stored form of the concatenation of ``parts`` (bytes, or an int
    standing for that many spaces), as a zip entry of ``method`` holds it."""
    if method == zipfile.ZIP_STORED:
        return b"".join(b" " * p if isinstance(p, int) else p for p in parts)
    if method == zipfile.ZIP_DEFLATED:
        compressor = zlib.compressobj(6, zlib.DEFLATED, -15)
    elif method == zipfile.ZIP_BZIP2:
        compressor = bz2.BZ2Compressor(9)
    else:
        compressor = lzma.LZMACompressor(lzma.FORMAT_RAW, filters=[LZMA_FILTER])
    out = [LZMA_HEAD] if method == zipfile.ZIP_LZMA else []
    block = b" " * (16 * MiB)
    for part in parts:
        if isinstance(part, int):
            whole, rest = divmod(part, len(block))
            out += [compressor.compress(block) for _ in range(whole)]
            out.append(compressor.compress(block[:rest]))
        else:
            out.append(compressor.compress(part))
    out.append(compressor.flush())
    return b"".join(out)


class Entry:
    """An archive entry written byte for byte: ``data`` as stored, and the
    method, uncompressed size, CRC and flags the archive declares for it."""

    def __init__(self, name, data, method=zipfile.ZIP_STORED, size=None, crc=None, flags=0):
        self.name = name.encode("utf-8") if isinstance(name, str) else name
        self.data, self.method, self.flags = data, method, flags
        self.size = len(data) if size is None else size
        self.crc = zlib.crc32(data) if crc is None else crc

    @classmethod
    def of(cls, name, payload, method=zipfile.ZIP_STORED, **declared):
        """``payload`` (uncompressed) stored with ``method``; sizes and CRC honest unless given."""
        declared.setdefault("size", len(payload))
        declared.setdefault("crc", zlib.crc32(payload))
        return cls(name, compress(method, [payload]), method, **declared)


def write_zip(path, entries):
    """A zip archive of ``entries`` exactly as declared (a zip64 extra field
    only for a size past 32 bits)."""
    body, directory = bytearray(), bytearray()
    for e in entries:
        offset = len(body)
        size, extra = e.size, b""
        if size >= 0xFFFFFFFF:
            size, extra = 0xFFFFFFFF, struct.pack("<HHQ", 1, 8, e.size)
        body += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, e.flags, e.method, 0, 0x21,
                            e.crc, len(e.data), size, len(e.name), len(extra)) + e.name + extra + e.data
        directory += struct.pack("<4s6H3L5H2L", b"PK\x01\x02", 20, 20, e.flags, e.method, 0, 0x21,
                                 e.crc, len(e.data), size, len(e.name), len(extra), 0, 0, 0, 0, offset) + e.name + extra
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(entries), len(entries),
                      len(directory), len(body), 0)
    path.write_bytes(bytes(body + directory + end))
    return path


def repeated_deflate(prefix, unit, count, suffix=b""):
    """(raw deflate stream, size, CRC) of prefix + unit * count + suffix,
    made without building that: after a full flush the compressor starts
    afresh, so every unit compresses to the same bytes."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    head = compressor.compress(prefix) + compressor.flush(zlib.Z_FULL_FLUSH)
    block = compressor.compress(unit) + compressor.flush(zlib.Z_FULL_FLUSH)
    crc = zlib.crc32(prefix)
    for _ in range(count):
        crc = zlib.crc32(unit, crc)
    tail = compressor.compress(suffix) + compressor.flush()
    return head + block * count + tail, len(prefix) + len(unit) * count + len(suffix), zlib.crc32(suffix, crc)


def zeros_entry(name, count):
    # An honest entry of ``count`` float32 zeros: megabytes that deflate to kilobytes.
    head = np.lib.format.header_data_from_array_1_0(SMALL)
    head["shape"] = (count,)
    header = io.BytesIO()
    np.lib.format.write_array_header_1_0(header, head)
    data, size, crc = repeated_deflate(header.getvalue(), bytes(MiB), count * 4 // MiB)
    return Entry(name, data, zipfile.ZIP_DEFLATED, size, crc)


REFERENCE = b'{"t": "array", "v": "arrays/0.npy"}'
