// Hash chains: the positions an encoder remembered, per hash value.
//
// Chains work on absolute positions (the index of a byte in the stream's
// plain text, as the cursor computes them) but store 16-bit relative
// positions, relative = absolute - position_base, with 0 meaning "none". The
// base starts at -8, so the stream's first byte is relative 8 and can be
// found like any other. When a position to insert reaches relative 65032,
// the table is reshifted: every entry drops by 32256 (32 KiB less 512),
// entries that fall below 0 become 0 and end their chains, and the base
// grows by 32256. So one table is two arrays of 65536 u16 however long the
// stream.
//
// HashChainDefault keeps one chain per hash value of one hash function.
// HashChainLibflate4 keeps a chain over a 4-byte hash beside a table of the
// latest position per 3-byte hash, in the manner of libdeflate's hash-chain
// match finder.
#pragma once

#include <cstdint>
#include <algorithm>
#include <memory>
#include <span>

#include "trevane/hash_algorithm.h"

namespace vorl::trevane {

inline constexpr uint32_t MAX_UPDATE_HASH_BATCH = 384;
inline constexpr uint32_t RESHIFT_AMOUNT = 32256;
inline constexpr uint32_t RESHIFT_AT = 65032;  // the first relative position that forces a reshift

struct alignas(64) HashTable {
  uint16_t heads[65536];  // by hash value: the latest relative position
  uint16_t links[65536];  // by relative position: the previous one with the same hash

  // Zeroed and 64-byte aligned.
  static std::unique_ptr<HashTable> make();
  // Drops every entry by RESHIFT_AMOUNT, saturating at 0, and slides the
  // links down by as many slots (slots 33280 and up keep old values that no
  // chain reaches before they are written again).
  void reshift();
  void reshift_scalar();
};

// One position's start of a walk: its own relative position (the reference
// point from which distances are measured) and the first chain entry.
struct ChainStart {
  uint32_t reference;
  uint32_t entry;
};

template <typename H>
class HashChainDefault {
 public:
  explicit HashChainDefault(H hash = H{}) : table_(HashTable::make()), hash_(hash) {}

  // Inserts the positions abs, abs + 1, ... abs + count - 1 whose bytes are
  // all in `bytes` (the text from abs to the end of what is available).
  void update_hash(std::span<const uint8_t> bytes, uint32_t abs, uint32_t count);

  // The walk from the position `abs` whose bytes start at `at` (at least the
  // hash's width of them).
  ChainStart iterate(const uint8_t* at, uint32_t abs) const {
    return {abs - static_cast<uint32_t>(position_base_), table_->heads[hash_(at)]};
  }
  uint32_t next(uint32_t entry) const { return table_->links[entry]; }

  int32_t position_base() const { return position_base_; }
  void set_position_base(int32_t base) { position_base_ = base; }
  const HashTable& table() const { return *table_; }
  const H& hash() const { return hash_; }
  static constexpr uint32_t WIDTH = H::WIDTH;

 private:
  std::unique_ptr<HashTable> table_;
  H hash_;
  int32_t position_base_ = -8;
};

struct ChainStartLibflate4 {
  uint32_t reference;
  uint32_t entry;      // from the 4-byte chain
  bool has3;           // the 3-byte table holds a position for these bytes
  uint32_t distance3;  // and its distance from the reference point
};

class HashChainLibflate4 {
 public:
  HashChainLibflate4() : table4_(HashTable::make()), table3_(HashTable::make()) {}

  void update_hash(std::span<const uint8_t> bytes, uint32_t abs, uint32_t count);

  // Needs 4 bytes at `at`.
  ChainStartLibflate4 iterate(const uint8_t* at, uint32_t abs) const {
    const uint32_t ref = abs - static_cast<uint32_t>(position_base_);
    const uint32_t e3 = table3_->heads[LibdeflateHash3{}(at)];
    return {ref, table4_->heads[LibdeflateHash4Fast{}(at)], e3 != 0, e3 != 0 ? ref - e3 : 0};
  }
  uint32_t next(uint32_t entry) const { return table4_->links[entry]; }

  int32_t position_base() const { return position_base_; }
  void set_position_base(int32_t base) { position_base_ = base; }
  static constexpr uint32_t WIDTH = 4;

 private:
  std::unique_ptr<HashTable> table4_;
  std::unique_ptr<HashTable> table3_;
  int32_t position_base_ = -8;
};

namespace hash_chain_detail {
// The relative position of abs after a reshift when one is due.
uint32_t prepare(int32_t& position_base, uint32_t abs, uint32_t count, HashTable* a, HashTable* b);

template <typename H>
inline void insert(HashTable& t, const H& hash, const uint8_t* bytes, size_t available, uint32_t rel,
                   uint32_t count) {
  if (available < H::WIDTH) return;
  const size_t n = std::min<size_t>(count, available - (H::WIDTH - 1));
  for (size_t i = 0; i < n; ++i) {
    const uint32_t h = hash(bytes + i);
    const uint16_t r = static_cast<uint16_t>(rel + i);
    t.links[r] = t.heads[h];
    t.heads[h] = r;
  }
}
}  // namespace hash_chain_detail

template <typename H>
void HashChainDefault<H>::update_hash(std::span<const uint8_t> bytes, uint32_t abs, uint32_t count) {
  const uint32_t rel = hash_chain_detail::prepare(position_base_, abs, count, table_.get(), nullptr);
  hash_chain_detail::insert(*table_, hash_, bytes.data(), bytes.size(), rel, count);
}

inline void HashChainLibflate4::update_hash(std::span<const uint8_t> bytes, uint32_t abs, uint32_t count) {
  const uint32_t rel = hash_chain_detail::prepare(position_base_, abs, count, table4_.get(), table3_.get());
  hash_chain_detail::insert(*table4_, LibdeflateHash4Fast{}, bytes.data(), bytes.size(), rel, count);
  hash_chain_detail::insert(*table3_, LibdeflateHash3{}, bytes.data(), bytes.size(), rel, count);
}

}  // namespace vorl::trevane
