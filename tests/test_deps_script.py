"""scripts/deps on simulated machines.

Stand-ins on PATH take the place of uname, apt-cache, apt-get, dpkg-query, sudo, id, the C++
compiler, python3 (its report on itself, and pip), ninja and cmake; Boost's CMake folders lie
under a root of the test's own. Every apt-get and pip call is logged, with a mark where
apt-get ran without root or without DEBIAN_FRONTEND. On every machine the dry run must say
what the real run then does, or stop with the same message; both must exit alike; and the
dry run may only simulate. A machine without apt has no apt-cache, apt-get or dpkg-query;
there the build's own dependency check runs the real cmake, on the real system.
"""

import functools
import glob
import importlib.util
import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEPS = os.path.join(ROOT, "scripts", "deps")

APT = ["g++", "make", "zlib1g-dev", "libeigen3-dev", "libgtest-dev"]
BOOKWORM = {"libboost1.81-dev": "1.81.0-5+deb12u1", "libboost-dev": "1.74.0.3", "libboost1.74-dev": "1.74.0+ds1-21",
            "python3-dev": "3.11.2-1+b1", "python3.12-dev": "3.12.1-1"}
# What a Debian Boost package takes away when it is installed: the other versions, and
# what depends on them.
BOOST_CONFLICTS = {
    "libboost1.81-dev": ["libboost1.74-dev", "libboost-dev", "libboost-all-dev"],
    "libboost1.74-dev": ["libboost1.81-dev"],
    "g++": ["g++-11"],
}
VENV = "    python3 -m venv ~/.venvs/quivex && . ~/.venvs/quivex/bin/activate"
NEEDED = ("scripts/deps: Boost 1.81 or newer headers are needed, and apt offers none (libboost1.81-dev, "
          "libboost-dev 1.81 or newer, or libboost1.NN-dev at or above 1.81); install them and run again")

# apt's labels are translated unless LC_ALL=C.
FAKE_APT_CACHE = textwrap.dedent("""\
    import json, os, sys
    offered = json.load(open(os.environ["FAKE_DIR"] + "/machine.json"))["offers"]
    verb, arg = sys.argv[1], sys.argv[2]
    label = "Candidate" if os.environ.get("LC_ALL") == "C" else "Installationskandidat"
    if verb == "policy" and arg in offered:
        print(f"{arg}:\\n  Installed: (none)\\n  {label}: {offered[arg]}\\n  Version table:")
    elif verb == "pkgnames":
        print("\\n".join(name for name in offered if name.startswith(arg)))
    """)

FAKE_APT_GET = textwrap.dedent("""\
    import json, os, sys
    fake = os.environ["FAKE_DIR"]
    m = json.load(open(fake + "/machine.json"))
    args = sys.argv[1:]
    marks = ""
    if "-s" not in args:
        marks += "" if os.environ.get("FAKE_UID") == "0" else " [not root]"
        marks += "" if os.environ.get("DEBIAN_FRONTEND") == "noninteractive" else " [no DEBIAN_FRONTEND]"
    with open(fake + "/calls", "a") as f:
        f.write(" ".join(["apt-get", *args]) + marks + "\\n")
    if "update" in args:
        if m["offers_after_update"] is not None:
            m["offers"] = m["offers_after_update"]
            json.dump(m, open(fake + "/machine.json", "w"))
        sys.exit(100 if m["update_fails"] else 0)
    packages = [a for a in args[args.index("install") + 1:] if not a.startswith("-")]
    removed = []
    for p in packages:
        if m["offers"].get(p, "(none)") == "(none)":
            sys.exit(print(f"E: Unable to locate package {p}", file=sys.stderr) or 100)
        removed += [r for r in m["conflicts"].get(p, []) if r in m["status"] and r not in removed]
    print(*[f"Remv {r} [1.0]" for r in removed], *[f"Inst {p} ({m['offers'][p]} Debian:12 [amd64])" for p in packages],
          sep="\\n")
    if removed and "--no-remove" in args:
        sys.exit(print("E: Packages need to be removed but remove is disabled.", file=sys.stderr) or 100)
    """)

FAKE_DPKG_QUERY = textwrap.dedent("""\
    import json, os, sys
    m = json.load(open(os.environ["FAKE_DIR"] + "/machine.json"))
    args = sys.argv[1:]
    if args[0] == "-S":
        if args[1] in m["owned"]:
            sys.exit(print(f"{m['owned'][args[1]]}: {args[1]}") or 0)
        sys.exit(print(f"dpkg-query: no path found matching pattern {args[1]}", file=sys.stderr) or 1)
    package, form = args[-1], next(a[3:] for a in args if a.startswith("-f="))
    if package not in m["status"]:
        sys.exit(print(f"dpkg-query: no packages found matching {package}", file=sys.stderr) or 1)
    status = m["status"][package]
    print(form.replace("${db:Status-Status}", status.split()[2]).replace("${Status}", status)
          .replace("${Version}", m["versions"].get(package, "1.0-1")), end="")
    """)

