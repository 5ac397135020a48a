"""Native plug-ins built at test time with the system C compiler against include/quivex/plugin.h.

Each plug-in records the arguments of its last call in exported globals, which the tests
read through ctypes (dlopen of the same path shares the loaded library). Plug-ins that
export create/destroy log both to the file named by their configuration string, so that
destroy can be observed after the library has been closed.
"""

import ctypes
import gc
import inspect
import math
import os
import shutil
import subprocess
import threading
from pathlib import Path

import pytest

from quivex._native_core import NativeNoiseModel, NativeTruncator

INCLUDE = Path(__file__).resolve().parent.parent / "include"

SOURCE = r"""
#include <quivex/plugin.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#ifndef KIND_NOISE
#define P(name) quivex_truncator_##name
#else
#define P(name) quivex_noise_##name
#endif

QUIVEX_PLUGIN_EXPORT uint64_t rec_words[8];
QUIVEX_PLUGIN_EXPORT int rec_words_null = -1;
QUIVEX_PLUGIN_EXPORT size_t rec_n_words = 12345;
QUIVEX_PLUGIN_EXPORT uint32_t rec_basis_kind, rec_n_units, rec_weight, rec_layer_index, rec_n_layers;
QUIVEX_PLUGIN_EXPORT double rec_magnitude;
/* noise: a value to return instead of the computed one */
QUIVEX_PLUGIN_EXPORT double rec_result = -1.0;
QUIVEX_PLUGIN_EXPORT atomic_long rec_calls;
QUIVEX_PLUGIN_EXPORT void* rec_ctx;
QUIVEX_PLUGIN_EXPORT int rec_config_null = -1;
QUIVEX_PLUGIN_EXPORT char rec_config[256];
static char ctx_token;
static char log_path[256];

static void record(void* ctx, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                   uint32_t n_units, uint32_t weight, uint32_t layer_index, uint32_t n_layers) {
  atomic_fetch_add(&rec_calls, 1);
  rec_ctx = ctx;
  rec_words_null = words == NULL;
  rec_n_words = n_words;
  for (size_t i = 0; i < n_words && i < 8; ++i) rec_words[i] = words[i];
  rec_basis_kind = basis_kind;
  rec_n_units = n_units;
  rec_weight = weight;
  rec_layer_index = layer_index;
  rec_n_layers = n_layers;
}

#ifndef NO_ABI
uint32_t P(abi_version)(void) { return ABI; }
#endif

#ifdef DEPENDS
uint32_t P(depends)(void) { return DEPENDS; }
#endif

#ifdef UNRESOLVED
/* Defined nowhere: the library links, but cannot be bound. */
extern int quivex_test_missing_helper(void);
#define MISSING() (weight == 12345 ? quivex_test_missing_helper() : 0)
#else
#define MISSING() 0
#endif

#ifndef NO_ENTRY
#ifndef KIND_NOISE
int32_t quivex_truncator_keep(void* ctx, uint32_t basis_kind, const uint64_t* words,
                              size_t n_words, uint32_t n_units, uint32_t weight,
                              double coeff_magnitude, uint32_t layer_index, uint32_t n_layers) {
  if (MISSING()) return 0;
  record(ctx, basis_kind, words, n_words, n_units, weight, layer_index, n_layers);
  rec_magnitude = coeff_magnitude;
  return coeff_magnitude >= 0.5 ? 7 : 0;
}
#else
double quivex_noise_factor(void* ctx, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                           uint32_t n_units, uint32_t weight, uint32_t layer_index,
                           uint32_t n_layers) {
  if (MISSING()) return 0.0;
  record(ctx, basis_kind, words, n_words, n_units, weight, layer_index, n_layers);
  if (rec_result != -1.0) return rec_result;
  return 0.5 * weight + 100.0 * layer_index + 10000.0 * n_layers;
}
#endif
#endif

#ifdef WITH_CREATE
void* P(create)(const char* config) {
  rec_config_null = config == NULL;
  if (config) {
    strncpy(rec_config, config, sizeof rec_config - 1);
    strncpy(log_path, config, sizeof log_path - 1);
    FILE* f = fopen(log_path, "a");
    if (f) {
      fputs("create\n", f);
      fclose(f);
    }
  }
  return &ctx_token;
}
#endif

#ifdef WITH_DESTROY
void P(destroy)(void* ctx) {
  if (log_path[0]) {
    FILE* f = fopen(log_path, "a");
    if (f) {
      fprintf(f, "destroy %d\n", ctx == (void*)&ctx_token);
      fclose(f);
    }
  }
}
#endif
"""


