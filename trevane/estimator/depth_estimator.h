// Hash-chain depth estimators: models of an encoder's hash chains that,
// replaying a stream's tokens, tell for every actual reference how many chain
// entries an encoder with that hash would have passed to reach the
// reference's source (its depth), and remember the deepest search and the
// farthest distances seen. The level estimate runs several at once and keeps
// the model that explains every reference with the shallowest search.
//
// A chain model keeps, per 16-bit position slot (absolute position mod
// 65536), a running count that grows by one per insertion along the slot's
// hash chain; a depth is then the difference of two counts, not a walk.
//
// The models are held in a variant, so the replay dispatches with a switch,
// not a virtual call, per token.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "trevane/deflate/deflate_token.h"
#include "trevane/estimator/add_policy_estimator.h"
#include "trevane/hash_algorithm.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane {

inline constexpr uint32_t MAX_ESTIMATED_DEPTH = 4096;

template <typename H>
class HashTableDepthEstimatorImpl {
 public:
  explicit HashTableDepthEstimatorImpl(H hash = H{}, HashAlgorithm algorithm = {})
      : t_(std::make_unique<Tables>()), hash_(hash), algorithm_(algorithm) {}

  void update_hash(const DictionaryAddPolicy& policy, const TrevaneInput& cursor, uint32_t length);
  bool match_depth(DeflateTokenReference reference, const TrevaneInput& cursor);
  uint32_t max_chain_found() const { return deepest_; }
  bool very_far_matches_detected(uint32_t window_size) const {
    const uint32_t t = window_size - 262;
    return far_head_distance_ > t || far_chain_distance_ >= t;
  }
  HashAlgorithm hash_algorithm() const { return algorithm_; }

  void insert(const PlainText& text, uint32_t index);  // one position
  static constexpr uint32_t WIDTH = H::WIDTH;

 private:
  struct Tables {
    uint16_t slot_heads[65536] = {};
    uint32_t chain_depth[65536] = {};
  };
  std::unique_ptr<Tables> t_;
  H hash_;
  HashAlgorithm algorithm_;
  uint32_t deepest_ = 0;
  uint32_t far_head_distance_ = 0;
  uint32_t far_chain_distance_ = 0;
};

class MinizDepthEstimator {
 public:
  MinizDepthEstimator() : last_position_(std::make_unique<uint32_t[]>(4096)) {}

  void update_hash(const DictionaryAddPolicy& policy, const TrevaneInput& cursor, uint32_t length);
  bool match_depth(DeflateTokenReference reference, const TrevaneInput& cursor);
  // 0 when the single-entry table explains all but a tiny share of the
  // references, else a depth the level estimate never accepts.
  uint32_t max_chain_found() const { return misses_ < hits_ / 256 ? 0 : 0xFFFFFFFFu; }
  bool very_far_matches_detected(uint32_t) const { return true; }
  HashAlgorithm hash_algorithm() const { return HashAlgorithm::of(HashAlgorithm::Kind::MiniZ); }

  void insert(const PlainText& text, uint32_t index);
  static constexpr uint32_t WIDTH = 3;

 private:
  std::unique_ptr<uint32_t[]> last_position_;  // by MiniZHash value
  uint32_t hits_ = 0;
  uint32_t misses_ = 0;
};

class HashTableDepthEstimatorLibdeflate {
 public:
  HashTableDepthEstimatorLibdeflate() : t_(std::make_unique<Tables>()) {}

  void update_hash(const DictionaryAddPolicy& policy, const TrevaneInput& cursor, uint32_t length);
  bool match_depth(DeflateTokenReference reference, const TrevaneInput& cursor);
  uint32_t max_chain_found() const { return deepest_; }
  bool very_far_matches_detected(uint32_t) const { return true; }
  HashAlgorithm hash_algorithm() const { return HashAlgorithm::of(HashAlgorithm::Kind::Libflate4Chain); }

  void insert(const PlainText& text, uint32_t index);
  static constexpr uint32_t WIDTH = 4;

 private:
  struct Tables {
    uint16_t slot_heads[65536] = {};
    uint32_t chain_depth[65536] = {};
    uint32_t last3[32768] = {};
  };
  std::unique_ptr<Tables> t_;
  uint32_t deepest_ = 0;
};

using DepthEstimator =
    std::variant<HashTableDepthEstimatorImpl<ZlibRotatingHashFixed<5, 32767>>,
                 HashTableDepthEstimatorImpl<ZlibRotatingHashFixed<4, 2047>>,
                 HashTableDepthEstimatorImpl<ZlibRotatingHash>, HashTableDepthEstimatorImpl<LibdeflateHash4Fast>,
                 HashTableDepthEstimatorImpl<ZlibNGHash>, HashTableDepthEstimatorImpl<RandomVectorHash>,
                 HashTableDepthEstimatorImpl<Crc32cHash>, MinizDepthEstimator, HashTableDepthEstimatorLibdeflate>;

// The model of a hash; NoHash is a broken invariant.
DepthEstimator new_depth_estimator(HashAlgorithm algorithm);

// Chooses the positions of a token to insert, as the holders do, with the
// estimators' two rules on the end of the text: a single position goes in
// only when at least width + 1 bytes start there, and a whole token only
// when it ends at least width bytes before the end of the text.
template <typename Model>
void insert_by_policy(Model& m, const DictionaryAddPolicy& policy, const TrevaneInput& cursor, uint32_t length) {
  const PlainText& text = *cursor.data;
  const uint32_t p = static_cast<uint32_t>(cursor.pos);
  const uint32_t r = cursor.remaining();
  const uint32_t w = Model::WIDTH;
  const uint32_t a = cursor.abs_pos();
  auto single = [&](uint32_t index) {
    if (static_cast<uint32_t>(text.data.size()) - index >= w + 1) m.insert(text, index);
  };
  auto all = [&] {
    if (uint64_t{length} + w - 1 >= r) return;
    for (uint32_t i = 0; i < length; ++i) m.insert(text, p + i);
  };
  using K = DictionaryAddPolicy::Kind;
  switch (policy.kind) {
    case K::AllPositions:
      all();
      break;
    case K::FirstBeyond:
      if (length == 1) single(p);
      else if (length <= policy.limit) all();
      else single(p);
      break;
    case K::EndsBeyond:
      if (length == 1) single(p);
      else if (length <= policy.limit) all();
      else single(p), single(p + length - 1);
      break;
    case K::FirstOutsidePageTail:
      if (a % 4096 <= 4092) single(p);
      break;
    case K::FirstAndWindowEdge:
      single(p);
      if (length > 1 && a % 32768 <= 32506 && (a + length) % 32768 >= 32506) single(p + length - 1);
      break;
  }
}

}  // namespace vorl::trevane
