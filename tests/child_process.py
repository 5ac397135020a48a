"""Child processes for faults that end or hang a process or blow up its memory: Python code
run in a fresh interpreter with a time limit (and, if asked, a cap on its address space and
CPUs), and a function run in a child made by os.fork() that reports its result or how it
ended."""

import errno
import json
import os
import pickle
import resource
import signal
import subprocess
import sys
import textwrap

import pytest

import quivex

TESTS = os.path.dirname(os.path.abspath(__file__))
# The package under test, found again by the child whatever the working directory.
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(quivex.__file__)))


def run_python(code, timeout=120):
    """Runs `code` in `python -P -c` with this folder and the package under test on sys.path
    (working directory and environment as the caller's); returns the JSON object on
    the last line of its output. A crash, a failure or no answer within `timeout` seconds
    fails the calling test."""
    prelude = f"import sys\nsys.path[:0] = [{PACKAGE_ROOT!r}, {TESTS!r}]\n"
    try:
        out = subprocess.run(
            [sys.executable, "-P", "-c", prelude + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
        )
    except subprocess.TimeoutExpired:
        pytest.fail(f"the child process gave no answer within {timeout} s (it hung)")
    assert out.returncode == 0, f"child ended with {out.returncode}:\n{out.stderr}"
    return json.loads(out.stdout.strip().splitlines()[-1])


LIMITED = """
import os, resource
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{cpus}])
resource.setrlimit(resource.RLIMIT_AS, ({address_space}, {address_space}))
import quivex._native_core as core
{body}
# This process's own high-water mark: getrusage would also count the parent's, which the
# child's memory was before it ran Python.
peak = next(int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmHWM:"))
print(json.dumps([result, peak * 1024]))
"""


def run_limited(body, address_space=1 << 30, timeout=120, cpus=2):
    """Runs `body` (Python code whose `result` is a JSON-able value) in a fresh interpreter on
    at most `cpus` CPUs (so the default worker pool stays small) with `address_space` bytes
    of address space and a timeout; returns (result, peak resident set in bytes)."""
    code = "import json\n" + LIMITED.format(cpus=cpus, address_space=address_space, body=textwrap.dedent(body))
    result, peak = run_python(code, timeout=timeout)
    return result, peak


def cap_address_space(headroom):
    """In a child process: caps the address space at its present size plus `headroom` bytes."""
    with open("/proc/self/status") as f:
        vm_kib = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    cap = vm_kib * 1024 + headroom
    resource.setrlimit(resource.RLIMIT_AS, (cap, cap))


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def in_forked_child(fn, timeout=60, exit_normally=False):
    """fn() in a child made by os.fork(), killed after `timeout` seconds; returns its result
    (pickled back to the parent). The child ends with os._exit, or with exit_normally through
    sys.exit and the interpreter's finalisation, which deallocates whatever is still alive.
    A child that raises, crashes or hangs raises AssertionError here."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(timeout)
        try:
            payload = pickle.dumps(("value", fn()))
        except BaseException as e:  # noqa: BLE001 - reported to the parent
            payload = pickle.dumps(("error", repr(e)))
        with os.fdopen(w, "wb") as f:
            f.write(payload)
        if exit_normally:
            sys.exit(0)
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        sig = os.WTERMSIG(status)
        how = "hung" if sig == signal.SIGALRM else signal.Signals(sig).name
        raise AssertionError(f"the forked child ended by signal {sig} ({how})")
    assert os.WEXITSTATUS(status) == 0, f"the forked child exited with {os.WEXITSTATUS(status)}"
    kind, value = pickle.loads(data)
    assert kind == "value", f"the forked child raised {value}"
    return value


CONSTRUCT_CAPPED = """
import json, time
import quivex._native_core as core
from child_process import cap_address_space, peak_rss_bytes
cap_address_space({headroom})
before = peak_rss_bytes()
start = time.monotonic()
try:
    core.{cls}(**{kwargs!r})
    error = None
except BaseException as e:
    error = [type(e).__name__, str(e)]
print(json.dumps({{"error": error, "seconds": time.monotonic() - start,
                  "grown": peak_rss_bytes() - before}}))
"""


def construct_capped(cls, headroom, **kwargs):
    """Builds cls(**kwargs) in a fresh interpreter whose address space may grow by only
    `headroom` bytes; returns the error raised (type name and text, or None), the seconds it
    took and how far the peak resident memory grew."""
    return run_python(CONSTRUCT_CAPPED.format(cls=cls.__name__, headroom=headroom, kwargs=kwargs))


def assert_an_absurd_pool_fails_fast(cls):
    """cls(n_threads=2**22) with 1 GiB of room gives the thread-start RuntimeError within
    seconds and a few MB: thread stacks run out after about a hundred threads, long before
    the records of 2^22 workers would have filled it."""
    out = construct_capped(cls, 1 << 30, n_threads=2**22)
    assert out["error"] in (["RuntimeError", os.strerror(errno.EAGAIN)],
                            ["RuntimeError", os.strerror(errno.ENOMEM)]), out
    assert out["seconds"] < 5 and out["grown"] < 64 << 20, out
