#include "majorana/majorana_monomial.h"

#include <immintrin.h>

#include <algorithm>

#include "core/algebra/bit_tricks.h"
#include "core/algebra/cpu.h"
#include "core/algebra/hasher.h"
#include "core/base/error.h"

namespace quivex {

namespace {

uint64_t word_at(std::span<const uint64_t> words, size_t i) { return i < words.size() ? words[i] : 0; }

uint64_t ceil_div64(uint64_t n) { return n / 64 + (n % 64 != 0 ? 1 : 0); }

// True when every site k < n_sites holds both or neither of its modes. Sites past the stored
// words hold nothing, so only the stored words are looked at, whatever n_sites is.
bool sites_paired(std::span<const uint64_t> modes, uint64_t n_sites) {
  for (size_t i = 0; i < modes.size(); ++i) {
    const uint64_t w = modes[i];
    const uint64_t differ = gather_even(w ^ (w >> 1)) & low_mask_from(n_sites, 32 * uint64_t{i}) & 0xFFFFFFFFull;
    if (differ != 0) return false;
  }
  return true;
}

// Words of the compressed site mask that can be non-zero: output word i reads mode words 2i
// and 2i+1, so nothing past half the mode words (rounded up) is ever set.
size_t compressed_words(size_t mode_words, uint64_t n_qubits) {
  return static_cast<size_t>(std::min<uint64_t>(ceil_div64(n_qubits), (mode_words + 1) / 2));
}

}  // namespace

namespace detail {

void compress_to_qubits_portable(std::span<const uint64_t> modes, unsigned offset, std::span<uint64_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t lo = gather_even(word_at(modes, 2 * i) >> offset);
    const uint64_t hi = gather_even(word_at(modes, 2 * i + 1) >> offset);
    out[i] = lo | (hi << 32);
  }
}

__attribute__((target("bmi2"))) void compress_to_qubits_bmi2(std::span<const uint64_t> modes, unsigned offset,
                                                              std::span<uint64_t> out) {
  const uint64_t mask = offset == 0 ? 0x5555555555555555ULL : 0xAAAAAAAAAAAAAAAAULL;
  for (size_t i = 0; i < out.size(); ++i) {
    const uint64_t lo = _pext_u64(word_at(modes, 2 * i), mask);
    const uint64_t hi = _pext_u64(word_at(modes, 2 * i + 1), mask);
    out[i] = lo | (hi << 32);
  }
}

}  // namespace detail

void compress_to_qubits_words(std::span<const uint64_t> modes, unsigned offset, std::span<uint64_t> out) {
  QUIVEX_ENSURE(offset <= 1, "compress_to_qubits: offset must be 0 or 1");
  if (cpu_features().bmi2) {
    detail::compress_to_qubits_bmi2(modes, offset, out);
  } else {
    detail::compress_to_qubits_portable(modes, offset, out);
  }
}

Bitset compress_to_qubits(const Bitset& modes, uint64_t n_qubits, unsigned offset) {
  const auto words = modes.as_words();
  SmallWords out(compressed_words(words.size(), n_qubits));
  compress_to_qubits_words(words, offset, out.span());
  return Bitset::from_words(std::move(out));
}

std::pair<Bitset, Bitset> MajoranaMonomial::compress_single_occupied(const Bitset& modes, uint64_t n_qubits) {
  const auto words = modes.as_words();
  const size_t n = compressed_words(words.size(), n_qubits);
  SmallWords x(n);
  SmallWords y(n);
  compress_to_qubits_words(words, 0, x.span());
  compress_to_qubits_words(words, 1, y.span());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t occupied = x[i] | y[i];
    x[i] ^= y[i];  // single
    y[i] = occupied;
  }
  return {Bitset::from_words(std::move(x)), Bitset::from_words(std::move(y))};
}

Bitset MajoranaMonomial::scan_p(const Bitset& single, uint64_t n_qubits, const Bitset& qubit_mask) {
  const auto s = single.as_words();
  const auto m = qubit_mask.as_words();
  const size_t n = std::max(s.size(), m.size());
  SmallWords p(s);
  p.resize(n);
  // p ^= (p << shift) & mask, in place from the top word down: each word reads only words
  // below it (or itself), which still hold the values from before this pass.
  for (uint64_t shift = 1; shift < n_qubits; shift *= 2) {
    const uint64_t q = shift / 64;
    const unsigned r = static_cast<unsigned>(shift % 64);
    if (q >= n) break;  // every shifted word lies past the end: no later pass changes p
    for (size_t i = m.size(); i-- > q;) {
      uint64_t shifted = p[i - q] << r;
      if (r != 0 && i >= q + 1) shifted |= p[i - q - 1] >> (64 - r);
      p[i] ^= shifted & m[i];
    }
  }
  return Bitset::from_words(std::move(p));
}

