/*
 * Tests `NativeTruncator` without any shared library. `make` fills a `LoadedPlugin` by hand, with
 * a `Recorder` as context and functions of this file as entry points, and wraps it the way `load`
 * does. The `Recorder` counts calls and keeps the last arguments, so each test can check what
 * reached the entry. The cases cover key words passed only when bit 1 is declared, the 32-bit cut
 * of `n_units`, nonzero results meaning keep, batches handled only when the entry exists and
 * returns 0, copies shared across threads being destroyed once, and no destroy call when none was
 * exported.
 */
#include "core/policy/native_truncator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace quivex {
namespace {

// An in-process stand-in for a plug-in: entry points over a recording context.
struct Recorder {
  // The counters are atomic because the thread test calls into one `Recorder` from eight threads
  // at once.
  std::atomic<int> keep_calls{0};
  std::atomic<int> batch_calls{0};
  std::atomic<int> destroyed{0};
  // What the batch entry returns: 0 means handled, and any other value makes `keep_batch` report
  // false.
  int32_t batch_result = 0;
  // The arguments of the last keep call (single-threaded tests only).
  const uint64_t* words = nullptr;
  size_t n_words = 0;
  uint32_t basis_kind = 0, n_units = 0, weight = 0, layer_index = 0, n_layers = 0;
  double magnitude = 0;
  size_t batch_stride = 0;
  const uint64_t* batch_words = nullptr;
  size_t batch_count = 0;
};

int32_t keep_entry(void* ctx, uint32_t basis_kind, const uint64_t* words, size_t n_words,
                   uint32_t n_units, uint32_t weight, double magnitude, uint32_t layer_index,
                   uint32_t n_layers) {
  auto* r = static_cast<Recorder*>(ctx);
  r->keep_calls.fetch_add(1);
  r->basis_kind = basis_kind;
  r->words = words;
  r->n_words = n_words;
  r->n_units = n_units;
  r->weight = weight;
  r->magnitude = magnitude;
  r->layer_index = layer_index;
  r->n_layers = n_layers;
  // Even weights keep: weight 2 returns 7, which is true, and weight 1 returns 0, which is false.
  return weight % 2 == 0 ? 7 : 0;  // any nonzero value keeps
}

int32_t keep_batch_entry(void* ctx, uint32_t, const uint64_t* words, size_t stride, uint32_t,
                         const uint32_t* weights, const double*, uint32_t, uint32_t,
                         uint8_t* out, size_t count) {
  auto* r = static_cast<Recorder*>(ctx);
  r->batch_calls.fetch_add(1);
  r->batch_words = words;
  r->batch_stride = stride;
  r->batch_count = count;
  // Keeps terms of weight below 2, so weights {0, 1, 2} give {1, 1, 0}.
  for (size_t i = 0; i < count; ++i) out[i] = weights[i] < 2;
  return r->batch_result;
}

// Safe to call from several threads at once: it only counts.
int32_t counting_keep_entry(void* ctx, uint32_t, const uint64_t*, size_t, uint32_t, uint32_t,
                            double, uint32_t, uint32_t) {
  // Touches only the atomic counter, so the eight threads do not race on the other fields.
  static_cast<Recorder*>(ctx)->keep_calls.fetch_add(1);
  return 1;
}

void destroy_entry(void* ctx) { static_cast<Recorder*>(ctx)->destroyed.fetch_add(1); }

// The tests pass only dependency bits 0 to 3, which `from_bits` accepts. The destroy entry is on
// by default, so most cases also count teardown.
NativeTruncator make(Recorder& r, uint32_t depends, bool with_batch, bool with_destroy = true,
                     TruncatorKeepFn keep = &keep_entry) {
  LoadedPlugin p;
  p.ctx = &r;
  p.depends = *Depends::from_bits(depends);
  p.per_term = reinterpret_cast<void*>(keep);
  p.batch = with_batch ? reinterpret_cast<void*>(&keep_batch_entry) : nullptr;
  p.destroy = with_destroy ? &destroy_entry : nullptr;
  return NativeTruncator(std::make_shared<NativeTruncatorInner>(std::move(p)));
}

TEST(NativeTruncator, KeyWordsReachThePluginOnlyWhenDeclared) {
  const uint64_t key[4] = {0b1011, 0, 0, 0};
  // `n_units` is 2^32 + 5, weight 4, layer {2, 9}. The entry must see 5, 4, 2 and 9.
  const TermView view{BasisKind::Majorana, key, (uint64_t{1} << 32) + 5, 4, {2, 9}};
  for (uint32_t depends : {0u, 1u, 2u, 3u}) {
    Recorder r;
    NativeTruncator t = make(r, depends, false);
    EXPECT_EQ(t.depends().bits(), depends);
    // Weight 4 is even, so the entry returns 7 and the term is kept.
    EXPECT_TRUE(t.keep(view, 0.125));
    // Bit 1 is the key-words bit; with bits 2 and 0 the entry gets null and 0.
    const bool with_words = depends & 1;
    EXPECT_EQ(r.words, with_words ? key : nullptr) << depends;
    EXPECT_EQ(r.n_words, with_words ? 4u : 0u) << depends;
    EXPECT_EQ(r.basis_kind, 1u);
    EXPECT_EQ(r.n_units, 5u);  // cut to the low 32 bits
    EXPECT_EQ(r.weight, 4u);
    EXPECT_EQ(r.magnitude, 0.125);
    EXPECT_EQ(r.layer_index, 2u);
    EXPECT_EQ(r.n_layers, 9u);
  }
}

TEST(NativeTruncator, KeepIsTheEntrysNonzeroResult) {
  Recorder r;
  NativeTruncator t = make(r, 0, false);
  // Weight 2 keeps and weight 1 drops, and the call count confirms each call reached the entry.
  EXPECT_TRUE(t.keep_raw(0, {}, 3, 2, 0.5, 0, 0));
  EXPECT_FALSE(t.keep_raw(0, {}, 3, 1, 0.5, 0, 0));
  EXPECT_EQ(r.keep_calls.load(), 2);
}

TEST(NativeTruncator, BatchIsHandledOnlyWhenTheEntryExistsAndReturnsZero) {
  const std::vector<uint64_t> words = {1, 2, 3, 4, 5, 6};
  const std::vector<uint32_t> weights = {0, 1, 2};
  const std::vector<double> mags = {1, 1, 1};
  std::vector<uint8_t> out(3, 9);

  Recorder none;
  NativeTruncator no_batch = make(none, 1, false);
  // No batch entry: the result is false and the 9s in `out` survive.
  EXPECT_FALSE(no_batch.keep_batch(BasisKind::Pauli, words, 2, weights, 4, mags, {}, out));
  EXPECT_EQ(none.keep_calls.load(), 0);
  EXPECT_EQ(out, std::vector<uint8_t>(3, 9));  // nothing written

  Recorder ok;
  NativeTruncator handled = make(ok, 1, true);
  // Depends 1 passes the words and stride 2 unchanged; the outputs follow the weight-below-2 rule.
  EXPECT_TRUE(handled.keep_batch(BasisKind::Pauli, words, 2, weights, 4, mags, {}, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 1, 0}));
  EXPECT_EQ(ok.batch_words, words.data());
  EXPECT_EQ(ok.batch_stride, 2u);
  EXPECT_EQ(ok.batch_count, 3u);

