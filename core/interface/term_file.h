// The term file: the persistent form of a term sum. One gzip member (gzip_member.h) whose
// content is three little-endian u64 `n_terms`, `key_stride` (bytes per key) and
// `system_size` (qubits or modes), then n_terms records of key bytes (the term's
// `to_bytes_vec`) and a little-endian f64 coefficient. No magic, version, algebra or
// precision tag: the class that reads a file decides how keys decode.
//
// Readers never trust the header's sizes: nothing is reserved from n_terms or key_stride.
// A key streams through the inflate buffer and only its masks up to their last set byte are
// kept, so a long run of zeros costs nothing; a reader that stores the terms in a term sum
// keeps no byte beyond the sum's planes and only notes where the last set bit beyond them
// lies. A key shorter than a term of system_size units needs is refused, and once the last
// record is read the rest of the member is inflated and its CRC-32 and length are checked,
// so a damaged member fails instead of giving wrong terms. Bytes after the member are never
// read.
//
// The file has no algebra tag, so a damaged file and one of the other algebra look alike.
// The whole-file loader refuses any record that acts on a unit at or beyond system_size:
// the sum it builds holds the file's terms, or nothing. Streaming keeps what a merge always
// did: terms as the keys spell them, held to the target sum's own size.
//
// Every failure of a reader is an Error of kind OS whose text is what Python's OSError
// carries: the system's description and " (os error N)", or one of the readers' own texts
// (gzip_text and the refusals below). Merging into a sum adds one refusal of the sum's own:
// a term beyond its units (Error Value).
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/interface/gzip_member.h"
#include "core/interface/os_file.h"
#include "core/storage/indexed_terms.h"

namespace quivex {

namespace term_file_text {
inline constexpr const char* kWriteZero = "failed to write whole buffer";
}  // namespace term_file_text

/// Writes one gzip member to a new or truncated file (mode 0666 less the umask) through the
/// encoder's buffers and an 8192-byte file buffer. A failure leaves what was written so far;
/// the file is closed when the writer goes.
class GzipFileWriter {
 public:
  explicit GzipFileWriter(const std::string& path);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  void write(std::span<const uint8_t> data);
  void write_u64(uint64_t v);
  void write_f64(double v);
  /// Ends the deflate stream, writes the trailer, flushes and closes the file.
  void finish();

 private:
  void sink(std::span<const uint8_t> data);
  void flush_sink();

  int fd_ = -1;
  std::vector<uint8_t> file_;  // the file buffer
  std::optional<GzipEncoder> encoder_;
};

/// Reads the content of the first gzip member of a file through a 32768-byte input buffer
/// and an 8192-byte buffer of inflated bytes. After a failure every later read fails with
/// the same text.
class GzipFileReader {
 public:
  explicit GzipFileReader(const std::string& path);
  ~GzipFileReader();
  GzipFileReader(const GzipFileReader&) = delete;
  GzipFileReader& operator=(const GzipFileReader&) = delete;

  /// The next content bytes (at least one, at most max), valid until the next read; "failed
  /// to fill whole buffer" when the content (or the compressed data) has ended.
  std::span<const uint8_t> need_some(size_t max) { return decoder_->need_some(max); }
  /// Exactly out.size() content bytes, or "failed to fill whole buffer".
  void read_exact(std::span<uint8_t> out) { decoder_->read_exact(out); }
  uint64_t read_u64();
  double read_f64();
  /// Inflates the rest of the member and checks its trailer against the whole content.
  void verify_trailer() { decoder_->finish(); }

 private:
  std::span<const uint8_t> fill();

