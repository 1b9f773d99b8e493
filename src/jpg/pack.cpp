#include "jpg/pack.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "block.h"
#include "jpg/follow.h"
#include "jpg/model.h"
#include "jpg/parse.h"
#include "jpg/row_window.h"
#include "jpg/write.h"
#include "magic.h"
#include "output_buffer.h"
#include "parallel.h"
#include "record/varint.h"

namespace vorl::jpg {

namespace {

// Entries reserved ahead of a count read from the payload.
constexpr size_t RESERVE_AHEAD = 1024;

std::optional<uint64_t> varint(std::span<const uint8_t> data, size_t& pos) {
  auto v = record::get_varint(data, pos);
  if (!v.ok()) return std::nullopt;
  return *v;
}

// The payload up to its chunks: the image the header blob and the pads
// describe, with no blocks yet; `pos` ends at the chunk count.
std::optional<Jpeg> read_head(std::span<const uint8_t> payload, std::optional<size_t> limit, size_t& pos) {
  if (!has_magic(payload, Magic::VJPG)) return std::nullopt;
  pos = 5;
  auto blob_len = varint(payload, pos);
  if (!blob_len || *blob_len > payload.size() - pos) return std::nullopt;
  const std::span<const uint8_t> stored = payload.subspan(pos, size_t(*blob_len));
  pos += size_t(*blob_len);
  std::vector<uint8_t> restored;
  std::span<const uint8_t> blob;
  if (payload[4] == 0) {
    blob = stored;
  } else if (payload[4] == 1) {
    // The header blob is a part of the JPEG: one that declares far more than
    // the JPEG's length is refused before it is decoded. Its writer codes it
    // as a block stream at the max level, so no other form is read.
    const uint64_t bound = limit ? 2 * uint64_t(*limit) + (uint64_t(1) << 20) : UINT64_MAX;
    auto r = decompress_blocks_at_most(stored, bound);
    if (!r.ok()) return std::nullopt;
    restored = std::move(*r);
    blob = restored;
  } else {
    return std::nullopt;
  }
  auto scans = varint(payload, pos);
  if (!scans) return std::nullopt;
  std::vector<std::vector<Pad>> pads;
  pads.reserve(size_t(std::min<uint64_t>(*scans, RESERVE_AHEAD)));
  for (uint64_t s = 0; s < *scans; ++s) {
    auto count = varint(payload, pos);
    if (!count) return std::nullopt;
    std::vector<Pad> list;
    list.reserve(size_t(std::min<uint64_t>(*count, RESERVE_AHEAD)));
    for (uint64_t i = 0; i < *count; ++i) {
      auto restart = varint(payload, pos);
      if (!restart || pos >= payload.size()) return std::nullopt;
      list.push_back({uint32_t(*restart), payload[pos++]});
    }
    pads.push_back(std::move(list));
  }
  std::optional<Jpeg> image = parse_with(blob, &pads);
  if (!image) return std::nullopt;
  if (limit) {
    // The coefficients decode in place into stores of the frame's full size.
    // The packer parsed every stored image under the bound that its length
    // sets (each coded block takes at least 2 bits, the MCU padding stays
    // below 2^17 blocks a component): a frame above the bound of the stated
    // length cannot be one, and is refused before its stores exist.
    uint64_t total = 0;
    for (const Component& c : image->components) total += uint64_t(c.blocks_per_line) * c.block_rows;
    const uint64_t len = std::min<uint64_t>(*limit, uint64_t(1) << 60);
    if (total > 4 * len + (uint64_t(1) << 17) * image->components.size()) return std::nullopt;
  }
  return image;
}

// The chunks that follow the head, from `pos` on.
std::optional<std::vector<std::span<const uint8_t>>> read_chunks(std::span<const uint8_t> payload, size_t pos) {
  auto chunk_count = varint(payload, pos);
  if (!chunk_count) return std::nullopt;
  std::vector<uint64_t> lengths;
  lengths.reserve(size_t(std::min<uint64_t>(*chunk_count, RESERVE_AHEAD)));
  for (uint64_t i = 0; i < *chunk_count; ++i) {
    auto len = varint(payload, pos);
    if (!len) return std::nullopt;
    lengths.push_back(*len);
  }
  std::vector<std::span<const uint8_t>> chunks;
  chunks.reserve(lengths.size());
  for (uint64_t len : lengths) {
    if (len > payload.size() - pos) return std::nullopt;
    chunks.push_back(payload.subspan(pos, size_t(len)));
    pos += size_t(len);
  }
  return chunks;
}

// The chunks of an image coded while its scan was still being decoded, each
// also decoded as the proof decodes it (`decoded`, empty when one was not),
// with what the coding and decoding read besides the blocks.
struct Followed {
  size_t n = 0;
  std::vector<std::vector<uint8_t>> chunks;
  std::vector<Store> decoded;
  std::vector<Component> components;
  std::array<Quant, 4> quant{};
};

// Codes the image the parse publishes to `rows` as its rows are decoded;
// nothing when the parse does not follow it, stops, or the coding fails.
std::optional<Followed> follow(ScanRows& rows, size_t len) {
  const Source* src = rows.enter();
  if (!src) return std::nullopt;
  struct Leave {
    ScanRows& rows;
    ~Leave() { rows.leave(); }
  } leave{rows};
  if (src->components.empty()) return std::nullopt;
  Followed f;
  f.n = chunk_count(src->components[0].block_rows, len);
  auto chunks = model::encode_following(*src, f.n, src->components, src->quant, len + 65536, f.decoded);
  if (!chunks) return std::nullopt;
  f.chunks = std::move(*chunks);
  f.components = src->components;
  f.quant = src->quant;
  return f;
}

}  // namespace

bool is_compact(std::span<const uint8_t> payload) {
  return begins_with(payload, Magic::VJPG);
}

size_t chunk_count(size_t rows, size_t len) {
  if (rows <= 63) return 1;
  return std::min<size_t>(rows / 64, len < 0xA00000 ? 4 : 8);
}

size_t store_limit(size_t len) {
  constexpr size_t MOST = SIZE_MAX - (size_t(160) << 20);
  return std::min(len, MOST) + (size_t(160) << 20);
}

std::optional<std::vector<uint8_t>> pack(std::span<const uint8_t> jpeg, const InnerCodec& inner,
                                         std::optional<size_t> stores) {
  const uint64_t max_blocks = (stores ? *stores : store_limit(jpeg.size())) / sizeof(Block);
  // On more than one thread the chunks are coded (and decoded, for the
  // proof) while the scan is decoded, each row as soon as it is final. What
  // that coding read is checked below against what the parse ends with and
  // the head stores, so the chunks are those the whole image gives.
  std::optional<Jpeg> image;
  std::optional<Followed> followed;
  if (threads() > 1) {
    ScanRows rows;
    // Unit 1 waits only for unit 0, and unit 0 only for a unit 1 that has
    // entered, which is running: every wait ends whatever the number of
    // threads (on one, the parse simply ends first). Nothing may unwind out
    // of a worker: the parse's failure to allocate goes on from here, and a
    // coding that fails so is done again below.
    std::exception_ptr parse_failure;
    auto unit = [&](size_t, size_t u) -> bool {
      try {
        if (u == 0) {
          image = parse_with(jpeg, nullptr, &rows, max_blocks);
        } else {
          followed = follow(rows, jpeg.size());
        }
      } catch (...) {
        if (u == 0) parse_failure = std::current_exception();
      }
      return true;
    };
    detail::run_units(2, 2, detail::unit_ref(unit));
    if (parse_failure) std::rethrow_exception(parse_failure);
    // A stopped parse wrote blocks after they were read, or failed.
    if (rows.stopped()) followed.reset();
  } else {
    image = parse_with(jpeg, nullptr, nullptr, max_blocks);
  }
  if (!image) return std::nullopt;
  std::vector<uint8_t> out;
  put_magic(out, Magic::VJPG);
  out.reserve(jpeg.size() / 5 * 4);
  {
    const std::vector<uint8_t> blob = header_blob(*image);
    std::vector<uint8_t> packed;
    inner.max_blocks(blob, packed);
    const bool use = packed.size() < blob.size();
    const std::vector<uint8_t>& kept = use ? packed : blob;
    out.push_back(use ? 1 : 0);
    record::put_varint(out, kept.size());
    out.insert(out.end(), kept.begin(), kept.end());
  }
  record::put_varint(out, image->scan_huffman.size());
  for (const Part& p : image->parts) {
    const Scan* s = std::get_if<Scan>(&p);
    if (!s) continue;
    record::put_varint(out, s->pads.size());
    for (const Pad& pad : s->pads) {
      record::put_varint(out, pad.restart);
      out.push_back(pad.bits);
    }
  }
  const size_t n = chunk_count(image->components[0].block_rows, jpeg.size());
  // Proof: the payload restores the input exactly. A restore reads the head
  // written so far into an image, decodes the chunks into its blocks and
  // writes the JPEG. The same steps run here, except that each chunk is
  // decoded while it is coded, from its bytes as they are written.
  size_t pos = 0;
  std::optional<Jpeg> stored = read_head(out, jpeg.size(), pos);
  if (!stored) return std::nullopt;
  std::vector<Store> decoded;
  std::optional<std::vector<std::vector<uint8_t>>> chunks;
  if (followed && followed->n == n && followed->components == image->components &&
      followed->quant == image->quant && followed->components == stored->components &&
      followed->quant == stored->quant) {
    chunks = std::move(followed->chunks);
    decoded = std::move(followed->decoded);
  } else {
    // On one thread there is nothing to gain: the chunks are coded, then
    // decoded.
    chunks = threads() > 1 ? model::encode_following(*image, n, stored->components, stored->quant,
                                                     jpeg.size() + 65536, decoded)
                           : model::encode(*image, n);
  }
  followed.reset();
  if (!chunks) return std::nullopt;
  image.reset();
  record::put_varint(out, chunks->size());
  for (const auto& c : *chunks) record::put_varint(out, c.size());
  for (const auto& c : *chunks) out.insert(out.end(), c.begin(), c.end());
  std::optional<std::vector<uint8_t>> back;
  auto read = read_chunks(out, pos);
  if (!read) return std::nullopt;
  const bool same_chunks = read->size() == chunks->size() && [&] {
    for (size_t k = 0; k < chunks->size(); ++k)
      if (!std::equal((*read)[k].begin(), (*read)[k].end(), (*chunks)[k].begin(), (*chunks)[k].end())) return false;
    return true;
  }();
  if (same_chunks && !decoded.empty()) {
    stored->blocks = std::move(decoded);
    back = write(*stored, jpeg.size());
  } else {
    // A chunk that was not decoded while it was coded: the whole restore.
    decoded = {};
    stored.reset();
    back = unpack(out, jpeg.size());
  }
  const bool same = back && back->size() == jpeg.size() && std::equal(back->begin(), back->end(), jpeg.begin());
  // The proof's file is dropped: its storage serves the thread's next one.
  if (back) return_output(std::move(*back));
  if (!same) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> unpack(std::span<const uint8_t> payload, std::optional<size_t> limit,
                                           const Holding& holding) {
  size_t pos = 0;
  std::optional<Jpeg> image = read_head(payload, limit, pos);
  if (!image) return std::nullopt;
  auto chunks = read_chunks(payload, pos);
  if (!chunks) return std::nullopt;
  uint64_t blocks = 0;
  for (const Component& c : image->components) blocks += uint64_t(c.blocks_per_line) * c.block_rows;
  std::vector<uint8_t> scans(image->components.size(), 0);
  bool rescanned = false;
  for (const Part& p : image->parts) {
    if (const Scan* s = std::get_if<Scan>(&p)) {
      for (uint8_t i = 0; i < s->count; ++i) rescanned |= scans[s->components[i].index]++ != 0;
    }
  }
  const uint64_t whole = uint64_t(holding.whole) + uint64_t(holding.per_byte) * payload.size();
  if (blocks * sizeof(Block) > whole && !rescanned) {
    RowWindow window(*chunks, image->components, image->quant);
    if (!window.ok()) return std::nullopt;
    auto out = write(*image, window, limit);
    if (holding.held) *holding.held = window.held_bytes();
    return out;
  }
  auto stores = model::decode(*chunks, image->components, image->quant);
  if (!stores) return std::nullopt;
  image->blocks = std::move(*stores);
  if (holding.held) *holding.held = size_t(blocks * sizeof(Block));
  return write(*image, limit);
}

}  // namespace vorl::jpg
