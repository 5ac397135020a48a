"""The gzip term file: save / from_file of both term sums, the streamers and merge_from_file,
byte layout, and every reader error."""

import gzip
import os
import pathlib
import random
import re
import struct
import zlib

import numpy as np
import pytest

from circuits import Circuit, Gate
from quivex._native_core import (
    MajoranaMonomial,
    MajoranaPropagator,
    MajoranaTermStreamer,
    MajoranaTermSum,
    PauliPropagator,
    PauliString,
    PauliTermStreamer,
    PauliTermSum,
)
from child_process import run_limited
from gzip_bombs import run_member
from term_sum_model import MAJORANA, PAULI

HEADER = bytes([0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF])
STREAMERS = {PAULI: PauliTermStreamer, MAJORANA: MajoranaTermStreamer}


def member(content, crc=None, isize=None):
    """A gzip member of `content` as the writer makes it, with an optional wrong trailer."""
    deflate = zlib.compressobj(6, zlib.DEFLATED, -15, 8, zlib.Z_DEFAULT_STRATEGY)
    body = deflate.compress(content) + deflate.flush()
    crc = zlib.crc32(content) if crc is None else crc
    isize = len(content) % 2**32 if isize is None else isize
    return HEADER + body + struct.pack("<II", crc, isize)


def content_of(n_terms, key_stride, system_size, records):
    out = struct.pack("<QQQ", n_terms, key_stride, system_size)
    for key, coeff in records:
        out += key + struct.pack("<d", coeff)
    return out


def as_dict(algebra, s):
    return {algebra.read(t): c for t, c in s.items()}