  int fd_ = -1;
  std::vector<uint8_t> in_;
  std::optional<GzipDecoder> decoder_;
};

namespace detail {

/// Adds `piece`, the bytes at offset `at` of a key mask, to `kept`, which holds the mask's
/// bytes up to its last set one (earlier pieces lie below `at`). Bytes at or beyond offset
/// `limit` are not kept: a set bit there raises `beyond` to the mask's bit extent (its
/// highest set bit plus one).
void keep_mask_bytes(std::vector<uint8_t>& kept, uint64_t at, std::span<const uint8_t> piece, uint64_t limit,
                     uint64_t& beyond);

/// The bit extent of a mask's little-endian bytes: its highest set bit plus one, 0 for none.
uint64_t mask_bit_extent(std::span<const uint8_t> mask);

}  // namespace detail

/// A term file read one record at a time. Generic over the algebra K (PauliTerms,
/// MajoranaTerms): records decode with K's term type and the header's system size. A key is
/// K::kKeyMasks masks of K::key_mask_len bytes (bytes after them are read and dropped).
template <TermKind K>
class TermStreamer {
 public:
  using Term = typename K::Basis::Term;
  using Record = std::pair<Term, double>;

  /// Opens the file and reads its header.
  explicit TermStreamer(const std::string& path) : reader_(path) {
    n_terms_ = reader_.read_u64();
    key_stride_ = reader_.read_u64();
    system_size_ = reader_.read_u64();
    remaining_ = n_terms_;
    if (remaining_ == 0) reader_.verify_trailer();
  }

  uint64_t system_size() const { return system_size_; }

  /// The next record, or nothing after the last one (again on later calls). `remaining`
  /// drops only once both fields of a record are read.
  std::optional<Record> next() {
    if (remaining_ == 0) return std::nullopt;
    read_record(~uint64_t{0});
    end_record();
    return Record(K::from_key_masks(masks_, system_size_), coeff_);
  }

  /// As `next`, for a reader that adds the terms to a term sum: a record that no term sum
  /// of the file's unit count can hold is refused (Error OS) once it has been read. Key
  /// bytes beyond such a sum's planes are only checked, never kept.
  std::optional<Record> next_storable() { return next_for_sum(false); }

  /// As `next_storable`, for a reader that builds a term sum of the file's own unit count:
  /// a record that acts on a unit at or beyond system_size is refused too (Error OS).
  std::optional<Record> next_in_size() { return next_for_sum(true); }

 private:
  std::optional<Record> next_for_sum(bool in_size) {
    if (remaining_ == 0) return std::nullopt;
    const uint64_t record = n_terms_ - remaining_;
    const bool units_fit = system_size_ <= kMaxTermUnits;
    const uint64_t stride = units_fit ? stride_words(system_size_) : 0;
    read_record(8 * stride);
    end_record();
    if (!units_fit) {
      throw Error(ErrorKind::OS, "term file system size " + std::to_string(system_size_) + " exceeds the " +
                                     std::to_string(kMaxTermUnits) + " " + K::kUnitName + "s a term sum can hold");
    }
    if (in_size) {
      // Within the file's own units a term fits the planes of a sum of that unit count.
      uint64_t extent = beyond_;
      for (const auto& m : masks_) extent = std::max(extent, detail::mask_bit_extent(m));
      if (extent > system_size_) {
        throw Error(ErrorKind::OS, "term file record " + std::to_string(record) + " acts on " + K::kUnitName + " " +
                                       std::to_string(extent - 1) + ", but the file's terms have " +
                                       std::to_string(system_size_) + " " + K::kUnitName + "s");
      }
      return Record(K::from_key_masks(masks_, system_size_), coeff_);
    }
    const auto too_wide = [&] {
      return Error(ErrorKind::OS, "term file record " + std::to_string(record) + " is wider than a term sum of " +
                                      std::to_string(system_size_) + " " + K::kUnitName + "s holds");
    };
    if (beyond_ != 0) throw too_wide();
    Term term = K::from_key_masks(masks_, system_size_);
    Bitset scratch;
    const TermWords words = K::words(term, scratch);
    if (detail::trimmed(words.plane0).size() > stride || detail::trimmed(words.plane1).size() > stride) {
      throw too_wide();
    }
    return Record(std::move(term), coeff_);
  }