  Recorder declines;
  declines.batch_result = 7;
  // Depends 0 sends null words and stride 0. The batch result 7 makes `keep_batch` report false
  // even though the entry ran once.
  NativeTruncator declined = make(declines, 0, true);
  EXPECT_FALSE(declined.keep_batch(BasisKind::Pauli, words, 2, weights, 4, mags, {}, out));
  EXPECT_EQ(declines.batch_calls.load(), 1);
  EXPECT_EQ(declines.batch_words, nullptr);  // depends 0: no words
  EXPECT_EQ(declines.batch_stride, 0u);
}

// Copies share one plug-in: concurrent calls from several threads reach the one context,
// and destroy runs exactly once, when the last copy goes, on whichever thread that is.
TEST(NativeTruncator, CopiesShareThePluginAndTheLastOneDestroysIt) {
  Recorder r;
  // Held in an optional so the original can be dropped while a copy is still alive.
  std::optional<NativeTruncator> original(make(r, 0, false, true, &counting_keep_entry));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread captures its own copy; 8 threads × 1000 calls give 8000 on the one shared
    // context.
    threads.emplace_back([copy = *original] {
      for (int i = 0; i < 1000; ++i) copy.keep_raw(0, {}, 1, 0, 1.0, 0, 0);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(r.keep_calls.load(), 8000);
  EXPECT_EQ(r.destroyed.load(), 0);

  // `original` goes first, so the copy becomes the last holder. Moving it into the thread makes
  // that thread run destroy, as the count of 1 after join shows.
  NativeTruncator last_copy = *original;
  original.reset();
  EXPECT_EQ(r.destroyed.load(), 0);
  std::thread dropper([c = std::move(last_copy)]() mutable { NativeTruncator gone = std::move(c); });
  dropper.join();
  EXPECT_EQ(r.destroyed.load(), 1);
}

TEST(NativeTruncator, WithoutCreateAndDestroyNothingIsCalledAtTheEnd) {
  Recorder r;
  { NativeTruncator t = make(r, 0, false, /*with_destroy=*/false); }
  EXPECT_EQ(r.destroyed.load(), 0);
}

}  // namespace
}  // namespace quivex
