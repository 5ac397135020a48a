// Gzip bombs for the fuzzers: a member whose content is mostly a long run of one byte value,
// built without holding the run. One chunk of it is deflated between two full flushes,
// which reset the compressor, so those deflate bytes depend on nothing before them and can
// be repeated; at deflate's best ratio (about 1000:1) a run of 1 GiB takes 1 MB.
#pragma once

#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace quivex::fuzz {

/// One gzip member of `prefix`, `run` bytes of `value`, then `suffix`.
inline std::vector<uint8_t> run_member(const std::vector<uint8_t>& prefix, uint64_t run, uint8_t value,
                                       const std::vector<uint8_t>& suffix) {
  using Bytes = std::vector<uint8_t>;
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  auto deflate_all = [&](const Bytes& in, int flush) {
    Bytes out(deflateBound(&zs, in.size()) + 64);
    zs.next_in = const_cast<uint8_t*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = out.data();
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, flush);
    out.resize(out.size() - zs.avail_out);
    return out;
  };
  const Bytes chunk(std::min(run, kChunk), value);
  Bytes member = {0x1f, 0x8b, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xff};
  const Bytes head = deflate_all(prefix, Z_FULL_FLUSH);
  const Bytes piece = deflate_all(chunk, Z_FULL_FLUSH);
  const Bytes tail = deflate_all(suffix, Z_FINISH);
  deflateEnd(&zs);
  member.insert(member.end(), head.begin(), head.end());
  uLong crc = prefix.empty() ? 0 : crc32_z(0, prefix.data(), prefix.size());
  for (uint64_t done = 0; done < run; done += chunk.size()) {
    member.insert(member.end(), piece.begin(), piece.end());
    crc = crc32_z(crc, chunk.data(), chunk.size());
  }
  member.insert(member.end(), tail.begin(), tail.end());
  if (!suffix.empty()) crc = crc32_z(crc, suffix.data(), suffix.size());  // a null buffer restarts the CRC
  const uint64_t isize = prefix.size() + run + suffix.size();
  for (int i = 0; i < 4; ++i) member.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) member.push_back(static_cast<uint8_t>(isize >> (8 * i)));
  return member;
}

/// The peak resident set of this process so far, in bytes.
inline uint64_t peak_resident_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_maxrss) * 1024;
}

}  // namespace quivex::fuzz
