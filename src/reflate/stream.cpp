// The re-encoder's deflate reader and bit-exact writer (see stream.h).
#include "reflate/stream.h"
#include "test_hooks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "error.h"
#include "reflate/scratch.h"

namespace vorl::reflate {

namespace {

constexpr std::array<uint16_t, 29> kLenBase = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                               31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<uint8_t, 29> kLenExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                               2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<uint16_t, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<uint8_t, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

constexpr std::array<uint8_t, 259> make_len_index() {
  std::array<uint8_t, 259> t{};
  for (unsigned c = 0; c < 29; ++c) {
    const unsigned span = c == 28 ? 1 : 1u << kLenExtra[c];
    for (unsigned k = 0; k < span && kLenBase[c] + k <= 258; ++k) t[kLenBase[c] + k] = static_cast<uint8_t>(c);
  }
  // 258 belongs to code 285 alone (code 284 with extra 31 is the 259 marker).
  t[258] = 28;
  return t;
}

constexpr uint8_t dist_code_slow(uint32_t distance) {
  uint8_t c = 0;
  while (c + 1 < 30 && kDistBase[c + 1] <= distance) ++c;
  return c;
}

constexpr std::array<uint8_t, 512> make_dist_index() {
  std::array<uint8_t, 512> t{};
  for (uint32_t d = 0; d < 256; ++d) t[d] = dist_code_slow(d + 1);
  for (uint32_t j = 2; j < 256; ++j) t[256 + j] = dist_code_slow((j << 7) + 1);
  return t;
}

constexpr std::array<uint8_t, 288> make_fixed_lit() {
  std::array<uint8_t, 288> t{};
  for (unsigned s = 0; s < 288; ++s) t[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
  return t;
}

constexpr std::array<uint8_t, 32> make_fixed_dist() {
  std::array<uint8_t, 32> t{};
  t.fill(5);
  return t;
}

// Makes storage for n plain bytes after the first `size` without reserving
// storage past the limit (doubling otherwise); false when the limit would be
// passed.
bool grow_plain(std::vector<uint8_t>& plain, size_t size, size_t n, uint64_t limit) {
  const uint64_t need = uint64_t(size) + n;
  if (need > limit) return false;
  if (need > plain.capacity()) {
    const uint64_t want = std::max<uint64_t>({need, uint64_t(plain.capacity()) * 2, 4096});
    plain.reserve(static_cast<size_t>(std::min(want, limit)));
  }
  return true;
}

const Decoder& fixed_lit_decoder() {
  static const Decoder d = *Decoder::make(FIXED_LIT_LENGTHS);
  return d;
}
const Decoder& fixed_dist_decoder() {
  static const Decoder d = *Decoder::make(FIXED_DIST_LENGTHS);
  return d;
}
const std::vector<Code>& fixed_lit_codes() {
  static const std::vector<Code> c = codes(FIXED_LIT_LENGTHS);
  return c;
}
const std::vector<Code>& fixed_dist_codes() {
  static const std::vector<Code> c = codes(FIXED_DIST_LENGTHS);
  return c;
}

// A symbol past the code's lengths has no code (it writes nothing); only
// blocks rebuilt from damaged data ask for one, and their output then fails
// the caller's comparison.
void put_symbol(BitOutput& out, std::span<const Code> c, size_t symbol) {
  if (symbol < c.size()) out.put(c[symbol].code, c[symbol].length);
}

}  // namespace

const std::array<uint8_t, 259> LEN_INDEX = make_len_index();
const std::array<uint8_t, 512> DIST_INDEX = make_dist_index();
const std::array<uint16_t, 29> LEN_BASE = kLenBase;
const std::array<uint8_t, 29> LEN_EXTRA = kLenExtra;
const std::array<uint16_t, 30> DIST_BASE = kDistBase;
const std::array<uint8_t, 30> DIST_EXTRA = kDistExtra;
const std::array<uint8_t, 19> CL_ORDER = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
const std::array<uint8_t, 288> FIXED_LIT_LENGTHS = make_fixed_lit();
const std::array<uint8_t, 32> FIXED_DIST_LENGTHS = make_fixed_dist();

const std::vector<Token>& tokens_of(const Block& b) {
  static const std::vector<Token> none;
  if (auto* f = std::get_if<Fixed>(&b.content)) return f->tokens;
  if (auto* d = std::get_if<Dynamic>(&b.content)) return d->tokens;
  return none;
}

namespace {

// Token storage: up to 16 MiB kept per thread (a stream has a vector a block).
using TokenSpare = Spare<Token, 4096, size_t{16} << 20>;

}  // namespace

std::vector<Token> take_tokens() { return TokenSpare::take(); }

void give_tokens(std::span<Block> blocks) {
  for (Block& b : blocks) {
    if (auto* f = std::get_if<Fixed>(&b.content)) TokenSpare::give(std::move(f->tokens));
    else if (auto* d = std::get_if<Dynamic>(&b.content)) TokenSpare::give(std::move(d->tokens));
  }
}

uint64_t plain_size(const Block& b) {
  if (auto* s = std::get_if<Stored>(&b.content)) return s->bytes.size();
  uint64_t n = 0;
  for (const Token& t : tokens_of(b)) n += t.is_match ? std::min<uint16_t>(t.length, 258) : 1;
  return n;
}

std::optional<Decoder> Decoder::make(std::span<const uint8_t> lengths) {
  Decoder d;
  for (uint8_t l : lengths) {
    if (l > 15) fatal("reflate: code length above 15");
    ++d.counts[l];
  }
  d.counts[0] = 0;
  int64_t left = 1;
  for (unsigned l = 1; l <= 15; ++l) {
    left = 2 * left - d.counts[l];
    if (left < 0) return std::nullopt;
  }
  std::array<uint16_t, 16> offs{};
  for (unsigned l = 1; l < 15; ++l) offs[l + 1] = offs[l] + d.counts[l];
  d.symbols.resize(offs[15] + d.counts[15]);
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s] != 0) d.symbols[offs[lengths[s]]++] = static_cast<uint16_t>(s);

