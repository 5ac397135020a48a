"""Where the build configures: the platform and compiler checks of cmake/requirements.cmake.

The platform check runs in a real configure of the project with a toolchain file that names
another system or processor, and must stop it before any compiler is looked for (the
compilers those files name do not exist). Compilers other than the machine's own are given
to the compiler check by their identification, as CMake reports it.
"""

import os
import shutil
import subprocess

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="needs cmake")


@pytest.mark.parametrize("system, processor", [("Linux", "aarch64"), ("Darwin", "arm64"), ("Windows", "AMD64"),
                                               ("Linux", "i686"), ("Linux", "")],
                         ids=["linux-aarch64", "macos-arm64", "windows-amd64", "linux-i686", "linux-no-processor"])
def test_configure_stops_on_another_platform_before_looking_for_a_compiler(tmp_path, system, processor):
    toolchain = tmp_path / "toolchain.cmake"
    toolchain.write_text(f"set(CMAKE_SYSTEM_NAME {system})\n"
                         + (f"set(CMAKE_SYSTEM_PROCESSOR {processor})\n" if processor else "")
                         + "set(CMAKE_C_COMPILER /nonexistent/cc)\nset(CMAKE_CXX_COMPILER /nonexistent/c++)\n")
    out = subprocess.run(["cmake", "-S", ROOT, "-B", str(tmp_path / "build"), f"-DCMAKE_TOOLCHAIN_FILE={toolchain}"],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode != 0
    text = " ".join(out.stderr.split())
    assert ("quivex builds and runs on Linux on x86-64 only (it uses Linux's thread calls and x86-64 instructions);"
            f" the target here is {system} on {processor or 'an unknown processor'}.") in text, out.stderr
    assert "nonexistent" not in out.stdout + out.stderr


def run_compiler_check(tmp_path, compiler_id, version, pointer_size, check):
    """The compiler check on a compiler as CMake identifies it, then a line "went on"."""
    script = tmp_path / "check.cmake"
    script.write_text(f'set(QUIVEX_CHECK_DEPENDENCIES {"ON" if check else "OFF"})\n'
                      f'set(CMAKE_CXX_COMPILER_ID "{compiler_id}")\nset(CMAKE_CXX_COMPILER_VERSION "{version}")\n'
                      f'set(CMAKE_CXX_COMPILER /usr/bin/c++)\nset(CMAKE_SIZEOF_VOID_P {pointer_size})\n'
                      f'include("{ROOT}/cmake/requirements.cmake")\nquivex_require_compiler()\n'
                      'message(NOTICE "went on")\n')
    return subprocess.run(["cmake", "-P", str(script)], capture_output=True, text=True, timeout=60)


REFUSED = ("a C++ compiler: GCC 11 or newer, or clang 16 or newer (this is {found}, /usr/bin/c++). Name another"
           " with CXX (CXX=clang++-19, say) and configure a new build folder: a build folder keeps the compiler it"
           " first found (for pip install ., remove build/ first).")


@pytest.mark.parametrize("compiler_id, version, accepted", [
    ("GNU", "10.5.0", False),
    ("GNU", "11.1.0", True),
    ("GNU", "14.2.0", True),
    ("Clang", "14.0.6", False),
    ("Clang", "15.0.7", False),
    ("Clang", "16.0.0", True),
    ("Clang", "19.1.7", True),
    ("IntelLLVM", "2025.0.0", False),
    ("", "", False),
])
@pytest.mark.parametrize("check", [False, True], ids=["configure", "dependency-check"])
def test_the_compiler_check_takes_the_compilers_it_names_from_their_oldest_version(
        tmp_path, compiler_id, version, accepted, check):
    """In a configure a refused compiler stops it; in the dependency check it is reported and
    the check goes on."""
    out = run_compiler_check(tmp_path, compiler_id, version, 8, check)
    lines = out.stderr.splitlines()
    refused = REFUSED.format(found=f"{compiler_id} {version}" if compiler_id else "an unknown compiler")
    if accepted:
        assert out.returncode == 0 and lines == ["went on"], out.stderr
    elif check:
        assert out.returncode == 0 and lines == ["quivex-missing: " + refused, "went on"], out.stderr
    else:
        assert out.returncode != 0 and "went on" not in lines
        assert "quivex needs " + refused in " ".join(out.stderr.split()), out.stderr


@pytest.mark.parametrize("check", [False, True], ids=["configure", "dependency-check"])
def test_a_compiler_that_builds_32_bit_code_is_refused(tmp_path, check):
    """-m32, or a 32-bit userland on an x86-64 kernel, whose processor reads x86_64."""
    out = run_compiler_check(tmp_path, "GNU", "12.2.0", 4, check)
    refused = ("a compiler that builds 64-bit x86-64 code (/usr/bin/c++ builds for 4-byte pointers): quivex builds"
               " and runs on Linux on x86-64 only.")
    if check:
        assert out.returncode == 0 and out.stderr.splitlines() == ["quivex-missing: " + refused, "went on"], out.stderr
    else:
        assert out.returncode != 0 and "quivex needs " + refused in " ".join(out.stderr.split()), out.stderr
