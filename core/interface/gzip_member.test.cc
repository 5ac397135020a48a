#include "core/interface/gzip_member.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/error.h"

namespace quivex {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes sample(size_t n) {
  Bytes b(n);
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < n; ++i) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    // Runs and repeats as well as noise, so deflate uses matches and literals.
    b[i] = (i / 700) % 3 == 0 ? static_cast<uint8_t>(s >> 59) : static_cast<uint8_t>(i % 251);
  }
  return b;
}

// The content handed to the encoder in pieces of `step` bytes.
Bytes encode(const Bytes& content, size_t step) {
  Bytes out;
  GzipEncoder enc([&](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  for (size_t at = 0; at < content.size(); at += step) {
    enc.write(std::span<const uint8_t>(content).subspan(at, std::min(step, content.size() - at)));
  }
  enc.finish();
  return out;
}

gz_header format_header() {
  gz_header h{};
  h.os = 0xFF;
  return h;
}

// zlib's own gzip writer, in one call, with the header fields of the format or the given ones.
Bytes zlib_gzip(const Bytes& content, gz_header h = format_header()) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  EXPECT_EQ(deflateSetHeader(&z, &h), Z_OK);
  Bytes out(deflateBound(&z, content.size()) + 64);
  z.next_in = const_cast<Bytef*>(content.data());
  z.avail_in = static_cast<uInt>(content.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A source that hands out `input` in pieces of `step` bytes and counts what was taken.
struct PieceSource {
  const Bytes* input;
  size_t step;
  size_t given = 0;
  std::span<const uint8_t> operator()() {
    const size_t k = std::min(step, input->size() - given);
    const std::span<const uint8_t> piece(input->data() + given, k);
    given += k;
    return piece;
  }
};

Bytes decode(const Bytes& member, size_t in_step, size_t buffer, size_t read_step) {
  GzipDecoder dec(PieceSource{&member, in_step}, buffer);
  Bytes out;
  for (auto piece = dec.read_some(read_step); !piece.empty(); piece = dec.read_some(read_step)) {
    EXPECT_LE(piece.size(), std::min(read_step, buffer));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  dec.finish();
  return out;
}

std::string error_of(const Bytes& member, bool drain = true) {
  try {
    GzipDecoder dec(PieceSource{&member, 5}, 64);
    if (drain) {
      while (!dec.read_some(100).empty()) {
      }
    }
    dec.finish();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OS);
    return e.what();
  }
  return "(ok)";
}

class GzipSizes : public testing::TestWithParam<size_t> {};

// However the content is cut, the member is the same bytes: zlib's gzip at level 6 with
// mtime 0 and OS 255. Term files feed a few bytes at a time, model blocks whole.
TEST_P(GzipSizes, MembersDoNotDependOnHowContentArrives) {
  const Bytes content = sample(GetParam());
  const Bytes whole = encode(content, std::max<size_t>(content.size(), 1));
  EXPECT_EQ(whole, zlib_gzip(content));
  for (const size_t step : {size_t{1}, size_t{7}, size_t{8192}, size_t{8193}, size_t{50000}}) {
    if (step < content.size() || step == 1) {
      EXPECT_EQ(encode(content, step), whole) << step;
    }
  }
}

TEST_P(GzipSizes, DecodesWhateverTheInputAndBufferSizes) {
  const Bytes content = sample(GetParam());
  const Bytes member = encode(content, 8192);
  for (const auto& [in_step, buffer, read_step] :
       {std::tuple{size_t{1}, size_t{1}, size_t{1}}, std::tuple{size_t{3}, size_t{64}, size_t{5}},
        std::tuple{size_t{32768}, size_t{8192}, size_t{100000}},
        std::tuple{member.size(), size_t{32768}, size_t{17}}}) {
    EXPECT_EQ(decode(member, in_step, buffer, read_step), content) << in_step << " " << buffer << " " << read_step;
  }
}

INSTANTIATE_TEST_SUITE_P(Gzip, GzipSizes, testing::Values(0, 1, 8191, 8192, 8193, 100000, 300001));

// zlib's member with every optional field: extra "xy", name "n", comment "c" and the header
// CRC, which zlib computes. The header is 10 + 4 + 2 + 2 + 2 bytes, the CRC its last two.
Bytes fancy_member(const Bytes& content) {
  static Bytef extra[] = {'x', 'y'};
  static Bytef name[] = {'n', 0};
  static Bytef comment[] = {'c', 0};
  gz_header h{};
  h.os = 3;
  h.time = 0x04030201;
  h.extra = extra;
  h.extra_len = 2;
  h.name = name;
  h.comment = comment;
  h.hcrc = 1;
  Bytes member = zlib_gzip(content, h);
  EXPECT_EQ(member[3], 0x04 | 0x08 | 0x10 | 0x02);
  return member;
}

TEST(GzipDecoder, SkipsOptionalHeaderFieldsAndTakesNothingAfterTheMember) {
  const Bytes content = sample(5000);
  Bytes fancy = fancy_member(content);
  const size_t member_end = fancy.size();
  fancy.insert(fancy.end(), {0x1F, 0x8B, 0x55});  // a second member or junk: never taken
  PieceSource src{&fancy, 1};
  GzipDecoder dec(std::ref(src), 4096);
  Bytes out(content.size());
  dec.read_exact(out);
  EXPECT_EQ(out, content);
  EXPECT_TRUE(dec.read_some(10).empty());
  dec.finish();
  EXPECT_EQ(src.given, member_end);
}

// A header CRC is checked against every header byte before it, and a reserved flag bit is
// refused, since it may announce a field that changes how the rest is read.
TEST(GzipDecoder, RefusesAWrongHeaderCrcAndReservedFlags) {
  const Bytes content = sample(3000);
  const Bytes fancy = fancy_member(content);
  constexpr size_t kHcrcAt = 18;
  for (const size_t at : {size_t{4}, size_t{9}, size_t{12}, size_t{14}, size_t{16}, kHcrcAt, kHcrcAt + 1}) {
    Bytes bad = fancy;
    bad[at] ^= 0x01;
    EXPECT_EQ(error_of(bad), gzip_text::kInvalidHeader) << "byte " << at;
  }
  const Bytes plain = encode(content, content.size());
  for (const uint8_t reserved : {0x20, 0x40, 0x80}) {
    Bytes bad = plain;
    bad[3] = reserved;
    EXPECT_EQ(error_of(bad), gzip_text::kInvalidHeader) << int{reserved};
    EXPECT_EQ(error_of(Bytes(bad.begin(), bad.begin() + 4)), gzip_text::kInvalidHeader);  // judged as it arrives
  }
}

TEST(GzipDecoder, FinishDropsTheRestOfTheContentAfterCheckingIt) {
  const Bytes content(3 << 20, 0);
  const Bytes member = encode(content, 1 << 20);
  GzipDecoder dec(PieceSource{&member, 4096}, 16);
  uint8_t first[4];
  dec.read_exact(first);
  dec.finish();
  EXPECT_TRUE(dec.read_some(8).empty());
  dec.finish();  // once checked, the trailer stays checked
  // A wrong length in the trailer is found though the content was never read.
  Bytes bad = member;
  bad[bad.size() - 2] ^= 1;
  EXPECT_EQ(error_of(bad, false), gzip_text::kBadChecksum);
}

TEST(GzipDecoder, DamageGivesItsTextAndEveryLaterReadRepeatsIt) {
  const Bytes good = encode(sample(20000), 20000);
  auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)); };
  auto with = [&](size_t at, uint8_t v) {
    Bytes b = good;
    b[at] = v;
    return b;
  };
  Bytes crc = good;
  crc[crc.size() - 6] ^= 1;
  Bytes name = cut(12);
  name[3] = 0x08;
  const std::vector<std::pair<Bytes, const char*>> cases = {
      {{}, gzip_text::kUnexpectedEof},
      {cut(6), gzip_text::kUnexpectedEof},
      {{0x1F}, gzip_text::kUnexpectedEof},
      {{0x1F, 0x8C}, gzip_text::kInvalidHeader},  // judged as it arrives
      {with(1, 0x8C), gzip_text::kInvalidHeader},
      {with(2, 7), gzip_text::kInvalidHeader},
      {name, gzip_text::kUnexpectedEof},
      {with(10, 0xFF), gzip_text::kCorruptDeflate},  // reserved block type
      {crc, gzip_text::kBadChecksum},
      {cut(good.size() / 2), gzip_text::kUnexpectedEof},  // inside the deflate data
      {cut(good.size() - 3), gzip_text::kUnexpectedEof},  // inside the trailer
  };
  for (const auto& [member, text] : cases) {
    EXPECT_EQ(error_of(member), text) << member.size();
  }
  // A failure stays: reads after it throw the same text.
  const Bytes bad = with(10, 0xFF);
  GzipDecoder dec(PieceSource{&bad, 64}, 64);
  for (int i = 0; i < 3; ++i) {
    try {
      (void)dec.read_some(1);
      ADD_FAILURE() << "read after damage";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), gzip_text::kCorruptDeflate);
    }
  }
  EXPECT_THROW(dec.finish(), Error);
  // Content that ends early fails an exact read with the short-content text, and so does
  // every read after it.
  const Bytes small = encode(Bytes(10, 1), 10);
  GzipDecoder short_dec(PieceSource{&small, 64}, 64);
  uint8_t eleven[11];
  try {
    short_dec.read_exact(eleven);
    ADD_FAILURE() << "read past the content";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), gzip_text::kShortContent);
  }
  EXPECT_THROW(short_dec.finish(), Error);
}

TEST(GzipDecoder, AFailingSourceIsItsFailure) {
  int calls = 0;
  auto source = [&]() -> std::span<const uint8_t> {
    ++calls;
    throw Error(ErrorKind::OS, "Input/output error (os error 5)");
  };
  try {
    GzipDecoder dec(source, 64);
    ADD_FAILURE() << "header read from a failing source";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Input/output error (os error 5)");
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace quivex
