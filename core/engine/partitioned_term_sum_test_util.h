// Helpers shared by the tests of the scan, absorb and container code: the tests' pools and
// keys by position (from tests/cpp), keys written as letters, random terms, snapshots of a
// container's rows and coefficients (for bit-exact comparisons between dispatch forms), and
// a plain reference rotation over a std::map.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <complex>
#include <memory>
#include <numbers>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/algebra/basis_string.h"
#include "core/algebra/coeff.h"
#include "core/engine/partitioned_term_sum.h"
#include "core/engine/thread_pool.h"
#include "core/policy/term_kernel.h"
#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"
#include "tests/cpp/keys.h"
#include "tests/cpp/pools.h"

namespace quivex::testing_util {

using testing_support::key_of;
using testing_support::pool_of;

template <class F, size_t W>
using Sum = PartitionedTermSum<F, InlinePositionType<W>, W>;
template <class F, size_t W>
using Part = TermSum<F, InlinePositionType<W>, W>;

// "XIZY": letter q is qubit q's Pauli (X on bit 2q, Z on bit 2q+1).
template <size_t W>
BasisString<W> pauli_key(std::string_view s) {
  BasisString<W> k{};
  for (size_t q = 0; q < s.size(); ++q) {
    if (s[q] == 'X' || s[q] == 'Y') k.set(2 * q);
    if (s[q] == 'Z' || s[q] == 'Y') k.set(2 * q + 1);
  }
  return k;
}

template <class F>
auto bits_of(F x) {
  if constexpr (sizeof(F) == 4) {
    return std::bit_cast<uint32_t>(x);
  } else {
    return std::bit_cast<uint64_t>(x);
  }
}

// Every partition's rows in order, with the coefficients' bit patterns.
template <class F, size_t W>
struct Snapshot {
  std::vector<std::vector<std::pair<BasisString<W>, decltype(bits_of(F{}))>>> parts;
  bool operator==(const Snapshot&) const = default;
};

template <class F, class I, size_t W>
Snapshot<F, W> snapshot(const PartitionedTermSum<F, I, W>& s) {
  Snapshot<F, W> out;
  for (const auto& p : s.partitions) {
    auto& rows = out.parts.emplace_back();
    for (size_t r = 0; r < p.store.len; ++r) rows.emplace_back(p.store.row(r), bits_of(p.coeffs[r]));
  }
  return out;
}

template <size_t W>
struct KeyLess {
  bool operator()(const BasisString<W>& a, const BasisString<W>& b) const { return a.words < b.words; }
};
template <class F, size_t W>
using RefMap = std::map<BasisString<W>, F, KeyLess<W>>;

template <class F, class I, size_t W>
RefMap<F, W> as_map(const PartitionedTermSum<F, I, W>& s) {
  RefMap<F, W> m;
  for (const auto& p : s.partitions) {
    for (size_t r = 0; r < p.store.len; ++r) {
      const bool fresh = m.emplace(p.store.row(r), p.coeffs[r]).second;
      EXPECT_TRUE(fresh) << "a key stored twice";
    }
  }
  return m;
}

template <class F, size_t W>
void expect_same_terms(const RefMap<F, W>& got, const RefMap<F, W>& want) {
  ASSERT_EQ(got.size(), want.size());
  auto g = got.begin();
  for (auto w = want.begin(); w != want.end(); ++w, ++g) {
    ASSERT_TRUE(g->first == w->first);
    EXPECT_EQ(bits_of(g->second), bits_of(w->second)) << g->second << " vs " << w->second;
  }
}

// The truncation rules the reference knows: an optional maximum weight and minimum |c|.
struct RefCutoff {
  std::optional<uint32_t> max_weight;
  std::optional<double> min_coeff;
};

// One rotation of a term map: an anticommuting c P keeps c cos θ and gives the child
// (c sin θ)(-Im phase) at G·P, all in F's precision. With a coefficient cutoff a child
// with |c sin θ| below it is held back and kept only if its key G·P was a term before the
// gate whose own child reached P (its parent's row was "hit"); a child above the weight
// limit that passes the coefficient test is dropped.
template <class A, class F, size_t W>
RefMap<F, W> reference_rotation(const RefMap<F, W>& in, const typename A::template GenContext<W>& ctx, double theta,
                                size_t n_units, const RefCutoff& cut = {}, size_t* claims = nullptr) {
  const F s = static_cast<F>(std::sin(theta));
  const F c = static_cast<F>(std::cos(theta));
  struct Child {
    BasisString<W> key;
    F value;
    bool routed;
  };
  RefMap<F, W> out;
  std::map<BasisString<W>, Child, KeyLess<W>> children;  // by parent key
  for (const auto& [p, coeff] : in) {
    if (!A::anticommutes(ctx, p)) {
      out.emplace(p, coeff);
      continue;
    }
    out.emplace(p, coeff * c);
    const auto [k, phase] = A::product(ctx, p);
    const F v = (coeff * s) * static_cast<F>(-phase.im);
    const bool small = cut.min_coeff && static_cast<double>(std::fabs(coeff * s)) < *cut.min_coeff;
    const bool heavy = cut.max_weight && A::weight(k, n_units) > *cut.max_weight;
    if (!small && heavy) continue;
    children.emplace(p, Child{k, v, !small});
  }
  auto add_into = [&](const BasisString<W>& k, F v) {
    auto [it, fresh] = out.emplace(k, v);
    if (!fresh) it->second = it->second + v;
  };
  for (const auto& [p, ch] : children) {
    if (ch.routed) {
      add_into(ch.key, ch.value);
      continue;
    }
    const auto other = children.find(ch.key);
    if (in.count(ch.key) && other != children.end() && other->second.routed) {
      add_into(ch.key, ch.value);
      if (claims) ++*claims;
    }
  }
  return out;
}

// A truncation kernel with a fixed verdict function that records what it was asked.
template <class Verdict>
class RecordingKernel final : public TruncationKernel {
 public:
  struct Call {
    std::vector<uint64_t> words;
    uint32_t weight;
    double magnitude;
    LayerContext layer;
  };
  explicit RecordingKernel(Verdict v) : verdict_(std::move(v)) {}

