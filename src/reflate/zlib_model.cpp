// The step-by-step model of zlib's compressor (see zlib.h).
#include <algorithm>
#include <bit>
#include <cstring>
#include <immintrin.h>
#include <new>

#include "bits.h"
#include "error.h"
#include "le.h"
#include "reflate/zlib.h"

namespace vorl::reflate::zlib {

const std::array<ZlibConfig, 10> ZLIB_CONFIG = {{
    {0, 0, 0, 0},
    {4, 4, 8, 4},
    {4, 5, 16, 8},
    {4, 6, 32, 32},
    {4, 4, 16, 16},
    {8, 16, 32, 32},
    {8, 16, 128, 128},
    {8, 32, 128, 256},
    {32, 128, 258, 1024},
    {32, 258, 258, 4096},
}};

std::vector<uint8_t> pad(std::span<const uint8_t> plain) {
  std::vector<uint8_t> out;
  out.reserve(plain.size() + PADDING);
  out.assign(plain.begin(), plain.end());
  out.resize(plain.size() + PADDING, 0);
  return out;
}

namespace {


// Equal leading bytes of a and b, at most 258, the first two known equal.
// Bytes 2 to 257 are compared 32 at a time (8 loads at most, reading no byte
// past a + 257 or b + 257).
inline uint32_t common_length(const uint8_t* a, const uint8_t* b) {
  for (uint32_t len = 2; len < 258; len += 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + len));
    const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + len));
    const uint32_t differ = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(x, y)));
    if (differ != 0) return len + static_cast<uint32_t>(std::countr_zero(differ));
  }
  return 258;
}

// The two bytes at p and the two that end a match of `best` bytes from p, as
// one word: a candidate whose word differs from pos's cannot be longer than
// best, so a walk rejects it with one compare and one branch.
inline uint32_t pair_word(const uint8_t* p, uint32_t best) {
  return uint32_t{load_le16(p + best - 1)} << 16 | load_le16(p);
}

// Where a walk along a chain stands: the entry of its candidate and the
// candidate's place along the chain (from 0).
struct ChainCursor {
  uint32_t entry, place;
};

enum class Step : uint8_t { candidate, out_of_reach, chain_spent };

// Moves a walk from its candidate to the next one along the chain whose pair
// word for `longest` bytes is pos's (pair_word): candidate when it finds one,
// out_of_reach when the chain leaves the window first (an entry at or below
// `limit`), chain_spent when the place reaches `stop` first.
//
// This is the walk's hot loop: it runs once per rejected candidate. Kept out
// of line and given nothing but what it needs, it holds all its values in
// registers, and its alignment keeps the loop where its own code puts it,
// whatever the code around it.
[[gnu::noinline, gnu::aligned(64)]] Step next_candidate(const Zlib::ChainSearch& s, uint32_t longest, uint32_t stop,
                                                         ChainCursor& cursor) {
  const uint8_t* const window = s.window;
  const uint8_t* const window_end = window + longest - 1;
  const uint16_t* const prev = s.prev;
  const uint32_t mask = s.window_mask, limit = s.reach.limit, key = pair_word(s.at, longest);
  uint32_t entry = cursor.entry, place = cursor.place;
  Step step;
  for (;;) {
    ++place;
    entry = prev[entry & mask];
    if (entry <= limit) {
      step = Step::out_of_reach;
      break;
    }
    if (place >= stop) {
      step = Step::chain_spent;
      break;
    }
    if ((uint32_t{load_le16(window_end + entry)} << 16 | load_le16(window + entry)) == key) {
      step = Step::candidate;
      break;
    }
  }
  cursor = ChainCursor{entry, place};
  return step;
}

}  // namespace

Zlib::Zlib(std::span<const uint8_t> padded, ZlibParams params, uint32_t start, bool finer)
    : Zlib(padded, params, start, start, finer) {}

