// Chunked coefficient coding: chunk 0 (a sixteenth of the block rows, none
// for a single chunk) trains a fresh context pair on the calling thread; every
// other chunk starts from a copy of the trained pair, on the workers.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "jpg/model.h"
#include "parallel.h"

namespace vorl::jpg::model {

namespace {

// The most chunks a stored form may hold: chunk 0 and at most 8 others.
constexpr size_t MAX_STORED_CHUNKS = 9;

// Context pairs kept for reuse: a pair is some 3.4 MB, and mapping fresh
// pages for it costs more than the coding of a small image. The process
// keeps enough for the packing of an image below 10 MB, for whichever thread
// codes next (the coding of an image may run on a worker that ends with the
// call): a trained pair and four copies for the coding, and as many for the
// proof's decoding beside it.
constexpr size_t KEPT_PAIRS = 10;
std::mutex SPARES_LOCK;
std::vector<std::unique_ptr<Pair>> SPARE_PAIRS;

std::unique_ptr<Pair> take_spare() {
  const std::lock_guard lock(SPARES_LOCK);
  if (SPARE_PAIRS.empty()) return nullptr;
  std::unique_ptr<Pair> p = std::move(SPARE_PAIRS.back());
  SPARE_PAIRS.pop_back();
  return p;
}

void give_back(std::unique_ptr<Pair> p) {
  const std::lock_guard lock(SPARES_LOCK);
  if (p && SPARE_PAIRS.size() < KEPT_PAIRS) SPARE_PAIRS.push_back(std::move(p));
}

// A context pair borrowed from the spares: fresh, or a copy of `from`.
class PairLease {
 public:
  explicit PairLease(const Pair* from) : pair_(take_spare()) {
    if (!pair_) {
      pair_ = from ? std::make_unique<Pair>(*from) : std::make_unique<Pair>();
      return;
    }
    reset(from);
  }
  ~PairLease() { give_back(std::move(pair_)); }
  PairLease(const PairLease&) = delete;
  PairLease& operator=(const PairLease&) = delete;
  Pair& operator*() { return *pair_; }

  // Makes the pair fresh again, or a copy of `from`.
  void reset(const Pair* from) {
    if (from) {
      *pair_ = *from;
    } else {
      for (coder::Contexts& set : *pair_) set.reset();
    }
  }

 private:
  std::unique_ptr<Pair> pair_;
};

// The pairs of the chunks after the first, taken from the spares for the
// workers of one call: the workers are new threads on every call, so pairs
// of their own would be fresh mappings (page faults, the system's zeroing and
// unmapping) every time. Slot j is chunk j's alone; a worker fills an empty
// slot itself, so that first mappings are made in parallel too, and every
// pair goes back to the spares at the end.
class LentPairs {
 public:
  explicit LentPairs(size_t n) : slots_(n) {
    for (auto& s : slots_) s = take_spare();
  }
  ~LentPairs() {
    for (auto& s : slots_) give_back(std::move(s));
  }
  LentPairs(const LentPairs&) = delete;
  LentPairs& operator=(const LentPairs&) = delete;

  // Slot j as a copy of `from`.
  Pair& copy(size_t j, const Pair& from) {
    std::unique_ptr<Pair>& s = slots_[j];
    if (s) {
      *s = from;
    } else {
      s = std::make_unique<Pair>(from);
    }
    return *s;
  }

 private:
  std::vector<std::unique_ptr<Pair>> slots_;
};

// Codes chunk k with the pair, which starts as `from` (fresh when null).
// Blocks are read in place; the rare chunk holding a value the model cannot
// code as it stands is coded again from a copy that keeps what was coded.
// The stream, when given, is ended either way: with the bytes, or abandoned
// when the chunk fails or is coded again.
std::optional<std::vector<uint8_t>> encode_chunk(Pair& pair, const Pair* from, const Source& image, size_t k,
                                                 size_t n, ByteFeed* stream = nullptr) {
  bool miscoded = false;
  auto bytes = encode_band(pair, image, k, n, false, &miscoded, stream);
  if (stream && !bytes) stream->abandon();
  if (bytes || !miscoded) return bytes;
  if (from) {
    pair = *from;
  } else {
    for (coder::Contexts& set : pair) set.reset();
  }
  return encode_band(pair, image, k, n, true, nullptr);
}

// Whether a step that others wait for went well: the first setting holds.
class Latch {
 public:
  void set(bool ok) {
    uint32_t open = 0;
    if (state_.compare_exchange_strong(open, ok ? 1 : 2, std::memory_order_release)) state_.notify_all();
  }
  bool wait() const {
    state_.wait(0, std::memory_order_acquire);
    return state_.load(std::memory_order_acquire) == 1;
  }

