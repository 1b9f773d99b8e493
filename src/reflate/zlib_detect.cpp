// zlib parameter detection: the window and memory level read off the block
// structure where it shows them, the level and strategy (and the memory level
// where the blocks do not show it) chosen by counting the model's wrong
// predictions over a bounded sample of tokens.
#include <algorithm>
#include <limits>

#include "error.h"
#include "parallel.h"
#include "reflate/zlib.h"

namespace vorl::reflate::zlib {

namespace {

constexpr uint64_t SAMPLE_TOKENS = 4096;
// Plain streams shorter than this run every memory level's trials on the
// calling thread.
constexpr uint64_t SERIAL_BELOW = uint64_t{1} << 16;
constexpr uint8_t LEVEL_ORDER[] = {6, 8, 9, 1, 5, 4, 7, 3, 2, 0};
constexpr uint8_t MEM_LEVEL_ORDER[] = {8, 9, 5, 4, 6, 7, 3, 2, 1};

// The least window whose farthest distance (2^w - 262) reaches D.
uint8_t window_for(uint32_t largest_distance) {
  for (uint8_t w = 9; w < 15; ++w)
    if (largest_distance <= (1u << w) - 262) return w;
  return 15;
}

}  // namespace

std::vector<uint32_t> block_starts(std::span<const Block> blocks) {
  std::vector<uint32_t> starts;
  starts.reserve(blocks.size() + 1);
  uint32_t at = 0;
  starts.push_back(0);
  for (const Block& b : blocks) {
    at += static_cast<uint32_t>(plain_size(b));
    starts.push_back(at);
  }
  return starts;
}

void Zlib::reset_to(const Zlib& primed) {
  // Every member of the model is checked against primed's or set from it
  // here. The binding names them all, so a member added to the model stops
  // the build until it is added here too.
  [[maybe_unused]] const auto& [data, params, end, window_size, window_mask, max_dist, hash_mask, hash_shift, head,
                                prev, window_base, primed_window_base, first_inserted, pass_start, inserted, pending,
                                pending_length, pending_start, walks, finer, finer_later, searched, walked, steps, hash_count,
                                finer_head, finer_link] = primed;
  if (data_.data() != primed.data_.data() || data_.size() != primed.data_.size() || hash_mask_ != primed.hash_mask_ ||
      hash_shift_ != primed.hash_shift_ || window_mask_ != primed.window_mask_ ||
      head_.size() != primed.head_.size() || prev_.size() != primed.prev_.size())
    fatal("reflate: model reset to another stream's model");
  // Strings from primed.inserted_ on, below the last two bytes, are the ones
  // this model inserted since the copy; each wrote only its hash's head and
  // its own prev entry, as long as the window did not slide.
  const uint32_t from = primed.inserted_;
  const uint32_t stop = std::min(inserted_, end_ >= 2 ? end_ - 2 : 0);
  const uint64_t wrote = stop > from ? stop - from : 0;
  // The finer chains, which trials do not keep, are copied whole.
  finer_ = primed.finer_;
  finer_later_ = primed.finer_later_;
  searched_ = primed.searched_;
  walked_ = primed.walked_;
  // steps_ counts this model's own walks, before the reset and after.
  if (finer_ || !hash_count_.empty() || !finer_head_.empty() || !finer_link_.empty()) {
    hash_count_ = primed.hash_count_;
    finer_head_ = primed.finer_head_;
    finer_link_ = primed.finer_link_;
  }
  if (window_base_ == primed.window_base_ && !finer_ && wrote * 4 <= head_.size() + prev_.size()) {
    const uint8_t* d = data_.data();
    const uint32_t shift = hash_shift_, mask = hash_mask_;
    for (uint32_t i = from; i < stop; ++i) {
      const uint32_t h = hash3(d + i, shift, mask);
      head_[h] = primed.head_[h];
      const uint32_t e = (i - window_base_) & window_mask_;
      prev_[e] = primed.prev_[e];
    }
  } else {
    head_ = primed.head_;
    prev_ = primed.prev_;
  }
  params_ = primed.params_;
  end_ = primed.end_;
  window_size_ = primed.window_size_;
  max_dist_ = primed.max_dist_;
  window_base_ = primed.window_base_;
  primed_window_base_ = primed.primed_window_base_;
  first_inserted_ = primed.first_inserted_;
  pass_start_ = primed.pass_start_;
  inserted_ = primed.inserted_;
  pending_ = primed.pending_;
  pending_length_ = primed.pending_length_;
  pending_start_ = primed.pending_start_;
  walks_ = primed.walks_;
}

namespace {

// Where a count of mispredicted tokens stopped: the block, the token in it
// that is next to compare, its position, and the tokens compared so far.
struct Cursor {
  size_t block = 0;
  size_t token = 0;
  uint32_t p = 0;
  uint64_t compared = 0;
};

// The mispredicted tokens from the cursor on, until `sample` tokens have
// been compared in all or `limit` were wrong (then returning it); the cursor
// is left where the count stopped. Stored blocks run through the model
// uncounted.
uint64_t mismatches_at(Zlib& model, std::span<const Block> blocks, Cursor& c, uint64_t sample, uint64_t limit) {
  uint64_t wrong = 0;
  for (; c.block < blocks.size(); ++c.block, c.token = 0) {
    const Block& b = blocks[c.block];
    if (const auto* s = std::get_if<Stored>(&b.content)) {
      c.p = run_stored(model, c.p, c.p + static_cast<uint32_t>(s->bytes.size()));
      continue;
    }
    const auto& tokens = tokens_of(b);
    for (; c.token < tokens.size(); ++c.token) {
      if (c.compared >= sample || wrong >= limit) return wrong;
      const Token& t = tokens[c.token];
      const bool right = same_token(model.predict(c.p), t);
      c.p = model.commit(c.p, t);
      ++c.compared;
      wrong += !right;
    }
  }
  return wrong;
}

}  // namespace

uint64_t mismatches(std::span<const uint8_t> padded, Zlib& model, std::span<const Block> blocks,
                    std::span<const uint32_t> starts, size_t first, uint64_t limit) {
  if (first >= starts.size()) fatal("reflate: first block past the block starts");
  Cursor c{first, 0, starts[first], 0};
  return mismatches_at(model, blocks, c, SAMPLE_TOKENS, limit);
}

ZlibParams detect(std::span<const uint8_t> padded, std::span<const Block> blocks, bool* every_token) {
  ZlibParams found;
  bool any_dynamic = false, any_fixed = false, any_stored = false;
  uint32_t largest = 0;
  uint64_t token_count = 0;
  int mem_from_blocks = 0;
  for (const Block& b : blocks) {
    any_dynamic |= std::holds_alternative<Dynamic>(b.content);
    any_fixed |= std::holds_alternative<Fixed>(b.content);
    any_stored |= std::holds_alternative<Stored>(b.content);
    token_count += tokens_of(b).size();
    for (const Token& t : tokens_of(b))
      if (t.is_match) largest = std::max<uint32_t>(largest, t.distance);
    if (mem_from_blocks == 0 && !b.is_final && !std::holds_alternative<Stored>(b.content)) {
      const uint64_t n = tokens_of(b).size();
      for (int k = 1; k <= 9; ++k)
        if (n == (uint64_t{1} << (k + 6)) - 1) mem_from_blocks = k;
    }
  }
  found.fixed = !any_dynamic && any_fixed;
  found.window_bits = window_for(largest);
  std::vector<uint8_t> mems;
  if (mem_from_blocks) mems.push_back(static_cast<uint8_t>(mem_from_blocks));
  else mems.assign(std::begin(MEM_LEVEL_ORDER), std::end(MEM_LEVEL_ORDER));

  const std::vector<uint32_t> starts = block_starts(blocks);
  const bool has_middle = blocks.size() >= 9;
  const size_t middle = blocks.size() / 2;

  // The 16 trials of one memory level in order, each scored with the best
  // score of the trials before it in this run as its limit (starting at
  // `limit`), so a score is exact when below that limit and clipped to it
  // otherwise. A trial that scores 0 ends the run: detection stops there.
  struct Score {
    uint8_t level;
    bool filtered;
    uint64_t n;
  };
  // With `whole`, a trial that scores 0 on a stream of more tokens than the
  // sample, at a level of short chains (below 256), goes on through the rest
  // of the stream from where its run from the start stopped, and `whole`
  // tells whether it missed none there either.
  auto trials = [&](uint8_t mem_level, uint64_t limit, Walks& walks_a, Walks& walks_b, bool* whole = nullptr) {
    std::vector<Score> scores;
    ZlibParams primed = found;
    primed.mem_level = mem_level;
    // Priming depends on neither the level nor the strategy: each trial runs
    // on a working copy set back to the primed model before it.
    const Zlib a(padded, primed, 0);
    Zlib ma = a;
    std::optional<Zlib> b, mb;
    if (has_middle) {
      b.emplace(padded, primed, starts[middle]);
      mb.emplace(*b);
    }
    for (uint8_t level : LEVEL_ORDER) {
      for (bool filtered : {false, true}) {
        if (filtered && level < 4) continue;
        // The first trial, which most often wins, walks zlib's chains itself:
        // recording its walks for the trials after it costs more than they
        // save it.
        const bool share = level >= 4 && !(level == LEVEL_ORDER[0] && !filtered);
        ma.reset_to(a);
        ma.set_strategy(level, filtered);
        if (share) ma.share_walks(&walks_a);
        Cursor from_start;
        uint64_t n = mismatches_at(ma, blocks, from_start, SAMPLE_TOKENS, limit);
        if (b && n < limit) {
          mb->reset_to(*b);
          mb->set_strategy(level, filtered);
          if (share) mb->share_walks(&walks_b);
          n += mismatches(padded, *mb, blocks, starts, middle, limit - n);
        }
        scores.push_back({level, filtered, n});
        limit = std::min(limit, n);
        // Only where the caller's own pass would cost the same: a level
        // whose groups keep no finer chains (the trials keep none).
        if (n == 0 && whole && token_count > SAMPLE_TOKENS && !any_stored && ZLIB_CONFIG[level].max_chain < 256) {
          // The model's own walks from here on: the shared ones would keep
          // records for every further position.
          ma.share_walks(nullptr);
          *whole = mismatches_at(ma, blocks, from_start, UINT64_MAX, 1) == 0;
        }
        if (n == 0) return scores;
      }
    }
    return scores;
  };

  // The trials in detection's order against the best score so far: a trial
  // wins only below it, and a score of 0 ends detection. A score clipped to a
  // limit at or above the best so far reads as that best: it does not win,
  // just as the trial run against the best itself would not.
  uint64_t best = std::numeric_limits<uint64_t>::max();
  // A score of 0 over a sample that held every token (the run from the
  // start compares up to SAMPLE_TOKENS of them; stored blocks go uncompared)
  // shows the winner predicting the whole stream; on a longer stream, so does
  // a winner under the first memory level that went on through the rest.
  bool whole = false;
  const bool go_on = every_token && *every_token;
  const auto answer = [&] {
    if (every_token) *every_token = best == 0 && !any_stored && (token_count <= SAMPLE_TOKENS || whole);
    return found;
  };
  found.level = 6;
  found.mem_level = mems[0];
  found.filtered = false;
  auto take = [&](uint8_t mem_level, const std::vector<Score>& scores) {
    for (const Score& sc : scores) {
      const uint64_t n = std::min(sc.n, best);
      if (n < best) {
        best = n;
        found.level = sc.level;
        found.filtered = sc.filtered;
        found.mem_level = mem_level;
      }
      if (n == 0) return true;
    }
    return false;
  };
  // The lazy-level trials share their chain walks, one set for the trials
  // from the start and one for those from the middle: the first memory
  // level's alone, then those of the levels that run after it on this thread
  // across the levels. Their storage stays with the thread for the next
  // stream; the counts are set back to zero before the stream's data goes.
  thread_local Walks walks_a, walks_b;
  walks_a.reset(0);
  walks_b.reset(has_middle ? starts[middle] : 0);
  struct Done {
    ~Done() {
      walks_a.reset(0);
      walks_b.reset(0);
    }
  } done;
  if (take(mems[0], trials(mems[0], best, walks_a, walks_b, go_on ? &whole : nullptr))) return answer();
  // A good score under the first memory level ends detection; otherwise the
  // other memory levels run in parallel, each from the best score so far,
  // which no later trial can beat without scoring below it. Their scores are
  // taken in order afterwards, which gives the winner the trials give one
  // after the other.
  if (mems.size() == 1 || best * 100 < 8192) return answer();
  // Below SERIAL_BELOW plain bytes the trials take less than starting
  // threads (and faulting in their fresh storage) would: the memory levels
  // run one after the other on this thread, each from the best score so far,
  // which picks the same winner.
  if (padded.size() - PADDING < SERIAL_BELOW) {
    walks_a.reset(0, true);
    walks_b.reset(has_middle ? starts[middle] : 0, true);
    for (size_t i = 1; i < mems.size(); ++i)
      if (take(mems[i], trials(mems[i], best, walks_a, walks_b))) return answer();
    return answer();
  }
  const uint64_t after_first = best;
  const auto rest = each(mems.size() - 1, [&](size_t i) {
    Walks own_a, own_b;
    own_a.reset(0);
    own_b.reset(has_middle ? starts[middle] : 0);
    return trials(mems[i + 1], after_first, own_a, own_b);
  });
  for (size_t i = 0; i < rest.size(); ++i)
    if (take(mems[i + 1], rest[i])) return answer();
  return answer();
}

}  // namespace vorl::reflate::zlib