# python3 -c (its report on itself) prints the machine's report; python3 -m pip is logged.
FAKE_PYTHON3 = textwrap.dedent("""\
    import os, sys
    fake = os.environ["FAKE_DIR"]
    if sys.argv[1] == "-c":
        sys.stdout.write(open(fake + "/python_report").read())
    elif sys.argv[1:3] == ["-m", "pip"]:
        with open(fake + "/calls", "a") as f:
            f.write(" ".join(["pip", *sys.argv[3:]]) + "\\n")
    else:
        sys.exit(99)
    """)

# sudo's env_reset: only what sudo is given on its command line reaches the command.
FAKE_SUDO = textwrap.dedent("""\
    echo "sudo $*" >> "$FAKE_DIR/sudo"
    if [ "$1" = -v ]; then
      [ -z "$FAKE_SUDO_REFUSES" ] || { echo "Sorry, user may not run sudo on this host." >&2; exit 1; }
      exit 0
    fi
    settings=()
    while [[ $1 == *=* ]]; do settings+=("$1"); shift; done
    exec env -i PATH="$PATH" FAKE_DIR="$FAKE_DIR" FAKE_UID=0 "${settings[@]}" "$@"
    """)


def python_report(version="3.11.7", managed=0, venv=1, pip=1, ensurepip=1, headers=1,
                  base="/opt/python/bin/python3.11", missing=()):
    """What the script's python3 report says of an interpreter."""
    if not version:
        return "\n"
    minor = ".".join(version.split(".")[:2])
    lines = [f"version {version}"]
    if tuple(map(int, version.split(".")[:2])) >= (3, 11):
        lines += [f"managed {managed}", f"venv {venv}", f"pip {pip}", f"ensurepip {ensurepip}",
                  f"headers {headers} /usr/include/python{minor}", f"base {base}", " ".join(["missing", *missing])]
    return "".join(line + "\n" for line in lines)


DEBIAN_PYTHON = {"base": "/usr/bin/python3.11", "venv": 0}


def machine(tmp_path, offers=BOOKWORM, apt_missing=(), also_installed=(), held=(), report=None, tools_missing=(),
            boost_dirs=(), uid=1000, sudo=True, sudo_refuses=False, update_fails=False, offers_after_update=None,
            apt=True, system=("Linux", "x86_64"), cmake_version="3.25.1", real_cmake_args=None):
    """An environment for scripts/deps. apt offers `offers` (name: candidate); the apt
    packages are installed but `apt_missing`, together with `also_installed`, those of
    `held` on hold; `report` holds python_report's arguments, or is False for no python3;
    Boost's CMake files lie in each folder of `boost_dirs` (paths under the machine's root,
    ending in Boost-<version>). Debian's packages own /usr/bin/python3.11 and 3.12, and its
    default python3 is 3.11; the compiler's multiarch is x86_64-linux-gnu. Without `apt`
    there is neither apt nor dpkg. `system` is what uname says (-s, -m); cmake says it is
    `cmake_version`, or, with `real_cmake_args` (a list), is the real cmake run on the real
    system with those arguments added."""
    fake, bin_dir, root = tmp_path / "fake", tmp_path / "bin", tmp_path / "root"
    for d in (fake, bin_dir, root):
        d.mkdir()
    status = {name: "install ok installed" for name in [*APT, *also_installed, "python3"] if name not in apt_missing}
    status.update({name: "hold ok installed" for name in held})
    (fake / "machine.json").write_text(json.dumps({
        "offers": {**{name: "1.0-1" for name in APT}, **offers}, "status": status, "versions": {"python3": "3.11.2-1+b1"},
        "owned": {"/usr/bin/python3.11": "python3.11-minimal", "/usr/bin/python3.12": "python3.12-minimal"},
        "conflicts": BOOST_CONFLICTS, "update_fails": update_fails, "offers_after_update": offers_after_update,
    }))
    if report is not False:
        (fake / "python_report").write_text(python_report(**(report or {})))
    for folder in boost_dirs:
        (root / folder).mkdir(parents=True)
        (root / folder / "BoostConfig.cmake").touch()

    def script(name, body, shebang=shutil.which("bash")):
        path = bin_dir / name
        path.write_text(f"#!{shebang}\n{body}")
        path.chmod(0o755)

    python = f"{sys.executable} -S"
    if apt:
        script("apt-cache", FAKE_APT_CACHE, python)
        script("apt-get", FAKE_APT_GET, python)
        script("dpkg-query", FAKE_DPKG_QUERY, python)
    script("uname", f'case "$1" in -s) echo {system[0]} ;; -m) echo {system[1]} ;; *) exit 1 ;; esac\n')
    if report is not False:
        script("python3", FAKE_PYTHON3, python)
    if sudo:
        script("sudo", FAKE_SUDO)
    script("id", 'echo "$FAKE_UID"\n')
    script("pyenv", 'echo "pyenv $*" >> "$FAKE_DIR/calls"\n')
    script("c++", '[ "$1" = -print-multiarch ] && echo x86_64-linux-gnu\n')
    if "ninja" not in tools_missing:
        script("ninja", "exit 0\n")
    if real_cmake_args is not None:
        # The real system's cmake, compilers and libraries, behind the stand-ins' PATH.
        script("cmake", f'PATH={shlex.quote(os.environ["PATH"])} exec cmake "$@" {shlex.join(real_cmake_args)}\n')
    elif "cmake" not in tools_missing:
        script("cmake", f'[ "$1" = --version ] && echo "cmake version {cmake_version}"\nexit 0\n')
    # Only the real tools the script needs, so that no real apt, dpkg, pip, ninja or cmake is seen.
    for tool in ("bash", "awk", "grep", "sed", "env", "dirname", "mktemp", "rm"):
        os.symlink(shutil.which(tool), bin_dir / tool)
    env = {k: v for k, v in os.environ.items() if k not in ("CXX", "DEBIAN_FRONTEND")}
    env.update(PATH=str(bin_dir), FAKE_DIR=str(fake), FAKE_UID=str(uid), FAKE_SUDO_REFUSES="1" if sudo_refuses else "",
               QUIVEX_BOOST_SEARCH_ROOT=str(root), LANGUAGE="de")
    return env, fake / "calls"


