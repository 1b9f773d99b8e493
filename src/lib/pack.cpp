#include "lib/pack.h"

#include <cstring>

#include "format.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "lib/max.h"
#include "lib/records.h"
#include "record/varint.h"

namespace vorl {

namespace {

constexpr uint8_t MAGIC[8] = {'V', 'O', 'R', 'L', 'P', 'A', 'C', 'K'};
constexpr size_t PACK_MIN_CHUNK = 8388608;

CodecError lengths_error() { return CodecError::corrupted("pack: lengths"); }
CodecError index_error() { return CodecError::corrupted("pack: index"); }

// The decoded payload, which must hold exactly the objects' lengths: it is
// decoded only as far as their sum, so a payload that restores more costs
// no more than the sum.
Result<std::vector<uint8_t>> joined_checked(const PackIndex& p, uint64_t limit) {
  const uint64_t sum = VORL_TRY(pack_total(p));
  if (sum > limit) return past_limit();
  auto joined = decompress_at_most(p.payload, sum);
  if (!joined.ok()) return joined.error() == past_limit() ? lengths_error() : joined.error();
  if (sum != joined->size()) return lengths_error();
  return std::move(*joined);
}

}  // namespace

std::vector<uint8_t> pack_length_stream(std::span<const uint64_t> lengths) {
  std::vector<uint8_t> s;
  uint64_t prev = 0;
  for (uint64_t len : lengths) {
    // d = len - prev as a signed 64-bit value, zigzag-coded.
    uint64_t d = len - prev;
    uint64_t z = (d << 1) ^ (0 - (d >> 63));
    record::put_varint(s, z);
    prev = len;
  }
  return s;
}

void compress_pack(std::span<const std::span<const uint8_t>> objects, std::vector<uint8_t>& out, LevelFn f) {
  std::vector<uint8_t> joined;
  std::vector<uint64_t> lengths;
  size_t total = 0;
  for (auto o : objects) total += o.size();
  joined.reserve(total);
  lengths.reserve(objects.size());
  for (auto o : objects) {
    joined.insert(joined.end(), o.begin(), o.end());
    lengths.push_back(o.size());
  }
  std::vector<uint8_t> stream = pack_length_stream(lengths);
  std::vector<uint8_t> c;
  compress_into_max(stream, c);

  out.insert(out.end(), MAGIC, MAGIC + 8);
  record::put_varint(out, uint32_t(objects.size()));
  record::put_varint(out, uint32_t(c.size()));
  out.insert(out.end(), c.begin(), c.end());

  PartScope part;
  std::span<const uint8_t> j(joined);
  if (records_pay(j.first(records_sample_len(j.size())))) {
    records_units(j, out, f);
  } else if (f == compress_into_cold) {
    compress_parallel_into_cold(j, out);
  } else {
    compress_parallel_with(j, out, f, PACK_MIN_CHUNK);
  }
}

Result<PackIndex> pack_envelope(std::span<const uint8_t> data) {
  if (data.size() < 10 || std::memcmp(data.data(), MAGIC, 8) != 0) return CodecError::corrupted("not a pack");
  size_t pos = 8;
  std::optional<uint32_t> count = get_varint32(data, pos);
  if (!count) return CodecError::corrupted("pack: count");
  std::optional<uint32_t> l = get_varint32(data, pos);
  if (!l || *l > data.size() - pos) return index_error();
  // A length takes at most 10 bytes: the stream is refused from its headers
  // when it declares more than the count's lengths can take, and decoded no
  // further than that.
  auto decoded = decompress_at_most(data.subspan(pos, *l), uint64_t(*count) * 10);
  if (!decoded.ok()) return decoded.error() == past_limit() ? index_error() : decoded.error();
  const std::vector<uint8_t>& stream = *decoded;
  PackIndex p;
  p.payload = data.subspan(pos + *l);
  // Room for the lengths is not set aside from the count: a forged count
  // runs out of varints in the decoded stream first.
  size_t at = 0;
  uint64_t s = 0;
  for (uint32_t i = 0; i < *count; ++i) {
    uint64_t z = VORL_TRY(record::get_varint(stream, at));
    uint64_t d = (z >> 1) ^ (0 - (z & 1));
    s += d;  // signed 64-bit sum, computed with wrapping
    if (int64_t(s) < 0) return CodecError::corrupted("pack: length");
    p.lengths.push_back(s);
  }
  // Bytes after the count's lengths are no part of a pack.
  if (at != stream.size()) return index_error();
  return p;
}

Result<uint64_t> pack_total(const PackIndex& p) {
  uint64_t sum = 0;
  for (uint64_t len : p.lengths) {
    if (len > UINT64_MAX - sum) return lengths_error();
    sum += len;
  }
  return sum;
}

namespace {

// The lengths' sum, checked against what the payload records.
Result<uint64_t> checked_total(const PackIndex& p) {
  const uint64_t sum = VORL_TRY(pack_total(p));
  if (VORL_TRY(decompressed_len(p.payload)) != sum) return lengths_error();
  return sum;
}

}  // namespace

Result<size_t> pack_count(std::span<const uint8_t> data) {
  PackIndex p = VORL_TRY(pack_envelope(data));
  VORL_TRY(checked_total(p));
  return p.lengths.size();
}

Result<uint64_t> pack_checked_total(std::span<const uint8_t> data) {
  return checked_total(VORL_TRY(pack_envelope(data)));
}

Result<std::vector<std::vector<uint8_t>>> decompress_pack(std::span<const uint8_t> data) {
  PackIndex p = VORL_TRY(pack_envelope(data));
  std::vector<uint8_t> joined = VORL_TRY(joined_checked(p, UINT64_MAX));
  std::vector<std::vector<uint8_t>> objects;
  objects.reserve(p.lengths.size());
  size_t at = 0;
  for (uint64_t len : p.lengths) {
    objects.emplace_back(joined.begin() + at, joined.begin() + at + len);
    at += len;
  }
  return objects;
}

Result<std::vector<uint8_t>> decompress_pack_joined(std::span<const uint8_t> data, uint64_t limit) {
  PackIndex p = VORL_TRY(pack_envelope(data));
  return joined_checked(p, limit);
}

Result<std::vector<uint8_t>> decompress_pack_object(std::span<const uint8_t> data, size_t index) {
  PackIndex p = VORL_TRY(pack_envelope(data));
  if (index >= p.lengths.size()) return CodecError::corrupted("pack: no such object");
  std::vector<uint8_t> joined = VORL_TRY(joined_checked(p, UINT64_MAX));
  uint64_t start = 0;
  for (size_t i = 0; i < index; ++i) start += p.lengths[i];
  const uint64_t len = p.lengths[index];
  return std::vector<uint8_t>(joined.begin() + start, joined.begin() + start + len);
}

}  // namespace vorl