  // The table: the canonical codes (consecutive within a length, in symbol
  // order, the first of each length twice the end of the previous one's),
  // reversed, each filling every pattern it starts.
  unsigned longest = 0;
  for (unsigned l = 1; l <= 15; ++l)
    if (d.counts[l] != 0) longest = l;
  d.table_bits = std::min(longest, MAX_TABLE_BITS);
  const uint32_t size = 1u << d.table_bits;
  std::array<uint32_t, 16> next{};
  for (unsigned l = 2; l <= 15; ++l) next[l] = (next[l - 1] + d.counts[l - 1]) * 2;
  for (size_t s = 0; s < lengths.size(); ++s) {
    const unsigned l = lengths[s];
    if (l == 0) continue;
    const uint32_t c = next[l]++;
    if (l > d.table_bits || s > 511) continue;  // an entry holds 9 bits of symbol
    uint32_t rev = 0;
    for (unsigned i = 0; i < l; ++i) rev |= ((c >> i) & 1) << (l - 1 - i);
    const uint16_t entry = static_cast<uint16_t>(l << 9 | s);
    for (uint32_t k = rev; k < size; k += 1u << l) d.table[k] = entry;
  }
  return d;
}

std::optional<uint16_t> Decoder::decode_canonical(BitInput& in) const {
  int32_t code = 0, first = 0, index = 0;
  for (unsigned l = 1; l <= 15; ++l) {
    const auto b = in.bits(1);
    if (!b) return std::nullopt;
    code |= static_cast<int32_t>(*b);
    const int32_t count = counts[l];
    if (code - first < count) return symbols[index + code - first];
    index += count;
    first = (first + count) * 2;
    code *= 2;
  }
  return std::nullopt;
}

std::vector<Code> codes(std::span<const uint8_t> lengths) {
  std::array<uint16_t, 16> count{};
  for (uint8_t l : lengths) {
    if (l > 15) fatal("reflate: code length above 15");
    ++count[l];
  }
  count[0] = 0;
  std::array<uint32_t, 16> next{};
  for (unsigned l = 2; l <= 15; ++l) next[l] = (next[l - 1] + count[l - 1]) * 2;
  std::vector<Code> out(lengths.size());
  for (size_t s = 0; s < lengths.size(); ++s) {
    const unsigned l = lengths[s];
    if (l == 0) continue;
    uint32_t c = next[l]++, rev = 0;
    for (unsigned i = 0; i < l; ++i, c >>= 1) rev = (rev << 1) | (c & 1);
    out[s] = Code{static_cast<uint16_t>(rev), static_cast<uint8_t>(l)};
  }
  return out;
}

