#include "core/interface/term_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <new>

namespace quivex {

namespace {

constexpr size_t kCompressedBuffer = 32768;
constexpr size_t kFileBuffer = 8192;
constexpr int kLevel = 6;
constexpr uint8_t kHeader[10] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff};

// gzip header flags (RFC 1952).
constexpr uint8_t kFlagHcrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;

[[noreturn]] void os_error(const char* text) { throw Error(ErrorKind::OS, text); }

int open_path(const std::string& path, int flags) {
  // The C library would stop at the first NUL and open another file than the one named.
  if (path.find('\0') != std::string::npos) os_error("path contains a NUL character");
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EINTR) throw_os_error(errno);
  }
}

void put_le(uint8_t* out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t get_le(const uint8_t* in, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | in[i];
  return v;
}

}  // namespace

std::string os_error_text(int err) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
}

void throw_os_error(int err) { throw Error(ErrorKind::OS, os_error_text(err)); }

// ---------------------------------------------------------------------------------------
// Writer

GzipFileWriter::GzipFileWriter(const std::string& path) {
  in_.reserve(kFileBuffer);
  out_.resize(kCompressedBuffer);
  file_.reserve(kFileBuffer);
  fd_ = open_path(path, O_WRONLY | O_CREAT | O_TRUNC);
  // Raw deflate with zlib's defaults (window 2^15, memory level 8); header and trailer are
  // written here so that their bytes are exactly the format's.
  const int rc = deflateInit2(&zs_, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    ::close(fd_);
    fd_ = -1;
    throw std::bad_alloc();
  }
  zs_live_ = true;
  crc_ = crc32(0, nullptr, 0);
  sink(kHeader, sizeof kHeader);
}

GzipFileWriter::~GzipFileWriter() {
  if (zs_live_) deflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

void GzipFileWriter::write(std::span<const uint8_t> data) {
  if (data.empty()) return;  // crc32 of a null buffer would restart the checksum
  crc_ = crc32_z(crc_, data.data(), data.size());
  isize_ += static_cast<uint32_t>(data.size());
  while (!data.empty()) {
    const size_t room = kFileBuffer - in_.size();
    const size_t take = std::min(room, data.size());
    in_.insert(in_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    if (in_.size() == kFileBuffer) deflate_input(Z_NO_FLUSH);
  }
}

void GzipFileWriter::write_u64(uint64_t v) {
  uint8_t b[8];
  put_le(b, v, 8);
  write(b);
}

void GzipFileWriter::write_f64(double v) { write_u64(std::bit_cast<uint64_t>(v)); }

void GzipFileWriter::deflate_input(int flush) {
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(in_.size());
  for (;;) {
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = deflate(&zs_, flush);
    if (rc == Z_STREAM_ERROR) internal_failure("deflate stream state broken");
    sink(out_.data(), out_.size() - zs_.avail_out);
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (zs_.avail_in == 0 && zs_.avail_out != 0)) break;
  }
  in_.clear();
}

void GzipFileWriter::sink(const uint8_t* data, size_t n) {
  if (file_.size() + n > kFileBuffer) flush_sink();
  if (n >= kFileBuffer) {
    file_.assign(data, data + n);  // too big to buffer: written at once
    flush_sink();
    return;
  }
  file_.insert(file_.end(), data, data + n);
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
  deflate_input(Z_FINISH);
  uint8_t trailer[8];
  put_le(trailer, crc_, 4);
  put_le(trailer + 4, isize_, 4);
  sink(trailer, sizeof trailer);
  flush_sink();
  deflateEnd(&zs_);
  zs_live_ = false;
  // Closed without a sync; a failing close leaves nothing to recover.
  ::close(fd_);
  fd_ = -1;
}

// ---------------------------------------------------------------------------------------
// Reader

GzipFileReader::GzipFileReader(const std::string& path) {
  in_.resize(kCompressedBuffer);
  out_.resize(kFileBuffer);
  fd_ = open_path(path, O_RDONLY);
  if (inflateInit2(&zs_, -15) != Z_OK) {
    ::close(fd_);
    fd_ = -1;
    throw std::bad_alloc();
  }
  zs_live_ = true;
  crc_ = crc32(0, nullptr, 0);
  try {
    read_header();
  } catch (...) {
    // A throwing constructor runs no destructor: release the file here.
    inflateEnd(&zs_);
    ::close(fd_);
    throw;
  }
}

GzipFileReader::~GzipFileReader() {
  if (zs_live_) inflateEnd(&zs_);
  if (fd_ >= 0) ::close(fd_);
}

void GzipFileReader::fail(std::string text) {
  error_ = std::move(text);
  throw Error(ErrorKind::OS, *error_);
}

void GzipFileReader::fill_input() {
  if (file_eof_) return;
  for (;;) {
    const ssize_t k = ::read(fd_, in_.data(), in_.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      fail(os_error_text(errno));
    }
    in_pos_ = 0;
    in_len_ = static_cast<size_t>(k);
    if (k == 0) file_eof_ = true;
    return;
  }
}

bool GzipFileReader::input_byte(uint8_t& b) {
  if (in_pos_ == in_len_) fill_input();
  if (in_pos_ == in_len_) return false;
  b = in_[in_pos_++];
  return true;
}

void GzipFileReader::read_header() {
  uint8_t h[10];
  for (int i = 0; i < 10; ++i) {
    if (!input_byte(h[i])) fail(term_file_text::kUnexpectedEof);
    // Magic and method are judged as soon as they arrive, so any other file is "not gzip".
    if ((i == 0 && h[0] != 0x1f) || (i == 1 && h[1] != 0x8b) || (i == 2 && h[2] != 0x08)) {
      fail(term_file_text::kInvalidHeader);
    }
  }
  const uint8_t flags = h[3];
  uint8_t b = 0;
  auto skip = [&](uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
      if (!input_byte(b)) fail(term_file_text::kUnexpectedEof);
    }
  };
  auto skip_zero_terminated = [&] {
    do {
      if (!input_byte(b)) fail(term_file_text::kUnexpectedEof);
    } while (b != 0);
  };
  if (flags & kFlagExtra) {
    uint8_t len[2];
    for (uint8_t& x : len) {
      if (!input_byte(x)) fail(term_file_text::kUnexpectedEof);
    }
    skip(get_le(len, 2));
  }
  if (flags & kFlagName) skip_zero_terminated();
  if (flags & kFlagComment) skip_zero_terminated();
  if (flags & kFlagHcrc) skip(2);
}

