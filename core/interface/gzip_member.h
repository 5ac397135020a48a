// One gzip member (RFC 1952): the container of a term file and of every block of a model
// file. A written member is the header 1f 8b 08 00 00000000 00 ff (deflate, no flags, mtime
// 0, no extra flags, OS 255), a raw deflate body at level 6 (window 2^15, memory level 8,
// default strategy) and the trailer: the CRC-32 of the content, then its length mod 2^32,
// both little-endian u32. A member read may also carry the optional header fields (extra
// field, name, comment), which are skipped, and a header CRC, which is checked; a member
// with a reserved flag bit set is refused as an invalid header.
//
// GzipEncoder deflates content handed to it in pieces and passes the member's bytes to a
// sink; GzipDecoder inflates a member taken from a source of compressed bytes into a fixed
// buffer and hands the content out piece by piece. Neither holds more than its buffers,
// whatever the size of the content, so a reader that keeps only what its result needs is
// bounded by that result.
//
// Decoding failures throw Error(OS) with one of the texts below; after the first one, every
// later read throws it again.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quivex {

namespace gzip_text {
inline constexpr const char* kUnexpectedEof = "unexpected end of file";
inline constexpr const char* kInvalidHeader = "invalid gzip header";
inline constexpr const char* kCorruptDeflate = "corrupt deflate stream";
inline constexpr const char* kShortContent = "failed to fill whole buffer";
inline constexpr const char* kBadChecksum = "corrupt gzip stream does not have a matching checksum";
}  // namespace gzip_text

/// Writes one member: content goes through an 8192-byte buffer into deflate, and deflate's
/// output through a 32768-byte buffer into the sink. The header reaches the sink when the
/// encoder is made, the rest of the stream and the trailer at `finish`. An exception from
/// the sink ends the member (nothing more is passed on).
class GzipEncoder {
 public:
  /// Receives the member's bytes, in order.
  using Sink = std::function<void(std::span<const uint8_t>)>;

  explicit GzipEncoder(Sink sink);
  ~GzipEncoder();
  GzipEncoder(const GzipEncoder&) = delete;
  GzipEncoder& operator=(const GzipEncoder&) = delete;

  void write(std::span<const uint8_t> content);
  /// Ends the deflate stream and passes its rest and the trailer to the sink.
  void finish();

 private:
  void deflate_input(int flush);

  Sink sink_;
  z_stream zs_{};
  bool zs_live_ = false;
  uLong crc_ = 0;
  uint32_t isize_ = 0;
  std::vector<uint8_t> in_;   // content waiting for deflate
  std::vector<uint8_t> out_;  // deflate's output
};

/// Reads one member: its header when made, then its content through a buffer of the given
/// size. Nothing after the member's trailer is taken from the input.
class GzipDecoder {
 public:
  /// The next piece of compressed input, empty at its end; may throw Error(OS), which
  /// becomes the decoder's failure.
  using Source = std::function<std::span<const uint8_t>()>;

  GzipDecoder(Source source, size_t buffer);
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// The next content bytes, at least one and at most `max` (> 0), valid until the next
  /// call; empty only when the content has ended (the deflate stream or the compressed
  /// input did; `finish` tells them apart).
  std::span<const uint8_t> read_some(size_t max);
  /// As `read_some`, but "failed to fill whole buffer" when the content has ended.
  std::span<const uint8_t> need_some(size_t max);
  /// Exactly out.size() content bytes, or "failed to fill whole buffer" when it ends first.
  void read_exact(std::span<uint8_t> out);
  /// Inflates the rest of the content (checksummed and counted, then dropped) and checks
  /// the trailer against the whole content: "unexpected end of file" when the compressed
  /// input ends first, the checksum text when the trailer disagrees.
  void finish();

 private:
  [[noreturn]] void fail(std::string text);
  void check() const;
  bool next_input();  // false at the end of the input
  bool input_byte(uint8_t& b);
  void read_header();
  bool inflate_more();  // false at the end of the content

  Source source_;
  std::span<const uint8_t> in_;  // input not yet taken
  bool input_end_ = false;
  z_stream zs_{};
  bool zs_live_ = false;
  bool stream_end_ = false;
  bool trailer_checked_ = false;
  std::optional<std::string> error_;  // the first failure, repeated by every later read
  uLong crc_ = 0;
  uint32_t isize_ = 0;
  std::vector<uint8_t> out_;
  size_t out_pos_ = 0;
  size_t out_len_ = 0;
};

}  // namespace quivex