def sudo_asked(calls):
    return (calls.parent / "sudo").exists()


def run(env, calls, *args):
    if calls.exists():
        calls.unlink()
    out = subprocess.run([DEPS, *args], capture_output=True, text=True, env=env, timeout=60)
    return out, calls.read_text().splitlines() if calls.exists() else []


def both_runs(env, calls):
    dry, dry_calls = run(env, calls, "--dry-run")
    real, real_calls = run(env, calls)
    # The dry run only simulates.
    assert all(c.startswith("apt-get -s -q install ") for c in dry_calls), dry_calls
    assert real.returncode == dry.returncode, (dry.stderr, real.stderr)
    return dry, dry_calls, real, real_calls


MULTIARCH_CMAKE = "usr/lib/x86_64-linux-gnu/cmake"
BOOST_181 = "libboost1.81-dev (candidate 1.81.0-5+deb12u1)"


@pytest.mark.parametrize(
    "setup, boost_line, apt, pip",
    [
        # bookworm: the versioned package, not the older default
        ({}, BOOST_181, ["libboost1.81-dev"], []),
        # a release whose default is new enough
        ({"offers": {"libboost-dev": "1.83.0.2+b2", "libboost1.83-dev": "1.83.0-4", "libboost1.88-dev": "1.88.0-1"}},
         "libboost-dev (candidate 1.83.0.2+b2)", ["libboost-dev"], []),
        # the newest versioned package that has a candidate: neither the last listed nor the
        # greatest name, and 1.9 is older than 1.81
        ({"offers": {"libboost-dev": "1.74.0.3", "libboost1.100-dev": "1.100.0-1", "libboost1.9-dev": "1.9.0-1",
                     "libboost1.88-dev": "1.88.0-1", "libboost1.90-dev": "(none)"}},
         "libboost1.100-dev (candidate 1.100.0-1)", ["libboost1.100-dev"], []),
        # an epoch does not make a new version too old
        ({"offers": {"libboost-dev": "1:1.83.0.1-2"}}, "libboost-dev (candidate 1:1.83.0.1-2)", ["libboost-dev"], []),
        # Boost installed with its CMake files, in a folder CMake searches, is taken whatever
        # apt offers; an older one is not, nor one of another architecture
        ({"offers": {}, "boost_dirs": [f"{MULTIARCH_CMAKE}/Boost-1.74.0", f"{MULTIARCH_CMAKE}/Boost-1.83.0",
                                       "usr/local/lib/cmake/Boost-1.81.0"]},
         f"already installed, version 1.83.0 ({{root}}/{MULTIARCH_CMAKE}/Boost-1.83.0)", [], []),
        ({"offers": {}, "boost_dirs": ["usr/lib/cmake/Boost-1.82.0"]},
         "already installed, version 1.82.0 ({root}/usr/lib/cmake/Boost-1.82.0)", [], []),
        ({"boost_dirs": [f"{MULTIARCH_CMAKE}/Boost-1.74.0"]}, BOOST_181, ["libboost1.81-dev"], []),
        ({"boost_dirs": ["usr/lib/aarch64-linux-gnu/cmake/Boost-1.83.0"]}, BOOST_181, ["libboost1.81-dev"], []),
        # apt and Python packages and tools that are missing
        ({"apt_missing": ["g++", "libgtest-dev"], "report": {"missing": ["pytest", "numpy"]}, "tools_missing": ["ninja"]},
         BOOST_181, ["g++", "libgtest-dev", "libboost1.81-dev"], ["pytest", "numpy", "ninja"]),
        ({"offers": {}, "apt_missing": ["zlib1g-dev"], "report": {"missing": ["scikit-build-core"]},
          "tools_missing": ["cmake"], "boost_dirs": ["usr/local/lib/cmake/Boost-1.81.0"]},
         "already installed, version 1.81.0 ({root}/usr/local/lib/cmake/Boost-1.81.0)", ["zlib1g-dev"],
         ["scikit-build-core", "cmake"]),
        # held packages are installed
        ({"apt_missing": ["g++", "make"], "held": ["g++"]}, BOOST_181, ["make", "libboost1.81-dev"], []),
        # Debian's own Python without its headers: its dev package, named after the default
        # python3 or after its own version
        ({"report": {**DEBIAN_PYTHON, "venv": 1, "headers": 0}}, BOOST_181, ["python3-dev", "libboost1.81-dev"], []),
        ({"report": {"version": "3.12.1", "base": "/usr/bin/python3.12", "headers": 0}},
         BOOST_181, ["python3.12-dev", "libboost1.81-dev"], []),
        # root needs no sudo
        ({"uid": 0, "sudo": False, "apt_missing": ["make"]}, BOOST_181, ["make", "libboost1.81-dev"], []),
        # an update that fails (a source out of reach) leaves the lists as they are
        ({"update_fails": True}, BOOST_181, ["libboost1.81-dev"], []),
        # a cmake older than the build's minimum, whose version is compared number by number
        ({"cmake_version": "3.9.6"}, BOOST_181, ["libboost1.81-dev"], ["cmake"]),
        ({"cmake_version": "3.100.0"}, BOOST_181, ["libboost1.81-dev"], []),
    ],
    ids=["bookworm", "new-default", "newest-versioned", "epoch-new", "installed", "installed-usr-lib-cmake",
         "installed-too-old", "foreign-architecture", "missing-packages", "missing-beside-installed-boost", "held",
         "debian-python-headers", "debian-python3.12-headers", "root-without-sudo", "update-fails", "cmake-too-old",
         "cmake-3.100"],
)
def test_the_dry_run_says_what_the_real_run_does(tmp_path, setup, boost_line, apt, pip):
    env, calls = machine(tmp_path, **setup)
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 0, dry.stderr
    assert dry.stdout.splitlines() == [
        "Boost headers: " + boost_line.format(root=tmp_path / "root"),
        "apt packages missing: " + (" ".join(apt) or "none"),
        "Python packages and tools missing: " + (" ".join(pip) or "none"),
    ]
    simulation = [f"apt-get -s -q install {' '.join(apt)}"] if apt else []
    assert dry_calls == simulation
    expected = []
    if apt:
        expected += ["apt-get update -q", *simulation, f"apt-get install -y -q --no-remove {' '.join(apt)}"]
    if pip:
        expected += [f"pip install -q {' '.join(pip)}", "pyenv rehash"]
    assert real_calls == expected
    if setup.get("update_fails"):
        assert dry.stderr == "" and "apt-get update failed" in real.stderr
    elif setup.get("cmake_version") == "3.9.6":
        assert dry.stderr == real.stderr == ("scripts/deps: cmake on PATH is 3.9.6, and the build needs 3.24 or newer:\n"
                                             "the set-up counts it as missing (pip's goes into the active Python "
                                             "environment).\n")
    else:
        assert dry.stderr == real.stderr == ""


