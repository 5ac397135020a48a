// Helpers of the run-body tests: terms and gates written as letters or key bits, one call of
// the body for a unit count on a given pool, and the dense reference of a run (the
// Heisenberg picture U† O U gate by gate, with damping by weight at every layer start).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <numbers>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Dense>

#include "core/engine/emit_cutoff.h"
#include "core/engine/run_body.h"
#include "core/engine/thread_pool.h"
#include "majorana/majorana_engine.h"
#include "pauli/pauli_engine.h"

namespace quivex::testing_util {

template <class A>
inline constexpr bool kIsPauli = A::kind == BasisKind::Pauli;

// The term of a key on n units (Pauli: n qubits; Majorana: n sites, 2n modes).
template <class A, size_t W>
TermOf<A> term_of(const BasisString<W>& key, size_t n) {
  return A::from_basis_string(key, kIsPauli<A> ? n : 2 * n);
}

// "XIZY" on as many qubits as letters.
inline PauliString pauli_term(std::string_view s) {
  BasisString<1> k{};
  for (size_t q = 0; q < s.size(); ++q) {
    if (s[q] == 'X' || s[q] == 'Y') k.set(2 * q);
    if (s[q] == 'Z' || s[q] == 'Y') k.set(2 * q + 1);
  }
  return PauliAlgebra::from_basis_string(k, s.size());
}

inline MajoranaMonomial modes(std::initializer_list<size_t> ms, size_t n_modes) {
  BasisString<1> k{};
  for (size_t m : ms) k.set(m);
  return MajoranaAlgebra::from_basis_string(k, n_modes);
}

// A shared handle to an object the test owns, which outlives every run that uses it.
template <class T>
std::shared_ptr<T> unowned(T& object) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), &object);
}

template <class Term>
Gate<Term> gate(Term generator, double angle, std::optional<uint64_t> idx = std::nullopt) {
  return Gate<Term>{idx, std::move(generator), angle};
}

// Everything one call of the body takes; `run` makes it on a pool as the entry would.
template <class A, class F>
struct RunArgs {
  using Term = TermOf<A>;
  std::vector<std::pair<Term, double>> observable;
  GateLayers<Term> layers;
  size_t n_units = 0;
  size_t partitions = 1;
  EmitCutoff cutoff;
  const ResolvedNoise* noise = nullptr;
  bool collect_counts = false;
  std::optional<std::vector<uint64_t>> fock;
  bool want_terms = true;
  bool log_gates = false;
  GateTicker* progress = nullptr;

  RunOutput<F, Term> run(ThreadPool& pool) const {
    std::optional<std::span<const uint64_t>> f;
    if (fock) f = std::span<const uint64_t>(*fock);
    const RunAtWidth<A, F> body = runner_for<A, F>(n_units);
    return pool.install([&] {
      return body(observable, layers, n_units, partitions, cutoff, noise, collect_counts, f, want_terms, log_gates,
                  progress);
    });
  }
};

// ---- dense reference -----------------------------------------------------------------

using Cd = std::complex<double>;
using DenseOp = Eigen::MatrixXcd;

// An operator with one nonzero per column: column j holds val[j] in row row[j]. Every Pauli
// string, and every Majorana monomial under Jordan-Wigner, is one.
struct SignedPerm {
  std::vector<size_t> row;
  std::vector<Cd> val;
};

// P = i^|x&z| X^x Z^z on qubits 0..n-1 (qubit k = bit k of the basis index).
inline SignedPerm pauli_perm(uint64_t x, uint64_t z, size_t n) {
  const size_t dim = size_t{1} << n;
  static const Cd kI[4] = {1.0, Cd(0, 1), -1.0, Cd(0, -1)};
  SignedPerm p{std::vector<size_t>(dim), std::vector<Cd>(dim)};
  for (size_t j = 0; j < dim; ++j) {
    p.row[j] = j ^ x;
    p.val[j] = kI[std::popcount(x & z) & 3] * ((std::popcount(z & j) & 1) ? -1.0 : 1.0);
  }
  return p;
}

