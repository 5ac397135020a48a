#include "core/storage/inverted_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <vector>

#include "tests/cpp/keys.h"

namespace quivex {
namespace {

using testing_support::key_of;
using testing_support::random_key;

template <size_t W>
using Index = OperatorIndex<InlinePositionType<W>, W>;

template <size_t W>
void append(Index<W>& store, const BasisString<W>& key) {
  const auto r = store.push(key);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(store.insert_absent(*r, key).has_value());
}

bool bit(const std::vector<uint64_t>& bitmap, size_t r) { return (bitmap[r / 64] >> (r % 64)) & 1; }

bool is_dense(const InvertedIndex::Column& c) { return std::holds_alternative<InvertedIndex::Dense>(c); }

// Columns, forms included, and the row parity are equal.
void expect_same_index(const InvertedIndex& a, const InvertedIndex& b) {
  ASSERT_EQ(a.columns.size(), b.columns.size());
  EXPECT_EQ(a.row_count, b.row_count);
  EXPECT_EQ(a.row_parity, b.row_parity);
  for (size_t p = 0; p < a.columns.size(); ++p) {
    ASSERT_EQ(is_dense(a.columns[p]), is_dense(b.columns[p])) << "column " << p;
    if (is_dense(a.columns[p])) {
      EXPECT_EQ(std::get<InvertedIndex::Dense>(a.columns[p]).bits, std::get<InvertedIndex::Dense>(b.columns[p]).bits);
    } else {
      EXPECT_EQ(std::get<InvertedIndex::Sparse>(a.columns[p]).rows, std::get<InvertedIndex::Sparse>(b.columns[p]).rows);
    }
  }
}

TEST(InvertedIndexTest, EmptyStoreAndEmptyQuery) {
  Index<1> store(2);
  InvertedIndex idx(64);
  idx.sync_to(store);
  EXPECT_EQ(idx.row_count, 0u);
  EXPECT_EQ(idx.words(), 0u);
  std::vector<uint64_t> out = {7, 7, 7};
  idx.combine(key_of<1>({3, 9}).positions(), out);
  EXPECT_TRUE(out.empty());

  for (uint64_t i = 1; i <= 70; ++i) append(store, BasisString<1>{{i}});
  idx.sync_to(store);
  idx.combine(BasisString<1>{}.positions(), out);
  EXPECT_EQ(out, (std::vector<uint64_t>{0, 0}));
}

TEST(InvertedIndexTest, PromotionPoint) {
  // 64 rows all holding bit 5: one word of all ones.
  Index<1> store(4);
  for (uint64_t i = 0; i < 64; ++i) append(store, BasisString<1>{{(i << 8) | (1u << 5)}});
  InvertedIndex idx(64);
  idx.sync_to(store);
  ASSERT_TRUE(is_dense(idx.columns[5]));
  EXPECT_EQ(std::get<InvertedIndex::Dense>(idx.columns[5]).bits, std::vector<uint64_t>{~uint64_t{0}});

  // One listed row among 64 is dense (1 x 64 >= 64), among 65 it is not.
  for (size_t n : {64u, 65u}) {
    Index<1> s(4);
    append(s, key_of<1>({40}));
    for (uint64_t i = 1; i < n; ++i) append(s, BasisString<1>{{i}});  // bits below 7 only
    InvertedIndex x(64);
    x.sync_to(s);
    EXPECT_EQ(is_dense(x.columns[40]), n == 64) << n;
  }
  // 128 rows: a column of 1 entry stays sparse, one of 2 becomes dense.
  Index<1> s(4);
  append(s, key_of<1>({50, 51}));
  append(s, key_of<1>({51}));
  for (uint64_t i = 2; i < 128; ++i) append(s, BasisString<1>{{i}});
  InvertedIndex x(64);
  x.sync_to(s);
  EXPECT_FALSE(is_dense(x.columns[50]));
  EXPECT_TRUE(is_dense(x.columns[51]));
  EXPECT_FALSE(is_dense(x.columns[60]));  // empty columns stay lists
}

TEST(InvertedIndexTest, DenseColumnsStayDenseAndFollowTheRowCount) {
  Index<1> store(4);
  append(store, key_of<1>({9}));
  InvertedIndex idx(64);
  idx.sync_to(store);
  ASSERT_TRUE(is_dense(idx.columns[9]));  // 1 of 1 rows
  for (uint64_t i = 0; i < 200; ++i) append(store, BasisString<1>{{i & 0xFF}});  // never bit 9
  idx.sync_to(store);
  ASSERT_TRUE(is_dense(idx.columns[9]));
  const auto& bits = std::get<InvertedIndex::Dense>(idx.columns[9]).bits;
  EXPECT_EQ(bits.size(), idx.words());
  EXPECT_EQ(bits, (std::vector<uint64_t>{1, 0, 0, 0}));

  // A sync without new rows changes nothing at all.
  const size_t rows = idx.row_count;
  idx.sync_to(store);
  EXPECT_EQ(idx.row_count, rows);
}

TEST(InvertedIndexTest, RowParity) {
  Index<1> store(2);  // {0, 3, 7} is an overflow row, indexed the same way
  append(store, key_of<1>({0, 3, 7}));
  append(store, key_of<1>({0, 1}));
  append(store, BasisString<1>{});
  InvertedIndex idx(64);
  idx.sync_to(store);
  EXPECT_EQ(idx.row_parity, std::vector<uint64_t>{0b001});
  for (size_t p = 0; p < 64; ++p) {
    if (is_dense(idx.columns[p])) {
      EXPECT_EQ(std::get<InvertedIndex::Dense>(idx.columns[p]).bits[0] & 0b100, 0u) << p;
    }
  }
  EXPECT_EQ(std::get<InvertedIndex::Dense>(idx.columns[7]).bits, std::vector<uint64_t>{0b001});
  EXPECT_EQ(std::get<InvertedIndex::Dense>(idx.columns[0]).bits, std::vector<uint64_t>{0b011});

  // Key 0b0110 against query 0b0011 shares one bit; its own parity is even.
  Index<1> s(4);
  append(s, BasisString<1>{{0b0110}});
  InvertedIndex x(64);
  x.sync_to(s);
  std::vector<uint64_t> out;
  x.combine(BasisString<1>{{0b0011}}.positions(), out);
  EXPECT_EQ(out, std::vector<uint64_t>{1});
  x.apply_row_parity(out);
  EXPECT_EQ(out, std::vector<uint64_t>{1});
}

TEST(InvertedIndexTest, PauliAndMajoranaExamples) {
  // Generator Z on qubit 0 (bit 1) queried through its pair swap X0 (bit 0).
  Index<1> pauli(2);
  append(pauli, key_of<1>({0}));     // X0
  append(pauli, key_of<1>({1}));     // Z0
  append(pauli, key_of<1>({0, 1}));  // Y0
  InvertedIndex p(64);
  p.sync_to(pauli);
  std::vector<uint64_t> out;
  p.combine(key_of<1>({1}).pair_swap().positions(), out);
  EXPECT_EQ(out, std::vector<uint64_t>{0b101});

  // Majorana G = {0, 1, 2}, odd: K = {0} and {0, 1} commute, {3} anticommutes.
  Index<1> maj(2);
  append(maj, key_of<1>({0}));
  append(maj, key_of<1>({0, 1}));
  append(maj, key_of<1>({3}));
  InvertedIndex m(64);
  m.sync_to(maj);
  m.combine(key_of<1>({0, 1, 2}).positions(), out);
  m.apply_row_parity(out);
  EXPECT_EQ(out, std::vector<uint64_t>{0b100});
}

TEST(InvertedIndexTest, ResetThenSyncIndexesTheRebuiltRowsAlone) {
  Index<1> big(3);
  for (uint64_t i = 0; i < 300; ++i) append(big, BasisString<1>{{i * 0x9E3779B97F4A7C15ull & 0x00F0F0F0F0F0F0FFull}});
  InvertedIndex idx(64);
  idx.sync_to(big);

  Index<1> small(3);
  for (uint64_t i = 0; i < 40; ++i) append(small, big.row(i * 7));
  idx.reset();
  EXPECT_EQ(idx.row_count, 0u);
  EXPECT_TRUE(idx.row_parity.empty());
  for (const auto& c : idx.columns) {
    ASSERT_FALSE(is_dense(c));
    EXPECT_TRUE(std::get<InvertedIndex::Sparse>(c).rows.empty());
  }
  idx.sync_to(small);
  InvertedIndex fresh(64);
  fresh.sync_to(small);
  expect_same_index(idx, fresh);
}

TEST(InvertedIndexTest, ForEachSetBitVisitsAscending) {
  std::vector<size_t> got;
  for_each_set_bit(std::vector<uint64_t>{0b1010, 0, uint64_t{1} << 63 | 1}, [&](size_t r) { got.push_back(r); });
  EXPECT_EQ(got, (std::vector<size_t>{1, 3, 128, 191}));
}

// ---- against brute force, every width -------------------------------------------------

template <size_t N>
struct Width {
  static constexpr size_t value = N;
};
using Widths = ::testing::Types<Width<1>, Width<2>, Width<4>, Width<8>, Width<64>>;

template <class T>
class InvertedIndexWidthTest : public ::testing::Test {};
TYPED_TEST_SUITE(InvertedIndexWidthTest, Widths);

// The identity, a few positions anywhere, crowded low positions (so those columns turn
// dense) or many positions (overflow rows at inline width 6), a quarter of the keys each.
template <size_t W>
BasisString<W> mixed_key(std::mt19937_64& rng) {
  switch (rng() % 4) {
    case 0: return {};
    case 1: return random_key<W>(rng, 1 + rng() % 5);
    case 2: return random_key<W>(rng, 1 + rng() % 12, 24);
    default: return random_key<W>(rng, 7 + rng() % 20);
  }
}

// Independent references: the symplectic product unit by unit, and |G||K| + |G & K| for
// Majorana monomials.
template <size_t W>
bool pauli_anticommute(const BasisString<W>& g, const BasisString<W>& k) {
  int odd = 0;
  for (size_t u = 0; u < 32 * W; ++u) {
    const bool gx = g.test(2 * u), gz = g.test(2 * u + 1), kx = k.test(2 * u), kz = k.test(2 * u + 1);
    odd ^= (gx && kz) ^ (gz && kx);
  }
  return odd;
}

template <size_t W>
bool majorana_anticommute(const BasisString<W>& g, const BasisString<W>& k) {
  size_t shared = 0;
  for (size_t p = 0; p < 64 * W; ++p) shared += g.test(p) && k.test(p);
  return ((g.count() * k.count() + shared) & 1) != 0;
}

TYPED_TEST(InvertedIndexWidthTest, QueriesMatchBruteForceAcrossIncrementalSyncs) {
  constexpr size_t W = TypeParam::value;
  std::mt19937_64 rng(99 + W);
  Index<W> store(6);
  InvertedIndex idx(64 * W);
  std::vector<BasisString<W>> keys;
  std::vector<uint64_t> out;
  size_t dense_seen = 0;
  // Uneven batches between syncs, crossing the 64-row word boundaries many times.
  for (size_t batch : {1u, 1u, 5u, 57u, 1u, 63u, 64u, 200u, 3u, 600u}) {
    for (size_t i = 0; i < batch; ++i) {
      const auto k = mixed_key<W>(rng);
      if (store.find(k)) continue;
      append(store, k);
      keys.push_back(k);
    }
    idx.sync_to(store);
    ASSERT_EQ(idx.row_count, keys.size());
    ASSERT_EQ(idx.words(), (keys.size() + 63) / 64);
    for (size_t p = 0; p < idx.columns.size(); ++p) {
      if (const auto* d = std::get_if<InvertedIndex::Dense>(&idx.columns[p])) {
        ++dense_seen;
        EXPECT_EQ(d->bits.size(), idx.words());
        for (size_t r = 0; r < 64 * d->bits.size(); ++r) {
          ASSERT_EQ(bit(d->bits, r), r < keys.size() && keys[r].test(p)) << p << " " << r;
        }
      } else {
        const auto& rows = std::get<InvertedIndex::Sparse>(idx.columns[p]).rows;
        std::vector<uint32_t> expected;
        for (size_t r = 0; r < keys.size(); ++r) {
          if (keys[r].test(p)) expected.push_back(static_cast<uint32_t>(r));
        }
        ASSERT_EQ(rows, expected) << p;
        // A list still sparse after a sync is below one row in 64.
        EXPECT_TRUE(rows.empty() || rows.size() < idx.words()) << p;
      }
    }
    for (int q = 0; q < 20; ++q) {
      const auto g = mixed_key<W>(rng);
      idx.combine(g.pair_swap().positions(), out);
      ASSERT_EQ(out.size(), idx.words());
      for (size_t r = 0; r < 64 * out.size(); ++r) {
        ASSERT_EQ(bit(out, r), r < keys.size() && pauli_anticommute(g, keys[r])) << r;
      }
      idx.combine(g.positions(), out);
      if (g.count() & 1) idx.apply_row_parity(out);
      for (size_t r = 0; r < 64 * out.size(); ++r) {
        ASSERT_EQ(bit(out, r), r < keys.size() && majorana_anticommute(g, keys[r])) << r;
      }
    }
  }
  EXPECT_GT(dense_seen, 0u);

  // One sync over the same rows gives the same bits; forms may differ only where a column
  // was promoted while the store was small.
  InvertedIndex once(64 * W);
  once.sync_to(store);
  for (size_t p = 0; p < once.columns.size(); ++p) {
    if (is_dense(once.columns[p])) {
      EXPECT_TRUE(is_dense(idx.columns[p])) << p;
    }
  }
  EXPECT_EQ(once.row_parity, idx.row_parity);
}

}  // namespace
}  // namespace quivex

#include "core/algebra/isa.h"

namespace quivex {
namespace {

TEST(XorWords, EveryLengthMatchesWordByWordOnBothCodePaths) {
  std::mt19937_64 rng(5);
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 63u, 64u, 67u}) {
    std::vector<uint64_t> a(n), b(n);
    for (auto& w : a) w = rng();
    for (auto& w : b) w = rng();
    std::vector<uint64_t> want = a;
    for (size_t i = 0; i < n; ++i) want[i] ^= b[i];
    for (bool baseline : {false, true}) {
      std::vector<uint64_t> got = a;
      with_best_isa([&] { xor_words(got.data(), b.data(), n); }, baseline);
      EXPECT_EQ(got, want) << n;
    }
  }
}

}  // namespace
}  // namespace quivex
