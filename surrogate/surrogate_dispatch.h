// The width dispatch of a surrogate build: the one place where the unit count, known at run
// time, picks the key width W of the build (the narrowest of 1, 2, 4, ..., 64 words whose
// 32·W units hold it; 64 above 2048 units) and the inline positions of its key stores
// (min(2·max(n_units, 1), kDefaultInlineCap), the cap being 24), and runs the build of that
// width. Each algebra's seven builds, which surrogate_build_*.cc compile, sit in one table of
// the width dispatch the numeric runs use too (core/engine/width_dispatch.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"
#include "surrogate/surrogate_build.h"

namespace quivex::surrogate {

/// The key width of a build over n_units qubits or sites.
size_t build_key_width(uint64_t n_units);
/// The inline positions of a build over n_units qubits or sites.
size_t build_inline_positions(uint64_t n_units);

/// Runs the build of the request's width; its result or error as the build gave it.
BuildResult dispatch_build(const BuildRequest<PauliString>& request);
BuildResult dispatch_build(const BuildRequest<MajoranaMonomial>& request);

// The fourteen builds, each compiled once: the narrow widths and the wide ones of each
// algebra in a file of their own, so the four compile in parallel.
#define QUIVEX_NARROW_WIDTHS(X, A, Term) X(A, 1, Term) X(A, 2, Term) X(A, 4, Term)
#define QUIVEX_WIDE_WIDTHS(X, A, Term) X(A, 8, Term) X(A, 16, Term) X(A, 32, Term) X(A, 64, Term)
#define QUIVEX_SURROGATE_BUILD(A, W, Term) \
  template BuildResult build<A, W, Term>(const BuildRequest<Term>&, size_t);
#define QUIVEX_EXTERN_SURROGATE_BUILD(A, W, Term) extern QUIVEX_SURROGATE_BUILD(A, W, Term)

QUIVEX_NARROW_WIDTHS(QUIVEX_EXTERN_SURROGATE_BUILD, PauliAlgebra, PauliString)
QUIVEX_WIDE_WIDTHS(QUIVEX_EXTERN_SURROGATE_BUILD, PauliAlgebra, PauliString)
QUIVEX_NARROW_WIDTHS(QUIVEX_EXTERN_SURROGATE_BUILD, MajoranaAlgebra, MajoranaMonomial)
QUIVEX_WIDE_WIDTHS(QUIVEX_EXTERN_SURROGATE_BUILD, MajoranaAlgebra, MajoranaMonomial)

}  // namespace quivex::surrogate
