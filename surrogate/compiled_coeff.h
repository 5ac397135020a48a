// CompiledCoeff: a straight-line program ("tape") over the symbolic coefficients of a model.
// Every distinct node of the compiled graphs is one instruction, its operands positions of
// earlier instructions, so one pass in position order yields the value of every node for a
// parameter vector. Instructions mirror the node kinds one for one (tags 0 to 4, also their
// tags in model files): Scalar c; Add a b; Scale k x; Cos p x; Sin p x.
//
// The parameter table (`lut`) holds cos θp at 2p and sin θp at 2p + 1. The root of a zero
// coefficient, which has no instruction, is 2^64 - 1 and reads as the value 0.
//
// Evaluation checks every operand against the tape's length and every table index against
// the table's length: a tape read from a damaged file, or a parameter vector too short for
// the tape, stops the call as a broken invariant instead of reading outside memory.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "surrogate/symbolic_coeff.h"

namespace quivex {

inline constexpr uint64_t kZeroRoot = ~uint64_t{0};

enum class OpTag : uint8_t { Scalar = 0, Add = 1, Scale = 2, Cos = 3, Sin = 4 };

/// One instruction: `a` is the first (Add) or only (Scale, Cos, Sin) operand; `b` is the
/// second operand of an Add, or the bit pattern of a Scalar's value or a Scale's factor.
struct CompiledOp {
  OpTag tag;
  uint32_t param;
  uint64_t a;
  uint64_t b;

  static CompiledOp scalar(double c) { return {OpTag::Scalar, 0, 0, std::bit_cast<uint64_t>(c)}; }
  static CompiledOp add(uint64_t a, uint64_t b) { return {OpTag::Add, 0, a, b}; }
  static CompiledOp scale(double k, uint64_t x) { return {OpTag::Scale, 0, x, std::bit_cast<uint64_t>(k)}; }
  static CompiledOp cos(uint32_t p, uint64_t x) { return {OpTag::Cos, p, x, 0}; }
  static CompiledOp sin(uint32_t p, uint64_t x) { return {OpTag::Sin, p, x, 0}; }

  /// The value of a Scalar, the factor of a Scale.
  double num() const { return std::bit_cast<double>(b); }
  /// Same variant and fields, floats compared by bit pattern.
  bool operator==(const CompiledOp&) const = default;
};

struct CompiledCoeff {
  std::vector<CompiledOp> ops;

  size_t len() const { return ops.size(); }

  /// Joins tapes whose operands count within each tape: shard k's operands grow by the
  /// number of instructions before it. Returns the tape and the offsets, one per shard.
  static std::pair<CompiledCoeff, std::vector<uint64_t>> merge_shards(std::vector<CompiledCoeff> shards);
  /// Joins tapes whose operands already are positions in the joined tape.
  static CompiledCoeff concat(std::vector<CompiledCoeff> parts);

  /// out[i] = the value of instruction i, `out` made exactly as long as the tape.
  void evaluate_into(const std::vector<double>& lut, std::vector<double>& out) const;
  std::vector<double> evaluate_all(const std::vector<double>& lut) const;
  /// The number of monomials of every instruction, saturating at 2^128 - 1.
  std::vector<u128> monomial_counts() const;
  /// One more than the highest parameter index of a Cos or Sin instruction (0 without any).
  size_t params_needed() const;
};

/// The result of compiling a batch: the tape and one root per coefficient.
struct CompiledBatch {
  CompiledCoeff tape;
  std::vector<uint64_t> roots;
};

/// The instruction with its operands moved by a shard offset (overflow is a broken
/// invariant).
CompiledOp shift_op(const CompiledOp& op, uint64_t offset);

}  // namespace quivex
