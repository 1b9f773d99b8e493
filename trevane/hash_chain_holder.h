// Hash chain holders: the token predictor's model of the match finder of the
// encoder that made a stream.
//
// A holder owns one hash chain, the window size and the estimated
// parameters. It inserts the positions of every token the predictor passes,
// as the dictionary add policy says, and answers four questions at the
// cursor: which match the encoder picks here (match_token_0), which it picks
// one byte further on for the lazy rule (match_token_1), how many matching
// chain entries lie between the chain head and an actual reference
// (calculate_hops), and which distance a hop count names (hop_match).
// Prediction turns every distance it cannot predict into a hop count and
// re-creation turns it back, so both walk the same chains in the same order.
//
// The chain and hash kinds are template parameters: the predictor picks one
// holder type once per stream (make_hash_chain_holder gives a variant to
// visit) and runs its whole loop over that concrete type, so no call per
// token goes through a virtual table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <variant>

#include "chain_steps.h"
#include "le.h"
#include "trevane/deflate/deflate_token.h"
#include "trevane/estimator/trevane_parameter_estimator.h"
#include "trevane/hash_chain.h"
#include "trevane/trevane_error.h"
#include "trevane/trevane_input.h"

namespace vorl::trevane {

struct MatchResult {
  enum class Tag : uint16_t { Success = 0, NoInput = 1, NoMoreMatchesFound = 2 };
  Tag tag = Tag::NoMoreMatchesFound;
  DeflateTokenReference reference;  // Success only

  static MatchResult success(DeflateTokenReference r) { return {Tag::Success, r}; }
  static MatchResult no_input() { return {Tag::NoInput, {}}; }
  static MatchResult no_more() { return {Tag::NoMoreMatchesFound, {}}; }
  bool operator==(const MatchResult&) const = default;
  // "Success(DeflateTokenReference { len: 5, dist: 3 })", "NoInput", "NoMoreMatchesFound"
  std::string debug() const;
};

// The length of the common prefix of a and b, at most max_len (at least 3;
// both hold max_len bytes). The first two bytes are compared as one unit: if
// they differ the result is 0, even when the first bytes agree.
uint32_t prefix_cmp_odd_size(uint32_t max_len, const uint8_t* a, const uint8_t* b);

// The common prefix of two 258-byte runs, a machine word at a time.
inline uint32_t prefix_cmp_258(const uint8_t* a, const uint8_t* b) {
  uint32_t i = 0;
  for (; i + 8 <= 258; i += 8) {
    const uint64_t x = load_le64(a + i), y = load_le64(b + i);
    if (x != y) return i + static_cast<uint32_t>(__builtin_ctzll(x ^ y)) / 8;
  }
  for (; i < 258; ++i)
    if (a[i] != b[i]) return i;
  return 258;
}

namespace holder_detail {
inline uint32_t common_prefix(uint32_t max_len, const uint8_t* a, const uint8_t* b) {
  return max_len == 258 ? prefix_cmp_258(a, b) : prefix_cmp_odd_size(max_len, a, b);
}
// The failure of a missed hop count, with the walk's trace in the message.
TrevaneError hops_not_found(const DeflateTokenReference& target, const TrevaneInput& cursor, bool with_hash,
                            uint32_t hash, const std::string& listing, std::source_location where);
[[noreturn]] void dictionary_out_of_sync(const DeflateTokenReference& target);
}  // namespace holder_detail

template <typename Chain>
class HashChainHolderImpl {
 public:
  static constexpr uint32_t W = Chain::WIDTH;
  static constexpr bool LIBFLATE4 = std::is_same_v<Chain, HashChainLibflate4>;

  // window_log must be at most 15 (make_hash_chain_holder checks it).
  HashChainHolderImpl(Chain chain, const TokenPredictorParameters& params)
      : chain_(std::move(chain)), window_size_(uint32_t{1} << params.window_log), params_(params) {}

