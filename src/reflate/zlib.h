// The zlib model of the re-encoder: a step-by-step model of zlib's
// compressor (its level table, hash, chain walk, greedy and lazy matching,
// insertion rules and window slide), parameter detection, and the residual
// that codes where a stream departs from the model.
//
// Every model reads one buffer: the whole stream's plain data followed by
// PADDING zero bytes, so that hashes and match compares near the end run
// without bounds checks. The zeros are part of the model: a compare may run
// into them before its length is clipped to the data. A pass whose positions
// all lie further than that from the end reads nothing of the last PADDING
// bytes' values and nothing past them, so it may be given any buffer that
// holds the data up to its furthest read: close() gives a group that ends
// well before the plain end the plain data itself.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "chain_steps.h"
#include "reflate/coder.h"
#include "reflate/scratch.h"
#include "reflate/stream.h"

namespace vorl::reflate::zlib {

constexpr uint32_t PADDING = 266;

// zlib's hash of the three bytes at p, for a memory level's shift and mask.
inline uint32_t hash3(const uint8_t* p, uint32_t shift, uint32_t mask) {
  return ((uint32_t{p[0]} << (2 * shift)) ^ (uint32_t{p[1]} << shift) ^ p[2]) & mask;
}

// The zlib settings a stream is modelled with. `fixed` (every Huffman block
// is fixed) does not affect matching; the residual reads it.
struct ZlibParams {
  bool filtered = false;
  bool fixed = false;
  uint8_t level = 6;        // 0 to 9
  uint8_t mem_level = 8;    // 1 to 9
  uint8_t window_bits = 15; // 9 to 15
  bool operator==(const ZlibParams&) const = default;
};

// zlib's configuration table, by level.
struct ZlibConfig {
  uint32_t good_length, max_lazy, nice_length, max_chain;
};
extern const std::array<ZlibConfig, 10> ZLIB_CONFIG;

// A copy of the plain data with PADDING zero bytes behind it.
std::vector<uint8_t> pad(std::span<const uint8_t> plain);

struct Found {
  uint32_t length = 0;
  uint32_t start = 0;  // absolute position of the match source; 0 for none
};

class Zlib;

// The chain walks of the lazy levels, shared by the detection trials that
// start at the same position.
//
// On levels 4 to 9 every string is inserted, so when a trial searches at pos
// its chain holds every earlier string of pos's hash back to where the window
// cuts it, whatever the level, strategy or tokens predicted so far (the
// trials commit the stream's own tokens). The candidates along pos's chain,
// and the length of each, are then the same for all those trials; only how
// far a level walks (its chain limit, nice length and length to beat)
// differs. Each position keeps the candidates that set a new longest length,
// in walking order, and how far the walk has gone; a search replays them and
// walks on only past the point that an earlier trial reached. The result is
// the one the search's own walk gives.
//
// Walks made for one memory level follow the model's chain. Walks made
// across memory levels (whose chains differ by their hash collisions) follow
// only the strings with pos's first three bytes, which are the only
// candidates that can match: they are the same for every memory level. A
// candidate's place along a level's chain, which its chain limit is counted
// in, is the number of strings of its hash between it and pos, read off a
// running count per hash. Counting and linking every string costs about what
// one level's walks do, so walks across levels pay only where several
// levels' trials run.
class Walks {
 public:
  Walks() = default;
  Walks(const Walks&) = delete;
  Walks& operator=(const Walks&) = delete;
  // Forgets every walk; `start` is the first position the trials search,
  // and `across_levels` says whether trials of several memory levels share
  // the walks. The storage is kept for the next trials, unless it grew large.
  void reset(uint32_t start, bool across_levels = false);

