// Chunked coefficient coding: chunk 0 (a sixteenth of the block rows, none
// for a single chunk) trains a fresh context pair on the calling thread; every
// other chunk starts from a copy of the trained pair, on the workers.
#include <algorithm>
#include <memory>

#include "jpg/model.h"
#include "lib/parallel.h"

namespace vorl::jpg::model {

namespace {

// The most chunks a stored form may hold: chunk 0 and at most 8 others.
constexpr size_t MAX_STORED_CHUNKS = 9;

// Context pairs kept per thread for reuse: a pair is some 3.4 MB, and mapping
// fresh pages for it costs more than the coding of a small image.
thread_local std::vector<std::unique_ptr<Pair>> SPARE_PAIRS;

// A context pair borrowed from the thread's spares: fresh, or a copy of
// `from`.
class PairLease {
 public:
  explicit PairLease(const Pair* from) {
    if (SPARE_PAIRS.empty()) {
      pair_ = from ? std::make_unique<Pair>(*from) : std::make_unique<Pair>();
      return;
    }
    pair_ = std::move(SPARE_PAIRS.back());
    SPARE_PAIRS.pop_back();
    reset(from);
  }
  ~PairLease() {
    if (SPARE_PAIRS.size() < 2) SPARE_PAIRS.push_back(std::move(pair_));
  }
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

// Codes chunk k with the leased pair, which starts as `from` (fresh when
// null). Blocks are read in place; the rare chunk holding a value the model
// cannot code as it stands is coded again from a copy that keeps what was
// coded.
std::optional<std::vector<uint8_t>> encode_chunk(PairLease& pair, const Pair* from, const Jpeg& image, size_t k,
                                                 size_t n) {
  bool miscoded = false;
  auto bytes = encode_band(*pair, image, k, n, false, &miscoded);
  if (bytes || !miscoded) return bytes;
  pair.reset(from);
  return encode_band(*pair, image, k, n, true, nullptr);
}

}  // namespace

std::optional<std::vector<std::vector<uint8_t>>> encode(const Jpeg& image, size_t n) {
  if (n < 1 || n > 8) return std::nullopt;
  PairLease trained(nullptr);
  auto first = encode_chunk(trained, nullptr, image, 0, n);
  if (!first) return std::nullopt;
  std::vector<std::vector<uint8_t>> out;
  out.push_back(std::move(*first));
  auto rest = each(n, [&](size_t j) {
    PairLease pair(&*trained);
    return encode_chunk(pair, &*trained, image, j + 1, n);
  });
  for (auto& r : rest) {
    if (!r) return std::nullopt;
    out.push_back(std::move(*r));
  }
  return out;
}

std::optional<std::vector<Store>> decode(std::span<const std::span<const uint8_t>> chunks,
                                         std::span<const Component> components, const std::array<Quant, 4>& quant) {
  if (chunks.size() < 2 || chunks.size() > MAX_STORED_CHUNKS) return std::nullopt;
  const size_t n = chunks.size() - 1;
  // Every chunk decodes in place into its rows of the full stores; zeroed
  // memory costs nothing until a block is written.
  std::vector<Store> out(components.size());
  for (size_t c = 0; c < components.size(); ++c) out[c].resize(components[c].blocks_per_line * components[c].block_rows);
  PairLease trained(nullptr);
  if (!decode_band(chunks[0], components, quant, 0, n, *trained, out)) return std::nullopt;
  auto rest = each(n, [&](size_t j) {
    PairLease pair(&*trained);
    return decode_band(chunks[j + 1], components, quant, j + 1, n, *pair, out);
  });
  for (bool ok : rest) {
    if (!ok) return std::nullopt;
  }
  return out;
}

}  // namespace vorl::jpg::model