@pytest.fixture(scope="module")
def build(tmp_path_factory):
    """build(kind, **options) -> path of a freshly compiled plug-in."""
    root = tmp_path_factory.mktemp("plugins")
    src = root / "plugin.c"
    src.write_text(SOURCE)
    count = [0]

    def make(kind="truncator", abi=1, depends=None, entry=True, version=True, create=False,
             destroy=False, null_symbols=(), unresolved=False):
        count[0] += 1
        out = root / f"lib{kind}{count[0]}.so"
        flags = [f"-DABI={abi}"]
        if kind == "noise":
            flags.append("-DKIND_NOISE")
        if depends is not None:
            flags.append(f"-DDEPENDS={depends}")
        if not entry:
            flags.append("-DNO_ENTRY")
        if not version:
            flags.append("-DNO_ABI")
        if create:
            flags.append("-DWITH_CREATE")
        if destroy:
            flags.append("-DWITH_DESTROY")
        if unresolved:
            flags.append("-DUNRESOLVED")
        # Symbols that exist but resolve to address 0, without any loader error.
        flags += [f"-Wl,--defsym={name}=0" for name in null_symbols]
        subprocess.run(
            ["cc", "-shared", "-fPIC", "-O1", "-fvisibility=hidden", "-I", str(INCLUDE), *flags,
             "-o", str(out), str(src)],
            check=True,
        )
        return str(out)

    return make


def globals_of(path):
    lib = ctypes.CDLL(path)

    class Rec:
        def __getattr__(self, name):
            kinds = {
                "rec_words": ctypes.c_uint64 * 8,
                "rec_words_null": ctypes.c_int,
                "rec_n_words": ctypes.c_size_t,
                "rec_magnitude": ctypes.c_double,
                "rec_result": ctypes.c_double,
                "rec_calls": ctypes.c_long,
                "rec_ctx": ctypes.c_void_p,
                "rec_config_null": ctypes.c_int,
                "rec_config": ctypes.c_char * 256,
            }
            value = kinds.get(name, ctypes.c_uint32).in_dll(lib, name)
            if name == "rec_words":
                return list(value)
            if name == "rec_config":
                return value.value.decode()
            return value.value

        def set_result(self, v):
            ctypes.c_double.in_dll(lib, "rec_result").value = v

    return Rec()


def is_mapped(path):
    return path in Path("/proc/self/maps").read_text()


CLASSES = {"truncator": NativeTruncator, "noise": NativeNoiseModel}


# --- loading errors -------------------------------------------------------------------------


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_missing_file_raises_os_error_with_the_loaders_message(kind, tmp_path):
    path = str(tmp_path / "nope.so")
    with pytest.raises(OSError) as info:
        CLASSES[kind](path)
    msg = str(info.value)
    assert msg.startswith(f"failed to load {kind} plugin '{path}': ")
    assert "cannot open shared object file" in msg


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_library_with_an_unresolved_function_is_refused_at_load(build, kind):
    # Bound lazily, such a library would load and end the process at its first call.
    path = build(kind, unresolved=True)
    with pytest.raises(OSError) as info:
        CLASSES[kind](path)
    msg = str(info.value)
    assert msg.startswith(f"failed to load {kind} plugin '{path}': ")
    assert "undefined symbol: quivex_test_missing_helper" in msg
    assert not is_mapped(path)


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_path_without_a_slash_is_relative_to_the_working_directory(build, kind, monkeypatch):
    # Never a library from the system's search path, nor the host program for "".
    for name in ["libm.so.6", "libc.so.6", ""]:
        with pytest.raises(OSError) as info:
            CLASSES[kind](name)
        msg = str(info.value)
        assert msg.startswith(f"failed to load {kind} plugin '{name}': ./{name}"), msg
    path = Path(build(kind, depends=2))
    monkeypatch.chdir(path.parent)
    assert CLASSES[kind](path.name).depends == 2
    assert CLASSES[kind](path.name + "\0").depends == 2


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_paths_are_file_system_encoded(build, kind, tmp_path):
    # A non-UTF-8 file name as os.listdir returns it: a str with a surrogate escape.
    raw = os.fsencode(tmp_path) + b"/lib\xff-plugin.so"
    shutil.copy(build(kind, depends=1), raw)
    name = os.fsdecode(raw)
    assert CLASSES[kind](name).depends == 1
    missing = os.fsdecode(os.fsencode(tmp_path) + b"/gone-\xfe.so")
    with pytest.raises(OSError) as info:
        CLASSES[kind](missing)
    assert str(info.value).startswith(f"failed to load {kind} plugin '{missing}': {missing}: ")