ENSUREPIP = ["    sudo apt-get install python3-venv"]


@pytest.mark.parametrize(
    "setup, python_stops, says",
    [
        # installing Boost 1.81 would take away the installed 1.74 and what depends on it
        ({"apt_missing": ["g++"], "also_installed": ["libboost1.74-dev", "libboost-dev", "libboost-all-dev"]}, False,
         ["scripts/deps: installing libboost1.81-dev would remove these installed packages:",
          "    libboost1.74-dev libboost-dev libboost-all-dev", "and the set-up removes no package.",
          "Debian's Boost versions exclude each other: each libboost1.NN-dev conflicts with the",
          "    sudo apt-get install libboost1.81-dev"]),
        # another package that would take one away: no word of Boost (the whole message)
        ({"apt_missing": ["g++"], "also_installed": ["g++-11"]}, False,
         ["scripts/deps: installing g++ would remove these installed packages:", "    g++-11",
          "and the set-up removes no package.", "They conflict with it.",
          "To go on, accept the removal: install it yourself, then run scripts/deps again:",
          "    sudo apt-get install g++"]),
        # a Python that pip may not install into, without and with ensurepip
        ({"report": {**DEBIAN_PYTHON, "managed": 1}}, True,
         ["scripts/deps: pip may not install into python3, the system's own Python at {bin}/python3:", VENV]),
        ({"report": {**DEBIAN_PYTHON, "managed": 1, "ensurepip": 0}}, True, [VENV, *ENSUREPIP]),
        ({"report": {"pip": 0}}, True,
         ["scripts/deps: python3 has no pip, with which the set-up installs Python packages; python3 is {bin}/python3.",
          "    python3 -m ensurepip --upgrade"]),
        ({"report": {**DEBIAN_PYTHON, "venv": 1, "pip": 0, "ensurepip": 0}}, True,
         ["Install pip into this virtual environment and run again:", *ENSUREPIP]),
        ({"report": False}, True,
         ["scripts/deps: there is no python3 on PATH.", "    sudo apt-get install python3 python3-dev python3-venv", VENV]),
        ({"report": {"version": ""}}, True,
         ["scripts/deps: python3 is Python of an unknown version, and quivex needs 3.11 or newer; python3 is {bin}/python3."]),
        ({"report": {"version": "3.10.12"}}, True,
         ["scripts/deps: python3 is Python 3.10.12, and quivex needs 3.11 or newer; python3 is {bin}/python3.",
          "    python3.11 -m venv ~/.venvs/quivex && . ~/.venvs/quivex/bin/activate"]),
        # headers missing from a Python that is not Debian's
        ({"report": {"headers": 0}}, True,
         ["scripts/deps: python3 has no C headers (no Python.h in /usr/include/python3.11); python3 is {bin}/python3."]),
        # not root, no sudo, and apt packages to install or package lists to update
        ({"sudo": False, "apt_missing": ["make"]}, False,
         ["scripts/deps: the Debian packages make libboost1.81-dev are missing, and installing them needs root: you are",
          "    apt-get install make libboost1.81-dev"]),
        ({"sudo": False, "report": {**DEBIAN_PYTHON, "managed": 1, "ensurepip": 0}}, True,
         ["    (as root) apt-get install python3-venv"]),
        ({"sudo": False, "offers": {}}, False, [NEEDED + ".", "which needs root: you are not root, and there is no sudo."]),
        # apt cannot install a package at all
        ({"report": {**DEBIAN_PYTHON, "headers": 0}, "offers": {k: v for k, v in BOOKWORM.items() if k != "python3-dev"}},
         False, ["scripts/deps: apt-get cannot install python3-dev libboost1.81-dev; it says:",
                 "E: Unable to locate package python3-dev"]),
    ],
    ids=["removal", "removal-not-boost", "externally-managed", "externally-managed-no-ensurepip", "pip-missing",
         "pip-missing-debian-venv", "python3-missing", "python-unknown-version", "python3.10", "headers-missing",
         "no-sudo", "no-sudo-advice",
         "no-sudo-boost-unknown", "apt-cannot"],
)
def test_both_runs_stop_alike_where_the_set_up_cannot_install(tmp_path, setup, python_stops, says):
    env, calls = machine(tmp_path, **setup)
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 1
    assert dry.stderr == real.stderr
    lines = dry.stderr.splitlines()
    for line in says:
        assert line.format(bin=tmp_path / "bin") in lines, dry.stderr
    if "also_installed" in setup and "g++-11" in setup["also_installed"]:
        assert lines == says
    # Nothing is installed or removed, and a Python that cannot serve stops the set-up before
    # apt is asked anything.
    assert all(c == "apt-get update -q" or c.startswith("apt-get -s -q install ") for c in real_calls), real_calls
    if python_stops:
        assert dry_calls == real_calls == []