Zlib::Zlib(std::span<const uint8_t> padded, ZlibParams params, uint32_t start, uint32_t pass_start, bool finer)
    : data_(padded), params_(params), pass_start_(pass_start), finer_(finer) {
  if (params.level > 9 || params.mem_level < 1 || params.mem_level > 9 || params.window_bits < 9 ||
      params.window_bits > 15)
    fatal("reflate: zlib settings out of range");
  end_ = static_cast<uint32_t>(padded.size() - PADDING);
  window_size_ = 1u << params.window_bits;
  window_mask_ = window_size_ - 1;
  max_dist_ = window_size_ - 262;
  hash_mask_ = (1u << (params.mem_level + 7)) - 1;
  hash_shift_ = hash_shift(params.mem_level);
  head_ = Table<uint16_t>(size_t{hash_mask_} + 1);
  prev_ = Table<uint16_t>(window_size_);
  if (finer_) {
    hash_count_ = Table<uint16_t>(size_t{hash_mask_} + 1);
    finer_head_ = Table<uint32_t>(size_t{FINER_LEVELS} << FINER_BITS);
    finer_link_ = Table<uint32_t>(size_t{FINER_LEVELS} * window_size_);
  }
  if (pass_start > start) fatal("reflate: a model primed before its pass's start");
  // The pass's model, made at pass_start, starts its base a window before
  // it and slides a window at a time, when it inserts a string at or past
  // base + 2 * window - 262. At start it has inserted the strings below
  // min(start, end - 2), so its base there is the one the last of them
  // slid it to.
  window_base_ = pass_start >= window_size_ ? pass_start - window_size_ : 0;
  const uint32_t last = std::min(start, end_ >= 2 ? end_ - 2 : 0);
  if (last > window_base_) {
    const uint64_t reach = uint64_t{last - 1 - window_base_} + 262;
    if (reach >= 2 * uint64_t{window_size_})
      window_base_ += static_cast<uint32_t>((reach / window_size_ - 1) * window_size_);
  }
  primed_window_base_ = window_base_;
  // Only the window before start can matter to a search from start on.
  // The pass's model holds older strings too, but none that a search could
  // reach: they lie further back than any match may, and the chains end
  // before them.
  first_inserted_ = std::max(window_base_, start >= window_size_ ? start - window_size_ : 0);
  inserted_ = first_inserted_;
  insert_to(start);
  inserted_ = start;
}

Zlib::~Zlib() {
  if (head_.empty() || prev_.empty() || window_base_ != primed_window_base_) return;
  // Before a slide every string inserted lies in [first_inserted_, inserted_)
  // (below the last two bytes), and each wrote only its hash's head and its
  // own prev entry. Clearing those is cheaper than filling the tables anew
  // while the strings are few next to the tables' size.
  const uint32_t stop = std::min(inserted_, end_ >= 2 ? end_ - 2 : 0);
  if (stop <= first_inserted_) {
    head_.release_clean();
    prev_.release_clean();
    return;
  }
  if (uint64_t{stop - first_inserted_} * 4 > head_.size() + prev_.size()) return;
  for (uint32_t i = first_inserted_; i < stop; ++i) {
    head_[hash_at(i)] = 0;
    prev_[(i - window_base_) & window_mask_] = 0;
  }
  head_.release_clean();
  prev_.release_clean();
}

void Zlib::set_strategy(uint8_t level, bool filtered) {
  if (level > 9) fatal("reflate: zlib level out of range");
  params_.level = level;
  params_.filtered = filtered;
}

inline Zlib::Reach Zlib::reach(uint32_t pos, uint32_t length_to_beat) const {
  const ZlibConfig& cfg = ZLIB_CONFIG[params_.level];
  const uint32_t lookahead = end_ - pos;
  const uint32_t rel = pos - window_base_;
  return Reach{length_to_beat >= cfg.good_length ? cfg.max_chain >> 2 : cfg.max_chain, lookahead,
               std::min(cfg.nice_length, lookahead), rel > max_dist_ ? rel - max_dist_ : 0};
}

inline Zlib::ChainSearch Zlib::chain_search(uint32_t pos, uint32_t length_to_beat) const {
  return ChainSearch{reach(pos, length_to_beat), data_.data() + window_base_, prev_.data(), window_mask_,
                     data_.data() + pos};
}

uint32_t Zlib::hash_at(uint32_t i) const {
  return hash3(data_.data() + i, hash_shift_, hash_mask_);
}

// Moves a table's entries down by the window size, as zlib does when its
// window slides: an entry that falls below it becomes 0, no entry. The
// tables' sizes are powers of two of at least 256.
void Zlib::slide(Table<uint16_t>& table) const {
  const __m256i by = _mm256_set1_epi16(static_cast<short>(window_size_));
  uint16_t* e = table.data();
  for (size_t i = 0; i < table.size(); i += 16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(e + i), _mm256_subs_epu16(v, by));
  }
}

