import gzip
import math
import os
import pathlib
import random
import struct
import threading
import zlib

import numpy as np
import pytest

from child_process import run_limited, run_python
from gzip_bombs import run_member
from quivex._native_core import MajoranaSurrogateModel, PauliSurrogateModel

CLASSES = [PauliSurrogateModel, MajoranaSurrogateModel]
ZERO_ROOT = 2**64 - 1

# A tape is a list of instructions: ("scalar", c), ("add", a, b), ("scale", k, x),
# ("cos", p, x), ("sin", p, x); terms are (overlap, root) pairs.


def encode_ops(ops):
    out = [struct.pack("<Q", len(ops))]
    for op in ops:
        kind = op[0]
        if kind == "scalar":
            out.append(struct.pack("<Bd", 0, op[1]))
        elif kind == "add":
            out.append(struct.pack("<BQQ", 1, op[1], op[2]))
        elif kind == "scale":
            out.append(struct.pack("<BdQ", 2, op[1], op[2]))
        else:
            out.append(struct.pack("<BIQ", 3 if kind == "cos" else 4, op[1], op[2]))
    return b"".join(out)


def encode_terms(terms):
    return b"".join(struct.pack("<dQ", o, r) for o, r in terms)


def chunks(items, threads):
    chunk = max(1, -(-len(items) // max(1, threads)))
    return [items[i : i + chunk] for i in range(0, len(items), chunk)]


def gzip_member(data):
    """One gzip member as model files hold it: mtime 0, no name, OS byte 0xFF, level 6."""
    member = gzip.compress(data, compresslevel=6, mtime=0)
    return member[:9] + b"\xff" + member[10:]


def model_bytes(n_params, ops, terms, threads=None, raw_blocks=None):
    """The model file as the format describes it, blocks split for `threads`."""
    if threads is None:
        threads = len(os.sched_getaffinity(0))
    tape = raw_blocks if raw_blocks is not None else [encode_ops(c) for c in chunks(ops, threads)]
    tape = [gzip_member(b) for b in tape]
    term = [gzip_member(encode_terms(c)) for c in chunks(terms, threads)]
    out = [b"VKSM", struct.pack("<IQ", 9, n_params)]
    for blocks in (tape, term):
        out.append(struct.pack("<Q", len(blocks)))
        out += [struct.pack("<Q", len(b)) for b in blocks]
        out += blocks
    return b"".join(out)


def value_of(ops, theta):
    vals = []
    for op in ops:
        kind = op[0]
        if kind == "scalar":
            vals.append(op[1])
        elif kind == "add":
            vals.append(vals[op[1]] + vals[op[2]])
        elif kind == "scale":
            vals.append(op[1] * vals[op[2]])
        elif kind == "cos":
            vals.append(math.cos(theta[op[1]]) * vals[op[2]])
        else:
            vals.append(math.sin(theta[op[1]]) * vals[op[2]])
    return vals


def reference(ops, terms, theta):
    vals = value_of(ops, theta)
    return math.fsum(0.0 if r == ZERO_ROOT else o * vals[r] for o, r in terms)


def random_model(rng, n_ops, n_terms, n_params):
    ops = [("scalar", rng.uniform(-2, 2))]
    for i in range(1, n_ops):
        kind = rng.choice(["scalar", "add", "add", "scale", "cos", "sin"])
        if kind == "scalar":
            ops.append(("scalar", rng.uniform(-2, 2)))
        elif kind == "add":
            ops.append(("add", rng.randrange(i), rng.randrange(i)))
        elif kind == "scale":
            ops.append(("scale", rng.uniform(-1.5, 1.5), rng.randrange(i)))
        else:
            ops.append((kind, rng.randrange(n_params), rng.randrange(i)))
    terms = [(rng.uniform(-1, 1), rng.randrange(n_ops) if rng.random() < 0.9 else ZERO_ROOT) for _ in range(n_terms)]
    return ops, terms


@pytest.fixture
def write_model(tmp_path):
    def write(name, data):
        p = tmp_path / name
        p.write_bytes(data)
        return str(p)

    return write


@pytest.fixture
def model(write_model):
    def make(cls, n_params, ops, terms, **kw):
        return cls.load(write_model("m.vksm", model_bytes(n_params, ops, terms, **kw)))

    return make


# --- the class surface -----------------------------------------------------------------------


def test_docstrings_and_members():
    P, M = PauliSurrogateModel, MajoranaSurrogateModel
    assert P.__doc__ == "Compiled surrogate model for Pauli observables."
    assert M.__doc__ == "Compiled surrogate model for Majorana observables."
    assert P.evaluate.__doc__ is None and P.evaluate.__text_signature__ == "($self, params)"
    assert M.evaluate.__doc__ == "Evaluate the expectation value. `params[i]` is the angle (radians) for parameter `i`."
    assert P.evaluate_batch.__text_signature__ == M.evaluate_batch.__text_signature__ == "($self, param_sets)"
    assert P.save.__doc__ == "Save to a gzip-compressed binary file."
    assert M.save.__doc__ is None
    assert P.load.__doc__ == "Load a model from a file produced by `save`."
    assert P.load.__text_signature__ == "(path)"
    assert P.n_params.__doc__ == "Number of parameter indices used by this model."
    assert P.n_terms.__doc__ == "Number of compiled terms."
    assert M.n_params.__doc__ is None and P.n_monomials.__doc__ is None


@pytest.mark.parametrize("cls", CLASSES)
def test_no_constructor_and_read_only(cls, model):
    with pytest.raises(TypeError):
        cls()
    m = model(cls, 1, [("scalar", 1.0)], [(1.0, 0)])
    for name in ("n_params", "n_terms", "n_monomials"):
        with pytest.raises(AttributeError):
            setattr(m, name, 3)


@pytest.mark.parametrize("cls", CLASSES)
def test_counts_and_repr(cls, model):
    ops = [("scalar", 1.0)] + [("add", i, i) for i in range(70)] + [("cos", 0, 0)]
    terms = [(1.0, 70)] * 12 + [(0.5, ZERO_ROOT)]
    m = model(cls, 3, ops, terms)
    assert (m.n_terms, m.n_params) == (13, 3)
    assert repr(m) == f"{cls.__name__}(n_terms=13, n_params=3)"
    assert m.n_monomials == 12 * 2**70
    sat = model(cls, 0, [("scalar", 1.0)] + [("add", i, i) for i in range(130)], [(1.0, 130)])
    assert sat.n_monomials == 2**128 - 1


# --- evaluation ------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", CLASSES)
def test_evaluate_matches_a_direct_evaluation(cls, model):
    rng = random.Random(4)
    for _ in range(5):
        ops, terms = random_model(rng, 300, 120, 4)
        m = model(cls, 4, ops, terms)
        for _ in range(3):
            theta = [rng.uniform(-math.pi, math.pi) for _ in range(4)]
            want = reference(ops, terms, theta)
            assert m.evaluate(theta) == pytest.approx(want, rel=1e-12, abs=1e-12)
            assert m.evaluate_batch([theta])[0] == pytest.approx(want, rel=1e-12, abs=1e-12)


def test_batch_equals_single_rows_and_takes_numpy(model):
    rng = random.Random(8)
    ops, terms = random_model(rng, 2000, 700, 3)
    m = model(PauliSurrogateModel, 3, ops, terms)
    sets = np.array([[rng.uniform(-3, 3) for _ in range(3)] for _ in range(50)])
    batch = m.evaluate_batch(sets)
    assert isinstance(batch, list) and len(batch) == 50
    assert batch == m.evaluate_batch(sets.tolist()) == m.evaluate_batch(tuple(map(tuple, sets)))
    for row, value in zip(sets, batch):
        assert m.evaluate(row) == pytest.approx(value, rel=1e-12, abs=1e-12)
    # Items convert like float(): ints, NumPy scalars, objects with __index__.
    class Index:
        def __index__(self):
            return 1

    assert m.evaluate([1, np.float32(0.5), Index()]) == pytest.approx(m.evaluate([1.0, 0.5, 1.0]), abs=1e-15)
    # Longer vectors are accepted; extra values are not read by this tape.
    assert m.evaluate([0.1, 0.2, 0.3, 99.0]) == pytest.approx(m.evaluate([0.1, 0.2, 0.3]), rel=1e-12, abs=1e-12)
    assert m.evaluate_batch([[0.1, 0.2, 0.3, 99.0]]) == m.evaluate_batch([[0.1, 0.2, 0.3]])


@pytest.mark.parametrize("cls", CLASSES)
def test_empty_models(cls, model):
    empty = model(cls, 2, [], [])
    assert (empty.n_terms, empty.n_monomials) == (0, 0)
    v = empty.evaluate([0.0, 1.0])
    assert v == 0.0 and math.copysign(1.0, v) == -1.0
    assert math.copysign(1.0, empty.evaluate_batch([[0.0, 0.0]])[0]) == -1.0
    assert empty.evaluate_batch([]) == []
    zeros = model(cls, 0, [("scalar", 3.0)], [(1.0, ZERO_ROOT)])
    assert math.copysign(1.0, zeros.evaluate([])) == 1.0


@pytest.mark.parametrize("cls", CLASSES)
def test_argument_errors(cls, model):
    m = model(cls, 2, [("scalar", 1.0), ("cos", 1, 0)], [(1.0, 1)])
    with pytest.raises(ValueError, match=r"^params has 1 elements but model requires 2$"):
        m.evaluate([0.5])
    with pytest.raises(ValueError, match=r"^param_sets\[1\] has 1 elements but model requires 2$"):
        m.evaluate_batch([[0.1, 0.2], [0.3]])
    # A 0-d NumPy array claims the sequence protocol but has no items.
    for bad in ("ab", 3, None, np.array(3.0)):
        with pytest.raises(TypeError, match=r"^argument 'params': '.*' object cannot be cast as"):
            m.evaluate(bad)
        with pytest.raises(TypeError, match=r"^argument 'param_sets': '.*' object cannot be cast as"):
            m.evaluate_batch(bad)
        with pytest.raises(TypeError, match=r"^argument 'param_sets': '.*' object cannot be cast as"):
            m.evaluate_batch([[0.1, 0.2], bad])
    with pytest.raises(TypeError, match="params"):
        m.evaluate([0.1, "x"])
    with pytest.raises(OverflowError):
        m.evaluate([0.1, 10**400])
    assert m.evaluate(params=[0.0, 0.0]) == 1.0
    assert m.evaluate(np.array([0.0, math.pi])) == pytest.approx(-1.0)


def test_vectors_too_short_for_the_tape_are_refused(model):
    # A tape naming parameter 3 in a model of 2 parameters needs four values.
    m = model(MajoranaSurrogateModel, 2, [("scalar", 1.0), ("sin", 3, 0)], [(2.0, 1)])
    with pytest.raises(ValueError, match=r"^params has 2 elements but the circuit's gates use parameter index 3 "
                                         r"\(pass at least 4 values\)$"):
        m.evaluate([0.1, 0.2])
    with pytest.raises(ValueError, match=r"^param_sets\[0\] has 3 elements but the circuit's gates use parameter "
                                         r"index 3 \(pass at least 4 values\)$"):
        m.evaluate_batch([[0.1, 0.2, 0.3], [0.0] * 4])
    assert m.evaluate([0, 0, 0, 0.5]) == pytest.approx(2 * math.sin(0.5))


def test_concurrent_evaluations_from_python_threads(model):
    rng = random.Random(2)
    ops, terms = random_model(rng, 3000, 500, 2)
    m = model(PauliSurrogateModel, 2, ops, terms)
    want = m.evaluate_batch([[0.3, 0.4]] * 4)
    results = []

    def work():
        results.append(m.evaluate_batch([[0.3, 0.4]] * 4))

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [want] * 4


FORKED_MODEL = """
import json, multiprocessing
from child_process import in_forked_child
from quivex._native_core import PauliSurrogateModel
path, out_dir = {path!r}, {out_dir!r}
sets = [[0.3 * k - 0.5, 0.2 + 0.1 * k] for k in range(8)]
model = PauliSurrogateModel.load(path)  # the default pool's workers start here

def evaluate(theta):
    return model.evaluate(theta)

def results():
    return {{"values": [model.evaluate(t) for t in sets], "batch": model.evaluate_batch(sets)}}

def child():
    out = results()
    model.save(out_dir + "/child.vksm")
    out["reloaded"] = PauliSurrogateModel.load(out_dir + "/child.vksm").evaluate_batch(sets)
    return out

parent = results()
if "{how}" == "fork":
    in_child = in_forked_child(child)
else:  # multiprocessing's fork start method, after the evaluations above
    with multiprocessing.get_context("fork").Pool(2) as workers:
        in_child = {{"values": workers.map_async(evaluate, sets).get(timeout=60)}}
model.save(out_dir + "/parent.vksm")
print(json.dumps({{"parent": parent, "child": in_child}}))
"""


@pytest.mark.parametrize("how", ["fork", "multiprocessing"])
def test_the_default_pool_serves_a_forked_child_with_the_parents_results(how, write_model, tmp_path):
    # The parent has used the process-wide default pool before the fork; in the child,
    # evaluation, saving and loading run on fresh workers and give the parent's values and
    # the parent's file bytes.
    rng = random.Random(8)
    ops, terms = random_model(rng, 3000, 500, 2)
    path = write_model("m.vksm", model_bytes(2, ops, terms))
    out = run_python(FORKED_MODEL.format(path=path, out_dir=str(tmp_path), how=how))
    parent, child = out["parent"], out["child"]
    assert child["values"] == parent["values"]
    if how == "fork":
        assert child["batch"] == child["reloaded"] == parent["batch"]
        assert (tmp_path / "child.vksm").read_bytes() == (tmp_path / "parent.vksm").read_bytes()


# --- model files -----------------------------------------------------------------------------


def test_save_writes_the_format_byte_for_byte(tmp_path, model):
    rng = random.Random(6)
    nan = struct.unpack("<d", struct.pack("<Q", 0x7FF0_0000_0000_ABCD))[0]
    ops, terms = random_model(rng, 57, 23, 3)
    ops[0] = ("scalar", -0.0)
    terms[0] = (nan, terms[0][1])
    m = model(PauliSurrogateModel, 3, ops, terms)
    out = tmp_path / "out.vksm"
    m.save(str(out))
    assert out.read_bytes() == model_bytes(3, ops, terms)
    again = MajoranaSurrogateModel.load(str(out))
    assert type(again) is MajoranaSurrogateModel
    assert (again.n_terms, again.n_params, again.n_monomials) == (m.n_terms, m.n_params, m.n_monomials)
    theta = [0.1, 0.2, 0.3]
    bits = lambda v: struct.pack("<d", v)  # noqa: E731
    assert bits(again.evaluate_batch([theta])[0]) == bits(m.evaluate_batch([theta])[0])
    # Saving over the file replaces it; an empty model is 32 bytes.
    model(MajoranaSurrogateModel, 3, [], []).save(str(out))
    assert out.read_bytes() == b"VKSM" + struct.pack("<IQQQ", 9, 3, 0, 0)


def test_any_block_split_loads(model):
    rng = random.Random(1)
    ops, terms = random_model(rng, 40, 17, 2)
    values = {model(PauliSurrogateModel, 2, ops, terms, threads=t).evaluate_batch([[0.4, -1.0]])[0] for t in (1, 3, 7, 64)}
    assert len(values) == 1


@pytest.mark.parametrize("cls", CLASSES)
def test_file_errors(cls, tmp_path, write_model):
    with pytest.raises(OSError) as info:
        cls.load(str(tmp_path / "missing"))
    assert info.value.args == ("No such file or directory (os error 2)",)
    assert info.value.errno is None and info.value.filename is None
    with pytest.raises(OSError, match=r"^failed to fill whole buffer$"):
        cls.load(write_model("empty", b""))
    with pytest.raises(OSError, match=r"^unrecognized or outdated surrogate model file"):
        cls.load(write_model("v8", b"VKSM" + struct.pack("<IQQQ", 8, 0, 0, 0)))
    # A block's gzip header with a reserved flag or a wrong header CRC is refused.
    tape = gzip_member(encode_ops([("scalar", 1.0)]))
    hcrc = tape[:3] + b"\x02" + tape[4:10]
    hcrc += struct.pack("<H", zlib.crc32(hcrc) & 0xFFFF ^ 1) + tape[10:]
    for bad in (tape[:3] + b"\x40" + tape[4:], hcrc):
        with pytest.raises(OSError, match=r"^invalid gzip header$"):
            cls.load(write_model("flags", b"VKSM" + struct.pack("<IQQQ", 9, 1, 1, len(bad)) + bad + struct.pack("<Q", 0)))
    m = cls.load(write_model("ok", model_bytes(1, [("scalar", 1.0)], [(1.0, 0)])))
    with pytest.raises(TypeError, match="path"):
        m.save(pathlib.Path(tmp_path / "x"))
    with pytest.raises(TypeError, match="path"):
        cls.load(b"x")
    with pytest.raises(OSError, match=r"\(os error 2\)$"):
        m.save(str(tmp_path / "no" / "dir"))
    # load through an instance behaves the same.
    assert type(m.load(write_model("ok2", model_bytes(1, [], [])))) is cls


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize(
    "ops, terms, text",
    [
        ([("scalar", 1.0), ("add", 0, 1)], [], "tape instruction 1 reads position 1, which does not come before it"),
        ([("scalar", 1.0), ("scale", 3.0, 7)], [], "tape instruction 1 reads position 7, which does not come before it"),
        ([("scalar", 1.0), ("sin", 0, ZERO_ROOT)], [], f"tape instruction 1 reads position {ZERO_ROOT}, which"),
        ([("scalar", 1.0)], [(1.0, 0), (1.0, 5)], "term 1 reads position 5, beyond the tape of 1 instructions"),
        ([("scalar", 1.0)], [(1.0, ZERO_ROOT - 1)], f"term 0 reads position {ZERO_ROOT - 1}, beyond the tape of 1"),
    ],
)
def test_models_that_read_outside_their_tape_are_refused_on_load(cls, write_model, ops, terms, text):
    path = write_model("bad", model_bytes(1, ops, terms, threads=1))
    with pytest.raises(Exception) as info:  # an OSError, which `except Exception` catches
        cls.load(path)
    assert type(info.value) is OSError
    assert info.value.args[0].startswith("corrupt surrogate model file: " + text)
    # The zero marker is no position: it loads and counts 0.
    m = cls.load(write_model("zero", model_bytes(1, [("scalar", 1.0)], [(1.0, ZERO_ROOT), (2.0, 0)])))
    assert (m.evaluate([0.0]), m.n_monomials) == (2.0, 1)


@pytest.mark.parametrize("cls", CLASSES)
def test_str_paths_take_the_file_system_encoding(cls, tmp_path, model):
    raw = b"model-\xff.vksm"  # no UTF-8: os.listdir gives it back with a surrogate escape
    out = tmp_path / "out"
    out.mkdir()
    name = os.path.join(str(out), os.fsdecode(raw))
    m = model(cls, 2, [("scalar", 1.0), ("cos", 1, 0)], [(0.5, 1)])
    m.save(name)
    assert os.listdir(os.fsencode(str(out))) == [raw]
    again = cls.load(name)
    assert (again.n_params, again.n_terms, again.evaluate([0.0, 0.3])) == (2, 1, m.evaluate([0.0, 0.3]))


def test_damaged_blocks_raise_the_internal_error(write_model):
    bad_tag = model_bytes(0, [], [], raw_blocks=[struct.pack("<QB", 1, 7)])
    with pytest.raises(BaseException) as info:
        PauliSurrogateModel.load(write_model("tag", bad_tag))
    assert type(info.value).__name__ == "InternalError"
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "corrupt CompiledCoeff tape: unknown op tag 7"


def test_gzip_bombs_load_in_bounded_memory(tmp_path):
    # 1 MB on disk: a tape block of one instruction, then 1 GiB of zeros that the format
    # ignores; and a file of eight such blocks of 128 MiB, inflated side by side.
    def tape_bomb(run):
        return run_member(encode_ops([("scalar", 0.75)]), run)

    def file_of(tape):
        term = gzip_member(encode_terms([(2.0, len(tape) - 1)]))  # the last block's scalar
        out = [b"VKSM", struct.pack("<IQ", 9, 1), struct.pack("<Q", len(tape))]
        out += [struct.pack("<Q", len(b)) for b in tape] + tape
        out += [struct.pack("<QQ", 1, len(term)), term]
        return b"".join(out)

    one = tmp_path / "one.vksm"
    one.write_bytes(file_of([tape_bomb(1 << 30)]))
    eight = tmp_path / "eight.vksm"
    eight.write_bytes(file_of([tape_bomb(1 << 27)] * 8))
    body = f"""
    result = []
    for path in ({str(one)!r}, {str(eight)!r}):
        m = core.PauliSurrogateModel.load(path)
        result.append([m.n_terms, m.evaluate([0.0])])
    """
    result, peak = run_limited(body, address_space=2 << 30, cpus=8)
    assert result == [[1, 1.5], [1, 1.5]]
    assert peak < 100 << 20


@pytest.mark.parametrize("n_blocks, limit", [(10**5, 96 << 20), (10**6, 384 << 20)])
def test_many_one_term_blocks_cost_memory_in_proportion_to_the_file(tmp_path, n_blocks, limit):
    # `save` never writes so many blocks, but a file from elsewhere may: what a block reserves
    # must follow what it holds (36 bytes each here), not a fixed first allocation.
    term = gzip_member(encode_terms([(1.0, 0)]))
    tape = gzip_member(encode_ops([("scalar", 1.0)]))
    path = tmp_path / "blocks.vksm"
    path.write_bytes(b"".join([
        b"VKSM", struct.pack("<IQQQ", 9, 1, 1, len(tape)), tape,
        struct.pack("<Q", n_blocks), struct.pack("<Q", len(term)) * n_blocks, term * n_blocks,
    ]))
    body = f"""
    def hwm():
        return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) * 1024
    before = hwm()
    m = core.PauliSurrogateModel.load({str(path)!r})
    result = [m.n_terms, m.evaluate([0.0]), hwm() - before]
    """
    (n_terms, value, grown), _ = run_limited(body, address_space=2 << 30, cpus=8)
    assert (n_terms, value) == (n_blocks, float(n_blocks))
    assert grown <= limit, f"the resident set grew by {grown >> 20} MiB"
