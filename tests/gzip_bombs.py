"""Gzip members whose content is mostly a long run of one byte value ("gzip bombs"), and a
child process to read them in under an address-space limit.

A run is built without holding it: one chunk of it is deflated once between two full
flushes, which reset the compressor, so those deflate bytes depend on nothing before them and
can be repeated. At deflate's best ratio (about 1000:1) a run of 1 GiB takes 1 MB.
"""

import json
import os
import struct
import subprocess
import sys
import textwrap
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


def run_limited(body, address_space=1 << 30, timeout=120, cpus=2):
    """Runs `body` (Python code whose `result` is a JSON-able value) in a child process on at
    most `cpus` CPUs (so the default worker pool stays small) with `address_space` bytes of
    address space and a timeout; returns (result, peak resident set in bytes)."""
    code = textwrap.dedent(
        f"""
        import json, os, resource
        allowed = sorted(os.sched_getaffinity(0))[:{cpus}]
        os.sched_setaffinity(0, allowed)
        resource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))
        import quivex._native_core as core
        """
    )
    code += textwrap.dedent(body)
    # The high-water mark of this process's own memory: getrusage would also count the
    # parent's, which the child's memory was before it ran Python.
    code += textwrap.dedent(
        """
        peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
        print(json.dumps([result, peak * 1024]))
        """
    )
    # The package this process imported, by an absolute path: the working directory may
    # have changed since a relative PYTHONPATH was read.
    import quivex

    package_root = os.path.dirname(os.path.dirname(os.path.abspath(quivex.__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_root, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-P", "-c", code], capture_output=True, text=True, timeout=timeout, env=env)
    assert out.returncode == 0, out.stderr
    result, peak = json.loads(out.stdout.strip().splitlines()[-1])
    return result, peak