// The operator of a key: Pauli from its bit pairs; Majorana as i^h(m) γ_j1 ... γ_jm with
// γ_2k = Z..Z X_k and γ_2k+1 = Z..Z Y_k, h(m) = (m >> 1) & 1.
template <class A, size_t W>
SignedPerm perm_of(const BasisString<W>& key, size_t n) {
  if constexpr (kIsPauli<A>) {
    uint64_t x = 0, z = 0;
    for (size_t q = 0; q < n; ++q) {
      x |= uint64_t{key.test(2 * q)} << q;
      z |= uint64_t{key.test(2 * q + 1)} << q;
    }
    return pauli_perm(x, z, n);
  } else {
    const size_t dim = size_t{1} << n;
    SignedPerm acc{std::vector<size_t>(dim), std::vector<Cd>(dim, 1.0)};
    for (size_t j = 0; j < dim; ++j) acc.row[j] = j;
    size_t m = 0;
    for (size_t b = 0; b < 2 * n; ++b) {
      if (!key.test(b)) continue;
      ++m;
      const size_t k = b / 2;
      const uint64_t zmask = (uint64_t{1} << k) - 1;
      const SignedPerm g = pauli_perm(uint64_t{1} << k, zmask | (b % 2 ? uint64_t{1} << k : 0), n);
      // acc = acc * g: column j of g goes to row g.row[j], then acc maps that row on.
      SignedPerm next{std::vector<size_t>(dim), std::vector<Cd>(dim)};
      for (size_t j = 0; j < dim; ++j) {
        next.row[j] = acc.row[g.row[j]];
        next.val[j] = acc.val[g.row[j]] * g.val[j];
      }
      acc = std::move(next);
    }
    if ((m >> 1) & 1) {
      for (Cd& v : acc.val) v *= Cd(0, 1);
    }
    return acc;
  }
}

inline void add_scaled(DenseOp& o, const SignedPerm& p, Cd c) {
  for (size_t j = 0; j < p.row.size(); ++j) o(static_cast<Eigen::Index>(p.row[j]), static_cast<Eigen::Index>(j)) += c * p.val[j];
}

// Tr(P O) / 2^n: the coefficient of the Hermitian, self-inverse P in O.
inline Cd component(const DenseOp& o, const SignedPerm& p) {
  Cd t = 0.0;
  for (size_t j = 0; j < p.row.size(); ++j) t += p.val[j] * o(static_cast<Eigen::Index>(j), static_cast<Eigen::Index>(p.row[j]));
  return t / static_cast<double>(p.row.size());
}

// U† O U for U = exp(-iθG/2) = cos(θ/2) - i sin(θ/2) G with G Hermitian and self-inverse.
inline DenseOp heisenberg_step(const DenseOp& o, const SignedPerm& g, double theta) {
  const double c = std::cos(theta / 2), s = std::sin(theta / 2);
  DenseOp go = DenseOp::Zero(o.rows(), o.cols()), og = DenseOp::Zero(o.rows(), o.cols());
  for (size_t j = 0; j < g.row.size(); ++j) {
    const auto r = static_cast<Eigen::Index>(g.row[j]), jj = static_cast<Eigen::Index>(j);
    go.row(r) = g.val[j] * o.row(jj);
    og.col(jj) = o.col(r) * g.val[j];
  }
  DenseOp gog = DenseOp::Zero(o.rows(), o.cols());
  for (size_t j = 0; j < g.row.size(); ++j) {
    gog.row(static_cast<Eigen::Index>(g.row[j])) = g.val[j] * og.row(static_cast<Eigen::Index>(j));
  }
  return c * c * o + Cd(0, c * s) * (go - og) + s * s * gog;
}

// Every Pauli component of O multiplied by factor(weight). Majorana keys are Pauli strings
// under Jordan-Wigner, and their weight is that string's, so one rule serves both.
template <class Factor>
DenseOp damp_by_weight(const DenseOp& o, size_t n, const Factor& factor) {
  DenseOp out = DenseOp::Zero(o.rows(), o.cols());
  for (uint64_t x = 0; x < (uint64_t{1} << n); ++x) {
    for (uint64_t z = 0; z < (uint64_t{1} << n); ++z) {
      const SignedPerm p = pauli_perm(x, z, n);
      add_scaled(out, p, component(o, p) * factor(static_cast<uint32_t>(std::popcount(x | z))));
    }
  }
  return out;
}