@pytest.mark.parametrize("kind", ["truncator", "noise"])
@pytest.mark.parametrize(
    "options, message",
    [
        (dict(abi=2), "{kind} plugin '{path}' targets ABI version 2, expected 1"),
        (dict(abi=0), "{kind} plugin '{path}' targets ABI version 0, expected 1"),
        (
            dict(depends=4),
            "{kind} plugin '{path}' declares unknown dependency bits 0x4 (this build "
            "understands 0x3); it was likely built against a newer quivex",
        ),
        (
            dict(depends=0xFFFFFFFF),
            "{kind} plugin '{path}' declares unknown dependency bits 0xffffffff (this build "
            "understands 0x3); it was likely built against a newer quivex",
        ),
        (
            dict(create=True),
            "{kind} plugin '{path}' must export both quivex_{kind}_create and "
            "quivex_{kind}_destroy, or neither",
        ),
        (
            dict(destroy=True),
            "{kind} plugin '{path}' must export both quivex_{kind}_create and "
            "quivex_{kind}_destroy, or neither",
        ),
    ],
)
def test_interface_violations_raise_value_error_and_close_the_library(build, kind, options, message):
    path = build(kind, **options)
    with pytest.raises(ValueError) as info:
        CLASSES[kind](path, config="{}")
    assert str(info.value) == message.format(kind=kind, path=path)
    assert not is_mapped(path)


@pytest.mark.parametrize("kind, entry", [("truncator", "keep"), ("noise", "factor")])
@pytest.mark.parametrize("missing", ["version", "entry"])
def test_missing_required_entries(build, kind, entry, missing):
    path = build(kind, **{missing: False})
    symbol = f"quivex_{kind}_abi_version" if missing == "version" else f"quivex_{kind}_{entry}"
    with pytest.raises(ValueError) as info:
        CLASSES[kind](path)
    msg = str(info.value)
    assert msg.startswith(f"{kind} plugin '{path}' does not export {symbol}: ")
    assert "undefined symbol" in msg and symbol in msg.split(": ", 1)[1]
    assert not is_mapped(path)


@pytest.mark.parametrize("kind, entry", [("truncator", "keep"), ("noise", "factor")])
def test_entries_at_address_null_count_as_missing(build, kind, entry):
    symbol = f"quivex_{kind}_{entry}"
    path = build(kind, entry=False, null_symbols=[symbol])
    with pytest.raises(ValueError) as info:
        CLASSES[kind](path)
    assert str(info.value) == (
        f"{kind} plugin '{path}' does not export {symbol}: {symbol} resolves to a null address"
    )
    # An optional entry at address null is absent: create alone is then refused.
    path = build(kind, create=True, null_symbols=[f"quivex_{kind}_destroy"])
    with pytest.raises(ValueError, match="must export both"):
        CLASSES[kind](path)


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_nul_in_config_is_refused_only_when_create_exists(build, kind, tmp_path):
    log = tmp_path / "log"
    with_create = build(kind, create=True, destroy=True)
    with pytest.raises(ValueError, match=r"^nul byte found in provided data at position: 3$"):
        CLASSES[kind](with_create, f"abc\0{log}")
    assert not is_mapped(with_create)
    without_create = build(kind)
    assert CLASSES[kind](without_create, "abc\0def").depends == 0


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_config_is_converted_only_when_create_exists(build, kind):
    lone_surrogate = "\udc80"
    assert CLASSES[kind](build(kind), lone_surrogate).depends == 0
    with pytest.raises(UnicodeEncodeError):
        CLASSES[kind](build(kind, create=True, destroy=True), lone_surrogate)
    with pytest.raises(TypeError, match="config"):
        CLASSES[kind](build(kind), 5)


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_path_with_nul_characters(build, kind):
    path = build(kind)
    with pytest.raises(OSError) as info:
        CLASSES[kind]("/no\0where.so")
    assert str(info.value) == (
        f"failed to load {kind} plugin '/no\0where.so': could not create a C string from bytes"
    )
    with pytest.raises(OSError) as info:
        CLASSES[kind](path + "\0x\0")
    assert str(info.value).endswith(": could not create a C string from bytes with trailing null")
    # A single trailing NUL ends the string.
    assert CLASSES[kind](path + "\0").abi_version == 1


