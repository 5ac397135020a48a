// The surrogate_flush line: every digit of 128-bit counts, the discarded counts clamped at 0.
#include "surrogate/flush_log.h"

#include <gtest/gtest.h>

namespace quivex::surrogate {
namespace {

// Before is kMaxCount (2^128 - 1) and after is 4200, so monomials_discarded is 2^128 - 1 - 4200
// printed in full; terms_discarded is 340 - 310 = 30.
TEST(FlushLog, LinesCarryFullCountsAndClampTheDiscardedMonomials) {
  const FlushRecord full{7, 2, kTriggerMonomials, 340, 310, kMaxCount, 4200};
  EXPECT_EQ(flush_log_line(full),
            "{\"event\":\"surrogate_flush\",\"gate_idx\":7,\"layer_idx\":2,\"qiskit_gate_idx\":null,"
            "\"trigger\":\"monomial_threshold\",\"terms_before\":340,\"terms_after\":310,\"terms_discarded\":30,"
            "\"monomials_before\":340282366920938463463374607431768211455,\"monomials_after\":4200,"
            "\"monomials_discarded\":340282366920938463463374607431768207255,\"frequency\":null,\"weight\":null,"
            "\"coefficient\":null,\"elapsed_ms\":0.0e0}");
  // Monomials growing from 4200 to 5000 yield 0 discarded rather than a wrapped value.
  const FlushRecord grown{0, 0, kTriggerFinal, 0, 0, 4200, 5000};
  const std::string line = flush_log_line(grown);
  EXPECT_NE(line.find("\"monomials_before\":4200,\"monomials_after\":5000,\"monomials_discarded\":0,"),
            std::string::npos)
      << line;
}

}  // namespace
}  // namespace quivex::surrogate
