import inspect
import os

import pytest

from quivex._native_core import Logger, PropagationResult


@pytest.mark.parametrize(
    "args, kwargs, log_every",
    [
        (("run.jsonl",), {}, 1),
        (("run.jsonl", 0), {}, 1),
        (("run.jsonl", 25), {}, 25),
        ((), {"filename": "run.jsonl", "log_every": 2**64 - 1}, 2**64 - 1),
    ],
)
def test_logger_stores_filename_and_interval(args, kwargs, log_every):
    logger = Logger(*args, **kwargs)
    assert logger.filename == "run.jsonl" and type(logger.filename) is str
    assert logger.log_every == log_every


def test_logger_keeps_any_file_name_and_touches_no_file(tmp_path):
    name = str(tmp_path / "sub" / "événements.jsonl")
    logger = Logger(name)
    assert logger.filename == name
    assert not os.path.exists(tmp_path / "sub")


def test_logger_keeps_a_name_with_surrogate_escapes():
    # A non-UTF-8 file name as os.listdir returns it.
    name = os.fsdecode(b"run-\xff.jsonl")
    assert Logger(name).filename == name


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((3,), TypeError, "filename"),
        ((b"run.jsonl",), TypeError, "filename"),
        (("run.jsonl", -1), OverflowError, None),
        (("run.jsonl", 2**64), OverflowError, None),
        (("run.jsonl", 1.0), TypeError, "log_every"),
        ((), TypeError, "filename"),
    ],
)
def test_logger_argument_errors(args, error, text):
    with pytest.raises(error) as info:
        Logger(*args)
    if text:
        assert text in str(info.value)


def test_logger_is_read_only_final_and_has_the_default_repr():
    logger = Logger("a")
    for field in ("filename", "log_every"):
        with pytest.raises(AttributeError):
            setattr(logger, field, "b" if field == "filename" else 3)
    assert (logger.filename, logger.log_every) == ("a", 1)
    with pytest.raises(TypeError):
        type("Sub", (Logger,), {})
    assert repr(logger).startswith("<quivex._native_core.Logger object at ")
    assert str(inspect.signature(Logger)) == "(filename, log_every=1)"
    assert Logger.__doc__.startswith(
        "Structured event logger for propagator runs, writing JSON Lines to a file."
    )
    assert "filename: Path to write the JSON Lines event log." in Logger.__doc__
    assert Logger.filename.__doc__ is None and Logger.log_every.__doc__ is None


def test_propagation_result_cannot_be_created_or_subclassed_from_python():
    with pytest.raises(TypeError):
        PropagationResult()
    with pytest.raises(TypeError):
        type("Sub", (PropagationResult,), {})
    assert not PropagationResult.__doc__
    assert PropagationResult.sparse_key_bytes.__doc__ == (
        "Bytes of resident sparse term keys held by the evolved term sum at the\nend of the run."
    )
    assert PropagationResult.terms_below_cutoff.__doc__ == (
        "Live terms whose magnitude is below the coefficient cutoff."
    )
    assert PropagationResult.n_terms.__doc__ is None
