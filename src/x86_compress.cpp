// The default level: blocks of 262144 bytes, each scanned by the chained hash
// finder (a two-slot bucket per hash of the next 6 bytes, most recent use in
// slot 0) and stored as normal tokens, dense tokens (on retry) or raw.
#include "x86_compress.h"

#include <immintrin.h>

#include "bits.h"
#include "block.h"
#include "finder.h"
#include "format.h"
#include "le.h"

namespace vorl::x86_compress {

namespace {


// Bucket of a position: a 64-bit product of the key and the bytes after it.
template <class Kind>
inline uint32_t bucket_index(const uint8_t* p) {
  uint64_t h = uint64_t(load_le32(p) ^ 0x243F6A88u) * uint64_t(Kind::hash_extra(p) ^ 0x85A308D3u);
  return static_cast<uint32_t>(((h >> 36) ^ (h >> 4)) & 0xFFFF);
}

// The rate value v follows the recent match lengths (v drifts towards J * 2^21
// after every match) and decays on every miss; once it is low the scan skips
// ahead, faster the lower it gets, so incompressible data is crossed quickly.
constexpr int64_t RATE_START = 0x0C800000;  // 200 * 2^20

// The chained finder over one block. VERIFIED: bytes a candidate agrees on
// before extension; MIN_KEEP: shortest match kept (after forward extension);
// MARGIN: positions at or past e - MARGIN are not examined.
// Kind supplies hash_extra (what the hash reads after the key) and verify.
template <class Kind, uint32_t VERIFIED, uint32_t TOKEN_MIN, uint32_t MIN_KEEP, size_t MARGIN>
inline void chained(std::span<const uint8_t> input, size_t b, size_t len, ChainTable& table, Sections& sections) {
  const uint8_t* in = input.data();
  const size_t e = b + len;
  const size_t scan_end = std::max(b, e >= MARGIN ? e - MARGIN : 0);
  const uint64_t window = finder::window_size();
  Emitter emit(sections, in + input.size());
  int64_t v = RATE_START;
  size_t w = 0;
  size_t anchor = b;
  size_t i = b;
  // The bucket index of position `ahead` (i + 1 of the step before), worked
  // out to prefetch its bucket; used again when the scan does go on at i + 1.
  size_t ahead = SIZE_MAX;
  uint32_t ahead_index = 0;
  while (i < scan_end) {
    const uint8_t* cur = in + i;
    uint32_t key = load_le32(cur);
    Slot* bucket = table.bucket(i == ahead ? ahead_index : bucket_index<Kind>(cur));
    // The next position is usually i + 1: start loading its bucket now.
    ahead = i + 1;
    ahead_index = bucket_index<Kind>(cur + 1);
    _mm_prefetch(reinterpret_cast<const char*>(table.bucket(ahead_index)), _MM_HINT_T0);
    Slot* hit = nullptr;
    if (bucket[0].key == key && Kind::verify(in + bucket[0].pos, cur)) {
      hit = &bucket[0];
    } else if (bucket[1].key == key && Kind::verify(in + bucket[1].pos, cur)) {
      hit = &bucket[1];
    }
    if (!hit) {
      bucket[1] = Slot{key, static_cast<uint32_t>(i)};
      v -= v >> 11;
      if (v <= 0x31FFFF && i != anchor) {
        size_t next;
        if (v > 0x207FFF) {
          next = i + 2 + w;
        } else if (v > 0x18FFFF) {
          next = i + 3 + w;
        } else {
          next = i + 103 - size_t(v >> 14) + w;
        }
        w = i & 1;
        i = next;
      } else {
        ++i;
      }
      continue;
    }
    const size_t src = hit->pos;
    // Wrapping distance: a slot holding a later position (left by the first
    // pass of a dense retry) looks farther away than any window.
    const uint64_t d = uint64_t(i) - uint64_t(src);
    if (d < 8) {
      ++i;
      continue;
    }
    if (d >= window) {
      (bucket[0].key == key ? bucket[0] : bucket[1]).pos = static_cast<uint32_t>(i);
      ++i;
      continue;
    }
    // A match never overlaps its own output and never passes the block end.
    const size_t limit = std::min<size_t>(std::min<uint64_t>(d, 530), e - i);
    if (d > 273) {
      if (bucket[0].key != key) {
        bucket[1] = bucket[0];
        bucket[0].key = key;
      }
      bucket[0].pos = static_cast<uint32_t>(i);
    }
    size_t j = extend_forward(cur, in + src, VERIFIED, limit);
    if constexpr (MIN_KEEP > VERIFIED) {
      if (j < MIN_KEEP) {
        ++i;
        continue;
      }
    }
    const size_t k = extend_backward(in, i, src, std::min<size_t>({16, i - anchor, src, limit - j}));
    i -= k;
    j += k;
    emit.template sequence<TOKEN_MIN>(in + anchor, i - anchor, static_cast<uint32_t>(j), static_cast<uint32_t>(d));
    i += j;
    anchor = i;
    v += (int64_t(j) * (int64_t(1) << 21) - v) >> 10;
  }
  emit.template sequence<TOKEN_MIN>(in + anchor, e - anchor, 0, 0);
}

// The turbo variant: Lzav hash, candidates verified on 8 bytes.
struct Turbo {
  static uint32_t hash_extra(const uint8_t* p) { return finder::Lzav::hash_extra(p); }
  static bool verify(const uint8_t* cand, const uint8_t* cur) { return load_le32(cand + 4) == load_le32(cur + 4); }
};

}  // namespace

void ChainTable::reset(std::span<const uint8_t> input) {
  Slot init{input.size() >= 4 ? load_le32(input.data()) : 0u, 0};
  uint64_t word;
  std::memcpy(&word, &init, 8);
  auto* p = reinterpret_cast<uint64_t*>(slots_.get());
  // Slot is two u32s, so a broadcast of its 8 bytes fills the table.
  static_assert(sizeof(Slot) == 8);
  std::fill(p, p + 2 * BUCKETS, word);
}

void Sections::prepare(size_t block_len) {
  if (room_ < block_len || !tokens_) {
    tokens_ = std::make_unique_for_overwrite<uint8_t[]>(block_len + 64);
    extras_ = std::make_unique_for_overwrite<uint8_t[]>(block_len + 64);
    literals_ = std::make_unique_for_overwrite<uint8_t[]>(block_len + 64);
    offsets_ = std::make_unique_for_overwrite<uint8_t[]>(2 * block_len + 64);
    room_ = block_len;
  }
  n_tokens = n_offsets = n_extras = n_literals = 0;
}

template <class K>
void compress_chained_avx2(std::span<const uint8_t> input, size_t start, size_t len, ChainTable& table,
                           Sections& sections) {
  constexpr uint32_t MIN = std::is_same_v<K, finder::Dense> ? format::MIN_DENSE : format::MIN_NORMAL;
  chained<K, K::VERIFIED, MIN, 0, 11>(input, start, len, table, sections);
}

template void compress_chained_avx2<finder::Lzav>(std::span<const uint8_t>, size_t, size_t, ChainTable&, Sections&);
template void compress_chained_avx2<finder::Dense>(std::span<const uint8_t>, size_t, size_t, ChainTable&, Sections&);

void compress_chained_turbo(std::span<const uint8_t> input, size_t start, size_t len, ChainTable& table,
                            Sections& sections) {
  chained<Turbo, 8, format::MIN_TURBO, 10, 13>(input, start, len, table, sections);
}

}  // namespace vorl::x86_compress