void Zlib::insert_to(uint32_t upto) {
  // No string starts within the last two bytes; with fewer than two bytes of
  // data nothing is inserted.
  const uint32_t last = end_ >= 2 ? end_ - 2 : 0;
  const uint32_t stop = std::min(upto, last);
  uint32_t i = inserted_;
  while (i < stop) {
    // The window slides when the first position at or past this point is
    // inserted; the run up to it needs no check.
    const uint64_t slide_at = uint64_t{window_base_} + 2 * window_size_ - 262;
    if (i >= slide_at) {
      slide(head_);
      slide(prev_);
      window_base_ += window_size_;
      continue;
    }
    const uint32_t run_end = static_cast<uint32_t>(std::min<uint64_t>(stop, slide_at));
    if (finer_) insert_run<true, true>(i, run_end);
    else insert_run<false, true>(i, run_end);
    i = run_end;
  }
  inserted_ = std::max(inserted_, upto);
}

namespace {

// The finer chains' hashes of 4, 6, 8, 16 and 32 bytes at p, Bits wide.
constexpr uint64_t MIX1 = 0x9E3779B97F4A7C15ull, MIX2 = 0xC2B2AE3D27D4EB4Full;
template <unsigned Bits>
inline void finer_hashes(const uint8_t* p, uint32_t (&h)[5]) {
  const uint64_t a = load_le64(p), b = load_le64(p + 8), c = load_le64(p + 16), d = load_le64(p + 24);
  h[0] = static_cast<uint32_t>((uint64_t{load_le32(p)} * MIX1) >> (64 - Bits));
  h[1] = static_cast<uint32_t>(((a << 16) * MIX1) >> (64 - Bits));
  const uint64_t x = a * MIX1;
  h[2] = static_cast<uint32_t>(x >> (64 - Bits));
  const uint64_t y = (x ^ b) * MIX2;
  h[3] = static_cast<uint32_t>(y >> (64 - Bits));
  h[4] = static_cast<uint32_t>((((y ^ c) * MIX1) ^ d) * MIX2 >> (64 - Bits));
}

}  // namespace

// Inserts the strings at [from, to), all before the next slide: into zlib's
// chains unless ZlibChains is false, and into the finer chains when Finer.
template <bool Finer, bool ZlibChains>
void Zlib::insert_run(uint32_t from, uint32_t to) {
  const uint8_t* d = data_.data();
  uint16_t* head = head_.data();
  uint16_t* prev = prev_.data();
  const uint32_t base = window_base_, window_mask = window_mask_, hash_mask = hash_mask_, shift = hash_shift_;
  const uint32_t window_size = window_size_;
  uint16_t* const count = hash_count_.data();
  uint32_t* const fhead = finer_head_.data();
  uint32_t* const flink = finer_link_.data();
  for (uint32_t i = from; i < to; ++i) {
    const uint8_t* p = d + i;
    const uint32_t h = hash3(p, shift, hash_mask);
    if constexpr (ZlibChains) {
      prev[(i - base) & window_mask] = head[h];
      head[h] = static_cast<uint16_t>(i - base);
    }
    if constexpr (Finer) {
      const uint32_t number = uint32_t{count[h]++} << 16;
      uint32_t fh[FINER_LEVELS];
      finer_hashes<FINER_BITS>(p, fh);
#pragma GCC unroll 8
      for (unsigned k = 0; k < FINER_LEVELS; ++k) {
        uint32_t& head_k = fhead[(k << FINER_BITS) + fh[k]];
        flink[k * window_size + (i & window_mask)] = number | std::min(i - head_k, FAR_LINK);
        head_k = i;
      }
    }
  }
}

// The finer chains of a model that ran without them: the strings of the last
// window, inserted in order, are every string a search from here on can
// reach (searches go forward, and none reaches further back than the window).
// Each string's number then counts the strings of its zlib hash inserted
// before it from the window's start on, so differences of numbers are still
// places along zlib's chains.
void Zlib::start_finer() {
  finer_ = true;
  finer_later_ = false;
  hash_count_ = Table<uint16_t>(size_t{hash_mask_} + 1);
  finer_head_ = Table<uint32_t>(size_t{FINER_LEVELS} << FINER_BITS);
  finer_link_ = Table<uint32_t>(size_t{FINER_LEVELS} * window_size_);
  const uint32_t stop = std::min(inserted_, end_ >= 2 ? end_ - 2 : 0);
  const uint32_t from = std::max(first_inserted_, stop > window_size_ ? stop - window_size_ : 0);
  if (from < stop) insert_run<true, false>(from, stop);
}

