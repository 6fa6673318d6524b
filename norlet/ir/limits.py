"""The limits of graph files, in one place.

``read`` refuses a file past any of them, and ``write`` refuses a graph whose
file would be past one, so that whatever ``write`` stores, ``read`` reads
back. The reader and the writer look these up when they run: a changed
value applies to the next read or write.
"""

MAX_MANIFEST_BYTES = 128 * 1024 * 1024
"""Largest manifest (uncompressed) the reader accepts. Decoding a manifest
holds its text and what it decodes to at once, so a manifest costs at least
twice its size to read; for scale, the manifest of 10**5 convolution,
batch-norm and activation nodes, every attribute given, is about 60 MiB."""

READ_MEMORY_BUDGET = 2 * 1024 * 1024 * 1024
"""Most memory a read takes beyond the arrays it returns and beyond
zipfile's directory of the archive (about 0.5 KB an entry, which the file's
size bounds). Everything else a read builds is charged to it as it is
built, or before: see ``read_cost``."""

ENTRY_RESERVE = 128 * 1024 * 1024
"""The part of the budget kept for reading one entry at a time: its read and
decompression buffers and its decompressor (an LZMA dictionary is charged
apart, while its entry is read)."""

MAX_NPY_HEADER_BYTES = 10_000
"""Longest ``.npy`` header (NumPy's own limit when it loads). The length
field is checked before the header is read; ``write`` refuses an array whose
header would be longer (a structured dtype with very many fields)."""

MAX_LZMA_DICTIONARY = 64 * 1024 * 1024
"""Largest LZMA dictionary the reader allocates: that of xz's and 7-Zip's
strongest presets. A stream never refers back past its own start, so an
entry gets a dictionary of at most its own declared size, whatever its
properties claim; beyond that size, a claim over this limit is refused."""

MAX_NESTING = 100
"""Deepest nesting of tuples, lists and dicts in an attribute value that
``write`` stores; a read parses it with room to spare on the stack."""

MAX_KEYS_OF_ONE_HASH = 64
"""Most keys of one dict that may share a hash value. Python's hashes of
ints, floats and tuples are the same in every process, so a file could
otherwise hold keys that all collide and make building the dict take time
quadratic in their number; honest keys share a hash only by accident."""