# The sizes where the key layout changes: a partial last byte, whole bytes, one word, more
# words, and the largest sums the propagators take.
@pytest.mark.parametrize(
    "algebra, n",
    [(PAULI, n) for n in (0, 1, 7, 8, 9, 64, 65, 2048)] + [(MAJORANA, n) for n in (0, 2, 7, 8, 10, 64, 66, 4096)],
    ids=lambda v: getattr(v, "name", v),
)
@pytest.mark.parametrize("dtype", ["float64", "float32"])
def test_round_trip(tmp_path, algebra, n, dtype):
    rng = random.Random(f"{algebra.name}{n}{dtype}")
    s = algebra.cls(dtype=dtype)
    if n:  # the highest unit alone, and every unit at once
        top, full = 1 << (n - 1), (1 << n) - 1
        s.add(algebra.make((top, top) if algebra is PAULI else top, n), 0.5)
        s.add(algebra.make((full, full) if algebra is PAULI else full, n), -0.25)
    for _ in range(40):
        s.add(algebra.make(algebra.random_key(rng, n), n), rng.uniform(-1, 1))
    path = str(tmp_path / "terms.bin")
    s.save(path)
    loaded = algebra.cls.from_file(path)
    assert loaded.dtype == "float64"
    assert as_dict(algebra, loaded) == as_dict(algebra, s)  # float32 values widen exactly
    streamed = list(STREAMERS[algebra].from_file(path))
    assert {algebra.read(t): c for t, c in streamed} == as_dict(algebra, s)
    # The content is the documented layout.
    content = gzip.decompress(pathlib.Path(path).read_bytes())
    record = 2 * ((n + 7) // 8) if algebra is PAULI else (n + 7) // 8
    assert content[:24] == struct.pack("<QQQ", len(s), record, n)
    assert len(content) == 24 + len(s) * (record + 8)


def test_exact_bytes_of_a_small_file(tmp_path):
    path = tmp_path / "p.bin"
    s = PauliTermSum({PauliString(1 << 9, 1, 10): 0.25, PauliString(0, 0, 10): -1.0}, dtype="float32")
    s.save(str(path))
    raw = path.read_bytes()
    content = struct.pack("<QQQ", 2, 4, 10) + bytes([0x00, 0x02, 0x01, 0x00]) + struct.pack("<d", 0.25)
    content += bytes(4) + struct.pack("<d", -1.0)
    assert raw[:10] == HEADER
    assert gzip.decompress(raw) == content
    assert raw == member(content)  # level-6 deflate, byte for byte with zlib

    m = tmp_path / "m.bin"
    MajoranaTermSum({MajoranaMonomial(1 << 11, 12): 0.5}).save(str(m))
    assert gzip.decompress(m.read_bytes()) == struct.pack("<QQQ", 1, 2, 12) + bytes([0x00, 0x08]) + struct.pack(
        "<d", 0.5
    )

    e = tmp_path / "e.bin"
    PauliTermSum().save(str(e))
    assert e.read_bytes() == member(bytes(24))
    empty = PauliTermSum.from_file(str(e))
    assert (len(empty), empty.dtype) == (0, "float64")


def test_duplicates_later_record_wins_but_streams_add(tmp_path):
    path = tmp_path / "dup.bin"
    key = bytes([0x01, 0x00])  # X on qubit 0 of a 3-qubit system
    other = bytes([0x00, 0x02])
    path.write_bytes(member(content_of(3, 2, 3, [(key, 1.5), (other, 1.0), (key, 2.5)])))
    s = PauliTermSum.from_file(str(path))
    assert [(t.x, t.z, t.n_qubits, c) for t, c in s.items()] == [(1, 0, 3, 2.5), (0, 2, 3, 1.0)]
    assert [(t.x, c) for t, c in PauliTermStreamer.from_file(str(path))] == [(1, 1.5), (0, 1.0), (1, 2.5)]
    merged = PauliTermSum()
    merged.merge_from_file(PauliTermStreamer.from_file(str(path)))
    assert merged[PauliString(1, 0, 3)] == 4.0


def test_streamer_protocol_and_merge(tmp_path):
    path = str(tmp_path / "s.bin")
    terms = {PauliString(q, 0, 70): float(q) for q in range(1, 6)}
    PauliTermSum(terms).save(path)
    with pytest.raises(TypeError):
        PauliTermStreamer()
    assert not PauliTermStreamer.__doc__ and not MajoranaTermStreamer.__doc__
    st = PauliTermStreamer.from_file(path)
    assert iter(st) is st
    taken = [next(st), next(st)]
    s = PauliTermSum(dtype="float32")
    s.merge_from_file(st)  # only the remaining records, and the sum adopts 70 qubits
    assert [(t.x, t.n_qubits, c) for t, c in s.items()] == [(q, 70, float(q)) for q in (3, 4, 5)]
    s.merge_from_file(st)
    assert len(s) == 3
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(st)
    assert [t.x for t, _ in taken] == [1, 2]
    # float32 sums narrow each streamed value before the 32-bit addition.
    f = PauliTermSum({PauliString(1, 0, 70): 0.1}, dtype="float32")
    PauliTermSum({PauliString(1, 0, 70): 0.2}).save(path)
    f.merge_from_file(PauliTermStreamer.from_file(path))
    assert f[PauliString(1, 0, 70)] == float(np.float32(0.1) + np.float32(0.2))
    with pytest.raises(TypeError, match="streamer"):
        f.merge_from_file(MajoranaTermStreamer.from_file(path))
    with pytest.raises(TypeError, match="path"):
        PauliTermStreamer.from_file(pathlib.Path(path))
    # A non-empty sum refuses a file of wider terms, keeping what it merged before.
    narrow = PauliTermSum({PauliString(1, 0, 3): 1.0})
    wide = str(tmp_path / "w.bin")
    PauliTermSum({PauliString(2, 0, 70): 1.0, PauliString(1 << 69, 0, 70): 1.0}).save(wide)
    with pytest.raises(ValueError, match="qubit 69"):
        narrow.merge_from_file(PauliTermStreamer.from_file(wide))
    assert [(t.x, c) for t, c in narrow.items()] == [(1, 1.0), (2, 1.0)]


# A file name that is no UTF-8: os.listdir gives it back with a surrogate escape.
RAW_NAME = b"terms-\xff\xfe.bin"


@pytest.mark.parametrize("algebra", [PAULI, MAJORANA], ids=lambda a: a.name)
def test_str_paths_take_the_file_system_encoding(tmp_path, algebra):
    name = os.path.join(str(tmp_path), os.fsdecode(RAW_NAME))
    s = algebra.cls({algebra.make(algebra.random_key(random.Random(3), 9), 9): 0.5})
    s.save(name)
    assert os.listdir(os.fsencode(str(tmp_path))) == [RAW_NAME]
    assert as_dict(algebra, algebra.cls.from_file(name)) == as_dict(algebra, s)
    assert {algebra.read(t): c for t, c in STREAMERS[algebra].from_file(name)} == as_dict(algebra, s)
    merged = algebra.cls()
    merged.merge_from_file(STREAMERS[algebra].from_file(name))
    assert as_dict(algebra, merged) == as_dict(algebra, s)


@pytest.mark.parametrize(
    "propagator, observable, generator, algebra",
    [
        (PauliPropagator, {PauliString(1, 0, 2): 1.0}, PauliString(0, 1, 2), PAULI),
        (MajoranaPropagator, {MajoranaMonomial(0b1, 4): 1.0}, MajoranaMonomial(0b11, 4), MAJORANA),
    ],
    ids=["pauli", "majorana"],
)
def test_a_file_that_propagate_writes_reads_back_by_its_name(tmp_path, propagator, observable, generator, algebra):
    name = os.path.join(str(tmp_path), os.fsdecode(RAW_NAME))
    circuit = Circuit([[Gate(generator, 0.3)]])
    result = propagator(n_threads=1, pin_threads=False).propagate(algebra.cls(observable), circuit, name)
    assert os.listdir(os.fsencode(str(tmp_path))) == [RAW_NAME]
    assert as_dict(algebra, algebra.cls.from_file(name)) == as_dict(algebra, result)
    assert len(list(STREAMERS[algebra].from_file(name))) == len(result)


def test_system_errors(tmp_path):
    missing = str(tmp_path / "nope" / "f.bin")
    for call in (
        lambda: PauliTermSum.from_file(missing),
        lambda: MajoranaTermStreamer.from_file(missing),
        lambda: PauliTermSum().save(missing),
    ):
        with pytest.raises(OSError) as info:
            call()
        assert info.type is OSError and info.value.args == ("No such file or directory (os error 2)",)
        assert info.value.errno is None and info.value.strerror is None and info.value.filename is None
    for call in (lambda: PauliTermSum.from_file(str(tmp_path)), lambda: PauliTermSum().save(str(tmp_path))):
        with pytest.raises(OSError) as info:
            call()
        assert info.value.args == ("Is a directory (os error 21)",)
    with pytest.raises(TypeError, match="path"):
        PauliTermSum().save(tmp_path / "x.bin")
    with pytest.raises(TypeError, match="path"):
        MajoranaTermSum.from_file(None)
    with pytest.raises(OSError, match="NUL"):
        PauliTermSum.from_file(str(tmp_path) + "/a\0b")
    # Saving over a file replaces it.
    path = tmp_path / "over.bin"
    path.write_bytes(b"old content" * 100)
    PauliTermSum({PauliString(1, 0, 1): 1.0}).save(str(path))
    assert len(PauliTermSum.from_file(str(path))) == 1


# Two records that both algebras read: X0 and X1 on 3 qubits, or modes 0 and 1 of 3.
GOOD = content_of(2, 2, 3, [(bytes([1, 0]), 1.0), (bytes([2, 0]), 2.0)])
GOOD_FILE = member(GOOD)


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", "unexpected end of file"),
        (GOOD_FILE[:7], "unexpected end of file"),
        (b"\x1f", "unexpected end of file"),
        (b"not a gzip file at all", "invalid gzip header"),
        (b"\x1f\x8b\x07" + GOOD_FILE[3:], "invalid gzip header"),
        (GOOD_FILE[:10] + b"\xff" * 20, "corrupt deflate stream"),
        (member(GOOD[:-3]), "failed to fill whole buffer"),  # the last record is cut short
        (member(GOOD[:20]), "failed to fill whole buffer"),  # the header is cut short
        (GOOD_FILE[:20], "failed to fill whole buffer"),  # the compressed data is cut short
        (GOOD_FILE[:-4], "unexpected end of file"),  # the trailer is cut short
        (member(GOOD, crc=zlib.crc32(GOOD) ^ 1), "corrupt gzip stream does not have a matching checksum"),
        (member(GOOD, isize=len(GOOD) + 1), "corrupt gzip stream does not have a matching checksum"),
        (member(content_of(2**62, 2, 3, [(bytes([1, 0]), 1.0)])), "failed to fill whole buffer"),
        (member(content_of(1, 2**60, 3, [(bytes([1, 0]), 1.0)])), "failed to fill whole buffer"),
        (member(content_of(1, 2, 2**60, [(bytes([1, 0]), 1.0)])), "shorter than"),
        (member(content_of(0, 0, 0, [])[:-1]), "failed to fill whole buffer"),
    ],
)
def test_reader_errors(tmp_path, data, text):
    path = tmp_path / "bad.bin"
    path.write_bytes(data)
    with pytest.raises(OSError) as info:
        PauliTermSum.from_file(str(path))
    assert info.type is OSError and len(info.value.args) == 1
    message = info.value.args[0]
    assert text in message if text == "shorter than" else message == text
    # Streaming the same file fails with the same text, after the complete records.
    def drain():
        for _ in PauliTermStreamer.from_file(str(path)):
            pass

    with pytest.raises(OSError, match=text):
        drain()