void Zlib::count_search() {
  if (++searched_ < FINER_CHECK) return;
  if (walked_ >= uint64_t{FINER_CHECK} * LONG_WALK) start_finer();
  searched_ = 0;
  walked_ = 0;
}

Found Zlib::chain_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const {
  const auto [reach, window, prev, window_mask, at] = chain_search(pos, length_to_beat);
  const auto [chain_limit, lookahead, nice, limit] = reach;
  uint32_t chain = chain_limit;
  uint32_t best = length_to_beat, start = 0;
  // Candidates are rejected by their pair word (pair_word); `window_end` is
  // the window moved to the candidates' last two bytes. The loop stays inline
  // here: zlib's own walks are short, and a call per measured candidate (as
  // one_level makes) costs more than it saves.
  uint32_t at_key = pair_word(at, best);
  const uint8_t* window_end = window + best - 1;
  uint32_t entry = chain_entry;
  for (;;) {
    if ((uint32_t{load_le16(window_end + entry)} << 16 | load_le16(window + entry)) == at_key) {
      const uint32_t len = common_length(window + entry, at);
      if (len > best) {
        start = window_base_ + entry;
        best = len;
        if (len >= nice) break;
        at_key = pair_word(at, best);
        window_end = window + best - 1;
      }
    }
    entry = prev[entry & window_mask];
    if (entry <= limit || --chain == 0) break;
  }
  steps_.add(chain_limit - chain + 1);
  if (finer_later_) walked_ += chain_limit - chain + 1;
  return Found{std::min(best, lookahead), start};
}

// The search through the finer chains (see Zlib in zlib.h): the result of
// zlib's walk, visiting only strings that share at least the best length's
// prefix level with pos.
Found Zlib::finer_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const {
  const auto [chain, lookahead, nice, limit] = reach(pos, length_to_beat);
  uint32_t best = length_to_beat, start = 0;
  const uint8_t* const d = data_.data();
  const uint8_t* const at = d + pos;
  const uint32_t window_mask = window_mask_;
  // Until a string matches three bytes, zlib's own chain: the strings it
  // passes share fewer, and a walk that ends here ends zlib's too.
  if (best < 3) {
    const uint8_t* const window = d + window_base_;
    const uint16_t* const prev = prev_.data();
    uint32_t entry = chain_entry, left = chain;
    for (;;) {
      steps_.add(1);
      const uint8_t* cand = window + entry;
      if (load_le16(cand + best - 1) == load_le16(at + best - 1) && load_le16(cand) == load_le16(at)) {
        const uint32_t len = common_length(cand, at);
        if (len > best) {
          start = window_base_ + entry;
          best = len;
          if (len >= nice) return Found{std::min(best, lookahead), start};
          if (best >= 3) break;
        }
      }
      entry = prev[entry & window_mask];
      if (entry <= limit || --left == 0) return Found{std::min(best, lookahead), start};
    }
  }
  // The finer level of a best length: the longest prefix of at most best + 1
  // bytes, which every string that beats it shares with pos.
  const auto level_of = [](uint32_t b) -> unsigned { return b >= 31 ? 4 : b >= 15 ? 3 : b >= 7 ? 2 : b >= 5 ? 1 : 0; };
  static_assert(FINER_PREFIX[0] == 4 && FINER_PREFIX[1] == 6 && FINER_PREFIX[2] == 8 && FINER_PREFIX[3] == 16 &&
                FINER_PREFIX[4] == 32);
  const uint32_t floor = window_base_ + limit;  // zlib's distance limit, and its cut at a slide
  const uint32_t first = window_base_ + chain_entry;
  const uint32_t pos_number = finer_link_[pos & window_mask] >> 16;
  const uint32_t at3 = load_le32(at) & 0xFFFFFF;
  unsigned level = level_of(best);
  // The walk goes on from the best string when it lies on the level's chain,
  // else from pos; the strings newer than the best on that chain were all
  // looked at already (they share fewer bytes, or the hash collided).
  uint32_t from = start != 0 && best >= FINER_PREFIX[level] ? start : pos;
  uint32_t newest = start != 0 ? start : pos;
  const uint32_t* links = finer_link_.data() + level * window_size_;
  // `link` is the link of the string at `held`.
  uint32_t held = from;
  uint32_t link = links[from & window_mask];
  for (;;) {
    steps_.add(1);
    // A distance of FAR_LINK gives a string past the distance limit, older
    // than the chain's first entry: the walk ends there as at any such one.
    const uint32_t x = held - (link & FAR_LINK);
    // zlib looks at its chain's first entry whatever its distance (the
    // callers allow up to max_dist_, one more than the limit allows the
    // rest); from there on the chain ends at the limit.
    if (x <= floor && x != first) {
      if (x < first) break;
      held = x;
      link = links[x & window_mask];
      continue;
    }
    held = x;
    link = links[x & window_mask];
    if (x >= newest) continue;
    const uint8_t* cand = d + x;
    // A string that differs in its first three bytes is a collision of the
    // finer hash, outside pos's zlib chain; one that shares them is on it,
    // at the place its number gives.
    if ((load_le32(cand) & 0xFFFFFF) != at3) continue;
    if (static_cast<uint16_t>(pos_number - 1 - (link >> 16)) >= chain) break;
    if (load_le16(cand + best - 1) != load_le16(at + best - 1)) continue;
    const uint32_t len = common_length(cand, at);
    if (len <= best) continue;
    best = len;
    start = x;
    if (len >= nice) break;
    const unsigned l = level_of(best);
    if (l != level) {
      level = l;
      links = finer_link_.data() + level * window_size_;
      if (best < FINER_PREFIX[level]) {
        held = pos;
        link = links[pos & window_mask];
        newest = x;
      } else {
        held = x;
        link = links[x & window_mask];
      }
    }
  }
  return Found{std::min(best, lookahead), start};
}

