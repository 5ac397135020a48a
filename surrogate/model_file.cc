#include "surrogate/model_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/base/error.h"
#include "core/engine/thread_pool.h"
#include "core/interface/gzip_member.h"
#include "core/interface/os_file.h"
#include "core/interface/term_file.h"

namespace quivex {

namespace {

// ---- little-endian fields ---------------------------------------------------------------

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t get_le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// ---- operating-system errors ------------------------------------------------------------

ModelFileError os_error(int err) { return ModelFileError{os_error_text(err)}; }

// The descriptor of the opened path, or the error's text.
std::variant<int, ModelFileError> open_file(const std::string& path, int flags) {
  try {
    return open_path(path, flags);
  } catch (const Error& e) {
    return ModelFileError{e.what()};
  }
}

class FileWriter {
 public:
  explicit FileWriter(int fd) : fd_(fd) { buf_.reserve(kBuffer); }
  ~FileWriter() { ::close(fd_); }

  std::optional<ModelFileError> write(std::span<const uint8_t> data) {
    if (buf_.size() + data.size() > kBuffer) {
      if (auto e = flush()) return e;
      if (data.size() >= kBuffer) return write_all(data);
    }
    buf_.insert(buf_.end(), data.begin(), data.end());
    return std::nullopt;
  }
  std::optional<ModelFileError> flush() {
    auto e = write_all(buf_);
    buf_.clear();
    return e;
  }

 private:
  static constexpr size_t kBuffer = 8192;

  std::optional<ModelFileError> write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) return ModelFileError{term_file_text::kWriteZero};
      data = data.subspan(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  int fd_;
  Bytes buf_;
};

class FileReader {
 public:
  explicit FileReader(int fd) : fd_(fd), buf_(kBuffer) {}
  ~FileReader() { ::close(fd_); }

