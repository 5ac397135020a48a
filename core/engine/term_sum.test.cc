/*
 * Tests TermSum, a partition of coefficients keyed by basis strings, across adding and merging
 * terms, assigning partitions from key hashes, holding back and claiming children, and rebuilding
 * through reclaim and repack. It also covers kernel-driven truncation and noise scaling in batches
 * of 1024, and access to the whole partition. The helpers build distinct numbered keys, fill a sum
 * with known coefficients, and plant per-row state and counters. A rebuild must then clear that
 * per-row state while leaving the counters and the phase flag alone. The kernel tests use scripted
 * kernels that copy every batch and single-term call. The test compares those copies with a
 * snapshot of the rows taken before the pass.
 */
#include "core/engine/term_sum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "majorana/majorana_algebra.h"
#include "pauli/pauli_algebra.h"
#include "tests/cpp/keys.h"

namespace quivex {
namespace {

using testing_support::key_of;

// Used only as inputs and expected results in the FactorDoubleTest cases, where NaN and infinity
// must pass through the multiplication unchanged.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Sum<F, W> fixes the coefficient type F and a key width of W 64-bit words, and chooses the inline
// position type from the same W.
template <class F, size_t W>
using Sum = TermSum<F, InlinePositionType<W>, W>;

// A distinct key per i with i in word 0; wider keys also use their last word.
template <size_t W>
BasisString<W> numbered_key(uint64_t i) {
  // Zero-initialized, so every bit outside word 0 and the one bit set below is clear.
  BasisString<W> k{};
  k.words[0] = i;
  // The shift is i % 61 + 3, which stays in 3..63 and never reaches 64; for example i = 100 sets
  // bit 42 of the last word.
  if constexpr (W > 1) k.words[W - 1] |= uint64_t{1} << (i % 61 + 3);
  return k;
}

template <class S>
void fill(S& s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Row r gets key number r and coefficient r + 1, so later tests can recover a key's number
    // from its coefficient. The cast takes the value type from coeffs, so float sums receive float
    // values; ASSERT_TRUE here leaves only this helper.
    ASSERT_TRUE(s.add(numbered_key<S::Key::kWords>(i), static_cast<typename decltype(s.coeffs)::value_type>(i + 1))
                    .has_value());
  }
}

template <class S>
std::vector<typename S::Key> keys_of(const S& s) {
  std::vector<typename S::Key> out;
  // Reads rows 0..len-1 in row order, which for a freshly filled sum is the order in which the
  // keys were added.
  for (size_t r = 0; r < s.store.len; ++r) out.push_back(s.store.row(r));
  return out;
}

// Held-back state, a synced inverted index and counters, so rebuilds have something to clear.
template <class S>
void dirty(S& s) {
  // Sizes pending_slot to the current row count, so hold_back(1, …) and claim(1) register only
  // when row 1 exists; on an empty partition both are dropped.
  s.reset_pending();
  s.hold_back(1, 0.25);
  s.claim(1);
  // Brings inverted.row_count up to the store's length, so a later check for zero shows the index
  // was reset.
  s.inverted.sync_to(s.store);
  // Distinct values 11..14 let expect_row_state_cleared tell the counters apart and confirm that a
  // rebuild keeps each one.
  s.emitted = 11;
  s.hits = 12;
  s.visited = 13;
  s.declined = 14;
  s.pending_needs_phase = true;
}

template <class S>
void expect_row_state_cleared(const S& s) {
  // Rebuilds clear the inverted index and every pending or claimed list, but keep the four
  // counters and pending_needs_phase exactly as dirty set them.
  EXPECT_EQ(s.inverted.row_count, 0u);
  EXPECT_TRUE(s.inverted.row_parity.empty());
  EXPECT_TRUE(s.pending_slot.empty());
  EXPECT_TRUE(s.pending_rows.empty());
  EXPECT_TRUE(s.pending_vals.empty());
  EXPECT_TRUE(s.claimed_rows.empty());
  EXPECT_EQ(s.emitted, 11u);
  EXPECT_EQ(s.hits, 12u);
  EXPECT_EQ(s.visited, 13u);
  EXPECT_EQ(s.declined, 14u);
  EXPECT_TRUE(s.pending_needs_phase);
}

// ---- record, add, placement -----------------------------------------------------------

TEST(TermSumTest, NewPartition) {
  // A requested inline width is clamped into 1..32: 0 becomes 1, 7 stays 7 and 40 becomes 32.
  for (const auto& [requested, width] : {std::pair<size_t, size_t>{0, 1}, {7, 7}, {40, 32}}) {
    const auto s = Sum<double, 4>::with_inline_positions(9, requested);
    EXPECT_TRUE(s.is_empty());
    EXPECT_EQ(s.inline_width(), width);
    // An empty partition has 16 slots and no row bytes, and 16 slots times 8 bytes gives 128; the
    // same formula appears later as rows.capacity() + slots * 8.
    EXPECT_EQ(s.key_bytes(), 128u);
    // One column per bit position of the key: 4 words × 64 bits = 256.
    EXPECT_EQ(s.inverted.columns.size(), 256u);
    EXPECT_EQ(s.n_units, 9u);
    EXPECT_EQ(s.emitted + s.hits + s.visited + s.declined, 0u);
    EXPECT_FALSE(s.pending_needs_phase);
    // No per-row array has allocated before the first add.
    EXPECT_EQ(s.coeffs.capacity() + s.scan_bitmap.capacity() + s.scan_rows.capacity() + s.pending_slot.capacity() +
                  s.pending_rows.capacity() + s.pending_vals.capacity() + s.claimed_rows.capacity(),
              0u);
  }
}

TEST(TermSumTest, AddMergesEqualKeysInInputOrder) {
  auto s = Sum<double, 1>::with_inline_positions(32, 2);
  // Three positions exceed the inline width of 2, so this key is stored in overflow form.
  const auto a = key_of<1>({1, 2, 3});  // overflow row
  const auto b = key_of<1>({7});
  ASSERT_TRUE(s.add(a, 0.5).has_value());
  ASSERT_TRUE(s.add(b, 2.0).has_value());
  // Equal keys merge into the existing row: 0.5 + -0.5 leaves row 0 at 0.0 instead of removing it.
  ASSERT_TRUE(s.add(a, -0.5).has_value());
  EXPECT_EQ(s.store.len, 2u);
  EXPECT_EQ(s.coeffs, (std::vector<double>{0.0, 2.0}));  // a zero sum keeps its row
  ASSERT_TRUE(s.add(a, 1.0).has_value());
  EXPECT_EQ(s.coeffs, (std::vector<double>{1.0, 2.0}));
  EXPECT_EQ(s.store.find(a), std::optional<size_t>(0));
  // add does not touch the inverted index, and merging does not count as a hit.
  EXPECT_EQ(s.inverted.row_count, 0u);  // indexed only at the next scan
  EXPECT_EQ(s.hits, 0u);

  auto f = Sum<float, 1>::with_inline_positions(32, 2);
  ASSERT_TRUE(f.add(b, 1.0f).has_value());
  // 1e-8f is below half the float spacing at 1.0 (about 6e-8), so the float sum rounds back to
  // 1.0f, which a double accumulator would not do.
  ASSERT_TRUE(f.add(b, 1e-8f).has_value());
  EXPECT_EQ(f.coeffs, std::vector<float>{1.0f});  // summed in single precision
}

TEST(TermSumTest, AddAtTheCeilingChangesNothing) {
  auto s = Sum<double, 2>::with_inline_positions(64, 4);
  // Limits rows to 3 for as long as the guard lives, so the fourth distinct key is refused.
  const test_hooks::ScopedRowCeiling ceiling(3);
  fill(s, 3);
  const auto rows = s.store.rows;
  const size_t count = s.store.count;
  // A refused add returns no value and leaves rows, count, len and coefficients exactly as they
  // were.
  EXPECT_FALSE(s.add(numbered_key<2>(100), 5.0).has_value());
  EXPECT_EQ(s.store.len, 3u);
  EXPECT_EQ(s.store.rows, rows);
  EXPECT_EQ(s.store.count, count);
  EXPECT_EQ(s.coeffs, (std::vector<double>{1, 2, 3}));
  // A key already present still merges.
  EXPECT_TRUE(s.add(numbered_key<2>(0), 5.0).has_value());
  // Row 0 held 1.0 from fill, and merging 5.0 gives 6.0 even at the ceiling.
  EXPECT_EQ(s.coeffs[0], 6.0);
}

TEST(TermSumTest, PartitionRule) {
  // With 0 or 1 partitions every hash maps to partition 0, including the all-zero and all-ones
  // hashes.
  for (uint64_t h : {uint64_t{0}, ~uint64_t{0}, uint64_t{0x0000000712345678}}) {
    EXPECT_EQ(partition_from_hash(h, 0), 0u);
    EXPECT_EQ(partition_from_hash(h, 1), 0u);
  }
  // Only the high 32 bits of the hash decide the partition: 0x7 followed by any low half gives 7
  // mod 4 = 3, and 0x4_89ABCDEF gives 4 mod 4 = 0.
  EXPECT_EQ(partition_from_hash(0x00000007'00000000ull, 4), 3u);
  EXPECT_EQ(partition_from_hash(0x00000007'FFFFFFFFull, 4), 3u);
  EXPECT_EQ(partition_from_hash(0x00000004'89ABCDEFull, 4), 0u);
  EXPECT_EQ(partition_from_hash(0xFFFFFFFF'00000000ull, 7), 0xFFFFFFFFull % 7);
  const auto key = key_of<4>({5, 200});
  // partition_of applies the same rule to the key's hash_value().
  EXPECT_EQ(partition_of(key, 5), partition_from_hash(key.hash_value(), 5));
}

// The division-free form used by the scan and the claims agrees with the rule everywhere:
// the edges of the 32-bit dividend and divisor, and random hashes for every small count.
TEST(TermSumTest, PartitionRuleWithoutDivision) {
  // A fixed seed makes any failing hash reproducible.
  std::mt19937_64 rng(14);
  std::vector<uint64_t> hashes = {0, ~uint64_t{0}, 0xFFFFFFFF'00000000ull, 0x00000001'00000000ull,
                                  0x80000000'00000000ull, 0x7FFFFFFF'FFFFFFFFull};
  for (int i = 0; i < 2000; ++i) hashes.push_back(rng());
  // The counts span the full 32-bit divisor range, including 0xFFFFFFFF, one just above 2^31 and
  // primes such as 65537. Together with every n in 0..130, these are the cases a precomputed
  // division-free form is most likely to get wrong.
  std::vector<size_t> counts = {0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000001u, 0x10000u, 65537, 1000003};
  for (size_t n = 0; n <= 130; ++n) counts.push_back(n);
  for (const size_t n : counts) {
    const PartitionRule rule(n);
    // ASSERT_EQ stops at the first mismatch, and the streamed message names the hash and count
    // that broke.
    for (const uint64_t h : hashes) ASSERT_EQ(rule.of(h), partition_from_hash(h, n)) << "hash " << h << " n " << n;
  }
}

// ---- held-back children ---------------------------------------------------------------

TEST(TermSumTest, HeldBackChildren) {
  auto s = Sum<double, 1>::with_inline_positions(32, 4);
  fill(s, 8);
  s.reset_pending();
  // reset_pending sizes the slot table to the row count (8) and marks every slot empty with
  // kNoRow.
  EXPECT_EQ(s.pending_slot, std::vector<uint32_t>(8, kNoRow));
  s.hold_back(5, 0.5);
  s.hold_back(2, -0.25);
  s.hold_back(8, 9.0);  // beyond the table: dropped
  // Held-back rows are listed in call order, with each value at the same index as its row.
  EXPECT_EQ(s.pending_rows, (std::vector<uint32_t>{5, 2}));
  EXPECT_EQ(s.pending_vals, (std::vector<double>{0.5, -0.25}));
  // pending_slot maps a row to its index in pending_rows: row 5 was held first (slot 0) and row 2
  // second (slot 1).
  EXPECT_EQ(s.pending_slot[5], 0u);
  EXPECT_EQ(s.pending_slot[2], 1u);
  EXPECT_EQ(s.pending_slot_of(2), std::optional<size_t>(1));
  EXPECT_EQ(s.pending_slot_of(3), std::nullopt);
  // Lookups return nullopt both for rows that hold nothing back and for rows past the table.
  EXPECT_EQ(s.pending_slot_of(100), std::nullopt);

  s.claim(3);    // holds nothing back
  s.claim(100);  // beyond the table
  s.claim(2);
  // Only row 2 was both in range and held back, so it is the only row recorded as claimed.
  EXPECT_EQ(s.claimed_rows, std::vector<uint32_t>{2});

  ASSERT_TRUE(s.add(numbered_key<1>(50), 1.0).has_value());  // a ninth row
  s.reset_pending();
  // The new ninth row grows the table to 9, and the three lists are emptied.
  EXPECT_EQ(s.pending_slot, std::vector<uint32_t>(9, kNoRow));
  EXPECT_TRUE(s.pending_rows.empty() && s.pending_vals.empty() && s.claimed_rows.empty());

  // A table longer than the row count keeps its length.
  s.pending_slot.resize(20, kNoRow);
  s.reset_pending();
  // reset_pending grows the table but never shrinks it.
  EXPECT_EQ(s.pending_slot.size(), 20u);
}

// The arrays kept per row beside the key store reserve what its cells do, never more: on
// their own they would double and hold up to twice the rows.
TEST(TermSumTest, PerRowArraysGrowWithTheStoresRowCapacity) {
  // The same sum is refilled at each size; keys already present merge, so the row count rises to
  // exactly n each time.
  auto s = Sum<double, 1>::with_inline_positions(64, 4);
  for (const size_t n : {100u, 1000u, 5000u, 20000u}) {
    fill(s, n);
    s.reset_pending();
    s.inverted.sync_to(s.store);
    // Each bound is checked against the store's own row capacity, and bit arrays are checked
    // against one 64-bit word per 64 rows, rounded up; for example, a capacity of 1000 rows allows
    // 16 words.
    const size_t cap = s.store.row_capacity();
    ASSERT_GE(cap, s.store.len);
    EXPECT_LE(s.coeffs.capacity(), cap) << n;
    EXPECT_LE(s.pending_slot.capacity(), cap) << n;
    EXPECT_LE(s.held_bits.capacity(), (cap + 63) / 64) << n;
    EXPECT_LE(s.inverted.row_parity.capacity(), (cap + 63) / 64) << n;
    size_t dense = 0;
    for (const auto& col : s.inverted.columns) {
      if (const auto* d = std::get_if<InvertedIndex::Dense>(&col)) {
        ++dense;
        EXPECT_LE(d->bits.capacity(), (cap + 63) / 64) << n;
      }
    }
    // Requires at least one dense column, so the bound checked inside the loop is actually
    // exercised.
    EXPECT_GT(dense, 0u) << n;
  }
}

// ---- rebuilds -------------------------------------------------------------------------

TEST(TermSumTest, ReclaimKeepsSurvivorsInOrder) {
  auto s = Sum<double, 1>::with_inline_positions(32, 3);
  const std::vector<BasisString<1>> keys = {key_of<1>({0}), key_of<1>({1, 2, 3, 4}), key_of<1>({5}),
                                            key_of<1>({6, 7, 8, 9, 10}), key_of<1>({11})};
  // The coefficient 10 + i identifies the key, so the predicate below can find out which row it
  // was asked about.
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(s.add(keys[i], 10.0 + i).has_value());
  dirty(s);
  std::vector<size_t> asked;
  // The predicate returns true to keep a row. Keys 1 and 3, the two overflow rows, are dropped.
  const auto removed = s.reclaim([&](const BasisString<1>& key, const double& c) {
    asked.push_back(static_cast<size_t>(c) - 10);
    EXPECT_EQ(key, keys[asked.back()]);
    return asked.back() != 1 && asked.back() != 3;
  });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  // The predicate runs once per row, in row order.
  EXPECT_EQ(asked, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(keys_of(s), (std::vector<BasisString<1>>{keys[0], keys[2], keys[4]}));
  EXPECT_EQ(s.coeffs, (std::vector<double>{10, 12, 14}));
  // Survivors are renumbered densely in their old order, so key 2 moves from row 2 to row 1 and a
  // dropped key is no longer found.
  EXPECT_EQ(s.store.find(keys[2]), std::optional<size_t>(1));
  EXPECT_EQ(s.store.find(keys[1]), std::nullopt);
  EXPECT_EQ(s.inline_width(), 3u);
  expect_row_state_cleared(s);

  // Overflow rows stay overflow rows.
  auto t = Sum<double, 1>::with_inline_positions(32, 3);
  for (size_t i = 0; i < keys.size(); ++i) ASSERT_TRUE(t.add(keys[i], 1.0).has_value());
  // Keeping only keys with more than one position leaves the two overflow keys, which the rebuild
  // keeps in overflow form.
  ASSERT_TRUE(t.reclaim([](const auto& key, const auto&) { return key.count() > 1; }).has_value());
  EXPECT_EQ(keys_of(t), (std::vector<BasisString<1>>{keys[1], keys[3]}));
  EXPECT_TRUE(t.store.is_overflow(0) && t.store.is_overflow(1));
  EXPECT_EQ(t.store.overflow.size(), 2u);
}

TEST(TermSumTest, ReclaimAlwaysRebuilds) {
  // Nothing to remove: same rows, fresh state.
  auto s = Sum<float, 2>::with_inline_positions(64, 4);
  fill(s, 30);
  const auto before = keys_of(s);
  const auto coeffs = s.coeffs;
  dirty(s);
  // Nothing is removed, yet the store, index and pending state are still rebuilt.
  ASSERT_EQ(*s.reclaim([](const auto&, const auto&) { return true; }), 0u);
  EXPECT_EQ(keys_of(s), before);
  EXPECT_EQ(s.coeffs, coeffs);
  for (size_t r = 0; r < before.size(); ++r) EXPECT_EQ(s.store.find(before[r]), std::optional<size_t>(r));
  expect_row_state_cleared(s);

  // Everything removed: the table keeps the size reserved for the old row count.
  auto t = Sum<double, 1>::with_inline_positions(32, 4);
  fill(t, 100);
  EXPECT_EQ(t.store.slots.size(), 256u);
  // Removing all 100 rows empties the coefficients but keeps the 256 slots reserved before.
  ASSERT_EQ(*t.reclaim([](const auto&, const auto&) { return false; }), 100u);
  EXPECT_TRUE(t.is_empty());
  EXPECT_TRUE(t.coeffs.empty());
  EXPECT_EQ(t.store.slots.size(), 256u);
  // With no rows left, key_bytes is just the row buffer's capacity plus 8 bytes per slot.
  EXPECT_EQ(t.key_bytes(), t.store.rows.capacity() + 256u * 8);

  // Eleven rows inserted one by one sit in 16 slots; their rebuild takes 32.
  auto u = Sum<double, 1>::with_inline_positions(32, 4);
  fill(u, 11);
  // Rows added one by one grow the table only as needed, while a rebuild of the same 11 rows
  // reserves 32 slots.
  EXPECT_EQ(u.store.slots.size(), 16u);
  ASSERT_EQ(*u.reclaim([](const auto&, const auto&) { return true; }), 0u);
  EXPECT_EQ(u.store.slots.size(), 32u);

  // An empty partition is rebuilt too.
  auto e = Sum<double, 1>::with_inline_positions(32, 4);
  dirty(e);
  ASSERT_EQ(*e.reclaim([](const auto&, const auto&) { return true; }), 0u);
  // An empty partition keeps its initial 16 slots after the rebuild.
  EXPECT_EQ(e.store.slots.size(), 16u);
  expect_row_state_cleared(e);
}

// Large enough that the rebuilds enter their slots bucket by bucket (32768 slots, 8 buckets).
TEST(TermSumTest, LargeRebuildFindsEverySurvivorUnderItsNewRow) {
  auto s = Sum<double, 2>::with_inline_positions(128, 4);
  // 20000 rows with coefficients 1..20000; the table gets 32768 slots, which the rebuilds fill
  // bucket by bucket.
  fill(s, 20000);
  const auto keys = keys_of(s);
  // Rows whose coefficient i + 1 is a multiple of 3 are dropped: floor(20000 / 3) = 6666 of them.
  ASSERT_EQ(*s.reclaim([](const auto&, const double& c) { return static_cast<uint64_t>(c) % 3 != 0; }), 6666u);
  EXPECT_EQ(s.store.slots.size(), 32768u);
  // r counts survivors only, so each kept key must be found at exactly the dense row number it
  // would get by keeping the old order.
  size_t r = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if ((i + 1) % 3 == 0) {
      EXPECT_EQ(s.store.find(keys[i]), std::nullopt) << i;
    } else {
      EXPECT_EQ(s.store.find(keys[i]), std::optional<size_t>(r)) << i;
      ++r;
    }
  }
  EXPECT_EQ(r, s.store.len);
  // count equals len after the rebuild, so no removed entries linger in the table.
  EXPECT_EQ(s.store.count, s.store.len);
  // Repack keeps every number and finds every key.
  const auto kept = keys_of(s);
  ASSERT_TRUE(s.repack(8).has_value());
  EXPECT_EQ(s.store.slots.size(), 32768u);  // reserved for the 13,334 rows
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(s.store.find(kept[i]), std::optional<size_t>(i));
}

TEST(TermSumTest, RebuildPastTheCeilingLeavesThePartitionAsItWas) {
  // Four words per key and an inline width of 2, with six rows filled and pending state planted
  // before the ceiling is lowered to 4.
  auto s = Sum<double, 4>::with_inline_positions(128, 2);
  fill(s, 6);
  dirty(s);
  const auto keys = keys_of(s);
  const auto rows = s.store.rows;
  const auto coeffs = s.coeffs;
  const auto pending_slot = s.pending_slot;
  const test_hooks::ScopedRowCeiling ceiling(4);
  size_t asked = 0;
  // The predicate keeps every row, so the rebuild would need 6 rows under a ceiling of 4; it fails
  // and returns no value. Failed rebuilds leave every structure as it was.
  EXPECT_FALSE(s.reclaim([&](const auto&, const auto&) { return ++asked > 0; }).has_value());
  EXPECT_FALSE(s.repack(8).has_value());
  EXPECT_EQ(keys_of(s), keys);
  EXPECT_EQ(s.store.rows, rows);
  EXPECT_EQ(s.store.inline_width, 2u);
  EXPECT_EQ(s.coeffs, coeffs);
  // The inverted index synced by dirty still holds its 6 rows, so a failed rebuild did not reset
  // anything.
  EXPECT_EQ(s.inverted.row_count, 6u);
  EXPECT_EQ(s.pending_slot, pending_slot);
  EXPECT_EQ(s.pending_rows, std::vector<uint32_t>{1});
  EXPECT_EQ(s.pending_vals, std::vector<double>{0.25});
  EXPECT_EQ(s.claimed_rows, std::vector<uint32_t>{1});
  for (size_t r = 0; r < keys.size(); ++r) EXPECT_EQ(s.store.find(keys[r]), std::optional<size_t>(r));
  // Dropping enough rows fits under the ceiling.
  EXPECT_EQ(*s.reclaim([&](const auto&, const double& c) { return c <= 4.0; }), 2u);
  EXPECT_EQ(s.coeffs, (std::vector<double>{1, 2, 3, 4}));
}

TEST(TermSumTest, RepackMovesRowsBetweenInlineAndOverflowForm) {
  auto s = Sum<double, 2>::with_inline_positions(64, 2);
  std::mt19937_64 rng(5);
  std::vector<BasisString<2>> keys;
  for (int i = 0; i < 200; ++i) {
    BasisString<2> k{};
    // Each key gets up to 6 positions out of 128, with repeats possible, so some keys exceed the
    // inline width of 2 and go to overflow.
    for (int b = 0, n = rng() % 7; b < n; ++b) k.set(rng() % 128);
    // Duplicates are skipped, so keys[r] is the key of row r.
    if (s.store.find(k)) continue;
    ASSERT_TRUE(s.add(k, 0.5 * i).has_value());
    keys.push_back(k);
  }
  const auto coeffs = s.coeffs;
  ASSERT_GT(s.store.overflow.size(), 0u);
  dirty(s);
  // A width of 6 fits every key of at most six positions, so the overflow store ends up empty.
  ASSERT_TRUE(s.repack(6).has_value());
  EXPECT_EQ(s.inline_width(), 6u);
  EXPECT_TRUE(s.store.overflow.empty());
  EXPECT_EQ(keys_of(s), keys);
  EXPECT_EQ(s.coeffs, coeffs);
  for (size_t r = 0; r < keys.size(); ++r) EXPECT_EQ(s.store.find(keys[r]), std::optional<size_t>(r));
  expect_row_state_cleared(s);

  ASSERT_TRUE(s.repack(0).has_value());
  // repack clamps its width the same way construction does: 0 becomes 1 and 40 becomes 32.
  EXPECT_EQ(s.inline_width(), 1u);
  EXPECT_EQ(keys_of(s), keys);
  ASSERT_TRUE(s.repack(40).has_value());
  EXPECT_EQ(s.inline_width(), 32u);
  // The same width still rebuilds.
  s.inverted.sync_to(s.store);
  ASSERT_TRUE(s.repack(32).has_value());
  // Repacking to the current width still rebuilds, as the cleared index shows.
  EXPECT_EQ(s.inverted.row_count, 0u);
  EXPECT_EQ(s.coeffs, coeffs);
}

// ---- kernel truncation ----------------------------------------------------------------

struct BatchCall {
  // Holds copies of one kernel call's arguments, since the spans the pass hands over are not kept
  // after the call.
  BasisKind kind;
  std::vector<uint64_t> words;
  size_t stride;
  std::vector<uint32_t> weights;
  size_t n_units;
  std::vector<double> magnitudes;
  LayerContext layer;
};

// Handles the batches `handles` says yes to, writing decide(words of the term) per term,
// and answers single terms with decide as well.
class ScriptedTruncator final : public TruncationKernel {
 public:
  // handles chooses which batch indices are accepted; a declined batch makes the pass fall back to
  // asking term by term.
  std::function<bool(size_t batch)> handles = [](size_t) { return true; };
  // By default every term is kept, since a decision byte of 1 is nonzero.
  std::function<uint8_t(std::span<const uint64_t> words)> decide = [](auto) { return uint8_t{1}; };
  // Lets a test leave chosen positions of the decision buffer unwritten, to show what value the
  // pass then reads there.
  std::function<bool(size_t batch, size_t j)> writes = [](size_t, size_t) { return true; };
  mutable std::vector<BatchCall> batches;
  mutable std::vector<BatchCall> singles;  // one term each

  Depends depends() const override { return Depends(); }
  bool keep(const TermView& t, double magnitude) const override {
    // A single term is recorded like a batch of one, with a stride of the key's word count and one
    // weight and magnitude.
    singles.push_back({t.basis_kind, {t.words.begin(), t.words.end()}, t.words.size(), {t.weight}, t.n_units,
                       {magnitude}, t.layer});
    return decide(t.words) != 0;
  }
  bool keep_batch(BasisKind kind, std::span<const uint64_t> words, size_t stride, std::span<const uint32_t> weights,
                  size_t n_units, std::span<const double> magnitudes, LayerContext layer,
                  std::span<uint8_t> out) const override {
    // The batch index is the number of batches seen before this call, so it counts declined
    // batches too.
    const size_t b = batches.size();
    batches.push_back({kind, {words.begin(), words.end()}, stride, {weights.begin(), weights.end()}, n_units,
                       {magnitudes.begin(), magnitudes.end()}, layer});
    EXPECT_EQ(out.size(), weights.size());
    if (!handles(b)) {
      // The 0x55 bytes show that a declined batch's output is ignored; if they were read as
      // decisions, every row would be kept.
      std::fill(out.begin(), out.end(), uint8_t{0x55});  // must be ignored
      return false;
    }
    for (size_t j = 0; j < out.size(); ++j) {
      // Term j's words occupy out positions j * stride through j * stride + stride - 1 of the
      // flattened word span.
      if (writes(b, j)) out[j] = decide(words.subspan(j * stride, stride));
    }
    return true;
  }
};

template <class S, class A>
void expect_batch_matches_rows(const BatchCall& call, const S& s, size_t start, LayerContext layer) {
  // Compares one recorded batch with the snapshot rows start..start + size - 1: words flattened
  // with stride W, weights from the algebra for n_units, and magnitudes as the absolute value of
  // each coefficient converted to double.
  constexpr size_t W = S::Key::kWords;
  EXPECT_EQ(call.kind, A::kind);
  EXPECT_EQ(call.stride, W);
  EXPECT_EQ(call.n_units, s.n_units);
  EXPECT_EQ(call.layer, layer);
  ASSERT_EQ(call.words.size(), call.weights.size() * W);
  for (size_t j = 0; j < call.weights.size(); ++j) {
    const auto key = s.store.row(start + j);
    for (size_t w = 0; w < W; ++w) ASSERT_EQ(call.words[j * W + w], key.words[w]) << start + j;
    EXPECT_EQ(call.weights[j], A::weight(key, s.n_units));
    // Noise batches carry no magnitudes, so that check is skipped for them.
    if (!call.magnitudes.empty()) {
      EXPECT_EQ(call.magnitudes[j], std::fabs(static_cast<double>(s.coeffs[start + j])));
    }
  }
}

// The parameter is the number of rows to fill.
class KernelBatchTest : public ::testing::TestWithParam<size_t> {};

TEST_P(KernelBatchTest, TruncationAsksInBatchesOf1024InRowOrder) {
  const size_t n = GetParam();
  auto s = Sum<double, 4>::with_inline_positions(128, 6);
  fill(s, n);
  // Every third coefficient is negated, so the magnitudes must come from the absolute values, not
  // the signed coefficients.
  for (size_t i = 0; i < n; i += 3) s.coeffs[i] = -s.coeffs[i];
  // Copies the whole sum before the pass, so batches can be checked against the old row numbering.
  const auto before = s;
  ScriptedTruncator kernel;
  // Keep rows whose number is not a multiple of 3, with assorted nonzero bytes.
  kernel.decide = [](std::span<const uint64_t> w) -> uint8_t {
    const uint8_t yes[] = {1, 2, 0xFF};
    // Any nonzero byte means keep, so 2 and 0xFF must act like 1; keys whose number is a multiple
    // of 3 get 0 and are dropped.
    return w[0] % 3 == 0 ? 0 : yes[w[0] % 3];
  };
  const LayerContext layer{2, 5};
  const auto removed = s.reclaim_by_kernel<PauliAlgebra>(kernel, layer);
  ASSERT_TRUE(removed.has_value());
  // Key numbers 0..n-1 include ceil(n / 3) multiples of 3; for example, n = 1025 removes 342.
  EXPECT_EQ(*removed, (n + 2) / 3);
  std::vector<size_t> sizes;
  size_t start = 0;
  for (const auto& call : kernel.batches) {
    sizes.push_back(call.weights.size());
    expect_batch_matches_rows<decltype(before), PauliAlgebra>(call, before, start, layer);
    start += call.weights.size();
  }
  std::vector<size_t> expected;
  // Expected sizes are full batches of 1024 followed by the remainder; for example, 2500 gives
  // 1024, 1024 and 452.
  for (size_t left = n; left > 0; left -= std::min<size_t>(left, 1024)) expected.push_back(std::min<size_t>(left, 1024));
  EXPECT_EQ(sizes, expected);
  EXPECT_TRUE(kernel.singles.empty());
  ASSERT_EQ(s.store.len, n - (n + 2) / 3);
  // Survivors are key numbers 1, 2, 4, 5, 7, …; after a number ending in remainder 2, i steps by 2
  // to skip the next multiple of 3.
  for (size_t r = 0, i = 1; r < s.store.len; ++r, i += (i % 3 == 2) ? 2 : 1) {
    EXPECT_EQ(s.store.row(r), numbered_key<4>(i));
    EXPECT_EQ(s.coeffs[r], before.coeffs[i]);
  }
}

TEST_P(KernelBatchTest, NoiseScalesInBatchesOf1024InRowOrder) {
  const size_t n = GetParam();
  // Float coefficients and Majorana keys on a width of three inline positions.
  auto s = Sum<float, 2>::with_inline_positions(64, 3);
  fill(s, n);
  const auto before = s;
  struct Recorder final : NoiseKernel {
    mutable std::vector<BatchCall> batches;
    Depends depends() const override { return Depends(); }
    double factor(const TermView&) const override {
      ADD_FAILURE() << "the pass asks for batches only";
      return 0.0;
    }
    void factor_batch(BasisKind kind, std::span<const uint64_t> words, size_t stride, std::span<const uint32_t> weights,
                      size_t n_units, LayerContext layer, std::span<double> out) const override {
      batches.push_back({kind, {words.begin(), words.end()}, stride, {weights.begin(), weights.end()}, n_units, {},
                         layer});
      EXPECT_EQ(out.size(), weights.size());
      // The factor is 1 / (key number + 1), and fill gave row i the coefficient i + 1, so every
      // product should come to about 1.
      for (size_t j = 0; j < out.size(); ++j) out[j] = 1.0 / static_cast<double>(words[j * stride] + 1);
    }
  } kernel;
  const LayerContext layer{7, 8};
  s.scale_by_key<MajoranaAlgebra>(kernel, layer);
  size_t start = 0;
  for (const auto& call : kernel.batches) {
    EXPECT_EQ(call.weights.size(), std::min<size_t>(1024, n - start));
    expect_batch_matches_rows<decltype(before), MajoranaAlgebra>(call, before, start, layer);
    start += call.weights.size();
  }
  EXPECT_EQ(start, n);
  // One call per started block of 1024 rows; for example, 3000 rows give 3.
  EXPECT_EQ(kernel.batches.size(), (n + 1023) / 1024);
  EXPECT_EQ(keys_of(s), keys_of(before));
  for (size_t i = 0; i < n; ++i) {
    // The expected value rounds the double factor to float before the float multiply, matching the
    // single-precision rule tested below.
    EXPECT_EQ(s.coeffs[i], static_cast<float>(i + 1) * static_cast<float>(1.0 / static_cast<double>(i + 1))) << i;
  }
}

// The counts sit just below, at and just above one batch, plus multi-batch cases with a short last
// batch.
INSTANTIATE_TEST_SUITE_P(RowCounts, KernelBatchTest, ::testing::Values(1, 1023, 1024, 1025, 2500, 3000));

TEST(KernelTruncationTest, DeclinedBatchesAreAskedTermByTerm) {
  auto s = Sum<double, 1>::with_inline_positions(32, 4);
  fill(s, 2500);
  const auto before = s;
  ScriptedTruncator kernel;
  // Only batch 1, rows 1024..2047, is declined.
  kernel.handles = [](size_t b) { return b != 1; };
  // Keeps odd key numbers and drops even ones, so 1250 of the 2500 rows go.
  kernel.decide = [](std::span<const uint64_t> w) -> uint8_t { return w[0] % 2; };
  const LayerContext layer{1, 3};
  ASSERT_EQ(*s.reclaim_by_kernel<PauliAlgebra>(kernel, layer), 1250u);
  ASSERT_EQ(kernel.batches.size(), 3u);  // the third batch is offered as a batch again
  // Each of the 1024 declined rows is asked singly, in row order.
  ASSERT_EQ(kernel.singles.size(), 1024u);
  for (size_t j = 0; j < 1024; ++j) {
    const auto& one = kernel.singles[j];
    const auto key = before.store.row(1024 + j);
    EXPECT_EQ(one.words, std::vector<uint64_t>(key.words.begin(), key.words.end()));
    EXPECT_EQ(one.weights[0], PauliAlgebra::weight(key, 32));
    // fill gives positive coefficients, so the magnitude equals the coefficient itself.
    EXPECT_EQ(one.magnitudes[0], before.coeffs[1024 + j]);
    EXPECT_EQ(one.kind, BasisKind::Pauli);
    EXPECT_EQ(one.n_units, 32u);
    EXPECT_EQ(one.layer, layer);
  }
  // After dropping the even keys, row r holds key 2r + 1.
  for (size_t r = 0; r < s.store.len; ++r) EXPECT_EQ(s.store.row(r), numbered_key<1>(2 * r + 1));
}

TEST(KernelTruncationTest, UnwrittenDecisionBytesKeepThePreviousBatchsByte) {
  auto s = Sum<double, 1>::with_inline_positions(32, 4);
  // 2058 rows form batches of rows 0..1023, 1024..2047 and 2048..2057; positions 5 and 7 of the
  // last batch are rows 2053 and 2055.
  fill(s, 2048 + 10);
  ScriptedTruncator kernel;
  // Position 5 is written only in the second batch, position 7 in all but the second.
  kernel.writes = [](size_t b, size_t j) { return !((j == 5 && b != 1) || (j == 7 && b == 1)); };
  // Only key 7 gets a drop byte, so any other removal must come from a byte the kernel did not
  // write.
  kernel.decide = [](std::span<const uint64_t> w) -> uint8_t { return w[0] == 7 ? 0 : 1; };
  ASSERT_EQ(*s.reclaim_by_kernel<PauliAlgebra>(kernel, {}), 3u);
  // Row 5 finds the zero fill, row 7 drops by its own byte and row 1031 inherits it; row
  // 2053 inherits the keep of row 1029.
  for (uint64_t gone : {5u, 7u, 1031u}) EXPECT_EQ(s.store.find(numbered_key<1>(gone)), std::nullopt) << gone;
  for (uint64_t kept : {1029u, 2053u, 2055u}) EXPECT_TRUE(s.store.find(numbered_key<1>(kept)).has_value()) << kept;
}

TEST(KernelTruncationTest, MagnitudesWeightsAndTheEmptyPartition) {
  // Majorana keys with zero sites, where every weight comes out 0.
  auto f = Sum<float, 1>::with_inline_positions(0, 4);
  ASSERT_TRUE(f.add(key_of<1>({0, 1, 2}), -1.5f).has_value());
  ASSERT_TRUE(f.add(key_of<1>({9}), -0.0f).has_value());
  ASSERT_TRUE(f.add(key_of<1>({10}), -std::numeric_limits<float>::quiet_NaN()).has_value());
  ScriptedTruncator kernel;
  ASSERT_EQ(*f.reclaim_by_kernel<MajoranaAlgebra>(kernel, {}), 0u);
  ASSERT_EQ(kernel.batches.size(), 1u);
  const auto& m = kernel.batches[0].magnitudes;
  // fabs turns -1.5f into 1.5; -0.0 and -NaN lose their sign bits, as the signbit checks confirm.
  EXPECT_EQ(m[0], 1.5);
  EXPECT_EQ(m[1], 0.0);
  EXPECT_FALSE(std::signbit(m[1]));
  EXPECT_TRUE(std::isnan(m[2]));
  EXPECT_FALSE(std::signbit(m[2]));
  EXPECT_EQ(kernel.batches[0].weights, (std::vector<uint32_t>{0, 0, 0}));  // no sites
  EXPECT_EQ(kernel.batches[0].kind, BasisKind::Majorana);

  // An empty partition is left alone.
  auto e = Sum<double, 1>::with_inline_positions(32, 4);
  dirty(e);
  ASSERT_EQ(*e.reclaim_by_kernel<PauliAlgebra>(kernel, {}), 0u);
  // The empty partition does not call the kernel: the batch count stays at the one from the float
  // sum.
  EXPECT_EQ(kernel.batches.size(), 1u);
  EXPECT_EQ(e.pending_rows.size() + e.claimed_rows.size(), 0u);  // nothing was pending on 0 rows
  // No rebuild happens on an empty partition, so the table keeps 16 slots.
  EXPECT_EQ(e.store.slots.size(), 16u);
}

TEST(KernelTruncationTest, EveryRowKeptStillResetsRowState) {
  auto s = Sum<double, 8>::with_inline_positions(256, 4);
  fill(s, 40);
  const auto keys = keys_of(s);
  dirty(s);
  ScriptedTruncator kernel;
  // Nothing is removed, yet the pass still resets per-row state, like reclaim does.
  ASSERT_EQ(*s.reclaim_by_kernel<PauliAlgebra>(kernel, {}), 0u);
  EXPECT_EQ(keys_of(s), keys);
  expect_row_state_cleared(s);
  kernel.decide = [](auto) { return uint8_t{0}; };
  // A zero byte for every row drops all 40.
  ASSERT_EQ(*s.reclaim_by_kernel<PauliAlgebra>(kernel, {}), 40u);
  EXPECT_TRUE(s.is_empty());
}

// ---- noise ----------------------------------------------------------------------------

TEST(NoiseScalingTest, ScaleByWeightWithATableLookup) {
  auto s = Sum<double, 1>::with_inline_positions(32, 2);
  // The empty key has weight 0.
  ASSERT_TRUE(s.add(BasisString<1>{}, 2.0).has_value());
  ASSERT_TRUE(s.add(key_of<1>({0, 2}), 2.0).has_value());
  ASSERT_TRUE(s.add(key_of<1>({1, 3, 4, 7, 8, 9}), 2.0).has_value());  // 5 qubits, an overflow row
  dirty(s);
  const std::vector<double> table = {1.0, 0.9, 0.81};
  std::vector<uint32_t> asked;
  s.scale_by_weight<PauliAlgebra>([&](uint32_t w) {
    asked.push_back(w);
    // The lookup clamps at the table's last entry, so weights 2 and 5 both get 0.81.
    return table[std::min<size_t>(w, table.size() - 1)];
  });
  // The factor is called once per row in row order, with weights 0, 2 and 5 from
  // PauliAlgebra::weight.
  EXPECT_EQ(asked, (std::vector<uint32_t>{0, 2, 5}));
  EXPECT_EQ(s.coeffs, (std::vector<double>{2.0, 2.0 * 0.81, 2.0 * 0.81}));
  // Only the coefficients change.
  EXPECT_EQ(s.pending_rows, std::vector<uint32_t>{1});
  // Scaling leaves pending rows and the inverted index as dirty set them, unlike reclaim and
  // repack.
  EXPECT_EQ(s.inverted.row_count, 3u);

  // Majorana on no sites: every row takes the factor of weight 0.
  auto m = Sum<double, 1>::with_inline_positions(0, 2);
  ASSERT_TRUE(m.add(key_of<1>({0, 1, 2, 3}), 1.0).has_value());
  ASSERT_TRUE(m.add(key_of<1>({7}), 1.0).has_value());
  // With no sites, both rows get table[0] - 0.5 = 0.5.
  m.scale_by_weight<MajoranaAlgebra>([&](uint32_t w) { return table[std::min<size_t>(w, 2)] - 0.5; });
  EXPECT_EQ(m.coeffs, (std::vector<double>{0.5, 0.5}));
}

TEST(NoiseScalingTest, OverflowRowsScaleLikeInlineRows) {
  std::mt19937_64 rng(17);
  // The same keys stored with width 1, where most go to overflow, and width 32, where all fit
  // inline, must scale identically.
  auto narrow = Sum<double, 2>::with_inline_positions(64, 1);
  auto wide = Sum<double, 2>::with_inline_positions(64, 32);
  for (int i = 0; i < 300; ++i) {
    BasisString<2> k{};
    for (int b = 0, n = rng() % 10; b < n; ++b) k.set(rng() % 128);
    ASSERT_TRUE(narrow.add(k, 1.0 + i).has_value());
    ASSERT_TRUE(wide.add(k, 1.0 + i).has_value());
  }
  ASSERT_GT(narrow.store.overflow.size(), 200u);
  ASSERT_TRUE(wide.store.overflow.empty());
  // The factor depends only on weight, so equal results show overflow rows are weighed the same as
  // inline rows.
  const auto factor = [](uint32_t w) { return 1.0 / (w + 1); };
  narrow.scale_by_weight<PauliAlgebra>(factor);
  wide.scale_by_weight<PauliAlgebra>(factor);
  EXPECT_EQ(narrow.coeffs, wide.coeffs);
  const auto words_factor = [](const BasisString<2>& k, uint32_t w) {
    // A key-dependent factor that never returns the string alternative, so try_scale_by_key
    // returns no error.
    return std::variant<double, std::string>(static_cast<double>(k.words[1] % 5 + w));
  };
  ASSERT_FALSE(narrow.try_scale_by_key<MajoranaAlgebra>(words_factor).has_value());
  ASSERT_FALSE(wide.try_scale_by_key<MajoranaAlgebra>(words_factor).has_value());
  EXPECT_EQ(narrow.coeffs, wide.coeffs);
}

// One coefficient, the factor applied to it, and the exact double expected afterwards.
struct FactorCase {
  double coeff;
  double factor;
  double expected;
};

class FactorDoubleTest : public ::testing::TestWithParam<FactorCase> {};

TEST_P(FactorDoubleTest, AppliedAsItComes) {
  auto s = Sum<double, 1>::with_inline_positions(32, 2);
  ASSERT_TRUE(s.add(key_of<1>({4}), GetParam().coeff).has_value());
  s.scale_by_weight<PauliAlgebra>([&](uint32_t) { return GetParam().factor; });
  // A zero or NaN result still leaves the row in place.
  ASSERT_EQ(s.store.len, 1u);  // rows are never dropped here
  const double got = s.coeffs[0];
  if (std::isnan(GetParam().expected)) {
    EXPECT_TRUE(std::isnan(got));
  } else {
    EXPECT_EQ(got, GetParam().expected);
    // The sign bit is compared because -0.0 == 0.0 would pass the value check on its own.
    EXPECT_EQ(std::signbit(got), std::signbit(GetParam().expected));
  }
}

// The cases follow IEEE multiplication: -0.7 × 0 is -0.0, 0 × infinity is NaN, and a NaN factor or
// coefficient stays NaN.
INSTANTIATE_TEST_SUITE_P(Cases, FactorDoubleTest,
                         ::testing::Values(FactorCase{5.0, 0.03, 5.0 * 0.03}, FactorCase{-0.0, 1.0, -0.0},
                                           FactorCase{kNaN, 1.0, kNaN}, FactorCase{0.7, 0.0, 0.0},
                                           FactorCase{-0.7, 0.0, -0.0}, FactorCase{0.7, kNaN, kNaN},
                                           FactorCase{0.7, kInf, kInf}, FactorCase{0.0, kInf, kNaN},
                                           FactorCase{0.7, -2.0, -1.4}, FactorCase{0.5, 3.0, 1.5}));

TEST(NoiseScalingTest, SinglePrecisionRoundsTheFactorFirst) {
  struct Case {
    float coeff;
    double factor;
    float expected;
  };
  // For float sums, the double factor is first rounded to float, and the product is then taken in
  // float; the results differ from the float nearest the exact product.
  const Case cases[] = {
      {5.0f, 0.03, 0.14999999105930328f},             // not the float nearest 0.15
      {10.0f, 0.009, std::nextafter(0.09f, 0.0f)},    // one step below the float nearest 0.09
      {3.0f, 1e-46, 0.0f},                            // the factor rounds to 0
      {3.0f, 1e39, std::numeric_limits<float>::infinity()},  // ... or to infinity
  };
  for (const Case& c : cases) {
    auto s = Sum<float, 1>::with_inline_positions(32, 2);
    ASSERT_TRUE(s.add(key_of<1>({4}), c.coeff).has_value());
    s.scale_by_weight<PauliAlgebra>([&](uint32_t) { return c.factor; });
    EXPECT_EQ(s.coeffs[0], c.expected) << c.factor;
  }
  EXPECT_NE(0.14999999105930328f, 0.15f);
}

TEST(NoiseScalingTest, ScaleByKeyReusesFactorsItWasNotGiven) {
  auto s = Sum<double, 1>::with_inline_positions(32, 2);
  // 1031 rows: one full batch, then a batch of 7 rows.
  fill(s, 1024 + 7);
  // Leaves position 3 unwritten in the first batch and position 4 in the second.
  struct Sparse final : NoiseKernel {
    Depends depends() const override { return Depends(); }
    double factor(const TermView&) const override { return 0.0; }
    void factor_batch(BasisKind, std::span<const uint64_t>, size_t, std::span<const uint32_t>, size_t, LayerContext,
                      std::span<double> out) const override {
      // Batch 0 skips position 3 and batch 1 skips position 4. Written factors count up from 1
      // across both batches: batch 0 writes 1..1023 and batch 1 writes 1024..1029.
      const size_t skip = batch++ == 0 ? 3 : 4;
      for (size_t j = 0; j < out.size(); ++j) {
        if (j != skip) out[j] = static_cast<double>(++calls);
      }
    }
    // mutable because factor_batch is const and must still count calls and batches.
    mutable int calls = 0;
    mutable int batch = 0;
  } kernel;
  // Row 1027 is batch 1 position 3 and gets factor 1027. Row 1028 is position 4, which is
  // unwritten there, so it keeps batch 0's factor 4. The factor buffer therefore starts zeroed and
  // is reused across batches without clearing.
  s.scale_by_key<PauliAlgebra>(kernel, {});
  EXPECT_EQ(s.coeffs[3], 0.0);                           // the zero fill
  EXPECT_EQ(s.coeffs[4], 5.0 * 4.0);                     // the first batch's factor 4
  EXPECT_EQ(s.coeffs[1024 + 3], (1024.0 + 4) * 1027.0);  // its own factor
  EXPECT_EQ(s.coeffs[1024 + 4], (1024.0 + 5) * 4.0);     // inherited from row 4
}

TEST(NoiseScalingTest, EmptyPartitionCallsNothing) {
  auto s = Sum<double, 1>::with_inline_positions(32, 2);
  struct Never final : NoiseKernel {
    Depends depends() const override { return Depends(); }
    double factor(const TermView&) const override {
      ADD_FAILURE() << "called on an empty partition";
      return 0.0;
    }
    void factor_batch(BasisKind, std::span<const uint64_t>, size_t, std::span<const uint32_t>, size_t, LayerContext,
                      std::span<double>) const override {
      ADD_FAILURE() << "called on an empty partition";
    }
  } kernel;
  // Every scaling entry point, whether batch, per-weight or fallible per-key, skips an empty
  // partition without calling its callback.
  s.scale_by_key<PauliAlgebra>(kernel, {});
  s.scale_by_weight<PauliAlgebra>([](uint32_t) {
    ADD_FAILURE() << "called on an empty partition";
    return 1.0;
  });
  const auto err = s.try_scale_by_key<PauliAlgebra>([](const auto&, uint32_t) {
    ADD_FAILURE();
    return std::variant<double, int>(1.0);
  });
  EXPECT_FALSE(err.has_value());
}

TEST(NoiseScalingTest, TryScaleByKeyStopsAtTheFirstError) {
  auto s = Sum<double, 2>::with_inline_positions(64, 3);
  fill(s, 5);
  std::vector<uint32_t> weights;
  const auto err = s.try_scale_by_key<PauliAlgebra>([&](const BasisString<2>& key, uint32_t w) {
    weights.push_back(w);
    EXPECT_EQ(w, PauliAlgebra::weight(key, 64));
    // Row 3's key is the first to report an error; rows 0..2 have already been scaled by then.
    if (key.words[0] == 3) return std::variant<double, std::string>(std::string("no factor for row 3"));
    return std::variant<double, std::string>(10.0);
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(*err, "no factor for row 3");
  // Only rows 0..3 are asked, so scaling stops at the first error.
  EXPECT_EQ(weights.size(), 4u);
  // Rows scaled before the error stay scaled (10, 20, 30), and rows from the failing one onward
  // keep their values (4, 5).
  EXPECT_EQ(s.coeffs, (std::vector<double>{10, 20, 30, 4, 5}));
}

// ---- whole-partition access -----------------------------------------------------------

TEST(TermSumTest, CoefficientAccess) {
  auto s = Sum<double, 1>::with_inline_positions(32, 1);
  ASSERT_TRUE(s.add(key_of<1>({3}), 1.0).has_value());
  ASSERT_TRUE(s.add(key_of<1>({3, 4, 5}), 2.0).has_value());  // overflow row
  ASSERT_TRUE(s.add(BasisString<1>{}, 3.0).has_value());

  std::vector<BasisString<1>> seen;
  // Visits rows in row order, including the overflow row and the empty key, and writes each change
  // back into coeffs.
  s.for_each_term_mut([&](const BasisString<1>& key, double& c) {
    seen.push_back(key);
    c *= 10;
  });
  EXPECT_EQ(seen, (std::vector<BasisString<1>>{key_of<1>({3}), key_of<1>({3, 4, 5}), BasisString<1>{}}));
  EXPECT_EQ(s.coeffs, (std::vector<double>{10, 20, 30}));

  size_t calls = 0;
  // The callback runs once with a span over the 3 live coefficients, and writes through it reach
  // coeffs.
  s.with_coeffs_mut([&](std::span<double> live) {
    ++calls;
    ASSERT_EQ(live.size(), 3u);
    live[1] = -1.0;
  });
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(s.coeffs[1], -1.0);

  // After the edits the coefficients are 10, -1 and 30; clamping negatives to 0 gives 40.
  EXPECT_EQ(s.sum_coeffs([](double c) { return static_cast<u128>(c > 0 ? c : 0); }), u128{40});
  const u128 half = u128{1} << 127;
  // Three terms of 2^127 - 1 exceed the largest u128, so the sum saturates at all ones instead of
  // wrapping.
  EXPECT_EQ(s.sum_coeffs([&](double) { return half - 1; }), ~u128{0});  // saturates
  // Once the first term saturates the total, later terms do not bring it back below the maximum.
  EXPECT_EQ(s.sum_coeffs([&](double c) { return c < 0 ? ~u128{0} : u128{1}; }), ~u128{0});
  // Only checks that prefetching a key's hash can be called; nothing is asserted afterwards.
  s.prefetch(key_of<1>({3}).hash_value());
}

}  // namespace
}  // namespace quivex
