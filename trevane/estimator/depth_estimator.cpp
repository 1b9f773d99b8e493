/*
 * Scores references against simulated match finders while a stream is replayed. The models share
 * one contract: match_depth looks up the cursor's position in tables that should hold only earlier
 * positions, then update_hash passes the token to insert_by_policy, which calls insert for the
 * positions the add policy picks. The chain models reject a stream by returning false at too deep
 * a search, while the miniz model only counts and gives its verdict through max_chain_found.
 */
#include "trevane/estimator/depth_estimator.h"

#include <algorithm>

#include "error.h"

namespace vorl::trevane {

// ---- one chain per hash

template <typename H>
void HashTableDepthEstimatorImpl<H>::insert(const PlainText& text, uint32_t index) {
  const uint32_t slot = text.absolute_position(index) & 0xFFFF;
  const uint32_t h = hash_(text.data.data() + index);
  // In a fresh table, positions of one hash at slots 10, 50 and 90 get counts 1, 2 and 3. An
  // unused head is 0 and so starts from slot 0's count, an offset that cancels when two counts of
  // one chain are subtracted. The old head must be read before it is replaced.
  t_->chain_depth[slot] = t_->chain_depth[t_->slot_heads[h]] + 1;
  t_->slot_heads[h] = static_cast<uint16_t>(slot);
}

template <typename H>
void HashTableDepthEstimatorImpl<H>::update_hash(const DictionaryAddPolicy& policy, const TrevaneInput& cursor,
                                                 uint32_t length) {
  insert_by_policy(*this, policy, cursor, length);
}

template <typename H>
bool HashTableDepthEstimatorImpl<H>::match_depth(DeflateTokenReference reference, const TrevaneInput& cursor) {
  const uint32_t a = cursor.abs_pos();
  const uint32_t d = reference.dist;
  const uint32_t source_slot = (a - d) & 0xFFFF;
  const uint32_t h = hash_(cursor.cur_chars().data());
  // With a head counted 3 and a source counted 2 the depth is 1, one newer entry passed. A source
  // counted higher than the head wraps round to a huge unsigned value and fails the limit below.
  const uint32_t depth = t_->chain_depth[t_->slot_heads[h]] - t_->chain_depth[source_slot];
  deepest_ = std::max(deepest_, depth);
  // Distances at the head and deeper in the chain are kept apart because their limits differ by
  // one: in a 32768-byte window, 32506 is accepted at the head but not deeper.
  if (depth == 0) far_head_distance_ = std::max(far_head_distance_, d);
  else far_chain_distance_ = std::max(far_chain_distance_, d);
  return depth < MAX_ESTIMATED_DEPTH;
}

// The member templates are defined in this source file, so a hash type used by the variant needs
// its line here to link.
template class HashTableDepthEstimatorImpl<ZlibRotatingHashFixed<5, 32767>>;
template class HashTableDepthEstimatorImpl<ZlibRotatingHashFixed<4, 2047>>;
template class HashTableDepthEstimatorImpl<ZlibRotatingHash>;
template class HashTableDepthEstimatorImpl<LibdeflateHash4Fast>;
template class HashTableDepthEstimatorImpl<ZlibNGHash>;
template class HashTableDepthEstimatorImpl<RandomVectorHash>;
template class HashTableDepthEstimatorImpl<Crc32cHash>;

// ---- miniz: one entry per hash

void MinizDepthEstimator::insert(const PlainText& text, uint32_t index) {
  last_position_[MiniZHash{}(text.data.data() + index)] = text.absolute_position(index);
}

void MinizDepthEstimator::update_hash(const DictionaryAddPolicy& policy, const TrevaneInput& cursor,
                                      uint32_t length) {
  insert_by_policy(*this, policy, cursor, length);
}

// Returns true even on a miss, so this model stays to the end of the replay. With 512 hits
// max_chain_found forgives one miss; it needs at least 256 hits to accept the model.
bool MinizDepthEstimator::match_depth(DeflateTokenReference reference, const TrevaneInput& cursor) {
  const uint32_t a = cursor.abs_pos();
  if (a - last_position_[MiniZHash{}(cursor.cur_chars().data())] == reference.dist) hits_++;
  else misses_++;
  return true;
}

// ---- libdeflate: a 4-byte chain with a 3-byte table in front

void HashTableDepthEstimatorLibdeflate::insert(const PlainText& text, uint32_t index) {
  const uint32_t avail = static_cast<uint32_t>(text.data.size()) - index;
  const uint8_t* at = text.data.data() + index;
  const uint32_t x = text.absolute_position(index);
  if (avail >= 5) {
    const uint32_t h = LibdeflateHash4Fast{}(at);
    t_->chain_depth[x & 0xFFFF] = t_->chain_depth[t_->slot_heads[h]] + 1;
    t_->slot_heads[h] = static_cast<uint16_t>(x & 0xFFFF);
  }
  if (avail >= 4) t_->last3[LibdeflateHash3{}(at)] = x;
}

void HashTableDepthEstimatorLibdeflate::update_hash(const DictionaryAddPolicy& policy, const TrevaneInput& cursor,
                                                    uint32_t length) {
  insert_by_policy(*this, policy, cursor, length);
}

bool HashTableDepthEstimatorLibdeflate::match_depth(DeflateTokenReference reference, const TrevaneInput& cursor) {
  const uint32_t a = cursor.abs_pos();
  const uint32_t d = reference.dist;
  const uint8_t* at = cursor.cur_chars().data();
  const uint32_t d3 = a - t_->last3[LibdeflateHash3{}(at)];
  uint32_t depth;
  if (cursor.remaining() < 4) {
    // The chain holder this model stands for searches only where 4 bytes
    // remain (a shorter tail has no 4-byte hash to start from), so a
    // reference in the last 3 bytes cannot be re-found: the model is out.
    depth = 65535;
  } else if (d3 == d) {
    depth = 1;
  } else if (reference.length() == 3) {
    depth = 65535;
  } else {
    // A 3-byte table entry less than 32768 back counts as one step tried before the chain: head
    // count 7, source count 5 and such an entry give 7 + 1 - 5 = 3.
    depth = t_->chain_depth[t_->slot_heads[LibdeflateHash4Fast{}(at)]] + (d3 < 32768 ? 1 : 0) -
            t_->chain_depth[(a - d) & 0xFFFF];
  }
  deepest_ = std::max(deepest_, depth);
  return depth < MAX_ESTIMATED_DEPTH;
}

DepthEstimator new_depth_estimator(HashAlgorithm algorithm) {
  using K = HashAlgorithm::Kind;
  switch (algorithm.kind) {
    case K::ZlibRotating:
      // These two settings get types with constant mask and shift that compute the same hash
      // values; the algorithm is passed along so that hash_algorithm can still report them.
      if (algorithm.mask == 2047 && algorithm.shift == 4)
        return HashTableDepthEstimatorImpl<ZlibRotatingHashFixed<4, 2047>>({}, algorithm);
      if (algorithm.mask == 32767 && algorithm.shift == 5)
        return HashTableDepthEstimatorImpl<ZlibRotatingHashFixed<5, 32767>>({}, algorithm);
      return HashTableDepthEstimatorImpl<ZlibRotatingHash>(ZlibRotatingHash{algorithm.mask, algorithm.shift},
                                                           algorithm);
    case K::MiniZ:
      return MinizDepthEstimator();
    case K::Libdeflate4Fast:
      return HashTableDepthEstimatorImpl<LibdeflateHash4Fast>({}, algorithm);
    case K::Libflate4Chain:
      return HashTableDepthEstimatorLibdeflate();
    case K::ZlibNG:
      return HashTableDepthEstimatorImpl<ZlibNGHash>({}, algorithm);
    case K::RandomVector:
      return HashTableDepthEstimatorImpl<RandomVectorHash>({}, algorithm);
    case K::Crc32c:
      return HashTableDepthEstimatorImpl<Crc32cHash>({}, algorithm);
    case K::NoHash:
      break;
  }
  fatal("No hash algorithm specified");
}

}  // namespace vorl::trevane