  Depends depends() const override { return Depends(); }
  bool keep(const TermView& t, double mag) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(Call{std::vector<uint64_t>(t.words.begin(), t.words.end()), t.weight, mag, t.layer});
    return verdict_(t, mag);
  }
  bool keep_batch(BasisKind, std::span<const uint64_t>, size_t, std::span<const uint32_t>, size_t,
                  std::span<const double>, LayerContext, std::span<uint8_t>) const override {
    return false;
  }
  std::vector<Call> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  Verdict verdict_;
  mutable std::mutex mutex_;
  mutable std::vector<Call> calls_;
};

// ---- random exchange scenarios ---------------------------------------------------------

// An observable over a few units spread across all W words (so products collide and rows
// are hit) and a sequence of signed rotations over the same units.
template <class A, class F, size_t W>
struct Scenario {
  std::vector<std::pair<BasisString<W>, F>> terms;
  struct Gate {
    BasisString<W> gen;
    double sign;
    double theta;
  };
  std::vector<Gate> gates;
  RefCutoff cut;
  size_t n_units = 32 * W;
};

// A random term on `units` only, drawn unit by unit in the algebra's own terms.
template <class A, size_t W>
BasisString<W> random_term_key(std::mt19937_64& rng, const std::vector<size_t>& units) {
  BasisString<W> k{};
  for (const size_t u : units) {
    if constexpr (std::is_same_v<A, PauliAlgebra>) {
      const uint64_t p = rng() % 6;  // I half of the time
      if (p == 1 || p == 3) k.set(2 * u);
      if (p == 2 || p == 3) k.set(2 * u + 1);
    } else {
      if (rng() % 5 < 2) k.set(2 * u);
      if (rng() % 5 < 2) k.set(2 * u + 1);
    }
  }
  return k;
}

// With `truncating`, magnitudes spread over three decades and a coefficient and weight cutoff.
template <class A, class F, size_t W>
Scenario<A, F, W> random_scenario(uint64_t seed, bool truncating) {
  std::mt19937_64 rng(seed);
  Scenario<A, F, W> sc;
  // Fewer units when truncating, so that held-back children often find their key.
  std::vector<size_t> units = {0, 32 * W - 1};
  while (units.size() < (truncating ? 5u : 7u)) units.push_back(rng() % (32 * W));
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  RefMap<F, W> seen;
  for (int i = 0; i < 160; ++i) {
    const BasisString<W> k = random_term_key<A, W>(rng, units);
    double c = uni(rng);
    if (truncating) c = std::copysign(std::pow(10.0, -3.0 * std::fabs(uni(rng))), c);
    if (seen.emplace(k, static_cast<F>(c)).second) sc.terms.emplace_back(k, static_cast<F>(c));
  }
  for (int g = 0; g < 6; ++g) {
    BasisString<W> gen{};
    while (gen == BasisString<W>{}) gen = random_term_key<A, W>(rng, units);
    sc.gates.push_back({gen, rng() % 2 ? 1.0 : -1.0, 0.1 + 1.1 * (uni(rng) + 1.0) / 2.0});
  }
  if (truncating) {
    // The median weight: some children pass the weight limit, some do not.
    std::vector<uint32_t> weights;
    for (const auto& [k, c] : sc.terms) weights.push_back(A::weight(k, sc.n_units));
    std::nth_element(weights.begin(), weights.begin() + weights.size() / 2, weights.end());
    sc.cut = RefCutoff{weights[weights.size() / 2], 0.02};
  }
  return sc;
}

