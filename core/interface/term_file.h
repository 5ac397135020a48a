// The term file: the persistent form of a term sum. One gzip member (gzip_member.h) whose
// content is three little-endian u64 `n_terms`, `key_stride` (bytes per key) and
// `system_size` (qubits or modes), then n_terms records of key bytes (the term's
// `to_bytes_vec`) and a little-endian f64 coefficient. No magic, version, algebra or
// precision tag: the class that reads a file decides how keys decode.
//
// Readers never trust the header's sizes: nothing is reserved from n_terms or key_stride
// (buffers grow as bytes arrive), a key shorter than a term of system_size units needs is
// refused, and once the last record is read the rest of the member is inflated and its
// CRC-32 and length are checked, so a damaged member fails instead of giving wrong terms.
// Bytes after the member are never read.
//
// Every failure is an Error of kind OS whose text is what Python's OSError carries: the
// system's description and " (os error N)", or one of the readers' own texts (gzip_text and
// the refusals below).
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/interface/gzip_member.h"
#include "core/storage/indexed_terms.h"

namespace quivex {

namespace term_file_text {
inline constexpr const char* kWriteZero = "failed to write whole buffer";
}  // namespace term_file_text

/// "<description> (os error <err>)" for errno value `err`.
std::string os_error_text(int err);
/// Error(OS) with the system's text for errno value `err`: "<description> (os error <err>)".
[[noreturn]] void throw_os_error(int err);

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

  /// Exactly out.size() content bytes, or "failed to fill whole buffer" when the content
  /// (or the compressed data) ends first.
  void read_exact(std::span<uint8_t> out) { decoder_->read_exact(out); }
  /// Exactly n content bytes into buf, which grows only as the bytes arrive.
  void read_exact_into(std::vector<uint8_t>& buf, uint64_t n);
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

/// A term file read one record at a time. Generic over the algebra K (PauliTerms,
/// MajoranaTerms): records decode with K's term type and the header's system size.
template <TermKind K>
class TermStreamer {
 public:
  using Term = typename K::Basis::Term;

  /// Opens the file and reads its header.
  explicit TermStreamer(const std::string& path) : reader_(path) {
    const uint64_t n = reader_.read_u64();
    key_stride_ = reader_.read_u64();
    system_size_ = reader_.read_u64();
    remaining_ = n;
    if (remaining_ == 0) reader_.verify_trailer();
  }

  uint64_t system_size() const { return system_size_; }

  /// The next record, or nothing after the last one (again on later calls). `remaining`
  /// drops only once both fields of a record are read.
  std::optional<std::pair<Term, double>> next() {
    if (remaining_ == 0) return std::nullopt;
    reader_.read_exact_into(key_buf_, key_stride_);
    const double coeff = reader_.read_f64();
    const uint64_t needed = K::record_len(system_size_);
    if (key_stride_ < needed) {
      throw Error(ErrorKind::OS, "term file keys of " + std::to_string(key_stride_) + " bytes are shorter than the " +
                                     std::to_string(needed) + " bytes of a " + std::to_string(system_size_) + "-" +
                                     K::kUnitName + " term");
    }
    if (remaining_ == 1) reader_.verify_trailer();
    --remaining_;
    return std::pair<Term, double>(Term::from_bytes_vec(key_buf_, system_size_), coeff);
  }

 private:
  GzipFileReader reader_;
  uint64_t key_stride_ = 0;
  uint64_t system_size_ = 0;
  uint64_t remaining_ = 0;
  std::vector<uint8_t> key_buf_;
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
/// (none: 0). A record whose term does not fit a term sum of that unit count is refused.
template <TermKind K>
IndexedTerms<K> load_term_sum(const std::string& path) {
  TermStreamer<K> stream(path);
  IndexedTerms<K> sum(Dtype::F64);
  const uint64_t n_units = stream.system_size();
  const uint64_t stride = stride_words(n_units);
  uint64_t record = 0;
  Bitset scratch;
  while (auto entry = stream.next()) {
    if (n_units > kMaxTermUnits) {
      throw Error(ErrorKind::OS, "term file system size " + std::to_string(n_units) + " exceeds the " +
                                     std::to_string(kMaxTermUnits) + " " + K::kUnitName +
                                     "s a term sum can hold");
    }
    const TermWords words = K::words(entry->first, scratch);
    if (detail::trimmed(words.plane0).size() > stride || detail::trimmed(words.plane1).size() > stride) {
      throw Error(ErrorKind::OS, "term file record " + std::to_string(record) + " is wider than a term sum of " +
                                     std::to_string(n_units) + " " + K::kUnitName + "s holds");
    }
    sum.assign_loaded(entry->first, entry->second);
    ++record;
  }
  return sum;
}

}  // namespace quivex