 private:
  friend class Zlib;
  struct Record {
    uint32_t start;   // absolute position of the candidate
    uint16_t length;
    uint16_t index;   // its place along the chain, from 0 (one level's walks)
    uint32_t next;    // the walk's next record + 1, 0 at its last
  };
  struct Walk {
    uint32_t first = 0, last = 0;  // records + 1, 0 for none
    uint32_t next = 0;             // the next candidate: its chain entry (one level), or its position (0 for none)
    uint32_t scanned = 0;          // candidates looked at (one level)
    uint16_t longest = 2;          // the longest length met so far (2 before any)
    bool started = false;
    bool done = false;             // no candidate is left, or one of 258 was met
  };
  static Found one_level(Zlib& m, uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat);
  static Found across_levels(Zlib& m, uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat);
  // The running counts of the hashes of the memory level searching now
  // (the levels take turns).
  struct Counts {
    uint8_t mem_level = 0;         // 0 before any
    uint32_t mask = 0, shift = 0;
    const uint8_t* data = nullptr;
    std::vector<uint32_t> per_hash;  // zero past the level's hashes, and everywhere between levels
    std::vector<uint32_t> before;    // by pos - low_: the strings of pos's hash from low_ to pos
    uint32_t upto = 0;               // absolute: counted below this
  };
  void clear_counts();
  Walk& at(uint32_t pos);
  // Appends a record to a walk's list.
  void add(Walk& walk, const Record& record);
  // Links and `model`'s counts for every string from low_ through pos.
  const uint32_t* prepare(const Zlib& model, uint32_t pos);
  void link_to(const Zlib& model, uint32_t upto);

  uint32_t start_ = 0;
  bool across_ = false;
  uint32_t low_ = 0;                 // the first string any of the trials inserted
  bool low_set_ = false;
  std::vector<uint32_t> index_;      // by pos - start_: 1 + the walk's slot, 0 for none yet
  std::vector<Walk> walks_;
  std::vector<Record> records_;
  std::vector<uint32_t> link_;       // by pos - low_: the latest earlier string with its three bytes, 0 none
  std::vector<uint64_t> latest_;     // open-addressed: (three bytes + 1) << 32 | latest string
  size_t latest_used_ = 0;
  Counts counts_;
};

// The model state of one pass (one group, or one detection trial). Positions
// are absolute offsets into the padded plain; the tables hold positions
// relative to window_base() (see the constructor), where 0 means no entry.
//
// A model may also keep finer chains (`finer`), which find the same matches
// while visiting far fewer candidates: besides zlib's chains it links every
// inserted string to the previous one with the same hash of its first 4, 6,
// 8, 16 and 32 bytes, and numbers the strings of each zlib hash in the order
// they were inserted. Once a search's best length is L, only a string that
// shares L + 1 bytes can beat it, and every such string lies on the finer
// chain of the longest prefix of at most L + 1 bytes. Past the hash
// collisions, which the walk skips, those chains are subsequences of zlib's
// chain in the same order, and a string's place along
// zlib's chain is the difference of the two numbers, so zlib's chain limit
// and distance limit cut the finer walk exactly where they cut zlib's own.
// The tables take about 1.1 MiB; they pay for themselves on a whole stream,
// not on a detection trial.
//
// A model can also start without them and take them up once its walks prove
// long (`finer_when_walks_are_long`): it counts the candidates zlib's walks
// visit, and when a stretch of searches averaged LONG_WALK or more, it builds
// the finer chains for the window behind it and walks them from then on.
class Zlib {
 public:
  // Primes the chains with the window before `start`, as the pass's own
  // model, made at `pass_start` (start when omitted) and run on to start,
  // holds them there.
  //
  // A model's window slides at fixed points of its own: a model made at
  // pass_start keeps its table entries relative to a base that starts a
  // window before pass_start and moves a window at a time, and a slide drops
  // the string that lands exactly on the new base (its entry becomes 0, no
  // entry). That string lies max_dist back from the position whose insert
  // slid the window, so the position's search sees it or not by where the
  // slides fall. A model made at a later start therefore takes the base that
  // the pass's model has there, slid in step from pass_start's, and predicts
  // what that model predicts.
  Zlib(std::span<const uint8_t> padded, ZlibParams params, uint32_t start, bool finer = false);
  Zlib(std::span<const uint8_t> padded, ZlibParams params, uint32_t start, uint32_t pass_start, bool finer);
  Zlib(const Zlib&) = default;
  Zlib(Zlib&&) = default;
  Zlib& operator=(const Zlib&) = default;
  // A model's tables are handed back by its own destructor, which reads its
  // counters to know which entries it wrote; moving one model onto another
  // would part the two.
  Zlib& operator=(Zlib&&) = delete;
  // A model that inserted few strings and never slid sets back just the
  // entries those strings wrote, and hands its tables back clean.
  ~Zlib();

