/*
 * Keeps 16-bit chain tables usable over a long stream by sliding them down before positions
 * outgrow them. Ahead of an insertion, prepare turns the absolute position into a relative one
 * and, when a reshift is due, moves the tables and their shared base together, so that stored
 * entries and new positions stay comparable.
 */
#include "trevane/hash_chain.h"

#include <immintrin.h>


#include "error.h"

namespace vorl::trevane {

std::unique_ptr<HashTable> HashTable::make() {
  // Value-initialised (zeroed); operator new honours the 64-byte alignment.
  return std::make_unique<HashTable>();
}

namespace {
constexpr uint32_t LINKS_KEPT = 65536 - RESHIFT_AMOUNT;  // 33280 slots slide down
}

void HashTable::reshift_scalar() {
  for (uint32_t i = 0; i < 65536; ++i) heads[i] = heads[i] >= RESHIFT_AMOUNT ? heads[i] - RESHIFT_AMOUNT : 0;
  for (uint32_t i = 0; i < LINKS_KEPT; ++i) {
    const uint16_t v = links[i + RESHIFT_AMOUNT];
    links[i] = v >= RESHIFT_AMOUNT ? v - RESHIFT_AMOUNT : 0;
  }
}

void HashTable::reshift() {
  const __m256i amount = _mm256_set1_epi16(static_cast<short>(RESHIFT_AMOUNT));
  for (uint32_t i = 0; i < 65536; i += 16) {
    __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(heads + i));
    _mm256_store_si256(reinterpret_cast<__m256i*>(heads + i), _mm256_subs_epu16(v, amount));
  }
  // Sources lie 32256 slots above their targets, so going up never reads a
  // slot already overwritten. 33280 is a multiple of 16.
  for (uint32_t i = 0; i < LINKS_KEPT; i += 16) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(links + i + RESHIFT_AMOUNT));
    _mm256_store_si256(reinterpret_cast<__m256i*>(links + i), _mm256_subs_epu16(v, amount));
  }
}

uint32_t hash_chain_detail::prepare(int32_t& position_base, uint32_t abs, uint32_t count, HashTable* a,
                                    HashTable* b) {
  // The last position before a slide is 65031, so a full batch ends at 65031 + 383 = 65414 and
  // still fits 16 bits.
  if (count > MAX_UPDATE_HASH_BATCH) fatal("assertion failed: length <= MAX_UPDATE_HASH_BATCH");
  uint32_t rel = abs - static_cast<uint32_t>(position_base);
  // At relative 65032 the slide gives 32776, and a source 32768 back moves from 32264 to 8, still
  // nonzero and findable. A position just below the base wraps to a huge value, skips the slide
  // and is fatal below.
  if (rel >= RESHIFT_AT && rel < 0x80000000u) {
    a->reshift();
    if (b) b->reshift();
    position_base = static_cast<int32_t>(static_cast<uint32_t>(position_base) + RESHIFT_AMOUNT);
    rel -= RESHIFT_AMOUNT;
  }
  if (rel > 65535) fatal("hash chain: position outside the table");
  return rel;
}

}  // namespace vorl::trevane
