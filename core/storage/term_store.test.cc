/*
 * Exercises the sparse term storage. SparseRows turns two bit planes per term into one ascending
 * list of set-bit positions, with the second plane shifted by plane_span, and decodes them back.
 * split_planes cuts a row at that boundary, and reserved capacity grows by a fixed rule while
 * copies reserve exactly what they hold. Constructors reject widths beyond 32-bit positions.
 * TermStore pairs rows with coefficients and widens to double through Storage, and RowIndex
 * resolves hash collisions with a predicate the caller supplies.
 */
#include "core/storage/term_store.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/storage/row_index.h"
#include "core/storage/sparse_rows.h"

namespace quivex {
namespace {

using Words = std::vector<uint64_t>;
using Row = std::vector<uint32_t>;

// Copies the row view into a vector so EXPECT_EQ can compare it with a Row literal.
Row row_of(const SparseRows& r, size_t i) {
  const auto s = r.row(i);
  return Row(s.begin(), s.end());
}

TEST(SparseRows, EncodesPlanesAsAscendingPositions) {
  SparseRows r(1);
  EXPECT_EQ(r.len(), 0u);
  // One word per plane gives 64 X-plane positions, 0 to 63, and the Z plane starts at position 64.
  EXPECT_EQ(r.plane_span(), 64u);
  EXPECT_EQ(r.row_offsets(), std::vector<uint64_t>{0});
  // Before any push, the only reserved key storage is the 8-byte row offset 0.
  EXPECT_EQ(r.reserved_key_bytes(), 8u);
  r.push_planes(Words{0}, Words{1u << 5});        // Z on qubit 5
  r.push_planes(Words{1u << 5}, Words{0});        // X on qubit 5
  r.push_planes(Words{1u << 5}, Words{1u << 5});  // Y on qubit 5
  r.push_planes(Words{0}, Words{0});              // identity: an empty row
  // Z on qubit 5 lands in the second plane at 64 + 5 = 69; Y holds both bits, so its row lists 5
  // and then 69.
  EXPECT_EQ(row_of(r, 0), Row{69});
  EXPECT_EQ(row_of(r, 1), Row{5});
  EXPECT_EQ(row_of(r, 2), (Row{5, 69}));
  EXPECT_EQ(row_of(r, 3), Row{});

  // 65 units need two words per plane, so the span doubles to 128.
  SparseRows wide(stride_words(65));
  EXPECT_EQ(wide.stride(), 2u);
  EXPECT_EQ(wide.plane_span(), 128u);
  EXPECT_EQ(SparseRows(stride_words(64)).stride(), 1u);
  wide.push_planes(Words{1, 1ull << 63}, Words{0, 2});
  // First-plane bit 0 of word 0 gives 0 and bit 63 of word 1 gives 64 + 63 = 127; second-plane bit
  // 1 of word 1 gives 128 + 64 + 1 = 193.
  EXPECT_EQ(row_of(wide, 0), (Row{0, 127, 128 + 65}));
}

TEST(SparseRows, DecodingClearsThePlanesFirst) {
  std::mt19937_64 rng(7);
  SparseRows r(4);
  std::vector<std::pair<Words, Words>> planes;
  for (int i = 0; i < 50; ++i) {
    Words a(4), b(4);
    for (int w = 0; w < 4; ++w) {
      // ANDing draws thins the bits, and every fifth row gets an empty second plane, so rows with
      // only first-plane positions are covered.
      a[w] = rng() & rng();
      b[w] = (i % 5 == 0) ? 0 : rng() & rng() & rng();
    }
    r.push_planes(a, b);
    planes.emplace_back(a, b);
  }
  Words p0(4, ~0ull), p1(4, ~0ull);  // stale bits of "another row"
  for (size_t i = 0; i < planes.size(); ++i) {
    // decode_into must overwrite every word of both buffers; because they start at all ones, any
    // bit it only ORs in or leaves alone shows up as a mismatch.
    r.decode_into(i, p0, p1);
    EXPECT_EQ(p0, planes[i].first);
    EXPECT_EQ(p1, planes[i].second);
    EXPECT_TRUE(row_matches_words(r.row(i), r.plane_span(), planes[i].first, planes[i].second, true));
    Words other = planes[i].second;
    other.push_back(0);  // trailing zero words do not matter
    EXPECT_TRUE(row_matches_words(r.row(i), r.plane_span(), planes[i].first, other, true));
    other[0] ^= 1;
    // Flipping bit 0 of the second plane breaks the match when the last argument is true, yet with
    // false the same words still match.
    EXPECT_FALSE(row_matches_words(r.row(i), r.plane_span(), planes[i].first, other, true));
    EXPECT_TRUE(row_matches_words(r.row(i), r.plane_span(), planes[i].first, other, false));
  }
}

TEST(SparseRows, SplitsAtThePlaneBoundary) {
  const Row only1{64, 70};
  // Both positions are at least 64, so the first part is empty and both land in the second.
  auto [a, b] = split_planes(only1, 64);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 2u);
  auto [c, d] = split_planes(Row{}, 64);
  EXPECT_TRUE(c.empty() && d.empty());
}

TEST(SparseRows, CapacityRuleAndExactCopies) {
  SparseRows r(1);
  r.push_planes(Words{0b111}, Words{0});  // positions one at a time: 0 -> 4
  // The count is 8 bytes per offset slot plus 4 per position slot: four offset slots here, and
  // four position slots for the three bits.
  EXPECT_EQ(r.reserved_key_bytes(), 8u * 4 + 4u * 4);
  r.push_row(Row{1, 2, 3, 4, 5, 6});  // needs 9: more than double, so exactly 9
  EXPECT_EQ(r.reserved_key_bytes(), 8u * 4 + 4u * 9);
  r.push_row(Row{7});  // 10 > 9: doubles to 18
  EXPECT_EQ(r.reserved_key_bytes(), 8u * 4 + 4u * 18);
  // The copy reserves exactly its 10 positions rather than the 18 of the source.
  const SparseRows c(r);
  EXPECT_EQ(c.reserved_key_bytes(), 8u * 4 + 4u * 10);
  EXPECT_EQ(c.len(), 3u);
  EXPECT_EQ(row_of(c, 1), (Row{1, 2, 3, 4, 5, 6}));
}

TEST(SparseRows, WidthLimits) {
  // 2^31 units: stride 2^25 words, 2^32 positions, the widest that fits.
  EXPECT_EQ(SparseRows(stride_words(uint64_t{1} << 31)).plane_span(), uint64_t{1} << 31);
  try {
    // One unit wider no longer fits, so the constructor throws InternalFailure naming the
    // resulting position count.
    SparseRows r(stride_words((uint64_t{1} << 31) + 1));
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "term width (8589934592 positions) exceeds the sparse position representation");
  }
  try {
    // A stride of 2^58 words is refused with the overflow message instead of the width message.
    SparseRows r(uint64_t{1} << 58);
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "term stride overflows a usize");
  }
}