// Runs the scenario on n partitions inside `pool`; returns the final container snapshot
// after checking every gate against the reference rotation.
template <class A, class F, size_t W>
Snapshot<F, W> run_scenario(const Scenario<A, F, W>& sc, size_t n, ThreadPool& pool) {
  auto sum = std::make_unique<Sum<F, W>>(sc.n_units, n, 4);
  RefMap<F, W> ref;
  size_t claims = 0;
  for (const auto& [k, c] : sc.terms) {
    EXPECT_TRUE(sum->add(k, c));
    ref.emplace(k, c);
  }
  EmitCutoff cutoff;
  cutoff.max_weight = sc.cut.max_weight;
  cutoff.min_coeff = sc.cut.min_coeff;
  for (const auto& g : sc.gates) {
    const auto ctx = A::make_signed_gen_context(g.gen, g.sign);
    const auto added = pool.install([&] { return sum->template apply_exchange<A>(ctx, g.theta, cutoff); });
    EXPECT_TRUE(added);
    const size_t before = ref.size();
    ref = reference_rotation<A, F, W>(ref, ctx, g.theta, sc.n_units, sc.cut, &claims);
    if (added) {
      EXPECT_EQ(*added, ref.size() - before);
    }
  }
  expect_same_terms(as_map(*sum), ref);
  const auto [visited, declined] = sum->scan_counts();
  const auto [emitted, hits] = sum->exchange_counts();
  EXPECT_LE(hits, emitted);
  EXPECT_GT(hits, 0u) << "no child met a stored key: the scenario exercises too little";
  if (!sc.cut.min_coeff) {
    EXPECT_EQ(declined, 0u);
    EXPECT_EQ(emitted, visited);
  } else {
    EXPECT_GT(declined, 0u);
    EXPECT_GT(claims, 0u) << "no held-back child was claimed";
  }
  return snapshot(*sum);
}

// For a fixed partition count the rows, their order and their coefficients do not depend on
// the pool size or on the dispatch form (the broadcast when the pool has n threads).
template <class A, class F, size_t W>
void check_scenarios(uint64_t seed) {
  for (const bool truncating : {false, true}) {
    const auto sc = random_scenario<A, F, W>(seed, truncating);
    for (const size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{8}}) {
      std::optional<Snapshot<F, W>> first;
      for (const size_t pool : {size_t{1}, size_t{2}, size_t{4}, n}) {
        SCOPED_TRACE(testing::Message() << "W " << W << " F " << sizeof(F) << " truncating " << truncating
                                        << " partitions " << n << " pool " << pool);
        const auto snap = run_scenario(sc, n, pool_of(pool));
        if (!first) {
          first = snap;
        } else {
          EXPECT_TRUE(snap == *first) << "rows or coefficients differ between pool sizes";
        }
      }
    }
  }
}

// ---- dense matrices, the independent check of the physics ----------------------------------

using Dense = Eigen::MatrixXcd;

inline Dense kron(const Dense& a, const Dense& b) {
  Dense out(a.rows() * b.rows(), a.cols() * b.cols());
  for (Eigen::Index i = 0; i < a.rows(); ++i) {
    for (Eigen::Index j = 0; j < a.cols(); ++j) out.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
  }
  return out;
}

// Qubit k is bit k of the basis index: the matrix is op(n-1) x ... x op(0).
inline Dense qubit_ops(const std::vector<char>& ops) {
  using C = std::complex<double>;
  Dense i2 = Dense::Identity(2, 2), x(2, 2), y(2, 2), z(2, 2);
  x << 0, 1, 1, 0;
  y << 0, C(0, -1), C(0, 1), 0;
  z << 1, 0, 0, -1;
  Dense m = Dense::Identity(1, 1);
  for (size_t k = ops.size(); k-- > 0;) m = kron(m, ops[k] == 'X' ? x : ops[k] == 'Y' ? y : ops[k] == 'Z' ? z : i2);
  return m;
}

