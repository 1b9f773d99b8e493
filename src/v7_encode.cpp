#include "v7_encode.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <immintrin.h>

#include "bits.h"
#include "error.h"
#include "histogram.h"
#include "record/varint.h"
#include "tans_cost.h"
#include "v7_format.h"

namespace vorl::v7_encode {

using fixlog::tans_cost_q16::COST;

void EncScratch::reserve_for(size_t n) {
  size_t more = n / 4 + 2;
  ll_codes.reserve(ll_codes.size() + more);
  ml_codes.reserve(ml_codes.size() + more);
  of_codes.reserve(of_codes.size() + more);
  extras.reserve(extras.size() + more);
}

CodeCursor EncScratch::open(size_t room) {
  const size_t n = ll_codes.size();
  ll_codes.resize(n + room);
  ml_codes.resize(n + room);
  of_codes.resize(n + room);
  extras.resize(n + room);
  return {ll_codes.data() + n, ml_codes.data() + n, of_codes.data() + n, extras.data() + n};
}

void EncScratch::close(const CodeCursor& c) {
  const size_t n = size_t(c.ll - ll_codes.data()) + c.n;
  if (n > ll_codes.size()) fatal("code cursor past its room");
  ll_codes.resize(n);
  ml_codes.resize(n);
  of_codes.resize(n);
  extras.resize(n);
}

const std::array<tans::EncodeTable, 3>& Tables::seq_enc() {
  if (!enc) {
    if (!has_counts()) fatal("kept tANS counts are missing");
    auto t = std::make_shared<std::array<tans::EncodeTable, 3>>();
    const std::vector<uint16_t>* counts[3] = {ll_counts.get(), ml_counts.get(), of_counts.get()};
    for (int k = 0; k < 3; ++k)
      if (!(*t)[k].fill(*counts[k])) fatal("normalized counts sum to L");
    enc = std::move(t);
  }
  return *enc;
}

std::array<uint32_t, 64> hist8(std::span<const uint8_t> symbols) {
  const std::array<uint32_t, 256> all = histogram::byte_counts_skewed(symbols.data(), symbols.size());
  uint32_t above = 0;  // one test for all, so the loop has no exit
  for (int v = 64; v < 256; ++v) above |= all[v];
  if (above) fatal("code above the tANS alphabet");
  std::array<uint32_t, 64> h;
  std::copy_n(all.begin(), 64, h.begin());
  return h;
}

namespace {

// Nibbles of a length table whose non-zero lengths are where v is non-zero.
template <class T>
size_t table_nibbles(const std::array<T, 256>& v) {
  size_t nib = 0;
  for (size_t s = 0; s < 256;) {
    if (v[s] != 0) {
      ++nib;
      ++s;
      continue;
    }
    size_t run = 0;
    while (s < 256 && v[s] == 0) ++run, ++s;
    nib += 2 * ((run + 15) / 16);
  }
  return nib;
}

}  // namespace

size_t length_table_nibbles(const huffman::Lengths& lengths) { return table_nibbles(lengths); }

namespace {

constexpr uint64_t BYTE_Q = uint64_t(1) << 19;  // one byte in 1/65536 bit

std::array<uint32_t, 256> byte_counts(std::span<const uint8_t> data) {
  return histogram::byte_counts(data.data(), data.size());
}

huffman::Lengths fresh_lengths(const std::array<uint32_t, 256>& counts) {
  huffman::Lengths lens{};
  int present = 0, last = 0;
  for (int v = 0; v < 256; ++v)
    if (counts[v]) ++present, last = v;
  if (present == 1) {
    lens[last] = 1;
  } else if (present >= 2) {
    huffman::Frequencies f{};
    for (int v = 0; v < 256; ++v) f[v] = counts[v];
    lens = huffman::build_lengths(f);
  }
  return lens;
}

uint64_t weighted_bits(const std::array<uint32_t, 256>& counts, const huffman::Lengths& lens) {
  uint64_t bits = 0;
  for (int v = 0; v < 256; ++v) bits += uint64_t(counts[v]) * lens[v];
  return bits;
}

// Cost of a stream with histogram h under counts c: sum of h[s] x COST[c[s]].
uint64_t stream_cost(const std::array<uint32_t, 64>& h, const std::vector<uint16_t>& c, uint32_t alphabet,
                     const char* uncovered) {
  uint64_t cost = 0;
  for (uint32_t s = 0; s < alphabet; ++s) {
    if (h[s] == 0) continue;
    if (c[s] == 0) fatal(uncovered);
    cost += uint64_t(h[s]) * COST[c[s]];
  }
  return cost;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

// True when fresh Huffman lengths could not bring the literals' size
// estimate below n, so that they would be stored raw whatever the lengths
// come out as: the coded bits of any prefix code are at least n times the
// order-0 entropy (Kraft), and the estimate adds the length table, floor(n /
// 50) and the sub-stream overhead to a floor of those bits over 8. Fresh
// lengths are non-zero exactly for the byte values that occur, so the
// table's size is known from the counts. The entropy bound is taken a little
// low (1e-9 relative, far beyond the rounding of any order of summation) so
// that rounding can only make the test say no, in which case the lengths are
// built and the exact estimate decides.
//
// The entropy is first bounded from below by n x log2(n / the largest
// count), one logarithm, which already decides noise; only when that bound
// is not enough is the entropy summed.
bool literals_surely_raw(const std::array<uint32_t, 256>& counts, size_t n) {
  const uint64_t rest = (table_nibbles(counts) + 1) / 2 + n / 50 + SUBSTREAM_OVERHEAD[mode_of(n)];
  auto raw_with = [&](double bits) {
    const double low = bits * (1 - 1e-9) - 1;
    return low > 0 && uint64_t(low / 8) + rest >= n;
  };
  uint32_t most = 0;
  for (uint32_t c : counts) most = std::max(most, c);
  if (most == 0) return false;
  return raw_with(double(n) * std::log2(double(n) / double(most))) ||
         raw_with(histogram::order0_bits_reordered(counts, n));
}

namespace {

// How the literal section is coded, decided from the literals' byte counts
// before anything is written.
struct LiteralPlan {
  enum Kind { RAW, KEPT, FRESH } kind = RAW;
  huffman::Lengths lens{};
  uint64_t bits = 0;  // sum of count x length (Huffman kinds)
};

LiteralPlan plan_literals(size_t n, const std::array<uint32_t, 256>& counts, const Tables& tables) {
  LiteralPlan plan;
  bool covers = tables.lit_kept;
  if (covers)
    for (int v = 0; v < 256; ++v)
      if (counts[v] && tables.lit_lens[v] == 0) {
        covers = false;
        break;
      }

  if (!covers && n >= 64 && literals_surely_raw(counts, n)) return plan;

  bool kept;
  if (n < 4096 && covers) {
    plan.lens = tables.lit_lens;
    kept = true;
  } else {
    huffman::Lengths fresh = fresh_lengths(counts);
    if (covers) {
      uint64_t kept_bits = weighted_bits(counts, tables.lit_lens);
      uint64_t fresh_bits = weighted_bits(counts, fresh) + 8 * ((length_table_nibbles(fresh) + 1) / 2);
      kept = kept_bits <= fresh_bits;
      plan.lens = kept ? tables.lit_lens : fresh;
    } else {
      plan.lens = fresh;
      kept = false;
    }
  }

  bool raw = kept ? n < 8 : n < 64;
  if (!raw) {
    plan.bits = weighted_bits(counts, plan.lens);
    uint64_t estimate = plan.bits / 8 + (kept ? 0 : (length_table_nibbles(plan.lens) + 1) / 2) + n / 50 +
                        SUBSTREAM_OVERHEAD[mode_of(n)];
    raw = estimate >= n;
  }
  if (!raw) plan.kind = kept ? LiteralPlan::KEPT : LiteralPlan::FRESH;
  return plan;
}

// The literal section's size in bytes, as its sub-header field: exact for raw
// literals and single-stream Huffman; with eight sub-streams a value within a
// few bytes of the size (each sub-stream rounds up to whole bytes, and the
// size table is taken as seven entries of the mean size), so that its LEB128
// length is the exact size's but near a step of 128.
size_t literal_size_guess(size_t n, const LiteralPlan& plan) {
  if (plan.kind == LiteralPlan::RAW) return n;
  size_t size = size_t((plan.bits + 7) / 8);
  if (plan.kind == LiteralPlan::FRESH) size += (length_table_nibbles(plan.lens) + 1) / 2;
  if (mode_of(n) == 1) size += 4 + 7 * varint_len(plan.bits / 64);
  return size;
}

// Writes the literal section as planned and keeps the literal table by the
// stage's rules; returns (modes bit 0, reuse bit 0).
std::pair<bool, bool> write_literals(std::span<const uint8_t> literals, const LiteralPlan& plan, Tables& tables,
                                     std::vector<uint8_t>& out) {
  const size_t n = literals.size();
  if (plan.kind == LiteralPlan::RAW) {
    append(out, literals);
    return {false, false};
  }
  if (plan.kind == LiteralPlan::KEPT) {
    if (!tables.lit_codes)
      tables.lit_codes = std::make_shared<const huff8::Codes>(huff8::Codes::from_lengths(plan.lens));
    huff8::encode_covered_with(literals, *tables.lit_codes, mode_of(n), out, plan.bits);
    return {true, true};
  }
  huffman::pack_lengths_v8(plan.lens, out);
  auto codes = std::make_shared<const huff8::Codes>(huff8::Codes::from_lengths(plan.lens));
  huff8::encode_covered_with(literals, *codes, mode_of(n), out, plan.bits);
  tables.lit_kept = true;
  tables.lit_lens = plan.lens;
  tables.lit_codes = std::move(codes);
  return {true, false};
}

}  // namespace

// Extras section: the low (word >> 57) bits of every word, LSB first, in one
// stream or in eight interleaved ones behind a LEB128 size table. The stream
// sizes are summed from the words first, so the table goes straight in front
// of the streams. A word holds at most 57 bits and fewer than 8 bits are ever
// pending, so each word is added to the pending bits and stored as one 8-byte
// word without a test (a store may reach 8 bytes past the stream's end, into
// the next stream's room, which that stream then overwrites).
void extras_section(std::span<const uint64_t> words, std::vector<uint8_t>& out) {
  const size_t n = words.size();
  const size_t streams = mode_of(n) == 2 ? 1 : bits::STREAMS;
  const uint64_t* w = words.data();
  uint64_t nbits[bits::STREAMS] = {};
  if (streams == 1) {
    for (size_t i = 0; i < n; ++i) nbits[0] += w[i] >> 57;
  } else {
    size_t i = 0;
    for (; i + bits::STREAMS <= n; i += bits::STREAMS)
      for (size_t j = 0; j < bits::STREAMS; ++j) nbits[j] += w[i + j] >> 57;
    for (; i < n; ++i) nbits[i & (bits::STREAMS - 1)] += w[i] >> 57;
  }
  size_t sizes[bits::STREAMS];
  size_t total = 0;
  for (size_t j = 0; j < streams; ++j) total += sizes[j] = size_t((nbits[j] + 7) / 8);
  if (streams != 1)
    for (size_t j = 0; j + 1 < streams; ++j) record::put_varint(out, sizes[j]);

  const size_t at = out.size();
  out.resize(at + total + 8);
  size_t pos = at;
  for (size_t j = 0; j < streams; ++j) {
    bits::Sink sink{out.data(), pos};
    for (size_t i = j; i < n; i += streams) sink.put(_bzhi_u64(w[i], 57), unsigned(w[i] >> 57));
    const size_t end = sink.finish();
    if (end - pos != sizes[j]) fatal("extras: stream size");
    pos = end;
  }
  out.resize(pos);
}

size_t encode_block_coded(std::span<const uint8_t> literals, uint32_t dict_id, Tables& tables, EncScratch& scratch,
                          bool compact, std::vector<uint8_t>& out, size_t unwritten_from) {
  return encode_block_counted(literals, byte_counts(literals), dict_id, tables, scratch, compact, out,
                              unwritten_from);
}

size_t encode_block_counted(std::span<const uint8_t> literals, const std::array<uint32_t, 256>& counts,
                            uint32_t dict_id, Tables& tables, EncScratch& scratch, bool compact,
                            std::vector<uint8_t>& out, size_t unwritten_from) {
  if (!compact) fatal("the full sub-header form is not written");
  const size_t start = out.size();
  std::array<size_t, 5> sizes{};
  uint8_t modes = 0, reuse = 0;

  // The literals' coding is decided first; the section is written last, once
  // the sub-header in front of it is known.
  scratch.literal_counts = counts;
  const LiteralPlan lit = plan_literals(literals.size(), scratch.literal_counts, tables);

  // The three code streams and the extras go to the scratch's side buffer.
  std::vector<uint8_t>& tail = scratch.tail;
  tail.clear();
  const size_t n = scratch.ll_codes.size();
  if (scratch.ml_codes.size() != n || scratch.of_codes.size() != n || scratch.extras.size() != n)
    fatal("code streams of different lengths");
  const std::span<const uint8_t> streams[3] = {scratch.ll_codes, scratch.ml_codes, scratch.of_codes};
  const uint32_t alphabets[3] = {LL_ALPHABET, ML_ALPHABET, OF_ALPHABET};
  std::array<uint32_t, 64> h[3];
  for (int k = 0; k < 3; ++k) {
    h[k] = hist8(streams[k]);
    // Pricing covers the symbols below the alphabet size; none may lie above
    // it, since the coders below trust the pricing's check.
    uint32_t above = 0;
    for (uint32_t s = alphabets[k]; s < 64; ++s) above |= h[k][s];
    if (above) fatal("table covers the data");
  }

  std::array<std::vector<uint16_t>, 3> fresh;
  bool have_fresh = false;
  auto make_fresh = [&] {
    if (have_fresh) return;
    for (int k = 0; k < 3; ++k) fresh[k] = tans::normalize(h[k], alphabets[k]);
    have_fresh = true;
  };
  const std::vector<uint16_t>* kept_counts[3] = {tables.ll_counts.get(), tables.ml_counts.get(),
                                                 tables.of_counts.get()};
  bool usable = tables.has_counts();
  for (int k = 0; usable && k < 3; ++k)
    for (uint32_t s = 0; s < alphabets[k]; ++s)
      if (h[k][s] && (*kept_counts[k])[s] == 0) {
        usable = false;
        break;
      }

  bool kept_pass;
  if (!usable) {
    kept_pass = false;
  } else if (n < 512) {
    kept_pass = true;
  } else {
    make_fresh();
    uint64_t kept_total = 0, fresh_total = 0;
    for (int k = 0; k < 3; ++k) {
      kept_total += stream_cost(h[k], *kept_counts[k], alphabets[k], "table covers the data");
      fresh_total += stream_cost(h[k], fresh[k], alphabets[k], "fresh table covers the data") +
                     uint64_t(v7_format::tans_table_size(fresh[k])) * BYTE_Q;
    }
    kept_pass = kept_total <= fresh_total;
  }

  const uint32_t mode = mode_of(n);
  auto run_pass = [&](bool kept) -> bool {  // false when a kept pass left a stream raw
    bool all_tans = true;
    // The fresh pass builds its tables in place in the value they are kept in.
    std::shared_ptr<std::array<tans::EncodeTable, 3>> built;
    for (int k = 0; k < 3; ++k) {
      const std::vector<uint16_t>& c = kept ? *kept_counts[k] : fresh[k];
      const size_t table_size = kept ? 0 : v7_format::tans_table_size(c);
      const uint64_t estimate = stream_cost(h[k], c, alphabets[k], "table covers the data") / BYTE_Q + table_size +
                                n / 50 + SUBSTREAM_OVERHEAD[mode];
      const size_t section_at = tail.size();
      if (estimate >= n) {
        if (kept) return false;
        append(tail, streams[k]);
        all_tans = false;
      } else if (kept) {
        tans::encode8_covered_into(streams[k], tables.seq_enc()[k], scratch.work, mode, tail);
        modes |= uint8_t(v7_format::MODE_LL_TANS << k);
      } else {
        v7_format::write_tans_table(c, tail);
        if (!built) built = std::make_shared<std::array<tans::EncodeTable, 3>>();
        if (!(*built)[k].fill(c)) fatal("normalized counts sum to L");
        tans::encode8_covered_into(streams[k], (*built)[k], scratch.work, mode, tail);
        modes |= uint8_t(v7_format::MODE_LL_TANS << k);
      }
      sizes[1 + k] = tail.size() - section_at;
    }
    if (kept) {
      reuse |= v7_format::REUSE_TANS;
    } else if (all_tans) {
      tables.ll_counts = std::make_shared<const std::vector<uint16_t>>(fresh[0]);
      tables.ml_counts = std::make_shared<const std::vector<uint16_t>>(fresh[1]);
      tables.of_counts = std::make_shared<const std::vector<uint16_t>>(fresh[2]);
      tables.enc = std::move(built);
    } else {
      tables.ll_counts.reset();
      tables.ml_counts.reset();
      tables.of_counts.reset();
      tables.enc.reset();
    }
    return true;
  };
  if (!kept_pass || !run_pass(true)) {
    tail.clear();
    modes = 0;
    make_fresh();
    run_pass(false);
  }

  const size_t tail_codes = tail.size();
  extras_section(scratch.extras, tail);
  sizes[4] = tail.size() - tail_codes;

  // Room for the sub-header: its fields but the literal size are known now.
  const size_t head_guess = 1 + (dict_id != 0 ? 4 : 0) + varint_len(literal_size_guess(literals.size(), lit)) +
                            varint_len(sizes[1]) + varint_len(sizes[2]) + varint_len(sizes[3]);
  // Raw literals: the payload's size is known without writing it.
  if (lit.kind == LiteralPlan::RAW && head_guess + literals.size() + tail.size() >= unwritten_from)
    return head_guess + literals.size() + tail.size();

  out.resize(start + head_guess);
  auto [lit_huffman, lit_reused] = write_literals(literals, lit, tables, out);
  if (lit_huffman) modes |= v7_format::MODE_LIT_HUFFMAN;
  if (lit_reused) reuse |= v7_format::REUSE_LIT;
  sizes[0] = out.size() - (start + head_guess);
  append(out, tail);

  v7_format::SubHeader sub;
  sub.dict_id = dict_id;
  for (int i = 0; i < 5; ++i) sub.section_sizes[i] = static_cast<uint32_t>(sizes[i]);
  sub.modes = modes;
  sub.reuse = reuse;
  std::vector<uint8_t>& head = scratch.head;
  head.clear();
  sub.write_compact(head);
  if (head.size() > 17) fatal("sub-header longer than its room");
  if (head.size() != head_guess) {
    // The guessed literal size had another LEB128 length: move the sections.
    const size_t body = out.size() - (start + head_guess);
    if (head.size() > head_guess) out.resize(out.size() + head.size() - head_guess);
    std::memmove(out.data() + start + head.size(), out.data() + start + head_guess, body);
    out.resize(start + head.size() + body);
  }
  std::memcpy(out.data() + start, head.data(), head.size());
  return out.size() - start;
}

size_t encode_literals_only(std::span<const uint8_t> raw, const std::array<uint32_t, 256>& counts, uint32_t dict_id,
                            Tables& tables, EncScratch& scratch, bool compact, std::vector<uint8_t>& out,
                            size_t unwritten_from) {
  scratch.clear();
  Repeats reps = FIRST_REPEATS;
  if (raw.size() > UINT32_MAX || code_sequence(uint32_t(raw.size()), 0, 0, reps, scratch) > MAX_EXTRA_BITS)
    fatal("sequence length beyond the block bound");
  return encode_block_counted(raw, counts, dict_id, tables, scratch, compact, out, unwritten_from);
}

size_t encode_block_with(std::span<const Sequence> sequences, std::span<const uint8_t> literals, uint32_t dict_id,
                         Tables& tables, EncScratch& scratch, bool compact, std::vector<uint8_t>& out,
                         size_t unwritten_from) {
  scratch.clear();
  const size_t n = sequences.size();
  scratch.ll_codes.reserve(n);
  scratch.ml_codes.reserve(n);
  scratch.of_codes.reserve(n);
  scratch.extras.reserve(n);
  Repeats reps = FIRST_REPEATS;
  uint32_t widest = 0;
  for (const Sequence& s : sequences)
    widest = std::max(widest, code_sequence(s.lit_len, s.match_len, s.offset, reps, scratch));
  if (widest > MAX_EXTRA_BITS) fatal("sequence length beyond the block bound");
  return encode_block_coded(literals, dict_id, tables, scratch, compact, out, unwritten_from);
}

}  // namespace vorl::v7_encode