// The walk as it was first written: the reference that chain_match and
// finer_match are tested against.
Found Zlib::longest_match_plain(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const {
  const auto [reach, window, prev, window_mask, at] = chain_search(pos, length_to_beat);
  const auto [chain_limit, lookahead, nice, limit] = reach;
  uint32_t chain = chain_limit;
  uint32_t best = length_to_beat, start = 0;
  for (;;) {
    const uint8_t* cand = window + chain_entry;
    if (pair_word(cand, best) == pair_word(at, best)) {
      const uint32_t len = common_length(cand, at);
      if (len > best) {
        start = window_base_ + chain_entry;
        best = len;
        if (len >= nice) break;
      }
    }
    chain_entry = prev[chain_entry & window_mask];
    if (chain_entry <= limit || --chain == 0) break;
  }
  return Found{std::min(best, lookahead), start};
}

void Walks::reset(uint32_t start, bool across_levels) {
  // Storage grown by one long stream is not kept for the next.
  constexpr size_t KEEP = size_t{1} << 18;
  auto clear = [](auto& v) {
    if (v.capacity() > KEEP) std::decay_t<decltype(v)>().swap(v);
    else v.clear();
  };
  clear_counts();
  start_ = start;
  across_ = across_levels;
  low_ = 0;
  low_set_ = false;
  clear(index_);
  clear(walks_);
  clear(records_);
  clear(link_);
  clear(latest_);
  latest_used_ = 0;
  clear(counts_.before);
}

// Sets the counts back to zero: just the hashes of the strings counted while
// they are few next to the table.
void Walks::clear_counts() {
  Counts& c = counts_;
  if (c.mem_level == 0) return;
  const uint32_t n = c.upto - low_;
  if (uint64_t{n} * 4 < uint64_t{c.mask} + 1) {
    for (uint32_t x = low_; x < c.upto; ++x) c.per_hash[hash3(c.data + x, c.shift, c.mask)] = 0;
  } else {
    std::fill(c.per_hash.begin(), c.per_hash.begin() + c.mask + 1, 0);
  }
  c.mem_level = 0;
  c.upto = 0;
  c.data = nullptr;
}

void Walks::add(Walk& walk, const Record& record) {
  records_.push_back(record);
  const uint32_t id = static_cast<uint32_t>(records_.size());
  if (walk.last) records_[walk.last - 1].next = id;
  else walk.first = id;
  walk.last = id;
}

Walks::Walk& Walks::at(uint32_t pos) {
  const size_t i = pos - start_;
  if (i >= index_.size()) index_.resize(std::max(i + 1, index_.size() * 2), 0);
  if (index_[i] == 0) {
    walks_.emplace_back();
    index_[i] = static_cast<uint32_t>(walks_.size());
  }
  return walks_[index_[i] - 1];
}

// Links every string below upto (from low_ on) to the latest earlier one
// with the same three bytes.
void Walks::link_to(const Zlib& model, uint32_t upto) {
  const uint8_t* d = model.data_.data();
  for (uint32_t x = low_ + static_cast<uint32_t>(link_.size()); x < upto; ++x) {
    if (latest_used_ * 2 >= latest_.size()) {
      // Grows the table fourfold and places every entry anew.
      std::vector<uint64_t> old = std::move(latest_);
      latest_.assign(std::max<size_t>(4096, old.size() * 4), 0);
      const size_t mask = latest_.size() - 1;
      for (const uint64_t e : old) {
        if (e == 0) continue;
        size_t j = ((e >> 32) * 0x9E3779B1u >> 8) & mask;
        while (latest_[j] != 0) j = (j + 1) & mask;
        latest_[j] = e;
      }
    }
    const uint64_t key = (uint64_t{d[x]} << 16 | uint64_t{d[x + 1]} << 8 | d[x + 2]) + 1;
    const size_t mask = latest_.size() - 1;
    size_t j = (key * 0x9E3779B1u >> 8) & mask;
    while (latest_[j] != 0 && latest_[j] >> 32 != key) j = (j + 1) & mask;
    if (latest_[j] == 0) {
      link_.push_back(0);
      ++latest_used_;
    } else {
      link_.push_back(static_cast<uint32_t>(latest_[j]));
    }
    latest_[j] = key << 32 | x;
  }
}

const uint32_t* Walks::prepare(const Zlib& model, uint32_t pos) {
  if (!low_set_) {
    low_ = model.first_inserted_;
    low_set_ = true;
  } else if (low_ != model.first_inserted_) {
    fatal("reflate: shared walks of trials with different starts");
  }
  if (pos < low_) fatal("reflate: shared walk below the trials' first string");
  if (low_ + link_.size() <= pos) link_to(model, pos + 1);
  Counts& c = counts_;
  if (c.mem_level != model.params_.mem_level) {
    clear_counts();
    c.mem_level = model.params_.mem_level;
    c.mask = model.hash_mask_;
    c.shift = model.hash_shift_;
    c.data = model.data_.data();
    if (c.per_hash.size() <= c.mask) c.per_hash.resize(size_t{c.mask} + 1, 0);
    c.upto = low_;
  }
  if (c.upto <= pos) {
    c.before.resize(pos + 1 - low_);
    uint32_t* per_hash = c.per_hash.data();
    const uint8_t* d = c.data;
    for (uint32_t x = c.upto; x <= pos; ++x) {
      const uint32_t h = hash3(d + x, c.shift, c.mask);
      c.before[x - low_] = per_hash[h]++;
    }
    c.upto = pos + 1;
  }
  return c.before.data();
}

// longest_match through one memory level's shared walks: the same candidates
// in the same order, each one's length measured once for all trials.
Found Walks::one_level(Zlib& m, uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) {
  const Zlib::ChainSearch s = m.chain_search(pos, length_to_beat);
  const uint32_t chain = s.reach.chain, lookahead = s.reach.lookahead, nice = s.reach.nice;
  uint32_t best = length_to_beat, start = 0;
  Walks& w = *m.walks_;
  Walk* walk = &w.at(pos);
  if (!walk->started) {
    walk->started = true;
    walk->next = chain_entry;
  }
  // What earlier walks found within this one's reach.
  for (uint32_t r = walk->first; r != 0;) {
    const Record& rec = w.records_[r - 1];
    if (rec.index >= chain) return Found{std::min(best, lookahead), start};
    if (rec.length > best) {
      best = rec.length;
      start = rec.start;
      if (best >= nice) return Found{std::min(best, lookahead), start};
    }
    r = rec.next;
  }
  if (walk->done || walk->scanned >= chain) return Found{std::min(best, lookahead), start};
  // Walk on from where the farthest walk so far stopped: next_candidate
  // passes the candidates that the pair word rejects, and each other one is
  // measured here. A walk that meets the nice length looks at no candidate
  // after that one.
  uint32_t longest = walk->longest;
  uint32_t stop = chain;
  ChainCursor cursor{walk->next, walk->scanned};
  Step step = pair_word(s.window + cursor.entry, longest) == pair_word(s.at, longest)
                  ? Step::candidate
                  : next_candidate(s, longest, stop, cursor);
  bool done = false;
  while (step == Step::candidate) {
    const uint32_t len = common_length(s.window + cursor.entry, s.at);
    if (len > longest) {
      const uint32_t c = m.window_base_ + cursor.entry;
      longest = len;
      w.add(*walk, {c, static_cast<uint16_t>(len), static_cast<uint16_t>(cursor.place), 0});
      if (len > best) {
        best = len;
        start = c;
        if (len >= nice) stop = cursor.place + 1;
      }
      if (len >= 258) {
        ++cursor.place;
        done = true;
        break;
      }
    }
    step = next_candidate(s, longest, stop, cursor);
  }
  if (step == Step::out_of_reach) done = true;
  walk->scanned = cursor.place;
  walk->next = cursor.entry;
  walk->longest = static_cast<uint16_t>(longest);
  walk->done = done;
  return Found{std::min(best, lookahead), start};
}

// longest_match through walks shared across memory levels: the candidates
// that can set a new longest length in the same order, with the same chain
// limit and window, each one's length measured once for all trials.
Found Walks::across_levels(Zlib& m, uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) {
  const auto [chain, lookahead, nice, limit] = m.reach(pos, length_to_beat);
  uint32_t best = length_to_beat, start = 0;
  Walks& w = *m.walks_;
  const uint32_t* before = w.prepare(m, pos);
  const uint32_t low = w.low_;
  // A candidate's place along this model's chain of pos: the strings of the
  // hash between the two.
  const uint32_t pos_before = before[pos - low];
  auto place = [&](uint32_t c) { return pos_before - before[c - low] - 1; };
  // The walk takes the chain's first entry (which the caller checked is in
  // reach) and then entries above the window's limit; candidates only get
  // older along the chain, so the first one out of reach ends it.
  const uint32_t bound = m.window_base_ + limit;
  const uint32_t head = m.window_base_ + chain_entry;
  auto in_reach = [&](uint32_t c) { return c > bound || c == head; };
  Walk* walk = &w.at(pos);
  if (!walk->started) {
    walk->started = true;
    walk->next = w.link_[pos - low];
    walk->done = walk->next == 0;
  }
  // What earlier walks found within this one's reach.
  for (uint32_t r = walk->first; r != 0;) {
    const Record& rec = w.records_[r - 1];
    if (place(rec.start) >= chain || !in_reach(rec.start)) return Found{std::min(best, lookahead), start};
    if (rec.length > best) {
      best = rec.length;
      start = rec.start;
      if (best >= nice) return Found{std::min(best, lookahead), start};
    }
    r = rec.next;
  }
  if (walk->done) return Found{std::min(best, lookahead), start};
  // Walk on from where the farthest walk so far stopped. Every candidate has
  // pos's first three bytes, so the pair ending the longest length is the
  // one test before measuring.
  const uint8_t* at = m.data_.data() + pos;
  uint32_t longest = walk->longest;
  uint32_t c = walk->next;
  bool done = false;
  while (c != 0) {
    if (place(c) >= chain || !in_reach(c)) break;
    const uint8_t* cand = m.data_.data() + c;
    bool nice_met = false;
    if (load_le16(cand + longest - 1) == load_le16(at + longest - 1)) {
      const uint32_t len = common_length(cand, at);
      if (len > longest) {
        longest = len;
        w.add(*walk, {c, static_cast<uint16_t>(len), 0, 0});
        if (len > best) {
          best = len;
          start = c;
          nice_met = len >= nice;
        }
        done = len >= 258;
      }
    }
    c = w.link_[c - low];
    if (done || nice_met) break;
  }
  walk->next = c;
  walk->longest = static_cast<uint16_t>(longest);
  walk->done = done || c == 0;
  return Found{std::min(best, lookahead), start};
}

Found Zlib::shared_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) {
  return walks_->across_ ? Walks::across_levels(*this, pos, chain_entry, length_to_beat)
                         : Walks::one_level(*this, pos, chain_entry, length_to_beat);
}

