/*
 * Writes and reads one gzip member over zlib's raw deflate, with the header, CRC-32 and length
 * handled here. GzipEncoder gathers content in an 8192-byte buffer, deflates each full buffer and
 * passes output to the sink, then finish flushes the stream and writes the trailer. GzipDecoder
 * parses the header in its constructor and pulls compressed pieces from the source only as needed.
 * It inflates into a fixed buffer that read_some hands out piece by piece. Its finish drains the
 * remaining content and checks the trailer. The decoder's first failure is stored, and every later
 * read throws it again.
 */
#include "core/interface/gzip_member.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "core/base/error.h"

namespace quivex {

namespace {

constexpr size_t kContentBuffer = 8192;
constexpr size_t kDeflateBuffer = 32768;
constexpr int kLevel = 6;
constexpr uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};
// zlib takes at most 4 GiB per call.
constexpr size_t kMaxFeed = size_t{1} << 30;

// gzip header flags (RFC 1952).
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;
constexpr uint8_t kFlagsReserved = 0xe0;

// Writes the low n bytes of v, least significant first. For example, v = 0x0102 with n = 2 gives
// {0x02, 0x01}.
void put_le(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads from the last byte toward the first, so in[0] ends up lowest. For example, {0x02, 0x01}
// gives 0x0102.
uint64_t get_le(const uint8_t* in, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | in[i];
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Encoder

GzipEncoder::GzipEncoder(Sink sink) : sink_(std::move(sink)) {
  in_.reserve(kContentBuffer);
  // out_ is resized rather than reserved, because deflate writes straight into its storage.
  out_.resize(kDeflateBuffer);
  // Raw deflate; header and trailer are written here so that their bytes are exactly the
  // format's.
  if (deflateInit2(&zs_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
  zs_live_ = true;
  // crc32 with a null buffer returns the checksum's initial value.
  crc_ = crc32(0, nullptr, 0);
  try {
    sink_(kHeader);
  } catch (...) {
    // A throwing constructor runs no destructor.
    deflateEnd(&zs_);
    throw;
  }
}

GzipEncoder::~GzipEncoder() {
  if (zs_live_) deflateEnd(&zs_);
}

void GzipEncoder::write(std::span<const uint8_t> content) {
  if (content.empty()) return;  // crc32 of a null buffer would restart the checksum
  crc_ = crc32_z(crc_, content.data(), content.size());
  // isize_ wraps as a uint32_t, which gives the length mod 2^32 that the trailer stores.
  isize_ += static_cast<uint32_t>(content.size());
  while (!content.empty()) {
    // Suppose in_ holds 8000 bytes and 500 arrive: 192 fill the buffer and are deflated, and the
    // other 308 wait in in_.
    const size_t take = std::min(kContentBuffer - in_.size(), content.size());
    in_.insert(in_.end(), content.begin(), content.begin() + static_cast<std::ptrdiff_t>(take));
    content = content.subspan(take);
    if (in_.size() == kContentBuffer) deflate_input(Z_NO_FLUSH);
  }
}

void GzipEncoder::deflate_input(int flush) {
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(in_.size());
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) internal_failure("deflate stream state broken");
    const size_t produced = out_.size() - zs_.avail_out;
    if (produced > 0) sink_(std::span<const uint8_t>(out_.data(), produced));
    // Without Z_FINISH, the loop ends once all input is taken and the output buffer was not
    // filled. A full buffer can mean deflate still holds pending output.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
  }
  in_.clear();
}

// Any partial buffer left by write is deflated here with Z_FINISH. Clearing zs_live_ keeps the
// destructor from ending the stream a second time.
void GzipEncoder::finish() {
  deflate_input(Z_FINISH);
  uint8_t trailer[8];
  put_le(trailer, crc_, 4);
  put_le(trailer + 4, isize_, 4);
  sink_(trailer);
  deflateEnd(&zs_);
  zs_live_ = false;
}

// ---------------------------------------------------------------------------------------
// Decoder

GzipDecoder::GzipDecoder(Source source, size_t buffer) : source_(std::move(source)), out_(buffer) {
  if (inflateInit2(&zs_, -15) != Z_OK) throw std::bad_alloc();
  zs_live_ = true;
  crc_ = crc32(0, nullptr, 0);
  try {
    read_header();
  } catch (...) {
    inflateEnd(&zs_);
    throw;
  }
}

GzipDecoder::~GzipDecoder() {
  if (zs_live_) inflateEnd(&zs_);
}

// The text is kept so that check() rethrows it on every later read.
void GzipDecoder::fail(std::string text) {
  error_ = std::move(text);
  throw Error(ErrorKind::OS, *error_);
}

void GzipDecoder::check() const {
  if (error_) throw Error(ErrorKind::OS, *error_);
}

// An empty piece sets input_end_, and the loop then returns false. An Error from the source
// becomes the stored failure with its text.
bool GzipDecoder::next_input() {
  while (in_.empty()) {
    if (input_end_) return false;
    std::span<const uint8_t> piece;
    try {
      piece = source_();
    } catch (const Error& e) {
      fail(e.what());
    }
    if (piece.empty()) input_end_ = true;
    in_ = piece;
  }
  return true;
}

bool GzipDecoder::input_byte(uint8_t& b) {
  if (!next_input()) return false;
  b = in_[0];
  in_ = in_.subspan(1);
  return true;
}

void GzipDecoder::read_header() {
  // Every header byte before the header CRC goes into its check.
  uLong crc = crc32(0, nullptr, 0);
  auto take = [&](uint8_t& b) {
    if (!input_byte(b)) fail(gzip_text::kUnexpectedEof);
    crc = crc32(crc, &b, 1);
  };
  uint8_t h[10];
  for (int i = 0; i < 10; ++i) {
    take(h[i]);
    // Magic, method and flags are judged as soon as they arrive, so any other data is "not
    // gzip". A reserved flag may announce a field that changes how the rest is read.
    if ((i == 0 && h[0] != 0x1f) || (i == 1 && h[1] != 0x8b) || (i == 2 && h[2] != 0x08) ||
        (i == 3 && (h[3] & kFlagsReserved) != 0)) {
      fail(gzip_text::kInvalidHeader);
    }
  }
  const uint8_t flags = h[3];
  uint8_t b = 0;
  if (flags & kFlagExtra) {
    uint8_t len[2];
    for (uint8_t& x : len) take(x);
    // The two length bytes are little-endian. {0x02, 0x00} skips two bytes, and each still enters
    // the header CRC.
    for (uint64_t i = get_le(len, 2); i > 0; --i) take(b);
  }
  auto take_zero_terminated = [&] {
    do take(b);
    while (b != 0);
  };
  if (flags & kFlagName) take_zero_terminated();
  if (flags & kFlagComment) take_zero_terminated();
  if (flags & kFlagHcrc) {
    // The expected value is the low 16 bits of the CRC over the bytes before it. It is captured
    // before take adds the stored bytes.
    const uint16_t expected = static_cast<uint16_t>(crc);
    uint8_t stored[2];
    for (uint8_t& x : stored) take(x);
    if (get_le(stored, 2) != expected) fail(gzip_text::kInvalidHeader);
  }
}

bool GzipDecoder::inflate_more() {
  if (stream_end_) return false;
  for (;;) {
    if (!next_input()) return false;  // the compressed data ends inside the stream
    // avail_in is a uInt, so a single feed is capped at kMaxFeed.
    const size_t feed = std::min(in_.size(), kMaxFeed);
    zs_.next_in = const_cast<Bytef*>(in_.data());
    zs_.avail_in = static_cast<uInt>(feed);
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    // in_ advances by the bytes inflate consumed, which is the feed minus what it left in
    // avail_in.
    in_ = in_.subspan(feed - zs_.avail_in);
    out_pos_ = 0;
    // Each call overwrites out_ from its start, so callers inflate only after every byte already
    // there has been handed out.
    out_len_ = out_.size() - zs_.avail_out;
    if (out_len_ > 0) crc_ = crc32_z(crc_, out_.data(), out_len_);
    isize_ += static_cast<uint32_t>(out_len_);
    if (rc == Z_STREAM_END) {
      stream_end_ = true;
      // The final call may still produce bytes. Returning true lets them be read before the
      // content counts as ended.
      return out_len_ > 0;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) fail(gzip_text::kCorruptDeflate);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) internal_failure("inflate stream state broken");
    // When inflate consumed input but produced nothing, the loop feeds more instead of reporting
    // the end.
    if (out_len_ > 0) return true;
  }
}

std::span<const uint8_t> GzipDecoder::read_some(size_t max) {
  check();
  if (max == 0) return {};
  if (out_pos_ == out_len_ && !inflate_more()) return {};
  const size_t take = std::min(max, out_len_ - out_pos_);
  const std::span<const uint8_t> piece(out_.data() + out_pos_, take);
  out_pos_ += take;
  return piece;
}

std::span<const uint8_t> GzipDecoder::need_some(size_t max) {
  const std::span<const uint8_t> piece = read_some(max);
  // Only a positive max counts as short content, since read_some(0) is empty by design.
  if (piece.empty() && max > 0) fail(gzip_text::kShortContent);
  return piece;
}

void GzipDecoder::read_exact(std::span<uint8_t> out) {
  while (!out.empty()) {
    const std::span<const uint8_t> piece = need_some(out.size());
    std::memcpy(out.data(), piece.data(), piece.size());
    out = out.subspan(piece.size());
  }
}

void GzipDecoder::finish() {
  check();
  // A second finish returns at once, without reading input again.
  if (trailer_checked_) return;
  out_pos_ = out_len_;
  while (inflate_more()) out_pos_ = out_len_;
  if (!stream_end_) fail(gzip_text::kUnexpectedEof);
  uint8_t t[8];
  // The trailer is taken byte by byte, first from what inflate left in in_. This way nothing past
  // the member is requested from the source.
  for (uint8_t& b : t) {
    if (!input_byte(b)) fail(gzip_text::kUnexpectedEof);
  }
  if (get_le(t, 4) != crc_ || get_le(t + 4, 4) != isize_) fail(gzip_text::kBadChecksum);
  trailer_checked_ = true;
}

}  // namespace quivex