@pytest.mark.parametrize("update_fails", [False, True], ids=["update-works", "update-fails"])
@pytest.mark.parametrize("offers", [{}, {"libboost-dev": "1.80.0.1", "libboost1.74-dev": "1.74.0-1",
                                         "libboost1.80-dev": "1.80.0-1"}, {"libboost-dev": "1:1.74.0.3"}],
                         ids=["nothing", "only-older", "epoch-old"])
def test_without_boost_on_offer_the_real_run_looks_again_after_updating(tmp_path, offers, update_fails):
    env, calls = machine(tmp_path, offers=offers, update_fails=update_fails)
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 1
    assert dry.stdout.startswith("Boost headers: none that apt offers now; the real run updates its package lists")
    assert dry.stderr == NEEDED + "\n"
    assert real_calls == ["apt-get update -q"] and dry_calls == []
    if update_fails:
        assert real.stderr.splitlines()[-2:] == [NEEDED, "Its package lists could not be updated: apt-get update failed."]
    else:
        assert real.stderr == NEEDED + "\n"


@pytest.mark.parametrize("setup", [
    {"offers": {}, "offers_after_update": BOOKWORM},
    {"apt_missing": ["make"], "sudo_refuses": True},
], ids=["boost-offered-after-update", "sudo-refuses"])
def test_what_only_the_real_run_can_learn(tmp_path, setup):
    """apt's fresh package lists, and whether sudo lets this user act as root: the dry run
    says the first may change its answer, and the real run stops on the second before it
    does anything."""
    env, calls = machine(tmp_path, **setup)
    dry, dry_calls = run(env, calls, "--dry-run")
    real, real_calls = run(env, calls)
    assert dry_calls == ([] if "offers_after_update" in setup else ["apt-get -s -q install make libboost1.81-dev"])
    if "offers_after_update" in setup:
        assert dry.returncode == 1 and dry.stdout.startswith("Boost headers: none that apt offers now;")
        assert real.returncode == 0, real.stderr
        assert real_calls == ["apt-get update -q", "apt-get -s -q install libboost1.81-dev",
                              "apt-get install -y -q --no-remove libboost1.81-dev"]
    else:
        assert dry.returncode == 0
        assert real.returncode == 1 and real_calls == []
        assert real.stderr.splitlines() == [
            "Sorry, user may not run sudo on this host.",
            "scripts/deps: sudo did not let you act as root (see its message above), which installing",
            "Debian packages needs. Run scripts/deps as root, or as a user that sudo lets act as root."]


