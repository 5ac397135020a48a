"""scripts/deps picks the Boost headers package by what apt offers: run with --dry-run against
a stand-in apt-cache that answers for one distribution release at a time."""

import os
import shutil
import subprocess
import textwrap

import pytest

DEPS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts", "deps")

FAKE_APT_CACHE = textwrap.dedent("""\
    #!/usr/bin/env python3
    import os, sys
    offered = dict(line.split() for line in open(os.environ["FAKE_APT_OFFERS"]) if line.strip())
    verb, arg = sys.argv[1], sys.argv[2]
    if verb == "policy" and arg in offered:
        print(f"{arg}:\\n  Installed: (none)\\n  Candidate: {offered[arg]}\\n  Version table:")
    elif verb == "pkgnames":
        print("\\n".join(name for name in offered if name.startswith(arg)))
    """)


@pytest.mark.skipif(shutil.which("dpkg") is None, reason="needs dpkg to compare versions")
@pytest.mark.parametrize(
    "offers, picked",
    [
        ({"libboost1.81-dev": "1.81.0-5+deb12u1", "libboost-dev": "1.74.0.3", "libboost1.74-dev": "1.74.0+ds1-21"},
         "libboost1.81-dev"),
        ({"libboost-dev": "1.83.0.2+b2", "libboost1.83-dev": "1.83.0-4", "libboost1.88-dev": "1.88.0-1"},
         "libboost-dev"),
        ({"libboost-dev": "1.74.0.3", "libboost1.74-dev": "1.74.0-1", "libboost1.83-dev": "1.83.0-4",
          "libboost1.88-dev": "1.88.0-1", "libboost1.90-dev": "(none)"}, "libboost1.88-dev"),
        ({"libboost-dev": "1.80.0.1", "libboost1.74-dev": "1.74.0-1", "libboost1.80-dev": "1.80.0-1"}, None),
        ({}, None),
    ],
)
def test_the_boost_package_follows_what_apt_offers(tmp_path, offers, picked):
    fake = tmp_path / "apt-cache"
    fake.write_text(FAKE_APT_CACHE)
    fake.chmod(0o755)
    table = tmp_path / "offers"
    table.write_text("".join(f"{name} {version}\n" for name, version in offers.items()))
    env = dict(os.environ, PATH=f"{tmp_path}:{os.environ['PATH']}", FAKE_APT_OFFERS=str(table))
    out = subprocess.run([DEPS, "--dry-run"], capture_output=True, text=True, env=env, timeout=60)
    if picked is None:
        assert out.returncode == 1
        assert "Boost 1.81 or newer headers are needed" in out.stderr
    else:
        assert out.returncode == 0, out.stderr
        assert f"Boost headers: {picked} (candidate {offers[picked]})" in out.stdout.splitlines()