  void update_hash(uint32_t length, const TrevaneInput& cur) {
    const uint32_t p = static_cast<uint32_t>(cur.pos);
    const uint32_t a = cur.abs_pos();
    using K = DictionaryAddPolicy::Kind;
    const auto& pol = params_.dictionary_add_policy;
    if (length <= 1) {
      if (pol.kind != K::FirstOutsidePageTail || a % 4096 <= 4092) insert(cur, p, 1);
      return;
    }
    switch (pol.kind) {
      case K::AllPositions: insert(cur, p, length); break;
      case K::FirstBeyond: insert(cur, p, length <= pol.limit ? length : 1); break;
      case K::EndsBeyond:
        if (length <= pol.limit) {
          insert(cur, p, length);
        } else {
          insert(cur, p, 1);
          insert(cur, p + length - 1, 1);
        }
        break;
      case K::FirstOutsidePageTail:
        if (a % 4096 <= 4092) insert(cur, p, 1);
        break;
      case K::FirstAndWindowEdge:
        insert(cur, p, 1);
        if (a % 32768 <= 32506 && (a + length) % 32768 >= 32506) insert(cur, p + length - 1, 1);
        break;
    }
  }

  // The cursor's position becomes relative position 8; the tables stay.
  void rebase(const TrevaneInput& cur) { chain_.set_position_base(static_cast<int32_t>(cur.abs_pos() - 8)); }

  MatchResult match_token_0(uint32_t prev_len, uint32_t max_depth, const TrevaneInput& cur) const {
    return search<false>(prev_len, max_depth, cur);
  }
  MatchResult match_token_1(uint32_t prev_len, uint32_t max_depth, const TrevaneInput& cur) const {
    return search<true>(prev_len, max_depth, cur);
  }

  Result<uint32_t> calculate_hops(const DeflateTokenReference& target, const TrevaneInput& cur) const;
  Result<uint32_t> hop_match(uint32_t length, uint32_t hops, const TrevaneInput& cur) const;

  // The w - 1 positions before the cursor, each when its bytes are there now.
  void add_missing_previous_hash(const TrevaneInput& cur) {
    const uint32_t p = static_cast<uint32_t>(cur.pos);
    for (uint32_t back = W - 1; back >= 1; --back)
      if (p >= back) insert(cur, p - back, 1);
  }

  // No effect; kept for the holders' common shape.
  void verify_hash(const TrevaneInput&) const {}
  void checksum() const {}

  const Chain& chain() const { return chain_; }

 private:
  void insert(const TrevaneInput& cur, uint32_t index, uint32_t n) {
    const auto& d = cur.data->data;
    if (index >= d.size()) return;
    chain_.update_hash(std::span<const uint8_t>(d).subspan(index), cur.data->absolute_position(index), n);
  }

  uint32_t hash_at(const uint8_t* p) const {
    if constexpr (LIBFLATE4) {
      return LibdeflateHash4Fast{}(p);
    } else {
      return chain_.hash()(p);
    }
  }

  // Calls f(distance, head) for each candidate in order: the 3-byte table's
  // head first for the paired chain (when asked), then the chain from its
  // head; stops when f returns false or the chain ends. Entries that would
  // not lie before the cursor end the walk (they cannot occur in a chain
  // fed in order; the check keeps a damaged one from reading outside the
  // text).
  template <typename F>
  void walk(const uint8_t* at, uint32_t abs, uint32_t index, bool with_table3, F&& f) const {
    steps_.add(walk_counted(at, abs, index, with_table3, f));
  }
  // walk, giving the candidates it handed to f.
  template <typename F>
  uint64_t walk_counted(const uint8_t* at, uint32_t abs, uint32_t index, bool with_table3, F& f) const {
    uint64_t n = 0;
    const auto start = chain_.iterate(at, abs);
    if constexpr (LIBFLATE4) {
      if (with_table3 && start.has3) {
        if (start.distance3 == 0 || start.distance3 > index) return n;
        ++n;
        if (!f(start.distance3)) return n;
      }
    }
    uint32_t prev = 0x10000;
    for (uint32_t e = start.entry; e != 0 && e < prev; prev = e, e = chain_.next(e)) {
      const uint32_t d = start.reference - e;
      if (d == 0 || d > index) return n;
      ++n;
      if (!f(d)) return n;
    }
    return n;
  }

  template <bool NEXT>
  MatchResult search(uint32_t prev_len, uint32_t max_depth, const TrevaneInput& cur) const;

