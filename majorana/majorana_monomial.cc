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

// Word i of p's constant continuation: the sites of that word below n_qubits when the
// continuation is set.
uint64_t continuation_word(bool tail, uint64_t n_qubits, size_t i) {
  return tail ? low_mask_from(n_qubits, 64 * uint64_t{i}) : 0;
}

// Brings p's words into their held form, which is unique: when the words reach the last
// site below n_qubits, the continuation is that site's bit; trailing words that the
// continuation gives anyway are dropped (zero words when it is clear). A continuation that
// would follow a zero word (a p read from a term store that breaks off below its
// continuation) is written out instead, so any p can be held.
Bitset settle_p(SmallWords words, bool& tail, uint64_t n_qubits) {
  if (n_qubits == 0) {
    tail = false;
  } else if (64 * uint64_t{words.size()} >= n_qubits) {
    tail = ((words[(n_qubits - 1) / 64] >> ((n_qubits - 1) % 64)) & 1) != 0;
  }
  while (!words.empty() && words.back() == continuation_word(tail, n_qubits, words.size() - 1)) {
    words.pop_back();
  }
  if (tail && !words.empty() && words.back() == 0) {
    const size_t held = words.size();
    words.resize(std::max<size_t>(held, ceil_div64(n_qubits)));
    for (size_t i = held; i < words.size(); ++i) words[i] = continuation_word(true, n_qubits, i);
    tail = false;
  }
  return Bitset::from_words(std::move(words));
}

// Word i of a held p with its continuation.
uint64_t p_word(std::span<const uint64_t> p, bool tail, uint64_t n_qubits, size_t i) {
  return i < p.size() ? p[i] : continuation_word(tail, n_qubits, i);
}

// The prefix parity of the site set `single` in held form: bit k < n_qubits is the parity of
// single's bits 0..k, a bit at or above n_qubits single's own. Past single's words the
// parity no longer changes, so it is the continuation: one pass over single's words,
// whatever n_qubits is.
Bitset prefix_parity(std::span<const uint64_t> single, uint64_t n_qubits, bool& tail) {
  SmallWords p(single.size());
  uint64_t carry = 0;  // all ones when the words below hold an odd number of single sites
  for (size_t i = 0; i < single.size(); ++i) {
    const uint64_t live = low_mask_from(n_qubits, 64 * uint64_t{i});
    const uint64_t prefix = prefix_xor(single[i]) ^ carry;
    carry ^= (std::popcount(single[i]) & 1) ? ~uint64_t{0} : 0;
    p[i] = (prefix & live) | (single[i] & ~live);
  }
  tail = carry != 0;
  return settle_p(std::move(p), tail, n_qubits);
}

// |single | (occupied ^ q)| over the sites, q being p (with its continuation) when the
// number of half-occupied sites is even and its complement below n_qubits otherwise. Past
// the held words single and occupied are empty and q is constant, so those sites are
// counted at once.
uint32_t site_weight(std::span<const uint64_t> single, std::span<const uint64_t> occupied,
                     std::span<const uint64_t> p, bool tail, uint64_t n_qubits) {
  const bool odd = (popcount_words(single) & 1u) != 0;
  const size_t n = std::max({single.size(), occupied.size(), p.size()});
  uint64_t weight = 0;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t q = p_word(p, tail, n_qubits, i) ^ (odd ? low_mask_from(n_qubits, 64 * uint64_t{i}) : 0);
    weight += static_cast<uint64_t>(std::popcount(word_at(single, i) | (word_at(occupied, i) ^ q)));
  }
  if (tail != odd && n_qubits > 64 * uint64_t{n}) weight += n_qubits - 64 * uint64_t{n};
  return static_cast<uint32_t>(weight);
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

MajoranaMonomial::DerivedFields MajoranaMonomial::weight_and_p_for(const Bitset& modes, uint64_t n_modes) {
  const uint64_t n_qubits = n_modes >> 1;
  if (n_qubits == 0) return {};
  auto [single, occupied] = compress_single_occupied(modes, n_qubits);
  DerivedFields out;
  out.p = prefix_parity(single.as_words(), n_qubits, out.p_tail);
  out.weight = site_weight(single.as_words(), occupied.as_words(), out.p.as_words(), out.p_tail, n_qubits);
  return out;
}