def with_header(member_bytes, flags, fields=b"", hcrc=None):
    """The member with header flags `flags` and the optional `fields` after the fixed 10
    bytes; FHCRC (0x02) appends the header CRC-16, `hcrc` when given, else the right one."""
    head = member_bytes[:3] + bytes([flags]) + member_bytes[4:10] + fields
    if flags & 0x02:
        head += struct.pack("<H", zlib.crc32(head) & 0xFFFF if hcrc is None else hcrc)
    return head + member_bytes[10:]


def merged(path):
    s = PauliTermSum()
    s.merge_from_file(PauliTermStreamer.from_file(path))
    return s


TERM_READERS = [
    PauliTermSum.from_file,
    MajoranaTermSum.from_file,
    lambda path: list(PauliTermStreamer.from_file(path)),
    lambda path: list(MajoranaTermStreamer.from_file(path)),
    merged,
]


@pytest.mark.parametrize("read", TERM_READERS, ids=["pauli", "majorana", "pauli-stream", "majorana-stream", "merge"])
def test_reserved_header_flags_and_a_wrong_header_crc_are_refused(tmp_path, read):
    path = str(tmp_path / "f.bin")
    good_crc = zlib.crc32(with_header(GOOD_FILE, 0x02 | 0x08, b"name\0")[:15]) & 0xFFFF
    for data in [with_header(GOOD_FILE, bit) for bit in (0x20, 0x40, 0x80)] + [
        with_header(GOOD_FILE, 0x02, hcrc=zlib.crc32(GOOD_FILE[:10]) & 0xFFFF ^ 1),
        with_header(GOOD_FILE, 0x02 | 0x08, b"name\0", hcrc=good_crc ^ 0x100),
    ]:
        with open(path, "wb") as f:
            f.write(data)
        with pytest.raises(OSError) as info:
            read(path)
        assert info.value.args == ("invalid gzip header",)
    # A right header CRC, alone or after a name, reads like the plain member.
    for data in (with_header(GOOD_FILE, 0x02), with_header(GOOD_FILE, 0x02 | 0x08, b"name\0")):
        with open(path, "wb") as f:
            f.write(data)
        assert len(read(path)) == 2