 private:
  std::atomic<uint32_t> state_{0};
};

// Fails a latch that others wait for when a unit leaves without setting it,
// by any way (an allocation that throws included). Null: nothing to fail.
struct LatchEnding {
  Latch* latch;
  ~LatchEnding() {
    if (latch) latch->set(false);
  }
};

}  // namespace

std::optional<std::vector<std::vector<uint8_t>>> encode(const Source& image, size_t n) {
  if (n < 1 || n > 8) return std::nullopt;
  PairLease trained(nullptr);
  auto first = encode_chunk(*trained, nullptr, image, 0, n);
  if (!first) return std::nullopt;
  std::vector<std::vector<uint8_t>> out;
  out.push_back(std::move(*first));
  LentPairs pairs(n);
  auto rest = each(n, [&](size_t j) { return encode_chunk(pairs.copy(j, *trained), &*trained, image, j + 1, n); });
  for (auto& r : rest) {
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::vector<std::vector<uint8_t>>> encode_following(const Source& image, size_t n,
                                                                  std::span<const Component> components,
                                                                  const std::array<Quant, 4>& quant, size_t room,
                                                                  std::vector<Store>& decoded) {
  if (n < 1 || n > 8) return std::nullopt;
  // The decoders write every block of the stores (or the stores are
  // dropped).
  decoded.clear();
  for (const Component& comp : components) decoded.push_back(whole_store(comp.blocks_per_line * comp.block_rows));
  std::vector<std::unique_ptr<ByteFeed>> streams;
  for (size_t k = 0; k <= n; ++k) streams.push_back(std::make_unique<ByteFeed>(room));

  PairLease trained(nullptr), trained_back(nullptr);
  LentPairs pairs(2 * n);
  Latch coded_first, decoded_first;
  std::vector<std::optional<std::vector<uint8_t>>> coded(n + 1);
  std::vector<uint8_t> decoded_ok(n + 1, 0);
  // Unit 2k codes chunk k and unit 2k + 1 decodes it. A unit waits only for
  // units before it, which have all started, so every wait ends whatever the
  // number of threads (on one, the units simply run in order).
  auto unit = [&](size_t, size_t u) -> bool {
    const size_t k = u / 2;
    ByteFeed& stream = *streams[k];
    if (u % 2 == 0) {
      const FeedEnding feed_ending(&stream);
      const LatchEnding latch_ending{k == 0 ? &coded_first : nullptr};
      if (k == 0) {
        coded[0] = encode_chunk(*trained, nullptr, image, 0, n, &stream);
        coded_first.set(coded[0].has_value());
      } else if (coded_first.wait()) {
        coded[k] = encode_chunk(pairs.copy(2 * (k - 1), *trained), &*trained, image, k, n, &stream);
      }
      return true;
    }
    const LatchEnding ending{k == 0 ? &decoded_first : nullptr};
    if (k == 0) {
      coder::Decoder dec(stream);
      decoded_ok[0] = decode_band(dec, components, quant, 0, n, *trained_back, decoded);
      decoded_first.set(decoded_ok[0]);
    } else if (decoded_first.wait()) {
      coder::Decoder dec(stream);
      decoded_ok[k] =
          decode_band(dec, components, quant, k, n, pairs.copy(2 * (k - 1) + 1, *trained_back), decoded);
    }
    return true;
  };
  detail::run_units(2 * (n + 1), std::min(2 * (n + 1), threads()), detail::unit_ref(unit));

  std::vector<std::vector<uint8_t>> out;
  bool all_decoded = true;
  for (size_t k = 0; k <= n; ++k) {
    if (!coded[k]) return std::nullopt;
    // Each decoder read what its stream holds: that must be the chunk's bytes.
    std::span<const uint8_t> read;
    all_decoded = all_decoded && decoded_ok[k] && streams[k]->wait_end(read) &&
                  std::equal(read.begin(), read.end(), coded[k]->begin(), coded[k]->end());
    out.push_back(std::move(*coded[k]));
  }
  if (!all_decoded) decoded.clear();
  return out;
}

std::optional<std::vector<Store>> decode(std::span<const std::span<const uint8_t>> chunks,
                                         std::span<const Component> components, const std::array<Quant, 4>& quant) {
  if (chunks.size() < 2 || chunks.size() > MAX_STORED_CHUNKS) return std::nullopt;
  const size_t n = chunks.size() - 1;
  // Every chunk decodes in place into its rows of the full stores, and the
  // chunks' rows cover them; the stores are only returned when every chunk
  // decoded.
  std::vector<Store> out;
  for (const Component& comp : components) out.push_back(whole_store(comp.blocks_per_line * comp.block_rows));
  PairLease trained(nullptr);
  LentPairs pairs(n);
  // The chunks after the first start largest first: the restore ends when
  // the largest does, and chunks may differ in size severalfold.
  const std::vector<size_t> order = largest_first(n, [&](size_t j) { return chunks[j + 1].size(); });
  Latch first;
  std::vector<uint8_t> ok(n + 1, 0);
  // Unit 0 decodes the first chunk, which trains the pairs the others start
  // from; unit u > 0 decodes chunk order[u - 1] + 1 once it has. So the
  // workers start while the first chunk is decoded. A unit waits only for
  // unit 0, which has started before it, so every wait ends whatever the
  // number of threads (on one, the units simply run in order).
  auto unit = [&](size_t, size_t u) -> bool {
    if (u == 0) {
      const LatchEnding ending{&first};
      ok[0] = decode_band(chunks[0], components, quant, 0, n, *trained, out);
      first.set(ok[0]);
      return ok[0] != 0;
    }
    if (!first.wait()) return false;
    const size_t j = order[u - 1];
    ok[j + 1] = decode_band(chunks[j + 1], components, quant, j + 1, n, pairs.copy(j, *trained), out);
    return true;
  };
  detail::run_units(n + 1, std::min(n + 1, threads()), detail::unit_ref(unit));
  for (uint8_t done : ok) {
    if (!done) return std::nullopt;
  }
  return out;
}

}  // namespace vorl::jpg::model
