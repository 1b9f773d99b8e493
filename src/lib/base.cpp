/*
 * Writes and reads base envelopes, which store a target as units coded against regions of a base
 * that the decoder also holds. The writer codes the units in parallel into one slot each, then
 * emits the header, the whole unit table and the payloads in index order, so the bytes don't
 * depend on which worker finishes first. Reading goes the other way: the envelope is parsed into
 * borrowed units, the base's identity is compared, recorded lengths are checked against the block
 * headers, and only then are units decoded, each into its own range of the output.
 */
#include "lib/base.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "block.h"
#include "format.h"
#include "le.h"
#include "lib/max.h"
#include "magic.h"
#include "output_buffer.h"
#include "parallel.h"
#include "record/varint.h"

namespace vorl {

namespace {


}  // namespace

// The checksum fills the low half and the length the high half, where the shift keeps only its low
// 32 bits. Stored little-endian, this is the writer's two 4-byte fields in their order, so the
// parser can load both as one u64.
uint64_t base_identity(std::span<const uint8_t> base) {
  return uint64_t(format::sum16(base)) | (uint64_t(base.size()) << 32);
}

void compress_with_base_anchored(std::span<const uint8_t> base, const BaseIndex& index,
                                 std::span<const uint8_t> target, const std::vector<ldm::Anchor>* anchors,
                                 std::vector<uint8_t>& out, bool ultra) {
  const size_t n = target.size();
  // An empty target still gets one unit, of raw length 0, and the test keeps n - 1 from wrapping.
  // A target of 70,000,000 bytes gives 69,999,999 / 33,554,432 + 1 = 3 units, the last holding
  // 2,891,136 bytes.
  const size_t count = n == 0 ? 1 : (n - 1) / BASE_UNIT + 1;
  struct Slot {
    std::mutex lock;
    BaseRegion region;
    std::vector<uint8_t> payload;
  };
  std::unique_ptr<Slot[]> slots(new Slot[count]);
  (void)par_units(count, [&](size_t i) -> Status<> {
    const uint64_t s = uint64_t(i) * BASE_UNIT;
    const size_t u = std::min<size_t>(BASE_UNIT, n - s);
    std::span<const uint8_t> unit = target.subspan(s, u);
    std::vector<ldm::Anchor> own;
    std::span<const ldm::Anchor> unit_anchors;
    if (anchors) {
      // The binary searches need the anchors in position order; they cut out those in [s, s + u)
      // without copying.
      auto lo = std::lower_bound(anchors->begin(), anchors->end(), s,
                                 [](const ldm::Anchor& a, uint64_t p) { return a.second < p; });
      auto hi = std::lower_bound(lo, anchors->end(), s + u,
                                 [](const ldm::Anchor& a, uint64_t p) { return a.second < p; });
      unit_anchors = {lo, hi};
    } else {
      ldm::sparse_anchors(unit.data(), unit.size(), 0, own);
      unit_anchors = own;
    }
    BaseRegion region = choose_region(index.entries, base.size(), s, u, unit_anchors);
    // The region followed by the unit, in a buffer each thread keeps.
    thread_local std::vector<uint8_t> FULL;
    // Clearing keeps the capacity, so a thread that codes several units reuses one allocation.
    FULL.clear();
    FULL.insert(FULL.end(), base.begin() + region.start, base.begin() + region.end);
    FULL.insert(FULL.end(), unit.begin(), unit.end());
    std::vector<uint8_t> payload;
    payload.reserve(u / 8 + 1024);
    {
      PartScope part;
      // Coding starts after the region, which serves only as history: the reader must supply the
      // same region bytes to decode the payload.
      compress_max_from(FULL, region.end - region.start, 0, ultra, true, payload);
    }
    std::lock_guard<std::mutex> hold(slots[i].lock);
    slots[i].region = region;
    slots[i].payload = std::move(payload);
    return OK;
  });

  // Everything is appended, so a container's envelope header may already stand in `out`.
  put_magic(out, Magic::BASE);
  append_le(out, format::sum16(base), 4);
  append_le(out, uint32_t(base.size()), 4);
  record::put_varint(out, count);
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    const uint64_t s = uint64_t(i) * BASE_UNIT;
    record::put_varint(out, slots[i].region.start);
    record::put_varint(out, slots[i].region.end - slots[i].region.start);
    record::put_varint(out, std::min<size_t>(BASE_UNIT, n - s));
    record::put_varint(out, slots[i].payload.size());
  }
  for (size_t i = 0; i < count; ++i) {
    std::lock_guard<std::mutex> hold(slots[i].lock);
    out.insert(out.end(), slots[i].payload.begin(), slots[i].payload.end());
  }
}

