"""quivex: expectation values of quantum observables by Pauli propagation."""

try:
    # Imported by its full name, a missing extension is reported as missing rather than as
    # a name the package lacks.
    __import__(__name__ + "._native_core")
except ImportError as error:
    # The extension's own refusal (of a second interpreter) passes as it is: it names no
    # module and no file. A missing or unloadable extension file gets advice.
    if error.name is None and error.path is None:
        raise
    raise ImportError(
        f"quivex cannot load its compiled extension: {error}. Install quivex by running "
        "scripts/setup in its repository, or put the pkg folder of a development build on "
        "PYTHONPATH (scripts/dev-build <name> makes build/<name>/pkg).",
        name=__name__ + "._native_core",
    ) from error

from . import _native_core  # noqa: E402
from ._native_core import *  # noqa: E402,F401,F403

__all__ = list(_native_core.__all__)
