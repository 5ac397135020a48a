"""quivex: expectation values of quantum observables by Pauli propagation."""

from . import _native_core
from ._native_core import *  # noqa: F401,F403

__all__ = list(_native_core.__all__)