Found Zlib::search(uint32_t pos, uint32_t length_to_beat) {
  insert_to(pos + 1);
  if (end_ - pos < 3 || length_to_beat >= ZLIB_CONFIG[params_.level].max_lazy) return {};
  const uint16_t head = chain_head(pos);
  if (head == 0 || pos - (window_base_ + head) > max_dist_) return {};
  const Found f = walks_ ? shared_match(pos, head, length_to_beat) : longest_match(pos, head, length_to_beat);
  if (finer_later_) count_search();
  if (f.length <= length_to_beat) return {};
  if (f.length >= 6) return f;
  if (params_.filtered || (f.length == 3 && pos - f.start > 4096)) return {};
  return f;
}

Token Zlib::predict(uint32_t pos) {
  const Token literal = literal_token(data_[pos]);
  if (params_.level == 0) return literal;
  if (params_.level <= 3) {
    insert_to(pos + 1);
    if (end_ - pos < 3) return literal;
    const uint16_t head = chain_head(pos);
    if (head == 0 || pos - (window_base_ + head) > max_dist_) return literal;
    const Found f = longest_match(pos, head, 2);
    if (f.length <= 2) return literal;
    return match_token(static_cast<uint16_t>(f.length), static_cast<uint16_t>(pos - f.start));
  }
  Found first{};
  if (pending_) first = Found{pending_length_, pending_start_};
  else first = search(pos, 2);
  pending_ = false;
  if (first.length < 3) return literal;
  const Found next = search(pos + 1, first.length);
  if (next.length <= first.length)
    return match_token(static_cast<uint16_t>(first.length), static_cast<uint16_t>(pos - first.start));
  pending_ = true;
  pending_length_ = next.length;
  pending_start_ = next.start;
  return literal;
}