  // Exactly n bytes into out, or the error that ended the file first.
  std::optional<ModelFileError> read_exact(uint8_t* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        if (auto e = refill()) return e;
      }
      const size_t k = std::min(n, end_ - pos_);
      std::memcpy(out, buf_.data() + pos_, k);
      pos_ += k;
      out += k;
      n -= k;
    }
    return std::nullopt;
  }
  std::optional<ModelFileError> read_u64(uint64_t& v) {
    uint8_t b[8];
    if (auto e = read_exact(b, 8)) return e;
    v = get_le(b, 8);
    return std::nullopt;
  }
  // A block of n bytes, grown piece by piece so that a length larger than the file reserves
  // no more memory than the file holds.
  std::optional<ModelFileError> read_block(uint64_t n, Bytes& out) {
    constexpr uint64_t kPiece = uint64_t{1} << 20;
    out.clear();
    while (n > 0) {
      const size_t k = static_cast<size_t>(std::min(n, kPiece));
      const size_t at = out.size();
      out.resize(at + k);
      if (auto e = read_exact(out.data() + at, k)) return e;
      n -= k;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kBuffer = 8192;

  std::optional<ModelFileError> refill() {
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (n == 0) return ModelFileError{gzip_text::kShortContent};
      pos_ = 0;
      end_ = static_cast<size_t>(n);
      return std::nullopt;
    }
  }

  int fd_;
  Bytes buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// ---- blocks -----------------------------------------------------------------------------

constexpr size_t kBlockBuffer = 32768;

// The content of one compressed block held in memory, inflated through a fixed buffer, so a
// task holds the block, the buffer and what it decodes, never the whole content.
class BlockContent {
 public:
  explicit BlockContent(std::span<const uint8_t> block)
      : decoder_(
            [block, given = false]() mutable {
              if (given) return std::span<const uint8_t>{};
              given = true;
              return block;
            },
            kBlockBuffer) {}

  // Exactly n bytes into out; false when the content ends first.
  bool read(uint8_t* out, size_t n) {
    if (piece_.size() >= n) {
      std::memcpy(out, piece_.data(), n);
      piece_ = piece_.subspan(n);
      taken_ += n;
      return true;
    }
    while (n > 0) {
      if (piece_.empty()) {
        piece_ = decoder_.read_some(kBlockBuffer);
        if (piece_.empty()) return false;
      }
      const size_t k = std::min(n, piece_.size());
      std::memcpy(out, piece_.data(), k);
      piece_ = piece_.subspan(k);
      taken_ += k;
      out += k;
      n -= k;
    }
    return true;
  }
  // Content bytes read so far; once the content has ended, its length.
  uint64_t taken() const { return taken_; }
  // The rest of the member is inflated and dropped, and its trailer checked.
  void finish() { decoder_.finish(); }
  // Damage behind the gzip layer: a failure of the member itself is reported first.
  [[noreturn]] void damaged(const std::string& what) {
    finish();
    internal_failure(what);
  }

 private:
  GzipDecoder decoder_;
  std::span<const uint8_t> piece_;  // inflated bytes not yet read
  uint64_t taken_ = 0;
};

// An uncompressed tape block given whole.
class SpanContent {
 public:
  explicit SpanContent(std::span<const uint8_t> b) : b_(b) {}
  bool read(uint8_t* out, size_t n) {
    const size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(out, b_.data() + pos_, k);
    pos_ += k;
    return k == n;
  }
  uint64_t taken() const { return pos_; }
  [[noreturn]] void damaged(const std::string& what) { internal_failure(what); }

 private:
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Decoded items are kept in chunks, each reserved once, doubling up to 65536 items: no list
// is grown by reallocation (which would hold up to twice a block's items while it copies).
// A block's first chunk holds at most 1024 items, no more than its count announces, and no
// more than its compressed bytes would make if they were the items themselves (a block of
// 36 bytes reserves two records): a file of many tiny blocks costs memory in proportion to
// its size, and a large block starts at the full first chunk.
constexpr size_t kFirstChunk = size_t{1} << 10;
constexpr size_t kMaxChunk = size_t{1} << 16;

size_t first_chunk(size_t block_bytes, size_t item_bytes) {
  return std::clamp<size_t>(block_bytes / item_bytes, 1, kFirstChunk);
}

// The chunk that takes the next item, `still_declared` items being announced from it on.
template <class T>
std::vector<T>& chunk_for_next(std::vector<std::vector<T>>& chunks, uint64_t still_declared, size_t first) {
  if (chunks.empty() || chunks.back().size() == chunks.back().capacity()) {
    const size_t room = chunks.empty() ? first : std::min(kMaxChunk, 2 * chunks.back().capacity());
    chunks.emplace_back();
    chunks.back().reserve(static_cast<size_t>(std::min<uint64_t>(still_declared, room)));
  }
  return chunks.back();
}

// The shortest encoded instruction (a tag and a Scalar's value) and a term record.
constexpr size_t kMinInstruction = 9;
constexpr size_t kRecord = 16;

// One tape block of `block_bytes` bytes, in chunks: its count n and n instructions; bytes
// after them are not read. Running past the content's end or an unknown tag is a broken
// invariant.
template <class In>
std::vector<std::vector<CompiledOp>> decode_tape(In& in, size_t block_bytes) {
  uint8_t f[16];
  auto need = [&](size_t n, const char* what) {
    if (!in.read(f, n)) {
      in.damaged(std::string("corrupt CompiledCoeff tape: block of ") + std::to_string(in.taken()) +
                 " bytes ends inside " + what);
    }
  };
  need(8, "its instruction count");
  const uint64_t n = get_le(f, 8);
  const size_t first = first_chunk(block_bytes, kMinInstruction);
  std::vector<std::vector<CompiledOp>> chunks;
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<CompiledOp>& ops = chunk_for_next(chunks, n - i, first);
    need(1, "an instruction");
    const uint8_t tag = f[0];
    switch (tag) {
      case 0:
        need(8, "an instruction");
        ops.push_back(CompiledOp::scalar(std::bit_cast<double>(get_le(f, 8))));
        break;
      case 1:
        need(16, "an instruction");
        ops.push_back(CompiledOp::add(get_le(f, 8), get_le(f + 8, 8)));
        break;
      case 2:
        need(16, "an instruction");
        ops.push_back(CompiledOp::scale(std::bit_cast<double>(get_le(f, 8)), get_le(f + 8, 8)));
        break;
      case 3:
      case 4: {
        need(12, "an instruction");
        const uint32_t p = static_cast<uint32_t>(get_le(f, 4));
        const uint64_t x = get_le(f + 4, 8);
        ops.push_back(tag == 3 ? CompiledOp::cos(p, x) : CompiledOp::sin(p, x));
        break;
      }
      default: in.damaged("corrupt CompiledCoeff tape: unknown op tag " + std::to_string(tag));
    }
  }
  return chunks;
}

using TapeChunks = std::vector<std::vector<CompiledOp>>;
using TermChunks = std::vector<std::vector<SurrogateTerm>>;

// One compressed tape block, decoded in chunks.
std::variant<TapeChunks, ModelFileError> tape_chunks(std::span<const uint8_t> block) {
  try {
    BlockContent in(block);
    TapeChunks chunks = decode_tape(in, block.size());
    in.finish();
    return chunks;
  } catch (const Error& e) {
    return ModelFileError{e.what()};
  }
}

// One compressed term block, decoded in chunks.
std::variant<TermChunks, ModelFileError> term_chunks(std::span<const uint8_t> block) {
  try {
    BlockContent in(block);
    TermChunks chunks;
    const size_t first = first_chunk(block.size(), kRecord);
    uint8_t r[kRecord];
    while (in.read(r, kRecord)) {
      chunk_for_next(chunks, kMaxChunk, first).push_back(SurrogateTerm{std::bit_cast<double>(get_le(r, 8)), get_le(r + 8, 8)});
    }
    if (in.taken() % kRecord != 0) {
      in.damaged("corrupt surrogate model file: term block of " + std::to_string(in.taken()) +
                 " bytes is not a whole number of 16-byte records");
    }
    in.finish();
    return chunks;
  } catch (const Error& e) {
    return ModelFileError{e.what()};
  }
}

// The chunks of every block, joined in order into `out` (reserved to the total first); each
// chunk is released once copied.
template <class T>
void join_chunks(std::vector<std::variant<std::vector<std::vector<T>>, ModelFileError>>& parts, std::vector<T>& out) {
  size_t total = 0;
  for (const auto& p : parts) {
    for (const auto& c : std::get<0>(p)) total += c.size();
  }
  out.reserve(total);
  for (auto& p : parts) {
    for (auto& c : std::get<0>(p)) {
      out.insert(out.end(), c.begin(), c.end());
      c = {};
    }
  }
}

template <class T>
const ModelFileError* first_error(const std::vector<std::variant<T, ModelFileError>>& results) {
  for (const auto& r : results) {
    if (const auto* e = std::get_if<ModelFileError>(&r)) return e;
  }
  return nullptr;
}

// The first index below n for which bad(i) holds, searched on the current pool.
template <class Bad>
std::optional<uint64_t> first_where(size_t n, Bad&& bad) {
  constexpr uint64_t kNone = ~uint64_t{0};
  const uint64_t at = current_pool().parallel_reduce(
      n, kNone, [&](size_t i) -> uint64_t { return bad(i) ? i : kNone; },
      [](uint64_t x, uint64_t y) { return std::min(x, y); });
  if (at == kNone) return std::nullopt;
  return at;
}

// The first position whose instruction reads its own or a later position: inside the tape it
// would read values left over from whatever ran before, beyond it nothing at all.
std::optional<std::pair<uint64_t, uint64_t>> forward_operand(const CompiledCoeff& tape) {
  auto reads_ahead = [](uint64_t i, uint64_t x) { return x >= i; };
  const auto at = first_where(tape.ops.size(), [&](size_t i) {
    const CompiledOp& op = tape.ops[i];
    return op.tag != OpTag::Scalar && (reads_ahead(i, op.a) || (op.tag == OpTag::Add && reads_ahead(i, op.b)));
  });
  if (!at) return std::nullopt;
  const CompiledOp& op = tape.ops[*at];
  return std::pair{*at, reads_ahead(*at, op.a) ? op.a : op.b};
}

// The first term whose root is neither an instruction of the tape nor the zero marker.
std::optional<uint64_t> root_beyond(const std::vector<SurrogateTerm>& terms, size_t tape_len) {
  return first_where(terms.size(), [&](size_t k) { return terms[k].root != kZeroRoot && terms[k].root >= tape_len; });
}

}  // namespace

// ---- gzip members -----------------------------------------------------------------------

std::variant<Bytes, ModelFileError> gzip_block(std::span<const uint8_t> data) {
  Bytes out;
  GzipEncoder encoder([&out](std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); });
  encoder.write(data);
  encoder.finish();
  return out;
}

