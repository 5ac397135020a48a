"""scripts/deps on simulated machines: stand-ins on PATH for apt-cache, dpkg-query, apt-get,
python3 (its imports and pip) and ninja/cmake, and a Boost CMake folder of the test's own.
The dry run must say what the real run then does, and both must exit alike; the dry run
must call neither apt-get nor pip."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

DEPS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "deps")

APT = ["g++", "make", "zlib1g-dev", "libeigen3-dev", "libgtest-dev"]
PYTHON = {"scikit_build_core": "scikit-build-core", "pytest": "pytest", "numpy": "numpy"}
TOOLS = ["ninja", "cmake"]
BOOKWORM = {"libboost1.81-dev": "1.81.0-5+deb12u1", "libboost-dev": "1.74.0.3", "libboost1.74-dev": "1.74.0+ds1-21"}

FAKE_APT_CACHE = textwrap.dedent("""\
    import os, sys
    offered = dict(line.split() for line in open(os.environ["FAKE_DIR"] + "/offers") if line.strip())
    verb, arg = sys.argv[1], sys.argv[2]
    if verb == "policy" and arg in offered:
        print(f"{arg}:\\n  Installed: (none)\\n  Candidate: {offered[arg]}\\n  Version table:")
    elif verb == "pkgnames":
        print("\\n".join(name for name in offered if name.startswith(arg)))
    """)

# Every call of apt-get or pip is appended to $FAKE_DIR/calls.
FAKE_APT_GET = 'echo "apt-get $*" >> "$FAKE_DIR/calls"\n'
FAKE_DPKG_QUERY = '[ -e "$FAKE_DIR/installed/${@: -1}" ] && echo "install ok installed" || exit 1\n'
FAKE_PYTHON3 = textwrap.dedent("""\
    if [ "$1" = -c ]; then
      [ -e "$FAKE_DIR/importable/${2#import }" ]
    elif [ "$1" = -m ] && [ "$2" = pip ]; then
      echo "pip ${*:3}" >> "$FAKE_DIR/calls"
    else
      exit 99
    fi
    """)


def machine(tmp_path, offers, apt_missing=(), py_missing=(), boost_dirs=()):
    """A PATH and environment for scripts/deps: apt offers `offers` (name: candidate
    version), everything is installed but `apt_missing` and `py_missing`, and Boost's CMake
    files lie in one folder per version of `boost_dirs`."""
    fake, bin_dir, boost = tmp_path / "fake", tmp_path / "bin", tmp_path / "boost"
    for d in (fake / "installed", fake / "importable", bin_dir, boost):
        d.mkdir(parents=True)
    (fake / "offers").write_text("".join(f"{name} {version}\n" for name, version in offers.items()))
    for name in APT:
        if name not in apt_missing:
            (fake / "installed" / name).touch()
    for module, name in PYTHON.items():
        if name not in py_missing:
            (fake / "importable" / module).touch()
    for version in boost_dirs:
        (boost / f"Boost-{version}").mkdir()
        (boost / f"Boost-{version}" / "BoostConfig.cmake").touch()

    bash = shutil.which("bash")

    def script(name, body, shebang=bash):
        path = bin_dir / name
        path.write_text(f"#!{shebang}\n{body}")
        path.chmod(0o755)

    script("apt-cache", FAKE_APT_CACHE, sys.executable)
    script("apt-get", FAKE_APT_GET)
    script("dpkg-query", FAKE_DPKG_QUERY)
    script("python3", FAKE_PYTHON3)
    script("sudo", 'exec "$@"\n')
    for tool in TOOLS:
        if tool not in py_missing:
            script(tool, "exit 0\n")
    # Only the real tools the script needs, so that no real ninja, cmake or pip is seen.
    for tool in ("bash", "awk", "grep", "dpkg", "id"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    env = dict(os.environ, PATH=str(bin_dir), FAKE_DIR=str(fake), QUIVEX_BOOST_CMAKE_DIRS=str(boost))
    return env, fake / "calls"


def run(env, calls, *args):
    if calls.exists():
        calls.unlink()
    out = subprocess.run([DEPS, *args], capture_output=True, text=True, env=env, timeout=60)
    return out, calls.read_text().splitlines() if calls.exists() else []


NEEDED = "Boost 1.81 or newer headers are needed, and apt offers none"


@pytest.mark.skipif(shutil.which("dpkg") is None, reason="needs dpkg to compare versions")
@pytest.mark.parametrize(
    "offers, apt_missing, py_missing, boost_dirs, boost_line",
    [
        # bookworm: the versioned package, not the older default
        (BOOKWORM, (), (), (), "libboost1.81-dev (candidate 1.81.0-5+deb12u1)"),
        # a release whose default is new enough
        ({"libboost-dev": "1.83.0.2+b2", "libboost1.83-dev": "1.83.0-4", "libboost1.88-dev": "1.88.0-1"},
         (), (), (), "libboost-dev (candidate 1.83.0.2+b2)"),
        # the newest versioned package that has a candidate
        ({"libboost-dev": "1.74.0.3", "libboost1.74-dev": "1.74.0-1", "libboost1.83-dev": "1.83.0-4",
          "libboost1.88-dev": "1.88.0-1", "libboost1.90-dev": "(none)"},
         (), (), (), "libboost1.88-dev (candidate 1.88.0-1)"),
        # only older ones, or nothing
        ({"libboost-dev": "1.80.0.1", "libboost1.74-dev": "1.74.0-1", "libboost1.80-dev": "1.80.0-1"},
         (), (), (), None),
        ({}, (), (), (), None),
        # an epoch does not make an old version new enough, nor a new one too old
        ({"libboost-dev": "1:1.74.0.3", "libboost1.74-dev": "1.74.0-1"}, (), (), (), None),
        ({"libboost-dev": "1:1.83.0.1-2"}, (), (), (), "libboost-dev (candidate 1:1.83.0.1-2)"),
        # Boost installed with its CMake files is taken whatever apt offers; an older one is not
        ({}, (), (), ("1.74.0", "1.83.0", "1.81.0"), "already installed, version 1.83.0 ({boost}/Boost-1.83.0)"),
        (BOOKWORM, (), (), ("1.74.0",), "libboost1.81-dev (candidate 1.81.0-5+deb12u1)"),
        # apt and Python packages and tools that are missing
        (BOOKWORM, ("g++", "libgtest-dev"), ("pytest", "numpy", "ninja"), (),
         "libboost1.81-dev (candidate 1.81.0-5+deb12u1)"),
        ({}, ("zlib1g-dev",), ("scikit-build-core", "cmake"), ("1.81.0",),
         "already installed, version 1.81.0 ({boost}/Boost-1.81.0)"),
    ],
    ids=["bookworm", "new-default", "newest-versioned", "only-older", "nothing", "epoch-old", "epoch-new",
         "installed", "installed-too-old", "missing-packages", "missing-beside-installed-boost"],
)
def test_the_dry_run_says_what_the_real_run_does(tmp_path, offers, apt_missing, py_missing, boost_dirs, boost_line):
    env, calls = machine(tmp_path, offers, apt_missing, py_missing, boost_dirs)

    dry, dry_calls = run(env, calls, "--dry-run")
    assert dry_calls == []
    real, real_calls = run(env, calls)
    assert real.returncode == dry.returncode, (dry.stderr, real.stderr)

    if boost_line is None:
        assert dry.returncode == 1
        assert NEEDED in dry.stderr and NEEDED in real.stderr
        # the dry run says the real run would look again after updating the package lists
        assert dry.stdout.startswith("Boost headers: none that apt offers now;")
        assert real_calls == ["apt-get update -q"]
        return
    assert dry.returncode == 0, dry.stderr
    apt_installs = [*apt_missing, *([] if boost_line.startswith("already") else [boost_line.split()[0]])]
    pip_installs = [name for name in [*PYTHON.values(), *TOOLS] if name in py_missing]
    assert dry.stdout.splitlines() == [
        "Boost headers: " + boost_line.format(boost=tmp_path / "boost"),
        "apt packages missing: " + (" ".join(apt_installs) or "none"),
        "Python packages and tools missing: " + (" ".join(pip_installs) or "none"),
    ]
    expected_calls = []
    if apt_installs:
        expected_calls += ["apt-get update -q", "apt-get install -y -q " + " ".join(apt_installs)]
    if pip_installs:
        expected_calls.append("pip install -q " + " ".join(pip_installs))
    assert real_calls == expected_calls


def test_no_shell_function_is_defined_twice():
    with open(DEPS) as f:
        names = [line.split("(")[0] for line in f if line.rstrip().endswith("() {")]
    assert names and len(names) == len(set(names)), names


@pytest.mark.skipif(shutil.which("dpkg") is None, reason="needs dpkg to compare versions")
def test_the_machines_own_boost_folders_are_searched_alike_by_both_runs(tmp_path):
    """Here Boost's CMake files are looked for where the build looks, as `scripts/test`
    leaves them after its own run of scripts/deps; apt offers nothing."""
    env, calls = machine(tmp_path, {})
    del env["QUIVEX_BOOST_CMAKE_DIRS"]
    dry, dry_calls = run(env, calls, "--dry-run")
    real, real_calls = run(env, calls)
    assert dry_calls == [] and real.returncode == dry.returncode, (dry.stderr, real.stderr)
    if dry.returncode == 0:
        assert dry.stdout.startswith("Boost headers: already installed, version 1.")
        assert real_calls == []
    else:
        assert NEEDED in dry.stderr and NEEDED in real.stderr
