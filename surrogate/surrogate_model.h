// SurrogateModel: the result of a symbolic build, the expectation value of the observable
// as an explicit function of the circuit parameters. Each term is a weight (its overlap with
// the initial state, read out through the Clifford frame) and the tape position of its
// symbolic coefficient; one tape serves all terms, so one pass over it per parameter vector
// gives every coefficient. A model is only read once built or loaded, so any number of
// threads may evaluate it at once.
//
// Value for θ: Σ overlap · value(root) over the terms, a term with the zero root 2^64 - 1
// contributing 0.0. `evaluate` sums the terms in parallel (contiguous runs from −0.0, joined
// left plus right, so the last bits can vary with the pool's division of the work);
// `evaluate_batch` evaluates the sets in parallel, each set alone on one worker with that
// thread's scratch list, summed in term order from −0.0 (reproducible exactly).
//
// The model file (model_file.cc) writes and reads models exactly, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "surrogate/compiled_coeff.h"

namespace quivex {

struct SurrogateTerm {
  double overlap;
  uint64_t root;  // kZeroRoot for a zero coefficient
};

/// A failed model file operation: the text the caller raises as OSError.
struct ModelFileError {
  std::string text;
};

struct SurrogateModel {
  std::vector<SurrogateTerm> terms;
  CompiledCoeff tape;
  uint64_t n_params = 0;

  /// cos θp at 2p, sin θp at 2p + 1, for every given θ, from one sincos each.
  static std::vector<double> make_lut(const std::vector<double>& params);

  /// The value for one parameter vector (not compared with n_params here).
  double evaluate(const std::vector<double>& params) const;
  /// The values for many vectors, entry i for param_sets[i].
  std::vector<double> evaluate_batch(const std::vector<std::vector<double>>& param_sets) const;
  /// Monomials of all terms, a shared root counted once per term; saturates at 2^128 - 1.
  u128 n_monomials() const;

  /// Writes the model file at path; the blocks are cut by the current pool's size and
  /// compressed on it. Nothing is written when a block fails to compress.
  std::optional<ModelFileError> save(const std::string& path) const;
  /// Reads a model file. A damaged uncompressed block is a broken invariant (thrown).
  static std::variant<SurrogateModel, ModelFileError> load(const std::string& path);
};

}  // namespace quivex