std::variant<Bytes, ModelFileError> gunzip_block(std::span<const uint8_t> block) {
  try {
    GzipDecoder decoder(
        [block, given = false]() mutable {
          if (given) return std::span<const uint8_t>{};
          given = true;
          return block;
        },
        kBlockBuffer);
    Bytes out;
    for (auto piece = decoder.read_some(kBlockBuffer); !piece.empty(); piece = decoder.read_some(kBlockBuffer)) {
      out.insert(out.end(), piece.begin(), piece.end());
    }
    decoder.finish();
    return out;
  } catch (const Error& e) {
    return ModelFileError{e.what()};
  }
}

// ---- tape and term blocks ---------------------------------------------------------------

void serialize_ops(std::span<const CompiledOp> ops, Bytes& b) {
  put_u64(b, ops.size());
  for (const CompiledOp& op : ops) {
    b.push_back(static_cast<uint8_t>(op.tag));
    switch (op.tag) {
      case OpTag::Scalar: put_u64(b, op.b); break;
      case OpTag::Add:
        put_u64(b, op.a);
        put_u64(b, op.b);
        break;
      case OpTag::Scale:
        put_u64(b, op.b);
        put_u64(b, op.a);
        break;
      case OpTag::Cos:
      case OpTag::Sin:
        put_u32(b, op.param);
        put_u64(b, op.a);
        break;
    }
  }
}