uint32_t Zlib::commit(uint32_t pos, const Token& t) {
  if (!t.is_match) {
    insert_to(pos + 1);
    return pos + 1;
  }
  const uint32_t length = std::min<uint32_t>(t.length, 258);
  pending_ = false;
  const uint32_t next = pos + length;
  if (params_.level >= 4) {
    insert_to(next);
  } else if (length <= ZLIB_CONFIG[params_.level].max_lazy && uint64_t{end_} >= uint64_t{next} + 3) {
    insert_to(next);
  } else {
    insert_to(pos + 1);
  }
  inserted_ = std::max(inserted_, next);
  return next;
}

void Zlib::resume(uint32_t pos) {
  if (uint64_t{pos} > uint64_t{inserted_} + window_size_) {
    // The tables go back through this model's own destructor, which knows
    // which of their entries it wrote.
    const bool later = finer_later_;
    const std::span<const uint8_t> data = data_;
    const ZlibParams params = params_;
    const bool finer = finer_;
    const uint32_t pass_start = pass_start_;
    this->~Zlib();
    new (this) Zlib(data, params, pos, pass_start, finer);
    finer_later_ = later;
  } else {
    insert_to(pos);
  }
  pending_ = false;
}

std::optional<uint32_t> Zlib::chain_hops(uint32_t pos, uint32_t distance) const {
  const uint32_t r = pos - window_base_;
  uint32_t c = end_ - pos >= 3 ? chain_head(pos) : 0;
  const uint32_t limit = r > max_dist_ ? r - max_dist_ : 0;
  for (uint32_t k = 0; k < 4096; ++k) {
    if (c == 0 || c <= limit || r - c == distance) {
      steps_.add(k);
      if (c == 0 || c <= limit) return std::nullopt;
      return k;
    }
    c = prev_[c & window_mask_];
  }
  steps_.add(4096);
  return std::nullopt;
}

std::optional<uint32_t> Zlib::chain_hop_distance(uint32_t pos, uint32_t hops) const {
  const uint32_t r = pos - window_base_;
  uint32_t c = end_ - pos >= 3 ? chain_head(pos) : 0;
  const uint32_t limit = r > max_dist_ ? r - max_dist_ : 0;
  steps_.add(std::min<uint32_t>(hops, 4095));
  for (uint32_t k = std::min<uint32_t>(hops, 4095); k > 0; --k) {
    if (c == 0 || c <= limit) return std::nullopt;
    c = prev_[c & window_mask_];
  }
  if (c == 0 || c <= limit) return std::nullopt;
  return r - c;
}

}  // namespace vorl::reflate::zlib