std::optional<BaseEnvelope> base_envelope(std::span<const uint8_t> data) {
  const size_t m = data.size();
  if (!has_magic(data, Magic::BASE)) return std::nullopt;
  BaseEnvelope env;
  // The units returned borrow their payloads from `data`, which must outlive them.
  std::memcpy(&env.identity, data.data() + 8, 8);
  size_t pos = 16;
  std::optional<uint64_t> count = get_varint64(data, pos);
  // Each unit needs at least four table bytes, so a count above the envelope's size is impossible;
  // refusing it here also bounds the two reserves below.
  if (!count || *count > m) return std::nullopt;
  std::vector<BaseUnit> table;
  table.reserve(*count);
  std::vector<uint64_t> payload_lens;
  payload_lens.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto off = get_varint64(data, pos);
    // Each field is read only if the one before it was, so testing the last one covers a failure
    // in any of the four.
    auto rlen = off ? get_varint64(data, pos) : std::nullopt;
    auto raw = rlen ? get_varint64(data, pos) : std::nullopt;
    auto plen = raw ? get_varint64(data, pos) : std::nullopt;
    if (!plen || *rlen > BASE_REGION_MAX || *raw > BASE_UNIT) return std::nullopt;
    // The payload stays empty for now: its place is known only once the whole table has been read
    // and `pos` stands at the first payload byte.
    table.push_back({{}, *off, *rlen, *raw});
    payload_lens.push_back(*plen);
  }
  for (size_t i = 0; i < table.size(); ++i) {
    // Comparing with the bytes left, rather than adding to `pos`, keeps a huge recorded length
    // from wrapping past the check.
    if (payload_lens[i] > m - pos) return std::nullopt;
    table[i].payload = data.subspan(pos, payload_lens[i]);
    pos += payload_lens[i];
  }
  if (pos != m) return std::nullopt;
  env.units = std::move(table);
  return env;
}

uint64_t base_len(std::span<const BaseUnit> units) { return units_len(units); }

Result<uint64_t> base_told_len(std::span<const BaseUnit> units) {
  for (const BaseUnit& u : units) {
    // An unsigned sum below one of its operands has wrapped: offset 2^64 - 16 with length 32 gives
    // 16.
    if (u.region_offset + u.region_len < u.region_offset) return CodecError::corrupted("base envelope: region");
    const uint64_t len = VORL_TRY(total_uncompressed_len(u.payload));
    if (len != u.raw_len) return CodecError::corrupted("base envelope: unit length");
  }
  return base_len(units);
}

Result<size_t> base_units_into(std::span<const uint8_t> base, std::span<const BaseUnit> units,
                               std::span<uint8_t> dst) {
  const uint64_t total = base_len(units);
  if (dst.size() < total) return CodecError::output_too_small(total, dst.size());
  // Running sums of the raw lengths give the units disjoint ranges of `dst`, so they can be
  // decoded in parallel without a lock.
  const std::vector<size_t> starts = unit_starts(units);
  const uint64_t L = base.size();
  Status<> r = par_units(units.size(), [&](size_t i) -> Status<> {
    const BaseUnit& u = units[i];
    const uint64_t end = u.region_offset + u.region_len;
    if (end < u.region_offset) return CodecError::corrupted("base envelope: region");
    // Written so that it cannot wrap: a non-empty region must end at least
    // 64 bytes before the end of the base.
    const bool past = u.region_len == 0 ? u.region_offset > L : (L < BASE_TAIL || end > L - BASE_TAIL);
    // With a base of 1000 bytes, a non-empty region may end at 936 but not at 937, while an empty
    // one may sit at any offset up to 1000. This has to come before the subspan, which requires a
    // range inside the base.
    if (past) return CodecError::corrupted("base envelope: region past the base");
    std::span<const uint8_t> history = base.subspan(u.region_offset, u.region_len);
    auto n = decompress_sequential_impl(u.payload, dst.data() + starts[i], u.raw_len, history);
    const CodecError unit_length = CodecError::corrupted("base envelope: unit length");
    // The room offered was the unit's recorded raw length, so running out of it means that record
    // is wrong, not that the caller's buffer is too small.
    if (!n.ok()) return n.error().kind == CodecError::Kind::OutputBufferTooSmall ? unit_length : n.error();
    if (*n != u.raw_len) return unit_length;
    return OK;
  });
  if (!r.ok()) return r.error();
  return size_t(total);
}

Result<std::vector<uint8_t>> decompress_base_envelope(std::span<const uint8_t> base, std::span<const uint8_t> data,
                                                      uint64_t limit) {
  std::optional<BaseEnvelope> env = base_envelope(data);
  if (!env) return CodecError::corrupted("not a base envelope");
  if (base_identity(base) != env->identity) return CodecError::corrupted("base envelope: not this base");
  // The limit is tested on the recorded sum, before the block headers are read or any output is
  // allocated.
  if (base_len(env->units) > limit) return past_limit();
  // Each payload is a plain block stream whose headers tell its length: check
  // them before the room for the whole output is set aside.
  const uint64_t total = VORL_TRY(base_told_len(env->units));
  std::vector<uint8_t> out;
  // Headers are only claims: when they declare more than the payloads
  // justify, the units are restored in order, each into room made for it
  // alone, so forged headers cost no more than the units before the first
  // one that fails.
  uint64_t payload_bytes = 0;
  for (const BaseUnit& u : env->units) payload_bytes += u.payload.size();
  if (total > first_room(UINT64_MAX, size_t(payload_bytes), 0)) {
    for (size_t i = 0; i < env->units.size(); ++i) {
      const size_t at = out.size();
      grow_output(out, at + size_t(env->units[i].raw_len));
      // A span of one unit starts at offset 0, so the unit lands at `at`, right behind those
      // already restored.
      VORL_TRY(base_units_into(base, std::span<const BaseUnit>(env->units).subspan(i, 1),
                               std::span<uint8_t>(out).subspan(at)));
    }
    return out;
  }
  reserve_output(out, total + 128);
  out.resize(total + 128);
  VORL_TRY(base_units_into(base, env->units, out));
  // Drops the 128 spare bytes, leaving exactly the recorded total.
  out.resize(total);
  return out;
}

}  // namespace vorl
