/*
 * Tests the surrogate model file by saving models under pools of different sizes and loading them
 * back, by building files byte by byte, and by checking gzip members against zlib. Hand-built
 * files come from helpers that mirror the layout: header, section, tape_block, term_block and gz.
 * The tests then check both the bytes and the exact error texts. The fixture gives each test its
 * own temporary directory and removes it afterwards. saved and load run inside a pool of a chosen
 * thread count, so the block split follows that pool.
 */
#include "surrogate/model_file.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"
#include "tests/cpp/pools.h"

namespace quivex {
namespace {

namespace fs = std::filesystem;
using testing_support::pool_of;

class ModelFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent test runs and separate tests from sharing
    // files.
    dir_ = fs::temp_directory_path() / ("quivex_model_file_" + std::to_string(::getpid()) + "_" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const char* name) const { return (dir_ / name).string(); }

  static Bytes read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
  }
  static void write(const std::string& p, const Bytes& b) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // A failed save is recorded as a non-fatal expectation and the path is still returned, so the
  // test goes on to its own checks.
  std::string saved(const SurrogateModel& m, size_t threads, const char* name = "m.vksm") {
    const std::string p = path(name);
    const auto err = pool_of(threads).install([&] { return m.save(p); });
    EXPECT_FALSE(err) << err->text;
    return p;
  }
  static std::variant<SurrogateModel, ModelFileError> load(const std::string& p, size_t threads = 4) {
    return pool_of(threads).install([&] { return SurrogateModel::load(p); });
  }
  // Folds a load into a string, either the error text or the marker "(loaded)", so tests can
  // compare outcomes with one EXPECT_EQ.
  static std::string error_of(const std::string& p) {
    auto r = load(p);
    if (auto* e = std::get_if<ModelFileError>(&r)) return e->text;
    return "(loaded)";
  }

  fs::path dir_;
};

// Little-endian, low byte first: put64(b, 3) appends 03 followed by seven zero bytes.
void put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Builds the value from byte at+7 down to byte at, so byte at ends up lowest, the inverse of
// put64.
uint64_t get64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[at + i];
  return v;
}

// Sixteen bytes: four of magic, version 9 as a little-endian u32, then n_params as a u64. Two
// empty sections add 8 bytes each, giving the 32-byte empty file.
Bytes header(uint64_t n_params) {
  Bytes b = {'V', 'K', 'S', 'M', 9, 0, 0, 0};
  put64(b, n_params);
  return b;
}
// Unwraps the member, and throws bad_variant_access if gzip_block returned an error.
Bytes gz(const Bytes& raw) { return std::get<Bytes>(gzip_block(raw)); }
// A section of the given blocks.
void section(Bytes& file, const std::vector<Bytes>& blocks) {
  // Count first, then every length, then every block in order, as in the file layout. Blocks are
  // written as given, so callers choose whether to compress them.
  put64(file, blocks.size());
  for (const Bytes& b : blocks) put64(file, b.size());
  for (const Bytes& b : blocks) file.insert(file.end(), b.begin(), b.end());
}
// Uncompressed, so tests can damage the bytes before compressing them with gz.
Bytes tape_block(const std::vector<CompiledOp>& ops) {
  Bytes raw;
  serialize_ops(ops, raw);
  return raw;
}
// Raw 16-byte records, the overlap's bit pattern then the root, not yet compressed.
Bytes term_block(const std::vector<SurrogateTerm>& terms) {
  Bytes raw;
  for (const SurrogateTerm& t : terms) {
    put64(raw, std::bit_cast<uint64_t>(t.overlap));
    put64(raw, t.root);
  }
  return raw;
}

// Overlaps are compared as bit patterns, because NaN never equals itself and -0.0 equals 0.0, so a
// plain == would hide lost payloads or signs.
void expect_same(const SurrogateModel& a, const SurrogateModel& b) {
  EXPECT_EQ(a.n_params, b.n_params);
  EXPECT_EQ(a.tape.ops, b.tape.ops);
  ASSERT_EQ(a.terms.size(), b.terms.size());
  for (size_t i = 0; i < a.terms.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint64_t>(a.terms[i].overlap), std::bit_cast<uint64_t>(b.terms[i].overlap));
    EXPECT_EQ(a.terms[i].root, b.terms[i].root);
  }
}