def test_short_header_promise_streams_complete_records(tmp_path):
    path = tmp_path / "short.bin"
    path.write_bytes(member(content_of(3, 2, 3, [(bytes([1, 0]), 1.0), (bytes([2, 0]), 2.0)])))
    st = PauliTermStreamer.from_file(str(path))
    assert [next(st)[1], next(st)[1]] == [1.0, 2.0]
    for _ in range(2):  # the failure repeats
        with pytest.raises(OSError, match="^failed to fill whole buffer$"):
            next(st)
    s = PauliTermSum()
    with pytest.raises(OSError, match="^failed to fill whole buffer$"):
        s.merge_from_file(PauliTermStreamer.from_file(str(path)))
    assert len(s) == 2  # what was merged before the failure stays


def test_bytes_after_the_member_are_ignored(tmp_path):
    path = tmp_path / "tail.bin"
    path.write_bytes(GOOD_FILE + member(content_of(1, 2, 3, [(bytes([4, 0]), 9.0)])) + b"junk")
    s = PauliTermSum.from_file(str(path))
    assert [c for _, c in s.items()] == [1.0, 2.0]


def pauli_file_as_majorana(path):
    """Z1 + 0.5 X0 on 2 qubits, as PauliTermSum.save writes it: keys 00 02 and 01 00."""
    PauliTermSum({PauliString(0, 0b10, 2): 1.0, PauliString(1, 0, 2): 0.5}).save(path)