@pytest.mark.parametrize("kind", ["truncator", "noise"])
@pytest.mark.parametrize(
    "args, error, text",
    [
        ((3,), TypeError, "path"),
        ((None,), TypeError, "path"),
        (("x.so", 5), TypeError, "config"),
        (("x.so", b"{}"), TypeError, "config"),
        ((), TypeError, "path"),
    ],
)
def test_constructor_argument_types(kind, args, error, text):
    with pytest.raises(error, match=text):
        CLASSES[kind](*args)


# --- loading, create and destroy ------------------------------------------------------------


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_minimal_plugin_loads_with_depends_zero_and_null_context(build, kind):
    path = build(kind)
    obj = CLASSES[kind](path=path, config="ignored without create")
    assert obj.abi_version == 1
    assert obj.depends == 0
    assert repr(obj) == f"{CLASSES[kind].__name__}(<native plugin, depends=0>)"
    call_once(obj)
    assert globals_of(path).rec_ctx is None


@pytest.mark.parametrize("kind", ["truncator", "noise"])
@pytest.mark.parametrize("bits", [0, 1, 2, 3])
def test_declared_dependency_bits_are_reported(build, kind, bits):
    obj = CLASSES[kind](build(kind, depends=bits))
    assert obj.depends == bits
    assert repr(obj) == f"{CLASSES[kind].__name__}(<native plugin, depends={bits}>)"


def call_once(obj):
    if isinstance(obj, NativeTruncator):
        return obj.keep_term(0, [], 1, 0, 1.0)
    return obj.factor_term(0, [], 1, 0)


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_create_gets_the_config_and_every_call_the_context(build, kind, tmp_path):
    path = build(kind, create=True, destroy=True)
    log = tmp_path / "events"
    obj = CLASSES[kind](path, str(log))
    rec = globals_of(path)
    assert rec.rec_config_null == 0 and rec.rec_config == str(log)
    call_once(obj)
    assert rec.rec_ctx is not None
    assert log.read_text() == "create\n"


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_destroy_runs_once_with_the_context_before_the_library_is_closed(build, kind, tmp_path):
    path = build(kind, create=True, destroy=True)
    log = tmp_path / "events"
    obj = CLASSES[kind](path, str(log))
    call_once(obj)
    assert is_mapped(path)
    del obj
    gc.collect()
    # "destroy 1": destroy received the context create returned; it could only run while
    # the library was still loaded.
    assert log.read_text() == "create\ndestroy 1\n"
    assert not is_mapped(path)


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_library_without_destroy_is_closed_when_the_object_goes(build, kind):
    path = build(kind)
    obj = CLASSES[kind](path)
    assert is_mapped(path)
    del obj
    assert not is_mapped(path)


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_create_gets_null_without_a_config(build, kind):
    path = build(kind, create=True, destroy=True)
    obj = CLASSES[kind](path, None)
    assert globals_of(path).rec_config_null == 1
    del obj


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_plugin_classes_can_be_subclassed(build, kind):
    sub = type("Sub", (CLASSES[kind],), {})
    obj = sub(build(kind, depends=2))
    assert isinstance(obj, CLASSES[kind]) and obj.depends == 2


# --- NativeTruncator.keep_term --------------------------------------------------------------