uint32_t MajoranaMonomial::weight_from_parts(const Bitset& single, const Bitset& occupied, const Bitset& p,
                                             const Bitset& qubit_mask) {
  const auto s = single.as_words();
  const auto o = occupied.as_words();
  const auto pw = p.as_words();
  const auto m = qubit_mask.as_words();
  // q is the parity of the modes on the sites above each site: p itself when the total
  // number of half-occupied sites is even, its complement within the sites otherwise.
  const bool odd = (single.count_ones() & 1u) != 0;
  const size_t n = std::max({s.size(), o.size(), pw.size(), m.size()});
  uint32_t weight = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t q = word_at(pw, i) ^ (odd ? word_at(m, i) : 0);
    weight += static_cast<uint32_t>(std::popcount(word_at(s, i) | (word_at(o, i) ^ q)));
  }
  return weight;
}

std::pair<uint32_t, Bitset> MajoranaMonomial::weight_and_p_for(const Bitset& modes, uint64_t n_modes) {
  const uint64_t n_qubits = n_modes >> 1;
  if (n_qubits == 0) return {0, Bitset()};
  const Bitset qubit_mask = Bitset::all_ones_upto(n_qubits);
  auto [single, occupied] = compress_single_occupied(modes, n_qubits);
  Bitset p = scan_p(single, n_qubits, qubit_mask);
  const uint32_t weight = weight_from_parts(single, occupied, p, qubit_mask);
  return {weight, std::move(p)};
}

uint32_t MajoranaMonomial::compute_weight_for(const Bitset& modes, uint64_t n_modes) {
  return weight_and_p_for(modes, n_modes).first;
}

MajoranaMonomial::MajoranaMonomial(Bitset modes_in, uint64_t n_modes_in, bool is_number_preserving_in)
    : modes(std::move(modes_in)), n_modes(n_modes_in), is_number_preserving(is_number_preserving_in) {
  auto [w, parity] = weight_and_p_for(modes, n_modes);
  weight = w;
  p = std::move(parity);
}

MajoranaMonomial MajoranaMonomial::from_modes(Bitset modes, uint64_t n_modes) {
  const bool paired = sites_paired(modes.as_words(), n_modes >> 1);
  MajoranaMonomial m(std::move(modes), n_modes, paired);
  return m;
}

std::pair<Phase, MajoranaMonomial> MajoranaMonomial::matmul_internal(const MajoranaMonomial& other) const {
  MajoranaMonomial product;
  product.modes = modes ^ other.modes;
  product.n_modes = n_modes;
  const uint64_t n_qubits = n_modes >> 1;
  if (n_qubits == 0) {
    product.weight = 0;
  } else if (other.n_modes == n_modes) {
    // The prefix parity is linear in the mode set, so for factors of one system the
    // product's p is the XOR of theirs and needs no scan.
    const Bitset qubit_mask = Bitset::all_ones_upto(n_qubits);
    auto [single, occupied] = compress_single_occupied(product.modes, n_qubits);
    product.p = p ^ other.p;
    product.weight = weight_from_parts(single, occupied, product.p, qubit_mask);
  } else {
    // A factor of another size carries p cut at its own site count, so the XOR would not be
    // the product's prefix parity; derive it afresh so that equal monomials weigh alike.
    auto [w, parity] = weight_and_p_for(product.modes, n_modes);
    product.weight = w;
    product.p = std::move(parity);
  }
  product.is_number_preserving = sites_paired(product.modes.as_words(), n_qubits);

  const int32_t r_a = hermiticity_exp(length());
  const int32_t r_b = hermiticity_exp(other.length());
  const int32_t r_c = hermiticity_exp(product.length());
  const int32_t swaps = resorting_parity(modes.as_words(), other.modes.as_words()) ? 1 : 0;
  const Phase phase = i_pow(r_a + r_b - r_c + 2 * swaps);
  return {phase, std::move(product)};
}

bool MajoranaMonomial::commutes_with_impl(const MajoranaMonomial& other) const {
  if (modes == other.modes) return true;
  const auto a = modes.as_words();
  const auto b = other.modes.as_words();
  const size_t common = std::min(a.size(), b.size());
  uint64_t shared = 0;
  for (size_t i = 0; i < common; ++i) shared ^= a[i] & b[i];
  const unsigned overlap_odd = static_cast<unsigned>(std::popcount(shared)) & 1u;
  const unsigned both_odd = modes.count_ones() & other.modes.count_ones() & 1u;
  return ((both_odd ^ overlap_odd) & 1u) == 0;
}