CompiledCoeff deserialize_ops(std::span<const uint8_t> block) {
  SpanContent in(block);
  std::vector<std::variant<TapeChunks, ModelFileError>> parts;
  parts.emplace_back(decode_tape(in, block.size()));
  CompiledCoeff tape;
  join_chunks(parts, tape.ops);
  return tape;
}

std::variant<std::vector<SurrogateTerm>, ModelFileError> parse_shard(std::span<const uint8_t> block) {
  std::vector<std::variant<TermChunks, ModelFileError>> parts;
  parts.push_back(term_chunks(block));
  if (auto* e = std::get_if<ModelFileError>(&parts[0])) return std::move(*e);
  std::vector<SurrogateTerm> terms;
  join_chunks(parts, terms);
  return terms;
}

// ---- the file ---------------------------------------------------------------------------

std::optional<ModelFileError> SurrogateModel::save(const std::string& path) const {
  ThreadPool& pool = current_pool();
  const size_t target = std::max<size_t>(1, pool.num_threads());

  const size_t n_ops = tape.ops.size();
  const size_t op_chunk = block_chunk(n_ops, target);
  const size_t n_tape_blocks = n_ops / op_chunk + (n_ops % op_chunk != 0);
  const auto tape_blobs = pool.parallel_map(n_tape_blocks, [&](size_t k) {
    const size_t begin = k * op_chunk;
    Bytes raw;
    serialize_ops(std::span<const CompiledOp>(tape.ops).subspan(begin, std::min(op_chunk, n_ops - begin)), raw);
    return gzip_block(raw);
  });
  if (const ModelFileError* e = first_error(tape_blobs)) return *e;

  const size_t n_terms = terms.size();
  const size_t term_chunk = block_chunk(n_terms, target);
  const size_t n_term_blocks = n_terms / term_chunk + (n_terms % term_chunk != 0);
  const auto term_blobs = pool.parallel_map(n_term_blocks, [&](size_t k) {
    const size_t begin = k * term_chunk;
    const size_t end = std::min(begin + term_chunk, n_terms);
    Bytes raw;
    raw.reserve(kRecord * (end - begin));
    for (size_t i = begin; i < end; ++i) {
      put_u64(raw, std::bit_cast<uint64_t>(terms[i].overlap));
      put_u64(raw, terms[i].root);
    }
    return gzip_block(raw);
  });
  if (const ModelFileError* e = first_error(term_blobs)) return *e;

  auto fd = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (auto* e = std::get_if<ModelFileError>(&fd)) return std::move(*e);
  FileWriter out(std::get<int>(fd));
  Bytes head;
  head.insert(head.end(), kModelMagic, kModelMagic + 4);
  put_u32(head, kModelVersion);
  put_u64(head, n_params);
  if (auto e = out.write(head)) return e;
  for (const auto* blobs : {&tape_blobs, &term_blobs}) {
    Bytes lens;
    put_u64(lens, blobs->size());
    for (const auto& b : *blobs) put_u64(lens, std::get<Bytes>(b).size());
    if (auto e = out.write(lens)) return e;
    for (const auto& b : *blobs) {
      if (auto e = out.write(std::get<Bytes>(b))) return e;
    }
  }
  return out.flush();
}