def hand_made(algebra, system_size, records, key_stride=None):
    def write(path):
        stride = len(records[0][0]) if key_stride is None else key_stride
        pathlib.Path(path).write_bytes(member(content_of(len(records), stride, system_size, records)))

    write.algebra = algebra
    return write


pauli_file_as_majorana.algebra = MAJORANA


# Records that act on a unit at or beyond the file's size: from_file refuses the file and
# names the record; the streamer yields the term as its key spells it; merge_from_file
# refuses it as the sum refuses `s[term] = c`.
@pytest.mark.parametrize(
    "write, text, streamed, merge_text",
    [
        (
            hand_made(PAULI, 3, [(bytes([0xF0, 0x01]), 1.0)]),  # X on qubits 4-7 of 3 qubits
            "term file record 0 acts on qubit 7, but the file's terms have 3 qubits",
            [((0xF0, 0x01), 3)],
            "term acts on qubit 7, but this PauliTermSum has 3 qubits",
        ),
        (
            hand_made(PAULI, 3, [(bytes([0x01, 0x04]), 1.0), (bytes([0x00, 0x08]), 2.0)]),  # Z3 in record 1
            "term file record 1 acts on qubit 3, but the file's terms have 3 qubits",
            [((1, 4), 3), ((0, 8), 3)],
            "term acts on qubit 3, but this PauliTermSum has 3 qubits",
        ),
        (
            hand_made(PAULI, 9, [(bytes([0x00, 0x02, 0x00, 0x00]), 1.0)]),  # X9, past a whole byte
            "term file record 0 acts on qubit 9, but the file's terms have 9 qubits",
            [((1 << 9, 0), 9)],
            "term acts on qubit 9, but this PauliTermSum has 9 qubits",
        ),
        (
            hand_made(MAJORANA, 4, [(bytes([0x30]), 1.0)]),  # modes 4 and 5 of 4 modes
            "term file record 0 acts on mode 5, but the file's terms have 4 modes",
            [(0x30, 4)],
            "term acts on mode 5, but this MajoranaTermSum has 4 modes",
        ),
        (
            hand_made(MAJORANA, 4, [(bytes([0x03, 0x01]), 1.0)]),  # a set extra byte: mode 8
            "term file record 0 acts on mode 8, but the file's terms have 4 modes",
            [(0x103, 4)],
            "term acts on mode 8, but this MajoranaTermSum has 4 modes",
        ),
        (
            hand_made(MAJORANA, 10, [(bytes([0x00, 0x04]), 1.0)]),
            "term file record 0 acts on mode 10, but the file's terms have 10 modes",
            [(1 << 10, 10)],
            "term acts on mode 10, but this MajoranaTermSum has 10 modes",
        ),
        (
            pauli_file_as_majorana,  # Z1 reads as mode 9
            "term file record 0 acts on mode 9, but the file's terms have 2 modes",
            [(1 << 9, 2), (1, 2)],
            "term acts on mode 9, but this MajoranaTermSum has 2 modes",
        ),
    ],
    ids=["pauli-byte-padding", "pauli-second-record", "pauli-whole-byte", "majorana-padding",
         "majorana-extra-byte", "majorana-whole-byte", "pauli-file"],
)
def test_from_file_refuses_a_term_beyond_the_file_size(tmp_path, write, text, streamed, merge_text):
    algebra = write.algebra
    path = str(tmp_path / "f.bin")
    write(path)
    with pytest.raises(OSError) as info:
        algebra.cls.from_file(path)
    assert info.type is OSError and info.value.args == (text,)
    assert [algebra.read(t) for t, _ in STREAMERS[algebra].from_file(path)] == streamed
    s = algebra.cls()
    with pytest.raises(ValueError, match=f"^{merge_text}$"):
        s.merge_from_file(STREAMERS[algebra].from_file(path))
    bad = int(re.search(r"record (\d+)", text).group(1))
    assert [algebra.read(t) for t, _ in s.items()] == streamed[:bad]  # what came before stays