// Every operand is an earlier position (i-1, or i-2 for cos, which first occurs at i=3), so the
// tape is valid. Terms sit on even positions, plus one zero-marker term, so n=10 gives 6 terms. A
// payload NaN and -0.0 check that bit patterns survive.
SurrogateModel sample(size_t n_ops) {
  SurrogateModel m;
  m.n_params = 3;
  const double payload_nan = std::bit_cast<double>(uint64_t{0x7FF0'0000'0000'1234});
  m.tape.ops.push_back(CompiledOp::scalar(-0.0));
  for (size_t i = 1; i < n_ops; ++i) {
    switch (i % 5) {
      case 0: m.tape.ops.push_back(CompiledOp::scalar(i % 2 ? payload_nan : 0.25 * double(i))); break;
      case 1: m.tape.ops.push_back(CompiledOp::add(i - 1, 0)); break;
      case 2: m.tape.ops.push_back(CompiledOp::scale(-1.5, i - 1)); break;
      case 3: m.tape.ops.push_back(CompiledOp::cos(static_cast<uint32_t>(i % 4), i - 2)); break;
      default: m.tape.ops.push_back(CompiledOp::sin(7, i - 1)); break;  // an index beyond n_params
    }
  }
  for (size_t i = 0; i < n_ops; i += 2) m.terms.push_back(SurrogateTerm{i % 4 ? payload_nan : -0.0, i});
  m.terms.push_back(SurrogateTerm{1.0, kZeroRoot});
  return m;
}

TEST_F(ModelFile, EmptyModelIsThirtyTwoBytes) {
  const std::string p = saved(SurrogateModel{{}, {}, 3}, 4);
  Bytes want = header(3);
  put64(want, 0);
  put64(want, 0);
  EXPECT_EQ(read(p), want);
  const SurrogateModel m = std::get<SurrogateModel>(load(p));
  EXPECT_EQ(m.n_params, 3u);
  EXPECT_TRUE(m.tape.ops.empty() && m.terms.empty());
}

// Each file is read back by loaders of 1 and 8 threads, so every split must load to the same model
// whatever pool loads it.
TEST_F(ModelFile, RoundTripIsExactOnEveryPool) {
  // 20000 instructions: blocks of many inflate buffers, instructions cut at their edges.
  for (const size_t n : {size_t{1}, size_t{2}, size_t{9}, size_t{40}, size_t{20000}}) {
    const SurrogateModel m = sample(n);
    Bytes first;
    for (const size_t threads : {size_t{1}, size_t{4}, size_t{8}}) {
      const std::string p = saved(m, threads);
      if (threads == 1) first = read(p);
      // With more than two instructions, 4 or 8 threads cut the lists into other blocks than 1
      // thread does, so the bytes must differ.
      if (threads > 1 && n > 2) {
        EXPECT_NE(read(p), first) << "the split follows the pool";
      }
      for (const size_t loader : {size_t{1}, size_t{8}}) expect_same(std::get<SurrogateModel>(load(p, loader)), m);
    }
  }
}

// Blocks hold ceil(L / threads) items: 10 instructions on 4 threads give 3, 3, 3, 1.
TEST_F(ModelFile, BlockSplitAndMemberBytes) {
  // Chunk is ceil(n / threads). For 5 on 4 threads the chunk is 2, giving blocks of 2, 2 and 1,
  // which is three blocks, not four.
  for (const auto& [n, threads, counts] : {std::tuple{10, 4, std::vector<uint64_t>{3, 3, 3, 1}},
                                           std::tuple{9, 4, std::vector<uint64_t>{3, 3, 3}},
                                           std::tuple{5, 4, std::vector<uint64_t>{2, 2, 1}},
                                           std::tuple{3, 8, std::vector<uint64_t>{1, 1, 1}},
                                           std::tuple{10, 1, std::vector<uint64_t>{10}}}) {
    const Bytes f = read(saved(sample(n), threads));
    // Offset 8 is n_params and offset 16 is T. The T lengths start at 24, and the blocks follow at
    // 24 + 8T.
    EXPECT_EQ(get64(f, 8), 3u);
    const uint64_t t = get64(f, 16);
    ASSERT_EQ(t, counts.size());
    size_t at = 24 + 8 * t;
    for (uint64_t k = 0; k < t; ++k) {
      const uint64_t len = get64(f, 24 + 8 * k);
      const Bytes block(f.begin() + at, f.begin() + at + len);
      // The ten fixed header bytes: magic, method 8, no flags, zero mtime, XFL 0, OS FF.
      const Bytes head(block.begin(), block.begin() + 10);
      EXPECT_EQ(head, (Bytes{0x1F, 0x8B, 0x08, 0, 0, 0, 0, 0, 0, 0xFF}));
      const Bytes raw = std::get<Bytes>(gunzip_block(block));
      EXPECT_EQ(get64(raw, 0), counts[k]);
      at += len;
    }
    const uint64_t u = get64(f, at);
    // n_terms is ceil(n / 2) plus the marker term. For n=10 on 4 threads that is 6 terms, chunk 2,
    // so U is 3.
    const uint64_t n_terms = (n + 1) / 2 + 1;
    const uint64_t chunk = (n_terms + threads - 1) / threads;
    EXPECT_EQ(u, (n_terms + chunk - 1) / chunk);
  }
}

TEST_F(ModelFile, GzipMembersAreStandard) {
  Bytes data(100000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7919) >> 5);
  const Bytes member = gz(data);
  // zlib's own gzip reader agrees.
  z_stream z{};
  // A windowBits of 31 (15 + 16) makes zlib expect and check a gzip wrapper, not a zlib one.
  ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
  // Ten spare bytes let any surplus output show up as a size mismatch in the comparison below.
  Bytes out(data.size() + 10);
  z.next_in = const_cast<Bytef*>(member.data());
  z.avail_in = static_cast<uInt>(member.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  EXPECT_EQ(out, data);
  // The reader takes optional header fields and ignores bytes after the member.
  Bytes fancy = {0x1F, 0x8B, 0x08, 0x04 | 0x08 | 0x10 | 0x02, 0, 0, 0, 0, 0, 3, 2, 0, 'x', 'y', 'n', 0, 'c', 0};
  const uLong hcrc = crc32(0, fancy.data(), static_cast<uInt>(fancy.size()));
  fancy.insert(fancy.end(), {static_cast<uint8_t>(hcrc), static_cast<uint8_t>(hcrc >> 8)});
  fancy.insert(fancy.end(), member.begin() + 10, member.end());
  fancy.push_back(0x55);
  EXPECT_EQ(std::get<Bytes>(gunzip_block(fancy)), data);
  // An empty input still makes a whole member, and it inflates to nothing.
  EXPECT_TRUE(std::get<Bytes>(gunzip_block(gz({}))).empty());
}

TEST_F(ModelFile, GzipDamage) {
  const Bytes good = gz(Bytes(5000, 7));
  auto text = [](const Bytes& b) {
    auto r = gunzip_block(b);
    return std::holds_alternative<ModelFileError>(r) ? std::get<ModelFileError>(r).text : "(ok)";
  };
  EXPECT_EQ(text({}), "unexpected end of file");
  // Six bytes are cut inside the ten-byte fixed header.
  EXPECT_EQ(text(Bytes(good.begin(), good.begin() + 6)), "unexpected end of file");
  Bytes magic = good;
  magic[1] = 0x8C;
  EXPECT_EQ(text(magic), "invalid gzip header");
  Bytes method = good;
  method[2] = 7;
  EXPECT_EQ(text(method), "invalid gzip header");
  Bytes name = good;
  name.resize(12);
  // The FNAME flag is set but the bytes end without the name's terminating NUL.
  name[3] = 0x08;
  EXPECT_EQ(text(name), "unexpected end of file");
  Bytes deflate = good;
  deflate[10] = 0xFF;  // reserved block type
  EXPECT_EQ(text(deflate), "corrupt deflate stream");
  Bytes crc = good;
  // The trailer is CRC-32 then ISIZE, four bytes each. size-6 falls in the CRC and size-1 in the
  // length, and both report the same checksum text.
  crc[crc.size() - 6] ^= 1;
  EXPECT_EQ(text(crc), "corrupt gzip stream does not have a matching checksum");
  Bytes len = good;
  len[len.size() - 1] ^= 1;
  EXPECT_EQ(text(len), "corrupt gzip stream does not have a matching checksum");
  // The cuts fall inside the deflate data, before the trailer, and inside the trailer.
  for (const size_t cut : {size_t{12}, good.size() - 8, good.size() - 3}) {
    EXPECT_NE(text(Bytes(good.begin(), good.begin() + cut)), "(ok)") << cut;
  }
}

TEST_F(ModelFile, HeaderAndShortFiles) {
  const std::string p = path("bad.vksm");
  const std::string version = "unrecognized or outdated surrogate model file (format changed); rebuild the model";
  write(p, {});
  // An empty file fails reading the magic, and a bare header fails reading the tape count.
  EXPECT_EQ(error_of(p), "failed to fill whole buffer");
  write(p, header(1));
  EXPECT_EQ(error_of(p), "failed to fill whole buffer");
  Bytes whole = header(1);
  section(whole, {});
  section(whole, {});
  for (const uint8_t v : {uint8_t{8}, uint8_t{10}}) {
    Bytes b = whole;
    b[4] = v;
    write(p, b);
    EXPECT_EQ(error_of(p), version);
  }
  Bytes swapped = whole;
  std::swap(swapped[0], swapped[1]);
  write(p, swapped);
  EXPECT_EQ(error_of(p), version);
  write(p, Bytes{'V', 'K', 'S', 'X', 9, 0, 0});
  EXPECT_EQ(error_of(p), "failed to fill whole buffer");  // read before compared
  // Counts and lengths far beyond the file fail without reserving for them.
  for (const size_t at : {size_t{16}, size_t{24}}) {
    Bytes b = whole;
    for (int i = 0; i < 8; ++i) b[at + i] = 0xFF;
    b.resize(std::max(b.size(), at + 8));
    write(p, b);
    EXPECT_EQ(error_of(p), "failed to fill whole buffer");
  }
  // One tape block claims 2^60 bytes while only 100 follow.
  Bytes huge_len = header(1);
  put64(huge_len, 1);
  put64(huge_len, uint64_t{1} << 60);
  huge_len.resize(huge_len.size() + 100);
  write(p, huge_len);
  EXPECT_EQ(error_of(p), "failed to fill whole buffer");
  // Trailing bytes after the last term block are not read.
  Bytes trailing = whole;
  trailing.push_back(1);
  write(p, trailing);
  EXPECT_EQ(std::get<SurrogateModel>(load(p)).n_params, 1u);
  // Open failures carry the operating system's message with its errno.
  EXPECT_EQ(error_of(path("missing.vksm")), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(dir_.string()), "Is a directory (os error 21)");
  EXPECT_EQ(error_of(p + std::string(1, '\0') + "x"), "file name contained an unexpected NUL byte");
}

TEST_F(ModelFile, DamagedBlocks) {
  const std::string p = path("bad.vksm");
  auto file = [&](const std::vector<Bytes>& tape, const std::vector<Bytes>& terms) {
    Bytes f = header(2);
    section(f, tape);
    section(f, terms);
    write(p, f);
  };
  auto invariant = [&]() -> std::string {
    try {
      (void)load(p);
    } catch (const InternalFailure& e) {
      return e.what();
    }
    return "(no failure)";
  };
  // A one-scalar block whose count is raised to 2, with a stray tag 7 appended as the second
  // instruction.
  Bytes seven = tape_block({CompiledOp::scalar(1.0)});
  seven.push_back(7);
  seven[0] = 2;
  file({gz(seven)}, {});
  EXPECT_EQ(invariant(), "corrupt CompiledCoeff tape: unknown op tag 7");
  // Only three bytes of the u64 instruction count.
  file({gz(Bytes{1, 0, 0})}, {});
  EXPECT_NE(invariant(), "(no failure)");
  // The cos instruction loses its last operand byte.
  Bytes cut = tape_block({CompiledOp::scalar(1.0), CompiledOp::cos(0, 0)});
  cut.resize(cut.size() - 1);
  file({gz(cut)}, {});
  EXPECT_NE(invariant(), "(no failure)");
  // 24 bytes is one and a half records.
  file({}, {gz(Bytes(24, 0))});
  EXPECT_EQ(invariant(), "corrupt surrogate model file: term block of 24 bytes is not a whole number of 16-byte records");
  // A damaged tape block is reported although the term section is missing.
  Bytes no_terms = header(2);
  // Twelve bytes of 0x03 are no gzip member, and the error comes before the absent term section is
  // reached.
  section(no_terms, {Bytes(12, 3)});
  write(p, no_terms);
  EXPECT_EQ(error_of(p), "invalid gzip header");
  // A zero-length term block ends before any gzip header.
  file({gz(tape_block({CompiledOp::scalar(1.0)}))}, {Bytes{}});
  EXPECT_EQ(error_of(p), "unexpected end of file");
  // Extra bytes after the n-th instruction and after the member are ignored; an empty term
  // block adds nothing; a huge instruction count is believed only as far as the bytes go.
  Bytes extra = tape_block({CompiledOp::scalar(2.0)});
  extra.push_back(99);
  Bytes member = gz(extra);
  member.push_back(0);
  file({member}, {gz({}), gz(term_block({{0.5, 0}}))});
  const SurrogateModel m = std::get<SurrogateModel>(load(p));
  EXPECT_EQ(m.tape.ops, (std::vector<CompiledOp>{CompiledOp::scalar(2.0)}));
  EXPECT_EQ(m.terms.size(), 1u);
  Bytes lying = tape_block({CompiledOp::scalar(2.0)});
  // Byte 7 is the count's top byte, so the count becomes 1 + (0x10 << 56). Decoding then runs out
  // of bytes after one instruction and fails as a cut instruction.
  lying[7] = 0x10;
  file({gz(lying)}, {});
  EXPECT_NE(invariant(), "(no failure)");
}

TEST_F(ModelFile, OperandsAndRoots) {
  const std::string p = path("m.vksm");
  auto file = [&](const std::vector<std::vector<CompiledOp>>& blocks, const std::vector<SurrogateTerm>& terms) {
    Bytes f = header(1);
    std::vector<Bytes> tb;
    for (const auto& b : blocks) tb.push_back(gz(tape_block(b)));
    section(f, tb);
    section(f, {gz(term_block(terms))});
    write(p, f);
  };
  // An operand at its own or a later position inside the tape is refused at load.
  file({{CompiledOp::scalar(1.0), CompiledOp::add(0, 1)}}, {});
  EXPECT_EQ(error_of(p), "corrupt surrogate model file: tape instruction 1 reads position 1, which does not come before it");
  // Positions run across blocks, so the second block's cos is position 1, and it reads position 2
  // after it.
  file({{CompiledOp::scalar(1.0)}, {CompiledOp::cos(0, 2), CompiledOp::scalar(3.0)}}, {});
  EXPECT_EQ(error_of(p), "corrupt surrogate model file: tape instruction 1 reads position 2, which does not come before it");
  // Beyond the tape likewise, for every operand kind, so every model that loads evaluates.
  const std::pair<CompiledOp, const char*> beyond[] = {
      {CompiledOp::scale(3.0, 7), "7"},
      {CompiledOp::add(0, 2), "2"},
      {CompiledOp::add(5, 0), "5"},
      {CompiledOp::cos(0, 2), "2"},
      {CompiledOp::sin(0, kZeroRoot), "18446744073709551615"},
  };
  for (const auto& [op, position] : beyond) {
    // Each op sits at position 1 of a two-instruction tape, so any operand of 2 or more, including
    // the all-ones marker, lies beyond it.
    file({{CompiledOp::scalar(1.0), op}}, {});
    EXPECT_EQ(error_of(p), std::string("corrupt surrogate model file: tape instruction 1 reads position ") + position +
                               ", which does not come before it");
  }
  // Operands across blocks are whole-tape positions; a term's root must name an instruction
  // of the tape (counted over all term blocks) or be the all-ones zero marker, which counts 0.
  file({{CompiledOp::scalar(1.0)}, {CompiledOp::cos(0, 0)}}, {{2.0, 1}, {1.0, kZeroRoot}});
  const SurrogateModel ok = std::get<SurrogateModel>(load(p));
  // The zero-marker term contributes nothing, leaving one monomial with overlap 2.0 whose root is
  // the cos at position 1.
  EXPECT_EQ(ok.evaluate({0.4}), 2.0 * std::cos(0.4));
  EXPECT_EQ(ok.n_monomials(), 1u);
  // Only the exact all-ones value is the marker. One below it, like 1 and 5, is an out-of-range
  // root for a one-instruction tape.
  for (const uint64_t root : {uint64_t{1}, uint64_t{5}, kZeroRoot - 1}) {
    file({{CompiledOp::scalar(1.0)}}, {{1.0, 0}, {1.0, root}});
    EXPECT_EQ(error_of(p), "corrupt surrogate model file: term 1 reads position " + std::to_string(root) +
                               ", beyond the tape of 1 instructions");
  }
  Bytes f = header(1);
  section(f, {gz(tape_block({CompiledOp::scalar(1.0), CompiledOp::scalar(2.0)}))});
  // Term indices count over all term blocks, so the second block's second record is term 2.
  section(f, {gz(term_block({{1.0, 0}})), gz(term_block({{1.0, 1}, {1.0, 2}}))});
  write(p, f);
  EXPECT_EQ(error_of(p), "corrupt surrogate model file: term 2 reads position 2, beyond the tape of 2 instructions");
}

TEST_F(ModelFile, SaveErrors) {
  const SurrogateModel m = sample(6);
  const std::string p = saved(m, 4);
  // Saving the empty model over the first file truncates it to the 32 bytes of an empty file.
  saved(SurrogateModel{{}, {}, 1}, 4);  // over the same file
  EXPECT_EQ(read(p).size(), 32u);
  const std::string missing = path("no/such/dir/m.vksm");
  const auto err = m.save(missing);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->text, "No such file or directory (os error 2)");
  // A save that fails to open leaves no file behind.
  EXPECT_FALSE(fs::exists(missing));
  // Opening /dev/full succeeds, but every write to it fails with ENOSPC.
  const auto full = m.save("/dev/full");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text, "No space left on device (os error 28)");
}

}  // namespace
}  // namespace quivex
