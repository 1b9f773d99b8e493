/*
 * Turns encoder parameters and coded corrections into a compact byte record and back. write
 * appends the sections in a fixed order through the put_ helpers, and read takes them in the same
 * order through a Cursor that refuses to run past the input. Nothing in the record marks where a
 * section starts, so a change to one side's order, widths or conditions must be made on the other
 * too. The corrections come last, packed several to a byte when their values are small, and must
 * end exactly where the record ends.
 */
#include "trevane/reconstruction_data.h"

#include <algorithm>
#include <array>
#include <optional>

#include "le.h"

namespace vorl::trevane {

namespace {

// Bounds the length before get_final_byte_run rounds it up; a length near 2^64 would wrap there to
// a tiny packed size.
constexpr uint64_t MAX_CORRECTIONS = (uint64_t{1} << 51) - 2;

// One way to pack values as digits: per values below base share one byte.
struct Packing {
  uint32_t base;    // the digit base B
  uint32_t per;     // values per byte k
  uint32_t limit;   // bytes that a group of values can produce: B^k, at most 256
};
// Indexed by kind, which is stored in the record, so the order of the rows is part of the format.
// Only kinds 2 and 4 leave byte values unused, since 6^3 is 216 and 3^5 is 243.
constexpr std::array<Packing, 6> PACKINGS = {{
    {256, 1, 256},  // kind 0
    {16, 2, 256},   // kind 1
    {6, 3, 216},    // kind 2
    {4, 4, 256},    // kind 3
    {3, 5, 243},    // kind 4
    {2, 8, 256},    // kind 5
}};

// Gives the densest kind whose base exceeds v. A higher kind never packs fewer values to a byte,
// which lets put_byte_run choose by comparing kinds: 5 needs base 6 and gives kind 2, while 6
// needs base 16 and gives kind 1.
uint32_t value_kind(uint32_t v) {
  if (v <= 1) return 5;
  if (v == 2) return 4;
  if (v == 3) return 3;
  if (v <= 5) return 2;
  if (v <= 15) return 1;
  return 0;
}

// ---- writing

void put_plain16(std::vector<uint8_t>& out, uint16_t v) { append_le(out, v, 2); }
void put_sized32(std::vector<uint8_t>& out, uint32_t v) {
  if (v < 256) {
    out.push_back(4);
    append_le(out, v, 1);
  } else if (v < 65536) {
    out.push_back(2);
    append_le(out, v, 2);
  } else {
    out.push_back(0);
    append_le(out, v, 4);
  }
}
// 254 takes one byte, while 255 is the escape and so cannot stand for itself. A length of 300
// becomes 255, 4, 44, 1.
void put_length(std::vector<uint8_t>& out, uint64_t v) {
  if (v <= 254) {
    out.push_back(static_cast<uint8_t>(v));
    return;
  }
  out.push_back(255);
  // Only 255 itself takes this branch, as 255, 6, 255.
  if (v < 256) {
    out.push_back(6);
    append_le(out, v, 1);
  } else if (v < 65536) {
    out.push_back(4);
    append_le(out, v, 2);
  } else if (v < (uint64_t{1} << 32)) {
    out.push_back(2);
    append_le(out, v, 4);
  } else {
    out.push_back(0);
    append_le(out, v, 8);
  }
}

// Takes the kind from the largest byte, or from the spread when offsets pack better. The six bytes
// 100, 101, 100, 100, 101, 101 have kind 0 by their largest value but kind 5 by their spread of 1,
// so they are written as 9, 100, 50: three bytes instead of seven.
void put_byte_run(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  // No packing byte here, so the reader must make the same test on the length before it looks for
  // one.
  if (n <= 2) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return;
  }
  const uint8_t hi = *std::max_element(bytes.begin(), bytes.end());
  const uint8_t lo = *std::min_element(bytes.begin(), bytes.end());
  const uint32_t mk = value_kind(hi), rk = value_kind(hi - lo);
  uint32_t kind = mk;
  uint8_t base = 0;
  // hi - lo is at most hi, so rk is never below mk. When it is greater it is at least 1, which
  // keeps 2 * rk - 1 from going below zero.
  if (n >= 6 && rk > mk) {
    kind = rk;
    base = lo;
    out.push_back(static_cast<uint8_t>(2 * rk - 1));
    out.push_back(base);
  } else {
    out.push_back(static_cast<uint8_t>(2 * mk));
  }
  const Packing& pk = PACKINGS[kind];
  for (size_t i = 0; i < n; i += pk.per) {
    uint32_t b = 0, scale = 1;
    // Builds the byte with the first value as the lowest digit: in kind 2 the values 1, 2, 3 give
    // 1 + 2 * 6 + 3 * 36 = 121. A short last group leaves its upper digits zero.
    for (size_t j = i; j < std::min(n, i + pk.per); ++j) {
      b += static_cast<uint32_t>(static_cast<uint8_t>(bytes[j] - base)) * scale;
      scale *= pk.base;
    }
    out.push_back(static_cast<uint8_t>(b));
  }
}

// ---- reading

class Cursor {
 public:
  // Keeps a view and copies nothing, so the bytes must outlive the cursor.
  explicit Cursor(std::span<const uint8_t> in) : in_(in) {}
  size_t remaining() const { return in_.size() - pos_; }
  // Reads all the bytes or none: on a short input the position stays where it was. bytes may be at
  // most 8, or the shift would pass the width of v.
  std::optional<uint64_t> le(uint32_t bytes) {
    if (remaining() < bytes) return std::nullopt;
    uint64_t v = 0;
    for (uint32_t i = 0; i < bytes; ++i) v |= uint64_t{in_[pos_ + i]} << (8 * i);
    pos_ += bytes;
    return v;
  }
  std::optional<uint8_t> byte() {
    auto v = le(1);
    if (!v) return std::nullopt;
    return static_cast<uint8_t>(*v);
  }
  // Makes no check of its own; get_final_byte_run compares n with remaining() before each call.
  std::span<const uint8_t> take(size_t n) {
    auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// Even width bytes hold the value itself, odd ones a base and a delta. Another width byte is a
// failure, as is an input that ends early.
std::optional<uint32_t> get_sized32(Cursor& c) {
  auto w = c.byte();
  if (!w) return std::nullopt;
  switch (*w) {
    case 4: return c.le(1);
    case 2: return c.le(2);
    case 0: return c.le(4);
    case 3:
    case 1: {
      auto base = c.le(4);
      if (!base) return std::nullopt;
      auto delta = c.le(*w == 3 ? 1 : 2);
      if (!delta) return std::nullopt;
      // The sum is cut to 32 bits. Base 70000 with a one-byte delta of 5 gives 70005.
      return static_cast<uint32_t>(*base + *delta);
    }
    default: return std::nullopt;
  }
}

std::optional<uint64_t> get_sized64(Cursor& c) {
  auto w = c.byte();
  if (!w) return std::nullopt;
  switch (*w) {
    case 6: return c.le(1);
    case 4: return c.le(2);
    case 2: return c.le(4);
    case 0: return c.le(8);
    case 5:
    case 3:
    case 1: {
      auto base = c.le(8);
      if (!base) return std::nullopt;
      // The delta is one byte for width 5, two for 3 and four for 1.
      auto delta = c.le(*w == 5 ? 1 : *w == 3 ? 2 : 4);
      if (!delta) return std::nullopt;
      return *base + *delta;  // modulo 2^64
    }
    default: return std::nullopt;
  }
}

// The inverse of put_length. Wider forms than needed are accepted, so 255, 6, 10 also reads as 10.
std::optional<uint64_t> get_length(Cursor& c) {
  auto b = c.byte();
  if (!b) return std::nullopt;
  if (*b <= 254) return *b;
  return get_sized64(c);
}

// Only the lowest bit counts, so 3 reads as true and 2 as false.
bool get_flag(Cursor& c, bool& v) {
  auto b = c.byte();
  if (!b) return false;
  v = (*b & 1) != 0;
  return true;
}

// Reads a byte run of n bytes that must end the record exactly. The packed
// size is checked against what the input holds before anything is
// allocated.
bool get_final_byte_run(Cursor& c, uint64_t n, std::vector<uint8_t>& out) {
  // The exact comparison also covers n = 0, where nothing may be left in the record.
  if (n <= 2) {
    if (c.remaining() != n) return false;
    auto s = c.take(n);
    out.assign(s.begin(), s.end());
    return true;
  }
  auto p = c.byte();
  // 10 is twice the highest kind, so larger values would index past PACKINGS.
  if (!p || *p > 10) return false;
  // Undoes both packing forms: 10 and 9 both give kind 5, and the odd one says that a base byte
  // follows.
  const uint32_t kind = (*p + 1u) / 2;
  uint8_t base = 0;
  if (*p & 1) {
    auto b = c.byte();
    if (!b) return false;
    base = *b;
  }
  const Packing& pk = PACKINGS[kind];
  // Rounded up, since a partial last group still takes a whole byte: 7 values at 3 to a byte need
  // 3 bytes.
  const uint64_t packed = (n + pk.per - 1) / pk.per;
  if (c.remaining() != packed) return false;  // truncated, or bytes left over
  std::span<const uint8_t> src = c.take(packed);
  // By now n is tied to bytes really present, so the output is at most eight times the packed
  // input.
  out.resize(n);
  size_t at = 0;
  for (uint8_t byte : src) {
    if (byte >= pk.limit) return false;  // no group of values gives this byte
    uint32_t b = byte;
    // The test on at stops inside the last group, so its padding digits do not become output.
    for (uint32_t j = 0; j < pk.per && at < n; ++j) {
      // Takes the lowest digit first, so 121 in kind 2 comes back as 1, 2, 3 before the base is
      // added.
      out[at++] = static_cast<uint8_t>(b % pk.base + base);
      b /= pk.base;
    }
  }
  return true;
}

}  // namespace

// Each optional section depends on a tag written just before it, which is how read knows whether
// to expect it.
std::vector<uint8_t> ReconstructionData::write() const {
  const TokenPredictorParameters& p = parameters;
  std::vector<uint8_t> out;
  out.reserve(40 + corrections.size());
  out.push_back(p.match_from_first_byte ? 1 : 0);
  out.push_back(p.window_limit_exceeded ? 1 : 0);
  put_sized32(out, p.window_log);
  out.push_back(static_cast<uint8_t>(p.stream_strategy));
  put_sized32(out, p.stop_search_length);
  out.push_back(static_cast<uint8_t>(p.dictionary_add_policy.kind));
  // Only these two policies use a limit in update_hash. read tests for the same policies by their
  // tag numbers 1 and 2, so renumbering the enum would break the pairing.
  if (p.dictionary_add_policy.kind == DictionaryAddPolicy::Kind::FirstBeyond ||
      p.dictionary_add_policy.kind == DictionaryAddPolicy::Kind::EndsBeyond)
    put_plain16(out, p.dictionary_add_policy.limit);
  put_plain16(out, p.block_token_limit);
  out.push_back(p.zlib_rules_hold ? 1 : 0);
  put_sized32(out, p.len3_max_distance);
  out.push_back(static_cast<uint8_t>(p.match_mode.kind));
  if (p.match_mode.kind == MatchingType::Kind::Lazy) {
    put_plain16(out, p.match_mode.good_length);
    put_plain16(out, p.match_mode.max_lazy);
  }
  put_sized32(out, p.max_chain);
  put_sized32(out, p.shortest_match);
  out.push_back(static_cast<uint8_t>(p.chain_hash.kind));
  if (p.chain_hash.kind == HashAlgorithm::Kind::ZlibRotating) {
    put_plain16(out, p.chain_hash.mask);
    put_sized32(out, p.chain_hash.shift);
  }
  out.push_back(static_cast<uint8_t>(p.huffman_usage));
  // The unpacked count goes first, because the run does not show how many digits of its last byte
  // are real.
  put_length(out, corrections.size());
  put_byte_run(out, corrections);
  return out;
}

Result<ReconstructionData> ReconstructionData::read(std::span<const uint8_t> record) {
  const auto fail = [] {
    return TrevaneError::make(ExitCode::InvalidCompressedWrapper, "reconstruction record: decoding error");
  };
// A statement expression, so that the return inside leaves read itself when a value is absent;
// otherwise the macro yields the value.
#define GET(expr)                        \
  ({                                     \
    auto get_v_ = (expr);                \
    if (!get_v_) return fail();          \
    *get_v_;                             \
  })
  Cursor c(record);
  // Fields whose section is absent, such as the limit or the lazy lengths, keep the values they
  // are constructed with.
  ReconstructionData r;
  TokenPredictorParameters& p = r.parameters;
  if (!get_flag(c, p.match_from_first_byte) || !get_flag(c, p.window_limit_exceeded)) return fail();
  // Taken without a range check; make_hash_chain_holder refuses values above 15 later.
  p.window_log = GET(get_sized32(c));
  p.stream_strategy = static_cast<StreamStrategy>(GET(c.byte()) & 3);
  p.stop_search_length = GET(get_sized32(c));
  {
    // The tag byte is reduced before use, so 7 counts as 1 and 11 as 5, which is refused.
    const uint32_t tag = GET(c.byte()) % 6;
    if (tag == 5) return fail();
    p.dictionary_add_policy.kind = static_cast<DictionaryAddPolicy::Kind>(tag);
    if (tag == 1 || tag == 2) p.dictionary_add_policy.limit = static_cast<uint16_t>(GET(c.le(2)));
  }
  p.block_token_limit = static_cast<uint16_t>(GET(c.le(2)));
  if (!get_flag(c, p.zlib_rules_hold)) return fail();
  p.len3_max_distance = GET(get_sized32(c));
  // With the bit clear, kind stays as constructed and no lengths are read.
  if (GET(c.byte()) & 1) {
    p.match_mode.kind = MatchingType::Kind::Lazy;
    p.match_mode.good_length = static_cast<uint16_t>(GET(c.le(2)));
    p.match_mode.max_lazy = static_cast<uint16_t>(GET(c.le(2)));
  }
  p.max_chain = GET(get_sized32(c));
  p.shortest_match = GET(get_sized32(c));
  {
    // Only the low four bits count: 17 reads as 1, while 8 to 15 are refused.
    const uint32_t tag = GET(c.byte()) & 15;
    if (tag > 7) return fail();
    p.chain_hash.kind = static_cast<HashAlgorithm::Kind>(tag);
    if (tag == 1) {
      p.chain_hash.mask = static_cast<uint16_t>(GET(c.le(2)));
      p.chain_hash.shift = GET(get_sized32(c));
    }
  }
  p.huffman_usage = static_cast<HuffmanUsage>(GET(c.byte()) & 3);
  const uint64_t n = GET(get_length(c));
  if (n > MAX_CORRECTIONS) return fail();
  // Comes last because it demands that the run use up the record, so trailing bytes make the whole
  // read fail.
  if (!get_final_byte_run(c, n, r.corrections)) return fail();
#undef GET
  return r;
}

}  // namespace vorl::trevane