@pytest.mark.parametrize(
    "write, loaded",
    [
        # A Pauli record's bytes past its two masks are not part of the term.
        (hand_made(PAULI, 3, [(bytes([0x07, 0x05, 0xFF, 0xFF]), 1.0)]), [((7, 5), 3)]),
        (hand_made(PAULI, 0, [(b"", 1.0), (b"", 2.0)]), [((0, 0), 0)]),
        # A Majorana record longer than it needs, its extra bytes zero.
        (hand_made(MAJORANA, 4, [(bytes([0x0F, 0x00, 0x00]), 1.0)]), [(0x0F, 4)]),
        (hand_made(MAJORANA, 12, [(bytes([0x00, 0x08]), 1.0)]), [(1 << 11, 12)]),
    ],
    ids=["pauli-extra-bytes", "pauli-no-units", "majorana-zero-extra-bytes", "majorana-top-mode"],
)
def test_from_file_loads_records_within_the_file_size(tmp_path, write, loaded):
    path = str(tmp_path / "f.bin")
    write(path)
    s = write.algebra.cls.from_file(path)
    assert [write.algebra.read(t) for t, _ in s.items()] == loaded


def test_foreign_keys(tmp_path):
    # A Majorana file read as Pauli: its keys are too short for two masks.
    m = str(tmp_path / "m.bin")
    MajoranaTermSum({MajoranaMonomial(0b11, 16): 1.0}).save(m)
    with pytest.raises(OSError, match="2 bytes are shorter than the 4 bytes of a 16-qubit term"):
        PauliTermSum.from_file(m)
    # A Pauli file read as Majorana: its Z masks are extra key bytes, so only a file of X and
    # identity terms loads, X on qubit q read as mode q.
    p = str(tmp_path / "p.bin")
    PauliTermSum({PauliString(1, 1, 10): 1.0}).save(p)
    with pytest.raises(OSError, match="^term file record 0 acts on mode 16, but the file's terms have 10 modes$"):
        MajoranaTermSum.from_file(p)
    PauliTermSum({PauliString(0b101, 0, 10): 1.0, PauliString(0, 0, 10): 2.0}).save(p)
    assert [(t.modes, t.n_modes, c) for t, c in MajoranaTermSum.from_file(p).items()] == [(0b101, 10, 1.0), (0, 10, 2.0)]
    # Majorana keys shorter than their system size are damaged too.
    short = tmp_path / "short.bin"
    short.write_bytes(member(content_of(1, 1, 2**40, [(b"\x01", 1.0)])))
    with pytest.raises(OSError, match="shorter than"):
        MajoranaTermSum.from_file(str(short))


def test_failed_reads_close_their_files(tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"\x1f\x8b\x08\x00")  # fails inside the gzip header, after the open
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(300):
        with pytest.raises(OSError):
            PauliTermSum.from_file(str(bad))
        with pytest.raises(OSError):
            MajoranaTermStreamer.from_file(str(bad))
    assert len(os.listdir("/proc/self/fd")) == before