  void insert_to(uint32_t upto);
  // Keeps the finer chains from the first stretch of searches whose walks
  // were long on average (a model without them).
  void finer_when_walks_are_long() { finer_later_ = !finer_; }
  bool keeps_finer() const { return finer_; }
  // The longest match at pos (inserted) along the chain from chain_entry:
  // through the finer chains where the model keeps them, else zlib's walk.
  Found longest_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const {
    return finer_ ? finer_match(pos, chain_entry, length_to_beat) : chain_match(pos, chain_entry, length_to_beat);
  }
  // The plain form of longest_match, which must give the same result.
  Found longest_match_plain(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const;
  // The first chain entry of pos (after insert_to(pos + 1)), relative to
  // window_base().
  uint16_t chain_head(uint32_t pos) const { return prev_[(pos - window_base_) & window_mask_]; }
  Found search(uint32_t pos, uint32_t length_to_beat);
  Token predict(uint32_t pos);
  // Applies the stream's token at pos; the position after it.
  uint32_t commit(uint32_t pos, const Token& t);
  // Whether no lazy match is pending: the state after a match, or after a
  // literal predicted without looking one position further.
  bool clean() const { return !pending_; }
  // Puts the model where its own pass would stand at pos with nothing
  // pending. On levels 4 to 9, where every string is inserted, that state
  // depends only on the data before pos, so a model may take it up at any
  // later position: it inserts the strings it skipped, or primes the window
  // before pos afresh when that is shorter.
  void resume(uint32_t pos);

  // The hop walk over the chain of pos (after insert_to(pos + 1)): the hop
  // index of a distance (0 to 4095), and the distance of a hop index.
  std::optional<uint32_t> chain_hops(uint32_t pos, uint32_t distance) const;
  std::optional<uint32_t> chain_hop_distance(uint32_t pos, uint32_t hops) const;

  // A primed model serves every level and strategy: priming depends on
  // neither.
  void set_strategy(uint8_t level, bool filtered);
  // Lazy-level searches from here on go through `walks` (see Walks), which
  // must serve only trials of the same memory level, window and start.
  void share_walks(Walks* walks) { walks_ = walks; }
  // Makes this model equal to `primed`, of which it is a copy that has run
  // since: only the table entries its own insertions wrote are copied back,
  // unless it slid or wrote many.
  void reset_to(const Zlib& primed);

  // zlib's hash shift for a memory level: three shifts push a byte out.
  static uint32_t hash_shift(uint8_t mem_level) { return (mem_level + 9u) / 3; }

  uint32_t end() const { return end_; }
  uint32_t window_base() const { return window_base_; }
  const ZlibParams& params() const { return params_; }

 private:
  friend class Walks;
  // zlib's limits for a search at pos: the chain entries it looks at, the
  // bytes left, the length that ends it, and the entry (relative to
  // window_base_) at or below which the chain leaves the window.
  struct Reach {
    uint32_t chain, lookahead, nice, limit;
  };
  Reach reach(uint32_t pos, uint32_t length_to_beat) const;

 public:
  // What every walk along zlib's chain of pos starts from: zlib's limits for
  // it, the window the chain's entries index (the data at window_base_), the
  // chain's links and the bytes at pos. Named here for the walks' helpers;
  // only the model and its walks make one.
  struct ChainSearch {
    Reach reach;
    const uint8_t* window;
    const uint16_t* prev;
    uint32_t window_mask;
    const uint8_t* at;
  };

 private:
  ChainSearch chain_search(uint32_t pos, uint32_t length_to_beat) const;
  uint32_t hash_at(uint32_t i) const;
  Found shared_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat);
  Found chain_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const;
  Found finer_match(uint32_t pos, uint16_t chain_entry, uint32_t length_to_beat) const;
  template <bool Finer, bool ZlibChains>
  void insert_run(uint32_t from, uint32_t to);
  // Builds the finer chains for the strings inserted in the last window.
  void start_finer();
  // After each search of a model that may take up the finer chains.
  void count_search();
  void slide(Table<uint16_t>& table) const;

  // The finer chains: prefixes of FINER_PREFIX[k] bytes.
  static constexpr unsigned FINER_LEVELS = 5;
  static constexpr uint32_t FINER_PREFIX[FINER_LEVELS] = {4, 6, 8, 16, 32};
  static constexpr unsigned FINER_BITS = 14;
  // A stretch of searches without the finer chains, and the candidates per
  // search over it at which they are taken up. On 8 processors the finer
  // chains cost more than they save on text of gzip -9 (zlib walks 20 to 120
  // candidates a search) and save up to four fifths on large PNGs (300 to
  // 1,400): models that run side by side share the processors' caches, which
  // their tables do not fit.
  static constexpr uint32_t FINER_CHECK = 1024;
  static constexpr uint64_t LONG_WALK = 200;