// The operator a run should end with: its observable, taken layer by layer (damped first
// when `damping` is given) and gate by gate through the Heisenberg picture.
template <class A, class F>
DenseOp dense_reference(const RunArgs<A, F>& args, std::optional<double> damping = std::nullopt) {
  const size_t n = args.n_units;
  DenseOp o = DenseOp::Zero(Eigen::Index{1} << n, Eigen::Index{1} << n);
  for (const auto& [term, c] : args.observable) {
    add_scaled(o, perm_of<A>(A::template to_basis_string<1>(term), n), static_cast<double>(CoeffRepr<F>::from_real(c)));
  }
  for (const auto& layer : args.layers) {
    if (damping) o = damp_by_weight(o, n, [&](uint32_t w) { return std::exp(-*damping * w); });
    for (const auto& g : layer) o = heisenberg_step(o, perm_of<A>(A::template to_basis_string<1>(g.generator), n), g.angle);
  }
  return o;
}

// The run's terms against the reference: each term's coefficient is the reference's
// component, the terms are distinct, and nothing is missing (the squared coefficients add
// up to the reference's squared norm over 2^n).
template <class A, class F>
void expect_terms_match(const RunOutput<F, TermOf<A>>& out, const DenseOp& want, size_t n, double tol) {
  ASSERT_TRUE(out.terms.has_value());
  double got_norm = 0.0;
  std::vector<std::array<uint64_t, 1>> seen;
  for (const auto& [term, c] : *out.terms) {
    const BasisString<1> key = A::template to_basis_string<1>(term);
    seen.push_back(key.words);
    const Cd comp = component(want, perm_of<A>(key, n));
    EXPECT_NEAR(static_cast<double>(c), comp.real(), tol) << "key " << key.words[0];
    EXPECT_NEAR(comp.imag(), 0.0, 1e-12);
    got_norm += static_cast<double>(c) * static_cast<double>(c);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a term listed twice";
  EXPECT_NEAR(got_norm, want.squaredNorm() / static_cast<double>(want.rows()), 10 * tol);
}

// A random circuit of generators on 1 to 3 units (30% quarter turns, some 0 and π) and an
// observable of a few random terms, on n units.
template <class A, class F>
RunArgs<A, F> random_run(std::mt19937_64& rng, size_t n, size_t n_layers, size_t max_gates) {
  RunArgs<A, F> args;
  args.n_units = n;
  std::uniform_real_distribution<double> uni(-1.0, 1.0);
  auto random_key = [&](size_t n_set) {
    BasisString<1> k{};
    std::vector<size_t> units(n);
    for (size_t u = 0; u < n; ++u) units[u] = u;
    std::shuffle(units.begin(), units.end(), rng);
    for (size_t i = 0; i < std::min(n_set, n); ++i) {
      const uint64_t bits = 1 + rng() % 3;  // one or both bits of the unit
      if (bits & 1) k.set(2 * units[i]);
      if (bits & 2) k.set(2 * units[i] + 1);
    }
    return k;
  };
  for (int t = 0; t < 6; ++t) args.observable.emplace_back(term_of<A>(random_key(rng() % (n + 1)), n), uni(rng));
  for (size_t l = 0; l < n_layers; ++l) {
    auto& layer = args.layers.emplace_back();
    const size_t n_gates = rng() % (max_gates + 1);
    for (size_t g = 0; g < n_gates; ++g) {
      const size_t kind = rng() % 10;
      double angle = 3.0 * uni(rng);
      if (kind < 3) angle = std::vector<double>{std::numbers::pi / 2, -std::numbers::pi / 2, 3 * std::numbers::pi / 2}[rng() % 3];
      if (kind == 3) angle = std::vector<double>{0.0, std::numbers::pi, -std::numbers::pi}[rng() % 3];
      layer.push_back(gate(term_of<A>(random_key(1 + rng() % 3), n), angle, g));
    }
  }
  return args;
}

}  // namespace quivex::testing_util