def test_gzip_bombs_fail_in_bounded_memory(tmp_path):
    # 2 MB on disk: one record whose key claims 2^40 bytes, then 2 GiB of zeros. Every reader
    # streams the key through its buffers and fails once the content runs out.
    zeros = tmp_path / "zeros.bin"
    zeros.write_bytes(run_member(struct.pack("<QQQ", 1, 2**40, 8), 2 << 30))
    # One 8-unit record whose key is 256 MiB of set bits: a Majorana sum refuses it without
    # keeping the bits beyond its planes; a Pauli key is its first two bytes.
    ones = tmp_path / "ones.bin"
    ones.write_bytes(run_member(struct.pack("<QQQ", 1, 2**28, 8), 2**28, 0xFF, struct.pack("<d", 1.5)))
    body = f"""
    def outcome(read):
        try:
            read()
        except Exception as e:
            return [type(e).__name__, str(e)]
        return "no error"

    zeros, ones = {str(zeros)!r}, {str(ones)!r}
    result = {{
        "pauli from_file": outcome(lambda: core.PauliTermSum.from_file(zeros)),
        "majorana from_file": outcome(lambda: core.MajoranaTermSum.from_file(zeros)),
        "majorana streamer": outcome(lambda: list(core.MajoranaTermStreamer.from_file(zeros))),
        "pauli merge": outcome(lambda: core.PauliTermSum().merge_from_file(core.PauliTermStreamer.from_file(zeros))),
        "wide majorana from_file": outcome(lambda: core.MajoranaTermSum.from_file(ones)),
        "wide majorana merge": outcome(
            lambda: core.MajoranaTermSum().merge_from_file(core.MajoranaTermStreamer.from_file(ones))
        ),
        "wide pauli": [[t.x, t.z, t.n_qubits, c] for t, c in core.PauliTermSum.from_file(ones).items()],
    }}
    """
    result, peak = run_limited(body)
    short = ["OSError", "failed to fill whole buffer"]
    assert result == {
        "pauli from_file": short,
        "majorana from_file": short,
        "majorana streamer": short,
        "pauli merge": short,
        "wide majorana from_file": [
            "OSError",
            f"term file record 0 acts on mode {8 * 2**28 - 1}, but the file's terms have 8 modes",
        ],
        "wide majorana merge": ["OSError", "term file record 0 is wider than a term sum of 8 modes holds"],
        "wide pauli": [[0xFF, 0xFF, 8, 1.5]],
    }
    assert peak < 100 << 20


def pauli_64_file(path):
    # X0, then Z63, whose byte lies beyond the planes of a 64-mode Majorana sum.
    PauliTermSum({PauliString(1, 0, 64): 1.0, PauliString(0, 1 << 63, 64): 2.0}).save(path)


def pauli_64_y_file(path):
    PauliTermSum({PauliString(1, 1, 64): 1.0}).save(path)


def majorana_200_file(path):
    MajoranaTermSum({MajoranaMonomial(1, 200): 1.0, MajoranaMonomial(1 << 150, 200): 2.0}).save(path)


def huge_system_file(path):
    # A header claiming 2^31 + 8 modes with keys as long as they then need, all zero.
    n = 2**31 + 8
    key_stride = 2**28 + 2**24
    assert key_stride >= (n + 7) // 8
    data = run_member(struct.pack("<QQQ", 1, key_stride, n), key_stride, suffix=struct.pack("<d", 1.0))
    pathlib.Path(path).write_bytes(data)


