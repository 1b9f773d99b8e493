// The accumulator of a container walk. While a walker goes through a
// container front to back, a Builder collects the recipe's three streams
// (segments, plain, raw): the walker says where a deflate stream or a stored
// member begins, the Builder decides how it is recorded, and every byte
// between recorded stretches is copied verbatim into the raw stream.
//
// Every opening started at depth 0 shares one decoding Budget among its units
// and nested levels, so that archives of archives cannot multiply the work;
// the Budget also carries the inner codec the opening was handed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "deflate/budget.h"
#include "deflate/recipe.h"
#include "inner_codec.h"
#include "reflate/stream.h"
#include "rezstd/mod.h"

namespace vorl::trevane::chunked {
struct Parsed;
}

namespace vorl::deflate {

class PlainFeed;

inline constexpr uint64_t PARTS_LIMIT = uint64_t{8} << 30;
inline constexpr uint64_t CHUNKED_THRESHOLD = uint64_t{16} << 20;
inline constexpr uint64_t CHUNK_TARGET = uint64_t{8} << 20;
// What a chunk's fresh start may cost its corrections over the same blocks
// coded within a whole stream: far more than the correction coder's
// contexts take to learn.
inline constexpr uint64_t CHUNK_SLACK = uint64_t{64} << 10;
inline constexpr uint64_t REFLATE_GROUP = reflate::GROUP_LIMIT;
inline constexpr uint32_t DEPTH_LIMIT = 3;
inline constexpr uint32_t ENGINE_CHAIN_LIMIT = 4096;
// A stream's re-creation record is kept only when the stream is at least this
// many times as long (one record, or a chunked stream's records together).
inline constexpr uint64_t RECORD_RATIO = 4;
// A compact JPEG payload is kept only when it is more than this many bytes
// shorter than the JPEG it restores.
inline constexpr uint64_t JPEG_SAVING = 16;

// Most inflated bytes accepted from one stream of this many compressed bytes:
// 200 times as many, at least 256 MiB, at most 8 GiB.
uint64_t plain_limit(uint64_t region_len);


// Decoded bytes one opening may produce, counted across its units and
// nested levels; a deflate stream counts its weight, what its parse held
// (its plain data with its blocks and tokens weighed, parse_weight.h). Each
// decoded stream is charged once. Passing it (or finding
// that a stream would pass what is left) spends the budget, and the whole
// opening then gives nothing: whether it is spent depends on the input
// alone, never on the order in which workers finish. Shared by worker
// threads, as is `inner`: the codec of what the opening stores in its own
// right (JPEG header blobs, the trial codings of Parquet page models).
//
// A decoder runs under a Lease, which holds its limit while it decodes:
// what the decoders in flight may produce together with what was charged
// stays within the total, so workers opening units side by side cannot
// multiply the memory. While units run side by side (a Parallel scope), a
// lease gets at most an eighth of the total at first; a stream that runs
// past that decodes again alone with all that is left (widen), so the
// outcome is the one a single thread gets.
// How an opening counts what it decodes against its budget: HELD, what it
// holds (a deflate stream's weight, a Parquet index model's body); PLAIN,
// the plain data alone, as every opening did before those were weighed,
// for the base a delta is coded against, whose form must be the one its
// writer saw.
enum class Weighing { HELD, PLAIN };

class Budget {
 public:
  Budget(uint64_t total, const InnerCodec& inner, Weighing weighing = Weighing::HELD);
  Weighing weighing() const { return weighing_; }
  // The weights a deflate parse of this opening uses.
  reflate::ParseWeights weights() const;
  // What a stream of `plain` plain bytes that weighed `weight` is charged.
  uint64_t weighed(uint64_t plain, uint64_t weight) const;

  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() { end(); }
    // The most the decoder may produce now.
    uint64_t limit() const { return limit_; }
    // The decoder ran past limit(). True when a larger limit was had (all
    // that is left, the other decoders drained): decode again. False when
    // limit() was all there is; the budget is then spent unless limit() was
    // the stream's own limit.
    bool widen();
    // Charges the stream's `n` decoded bytes (a deflate stream's weight,
    // which its parse held within limit()) and lets the lease go.
    void charge(uint64_t n);
    // Lets the lease go; charged bytes stay charged.
    void end();