// The operator of a key on n units: a Pauli string, or i^h(m) γ_j1 ... γ_jm under the
// Jordan-Wigner mapping γ_2k = Z..Z X_k, γ_2k+1 = Z..Z Y_k, h(m) = (m >> 1) & 1.
template <class A, size_t W>
Dense dense_of(const BasisString<W>& key, size_t n) {
  if constexpr (std::is_same_v<A, PauliAlgebra>) {
    std::vector<char> ops(n, 'I');
    for (size_t q = 0; q < n; ++q) ops[q] = "IXZY"[key.test(2 * q) + 2 * key.test(2 * q + 1)];
    return qubit_ops(ops);
  } else {
    Dense m = Dense::Identity(size_t{1} << n, size_t{1} << n);
    size_t count = 0;
    for (size_t j = 0; j < 2 * n; ++j) {
      if (!key.test(j)) continue;
      std::vector<char> ops(n, 'I');
      for (size_t q = 0; q < j / 2; ++q) ops[q] = 'Z';
      ops[j / 2] = j % 2 ? 'Y' : 'X';
      m = m * qubit_ops(ops);
      ++count;
    }
    return ((count >> 1) & 1 ? std::complex<double>(0, 1) : std::complex<double>(1, 0)) * m;
  }
}

template <class A, class F, class I, size_t W>
Dense dense_of(const PartitionedTermSum<F, I, W>& s, size_t n) {
  Dense m = Dense::Zero(size_t{1} << n, size_t{1} << n);
  for (const auto& p : s.partitions) {
    for (size_t r = 0; r < p.store.len; ++r) m += static_cast<double>(p.coeffs[r]) * dense_of<A>(p.store.row(r), n);
  }
  return m;
}

// U† O U for U = exp(-iθ sign G / 2); G squares to one, so U = cos(θ/2) - i sin(θ/2) sign G.
template <class A, size_t W>
Dense heisenberg(const Dense& o, const BasisString<W>& gen, double sign, double theta, size_t n) {
  const Dense g = sign * dense_of<A>(gen, n);
  const Dense u = std::cos(theta / 2) * Dense::Identity(o.rows(), o.cols()) -
                  std::complex<double>(0, std::sin(theta / 2)) * g;
  return u.adjoint() * o * u;
}

// Random observables on n units, rotated by the exchange and densely; then the expectation
// value through a frame holding one folded quarter turn, against ⟨f| U† S U |f⟩.
template <class A>
void check_against_dense(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<size_t> units(n);
  for (size_t u = 0; u < n; ++u) units[u] = u;
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  for (const size_t parts : {size_t{1}, size_t{3}}) {
    auto sum = std::make_unique<Sum<double, 1>>(n, parts, 2);
    for (int i = 0; i < 20; ++i) (void)sum->add(random_term_key<A, 1>(rng, units), uni(rng));
    Dense want = dense_of<A>(*sum, n);
    for (int g = 0; g < 5; ++g) {
      BasisString<1> gen{};
      while (gen == BasisString<1>{}) gen = random_term_key<A, 1>(rng, units);
      const double sign = rng() % 2 ? 1.0 : -1.0;
      const double theta = 2.0 * uni(rng);
      const auto ctx = A::make_signed_gen_context(gen, sign);
      ASSERT_TRUE(pool_of(parts).install([&] { return sum->template apply_exchange<A>(ctx, theta, EmitCutoff::none()); }));
      want = heisenberg<A>(want, gen, sign, theta, n);
      EXPECT_LT((dense_of<A>(*sum, n) - want).norm(), 1e-12) << "gate " << g;
    }
    BasisString<1> quarter{};
    while (quarter == BasisString<1>{}) quarter = random_term_key<A, 1>(rng, units);
    const auto fold = CliffordTableau<1>::for_rotation<A, double>(n, quarter, std::numbers::pi / 2, 1e-9);
    ASSERT_TRUE(fold.has_value());
    sum->frame.template compose<A>(*fold);
    const Dense framed = heisenberg<A>(dense_of<A>(*sum, n), quarter, 1.0, std::numbers::pi / 2, n);
    for (uint64_t f = 0; f < (uint64_t{1} << n); ++f) {
      const double got = pool_of(parts).install([&] { return sum->template expectation<A>(std::vector<uint64_t>{f}); });
      EXPECT_NEAR(got, framed(f, f).real(), 1e-12) << "state " << f;
    }
  }
}

}  // namespace quivex::testing_util