namespace vorl {

void compress_into(std::span<const uint8_t> input, std::vector<uint8_t>& out) {
  using namespace x86_compress;
  if (input.empty()) return;
  ScratchLease scratch;
  ChainTable& table = scratch->chain;
  table.reset(input);
  Sections& s = scratch->sections;
  for (size_t pos = 0; pos < input.size(); pos += MAX_BLOCK_SIZE) {
    const size_t n = std::min<size_t>(MAX_BLOCK_SIZE, input.size() - pos);
    const size_t m = n - n / 25;  // a block must stay below this to save 4%
    s.prepare(n);
    compress_chained_avx2<finder::Lzav>(input, pos, n, table, s);
    uint16_t kind = 0;
    if (s.total() >= m) {
      if (finder::dense_enabled()) {
        s.prepare(n);
        compress_chained_avx2<finder::Dense>(input, pos, n, table, s);
        kind = s.total() < m ? BLOCK_DENSE : BLOCK_RAW;
      } else if (s.total() >= n) {
        kind = BLOCK_RAW;
      }
    }
    write_block(input.subspan(pos, n), kind, pos == 0 ? BLOCK_UNIT_START : 0, s.tokens(), s.offsets(), s.extras(),
                s.literals(), out);
  }
}

}  // namespace vorl