   private:
    friend class Budget;
    Lease(Budget& budget, uint64_t own, uint64_t limit) : budget_(&budget), own_(own), limit_(limit), held_(limit) {}
    Budget* budget_;
    uint64_t own_;
    uint64_t limit_;
    uint64_t held_;
    bool alone_ = false;
  };

  // A lease for a decoder whose own limit is `own`; waits while the
  // decoders in flight hold what it would need.
  Lease lease(uint64_t own);

  // Marks units running side by side for its lifetime.
  class Parallel {
   public:
    explicit Parallel(Budget& budget) : budget_(budget) { budget_.parallel_.fetch_add(1); }
    ~Parallel() { budget_.parallel_.fetch_sub(1); }
    Parallel(const Parallel&) = delete;
    Parallel& operator=(const Parallel&) = delete;

   private:
    Budget& budget_;
  };

  void charge(uint64_t n);
  bool spent() const { return spent_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_; }
  // Decoded bytes charged so far.
  uint64_t used() const { return used_.load(std::memory_order_relaxed); }
  const InnerCodec& inner() const { return inner_; }

 private:
  uint64_t left() const;
  void release(uint64_t held, bool alone);
  void spend() { spent_.store(true, std::memory_order_relaxed); }

  uint64_t total_;
  const InnerCodec& inner_;
  Weighing weighing_;
  std::atomic<uint64_t> used_{0};
  std::atomic<bool> spent_{false};
  std::atomic<uint32_t> parallel_{0};
  std::mutex lock_;
  std::condition_variable changed_;
  uint64_t in_flight_ = 0;
  uint32_t waiting_alone_ = 0;
  bool alone_ = false;
};

// Records what the last opening with a budget of its own decoded
// (test_hooks.h: LAST_OPENING_DECODED).
void note_opening_decoded(const Budget& budget);

// Re-creates a zstd frame within `lease`: a frame whose plain data runs past
// the lease's share is decoded again with the lease widened to all that is
// left, so whether it opens depends on the input alone. Nothing when it does
// not re-create or the budget cannot hold it; the lease is charged by the
// caller.
std::optional<rezstd::Reproduced> reproduce_zstd(std::span<const uint8_t> frame, Budget::Lease& lease);

// The result of a walk.
struct Parts {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> raw;
  std::vector<uint8_t> segs;
  uint64_t count = 0;
};

class Builder {
 public:
  Builder(uint32_t depth, bool trevane_only, Budget& budget, bool pricing = false)
      : depth(depth), trevane_only(trevane_only), pricing(pricing), budget(&budget) {}

  // Writes the bytes from done to pending as one verbatim segment.
  void flush(std::span<const uint8_t> container);
  // Flushes up to start and writes the op byte; the caller appends the op's
  // fields and sets done = pending = the stretch's end.
  void segment(std::span<const uint8_t> container, Op op, uint64_t start);
  // Splices the result of a fresh Builder that walked [start, end).
  void lay(std::span<const uint8_t> container, Parts&& parts, uint64_t start, uint64_t end);
  // Appends a nested level (the caller has written the op that carries it).
  void nest(Parts&& parts);
  // The data opened one level deeper when it is a container worth opening.
  std::optional<Parts> nested(std::span<const uint8_t> data) const;
  // A member stored without compression over [start, end).
  void stored(std::span<const uint8_t> container, uint64_t start, uint64_t end);
  // A deflate stream beginning at start and ending at or before end: whether
  // it was recorded, and the compressed bytes it took.
  std::pair<bool, uint64_t> deflate(std::span<const uint8_t> container, uint64_t start, uint64_t end);
  // The feed set for this opening (deflate/feed.h), taken, when the walk
  // feeds its first stream (feeds_first_stream) and the next stream's plain
  // data would start the opened form's plain data: at the top level, before
  // any plain data. The stream hands its plain data on as soon as it is
  // decoded, whatever its opening's outcome; nothing else follows.
  PlainFeed* first_stream_feed() { return opens_alone() ? take_feed() : nullptr; }
  // The feed given to this opening (the top level's Builder only), taken:
  // nothing after the first call.
  PlainFeed* take_feed() { return std::exchange(feed, nullptr); }
  // The next stream is the first of a gzip file or PNG image at the top
  // level, which no other stream of the opening is opened beside.
  bool opens_alone() const { return feeds_first_stream && depth == 0 && plain.empty(); }
  // Elements of `width` bytes over [start, end) recorded as byte planes:
  // OP_PLANES for the data's own planes, OP_PLANES_XOR_BASE for the planes of the data XOR
  // the base's bytes from base_start.
  void planes(std::span<const uint8_t> container, uint64_t start, uint64_t end, uint8_t width,
              std::span<const uint8_t> planes, std::optional<uint64_t> base_start);
  // The result: nothing when no real segment was made, when the walk grew
  // past the Parts limit, or when the opening's budget is spent.
  std::optional<Parts> into_parts(std::span<const uint8_t> container, uint64_t end);