def test_no_shell_function_is_defined_twice():
    with open(DEPS) as f:
        names = [line.split("(")[0] for line in f if line.rstrip().endswith("() {")]
    assert names and len(names) == len(set(names)), names


def newest_boost_cmake_folder():
    """Worked out apart from the script: the newest Boost 1.81+ with its CMake files in the
    folders that CMake searches for the machine's compiler, or None."""
    compiler = shutil.which("c++")
    arch = subprocess.run([compiler, "-print-multiarch"], capture_output=True, text=True).stdout.strip() if compiler else ""
    bases = ([f"/usr/lib/{arch}/cmake"] if arch else []) + ["/usr/lib/cmake", "/usr/local/lib/cmake"]
    found = []
    for config in (c for base in bases for c in glob.glob(f"{base}/Boost-1.*/BoostConfig.cmake")):
        folder = os.path.dirname(config)
        version = tuple(int(part) for part in os.path.basename(folder)[len("Boost-"):].split("."))
        if version >= (1, 81):
            found.append((version, folder))
    return max(found) if found else None


def test_the_machines_own_boost_folders_are_searched_alike_by_both_runs(tmp_path):
    """The machine's own folders and compiler, as `scripts/test` leaves them after its own run
    of scripts/deps; apt offers nothing."""
    env, calls = machine(tmp_path, offers={})
    del env["QUIVEX_BOOST_SEARCH_ROOT"]
    (tmp_path / "bin" / "c++").unlink()
    if shutil.which("c++"):
        os.symlink(shutil.which("c++"), tmp_path / "bin" / "c++")
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    newest = newest_boost_cmake_folder()
    if newest is None:
        assert dry.returncode == 1 and NEEDED in dry.stderr and NEEDED in real.stderr
    else:
        version, folder = newest
        assert dry.returncode == 0, dry.stderr
        assert dry.stdout.splitlines()[0] == f"Boost headers: already installed, version {'.'.join(map(str, version))} ({folder})"
        assert real_calls == []


# --- The report on itself of a real interpreter: Debian's own, and virtual environments made
# from it. Only where the run stops before installing does the real run run too.

SYSTEM_PYTHON = "/usr/bin/python3"