@pytest.mark.parametrize("depends, words_passed", [(0, False), (1, True), (2, False), (3, True)])
def test_keep_term_passes_words_only_when_declared(build, depends, words_passed):
    path = build("truncator", depends=depends)
    t = NativeTruncator(path)
    rec = globals_of(path)
    assert t.keep_term(0, [1, 2, 3], 3, 2, 0.75) is True
    assert rec.rec_words_null == (0 if words_passed else 1)
    assert rec.rec_n_words == (3 if words_passed else 0)
    if words_passed:
        assert rec.rec_words[:3] == [1, 2, 3]
    assert (rec.rec_basis_kind, rec.rec_n_units, rec.rec_weight) == (0, 3, 2)
    assert rec.rec_magnitude == 0.75
    assert (rec.rec_layer_index, rec.rec_n_layers) == (0, 0)


def test_keep_term_arguments_and_result(build):
    path = build("truncator", depends=1)
    t = NativeTruncator(path)
    rec = globals_of(path)
    assert t.keep_term(1, (2**64 - 1,), 2**32 + 1, 5, 0.25, 4, 9) is False
    assert (rec.rec_basis_kind, rec.rec_n_units, rec.rec_weight) == (1, 1, 5)
    assert rec.rec_words[0] == 2**64 - 1
    assert (rec.rec_layer_index, rec.rec_n_layers) == (4, 9)
    assert rec.rec_magnitude == 0.25
    assert t.keep_term(basis_kind=0, words=[], n_units=1, weight=0, coeff_magnitude=3,
                       layer_index=1, n_layers=2) is True
    assert rec.rec_magnitude == 3.0
    nan_kept = t.keep_term(0, [], 1, 0, float("nan"))
    assert nan_kept is False and math.isnan(rec.rec_magnitude)


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((2, [], 1, 0, 0.5), ValueError, r"^basis_kind must be 0 \(Pauli\) or 1 \(Majorana\), got 2$"),
        ((2**32 - 1, [], 1, 0, 0.5), ValueError, "got 4294967295$"),
        # words are converted before the basis_kind test
        ((2, "ab", 1, 0, 0.5), TypeError, "words"),
        ((0, [1, "x"], 1, 0, 0.5), TypeError, "words"),
        ((0, {1, 2}, 1, 0, 0.5), TypeError, "words"),
        ((0, [-1], 1, 0, 0.5), OverflowError, ""),
        ((-1, [], 1, 0, 0.5), OverflowError, ""),
        ((0, [], -1, 0, 0.5), OverflowError, ""),
        ((0, [], 1, 2**32, 0.5), OverflowError, ""),
        ((0, [], 1, 0, "x"), TypeError, "coeff_magnitude"),
        ((0, [], 1, 0, 0.5, -1), OverflowError, ""),
        ((0, [], 1, 0, 0.5, 0, 1.5), TypeError, "n_layers"),
        ((0, [], 1, 0), TypeError, "coeff_magnitude"),
    ],
)
def test_keep_term_argument_errors(build, args, error, text):
    path = build("truncator")
    t = NativeTruncator(path)
    with pytest.raises(error, match=text or None):
        t.keep_term(*args)
    assert globals_of(path).rec_calls == 0


def test_keep_term_from_several_threads(build):
    path = build("truncator", depends=1)
    t = NativeTruncator(path)
    results = []

    def work():
        results.append(all(t.keep_term(0, [k], 8, k % 5, 0.5 + k) for k in range(500)))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert results == [True] * 8
    assert globals_of(path).rec_calls == 4000


# --- NativeNoiseModel.factor_term -----------------------------------------------------------


def test_factor_term_arguments_and_result(build):
    path = build("noise", depends=3)
    m = NativeNoiseModel(path)
    rec = globals_of(path)
    assert m.factor_term(1, [], 4, 2) == 1.0  # 0.5 * weight, layer 0 of 0
    assert (rec.rec_basis_kind, rec.rec_n_units, rec.rec_weight) == (1, 4, 2)
    assert (rec.rec_layer_index, rec.rec_n_layers, rec.rec_n_words) == (0, 0, 0)
    got = m.factor_term(0, [7, 8], 2**32 + 3, 1, layer_index=2, n_layers=5)
    assert got == 0.5 + 200 + 50000 and type(got) is float
    assert rec.rec_n_units == 3
    assert rec.rec_words[:2] == [7, 8] and rec.rec_n_words == 2


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -3.5, 0.0])
def test_factor_term_returns_the_plugin_value_unchanged(build, value):
    path = build("noise")
    m = NativeNoiseModel(path)
    globals_of(path).set_result(value)
    got = m.factor_term(0, [], 1, 1)
    assert got == value or (math.isnan(value) and math.isnan(got))