namespace {

// A symbol by the canonical decoder (-1 for none) and the reader after it.
// The reader goes by value so that the caller's copy stays in registers.
struct Decoded {
  int symbol;
  BitInput in;
};
[[gnu::noinline]] Decoded canonical_symbol(const Decoder& d, BitInput in) {
  const auto s = d.decode_canonical(in);
  return {s ? *s : -1, in};
}

// A decoder's table as the readers hold it, in locals.
struct TableView {
  explicit TableView(const Decoder& d) : decoder(d), table(d.table.data()), bits(d.table_bits) {}
  const Decoder& decoder;
  const uint16_t* table;
  unsigned bits;
};

// A symbol, or -1 for none.
template <bool Table>
[[gnu::always_inline]] inline int decode_symbol(const TableView& d, BitInput& in) {
  if constexpr (Table) {
    const unsigned held = in.ensure(d.bits);
    const uint16_t e = d.table[in.peek() & ((1u << d.bits) - 1)];
    const unsigned length = e >> 9;
    if (length != 0 && length <= held) [[likely]] {
      in.skip(length);
      return e & 511;
    }
  }
  const Decoded r = canonical_symbol(d.decoder, in);
  in = r.in;
  return r.symbol;
}

template <bool Table>
std::optional<Header> read_header_with(BitInput& in) {
  const auto hlit = in.bits(5), hdist = in.bits(5), hclen = in.bits(4);
  if (!hlit || !hdist || !hclen) return std::nullopt;
  Header h;
  h.hlit = static_cast<uint16_t>(*hlit + 257);
  h.hdist = static_cast<uint8_t>(*hdist + 1);
  h.hclen = static_cast<uint8_t>(*hclen + 4);
  for (unsigned j = 0; j < h.hclen; ++j) {
    const auto l = in.bits(3);
    if (!l) return std::nullopt;
    h.cl_lengths[CL_ORDER[j]] = static_cast<uint8_t>(*l);
  }
  const auto cl = Decoder::make(h.cl_lengths);
  if (!cl) return std::nullopt;
  const size_t total = size_t{h.hlit} + h.hdist;
  std::vector<uint8_t> lengths;
  lengths.reserve(total + 138);
  while (lengths.size() < total) {
    const int code = decode_symbol<Table>(TableView(*cl), in);
    if (code < 0) return std::nullopt;
    const auto sym = static_cast<uint16_t>(code);
    if (sym < 16) {
      lengths.push_back(static_cast<uint8_t>(sym));
      h.runs.push_back({static_cast<uint8_t>(sym), 0});
      continue;
    }
    // The repeat copies the last length appended, a zero of a 17 or 18 run
    // included.
    const unsigned nbits = sym == 16 ? 2 : sym == 17 ? 3 : 7;
    if (sym == 16 && lengths.empty()) return std::nullopt;
    const auto x = in.bits(nbits);
    if (!x) return std::nullopt;
    const unsigned reps = (sym == 18 ? 11 : 3) + *x;
    const uint8_t value = sym == 16 ? lengths.back() : 0;
    lengths.insert(lengths.end(), reps, value);
    h.runs.push_back({static_cast<uint8_t>(sym), static_cast<uint8_t>(*x)});
  }
  if (lengths.size() > total || lengths[256] == 0) return std::nullopt;
  h.lit_lengths.assign(lengths.begin(), lengths.begin() + h.hlit);
  h.dist_lengths.assign(lengths.begin() + h.hlit, lengths.end());
  return h;
}

// Makes room for n more plain bytes after the first `size` of `plain`, whose
// other bytes are room already made: false when the plain data would pass
// the limit. Storage grows by grow_plain; the vector's size grows by chunks
// of zeros that the writes then fill.
[[gnu::noinline]] bool make_room(std::vector<uint8_t>& plain, size_t size, size_t n, uint64_t limit) {
  constexpr uint64_t chunk = 1 << 16;
  if (!grow_plain(plain, size, n, limit)) return false;
  const uint64_t need = uint64_t(size) + n;
  if (need > plain.size()) {
    const uint64_t to = std::max<uint64_t>(need, uint64_t(size) + chunk);
    plain.resize(static_cast<size_t>(std::min({to, uint64_t(plain.capacity()), limit})));
  }
  return true;
}

// The bytes of a match at p, distance at most the bytes before p. With
// `slack` (16 bytes of room after the match), copies 8 or 16 bytes at a time
// where the distance allows, writing up to 15 bytes past the match.
// Overlapping copies repeat.
[[gnu::always_inline]] inline void copy_match(uint8_t* p, size_t distance, unsigned length, bool slack) {
  const uint8_t* from = p - distance;
  if (slack && distance >= 16) {
    for (unsigned i = 0; i < length; i += 16) std::memcpy(p + i, from + i, 16);
  } else if (slack && distance >= 8) {
    for (unsigned i = 0; i < length; i += 8) std::memcpy(p + i, from + i, 8);
  } else if (distance >= length) {
    std::memcpy(p, from, length);
  } else if (distance == 1) {
    std::memset(p, from[0], length);
  } else {
    for (unsigned i = 0; i < length; ++i) p[i] = from[i];
  }
}

// Tokens are gathered as their bytes: 8 bytes are stored for each (the
// last 2 into the next one's place, which a batch has one more of), the
// bytes of Token on this little-endian machine.
static_assert(sizeof(Token) == 6 && offsetof(Token, literal) == 1 && offsetof(Token, length) == 2 &&
              offsetof(Token, distance) == 4 && std::is_trivially_copyable_v<Token>);
inline void store_literal(Token* at, uint8_t byte) {
  const uint64_t v = uint64_t{byte} << 8;
  std::memcpy(static_cast<void*>(at), &v, 8);
}
inline void store_match(Token* at, unsigned length, size_t distance) {
  const uint64_t v = 1 | uint64_t{length} << 16 | uint64_t{distance} << 32;
  std::memcpy(static_cast<void*>(at), &v, 8);
}

[[gnu::noinline]] void append_tokens(std::vector<Token>& tokens, const Token* t, size_t n) {
  if (n == 0) return;
  const size_t at = tokens.size();
  tokens.resize(at + n);
  std::memcpy(static_cast<void*>(tokens.data() + at), t, n * sizeof(Token));
}

// The loop keeps its state in locals that the compiler can hold in registers
// (a byte store could otherwise change any member it reads): a copy of the
// bit reader, the plain bytes' pointers, and tokens gathered in a local
// batch. `plain` is kept longer than the bytes written by the room made
// ahead, and cut back at the end. The tokens are weighed with the plain data
// as each batch is stored (see weight_of): a block of literals holds 6 bytes
// of tokens a plain byte, which a limit on the plain data alone would not
// stop.
template <bool Table>
std::optional<std::vector<Token>> read_tokens_with(BitInput& reader, const Decoder& lit_decoder,
                                                   const Decoder& dist_decoder, std::vector<uint8_t>& plain,
                                                   uint64_t limit, uint64_t blocks, uint64_t tokens_before,
                                                   ParseWeights w) {
  const uint64_t plain_limit = limit - std::min(limit, weight_of(0, blocks, 0, w));
  const auto past = [&](size_t plain_size, size_t tokens) {
    return weight_of(plain_size, blocks, tokens_before + tokens, w) > limit;
  };
  const TableView lit(lit_decoder), dist(dist_decoder);
  std::vector<Token> tokens = take_tokens();
  constexpr size_t batch_size = 512;
  Token batch[batch_size + 1];
  size_t batched = 0;
  BitInput in = reader;
  size_t size = plain.size(), end = plain.size();
  uint8_t* base = plain.data();
  bool ok = false;
  for (;;) {
    if (batched == batch_size) {
      append_tokens(tokens, batch, batched);
      batched = 0;
      if (past(size, tokens.size())) break;
    }
    const int s = decode_symbol<Table>(lit, in);
    if (s < 0) break;
    if (s < 256) {
      if (size == end) {
        if (!make_room(plain, size, 1, plain_limit)) break;
        base = plain.data();
        end = plain.size();
      }
      base[size++] = static_cast<uint8_t>(s);
      store_literal(batch + batched++, static_cast<uint8_t>(s));
      continue;
    }
    if (s == 256) {
      ok = true;
      break;
    }
    if (s > 285) break;
    const unsigned c = s - 257;
    const auto le = in.bits(LEN_EXTRA[c]);
    if (!le) break;
    unsigned length = LEN_BASE[c] + *le;
    const unsigned copy = length;
    if (c == 27 && length == 258) length = 259;
    const int dc = decode_symbol<Table>(dist, in);
    if (dc < 0 || dc >= 30) break;
    const auto de = in.bits(DIST_EXTRA[dc]);
    if (!de) break;
    const size_t distance = DIST_BASE[dc] + *de;
    if (distance > size) break;
    const bool slack = end - size >= copy + 16;
    if (!slack && end - size < copy) {
      if (!make_room(plain, size, copy, plain_limit)) break;
      base = plain.data();
      end = plain.size();
    }
    copy_match(base + size, distance, copy, slack);
    size += copy;
    store_match(batch + batched++, length, distance);
  }
  plain.resize(size);
  reader = in;
  if (!ok) return std::nullopt;
  append_tokens(tokens, batch, batched);
  if (past(size, tokens.size())) return std::nullopt;
  return tokens;
}

void note_held(uint64_t bytes) {
  uint64_t seen = test_hooks::MOST_PARSE_HELD.load(std::memory_order_relaxed);
  while (seen < bytes && !test_hooks::MOST_PARSE_HELD.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

template <bool Table>
std::optional<Parsed> parse_with(std::span<const uint8_t> stream, std::optional<uint64_t> plain_limit, ParseWeights w) {
  const uint64_t limit = plain_limit.value_or(UINT64_MAX);
  Parsed r;
  // Deflate data usually inflates to a few times its size: room for four
  // times (at most 64 MiB) spares most of the copies of a plain buffer grown
  // from nothing; pages of the room that are never written are never touched.
  const uint64_t guess = std::min<uint64_t>(std::max<uint64_t>(4096, 4 * uint64_t{stream.size()}), uint64_t{1} << 26);
  r.plain.reserve(static_cast<size_t>(std::min(limit, guess)));
  BitInput in(stream);
  uint64_t blocks = 0, tokens_read = 0;
  for (;;) {
    Block b;
    b.bit_position = in.position();
    const auto final_flag = in.bits(1);
    const auto type = in.bits(2);
    if (!final_flag || !type) return std::nullopt;
    b.is_final = *final_flag != 0;
    if (*type == 0) {
      in.align();
      const size_t at = in.byte_position();
      if (stream.size() - at < 4) return std::nullopt;
      const uint32_t len = stream[at] | (uint32_t{stream[at + 1]} << 8);
      const uint32_t nlen = stream[at + 2] | (uint32_t{stream[at + 3]} << 8);
      if ((len ^ nlen) != 0xFFFF || stream.size() - at - 4 < len) return std::nullopt;
      if (!grow_plain(r.plain, r.plain.size(), len, limit)) return std::nullopt;
      const auto raw = stream.subspan(at + 4, len);
      r.plain.insert(r.plain.end(), raw.begin(), raw.end());
      b.content = Stored{std::vector<uint8_t>(raw.begin(), raw.end())};
      in.seek_byte(at + 4 + len);
    } else if (*type == 1) {
      auto tokens = read_tokens_with<Table>(in, fixed_lit_decoder(), fixed_dist_decoder(), r.plain, limit, blocks, tokens_read, w);
      if (!tokens) return std::nullopt;
      b.content = Fixed{std::move(*tokens)};
    } else if (*type == 2) {
      auto h = read_header_with<Table>(in);
      if (!h) return std::nullopt;
      const auto lit = Decoder::make(h->lit_lengths);
      const auto dist = Decoder::make(h->dist_lengths);
      if (!lit || !dist) return std::nullopt;
      auto tokens = read_tokens_with<Table>(in, *lit, *dist, r.plain, limit, blocks, tokens_read, w);
      if (!tokens) return std::nullopt;
      b.content = Dynamic{std::move(*h), std::move(*tokens)};
    } else {
      return std::nullopt;
    }
    // Each block and token counts against the limit with the plain data
    // (see weight_of), so that a stream of many tiny blocks, or of literals
    // only, holds no more than one of few long matches.
    ++blocks;
    tokens_read += tokens_of(b).size();
    if (weight_of(r.plain.size(), blocks, tokens_read, w) > limit) return std::nullopt;
    r.blocks.push_back(std::move(b));
    if (r.blocks.back().is_final) {
      r.consumed = (in.position() + 7) / 8;
      r.weight = weight_of(r.plain.size(), blocks, tokens_read, w);
      if (plain_limit) note_held(r.plain.size() + sizeof(Token) * tokens_read);
      return r;
    }
  }
}

}  // namespace

std::optional<uint16_t> Decoder::decode(BitInput& in) const {
  const int s = decode_symbol<true>(TableView(*this), in);
  if (s < 0) return std::nullopt;
  return static_cast<uint16_t>(s);
}

std::optional<Header> read_header(BitInput& in) { return read_header_with<true>(in); }

std::optional<std::vector<Token>> read_tokens(BitInput& in, const Decoder& lit, const Decoder& dist,
                                              std::vector<uint8_t>& plain, uint64_t plain_limit, uint64_t blocks,
                                              uint64_t tokens, ParseWeights w) {
  return read_tokens_with<true>(in, lit, dist, plain, plain_limit, blocks, tokens, w);
}

std::optional<Parsed> parse(std::span<const uint8_t> stream, std::optional<uint64_t> plain_limit, ParseWeights w) {
  return parse_with<true>(stream, plain_limit, w);
}

std::optional<Parsed> parse_canonical(std::span<const uint8_t> stream, std::optional<uint64_t> plain_limit,
                                      ParseWeights w) {
  return parse_with<false>(stream, plain_limit, w);
}

void write_header(BitOutput& out, const Header& h) {
  out.put(h.hlit - 257u, 5);
  out.put(h.hdist - 1u, 5);
  out.put(h.hclen - 4u, 4);
  for (unsigned j = 0; j < h.hclen; ++j) out.put(h.cl_lengths[CL_ORDER[j]], 3);
  const auto cl = codes(h.cl_lengths);
  for (const CodeRun& r : h.runs) {
    put_symbol(out, cl, r.symbol);
    if (r.symbol == 16) out.put(r.extra, 2);
    else if (r.symbol == 17) out.put(r.extra, 3);
    else if (r.symbol == 18) out.put(r.extra, 7);
  }
}

void write_tokens(BitOutput& out, std::span<const Token> tokens, std::span<const Code> lit,
                  std::span<const Code> dist) {
  // A symbol past a code's lengths has no code and writes nothing (see
  // put_symbol). A match's symbol and extra bits go out as one field each
  // for its length and its distance.
  const auto code_of = [](std::span<const Code> c, size_t symbol) {
    if (symbol >= c.size()) return uint32_t{0};
    return (uint32_t{c[symbol].code} & ((uint32_t{1} << c[symbol].length) - 1)) | uint32_t{c[symbol].length} << 16;
  };
  const auto low = [](uint32_t v, uint32_t bits) { return v & ((uint32_t{1} << bits) - 1); };
  for (const Token& t : tokens) {
    if (!t.is_match) {
      put_symbol(out, lit, t.literal);
      continue;
    }
    if (t.length > 259 || t.length < 3 || t.distance > 32768 || t.distance == 0)
      fatal("reflate: token outside deflate's range");
    uint32_t symbol = 284, extra = 31, extra_bits = 5;
    if (t.length != 259) {
      const unsigned i = LEN_INDEX[t.length];
      symbol = 257 + i;
      extra = t.length - LEN_BASE[i];
      extra_bits = LEN_EXTRA[i];
    }
    const uint32_t lc = code_of(lit, symbol), lc_bits = lc >> 16;
    out.put((lc & 0xFFFF) | low(extra, extra_bits) << lc_bits, lc_bits + extra_bits);
    const unsigned c = distance_code(t.distance);
    const uint32_t dc = code_of(dist, c), dc_bits = dc >> 16;
    out.put((dc & 0xFFFF) | low(t.distance - DIST_BASE[c], DIST_EXTRA[c]) << dc_bits, dc_bits + DIST_EXTRA[c]);
  }
  put_symbol(out, lit, 256);
}

void write_block(BitOutput& out, const Block& b) {
  out.put(b.is_final ? 1 : 0, 1);
  if (auto* s = std::get_if<Stored>(&b.content)) {
    out.put(0, 2);
    out.align();
    const uint32_t len = static_cast<uint32_t>(s->bytes.size()) & 0xFFFF;
    out.put(len | ((len ^ 0xFFFF) << 16), 32);
    out.put_byte_run(s->bytes);
  } else if (auto* f = std::get_if<Fixed>(&b.content)) {
    out.put(1, 2);
    write_tokens(out, f->tokens, fixed_lit_codes(), fixed_dist_codes());
  } else {
    const auto& d = std::get<Dynamic>(b.content);
    out.put(2, 2);
    write_header(out, d.header);
    write_tokens(out, d.tokens, codes(d.header.lit_lengths), codes(d.header.dist_lengths));
  }
}

}  // namespace vorl::reflate