  Chain chain_;
  uint32_t window_size_;
  TokenPredictorParameters params_;
  mutable ChainSteps steps_;
};

template <typename Chain>
template <bool NEXT>
MatchResult HashChainHolderImpl<Chain>::search(uint32_t prev_len, uint32_t max_depth, const TrevaneInput& cur) const {
  const auto& data = cur.data->data;
  const uint64_t size = data.size();
  const uint64_t s = static_cast<uint32_t>(cur.pos) + uint64_t{NEXT ? 1u : 0u};
  const uint64_t rem = s <= size ? size - s : 0;
  const uint32_t max_len = static_cast<uint32_t>(std::min<uint64_t>(rem, 258));
  const uint64_t need = std::max<uint64_t>(uint64_t{prev_len} + 1, W);
  if (max_len < need) return MatchResult::no_input();

  const uint32_t a = cur.data->absolute_position(static_cast<uint32_t>(s));
  // A match never reaches before the stream's first byte, and reaches it
  // only when the stream was seen to do so.
  const uint32_t avail = params_.match_from_first_byte ? a : (a == 0 ? 0 : a - 1);
  uint32_t head_limit, chain_limit;
  if (params_.window_limit_exceeded) {
    head_limit = chain_limit = std::min(window_size_, avail);
  } else {
    switch (params_.stream_strategy) {
      case StreamStrategy::Normal:
        // Saturating: a window below 262 bytes (only from a damaged record)
        // must not wrap into an unlimited distance.
        head_limit = std::min(window_size_ > 261 ? window_size_ - 261 : 0, avail);
        chain_limit = std::min(window_size_ > 262 ? window_size_ - 262 : 0, avail);
        break;
      case StreamStrategy::DistanceOne: head_limit = chain_limit = 1; break;
      default: return MatchResult::no_more();
    }
  }
  const uint32_t nice = std::min(max_len, params_.stop_search_length);
  uint32_t best = std::max(prev_len, 2u);
  uint32_t best_dist = 0;
  const uint8_t* sp = data.data() + s;
  const bool wide = rem >= 258;
  uint64_t depth = max_depth == 0 ? (uint64_t{1} << 32) : max_depth;
  bool first = true;
  const uint32_t filter0 = std::max(prev_len, 1u) - 1;

  auto consider = [&](uint32_t d) -> bool {
    if (d > (first ? head_limit : chain_limit)) return false;
    first = false;
    if (depth == 0) return false;
    --depth;
    const uint8_t* cp = sp - d;
    // Cheap filters: a candidate that differs here cannot beat the best.
    if (best_dist == 0) {
      if (std::memcmp(cp + filter0, sp + filter0, 2) != 0) return true;
    } else {
      if (std::memcmp(cp + best - 3, sp + best - 3, 4) != 0) return true;
    }
    const uint32_t len = wide ? prefix_cmp_258(cp, sp) : prefix_cmp_odd_size(max_len, cp, sp);
    if (len > best) {
      best = len;
      best_dist = d;
      if (len >= nice) return false;
    }
    return depth != 0;
  };

  bool go = true;
  if constexpr (NEXT) {
    // The cursor's own position is not in the chain yet: when it shares the
    // hash of the searched position it is the nearest candidate.
    if (hash_at(sp - 1) == hash_at(sp)) go = consider(1);
  }
  if (go) walk(sp, a, static_cast<uint32_t>(s), !NEXT, consider);
  if (best_dist == 0) return MatchResult::no_more();
  return MatchResult::success({static_cast<uint8_t>(best - 3), static_cast<uint16_t>(best_dist)});
}

template <typename Chain>
Result<uint32_t> HashChainHolderImpl<Chain>::calculate_hops(const DeflateTokenReference& target,
                                                            const TrevaneInput& cur) const {
  const uint32_t len = target.length();
  const uint32_t dist = target.dist;
  const uint32_t rem = cur.remaining();
  if (std::min(rem, 258u) < len) return err_exit_code(ExitCode::InvalidDeflate, "max_len < target_reference.len()");
  const uint32_t p = static_cast<uint32_t>(cur.pos);
  const uint8_t* sp = cur.data->data.data() + p;
  if (rem < W) {
    // A 3-byte reference in the last 3 bytes under a 4-byte hash: the
    // position has no hash and so no chain.
    return holder_detail::hops_not_found(target, cur, false, 0, {}, std::source_location::current());
  }
  const uint32_t max_dist = std::min(window_size_, cur.abs_pos());
  uint32_t hops = 0, examined = 0;
  bool found = false;
  walk(sp, cur.abs_pos(), p, true, [&](uint32_t d) {
    if (examined == 65535) return false;
    ++examined;
    if (d > max_dist || d > dist) return false;
    if (holder_detail::common_prefix(len, sp - d, sp) == len) ++hops;
    if (d == dist) {
      found = true;
      return false;
    }
    return true;
  });
  if (found) return hops;
  if constexpr (LIBFLATE4) {
    return err_exit_code(ExitCode::MatchNotFound, "no match found");
  } else {
    // The reference was taken from a stream that produced this text.
    if (dist == 0 || dist > p || std::memcmp(sp - dist, sp, len) != 0) holder_detail::dictionary_out_of_sync(target);
    const auto start = chain_.iterate(sp, cur.abs_pos());
    std::string listing;
    uint32_t prev = 0x10000;
    for (uint32_t e = start.entry; e != 0 && e < prev; prev = e, e = chain_.next(e)) {
      const uint32_t d = start.reference - e;
      listing += "\n dist = " + std::to_string(d);
      if (d > dist) break;
    }
    return holder_detail::hops_not_found(target, cur, true, hash_at(sp), listing, std::source_location::current());
  }
}

template <typename Chain>
Result<uint32_t> HashChainHolderImpl<Chain>::hop_match(uint32_t length, uint32_t hops, const TrevaneInput& cur) const {
  const uint32_t rem = cur.remaining();
  if (std::min(rem, 258u) < length) return err_exit_code(ExitCode::RecompressFailed, "not enough data left to match");
  if (length < 3 || rem < W) return err_exit_code(ExitCode::RecompressFailed, "no match found");
  const uint32_t p = static_cast<uint32_t>(cur.pos);
  const uint8_t* sp = cur.data->data.data() + p;
  const uint32_t max_dist = std::min(window_size_, cur.abs_pos());
  uint32_t count = 0, result = 0;
  walk(sp, cur.abs_pos(), p, true, [&](uint32_t d) {
    if (d > max_dist) return false;
    if (holder_detail::common_prefix(length, sp - d, sp) >= length && ++count == hops) {
      result = d;
      return false;
    }
    return true;
  });
  if (result == 0) return err_exit_code(ExitCode::RecompressFailed, "no match found");
  return result;
}

// The holder for parameters without a hash: nothing is inserted and no
// search finds anything.
class EmptyHashChainHolder {
 public:
  void update_hash(uint32_t, const TrevaneInput&) {}
  void rebase(const TrevaneInput&) {}
  MatchResult match_token_0(uint32_t, uint32_t, const TrevaneInput&) const { return MatchResult::no_more(); }
  MatchResult match_token_1(uint32_t, uint32_t, const TrevaneInput&) const { return MatchResult::no_more(); }
  // Never called: no search of this holder predicts a reference.
  Result<uint32_t> calculate_hops(const DeflateTokenReference&, const TrevaneInput&) const {
    return err_exit_code(ExitCode::MatchNotFound, "no match found");
  }
  Result<uint32_t> hop_match(uint32_t, uint32_t, const TrevaneInput&) const {
    return err_exit_code(ExitCode::RecompressFailed, "no match found");
  }
  void add_missing_previous_hash(const TrevaneInput&) {}
  void verify_hash(const TrevaneInput&) const {}
  void checksum() const {}
};

using HashChainHolderVariant =
    std::variant<EmptyHashChainHolder, HashChainHolderImpl<HashChainDefault<ZlibRotatingHashFixed<5, 32767>>>,
                 HashChainHolderImpl<HashChainDefault<ZlibRotatingHash>>, HashChainHolderImpl<HashChainDefault<MiniZHash>>,
                 HashChainHolderImpl<HashChainDefault<RandomVectorHash>>,
                 HashChainHolderImpl<HashChainDefault<LibdeflateHash4Fast>>,
                 HashChainHolderImpl<HashChainDefault<ZlibNGHash>>, HashChainHolderImpl<HashChainDefault<Crc32cHash>>,
                 HashChainHolderImpl<HashChainLibflate4>>;

// The holder that the parameters' chain_hash names, empty, with the window
// 1 << window_log. A window_log above 15 (only from a damaged record) is
// refused: InvalidParameterHeader.
Result<HashChainHolderVariant> make_hash_chain_holder(const TokenPredictorParameters& params);

}  // namespace vorl::trevane