@pytest.mark.parametrize(
    "write, target, error, text, kept",
    [
        (pauli_64_y_file, {}, OSError, "term file record 0 is wider than a term sum of 64 modes holds", []),
        # The first record fits the file's 64 modes, the second does not.
        (pauli_64_file, {}, OSError, "term file record 1 is wider than a term sum of 64 modes holds", [(1, 64, 1.0)]),
        (
            pauli_64_file,
            {0b110: 0.5},
            OSError,
            "term file record 1 is wider than a term sum of 64 modes holds",
            [(0b110, 200, 0.5), (1, 200, 1.0)],
        ),
        (huge_system_file, {}, OSError, "term file system size 2147483656 exceeds the 2147483648 modes", []),
        (huge_system_file, {0b11: 0.5}, OSError, "exceeds the 2147483648 modes", [(0b11, 10, 0.5)]),
        # A valid file of more modes than the sum: gamma_0 merges on the sum's 10 modes,
        # gamma_150 lies beyond them.
        (
            majorana_200_file,
            {0b11: 0.5},
            ValueError,
            "term acts on mode 150, but this MajoranaTermSum has 10 modes",
            [(0b11, 10, 0.5), (1, 10, 1.0)],
        ),
    ],
    ids=["pauli-y-into-empty", "pauli-file", "pauli-file-into-wider", "huge-system", "huge-system-into-sum", "wider-file"],
)
def test_merge_from_file_raises_os_or_value_errors_and_keeps_what_it_merged(tmp_path, write, target, error, text, kept):
    path = str(tmp_path / "f.bin")
    write(path)
    n_modes = {0b110: 200, 0b11: 10}
    s = MajoranaTermSum({MajoranaMonomial(m, n_modes[m]): c for m, c in target.items()})
    with pytest.raises(error) as info:
        s.merge_from_file(MajoranaTermStreamer.from_file(path))
    assert info.type is error and text in str(info.value)
    assert [(t.modes, t.n_modes, c) for t, c in s.items()] == kept
    # Every stored term carries the weight of its modes on the sum's mode count.
    assert [t.weight for t, _ in s.items()] == [MajoranaMonomial(m, n).weight for m, n, _ in kept]


def key_with(length, set_bytes):
    key = bytearray(length)
    for at, value in set_bytes:
        key[at] = value
    return bytes(key)


def bits_of(key, begin, end):
    return int.from_bytes(key[begin:end], "little")


# Keys longer than the inflate buffer, their set bytes in different pieces of it.
LONG_MAJORANA = key_with(20000, [(5, 0x81), (9000, 0x10), (19999, 0x80)])
LONG_PAULI = key_with(20003, [(0, 1), (9999, 0x40), (10000, 0x02), (19999, 0x20), (20002, 0xFF)])


@pytest.mark.parametrize(
    "algebra, key, system_size, stored",
    [
        (MAJORANA, LONG_MAJORANA, 160000, True),
        # The same key on 8 modes: its set bits beyond the planes are refused by the sums.
        (MAJORANA, LONG_MAJORANA, 8, False),
        # Two masks of 10000 bytes; the bytes after them are not read.
        (PAULI, LONG_PAULI, 80000, True),
    ],
    ids=["majorana", "majorana-beyond-planes", "pauli"],
)
def test_long_keys_decode_across_buffers(tmp_path, algebra, key, system_size, stored):
    path = tmp_path / "long.bin"
    path.write_bytes(member(content_of(2, len(key), system_size, [(key, 1.0), (bytes(len(key)), 2.0)])))
    [(term, c), (identity, d)] = list(STREAMERS[algebra].from_file(str(path)))
    if algebra is PAULI:
        mask = (system_size + 7) // 8
        assert (term.x, term.z, term.n_qubits) == (bits_of(key, 0, mask), bits_of(key, mask, 2 * mask), system_size)
        assert (identity.x, identity.z) == (0, 0)
    else:
        assert (term.modes, term.n_modes) == (bits_of(key, 0, len(key)), system_size)
        assert identity.modes == 0
    assert (c, d) == (1.0, 2.0)
    if stored:
        want = {algebra.read(term): 1.0, algebra.read(identity): 2.0}
        assert as_dict(algebra, algebra.cls.from_file(str(path))) == want
        merged = algebra.cls()
        merged.merge_from_file(STREAMERS[algebra].from_file(str(path)))
        assert as_dict(algebra, merged) == want
    else:
        last = 8 * len(key) - 1  # the top bit of the key's last byte
        text = f"term file record 0 acts on mode {last}, but the file's terms have {system_size} modes"
        with pytest.raises(OSError, match=text):
            algebra.cls.from_file(str(path))
        text = f"term file record 0 is wider than a term sum of {system_size} modes holds"
        with pytest.raises(OSError, match=text):
            algebra.cls().merge_from_file(STREAMERS[algebra].from_file(str(path)))
