/*
 * Turns a request's unit count into a key width and an inline-position count, then calls the build
 * of that width for the request's algebra. The builds come from a per-algebra table of function
 * pointers, one per entry of kKeyWidths, filled at compile time.
 */
#include "surrogate/surrogate_dispatch.h"

#include <algorithm>
#include <array>

#include "core/engine/width_dispatch.h"

namespace quivex::surrogate {
namespace {

template <class Term>
using BuildAtWidth = BuildResult (*)(const BuildRequest<Term>&, size_t);

// The builds of one algebra in kKeyWidths order.
template <class A, class Term>
constexpr std::array<BuildAtWidth<Term>, kKeyWidths.size()> kBuilds =
    by_key_width([]<size_t W>() { return &build<A, W, Term>; });

template <class A, class Term>
BuildResult run(const BuildRequest<Term>& request) {
  return member_at_width(kBuilds<A, Term>, build_key_width(request.n_units))(request,
                                                                           build_inline_positions(request.n_units));
}

}  // namespace

size_t build_key_width(uint64_t n_units) {
  const size_t w = key_width_for_units(n_units);
  // When key_width_for_units gives 0, the widest entry of kKeyWidths is used instead; the tests
  // expect 64 for 100000 units.
  return w == 0 ? kKeyWidths.back() : w;
}

size_t build_inline_positions(uint64_t n_units) {
  // Two positions per unit, with zero units counted as one, capped at kDefaultInlineCap: 0 units
  // give 2, 11 give 22, and 12 or more give 24.
  return static_cast<size_t>(std::min<uint64_t>(2 * std::max<uint64_t>(n_units, 1), kDefaultInlineCap));
}

BuildResult dispatch_build(const BuildRequest<PauliString>& request) { return run<PauliAlgebra>(request); }
BuildResult dispatch_build(const BuildRequest<MajoranaMonomial>& request) {
  return run<MajoranaAlgebra>(request);
}

}  // namespace quivex::surrogate
