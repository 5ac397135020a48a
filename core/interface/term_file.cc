#include "core/interface/term_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

namespace quivex {

namespace {

constexpr size_t kCompressedBuffer = 32768;
constexpr size_t kFileBuffer = 8192;

[[noreturn]] void os_error(const char* text) { throw Error(ErrorKind::OS, text); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Writer

GzipFileWriter::GzipFileWriter(const std::string& path) {
  file_.reserve(kFileBuffer);
  fd_ = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
  try {
    encoder_.emplace([this](std::span<const uint8_t> bytes) { sink(bytes); });
  } catch (...) {
    ::close(fd_);
    throw;
  }
}

GzipFileWriter::~GzipFileWriter() {
  encoder_.reset();
  if (fd_ >= 0) ::close(fd_);
}

void GzipFileWriter::write(std::span<const uint8_t> data) { encoder_->write(data); }

void GzipFileWriter::write_u64(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  write(b);
}

void GzipFileWriter::write_f64(double v) { write_u64(std::bit_cast<uint64_t>(v)); }

void GzipFileWriter::sink(std::span<const uint8_t> data) {
  if (file_.size() + data.size() > kFileBuffer) flush_sink();
  if (data.size() >= kFileBuffer) {
    file_.assign(data.begin(), data.end());  // too big to buffer: written at once
    flush_sink();
    return;
  }
  file_.insert(file_.end(), data.begin(), data.end());
}

void GzipFileWriter::flush_sink() {
  size_t done = 0;
  while (done < file_.size()) {
    const ssize_t k = ::write(fd_, file_.data() + done, file_.size() - done);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (k == 0) os_error(term_file_text::kWriteZero);
    done += static_cast<size_t>(k);
  }
  file_.clear();
}

void GzipFileWriter::finish() {
  encoder_->finish();
  flush_sink();
  encoder_.reset();
  // Closed without a sync; a failing close leaves nothing to recover.
  ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------------------
// Reader

GzipFileReader::GzipFileReader(const std::string& path) : in_(kCompressedBuffer) {
  fd_ = open_path(path, O_RDONLY);
  try {
    decoder_.emplace([this] { return fill(); }, kFileBuffer);
  } catch (...) {
    // A throwing constructor runs no destructor: release the file here.
    ::close(fd_);
    throw;
  }
}

GzipFileReader::~GzipFileReader() {
  decoder_.reset();
  if (fd_ >= 0) ::close(fd_);
}

std::span<const uint8_t> GzipFileReader::fill() {
  for (;;) {
    const ssize_t k = ::read(fd_, in_.data(), in_.size());
    if (k >= 0) return std::span<const uint8_t>(in_.data(), static_cast<size_t>(k));
    if (errno != EINTR) throw_os_error(errno);
  }
}

uint64_t GzipFileReader::read_u64() {
  uint8_t b[8];
  read_exact(b);
  uint64_t v = 0;
  for (int i = 8; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

double GzipFileReader::read_f64() { return std::bit_cast<double>(read_u64()); }

// ---------------------------------------------------------------------------------------
// Keys

namespace detail {

namespace {

// The length of `b` without its trailing zero bytes; long zero runs (the common case of a
// long key) go a word at a time.
size_t set_extent(std::span<const uint8_t> b) {
  size_t n = b.size();
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, b.data() + n - 8, 8);
    if (w != 0) break;
    n -= 8;
  }
  while (n > 0 && b[n - 1] == 0) --n;
  return n;
}

}  // namespace

uint64_t mask_bit_extent(std::span<const uint8_t> mask) {
  const size_t last = set_extent(mask);
  if (last == 0) return 0;
  return 8 * (last - 1) + static_cast<uint64_t>(std::bit_width(mask[last - 1]));
}

void keep_mask_bytes(std::vector<uint8_t>& kept, uint64_t at, std::span<const uint8_t> piece, uint64_t limit,
                     uint64_t& beyond) {
  if (at < limit) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), limit - at));
    const size_t last = set_extent(piece.first(n));
    if (last > 0) {
      // Earlier pieces of the mask lie below `at`, so the gap up to it is zeros.
      const size_t start = static_cast<size_t>(at);
      kept.resize(start + last);
      std::memcpy(kept.data() + start, piece.data(), last);
    }
    piece = piece.subspan(n);
    at += n;
  }
  // Pieces of one mask come in order, but beyond is shared by the masks of a record.
  if (const uint64_t extent = mask_bit_extent(piece); extent > 0) beyond = std::max(beyond, 8 * at + extent);
}

}  // namespace detail

}  // namespace quivex
