"""README.md: the two commands come first, the first program runs as written and prints what
the README shows, its value agrees with a dense statevector, the Python names it gives exist
in the package, and the worked truncation example gives the values in its table."""

import builtins
import contextlib
import inspect
import io
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import quivex
from child_process import PACKAGE_ROOT
from circuits import Circuit, Gate, pauli, pauli_dense, statevector_expectation
from quivex import (
    CoefficientTruncator,
    PauliPropagator,
    PauliTermSum,
    TermBudget,
    UniformNoiseModel,
)

README = Path(__file__).resolve().parent.parent / "README.md"
TEXT = README.read_text()


def fenced_blocks(text):
    """(language, body) of every fenced code block, in order."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)]


def first_program():
    """The first Python block of the section "A first program" and the text block after it."""
    section = TEXT.split("\n## A first program\n", 1)[1].split("\n## ", 1)[0]
    blocks = fenced_blocks(section)
    code = next(body for lang, body in blocks if lang == "python")
    shown = next(body for lang, body in blocks if lang == "text")
    return code, shown


def printed_values(output):
    """{name: (value, final terms)} from the program's lines."""
    out = {}
    for line in output.splitlines():
        m = re.fullmatch(r"(\w+)\s+<Z3> = (-?[0-9.]+)\s+final terms: (\d+)", line)
        assert m, f"unexpected line {line!r}"
        out[m.group(1)] = (float(m.group(2)), int(m.group(3)))
    return out


def test_the_two_commands_are_the_first_two_code_blocks():
    blocks = fenced_blocks(TEXT)
    assert [body.strip() for _, body in blocks[:2]] == [
        "scripts/setup && python3 examples/kicked_ising.py",
        "scripts/test",
    ]
    # CI runs the second one.
    ci = (README.parent / ".ci" / "run").read_text()
    assert ci.rstrip().splitlines()[-1] == "exec scripts/test"


def test_first_program_runs_as_written_from_another_folder_and_prints_what_is_shown(tmp_path):
    code, shown = first_program()
    (tmp_path / "first.py").write_text(code)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, "first.py"], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == shown


@pytest.mark.parametrize("how", ["pasted", "import"])
def test_python_started_in_the_repository_root_imports_the_package_under_test(how):
    # As a newcomer would after the first command: the program pasted into `python3 -`, or
    # a bare import, in the root; the build under test stands in for the installed package.
    code, shown = first_program()
    if how == "import":
        code, shown = "import quivex\nprint(quivex.__file__)\n", os.path.join(PACKAGE_ROOT, "quivex", "__init__.py\n")
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([PACKAGE_ROOT] + [p for p in [env.get("PYTHONPATH")] if p])
    out = subprocess.run([sys.executable, "-"], input=code, cwd=README.parent, env=env, capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == shown


def test_first_program_agrees_with_a_dense_statevector():
    code, shown = first_program()
    scope = {"__name__": "readme"}
    with contextlib.redirect_stdout(io.StringIO()) as printed:
        exec(compile(code, str(README), "exec"), scope)
    circuit, observable = scope["circuit"], scope["observable"]
    dense = statevector_expectation(observable.items(), Circuit(circuit.layers), pauli_dense, 2 ** scope["n"])
    exact = quivex.PauliPropagator().expectation_value(observable, circuit).expectation_value
    assert exact == pytest.approx(dense, abs=1e-12)

    values = printed_values(printed.getvalue())
    assert values == printed_values(shown)
    assert values["exact"][0] == pytest.approx(dense, abs=5e-7)  # printed to 6 decimals
    # The README calls the truncated run off by 0.0014, with far fewer terms.
    assert round(abs(values["truncated"][0] - dense), 4) == 0.0014
    assert values["truncated"][1] < values["exact"][1] / 10


# Names the README uses that are not the package's: the example circuit classes, the user's
# job function of the pinning recipe, the attributes the package reads from a circuit and its
# gates, and the run log's events.
NOT_THE_PACKAGES = {
    "Circuit", "Rotation", "Gate", "pauli", "run", "quivex",
    "layers", "n_params", "generator", "angle", "param_index", "qiskit_gate_idx",
    "engine_phases", "gate", "truncation", "surrogate_flush",
}


def backticked(text):
    prose = re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)
    return re.findall(r"`([^`\n]+)`", prose)