std::variant<SurrogateModel, ModelFileError> SurrogateModel::load(const std::string& path) {
  auto fd = open_file(path, O_RDONLY);
  if (auto* e = std::get_if<ModelFileError>(&fd)) return std::move(*e);
  FileReader in(std::get<int>(fd));
  ThreadPool& pool = current_pool();

  uint8_t head[8];
  if (auto e = in.read_exact(head, 8)) return *e;
  if (std::memcmp(head, kModelMagic, 4) != 0 || get_le(head + 4, 4) != kModelVersion) {
    return ModelFileError{"unrecognized or outdated surrogate model file (format changed); rebuild the model"};
  }
  SurrogateModel model;
  if (auto e = in.read_u64(model.n_params)) return *e;

  // A section: its count, its lengths and its blocks, believed only as far as the file goes.
  auto read_section = [&](std::vector<Bytes>& blocks) -> std::optional<ModelFileError> {
    uint64_t count = 0;
    if (auto e = in.read_u64(count)) return e;
    blocks.clear();
    std::vector<uint64_t> lens;
    for (uint64_t k = 0; k < count; ++k) {
      uint64_t len = 0;
      if (auto e = in.read_u64(len)) return e;
      lens.push_back(len);
    }
    blocks.resize(lens.size());
    for (size_t k = 0; k < lens.size(); ++k) {
      if (auto e = in.read_block(lens[k], blocks[k])) return e;
    }
    return std::nullopt;
  };

  std::vector<Bytes> blocks;
  if (auto e = read_section(blocks)) return *e;
  // The joined tape is the tape as written: operands are positions in the whole tape.
  auto tape_parts = pool.parallel_map(blocks.size(), [&](size_t k) { return tape_chunks(blocks[k]); });
  if (const ModelFileError* e = first_error(tape_parts)) return *e;
  join_chunks(tape_parts, model.tape.ops);
  tape_parts = {};
  if (const auto bad = forward_operand(model.tape)) {
    return ModelFileError{"corrupt surrogate model file: tape instruction " + std::to_string(bad->first) +
                          " reads position " + std::to_string(bad->second) + ", which does not come before it"};
  }

  if (auto e = read_section(blocks)) return *e;
  auto term_parts = pool.parallel_map(blocks.size(), [&](size_t k) { return term_chunks(blocks[k]); });
  if (const ModelFileError* e = first_error(term_parts)) return *e;
  join_chunks(term_parts, model.terms);
  if (const auto k = root_beyond(model.terms, model.tape.ops.size())) {
    return ModelFileError{"corrupt surrogate model file: term " + std::to_string(*k) + " reads position " +
                          std::to_string(model.terms[*k].root) + ", beyond the tape of " +
                          std::to_string(model.tape.ops.size()) + " instructions"};
  }
  return model;
}

}  // namespace quivex
