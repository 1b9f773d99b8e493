#include "lib/unit_decode.h"

#include <algorithm>

#include "block.h"
#include "format.h"
#include "parallel.h"

namespace vorl {

using format::BlockHeader;

namespace {

// A coded block whose sub-header names a dictionary cannot be decoded apart
// from the blocks before it.
bool names_dictionary(const BlockHeader& h, std::span<const uint8_t> payload) {
  return !(h.flags & BLOCK_RAW) && h.version >= 7 && dictionary_id(h, payload) != 0;
}

// Decodes unit u into its slice of out. Blocks were checked by the scan; their
// headers are read again with the same checks.
Result<Ok> decode_unit(std::span<const uint8_t> stream, const UnitScan& scan, size_t u, uint8_t* out) {
  const ParallelUnit& unit = scan.units[u];
  // The unit's own kept tables: it is decoded apart from the units before it.
  StreamTables tables;
  uint8_t* earliest = out + unit.out_start;
  for (size_t b = unit.first_block; b < unit.first_block + unit.block_count; ++b) {
    const BlockInfo& info = scan.blocks[b];
    // The block's bytes plus the 8 stream bytes after it, which coded payloads
    // may read as slack.
    size_t end = std::min(stream.size(), info.start + info.len + 8);
    BlockWalk walk(stream.subspan(info.start, end - info.start));
    const WalkedBlock block = VORL_TRY(walk.next());
    // The capacity is the block's own length: the bytes after it may belong to
    // a unit that another thread is decoding.
    VORL_TRY(decode_one_block(block.header, block.rest, earliest, out + info.out_start, block.header.raw_len,
                              std::nullopt, *tables));
  }
  return OK;
}

}  // namespace

Result<UnitScan> scan_units(std::span<const uint8_t> stream) {
  UnitScan scan;
  BlockWalk walk(stream);
  while (!walk.at_end()) {
    const WalkedBlock block = VORL_TRY(walk.next());
    const BlockHeader& h = block.header;
    if (names_dictionary(h, block.payload())) return CodecError::corrupted("dictionary streams are sequential-only");
    BlockInfo info{block.at, block.end() - block.at, scan.total, h.raw_len};
    if ((h.flags & BLOCK_UNIT_START) || scan.units.empty()) {
      scan.units.push_back(ParallelUnit{scan.blocks.size(), 1, scan.total, h.raw_len});
    } else {
      scan.units.back().block_count++;
      scan.units.back().raw_len += h.raw_len;
    }
    scan.blocks.push_back(info);
    scan.total += h.raw_len;
  }
  VORL_TRY(walk.ended());
  return scan;
}

Result<Ok> decode_units_to(std::span<const uint8_t> stream, const UnitScan& scan, uint8_t* out) {
  return par_units(scan.units.size(), [&](size_t u) { return decode_unit(stream, scan, u, out); });
}

Result<size_t> decompress_parallel_impl(std::span<const uint8_t> stream, uint8_t* out, size_t capacity) {
  UnitScan scan = VORL_TRY(scan_units(stream));
  if (capacity < scan.total) return CodecError::output_too_small(scan.total, capacity);
  if (scan.units.size() <= 1) return decompress_sequential_impl(stream, out, capacity);
  VORL_TRY(decode_units_to(stream, scan, out));
  return static_cast<size_t>(scan.total);
}

template <class Buffer>
Result<Ok> decompress_parallel_growing(std::span<const uint8_t> stream, Buffer& out, uint64_t room) {
  // A stream that declares more than its input justifies is decoded in order,
  // so that its first damaged block stops it before the rest is walked or any
  // room beyond the justified is made.
  const uint64_t justified = first_room(UINT64_MAX, stream.size(), 0);
  const uint64_t declared = VORL_TRY(declared_len_capped(stream, room_at_once(stream.size(), room)));
  if (declared > justified) return decompress_sequential_growing(stream, declared, out, room);
  UnitScan scan = VORL_TRY(scan_units(stream));
  if (scan.units.size() <= 1) return decompress_sequential_growing(stream, scan.total, out);
  out.clear();
  grow_output(out, size_t(scan.total));
  VORL_TRY(decode_units_to(stream, scan, out.data()));
  return OK;
}
template Result<Ok> decompress_parallel_growing(std::span<const uint8_t>, std::vector<uint8_t>&, uint64_t);
template Result<Ok> decompress_parallel_growing(std::span<const uint8_t>, DecodeBuffer&, uint64_t);

}  // namespace vorl