def package_names():
    """Every class and function of the package, their members, and their arguments."""
    names = set(quivex.__all__)
    for name in quivex.__all__:
        obj = getattr(quivex, name)
        members = [obj] + [getattr(obj, m) for m in dir(obj) if not m.startswith("_")]
        names |= {m for m in dir(obj) if not m.startswith("_")}
        for member in members:
            with contextlib.suppress(ValueError, TypeError):
                names |= set(inspect.signature(member).parameters)
    return names


def test_the_python_names_the_readme_gives_exist():
    classes = set(quivex.__all__)
    known = package_names() | set(dir(builtins)) | NOT_THE_PACKAGES
    missing = []
    for token in backticked(TEXT):
        qualified = re.fullmatch(r"([A-Z]\w*)\.(\w+)(\(.*\))?", token)
        if qualified and qualified.group(1) in classes:
            if not hasattr(getattr(quivex, qualified.group(1)), qualified.group(2)):
                missing.append(token)
            continue
        call = re.fullmatch(r"(\w+)\((.*)\)", token)
        if call and call.group(1) in classes:
            parameters = inspect.signature(getattr(quivex, call.group(1))).parameters
            missing += [f"{token}: no argument {k!r}" for k in re.findall(r"(\w+)=", call.group(2))
                        if k not in parameters]
        elif call and call.group(1) not in known:
            missing.append(token)
    # Bare names in the API section are members or arguments of the package.
    api = TEXT.split("\n## The Python API\n", 1)[1].split("\n## ", 1)[0]
    missing += [t for t in backticked(api) if re.fullmatch(r"[a-z_]\w*", t) and t not in known]
    assert missing == []


def Rx(angle):
    return Gate(pauli(1, "X", 0), angle)


def Layers(*layers):
    return Circuit(layers)


Z = pauli(1, "Z", 0)
Y = pauli(1, "Y", 0)
CUT = CoefficientTruncator(0.6)

# The rows of the README's worked example, by their first cell: (circuit, truncation, noise).
WORKED = {
    "RX(1.0)": (Layers([Rx(1.0)]), CUT, None),
    "RX(0.1), RX(1.0) in one layer": (Layers([Rx(0.1), Rx(1.0)]), CUT, None),
    "RX(0.1) in layer 1, RX(1.0) in layer 2": (Layers([Rx(0.1)], [Rx(1.0)]), CUT, None),
    "the same, with `UniformNoiseModel(0.0)`": (Layers([Rx(0.1)], [Rx(1.0)]), CUT, UniformNoiseModel(0.0)),
    "one layer, with `TermBudget(min_terms=3)`": (Layers([Rx(0.1), Rx(1.0)]), [CUT, TermBudget(min_terms=3)], None),
    "an empty layer 1, RX(1.0) in layer 2, with `UniformNoiseModel(0.0)`": (
        Layers([], [Rx(1.0)]), CUT, UniformNoiseModel(0.0)),
}


def worked_example_rows():
    section = TEXT.split("\n## When each truncator acts\n", 1)[1].split("\n## ", 1)[0]
    rows = re.findall(r"^\| (.+?) \| (-?[0-9.]+) \| .+ \|$", section, re.M)
    return {label: float(value) for label, value in rows}


def test_the_worked_example_table_is_the_one_tested():
    assert set(worked_example_rows()) == set(WORKED)


@pytest.mark.parametrize("label", list(WORKED))
def test_worked_truncation_example_gives_what_the_readme_says(label):
    circuit, truncation, noise = WORKED[label]
    result = PauliPropagator(truncation=truncation, noise=noise).expectation_value(PauliTermSum({Z: 1.0}), circuit)
    assert round(result.expectation_value, 4) == worked_example_rows()[label]


def test_a_held_back_child_landing_on_a_kept_pair_leaves_the_gate_exact():
    # Z + 0.7 Y through RX(1.0) under 0.6: Y's child, 0.589, lands on Z, whose child was kept.
    observable = PauliTermSum({Z: 1.0, Y: 0.7})
    truncated = dict(PauliPropagator(truncation=CUT).propagate(observable, Layers([Rx(1.0)])).items())
    exact = dict(PauliPropagator().propagate(observable, Layers([Rx(1.0)])).items())
    assert truncated == exact
    assert 0.7 * math.sin(1.0) < 0.6
