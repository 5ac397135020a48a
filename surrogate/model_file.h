// The surrogate model file, little-endian throughout, nothing padded:
//   "VKSM", u32 version 9, u64 n_params,
//   u64 T, T u64 byte lengths, T tape blocks,
//   u64 U, U u64 byte lengths, U term blocks.
// Every block is one gzip member (gzip_member.h: header 1F 8B 08 00, mtime 0, XFL 0, OS FF;
// deflate at level 6; CRC-32 and length trailer). A tape block holds u64 n and n instructions, each a
// tag byte and its payload (Scalar f64; Add u64 u64; Scale f64 u64; Cos/Sin u32 u64), with
// operands as positions in the whole tape. A term block holds 16-byte records (f64 overlap,
// u64 root). Floats are their bit patterns, so NaN payloads and signed zeros survive.
//
// Both lists are cut into blocks of max(1, ceil(L / threads)) items, threads being the size
// of the pool that saves; every split loads to the same model. Blocks are compressed and
// decompressed as parallel tasks on the current pool.
//
// Nothing read is trusted for reserving memory: counts and lengths are believed only as far
// as the file actually holds data, and a block reserves room for no more items than its
// compressed bytes could hold before what it decodes asks for more. Blocks are inflated
// through a fixed buffer and decoded as their bytes arrive; bytes a block holds after its
// n-th instruction are checksummed and dropped. Damage found by the gzip layer, a short
// file, a tape operand that does not lie before its instruction and a term root beyond the
// tape (other than the zero marker) are file errors, so every model that loads evaluates; a
// damaged block behind a valid gzip member (unknown tag, cut instruction, odd record
// length) is a broken invariant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "surrogate/compiled_coeff.h"
#include "surrogate/surrogate_model.h"

namespace quivex {

inline constexpr char kModelMagic[4] = {'V', 'K', 'S', 'M'};
inline constexpr uint32_t kModelVersion = 9;

using Bytes = std::vector<uint8_t>;

/// One gzip member of data, deflated at level 6.
std::variant<Bytes, ModelFileError> gzip_block(std::span<const uint8_t> data);
/// The uncompressed bytes of the gzip member at the start of block (bytes after the
/// member's end are ignored).
std::variant<Bytes, ModelFileError> gunzip_block(std::span<const uint8_t> block);

/// Appends u64 count and the encoded instructions.
void serialize_ops(std::span<const CompiledOp> ops, Bytes& buffer);
/// Reads one uncompressed tape block (bytes after its n-th instruction are ignored).
CompiledCoeff deserialize_ops(std::span<const uint8_t> block);
/// Decompresses and decodes one term block.
std::variant<std::vector<SurrogateTerm>, ModelFileError> parse_shard(std::span<const uint8_t> block);

/// The number of items per block for a list of len items cut for n_shards.
inline size_t block_chunk(size_t len, size_t n_shards) {
  const size_t shards = n_shards == 0 ? 1 : n_shards;
  const size_t chunk = len / shards + (len % shards != 0);
  return chunk == 0 ? 1 : chunk;
}

}  // namespace quivex