  std::span<const uint8_t> data_;
  ZlibParams params_;
  uint32_t end_ = 0;
  uint32_t window_size_ = 0, window_mask_ = 0, max_dist_ = 0;
  uint32_t hash_mask_ = 0, hash_shift_ = 0;
  Table<uint16_t> head_;
  Table<uint16_t> prev_;
  // The tables' entries are positions less this (0: no entry). It lies a
  // window before pass_start_ at first and moves on a window at each slide.
  uint32_t window_base_ = 0;
  // window_base_ as the model was primed: the model has slid once the two
  // differ.
  uint32_t primed_window_base_ = 0;
  // The first string the model inserted (priming inserts the window before
  // its start): it inserted every string from here up to inserted_.
  uint32_t first_inserted_ = 0;
  // Where the pass this model serves was primed (the model's own start, or
  // for a stretch's model its group's): window_base_ slides in step with
  // that pass's own model's.
  uint32_t pass_start_ = 0;
  // The strings from first_inserted_ below this are inserted (no string
  // starts in the plain data's last two bytes).
  uint32_t inserted_ = 0;
  bool pending_ = false;
  uint32_t pending_length_ = 0;
  uint32_t pending_start_ = 0;
  Walks* walks_ = nullptr;

  bool finer_ = false;
  bool finer_later_ = false;
  uint32_t searched_ = 0;       // searches of the current stretch
  mutable uint64_t walked_ = 0;  // candidates zlib's walks visited in it
  mutable ChainSteps steps_;     // candidates every walk of this model visited
  Table<uint16_t> hash_count_;  // by zlib hash: strings inserted, modulo 2^16
  // Per finer level k, from k << FINER_BITS: by hash, the last string
  // inserted (an absolute position, 0 for none). From k * window_size_, by
  // absolute position & window_mask_, the string's link: in the low half its
  // distance back to the string before it with the same hash (FAR_LINK for
  // that many or more), in the high half its number, the strings of its zlib
  // hash inserted before it modulo 2^16. A walk reads a string's number with
  // its next link, from one cache line.
  //
  // Both halves fit 16 bits because a walk only compares within the window:
  // it stops at the distance limit, and a string FAR_LINK back lies beyond
  // any window; two strings within a window are fewer than 2^16 inserts
  // apart.
  static constexpr uint32_t FAR_LINK = 0xFFFF;
  Table<uint32_t> finer_head_;
  Table<uint32_t> finer_link_;
};

// The model of a pass over `plain` bytes of a group from `start`, primed:
// with or without the finer chains, whichever is likely faster there (its
// predictions are the same either way).
// `pass_start` is where the pass's own model was primed, when this one
// serves a later stretch of the same pass.
Zlib pass_model(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint64_t plain);
Zlib pass_model(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint64_t plain,
                uint32_t pass_start);

// Every bit model of one group's residual, created fresh for each group on
// both sides so that groups are independent. The initial values are part of
// the stored format.
struct Models {
  Models();

  std::array<coder::Bit, 2> hit;       // by predicted kind (0 literal, 1 match): the token was predicted
  std::array<coder::Bit, 2> is_match;  // by predicted kind, after a miss: the token is a match
  coder::Bit same_length;
  coder::Bit same_distance;
  coder::Bit by_hops;        // a distance sent as a hash-chain hop count
  coder::Bit final_flag;     // the final flag is set exactly when the block ends at the plain end
  coder::Bit stored;
  coder::Bit full_count;     // the block holds the predicted number of tokens
  coder::Bit block_type;     // the type is zlib's choice; after a 0, the type (1 dynamic)
  coder::Bit same_header;    // the dynamic header is the predicted one
  coder::CountModel hops;
  coder::CountModel stored_length;
  coder::CountModel token_count;
  coder::CountModel header_length;
  Table<coder::Bit> length_tree;    // 9 levels: length - 3
  Table<coder::Bit> header_tree;    // 8 levels: header bytes; 3 levels: bits used in the last

  // The 16-level tree of distance - 1, coded only through these two, which
  // note the values: a group touches few of its 65536 Bits, and only those
  // are set back when the models are dropped.
  void code_distance(coder::Encoder& enc, uint32_t value);
  uint32_t decode_distance(coder::Decoder& dec);
  const Table<coder::Bit>& distance_tree() const { return distance_tree_; }

  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;
  ~Models();

