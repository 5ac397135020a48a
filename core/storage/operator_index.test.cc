/*
 * Exercises OperatorIndex, which stores each key as a fixed-stride run of cells (a count cell
 * followed by up to inline_width absolute positions, with keys too dense for that kept in an
 * overflow map) and finds rows through a linear-probing slot table. push only appends a row's
 * cells, and insert_absent (or its _with_hash and _in_home_order forms) then enters that row
 * number into the slots; add_key does both. The tests pin the exact cell layout, the 32-bit slot
 * hash and home slot, growth and reserve sizes, a row ceiling whose refusals change nothing, and
 * the reported memory bytes. A typed suite repeats the lookup and position checks across every
 * supported width.
 */
#include "core/storage/operator_index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tests/cpp/keys.h"

namespace quivex {
namespace {

using testing_support::key_of;
using testing_support::random_key;

// Index<W> holds keys of W 64-bit words; the expected cell vectors below show its cell type is
// uint8_t for W of 1 and 2 and uint16_t for W of 4 and 64.
template <size_t W>
using Index = OperatorIndex<InlinePositionType<W>, W>;

template <class Idx>
std::vector<typename Idx::Key> rows_of(const Idx& idx) {
  std::vector<typename Idx::Key> out;
  for (size_t r = 0; r < idx.len; ++r) out.push_back(idx.row(r));
  return out;
}

template <class Idx>
void add_key(Idx& idx, const typename Idx::Key& key) {
  // Both steps must succeed: push only appends the row, and insert_absent then enters that row
  // number into the slot table under the key's hash.
  const auto r = idx.push(key);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(idx.insert_absent(*r, key).has_value());
}

// requested is the width passed to the constructor; inline_width is the value it must be clamped
// to, between 1 and 32.
struct WidthCase {
  size_t requested;
  size_t inline_width;
};

class NewIndexTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(NewIndexTest, ClampsWidthAndStartsWithSixteenEmptySlots) {
  const Index<1> idx(GetParam().requested);
  EXPECT_EQ(idx.inline_width, GetParam().inline_width);
  // Each row takes one extra cell for its count or overflow mark, so the stride is inline_width +
  // 1.
  EXPECT_EQ(idx.stride, GetParam().inline_width + 1);
  EXPECT_EQ(idx.len, 0u);
  EXPECT_TRUE(idx.is_empty());
  EXPECT_TRUE(idx.rows.empty());
  EXPECT_TRUE(idx.overflow.empty());
  ASSERT_EQ(idx.slots.size(), 16u);
  EXPECT_EQ(idx.mask, 15u);
  EXPECT_EQ(idx.count, 0u);
  // All 16 slots of a fresh table are empty: no row and a zero hash.
  for (const Slot& s : idx.slots) {
    EXPECT_EQ(s.idx, kNoRow);
    EXPECT_EQ(s.hash, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, NewIndexTest,
                         ::testing::Values(WidthCase{0, 1}, WidthCase{1, 1}, WidthCase{3, 3}, WidthCase{32, 32},
                                           WidthCase{33, 32}, WidthCase{40, 32}));

TEST(OperatorIndexTest, InlineWidthForSupportCutoff) {
  // Each expected width is twice the cutoff clamped to 1..32: cutoff 0 still gives 1, 5 gives 10,
  // and 16 and everything above give 32.
  const std::pair<uint32_t, size_t> cases[] = {{0, 1}, {1, 2}, {5, 10}, {10, 20}, {15, 30}, {16, 32}, {100, 32},
                                               {0xFFFF'FFFFu, 32}};
  for (const auto& [cutoff, width] : cases) {
    EXPECT_EQ(Index<4>::inline_width_for_support_cutoff(cutoff), width) << cutoff;
  }
}

TEST(OperatorIndexTest, RowCellsOfTheExamples) {
  Index<1> idx(3);
  add_key(idx, BasisString<1>{{0x42}});
  add_key(idx, BasisString<1>{{0}});
  add_key(idx, BasisString<1>{{0x225}});
  add_key(idx, BasisString<1>{{0x7}});  // exactly the inline width: still inline
  // Width 3 gives 4 cells per row: 0x42 has bits 1 and 6, so {2,1,6,0}; key 0 is all zeros; 0x225
  // has four bits, one more than the width, so its count cell is 0xFF and the key lives in
  // overflow; 0x7 is {3,0,1,2}.
  const std::vector<uint8_t> cells = {2, 1, 6, 0, 0, 0, 0, 0, 0xFF, 0, 0, 0, 3, 0, 1, 2};
  EXPECT_EQ(idx.rows, cells);
  ASSERT_EQ(idx.overflow.size(), 1u);
  EXPECT_EQ(idx.overflow.at(2), BasisString<1>{{0x225}});
  EXPECT_TRUE(idx.is_overflow(2));
  EXPECT_FALSE(idx.is_overflow(3));
  EXPECT_EQ(idx.row(0), BasisString<1>{{0x42}});
  EXPECT_EQ(idx.row(1), BasisString<1>{{0}});
  EXPECT_EQ(idx.row(2), BasisString<1>{{0x225}});
  EXPECT_EQ(idx.row(3), BasisString<1>{{0x7}});

  // Width 1 means a stride of 2: one position stays inline, two positions overflow, and the empty
  // key is a zero count that must still be found.
  Index<1> narrow(1);
  add_key(narrow, key_of<1>({5}));
  add_key(narrow, key_of<1>({0, 1}));
  add_key(narrow, BasisString<1>{});
  EXPECT_EQ(narrow.rows, (std::vector<uint8_t>{1, 5, 0xFF, 0, 0, 0}));
  EXPECT_EQ(narrow.overflow.at(1), key_of<1>({0, 1}));
  EXPECT_EQ(narrow.find(BasisString<1>{}), std::optional<size_t>(2));
}

TEST(OperatorIndexTest, PositionsAreAbsoluteInEveryCellType) {
  Index<2> w2(2);
  add_key(w2, key_of<2>({64}));
  add_key(w2, key_of<2>({127}));
  // With W = 2 the cells are bytes, yet they hold positions up to 127 directly rather than
  // relative to a word.
  EXPECT_EQ(w2.rows, (std::vector<uint8_t>{1, 64, 0, 1, 127, 0}));

  Index<4> w4(2);
  add_key(w4, key_of<4>({255, 3}));
  // Positions are stored ascending whatever order key_of received them in, and row() rebuilds the
  // key from them.
  EXPECT_EQ(w4.rows, (std::vector<uint16_t>{2, 3, 255}));
  EXPECT_EQ(w4.row(0), key_of<4>({3, 255}));

  Index<64> w64(1);
  add_key(w64, key_of<64>({4095}));
  add_key(w64, key_of<64>({0, 4095}));
  // For W = 64 the overflow mark is 0xFFFF, the all-ones value of the wider cell, while a position
  // of 4095 still fits inline.
  EXPECT_EQ(w64.rows, (std::vector<uint16_t>{1, 4095, 0xFFFF, 0}));
  EXPECT_EQ(w64.row(1), key_of<64>({0, 4095}));
  EXPECT_EQ(w64.find(key_of<64>({0, 4095})), std::optional<size_t>(1));
}

TEST(OperatorIndexTest, SlotHashAndHomeSlot) {
  EXPECT_EQ(Index<1>::fold_from_full(0x0123456789ABCDEFull), 0x88888888u);
  EXPECT_EQ(Index<1>::spread(0x88888888u), 0x7972E1B9BE3EE16Bull);
  // The home slot is spread(fold_from_full(hash)) & mask; both 16 and 32 slots give 11 here,
  // because bit 4 of the spread value is clear.
  EXPECT_EQ(Index<1>::spread(0x88888888u) & 15, 11u);
  EXPECT_EQ(Index<1>::spread(0x88888888u) & 31, 11u);
  EXPECT_EQ(Index<1>::fold_from_full(0), 0u);
  EXPECT_EQ(Index<1>::spread(0), 0u);

  // The slot written for a key is its home slot in an empty table.
  Index<1> idx(4);
  const BasisString<1> key{{0x99}};
  const uint64_t h = key.hash_value();
  add_key(idx, key);
  // Recomputes the home slot the same way the index does, with the table's current mask.
  const size_t home = Index<1>::spread(Index<1>::fold_from_full(h)) & idx.mask;
  EXPECT_EQ(idx.slots[home].idx, 0u);
  EXPECT_EQ(idx.slots[home].hash, Index<1>::fold_from_full(h));
}

TEST(OperatorIndexTest, TableDoublesBeforeSeventyPercentLoad) {
  Index<1> idx(2);
  std::vector<size_t> sizes;
  for (uint64_t i = 0; i < 45; ++i) {
    add_key(idx, BasisString<1>{{i}});
    sizes.push_back(idx.slots.size());
    // Load stays strictly below 70% after every insertion.
    EXPECT_LT(10 * idx.count, 7 * idx.slots.size());
  }
  // 11 keys in 16 slots is 68.75%, and a 12th would make 75%, so the table doubles before entering
  // it; 23 of 32 and 45 of 64 force the next doublings the same way.
  EXPECT_EQ(sizes[10], 16u);  // 11 keys
  EXPECT_EQ(sizes[11], 32u);  // the 12th doubles first
  EXPECT_EQ(sizes[21], 32u);  // 22 keys
  EXPECT_EQ(sizes[22], 64u);
  EXPECT_EQ(sizes[43], 64u);  // 44 keys
  EXPECT_EQ(sizes[44], 128u);
  EXPECT_EQ(idx.count, 45u);
  // Rows keep their insertion numbers across every rehash.
  for (uint64_t i = 0; i < 45; ++i) EXPECT_EQ(idx.find(BasisString<1>{{i}}), std::optional<size_t>(i));
}

TEST(OperatorIndexTest, ReserveSizesTheTableSoInsertionsNeverGrowIt) {
  // Each size is the smallest power of two of at least 16 with 10 x (n + 1) below 7 x slots: for
  // 1432 keys 14330 < 14336 fits 2048, and for 1433 keys 14340 does not.
  const std::pair<size_t, size_t> cases[] = {{0, 16},    {1, 16},     {10, 16},    {11, 32},    {21, 32},
                                             {22, 64},   {100, 256},  {1000, 2048}, {1024, 2048}, {1432, 2048},
                                             {1433, 4096}};
  for (const auto& [n, slots] : cases) {
    Index<1> idx(3);
    idx.reserve(n);
    EXPECT_EQ(idx.slots.size(), slots) << n;
    // reserve also reserves cells for n rows of stride cells each.
    EXPECT_GE(idx.rows.capacity(), n * idx.stride) << n;
    // An odd multiplier keeps the n words distinct while scattering their hashes.
    for (uint64_t i = 0; i < n; ++i) add_key(idx, BasisString<1>{{i * 0x9E3779B97F4A7C15ull}});
    EXPECT_EQ(idx.slots.size(), slots) << n << " keys grew the table";
  }
}

TEST(OperatorIndexTest, RehashToNeverShrinksATableInUse) {
  Index<1> used(1);
  used.rehash_to(64);
  add_key(used, BasisString<1>{{1}});
  // Requests round up to a power of two, and a table holding an entry only grows: 16 below the
  // current 64 is ignored, while 100 becomes 128.
  used.rehash_to(16);
  EXPECT_EQ(used.slots.size(), 64u);
  used.rehash_to(64);
  EXPECT_EQ(used.slots.size(), 64u);
  used.rehash_to(100);
  EXPECT_EQ(used.slots.size(), 128u);
  EXPECT_EQ(used.find(BasisString<1>{{1}}), std::optional<size_t>(0));

  // An empty table may shrink, but never below 16 slots, even for a request of 0.
  Index<1> empty(1);
  empty.rehash_to(64);
  empty.rehash_to(16);
  EXPECT_EQ(empty.slots.size(), 16u);
  EXPECT_EQ(empty.mask, 15u);
  empty.rehash_to(0);
  EXPECT_EQ(empty.slots.size(), 16u);
}

TEST(OperatorIndexTest, KeysSharingASlotHashAreToldApartByTheirRows) {
  // Both keys are entered under one 64-bit hash, so they share slot hash and home slot.
  Index<2> idx(1);
  const auto a = key_of<2>({3});
  const auto b = key_of<2>({3, 70});  // overflow row
  const auto c = key_of<2>({4});
  // Passing the 64-bit hash directly puts both rows in one probe chain, so find_with_hash has to
  // compare row contents, including b's overflow row; c shares the hash but matches neither row.
  const uint64_t h = 0xDEADBEEF12345678ull;
  for (const auto& k : {a, b}) {
    const auto r = idx.push(k);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(idx.insert_absent_with_hash(*r, h).has_value());
  }
  EXPECT_EQ(idx.find_with_hash(a, h), std::optional<size_t>(0));
  EXPECT_EQ(idx.find_with_hash(b, h), std::optional<size_t>(1));
  EXPECT_EQ(idx.find_with_hash(c, h), std::nullopt);
}

TEST(OperatorIndexTest, PushAloneAddsNoSlot) {
  Index<1> idx(2);
  ASSERT_TRUE(idx.push(BasisString<1>{{5}}).has_value());
  // The row exists, yet count stays 0 and find misses until an insert step enters it.
  EXPECT_EQ(idx.len, 1u);
  EXPECT_EQ(idx.count, 0u);
  EXPECT_EQ(idx.find(BasisString<1>{{5}}), std::nullopt);
}

TEST(OperatorIndexTest, PushGrowsCellsGeometrically) {
  Index<1> idx(3);
  size_t cap = idx.rows.capacity();
  for (uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(idx.push(BasisString<1>{{i}}).has_value());
    const size_t needed = idx.len * idx.stride;
    if (idx.rows.capacity() != cap) {
      // Each reallocation grows to at least 1.5 times the old capacity plus one, or to the needed
      // cells if that is more.
      EXPECT_GE(idx.rows.capacity(), std::max(cap + cap / 2 + 1, needed));
      cap = idx.rows.capacity();
    }
    // The cell vector always holds exactly len x stride cells.
    EXPECT_EQ(idx.rows.size(), needed);
  }
}

TEST(OperatorIndexTest, CeilingRefusesTheNextRowAndChangesNothing) {
  // kMaxRows itself passes the check, and one more is refused.
  EXPECT_TRUE(Index<1>::check_index_fits(kMaxRows).has_value());
  EXPECT_FALSE(Index<1>::check_index_fits(uint64_t{kMaxRows} + 1).has_value());
  EXPECT_STREQ(TermIndexCeilingReached{}.what(),
               "operator index reached the TermIndex ceiling (~2^32 terms in one partition)");

  Index<1> idx(1);
  {
    // The ceiling is lowered to 3 for this block only.
    const test_hooks::ScopedRowCeiling ceiling(3);
    add_key(idx, BasisString<1>{{1}});
    add_key(idx, BasisString<1>{{3}});  // overflow row
    add_key(idx, BasisString<1>{{4}});  // takes the last row number below the ceiling
    EXPECT_EQ(idx.len, 3u);
    // Snapshots taken so the refusals below can be shown to change nothing.
    const auto rows = idx.rows;
    const auto slots = idx.slots;
    EXPECT_FALSE(idx.push(BasisString<1>{{0xF0}}).has_value());
    EXPECT_FALSE(idx.insert_absent_with_hash(4, 77).has_value());
    EXPECT_EQ(idx.len, 3u);
    EXPECT_EQ(idx.rows, rows);
    EXPECT_EQ(idx.overflow.size(), 1u);
    EXPECT_EQ(idx.count, 3u);
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(idx.slots[i].idx, slots[i].idx);
  }
  // A row number beyond the real ceiling never reaches the table.
  EXPECT_FALSE(idx.insert_absent_with_hash(kNoRow, 77).has_value());
  // The refused insert leaves the count at the three entries.
  EXPECT_EQ(idx.count, 3u);
  // raise() throws something that can be caught as Error.
  EXPECT_THROW(TermIndexCeilingReached{}.raise(), Error);
}

// Hashes BasisString<2> for the test's own duplicate check.
struct KeyHash {
  size_t operator()(const BasisString<2>& k) const { return k.hash_value(); }
};

class HomeOrderTest : public ::testing::TestWithParam<size_t> {};

// Ordered insertion against one-by-one insertion of the same rows into a table reserved for
// them: the same table size and occupied slots (linear probing fills the same set in any
// order), and every key found under its row.
TEST_P(HomeOrderTest, FillsTheSlotsOfOneByOneInsertion) {
  const size_t n = GetParam();
  // Seeding with n makes each parameter's keys reproducible.
  std::mt19937_64 rng(n);
  Index<2> one_by_one(8), ordered(8);
  one_by_one.reserve(n);
  ordered.reserve(n);
  std::vector<BasisString<2>> keys;
  std::vector<uint32_t> hashes;
  std::unordered_set<BasisString<2>, KeyHash> seen;
  while (keys.size() < n) {
    const auto k = random_key<2>(rng, 1 + rng() % 7);
    // Repeated keys are drawn again, so every row holds a distinct key.
    if (!seen.insert(k).second) continue;
    keys.push_back(k);
    add_key(one_by_one, k);
    ASSERT_TRUE(ordered.push(k).has_value());
    // One 32-bit slot hash per pushed row, collected in row order for the single call below.
    hashes.push_back(Index<2>::fold_from_full(Index<2>::hash_of(k)));
  }
  // Enters rows 0 to n - 1 in one call, using the slot hash at the matching index of hashes.
  ASSERT_TRUE(ordered.insert_absent_in_home_order(0, hashes).has_value());
  ASSERT_EQ(ordered.slots.size(), one_by_one.slots.size());
  EXPECT_EQ(ordered.count, n);
  for (size_t i = 0; i < ordered.slots.size(); ++i) {
    // Only occupancy is compared, since which row sits in which slot may depend on the order of
    // insertion.
    EXPECT_EQ(ordered.slots[i].idx == kNoRow, one_by_one.slots[i].idx == kNoRow) << "slot " << i;
  }
  for (size_t r = 0; r < n; ++r) EXPECT_EQ(ordered.find(keys[r]), std::optional<size_t>(r));
  // A key with ten positions is denser than any key drawn here (at most seven), so it must be
  // absent.
  EXPECT_EQ(ordered.find(key_of<2>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9})), std::nullopt);
}

// Below two buckets, from one bucket to several, and a table of 32 buckets.
INSTANTIATE_TEST_SUITE_P(RowCounts, HomeOrderTest, ::testing::Values(0, 1, 11, 2000, 6000, 30000, 90000));

TEST(OperatorIndexTest, HomeOrderInsertionRefusesPastTheCeilingAndWithoutRoom) {
  Index<1> idx(2);
  // reserve(4) leaves 16 slots.
  idx.reserve(4);
  const std::vector<uint32_t> hashes = {1, 2, 3, 4};
  {
    const test_hooks::ScopedRowCeiling ceiling(2);  // row 3 is past it
    // The refusal comes before any slot is written, so the count stays 0.
    EXPECT_FALSE(idx.insert_absent_in_home_order(0, hashes).has_value());
    EXPECT_EQ(idx.count, 0u);
  }
  // Twelve entries in the 16 reserved slots would reach the load the growth test keeps below 70%,
  // and this call throws InternalFailure.
  const std::vector<uint32_t> many(12, 7);
  EXPECT_THROW((void)idx.insert_absent_in_home_order(0, many), InternalFailure);
}

TEST(OperatorIndexTest, KeyMemoryCountsCapacities) {
  Index<1> idx(1);
  idx.rows.reserve(100);
  // Each word has two set bits, more than width 1 allows, so all three keys overflow.
  for (uint64_t w : {0x3ull, 0x5ull, 0x6ull}) add_key(idx, BasisString<1>{{w}});
  EXPECT_EQ(idx.overflow.size(), 3u);
  EXPECT_EQ(idx.rows.capacity(), 100u);
  // 100 one-byte cells of reserved capacity, 40 bytes per W = 1 overflow entry and 16 slots of 8
  // bytes each; capacity is counted, not size.
  EXPECT_EQ(idx.memory_bytes() + idx.index_memory_bytes(), 100u + 3 * 40 + 16 * 8);
}

// ---- every width --------------------------------------------------------------------

template <size_t N>
struct Width {
  static constexpr size_t value = N;
};
using Widths = ::testing::Types<Width<1>, Width<2>, Width<4>, Width<8>, Width<16>, Width<32>, Width<64>>;

template <class T>
class OperatorIndexWidthTest : public ::testing::Test {};
TYPED_TEST_SUITE(OperatorIndexWidthTest, Widths);

// Random keys of every density, inline and overflow alike, against a plain map.
TYPED_TEST(OperatorIndexWidthTest, FindsEveryKeyAndOnlyThose) {
  constexpr size_t W = TypeParam::value;
  // A seed per width keeps each typed run reproducible.
  std::mt19937_64 rng(1234 + W);
  Index<W> idx(4);
  std::vector<BasisString<W>> keys;
  std::set<std::array<uint64_t, W>> seen;
  for (int i = 0; i < 3000; ++i) {
    // Keys get 0 to 8 positions, so with inline width 4 both inline and overflow rows occur.
    const auto k = random_key<W>(rng, rng() % 9);
    // A repeated key is not added again, but it must already be found.
    if (!seen.insert(k.words).second) {
      EXPECT_TRUE(idx.find(k).has_value());
      continue;
    }
    EXPECT_EQ(idx.find(k), std::nullopt);
    add_key(idx, k);
    keys.push_back(k);
  }
  ASSERT_EQ(idx.len, keys.size());
  EXPECT_EQ(idx.count, keys.size());
  size_t overflow_rows = 0;
  for (size_t r = 0; r < keys.size(); ++r) {
    EXPECT_EQ(idx.row(r), keys[r]);
    EXPECT_EQ(idx.find(keys[r]), std::optional<size_t>(r));
    // A row overflows exactly when its key has more than 4 positions.
    EXPECT_EQ(idx.is_overflow(r), keys[r].count() > 4);
    overflow_rows += idx.is_overflow(r);
    std::vector<size_t> expected;
    auto pos = keys[r].positions();
    while (auto p = pos.next()) expected.push_back(*p);
    std::vector<size_t> got;
    // for_each_position must yield the same ascending positions as the key's own iterator, for
    // inline and overflow rows alike.
    idx.for_each_position(r, [&](size_t p) { got.push_back(p); });
    EXPECT_EQ(got, expected);
  }
  EXPECT_EQ(idx.overflow.size(), overflow_rows);
  EXPECT_GT(overflow_rows, 0u);
  for (int i = 0; i < 500; ++i) {
    // Probes with up to 12 positions are found only if they were added.
    const auto k = random_key<W>(rng, 12);
    EXPECT_EQ(idx.find(k).has_value(), seen.count(k.words) == 1);
  }
  // Cell capacity times cell size, plus 8 x W + 32 bytes for each overflow entry.
  EXPECT_EQ(idx.memory_bytes(), idx.rows.capacity() * sizeof(InlinePositionType<W>) + overflow_rows * (8 * W + 32));
}

TYPED_TEST(OperatorIndexWidthTest, OverflowEntryCost) {
  constexpr size_t W = TypeParam::value;
  // Each value is 8 x W + 32.
  const std::unordered_map<size_t, size_t> bytes = {{1, 40},   {2, 48},   {4, 64},  {8, 96},
                                                    {16, 160}, {32, 288}, {64, 544}};
  Index<W> idx(1);
  const size_t before = idx.memory_bytes();
  // Positions 0 and 64 x W - 1 are the lowest and highest bits, and two positions overflow width
  // 1.
  add_key(idx, key_of<W>({0, 64 * W - 1}));
  EXPECT_EQ(idx.memory_bytes() - before, bytes.at(W) + idx.rows.capacity() * sizeof(InlinePositionType<W>));
}

}  // namespace
}  // namespace quivex

namespace quivex {
namespace {

// A corrupted count cell must stop the call instead of reading the next row's cells.
TEST(OperatorIndexTest, CountCellBeyondTheInlineWidthIsAnInternalFailure) {
  Index<1> idx(1);
  BasisString<1> key{};
  key.set(5);
  ASSERT_TRUE(idx.push(key).has_value());
  // Sets row 0's count cell to 7, which exceeds the inline width of 1 and is not the overflow
  // mark.
  idx.rows[0] = 7;
  EXPECT_THROW(idx.row(0), InternalFailure);
  EXPECT_THROW(idx.row_eq(0, key), InternalFailure);
  EXPECT_THROW(idx.for_each_position(0, [](size_t) {}), InternalFailure);
}

}  // namespace
}  // namespace quivex
