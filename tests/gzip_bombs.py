"""Gzip members whose content is mostly a long run of one byte value ("gzip bombs").

A run is built without holding it: one chunk of it is deflated once between two full
flushes, which reset the compressor, so those deflate bytes depend on nothing before them and
can be repeated. At deflate's best ratio (about 1000:1) a run of 1 GiB takes 1 MB.
"""

import struct
import zlib

HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF])
CHUNK = 1 << 24


def run_member(prefix, run_length, value=0, suffix=b""):
    """One gzip member of `prefix`, `run_length` bytes of `value`, then `suffix`."""
    assert run_length % CHUNK == 0
    deflate = zlib.compressobj(9, zlib.DEFLATED, -15, 9)
    chunk = bytes([value]) * CHUNK
    head = deflate.compress(prefix) + deflate.flush(zlib.Z_FULL_FLUSH)
    piece = deflate.compress(chunk) + deflate.flush(zlib.Z_FULL_FLUSH)
    tail = deflate.compress(suffix) + deflate.flush()
    crc = zlib.crc32(prefix)
    for _ in range(run_length // CHUNK):
        crc = zlib.crc32(chunk, crc)
    crc = zlib.crc32(suffix, crc)
    size = (len(prefix) + run_length + len(suffix)) % 2**32
    return HEADER + head + piece * (run_length // CHUNK) + tail + struct.pack("<II", crc, size)
