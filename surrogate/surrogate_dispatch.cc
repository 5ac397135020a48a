#include "surrogate/surrogate_dispatch.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace quivex::surrogate {
namespace {

template <class Term>
using BuildAtWidth = BuildResult (*)(const BuildRequest<Term>&, size_t);

// The builds of one algebra in kKeyWidths order.
template <class A, class Term, size_t... K>
constexpr std::array<BuildAtWidth<Term>, sizeof...(K)> build_table(std::index_sequence<K...>) {
  return {&build<A, kKeyWidths[K], Term>...};
}

template <class A, class Term>
constexpr auto kBuilds = build_table<A, Term>(std::make_index_sequence<kKeyWidths.size()>{});

template <class A, class Term>
BuildResult run(const BuildRequest<Term>& request) {
  const size_t w = build_key_width(request.n_units);
  return kBuilds<A, Term>[static_cast<size_t>(std::countr_zero(w))](request,
                                                                    build_inline_positions(request.n_units));
}

}  // namespace

size_t build_key_width(uint64_t n_units) {
  const size_t w = key_width_for_units(n_units);
  return w == 0 ? kKeyWidths.back() : w;
}

size_t build_inline_positions(uint64_t n_units) {
  return static_cast<size_t>(std::min<uint64_t>(2 * std::max<uint64_t>(n_units, 1), 24));
}

BuildResult dispatch_build(const BuildRequest<PauliString>& request) { return run<PauliAlgebra>(request); }
BuildResult dispatch_build(const BuildRequest<MajoranaMonomial>& request) {
  return run<MajoranaAlgebra>(request);
}

}  // namespace quivex::surrogate