@pytest.mark.parametrize("depends, words_passed", [(0, False), (2, False), (1, True)])
def test_factor_term_passes_words_only_when_declared(build, depends, words_passed):
    path = build("noise", depends=depends)
    m = NativeNoiseModel(path)
    m.factor_term(0, [5, 6, 7], 3, 2)
    rec = globals_of(path)
    assert rec.rec_words_null == (0 if words_passed else 1)
    assert rec.rec_n_words == (3 if words_passed else 0)


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((3, [], 1, 1), ValueError, r"^basis_kind must be 0 \(Pauli\) or 1 \(Majorana\), got 3$"),
        ((3, "ab", 1, 1), TypeError, "words"),
        ((0, [], 1, -1), OverflowError, ""),
        ((0, [], 1, 1, 2**32), OverflowError, ""),
        ((0, [], 1), TypeError, "weight"),
        ((0, [], 1, 1, 0, 0, 0), TypeError, ""),
    ],
)
def test_factor_term_argument_errors(build, args, error, text):
    path = build("noise")
    m = NativeNoiseModel(path)
    with pytest.raises(error, match=text or None):
        m.factor_term(*args)
    assert globals_of(path).rec_calls == 0


# --- signatures and docstrings --------------------------------------------------------------


@pytest.mark.parametrize("kind", ["truncator", "noise"])
def test_signatures_and_docstrings(kind):
    cls = CLASSES[kind]
    assert str(inspect.signature(cls)) == "(path, config=None)"
    head = "Truncation policy backed" if kind == "truncator" else "Noise model backed"
    assert cls.__doc__.startswith(head + " by a dynamically loaded native plugin.\n")
    assert "path: Filesystem path to the plugin shared library (.so/.dylib/.dll)." in cls.__doc__
    assert f"`quivex_{kind}_create`, if it exports one." in cls.__doc__
    assert cls.abi_version.__doc__ == "The ABI version the loaded plugin declared."
    assert cls.depends.__doc__.startswith(
        "The dependency bitmask the plugin declared: 1 = reads the term's key,\n"
        "2 = reads the layer index."
    )
    method = cls.keep_term if kind == "truncator" else cls.factor_term
    entry = "keep" if kind == "truncator" else "factor"
    assert method.__doc__.splitlines()[0] == f"Delegate to the plugin's `quivex_{kind}_{entry}`."
    extra = "coeff_magnitude, " if kind == "truncator" else ""
    assert str(inspect.signature(method)) == (
        f"(self, /, basis_kind, words, n_units, weight, {extra}layer_index=0, n_layers=0)"
    )


# --- the example plug-in, built against the header that comes with the package -------------


def test_example_plugin_builds_against_the_packaged_header_and_loads(tmp_path):
    import quivex

    include = Path(quivex.__file__).absolute().parent / "include"
    header = include / "quivex" / "plugin.h"
    assert header.is_file(), f"the package does not ship {header}"
    assert header.read_bytes() == (INCLUDE / "quivex" / "plugin.h").read_bytes()
    source = Path(__file__).resolve().parent.parent / "examples" / "weight_cutoff_plugin.c"
    lib = tmp_path / "libweight_cutoff.so"
    # The build line of the example's own comment.
    subprocess.run(
        ["cc", "-shared", "-fPIC", "-O2", "-fvisibility=hidden", "-I", str(include), "-o", str(lib),
         str(source)],
        check=True,
    )
    t = NativeTruncator(str(lib))
    assert (t.abi_version, t.depends) == (1, 0)
    assert t.keep_term(0, [], 8, 6, 1e-8) is True
    assert t.keep_term(1, [], 8, 7, 1.0) is False
    assert t.keep_term(0, [], 8, 0, 1e-9) is False