double MajoranaMonomial::trace_fock_state_impl(const Bitset& fock_state) const {
  const uint64_t n_sites = n_modes >> 1;
  const auto w = modes.as_words();
  const auto f = fock_state.as_words();
  uint64_t paired = 0;
  uint64_t empty_pairs = 0;
  // Plane word i holds sites 64i..64i+63, taken from mode words 2i and 2i+1; sites past the
  // stored words hold no modes and contribute nothing.
  for (size_t i = 0; 2 * i < w.size(); ++i) {
    const uint64_t live = low_mask_from(n_sites, 64 * uint64_t{i});
    if (live == 0) break;
    const uint64_t lo = w[2 * i];
    const uint64_t hi = word_at(w, 2 * i + 1);
    const uint64_t even = gather_even(lo) | (gather_even(hi) << 32);
    const uint64_t odd = gather_even(lo >> 1) | (gather_even(hi >> 1) << 32);
    if (((even ^ odd) & live) != 0) return 0.0;
    const uint64_t both = even & odd & live;
    paired += static_cast<uint64_t>(std::popcount(both));
    empty_pairs += static_cast<uint64_t>(std::popcount(both & ~word_at(f, i)));
  }
  // Each of the c paired sites gives i*Z(k), Z(k) = +1 on an empty and -1 on an occupied
  // site; with the prefactor i^h(2c) the value is (-1)^(c/2) * (-1)^(empty paired sites).
  return ((paired / 2 + empty_pairs) & 1) != 0 ? -1.0 : 1.0;
}

uint64_t MajoranaMonomial::hash() const {
  FoldHasher h;
  modes.hash_into(h);
  return h.finish();
}

std::vector<uint8_t> MajoranaMonomial::to_bytes_vec() const {
  const uint64_t len = n_modes / 8 + (n_modes % 8 != 0 ? 1 : 0);
  std::vector<uint8_t> bytes = modes.to_le_bytes();
  bytes.resize(static_cast<size_t>(len), 0);
  return bytes;
}

MajoranaMonomial MajoranaMonomial::from_bytes_vec(std::span<const uint8_t> bytes, uint64_t system_size) {
  return from_modes(Bitset::from_le_bytes(bytes), system_size);
}

MajoranaMonomial MajoranaBasis::term_from_planes(std::span<const uint64_t> plane0, std::span<const uint64_t> plane1,
                                                 uint64_t n_units) {
  MajoranaMonomial m;
  m.modes = Bitset::from_slice(plane0);
  m.p = Bitset::from_slice(plane1);
  m.n_modes = n_units;
  const uint64_t n_qubits = n_units / 2;
  if (n_qubits == 0) {
    m.weight = 0;
  } else {
    const auto [single, occupied] = MajoranaMonomial::compress_single_occupied(m.modes, n_qubits);
    m.weight = MajoranaMonomial::weight_from_parts(single, occupied, m.p, Bitset::all_ones_upto(n_qubits));
  }
  m.is_number_preserving = sites_paired(m.modes.as_words(), n_qubits);
  return m;
}

void MajoranaBasis::term_into_planes(const MajoranaMonomial& term, uint64_t /*n_units*/, std::span<uint64_t> out0,
                                     std::span<uint64_t> out1) {
  write_planes(term.modes.as_words(), term.p.as_words(), out0, out1);
}

uint32_t MajoranaBasis::weight_sparse(std::span<const uint32_t> row, uint64_t plane_span, uint64_t n_units) {
  const uint64_t n_qubits = n_units / 2;
  if (n_qubits == 0 || row.empty()) return 0;
  const auto below = [&row](size_t from, size_t to, uint64_t bound) {
    return static_cast<size_t>(std::partition_point(row.begin() + from, row.begin() + to,
                                                    [bound](uint32_t v) { return v < bound; }) -
                               row.begin());
  };
  const size_t e = below(0, row.size(), plane_span);        // mode positions end
  const size_t g = below(0, e, 2 * n_qubits);               // modes of complete sites end
  const uint64_t p_bound = plane_span > UINT64_MAX - n_qubits ? UINT64_MAX : plane_span + n_qubits;
  const size_t p_end = below(e, row.size(), p_bound);      // p bits of those sites end
  const uint64_t p_count = p_end - e;
  if (g == 0) return static_cast<uint32_t>(p_count);

  // One pass over the sites that hold modes, with a cursor over the p bits alongside.
  uint64_t occupied = 0, single = 0, occupied_and_p = 0, single_and_p = 0;
  size_t cursor = e;
  for (size_t i = 0; i < g;) {
    const uint64_t site = row[i] / 2;
    const bool full = i + 1 < g && row[i + 1] / 2 == site;
    i += full ? 2 : 1;
    ++occupied;
    if (!full) ++single;
    while (cursor < p_end && row[cursor] - plane_span < site) ++cursor;
    if (cursor < p_end && row[cursor] - plane_span == site) {
      ++occupied_and_p;
      if (!full) ++single_and_p;
    }
  }
  // |single | (occupied ^ q)| with q = p (even single count) or its complement within the sites.
  const int64_t weight =
      (single & 1) != 0
          ? static_cast<int64_t>(n_qubits + single + 2 * occupied_and_p) -
                static_cast<int64_t>(p_count + occupied + single_and_p)
          : static_cast<int64_t>(p_count + single_and_p + occupied) - static_cast<int64_t>(2 * occupied_and_p);
  return static_cast<uint32_t>(weight);
}

}  // namespace quivex
