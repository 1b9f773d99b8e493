// Test-only builder of coded blocks (versions 7, 8 and 9) from a list of
// sequences, with every section raw or entropy coded by choice, and a small
// greedy parser that turns real data into sequences. It writes the layouts
// with the format writers and the tANS / Huffman encoders directly, so tests
// can make payloads that the block encoder would never choose (version 7 and
// 8 layouts, raw code sections, forced table reuse).
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bits.h"
#include "block.h"
#include "format.h"
#include "huff8.h"
#include "huffman.h"
#include "tans.h"
#include "v7_format.h"

namespace vorl::test {

struct Seq {
  uint32_t lit_len, match_len, offset;
};

// Greedy parse of data[from..] with 4-byte hashing: every match at least 4
// bytes and at most max_offset back, reaching into data[0..from) too; the last
// sequence is literal-only.
inline std::vector<Seq> greedy_parse(std::span<const uint8_t> data, size_t from = 0,
                                     uint32_t max_offset = 1u << 20) {
  std::vector<Seq> out;
  std::vector<int64_t> head(1 << 14, -1);
  auto hash = [&](size_t p) {
    uint32_t v;
    std::memcpy(&v, data.data() + p, 4);
    return (v * 2654435761u) >> 18;
  };
  for (size_t p = from > max_offset ? from - max_offset : 0; p + 4 <= from && p + 4 <= data.size(); ++p)
    head[hash(p)] = static_cast<int64_t>(p);
  size_t i = from, lit_start = from;
  while (i + 4 <= data.size()) {
    uint32_t h = hash(i);
    int64_t cand = head[h];
    head[h] = static_cast<int64_t>(i);
    if (cand >= 0 && i - cand <= max_offset && std::memcmp(data.data() + cand, data.data() + i, 4) == 0) {
      size_t len = 4;
      while (i + len < data.size() && data[cand + len] == data[i + len]) ++len;
      out.push_back({static_cast<uint32_t>(i - lit_start), static_cast<uint32_t>(len), static_cast<uint32_t>(i - cand)});
      for (size_t k = 1; k < len && i + k + 4 <= data.size(); k += 3) head[hash(i + k)] = static_cast<int64_t>(i + k);
      i += len;
      lit_start = i;
    } else {
      ++i;
    }
  }
  out.push_back({static_cast<uint32_t>(data.size() - lit_start), 0, 0});
  return out;
}

struct BlockSpec {
  int version = 9;
  bool huff_literals = false;
  bool reuse_lit = false;  // code the literals with `lit_lengths` and write no table
  std::array<bool, 3> tans{false, false, false};
  bool reuse_tans = false;  // code with `counts` and write no count tables
  bool rotate = true;       // encode repeat codes with the rotated rule for empty literal runs
  uint32_t dict_id = 0;
};

// Entropy state carried from block to block by the builder (the encoder's
// kept tables): the last literal lengths and tANS counts it wrote.
struct BuilderTables {
  huffman::Lengths lit_lengths{};
  std::array<std::vector<uint16_t>, 3> counts;
};

struct BuiltBlock {
  std::vector<uint8_t> payload;
  std::vector<uint8_t> raw;
  uint32_t seq_count = 0, lit_count = 0;
  std::array<std::vector<uint8_t>, 3> codes;  // ll, ml, of codes
  std::vector<uint64_t> extras;
};

namespace detail {

inline v7_format::Coded v7_code(uint32_t v, uint32_t small) {
  // Version-7 literal-length (small 16 values direct) and match-length (v = ML - 3).
  if (v < small) return {static_cast<uint8_t>(v), 0, 0};
  uint32_t h = 31 - std::countl_zero(v);
  return {static_cast<uint8_t>(h + 12), static_cast<uint8_t>(h), v - (1u << h)};
}

// Rewrites a version-8 area (21-byte table, streams, 8 padding bytes) into the
// version-7 form (eight u32 sizes, each stream followed by its own 8 bytes).
inline std::vector<uint8_t> v8_area_to_v7(std::span<const uint8_t> area) {
  std::array<size_t, 8> sizes{};
  size_t sum = 0;
  for (int j = 0; j < 7; ++j) {
    sizes[j] = area[3 * j] | area[3 * j + 1] << 8 | area[3 * j + 2] << 16;
    sum += sizes[j];
  }
  sizes[7] = area.size() - 21 - 8 - sum;
  std::vector<uint8_t> out;
  for (size_t s : sizes) {
    uint32_t v = static_cast<uint32_t>(s + 8);
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
  }
  size_t at = 21;
  for (size_t s : sizes) {
    out.insert(out.end(), area.begin() + at, area.begin() + at + s);
    out.insert(out.end(), 8, 0);
    at += s;
  }
  return out;
}

inline uint32_t area_mode(int version, size_t n) {
  if (version == 9) return n < v7_format::SINGLE_STREAM_BELOW ? bits::MODE_SINGLE : bits::MODE_V9;
  return bits::MODE_V8;  // version 7 converts the version-8 area
}

inline void append_area(int version, std::vector<uint8_t>& area, std::vector<uint8_t>& out) {
  if (version == 7) area = v8_area_to_v7(area);
  out.insert(out.end(), area.begin(), area.end());
}

}  // namespace detail

// Builds one block's payload from `raw` and its sequences.
inline BuiltBlock build_block(std::span<const uint8_t> raw, const std::vector<Seq>& seqs, const BlockSpec& spec,
                              BuilderTables& kept) {
  BuiltBlock b;
  b.raw.assign(raw.begin(), raw.end());
  b.seq_count = static_cast<uint32_t>(seqs.size());
  std::vector<uint8_t> literals;
  uint32_t r1 = 1, r2 = 4, r3 = 8;
  size_t pos = 0;
  for (size_t i = 0; i < seqs.size(); ++i) {
    const Seq& s = seqs[i];
    literals.insert(literals.end(), raw.begin() + pos, raw.begin() + pos + s.lit_len);
    pos += s.lit_len + s.match_len;
    v7_format::Coded ll, ml, of{0, 0, 0};
    if (spec.version == 7) {
      ll = detail::v7_code(s.lit_len, 16);
      ml = s.match_len == 0 ? v7_format::Coded{0, 0, 0} : detail::v7_code(s.match_len - 3, 16);
    } else {
      ll = v7_format::code_lit_len(s.lit_len);
      ml = v7_format::code_match_len(s.match_len);
    }
    if (s.match_len != 0) {
      int idx = -1;
      if (s.offset == r1) idx = 0;
      else if (s.offset == r2) idx = 1, std::swap(r1, r2);
      else if (s.offset == r3) idx = 2, r3 = r2, r2 = r1, r1 = s.offset;
      if (idx < 0) {
        of = v7_format::code_offset(s.offset);
        r3 = r2, r2 = r1, r1 = s.offset;
      } else {
        uint8_t c = static_cast<uint8_t>(idx);
        if (spec.rotate && s.lit_len == 0) c = static_cast<uint8_t>((idx + 2) % 3);
        of = {c, 0, 0};
      }
    }
    b.codes[0].push_back(ll.code);
    b.codes[1].push_back(ml.code);
    b.codes[2].push_back(of.code);
    uint64_t word = ll.extra | uint64_t(ml.extra) << ll.bits | uint64_t(of.extra) << (ll.bits + ml.bits) |
                    uint64_t(ll.bits + ml.bits + of.bits) << 57;
    b.extras.push_back(word);
  }
  b.lit_count = static_cast<uint32_t>(literals.size());

  const int v = spec.version;
  const v7_format::Alphabets alpha = v7_format::alphabets(v);
  v7_format::SubHeader sh;
  sh.dict_id = spec.dict_id;
  std::array<std::vector<uint8_t>, 5> sec;

  // Literals.
  if (spec.huff_literals) {
    sh.modes |= v7_format::MODE_LIT_HUFFMAN;
    huffman::Lengths lengths = kept.lit_lengths;
    if (spec.reuse_lit) {
      sh.reuse |= v7_format::REUSE_LIT;
    } else {
      huffman::Frequencies f{};
      for (uint8_t c : literals) ++f[c];
      lengths = huffman::build_lengths(f);
      if (v == 7) {
        for (int k = 0; k < 128; ++k) sec[0].push_back(static_cast<uint8_t>(lengths[2 * k] | lengths[2 * k + 1] << 4));
      } else {
        huffman::pack_lengths_v8(lengths, sec[0]);
      }
      kept.lit_lengths = lengths;
    }
    std::vector<uint8_t> area;
    huff8::encode_with(literals, huff8::Codes::from_lengths(lengths), detail::area_mode(v, literals.size()), area);
    detail::append_area(v, area, sec[0]);
  } else {
    sec[0] = literals;
  }

  // Code sections.
  std::vector<uint32_t> groups;
  for (int k = 0; k < 3; ++k) {
    if (!spec.tans[k]) {
      sec[1 + k] = b.codes[k];
      continue;
    }
    sh.modes |= static_cast<uint8_t>(2 << k);
    if (!spec.reuse_tans) {
      std::array<uint32_t, 64> hist{};
      for (uint8_t c : b.codes[k]) ++hist[c];
      kept.counts[k] = tans::normalize(hist, alpha.of(k));
      std::vector<uint16_t>& c = kept.counts[k];
      size_t n = c.size();
      while (n > 1 && c[n - 1] == 0) --n;
      if (v == 7) {
        sec[1 + k].push_back(static_cast<uint8_t>(n));
        for (size_t s = 0; s < n; ++s) {
          sec[1 + k].push_back(static_cast<uint8_t>(c[s]));
          sec[1 + k].push_back(static_cast<uint8_t>(c[s] >> 8));
        }
      } else {
        v7_format::write_tans_table(std::span<const uint16_t>(c.data(), n), sec[1 + k]);
      }
    }
    auto table = tans::EncodeTable::build(kept.counts[k]);
    std::vector<uint8_t> area;
    tans::encode8_into(b.codes[k], *table, groups, detail::area_mode(v, b.seq_count), area);
    detail::append_area(v, area, sec[1 + k]);
  }
  if (spec.reuse_tans) sh.reuse |= v7_format::REUSE_TANS;

  // Extra bits.
  {
    std::vector<uint8_t> area;
    int mode = v == 9 ? v7_format::compact_mode(b.seq_count) : 0;
    v7_format::write_extras(b.extras, mode, area);
    detail::append_area(v, area, sec[4]);
  }

  for (int i = 0; i < 5; ++i) sh.section_sizes[i] = static_cast<uint32_t>(sec[i].size());
  if (v == 9) sh.write_compact(b.payload);
  else sh.write(b.payload);
  for (auto& s : sec) b.payload.insert(b.payload.end(), s.begin(), s.end());
  return b;
}

// Appends the block to a stream: the compact header for version 9 (the
// rotation flag as the spec asks), the full header for versions 7 and 8.
inline void append_block(const BuiltBlock& b, int version, uint16_t flags, std::vector<uint8_t>& out) {
  format::BlockHeader h;
  h.version = static_cast<uint16_t>(version);
  h.flags = flags | BLOCK_CRC32C;
  h.checksum = format::crc32c(b.raw);
  h.raw_len = static_cast<uint32_t>(b.raw.size());
  h.seq_count = b.seq_count;
  h.payload_len = static_cast<uint32_t>(b.payload.size());
  h.lit_count = b.lit_count;
  if (version == 9) h.write_compact(out);
  else h.write_full(out);
  out.insert(out.end(), b.payload.begin(), b.payload.end());
}

}  // namespace vorl::test