def system_python_minor():
    return subprocess.run([SYSTEM_PYTHON, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True).stdout.strip()


def system_python_is_externally_managed():
    return os.path.exists(SYSTEM_PYTHON) and os.path.exists(f"/usr/lib/python{system_python_minor()}/EXTERNALLY-MANAGED")


needs_system_python = pytest.mark.skipif(not system_python_is_externally_managed(),
                                         reason="needs an externally managed /usr/bin/python3")


def with_real_python(tmp_path, venv_args=None):
    """A machine whose python3 is the system's, or a virtual environment made from it."""
    env, calls = machine(tmp_path)
    (tmp_path / "bin" / "python3").unlink()
    if venv_args is None:
        os.symlink(SYSTEM_PYTHON, tmp_path / "bin" / "python3")
    else:
        made = subprocess.run([SYSTEM_PYTHON, "-m", "venv", *venv_args, str(tmp_path / "venv")], capture_output=True)
        if made.returncode != 0:
            pytest.skip("the system's Python cannot make a virtual environment here")
        env["PATH"] = f"{tmp_path / 'venv' / 'bin'}:{env['PATH']}"
    return env, calls


@needs_system_python
@pytest.mark.parametrize("venv_args, says", [
    (None, "scripts/deps: pip may not install into python3, the system's own Python at {bin}/python3:"),
    (["--without-pip"], "scripts/deps: python3 has no pip, with which the set-up installs Python packages;"
                        " python3 is {venv}/bin/python3."),
], ids=["system", "venv-without-pip"])
def test_a_real_python_that_cannot_be_installed_into_stops_both_runs(tmp_path, venv_args, says):
    env, calls = with_real_python(tmp_path, venv_args)
    dry, dry_calls, real, real_calls = both_runs(env, calls)
    assert dry.returncode == 1 and dry.stderr == real.stderr
    assert says.format(bin=tmp_path / "bin", venv=tmp_path / "venv") in dry.stderr.splitlines()
    assert dry_calls == real_calls == []


def test_the_running_interpreter_is_reported_as_it_is(tmp_path):
    """The interpreter that runs these tests (pyenv's, or a virtual environment's) as python3:
    the Python packages it lacks, worked out here."""
    here = os.path.dirname(sys.executable)
    python3 = os.path.join(here, "python3")
    if not os.path.exists(python3) or not os.path.samefile(python3, sys.executable):
        pytest.skip("the running interpreter is not the python3 beside it")
    marker = os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")
    if sys.prefix == sys.base_prefix and os.path.exists(marker):
        pytest.skip("the running interpreter is externally managed")
    if not os.path.exists(os.path.join(sysconfig.get_path("include"), "Python.h")):
        pytest.skip("the running interpreter has no C headers")
    env, calls = machine(tmp_path)
    (tmp_path / "bin" / "python3").unlink()
    env["PATH"] = f"{here}:{env['PATH']}"
    dry, dry_calls = run(env, calls, "--dry-run")
    assert dry.returncode == 0, dry.stderr
    lacking = [name for module, name in [("scikit_build_core", "scikit-build-core"), ("pytest", "pytest"),
                                         ("numpy", "numpy")] if importlib.util.find_spec(module) is None]
    assert dry.stdout.splitlines()[1:] == ["apt packages missing: libboost1.81-dev",
                                           "Python packages and tools missing: " + (" ".join(lacking) or "none")]


@needs_system_python
def test_a_virtual_environment_of_the_system_python_is_installed_into(tmp_path):
    env, calls = with_real_python(tmp_path, [])
    dry, dry_calls = run(env, calls, "--dry-run")
    assert dry.returncode == 0, dry.stderr
    headers = os.path.exists(f"/usr/include/python{system_python_minor()}/Python.h")
    assert dry.stdout.splitlines()[1:] == [
        "apt packages missing: " + ("" if headers else "python3-dev ") + "libboost1.81-dev",
        "Python packages and tools missing: scikit-build-core pytest numpy",
    ]


# --- Machines without apt, and other platforms.

NO_APT = ("scripts/deps: this system has no Debian apt (apt-get, with dpkg-query beneath it), and the set-up installs\n"
          "system packages only with apt, on Debian and its derivatives: here it installs none. What the\n"
          "build needs from the system, to be installed with the system's own package manager:\n"
          "    a C++ compiler: GCC 11 or newer, or clang 16 or newer\n"
          "    zlib, with its headers\n"
          "    Boost 1.81 or newer: its headers, with its CMake files (BoostConfig.cmake)\n"
          "    Eigen 3.3 or newer, with its CMake files (Eigen3Config.cmake)\n"
          "    GoogleTest, for the tests\n"
          "    python3's C headers (Python.h), which are there, in /usr/include/python3.11\n")
FOUND = ("scripts/deps: CMake, configuring the build as pip install . would and looking for GoogleTest too, finds\n"
         "the compiler and the libraries.\n")


@functools.cache
def real_system_unmet():
    """What the build's own dependency check, run by hand on this machine, reports unmet; None
    where it cannot run here."""
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        return None
    with tempfile.TemporaryDirectory() as scratch:
        out = subprocess.run(["cmake", "-S", ROOT, "-B", scratch, "-G", "Ninja", "-DQUIVEX_CHECK_DEPENDENCIES=ON"],
                             capture_output=True, text=True)
    lines = (out.stdout + out.stderr).splitlines()
    if "quivex-check: done" not in lines:
        return None
    return [line[len("quivex-missing: "):] for line in lines if line.startswith("quivex-missing: ")]


def needs_the_libraries():
    if real_system_unmet() != [] or shutil.which("make") is None:
        pytest.skip("this machine lacks cmake, ninja, make or what the build needs from the system")


def test_without_apt_the_build_check_finds_the_libraries_and_only_python_packages_are_installed(tmp_path):
    needs_the_libraries()
    env, calls = machine(tmp_path, apt=False, report={"missing": ["pytest"]}, real_cmake_args=[], sudo_refuses=True)
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 0, dry.stderr
    assert dry.stderr == real.stderr == NO_APT + FOUND
    assert dry.stdout.splitlines() == ["Python packages and tools missing: pytest"]
    assert dry_calls == [] and real_calls == ["pip install -q pytest", "pyenv rehash"]
    assert not sudo_asked(calls)


# What the build needs, by the names of CMake's packages, and how the check names each.
UNMET = {
    "ZLIB": "zlib, with its headers",
    "Boost": "Boost 1.81 or newer: its headers, with its CMake files (BoostConfig.cmake)",
    "Eigen3": "Eigen 3.3 or newer, with its CMake files (Eigen3Config.cmake)",
    "GTest": "GoogleTest, for the tests",
}


@pytest.mark.parametrize("hidden", [["Boost"], ["ZLIB", "GTest"]], ids=["boost", "zlib-and-gtest"])
def test_without_apt_what_cmake_cannot_find_stops_both_runs_before_anything_is_installed(tmp_path, hidden):
    """The real check, with find_package of some packages switched off: each of them is named,
    and only they."""
    needs_the_libraries()
    env, calls = machine(tmp_path, apt=False, report={"missing": ["numpy"]}, tools_missing=["ninja"],
                         real_cmake_args=[f"-DCMAKE_DISABLE_FIND_PACKAGE_{name}=ON" for name in hidden])
    # Without ninja on the stand-ins' PATH, the check configures for make.
    os.symlink(shutil.which("make"), tmp_path / "bin" / "make")
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 1
    assert dry.stderr == real.stderr
    assert dry.stderr == NO_APT + "".join([
        "scripts/deps: CMake, configuring the build as pip install . would and looking for GoogleTest too, finds\n",
        "what the build needs but:\n",
        *[f"    {UNMET[name]}\n" for name in UNMET if name in hidden],
        "Install what is missing and run again. A library installed under a prefix that CMake does not\n",
        "search is found once that prefix is in CMAKE_PREFIX_PATH.\n"])
    assert dry_calls == real_calls == []


@pytest.mark.parametrize("cmake_version, tools_missing, lacking, pip", [
    (None, ["cmake", "ninja"], "no cmake 3.24 or newer and no ninja or make", ["ninja", "cmake"]),
    ("3.22.1", ["ninja"], "no cmake 3.24 or newer and no ninja or make", ["ninja", "cmake"]),
    ("3.22.1", [], "no cmake 3.24 or newer", ["cmake"]),
    ("3.25.1", ["ninja"], "no ninja or make", ["ninja"]),
], ids=["no-cmake-no-ninja", "old-cmake-no-ninja", "old-cmake", "no-ninja-no-make"])
def test_without_apt_and_without_the_tools_to_check_both_runs_say_what_was_not_checked(
        tmp_path, cmake_version, tools_missing, lacking, pip):
    env, calls = machine(tmp_path, apt=False, tools_missing=tools_missing, cmake_version=cmake_version or "")
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 0, dry.stderr
    assert dry.stderr == real.stderr
    old = ("scripts/deps: cmake on PATH is 3.22.1, and the build needs 3.24 or newer:\n"
           "the set-up counts it as missing (pip's goes into the active Python environment).\n"
           ) if cmake_version == "3.22.1" else ""
    assert dry.stderr == old + NO_APT + (
        "scripts/deps: the compiler and the libraries were not checked: CMake checks them, with ninja or make, and\n"
        f"here there is {lacking}. pip installs {' and '.join(pip)} below; then the build (pip install .)\n"
        "stops at the first one that is missing, naming it.\n")
    assert dry.stdout.splitlines() == ["Python packages and tools missing: " + " ".join(pip)]
    assert real_calls == [f"pip install -q {' '.join(pip)}", "pyenv rehash"]
    assert not sudo_asked(calls)


@pytest.mark.parametrize("setup, says", [
    ({"report": {"headers": 0}},
     ["scripts/deps: python3 has no C headers (no Python.h in /usr/include/python3.11); python3 is {bin}/python3."]),
    ({"report": {"managed": 1, "venv": 0, "ensurepip": 0}},
     [VENV, "This Python lacks ensurepip, which python3 -m venv needs: install your system's package",
      "that brings it (its Python venv package), or use a Python that has it."]),
    ({"report": False}, ["scripts/deps: there is no python3 on PATH.", VENV]),
], ids=["headers-missing", "externally-managed-no-ensurepip", "python3-missing"])
def test_without_apt_the_python_is_checked_and_no_advice_names_apt(tmp_path, setup, says):
    env, calls = machine(tmp_path, apt=False, **setup)
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 1 and dry.stderr == real.stderr
    for line in says:
        assert line.format(bin=tmp_path / "bin") in dry.stderr.splitlines(), dry.stderr
    assert "apt-get" not in dry.stderr
    assert dry_calls == real_calls == []


@pytest.mark.parametrize("system", [("Linux", "aarch64"), ("Darwin", "arm64"), ("Darwin", "x86_64")],
                         ids=["linux-aarch64", "macos-arm64", "macos-x86_64"])
def test_another_platform_stops_both_runs_before_anything_else(tmp_path, system):
    """Before anything else: on a machine with nothing at all, not even python3, the
    platform is what both runs stop on."""
    env, calls = machine(tmp_path, apt=system[0] == "Linux", system=system, report=False,
                         apt_missing=APT, tools_missing=["cmake", "ninja"])
    dry, dry_calls, real, real_calls = both_runs(env, calls)

    assert dry.returncode == 1
    assert dry.stderr == real.stderr == (
        "scripts/deps: quivex builds and runs on Linux on x86-64 only (it uses Linux's thread calls and x86-64\n"
        f"instructions); this machine is {system[0]} on {system[1]}.\n")
    assert dry.stdout == real.stdout == ""
    assert dry_calls == real_calls == []