TEST(TermStore, CopiesAndWidenedViews) {
  TermStore<float> s(100);
  // 100 units need two 64-bit words per plane.
  EXPECT_EQ(s.stride(), 2u);
  s.push(Words{1, 0}, Words{0, 8}, 0.1f);
  // Empty word vectors push the identity, an empty row.
  s.push(Words{}, Words{}, -3.5f);
  const TermStore<double> wide = Storage(s.copy()).as_f64();
  ASSERT_EQ(wide.len(), 2u);
  // Widening converts the stored float, so the double equals static_cast<double>(0.1f), not 0.1.
  EXPECT_EQ(wide.coeff(0), static_cast<double>(0.1f));
  EXPECT_EQ(wide.coeff(1), -3.5);
  EXPECT_EQ(wide.n_units(), 100u);
  // The widened copy reserves exactly: three offsets for two rows, and two positions, 0 from the
  // first plane and 128 + 64 + 3 = 195 from word 1 of the second.
  EXPECT_EQ(wide.rows().reserved_key_bytes(), 8u * 3 + 4u * 2);
  std::vector<uint64_t> small(3);
  try {
    // Stride-2 rows need 2 x 2 = 4 words, so a 3-word buffer throws.
    wide.decode_row(0, small);
    FAIL();
  } catch (const InternalFailure& e) {
    EXPECT_STREQ(e.what(), "decode buffer must hold both planes");
  }
  s.coeff_mut(0) = 2.0f;  // copies are independent
  EXPECT_EQ(wide.coeff(0), static_cast<double>(0.1f));
  EXPECT_EQ(Storage(TermStore<float>(0)).dtype_name(), "float32");
}

TEST(RowIndex, CollidingHashesAreToldApartByTheKey) {
  RowIndex index;
  std::vector<int> keys;
  for (int i = 0; i < 1000; ++i) {
    keys.push_back(i);
    index.insert_new(uint64_t(i % 7), i);  // only 7 distinct hashes
  }
  for (int i = 0; i < 1000; ++i) {
    // The predicate compares the stored key of each candidate row, and that is what separates 1000
    // rows that share 7 hashes.
    const auto row = index.find(uint64_t(i % 7), [&](uint64_t r) { return keys[r] == i; });
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(*row, uint64_t(i));
  }
  // A predicate that rejects every candidate yields no row, even though hash 3 is present.
  EXPECT_FALSE(index.find(3, [](uint64_t) { return false; }).has_value());
  // Replacing row 5 by row 2000 under the same hash keeps the count at 1000; the next find accepts
  // both rows and gets 2000, so row 5 is gone.
  index.insert_or_assign(uint64_t(5 % 7), 2000, [&](uint64_t r) { return r < 1000 && keys[r] == 5; });
  EXPECT_EQ(index.size(), 1000u);
  EXPECT_EQ(*index.find(5, [](uint64_t r) { return r == 2000 || r == 5; }), 2000u);
}

}  // namespace
}  // namespace quivex
