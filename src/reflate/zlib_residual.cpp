// A group's residual: per block the final flag, the stored flag, the stored
// length or token count, one decision per token, the block type and the
// dynamic header, each against what the zlib model predicts. The order of the
// coded items and the bit model that codes each are stored format.
#include <algorithm>
#include <cstring>
#include <optional>

#include "parallel.h"
#include "reflate/ahead.h"
#include "reflate/trees.h"
#include "reflate/zlib.h"

namespace vorl::reflate::zlib {

namespace {

// The longest header the reader accepts: 14 + 19 x 3 + 320 x 7 bits.
constexpr uint32_t MAX_HEADER_BYTES = 289;
constexpr uint32_t LENGTH_LEVELS = 9, DISTANCE_LEVELS = 16;
// A residual followed by a decoder is published every this many tokens.
constexpr size_t FEED_TOKENS = 512;

// The header's codes are valid and every token of the block has a code (a
// header from a damaged residual may lack one; the writer would then drop
// the symbol).
bool header_covers(const Header& h, std::span<const Token> tokens) {
  auto has = [](const std::vector<uint8_t>& l, size_t s) { return s < l.size() && l[s] != 0; };
  if (!has(h.lit_lengths, 256) || !Decoder::make(h.lit_lengths) || !Decoder::make(h.dist_lengths)) return false;
  for (const Token& t : tokens) {
    if (!t.is_match) {
      if (!has(h.lit_lengths, t.literal)) return false;
      continue;
    }
    const size_t ls = t.length == 259 ? 284 : 257 + LEN_INDEX[t.length];
    if (!has(h.lit_lengths, ls) || !has(h.dist_lengths, distance_code(t.distance))) return false;
  }
  return true;
}

}  // namespace

// Whether a group's model keeps the finer chains; either way its matches are
// the same. Keeping them costs about as much per string as a walk of a few
// dozen candidates, so they pay only where zlib walks long chains (levels 7
// to 9, 256 to 4096 candidates; on levels 1 to 6, measured on text and PNG
// streams, they cost more than they save), and only on groups large enough
// to repay clearing the tables and priming a window.
//
// On one thread a model keeps them from the start. Where models may run side
// by side, it takes them up only once zlib's walks prove long (see Zlib).
Zlib pass_model(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint64_t group_plain) {
  return pass_model(padded, params, start, group_plain, start);
}

Zlib pass_model(std::span<const uint8_t> padded, const ZlibParams& params, uint32_t start, uint64_t group_plain,
                uint32_t pass_start) {
  const bool pays = ZLIB_CONFIG[params.level].max_chain >= 256 && group_plain >= 16384;
  const bool alone = threads() == 1;
  Zlib model(padded, params, start, pass_start, pays && alone);
  if (pays && !alone) model.finer_when_walks_are_long();
  return model;
}

bool same_token(const Token& p, const Token& t) {
  if (p.is_match != t.is_match) return false;
  return p.is_match ? p.length == t.length && p.distance == t.distance : p.literal == t.literal;
}

namespace {

template <typename Model>
uint32_t run_stored_with(Model& model, uint32_t p, uint32_t e) {
  while (p < e) {
    const Token t = model.predict(p);
    p = t.is_match && uint64_t{p} + t.length > e ? model.commit(p, literal_token(t.literal)) : model.commit(p, t);
  }
  return p;
}

}  // namespace

uint32_t run_stored(Zlib& model, uint32_t p, uint32_t e) { return run_stored_with(model, p, e); }

void Models::note_distance(uint32_t value) {
  if (distance_count_ < distances_.size()) distances_[distance_count_] = static_cast<uint16_t>(value);
  ++distance_count_;
}

void Models::code_distance(coder::Encoder& enc, uint32_t value) {
  note_distance(value);
  enc.tree(distance_tree_, DISTANCE_LEVELS, value);
}

uint32_t Models::decode_distance(coder::Decoder& dec) {
  const uint32_t value = dec.tree(distance_tree_, DISTANCE_LEVELS);
  note_distance(value);
  return value;
}

Models::~Models() {
  // A value's code touches the nodes on its path from the root and no other.
  if (distance_count_ > distances_.size()) return;
  for (uint32_t i = 0; i < distance_count_; ++i) {
    uint32_t node = 1;
    for (unsigned level = DISTANCE_LEVELS; level-- > 0;) {
      distance_tree_[node] = coder::Bit{};
      node = 2 * node + ((distances_[i] >> level) & 1);
    }
  }
  distance_tree_.release_clean();
}

namespace {

template <typename Model>
uint32_t code_with(coder::Encoder& enc, Model& model, Models& models, uint32_t p, const Token& t) {
  const Token pred = model.predict(p);
  const unsigned kind = pred.is_match;
  const bool right = same_token(pred, t);
  enc.bit(models.hit[kind], right);
  if (!right) {
    enc.bit(models.is_match[kind], t.is_match);
    if (t.is_match) {
      bool distance_done = false;
      if (pred.is_match) {
        const bool same_length = pred.length == t.length;
        enc.bit(models.same_length, same_length);
        if (!same_length) enc.tree(models.length_tree, LENGTH_LEVELS, t.length - 3u);
        distance_done = pred.distance == t.distance;
        enc.bit(models.same_distance, distance_done);
      } else {
        enc.tree(models.length_tree, LENGTH_LEVELS, t.length - 3u);
      }
      if (!distance_done) {
        model.insert_to(p + 1);
        const auto hops = model.chain_hops(p, t.distance);
        enc.bit(models.by_hops, hops.has_value());
        if (hops) enc.count(models.hops, *hops);
        else models.code_distance(enc, t.distance - 1u);
      }
    }
  }
  return model.commit(p, t);
}

template <typename Model>
std::optional<Decoded> decode_with(coder::Decoder& dec, Model& model, Models& models, std::span<const uint8_t> padded,
                                   uint32_t p) {
  const uint32_t end = model.end();
  const Token pred = model.predict(p);
  const unsigned kind = pred.is_match;
  Token t;
  if (dec.bit(models.hit[kind])) {
    t = pred;
  } else if (!dec.bit(models.is_match[kind])) {
    t = literal_token(padded[p]);
  } else {
    bool distance_done = false;
    uint32_t length;
    if (pred.is_match) {
      length = dec.bit(models.same_length) ? pred.length : 3 + dec.tree(models.length_tree, LENGTH_LEVELS);
      distance_done = dec.bit(models.same_distance);
    } else {
      length = 3 + dec.tree(models.length_tree, LENGTH_LEVELS);
    }
    uint32_t distance = pred.distance;
    if (!distance_done) {
      if (dec.bit(models.by_hops)) {
        const uint32_t hops = dec.count(models.hops);
        model.insert_to(p + 1);
        const auto d = model.chain_hop_distance(p, hops);
        if (!d) return std::nullopt;
        distance = *d;
      } else {
        distance = 1 + models.decode_distance(dec);
      }
    }
    // Only a damaged residual gives a token outside deflate's range, one
    // reaching before the data or one ending past it.
    if (length > 259 || distance > 32768 || distance > p) return std::nullopt;
    t = match_token(static_cast<uint16_t>(length), static_cast<uint16_t>(distance));
    // A match the model did not predict must copy the data's own bytes, or
    // the written stream would inflate to something else.
    const uint32_t copy = std::min<uint32_t>(length, 258);
    if (uint64_t{p} + copy > end || std::memcmp(&padded[p - distance], &padded[p], copy) != 0) return std::nullopt;
  }
  // Every token covers at least one byte of the data, hit or not: the
  // position never passes the plain end.
  if (!t.is_match ? p >= end : uint64_t{p} + std::min<uint32_t>(t.length, 258) > end) return std::nullopt;
  return Decoded{t, model.commit(p, t)};
}

}  // namespace

uint32_t code_token(coder::Encoder& enc, Zlib& model, Models& models, uint32_t p, const Token& t) {
  return code_with(enc, model, models, p, t);
}

std::optional<Decoded> decode_token(coder::Decoder& dec, Zlib& model, Models& models,
                                    std::span<const uint8_t> padded, uint32_t p) {
  return decode_with(dec, model, models, padded, p);
}

std::vector<uint8_t> predict(std::span<const uint8_t> padded, ZlibParams params, std::span<const Block> blocks,
                             uint32_t start, ByteFeed* feed, bool every_token_predicted,
                             const std::atomic<bool>* stop, uint64_t give_up_past) {
  // Each block's plain size, summed once from its tokens.
  std::vector<uint64_t> sizes(blocks.size());
  uint64_t span = 0;
  bool any_stored = false;
  for (size_t i = 0; i < blocks.size(); ++i) {
    span += sizes[i] = plain_size(blocks[i]);
    any_stored |= std::holds_alternative<Stored>(blocks[i].content);
  }
  // The model runs unless every prediction is known to be the token itself.
  // A stored block runs the model through its bytes, so it needs one.
  const bool known = every_token_predicted && start == 0 && !any_stored;
  Models models;
  coder::Encoder enc;
  const uint32_t end = static_cast<uint32_t>(padded.size() - PADDING);
  const uint64_t lim = (uint64_t{1} << (params.mem_level + 6)) - 1;
  // The blocks coded against `model` (a Zlib or a Follow; null when known).
  auto code_blocks = [&](auto* model) -> PassEnd {
    uint32_t p = start;
    for (size_t bi = 0; bi < blocks.size(); ++bi) {
      if (stop && stop->load(std::memory_order_relaxed)) return PassEnd::Stopped;
      if (enc.written().size() > give_up_past) return PassEnd::Stopped;
      const Block& b = blocks[bi];
      const uint64_t size = sizes[bi];
      const uint32_t e = static_cast<uint32_t>(p + size);
      enc.bit(models.final_flag, b.is_final == (e == end));
      const auto* stored = std::get_if<Stored>(&b.content);
      enc.bit(models.stored, stored != nullptr);
      if (stored) {
        enc.count(models.stored_length, static_cast<uint32_t>(stored->bytes.size()));
        p = run_stored_with(*model, p, e);
        continue;
      }
      const auto& tokens = tokens_of(b);
      const uint64_t n = tokens.size();
      const bool full = n == lim || (n < lim && e == end);
      enc.bit(models.full_count, full);
      if (!full) enc.count(models.token_count, static_cast<uint32_t>(n));
      for (size_t i = 0; i < tokens.size(); ++i) {
        // A hit is coded in the model of its kind, the prediction's, which is
        // the token's own.
        if (known) {
          enc.bit(models.hit[tokens[i].is_match], true);
        } else {
          p = code_with(enc, *model, models, p, tokens[i]);
        }
        if (i % FEED_TOKENS == FEED_TOKENS - 1) {
          if (feed) feed->publish(enc.written());
          if (enc.written().size() > give_up_past) return PassEnd::Stopped;
        }
      }
      if (known) p = e;
      const trees::Trees predicted = trees::build(tokens);
      const trees::Choice choice = trees::choose(predicted, size, params.fixed);
      const bool dynamic = std::holds_alternative<Dynamic>(b.content);
      const bool right = choice == (dynamic ? trees::Choice::Dynamic : trees::Choice::Fixed);
      enc.bit(models.block_type, right);
      if (!right) enc.bit(models.block_type, dynamic);
      if (!dynamic) continue;
      const Header& h = std::get<Dynamic>(b.content).header;
      const bool same = h == predicted.header;
      enc.bit(models.same_header, same);
      if (same) continue;
      BitOutput out;
      write_header(out, h);
      const unsigned pending = out.pending();
      const std::vector<uint8_t> bytes = std::move(out).finish();
      enc.count(models.header_length, static_cast<uint32_t>(bytes.size()));
      enc.tree(models.header_tree, 3, pending);
      for (uint8_t byte : bytes) enc.tree(models.header_tree, 8, byte);
    }
    return PassEnd::Done;
  };
  // Coding never fails: whatever the tokens, each is coded against the
  // prediction, so the pass is never made again.
  if (known) {
    code_blocks(static_cast<Zlib*>(nullptr));
  } else {
    run_pass(padded, params, start, static_cast<uint32_t>(start + span), false,
             [&](auto& m) { return code_blocks(&m); });
  }
  std::vector<uint8_t> residual = std::move(enc).finish();
  if (residual.size() > give_up_past) {
    // Not worth following: the follower stops where the feed ends.
    if (feed) feed->abandon();
    return residual;
  }
  if (feed) feed->finish(residual);
  return residual;
}

bool block_count_fits(uint64_t block_count, uint32_t start, uint32_t group_end, uint64_t residual_size) {
  return group_end >= start && block_count <= uint64_t{group_end - start} + 8 * residual_size + 64;
}

namespace {

// recreate's pass over the residual in `feed`, or in `residual` without one.
// Its decoder is made afresh for each try of the pass.
std::optional<std::vector<Block>> recreate_from(std::span<const uint8_t> padded, ZlibParams params,
                                                std::span<const uint8_t> residual, const ByteFeed* feed,
                                                uint64_t block_count, uint32_t start, uint32_t group_end,
                                                const std::atomic<bool>* stop, bool shifted) {
  if (block_count == 0) {
    if (start == group_end) return std::vector<Block>{};
    return std::nullopt;
  }
  if (group_end < start) return std::nullopt;
  auto decode_blocks = [&](auto& model, coder::Decoder& dec) -> std::optional<std::vector<Block>> {
    Models models;
    const uint32_t end = model.end();
    const uint32_t lim = (uint32_t{1} << (params.mem_level + 6)) - 1;
    std::vector<Block> blocks;
    blocks.reserve(static_cast<size_t>(std::min<uint64_t>(block_count, 4096)));
    uint32_t p = start;
    for (uint64_t i = 0; i < block_count; ++i) {
      if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
      Block b;
      const unsigned f = dec.bit(models.final_flag);
      if (dec.bit(models.stored)) {
        const uint32_t size = dec.count(models.stored_length);
        const uint64_t e = uint64_t{p} + size;
        if (e > end || size > 65535) return std::nullopt;
        p = run_stored_with(model, p, static_cast<uint32_t>(e));
        b.content = Stored{std::vector<uint8_t>(padded.begin() + (e - size), padded.begin() + e)};
      } else {
        const bool full = dec.bit(models.full_count);
        const uint32_t n = full ? lim : dec.count(models.token_count);
        std::vector<Token> tokens = take_tokens();
        tokens.reserve(std::min<uint32_t>(n, 1u << 16));
        const uint32_t block_start = p;
        // Every token advances p by at least one byte and never past the plain
        // end, so the loop ends by then whatever n says.
        while (tokens.size() < n && !(full && p == end)) {
          if (dec.overran()) return std::nullopt;
          const auto d = decode_with(dec, model, models, padded, p);
          if (!d) return std::nullopt;
          tokens.push_back(d->token);
          p = d->next;
          if (p > group_end) return std::nullopt;
        }
        trees::Trees predicted = trees::build(tokens);
        // Each token moved p on by the bytes it covers (commit), so the
        // block's plain size is how far p went.
        const trees::Choice choice = trees::choose(predicted, p - block_start, params.fixed);
        bool dynamic = choice != trees::Choice::Fixed;
        if (!dec.bit(models.block_type)) dynamic = dec.bit(models.block_type);
        if (!dynamic) {
          b.content = Fixed{std::move(tokens)};
        } else if (dec.bit(models.same_header)) {
          b.content = Dynamic{std::move(predicted.header), std::move(tokens)};
        } else {
          const uint32_t m = dec.count(models.header_length);
          if (m > MAX_HEADER_BYTES) return std::nullopt;
          dec.tree(models.header_tree, 3);  // the bits used in the last byte: implied by the header itself
          std::vector<uint8_t> bytes(m);
          for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(dec.tree(models.header_tree, 8));
          BitInput in(bytes);
          auto h = read_header(in);
          if (!h || !header_covers(*h, tokens)) return std::nullopt;
          b.content = Dynamic{std::move(*h), std::move(tokens)};
        }
      }
      b.is_final = f ? p == end : p != end;
      blocks.push_back(std::move(b));
      if (p > group_end || dec.overran()) return std::nullopt;
      // A writer ends the group at the first block that reaches its limit.
      if (i + 1 < block_count && p - start >= GROUP_LIMIT) return std::nullopt;
    }
    if (p != group_end || dec.overran_when_checked()) return std::nullopt;
    return blocks;
  };
  std::optional<std::vector<Block>> result;
  run_pass(padded, params, start, group_end, shifted, [&](auto& model) {
    coder::Decoder dec = feed ? coder::Decoder(*feed) : coder::Decoder(residual);
    result = decode_blocks(model, dec);
    if (result) return PassEnd::Done;
    if (stop && stop->load(std::memory_order_relaxed)) return PassEnd::Stopped;
    // A feed whose coder gave it up ended it with nothing: a pass made
    // again would read no more of it.
    std::span<const uint8_t> whole;
    if (feed && !feed->wait_end(whole)) return PassEnd::Stopped;
    return PassEnd::Failed;
  });
  return result;
}

}  // namespace

std::optional<std::vector<Block>> recreate(std::span<const uint8_t> padded, ZlibParams params,
                                           std::span<const uint8_t> residual, uint64_t block_count,
                                           uint32_t start, uint32_t group_end, bool shifted) {
  // The count comes from the record: it must be one the group's data and
  // residual can justify, and storage grows with the blocks decoded.
  if (block_count != 0 && !block_count_fits(block_count, start, group_end, residual.size())) return std::nullopt;
  return recreate_from(padded, params, residual, nullptr, block_count, start, group_end, nullptr, shifted);
}

std::optional<std::vector<Block>> recreate(std::span<const uint8_t> padded, ZlibParams params, const ByteFeed& feed,
                                           uint64_t block_count, uint32_t start, uint32_t group_end,
                                           const std::atomic<bool>* stop, bool shifted) {
  return recreate_from(padded, params, {}, &feed, block_count, start, group_end, stop, shifted);
}

}  // namespace vorl::reflate::zlib