uint32_t MajoranaMonomial::compute_weight_for(const Bitset& modes, uint64_t n_modes) {
  return weight_and_p_for(modes, n_modes).weight;
}

MajoranaMonomial::MajoranaMonomial(Bitset modes_in, uint64_t n_modes_in, bool is_number_preserving_in)
    : modes(std::move(modes_in)), n_modes(n_modes_in), is_number_preserving(is_number_preserving_in) {
  DerivedFields d = weight_and_p_for(modes, n_modes);
  weight = d.weight;
  p = std::move(d.p);
  p_tail = d.p_tail;
}

MajoranaMonomial MajoranaMonomial::from_modes(Bitset modes, uint64_t n_modes) {
  const bool paired = sites_paired(modes.as_words(), n_modes >> 1);
  MajoranaMonomial m(std::move(modes), n_modes, paired);
  return m;
}

bool MajoranaMonomial::p_bit(uint64_t k) const {
  return k < 64 * uint64_t{p.num_words()} ? p.bit(k) : p_tail && k < (n_modes >> 1);
}

Bitset MajoranaMonomial::full_p() const {
  const uint64_t n_qubits = n_modes >> 1;
  const auto held = p.as_words();
  SmallWords words(held);
  if (p_tail) {
    words.resize(std::max<size_t>(held.size(), ceil_div64(n_qubits)));
    for (size_t i = held.size(); i < words.size(); ++i) words[i] = continuation_word(true, n_qubits, i);
  }
  return Bitset::from_words(std::move(words));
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
    // product's p is the XOR of theirs (continuations included) and needs no scan.
    const auto a = p.as_words();
    const auto b = other.p.as_words();
    SmallWords x(std::max(a.size(), b.size()));
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = p_word(a, p_tail, n_qubits, i) ^ p_word(b, other.p_tail, n_qubits, i);
    }
    product.p_tail = p_tail != other.p_tail;
    product.p = settle_p(std::move(x), product.p_tail, n_qubits);
    auto [single, occupied] = compress_single_occupied(product.modes, n_qubits);
    product.weight = site_weight(single.as_words(), occupied.as_words(), product.p.as_words(), product.p_tail,
                                 n_qubits);
  } else {
    // A factor of another size carries p cut at its own site count, so the XOR would not be
    // the product's prefix parity; derive it afresh so that equal monomials weigh alike.
    DerivedFields d = weight_and_p_for(product.modes, n_modes);
    product.weight = d.weight;
    product.p = std::move(d.p);
    product.p_tail = d.p_tail;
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
  m.n_modes = n_units;
  const uint64_t n_qubits = n_units / 2;
  // p as stored: every site below n_qubits explicit, then settled into its held form with
  // the continuation its half-occupied sites imply.
  const auto [single, occupied] = MajoranaMonomial::compress_single_occupied(m.modes, n_qubits);
  size_t stored = plane1.size();
  while (stored > 0 && plane1[stored - 1] == 0) --stored;
  SmallWords p(plane1.first(stored));
  p.resize(std::max<size_t>(stored, ceil_div64(n_qubits)));
  m.p_tail = (single.count_ones() & 1u) != 0;
  m.p = settle_p(std::move(p), m.p_tail, n_qubits);
  m.weight = n_qubits == 0 ? 0
                           : site_weight(single.as_words(), occupied.as_words(), m.p.as_words(), m.p_tail, n_qubits);
  m.is_number_preserving = sites_paired(m.modes.as_words(), n_qubits);
  return m;
}

void MajoranaBasis::term_into_planes(const MajoranaMonomial& term, uint64_t /*n_units*/, std::span<uint64_t> out0,
                                     std::span<uint64_t> out1) {
  // The continuation is written out: a plane holds every bit of p.
  const uint64_t n_qubits = term.n_modes >> 1;
  const auto held = term.p.as_words();
  const size_t p_words = term.p_tail ? std::max<size_t>(held.size(), ceil_div64(n_qubits)) : held.size();
  if (p_words > out1.size()) {
    throw Error(ErrorKind::Value, "term of " + std::to_string(p_words) + " words does not fit a plane of " +
                                      std::to_string(out1.size()) + " words");
  }
  write_planes(term.modes.as_words(), held, out0, out1);
  for (size_t i = held.size(); i < p_words; ++i) out1[i] = continuation_word(true, n_qubits, i);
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