  // Reads one record's key, keeping each mask up to its last set byte and below `limit`
  // bytes (a set bit beyond raises beyond_ to its mask's bit extent), then its coefficient.
  void read_record(uint64_t limit) {
    const uint64_t mask_len = K::key_mask_len(system_size_, key_stride_);
    for (auto& m : masks_) m.clear();
    beyond_ = 0;
    for (uint64_t at = 0; at < key_stride_;) {
      const auto piece = reader_.need_some(static_cast<size_t>(key_stride_ - at));
      const uint64_t end = at + piece.size();
      for (size_t m = 0; m < masks_.size(); ++m) {
        const uint64_t begin = m * mask_len;
        const uint64_t lo = std::max(at, begin);
        const uint64_t hi = std::min(end, begin + mask_len);
        if (lo < hi) {
          detail::keep_mask_bytes(masks_[m], lo - begin, piece.subspan(static_cast<size_t>(lo - at), hi - lo), limit,
                                  beyond_);
        }
      }
      at = end;
    }
    coeff_ = reader_.read_f64();
  }

  // The checks of a complete record: its key's length, and at the last one the trailer.
  void end_record() {
    const uint64_t needed = K::record_len(system_size_);
    if (key_stride_ < needed) {
      throw Error(ErrorKind::OS, "term file keys of " + std::to_string(key_stride_) + " bytes are shorter than the " +
                                     std::to_string(needed) + " bytes of a " + std::to_string(system_size_) + "-" +
                                     K::kUnitName + " term");
    }
    if (remaining_ == 1) reader_.verify_trailer();
    --remaining_;
  }

  GzipFileReader reader_;
  uint64_t n_terms_ = 0;
  uint64_t key_stride_ = 0;
  uint64_t system_size_ = 0;
  uint64_t remaining_ = 0;
  std::array<std::vector<uint8_t>, K::kKeyMasks> masks_;
  uint64_t beyond_ = 0;
  double coeff_ = 0;
};

/// Writes a term file of the (term, coefficient) pairs in `terms`, in their order; the
/// header's key_stride and system_size come from the first term (0 for none). The terms
/// must share one unit count and be distinct.
template <TermKind K, class Pairs>
void save_terms_to_file(const Pairs& terms, const std::string& path) {
  GzipFileWriter w(path);
  const uint64_t n = std::size(terms);
  uint64_t key_stride = 0;
  uint64_t system_size = 0;
  if (n > 0) {
    const auto& first = std::get<0>(*std::begin(terms));
    key_stride = first.to_bytes_vec().size();
    system_size = K::n_units(first);
  }
  w.write_u64(n);
  w.write_u64(key_stride);
  w.write_u64(system_size);
  for (const auto& [term, coeff] : terms) {
    w.write(term.to_bytes_vec());
    w.write_f64(coeff);
  }
  w.finish();
}

/// Writes a term sum in row order, coefficients widened exactly to f64.
template <TermKind K>
void save_term_sum(const IndexedTerms<K>& sum, const std::string& path) {
  GzipFileWriter w(path);
  const uint64_t n = sum.len();
  w.write_u64(n);
  w.write_u64(n > 0 ? K::record_len(sum.n_units()) : 0);
  w.write_u64(n > 0 ? sum.n_units() : 0);
  sum.for_each_term([&](const auto& term, double coeff) {
    w.write(term.to_bytes_vec());
    w.write_f64(coeff);
  });
  w.finish();
}

/// The whole file as a float64 term sum: rows in the order keys first appear, a later record
/// of an equal key replacing the coefficient. The sum takes the unit count of the records
/// (none: 0). A record that acts on a unit beyond that count is refused, and no sum is made.
template <TermKind K>
IndexedTerms<K> load_term_sum(const std::string& path) {
  TermStreamer<K> stream(path);
  IndexedTerms<K> sum(Dtype::F64);
  while (auto entry = stream.next_in_size()) sum.set(entry->first, entry->second);
  return sum;
}

/// Adds the stream's remaining records to `sum` one at a time by the insertion rule of
/// `add`. A record that no sum of the file's unit count can hold is refused (Error OS), and
/// a term beyond the units of `sum` (or, for an empty sum, of the file) by the sum (Error
/// Value); the records added before a failure stay.
template <TermKind K>
void merge_term_stream(IndexedTerms<K>& sum, TermStreamer<K>& stream) {
  // `add` lays a term of another unit count out as one of the sum's.
  while (auto entry = stream.next_storable()) sum.add(entry->first, entry->second);
}

}  // namespace quivex