bool GzipFileReader::inflate_more() {
  if (stream_end_) return false;
  for (;;) {
    if (in_pos_ == in_len_) {
      fill_input();
      if (in_pos_ == in_len_) return false;  // the compressed data ends inside the stream
    }
    zs_.next_in = in_.data() + in_pos_;
    zs_.avail_in = static_cast<uInt>(in_len_ - in_pos_);
    zs_.next_out = out_.data();
    zs_.avail_out = static_cast<uInt>(out_.size());
    const int rc = inflate(&zs_, Z_NO_FLUSH);
    in_pos_ = in_len_ - zs_.avail_in;
    out_pos_ = 0;
    out_len_ = out_.size() - zs_.avail_out;
    if (out_len_ > 0) crc_ = crc32_z(crc_, out_.data(), out_len_);
    isize_ += static_cast<uint32_t>(out_len_);
    if (rc == Z_STREAM_END) {
      stream_end_ = true;
      return out_len_ > 0;
    }
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) fail(term_file_text::kCorruptDeflate);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK && rc != Z_BUF_ERROR) internal_failure("inflate stream state broken");
    if (out_len_ > 0) return true;
  }
}

void GzipFileReader::read_exact(std::span<uint8_t> out) {
  if (error_) throw Error(ErrorKind::OS, *error_);
  size_t done = 0;
  while (done < out.size()) {
    if (out_pos_ == out_len_ && !inflate_more()) fail(term_file_text::kShortContent);
    const size_t take = std::min(out.size() - done, out_len_ - out_pos_);
    std::memcpy(out.data() + done, out_.data() + out_pos_, take);
    out_pos_ += take;
    done += take;
  }
}

void GzipFileReader::read_exact_into(std::vector<uint8_t>& buf, uint64_t n) {
  // Grows by at most what the stream has delivered, so a damaged length cannot make it
  // reserve more than the file holds.
  constexpr uint64_t kStep = 1 << 16;
  uint64_t done = 0;
  while (done < n) {
    const uint64_t step = std::min(n - done, std::max<uint64_t>(kStep, done));
    if (buf.size() < done + step) buf.resize(done + step);
    read_exact(std::span<uint8_t>(buf).subspan(done, step));
    done += step;
  }
  buf.resize(n);
}

uint64_t GzipFileReader::read_u64() {
  uint8_t b[8];
  read_exact(b);
  return get_le(b, 8);
}

double GzipFileReader::read_f64() { return std::bit_cast<double>(read_u64()); }

void GzipFileReader::verify_trailer() {
  if (error_) throw Error(ErrorKind::OS, *error_);
  while (!stream_end_) {
    out_pos_ = out_len_;
    if (!inflate_more() && !stream_end_) fail(term_file_text::kUnexpectedEof);
  }
  uint8_t t[8];
  for (uint8_t& b : t) {
    if (!input_byte(b)) fail(term_file_text::kUnexpectedEof);
  }
  if (get_le(t, 4) != crc_ || get_le(t + 4, 4) != isize_) fail(term_file_text::kBadChecksum);
}

}  // namespace quivex