  // Walk grew past the Parts limit or the opening's budget is spent: the
  // result can only be refused.
  bool given_up() const { return too_big || budget->spent(); }
  // The walk's result can only be refused (its units together pass the
  // Parts limit).
  void refuse() { too_big = true; }
  // Marks the walk too big once its streams pass the Parts limit.
  void check_size();
  // Makes room, before the units of a container are laid in, for `plain`,
  // `raw` and `segs` more bytes (the segments of the verbatim gaps counted
  // in), plus up to `gaps` verbatim container bytes,
  // so that laying them in copies each byte once. At depth 0 the plain stream
  // also gets room for the whole raw stream, which the opened form appends to
  // it (see opened).
  void reserve_more(uint64_t plain, uint64_t raw, uint64_t segs, uint64_t gaps);

  std::vector<uint8_t> plain, raw, segs;
  uint64_t count = 0;
  uint64_t done = 0;
  uint64_t pending = 0;
  uint32_t depth = 0;
  // Set by the walks whose first stream feeds a feed set for the opening
  // (gzip and PNG: see feeding in deflate/walk.h); a zip archive feeds its
  // members itself.
  bool feeds_first_stream = false;
  bool nonempty = false;
  bool trevane_only = false;
  // Set in a trial opening that a Parquet page model's pricing started: its
  // own pages price their candidates by their block streams alone.
  bool pricing = false;
  Budget* budget;
  // The feed (deflate/feed.h) to which this opening offers its plain data
  // while the max level codes it on another thread, until taken.
  PlainFeed* feed = nullptr;

 private:
  // The chunked engine path of deflate, for parsed plain text of 16 MiB or
  // more; anything but KEPT leaves the Builder unchanged. PAST_KEPT: the
  // chunks' corrections passed what is kept by more than any whole-stream
  // record could save on them, so the whole-stream path is not worth trying.
  enum class Chunked { KEPT, DROPPED, PAST_KEPT };
  Chunked deflate_chunked(std::span<const uint8_t> container, const trevane::chunked::Parsed& parsed,
                          uint64_t consumed, uint64_t start);
  // deflate under the lease's limit; nothing when the stream ran past it.
  std::optional<std::pair<bool, uint64_t>> deflate_within(std::span<const uint8_t> container, uint64_t start,
                                                          std::span<const uint8_t> region, uint64_t own,
                                                          Budget::Lease& lease);
  bool too_big = false;
};

// Appends the bytes a stream re-creator decoded to a plain stream. An empty
// stream takes the decoder's buffer over instead of copying it.
void take_plain(std::vector<uint8_t>& plain, std::vector<uint8_t>&& decoded);

// The PNG choice for joined IDAT data (zlib header, deflate, Adler-32): the
// op (OP_PNG_DEFLATE or OP_PNG_REFLATE), record and plain data, or nothing.
struct PngStream {
  Op op = OP_PNG_DEFLATE;
  std::vector<uint8_t> record;
  std::vector<uint8_t> plain;
};
// With a feed, the zlib model's opening hands the plain data on to it as soon
// as it is decoded (see Builder::first_stream_feed), settled (the image has
// one stream), and gives up once the feed's consumer no longer wants it.
// `alone`: no other stream is opened beside the image's.
std::optional<PngStream> png_stream(std::span<const uint8_t> zlib, bool trevane_only, Budget& budget,
                                    PlainFeed* feed = nullptr, bool alone = false);

}  // namespace vorl::deflate
