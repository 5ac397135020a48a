/*
 * Tests NativeNoiseHandle against fake entry points that record every call into a Recorder passed
 * as the plug-in context, with no library loaded. factor_entry returns 1/(1+weight), so weights 0,
 * 1 and 3 give 1.0, 0.5 and 0.25. batch_entry fills its outputs with -1 and returns the Recorder's
 * chosen status. The cases cover fallback without a batch entry, a declined batch, an accepted
 * batch, single-term forwarding and short-buffer checks.
 */
#include "core/policy/native_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quivex {
namespace {

struct Call {
  const uint64_t* words;
  size_t n_words;
  uint32_t n_units, weight, layer_index, n_layers;
};

// batch_result is what batch_entry returns: 0 accepts the batch and any other value declines it.
// The batch_* fields keep only the most recent batch call.
struct Recorder {
  std::vector<Call> calls;
  int batch_calls = 0;
  int32_t batch_result = 0;
  const uint64_t* batch_words = nullptr;
  size_t batch_stride = 0;
  size_t batch_count = 0;
};

double factor_entry(void* ctx, uint32_t, const uint64_t* words, size_t n_words, uint32_t n_units,
                    uint32_t weight, uint32_t layer_index, uint32_t n_layers) {
  static_cast<Recorder*>(ctx)->calls.push_back({words, n_words, n_units, weight, layer_index, n_layers});
  return 1.0 / (1 + weight);
}

int32_t batch_entry(void* ctx, uint32_t, const uint64_t* words, size_t stride, uint32_t,
                    const uint32_t*, uint32_t, uint32_t, double* out, size_t count) {
  auto* r = static_cast<Recorder*>(ctx);
  ++r->batch_calls;
  r->batch_words = words;
  r->batch_stride = stride;
  r->batch_count = count;
  for (size_t i = 0; i < count; ++i) out[i] = -1.0;  // garbage when declining
  return r->batch_result;
}

NativeNoiseHandle make(Recorder& r, uint32_t depends, bool with_batch) {
  // The result of from_bits is dereferenced without a check, so tests pass only bit values it
  // accepts, here 0, 1 and 2.
  return NativeNoiseHandle(&r, *Depends::from_bits(depends), &factor_entry,
                           with_batch ? &batch_entry : nullptr);
}

// Three keys of two words each, read at stride 2, with one weight per term.
const std::vector<uint64_t> kWords = {10, 11, 20, 21, 30, 31};
const std::vector<uint32_t> kWeights = {0, 1, 3};

TEST(NativeNoiseHandle, WithoutBatchEntryEveryFactorComesFromThePerTermEntryInOrder) {
  Recorder r;
  NativeNoiseHandle h = make(r, 0, false);
  std::vector<double> out(3);
  // With depends 0 the words stay back even though kWords is given, so each per-term call sees
  // null and 0. The 7 units and layer {1, 4} pass through to every call.
  h.factor_batch(BasisKind::Pauli, kWords, 2, kWeights, 7, {1, 4}, out);
  EXPECT_EQ(out, (std::vector<double>{1.0, 0.5, 0.25}));
  ASSERT_EQ(r.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.calls[i].weight, kWeights[i]);
    EXPECT_EQ(r.calls[i].words, nullptr);
    EXPECT_EQ(r.calls[i].n_words, 0u);
    EXPECT_EQ(r.calls[i].n_units, 7u);
    EXPECT_EQ(r.calls[i].layer_index, 1u);
    EXPECT_EQ(r.calls[i].n_layers, 4u);
  }
}

TEST(NativeNoiseHandle, DeclinedBatchIsRecomputedTermByTermWithEachTermsWords) {
  Recorder r;
  r.batch_result = 1;
  // Depends 1 declares key words, so the batch entry and each per-term fallback call both see
  // kWords.
  NativeNoiseHandle h = make(r, 1, true);
  std::vector<double> out(3);
  h.factor_batch(BasisKind::Majorana, kWords, 2, kWeights, 7, {}, out);
  EXPECT_EQ(r.batch_calls, 1);
  EXPECT_EQ(r.batch_words, kWords.data());
  EXPECT_EQ(r.batch_stride, 2u);
  EXPECT_EQ(out, (std::vector<double>{1.0, 0.5, 0.25}));  // nothing of the batch's -1 left
  ASSERT_EQ(r.calls.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r.calls[i].words, kWords.data() + 2 * i);
    EXPECT_EQ(r.calls[i].n_words, 2u);
  }
}

TEST(NativeNoiseHandle, AcceptedBatchEndsTheCallEvenWhenEmpty) {
  Recorder r;
  // Depends 2 declares only the layer, so the batch entry gets null words and stride 0, and its -1
  // outputs stand because it accepts.
  NativeNoiseHandle h = make(r, 2, true);
  std::vector<double> out(3);
  h.factor_batch(BasisKind::Pauli, kWords, 2, kWeights, 7, {}, out);
  EXPECT_EQ(out, std::vector<double>(3, -1.0));
  EXPECT_EQ(r.batch_words, nullptr);
  EXPECT_EQ(r.batch_stride, 0u);
  EXPECT_TRUE(r.calls.empty());

  // An empty batch still reaches the batch entry, with count 0, rather than being skipped.
  h.factor_batch(BasisKind::Pauli, {}, 2, {}, 7, {}, {});
  EXPECT_EQ(r.batch_calls, 2);
  EXPECT_EQ(r.batch_count, 0u);
}

TEST(NativeNoiseHandle, FactorPassesTheViewAndReturnsTheValueUnchanged) {
  Recorder r;
  NativeNoiseHandle h = make(r, 1, false);
  const uint64_t key[2] = {5, 6};
  // n_units is 2^32 + 1, which the plug-in receives as 1. Weight 9 gives 1/(1+9) = 0.1.
  const TermView view{BasisKind::Pauli, key, (uint64_t{1} << 32) + 1, 9, {3, 8}};
  EXPECT_EQ(h.factor(view), 0.1);
  ASSERT_EQ(r.calls.size(), 1u);
  EXPECT_EQ(r.calls[0].words, key);
  EXPECT_EQ(r.calls[0].n_words, 2u);
  EXPECT_EQ(r.calls[0].n_units, 1u);
  EXPECT_EQ(r.calls[0].layer_index, 3u);
  EXPECT_EQ(r.calls[0].n_layers, 8u);
}

TEST(NativeNoiseHandle, ShortBatchBuffersAreAnInternalFailure) {
  Recorder r;
  // Depends 1 makes the word-length check apply. Below, five words are one short of the 6 needed
  // for 3 terms at stride 2.
  NativeNoiseHandle h = make(r, 1, false);
  std::vector<double> out(2);
  EXPECT_THROW(h.factor_batch(BasisKind::Pauli, kWords, 2, kWeights, 7, {}, out), InternalFailure);
  std::vector<double> room(3);
  EXPECT_THROW(h.factor_batch(BasisKind::Pauli, std::span(kWords).first(5), 2, kWeights, 7, {}, room),
               InternalFailure);
  // Neither failing call reached the per-term entry, because both checks run before any plug-in
  // call.
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace
}  // namespace quivex