 private:
  void note_distance(uint32_t value);
  Table<coder::Bit> distance_tree_;
  std::array<uint16_t, 512> distances_{};  // the values coded, while they fit
  uint32_t distance_count_ = 0;
};

inline Models::Models()
    : hit{coder::Bit{65000, 4}, coder::Bit{65000, 4}},
      final_flag{65000, 4},
      stored{536, 4},
      full_count{65000, 4},
      block_type{65000, 4},
      same_header{65000, 4},
      length_tree(512),
      header_tree(256),
      distance_tree_(65536) {}

// Plain offsets of every block's start, and of the end (one entry more than
// blocks).
std::vector<uint32_t> block_starts(std::span<const Block> blocks);

// Mispredicted tokens of at most 4096 compared ones from block `first` on,
// stopping at `limit` (and then returning it). Stored blocks run through the
// model uncounted.
uint64_t mismatches(std::span<const uint8_t> padded, Zlib& model, std::span<const Block> blocks,
                    std::span<const uint32_t> starts, size_t first, uint64_t limit);
inline uint64_t mismatches(std::span<const uint8_t> padded, Zlib&& model, std::span<const Block> blocks,
                           std::span<const uint32_t> starts, size_t first, uint64_t limit) {
  return mismatches(padded, model, blocks, starts, first, limit);
}
// Whether a prediction is the token itself.
bool same_token(const Token& p, const Token& t);
// The model runs through a stored block's bytes [p, e), committing its own
// prediction, or a literal where a predicted match would leave the block;
// the position after them.
uint32_t run_stored(Zlib& model, uint32_t p, uint32_t e);

// The settings under which the model predicts the stream best. When given,
// every_token is set to whether those settings were shown to predict every
// token of the stream (none of its blocks stored): its trials compared all
// of them (at most 4096) and missed none. If it is true on the call, a stream
// of more tokens at a level of short chains (below 256) is shown so by
// running the winning trial on through the rest of the stream, which costs
// what the model's own pass over it would; the caller then skips that pass.
ZlibParams detect(std::span<const uint8_t> padded, std::span<const Block> blocks, bool* every_token = nullptr);

// One token of a compressed block, coded against the model's prediction at p
// and committed; the position after it.
uint32_t code_token(coder::Encoder& enc, Zlib& model, Models& models, uint32_t p, const Token& t);
struct Decoded {
  Token token;
  uint32_t next = 0;
};
// The mirror of code_token; nothing when the residual does not fit the data.
std::optional<Decoded> decode_token(coder::Decoder& dec, Zlib& model, Models& models,
                                    std::span<const uint8_t> padded, uint32_t p);

// One group's residual from its blocks, and the group's blocks back from it.
// The residual is published to `feed`, when given, as it is written, and the
// feed is ended with it. every_token_predicted says that detect showed the
// model to predict every token of these blocks, which then form a whole
// stream (start 0): each token is then coded as the hit it is, without
// running the model again, which gives the same residual. Once `stop` is
// set, predict ends at the next block with the residual so far (cut short)
// and recreate gives nothing. Once the residual grows past `give_up_past`
// bytes (its caller would not keep it), predict ends within a few hundred
// tokens with the residual so far, cut short but longer than that, and
// abandons the feed.
std::vector<uint8_t> predict(std::span<const uint8_t> padded, ZlibParams params, std::span<const Block> blocks,
                             uint32_t start, ByteFeed* feed = nullptr, bool every_token_predicted = false,
                             const std::atomic<bool>* stop = nullptr, uint64_t give_up_past = UINT64_MAX);
// A large group's model pass may run ahead in stretches beside it (see
// run_pass in ahead.h), which gives the same blocks; `shifted` places their
// boundaries unlike a coding's, for a proof.
std::optional<std::vector<Block>> recreate(std::span<const uint8_t> padded, ZlibParams params,
                                           std::span<const uint8_t> residual, uint64_t block_count,
                                           uint32_t start, uint32_t end, bool shifted = false);
// The same from a coder's feed, followed while the residual is written; the
// block count is not weighed against the residual's length
// (block_count_fits does that).
std::optional<std::vector<Block>> recreate(std::span<const uint8_t> padded, ZlibParams params, const ByteFeed& feed,
                                           uint64_t block_count, uint32_t start, uint32_t end,
                                           const std::atomic<bool>* stop = nullptr, bool shifted = false);
// Whether a record's block count is one that the group's plain length and
// residual length can justify.
bool block_count_fits(uint64_t block_count, uint32_t start, uint32_t end, uint64_t residual_size);

}  // namespace vorl::reflate::zlib
