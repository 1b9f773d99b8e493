#include "lib/embedded.h"

#include "block.h"
#include "deflate/envelope.h"

namespace vorl {

namespace {

CodecError not_closing() { return CodecError::corrupted("an embedded envelope that does not close"); }

// Whether an embedded envelope's magic stands within `limit` block headers
// from `p` (the detection of embedded_envelopes, without its decoding).
bool magic_within(std::span<const uint8_t> input, size_t p, size_t limit) {
  BlockWalk walk(input, p);
  for (size_t walked = 0; walked < limit; ++walked) {
    if (walk.at_end()) return false;
    if (walk.at_embedded()) return true;
    if (!walk.next().ok()) return false;
  }
  return false;
}

// Whether an embedded envelope's magic stands within the next LOOKAHEAD
// block headers from `p`.
bool magic_ahead(std::span<const uint8_t> input, size_t p) {
  constexpr size_t LOOKAHEAD = 65536;
  return magic_within(input, p, LOOKAHEAD);
}

// An envelope embedded in a block stream, as the walk of the stream finds it.
struct Embedded {
  size_t at = 0;        // its magic
  size_t plain_at = 0;  // the first block of its plain data
  size_t end = 0;       // past the last block of its plain data
  uint64_t plain_len = 0;
  uint64_t original_len = 0;
};

// The one reading of a block stream with embedded envelopes (embedded.h).
// `visit` is given each envelope; the result is the length the stream
// restores to. No data is decoded.
template <class Visit>
Result<uint64_t> walk_embedded(std::span<const uint8_t> input, const ReadContext& ctx, Visit&& visit) {
  const size_t n = input.size();
  uint64_t total = 0;
  auto add = [&](uint64_t v) -> Status<> {
    if (total > UINT64_MAX - v) return not_closing();
    total += v;
    return OK;
  };
  BlockWalk walk(input);
  for (;;) {
    if (walk.at_embedded()) {
      const size_t at = walk.pos();
      std::optional<Result<deflate::EnvelopeHead>> head = deflate::read_head(input.subspan(at), ctx.embedded);
      if (!head || !head->ok() || ctx.embedded->over()) return not_closing();
      const deflate::EnvelopeHead& e = head->value();
      walk.skip(e.rest);
      Embedded found{at, walk.pos(), walk.pos(), e.need.plain_data, e.original_len};
      const uint64_t before = walk.declared();
      while (walk.declared() - before < found.plain_len) {
        VORL_TRY(walk.next());
        if (walk.declared() - before > found.plain_len) return not_closing();
      }
      found.end = walk.pos();
      VORL_TRY(add(e.original_len));
      visit(found);
      if (found.end >= n) return total;
      continue;
    }
    const WalkedBlock b = VORL_TRY(walk.next());
    VORL_TRY(add(b.header.raw_len));
    if (walk.pos() == n) return total;
  }
}

}  // namespace

std::optional<Result<uint64_t>> embedded_told_len(std::span<const uint8_t> input, const ReadContext& ctx) {
  if (!magic_within(input, 0, SIZE_MAX)) return std::nullopt;
  return walk_embedded(input, ctx, [](const Embedded&) {});
}

std::optional<Result<std::vector<uint8_t>>> embedded_envelopes(std::span<const uint8_t> input,
                                                                const ReadContext& ctx) {
  using R = Result<std::vector<uint8_t>>;
  const uint64_t limit = ctx.room;
  const size_t n = input.size();
  // Detection: walk the plain blocks up to the first position that holds no
  // plausible block header. Every envelope magic also reads as a plausible
  // compact raw header ('V' is the compact marker, 'O' carries the raw flag),
  // so the two magics are tested before a header is parsed; no block the
  // library writes begins with them.
  //
  // Headers are only claims: once the blocks walked declare more than the
  // input justifies, the stream's first block is decoded once before the
  // walk goes on, so that millions of forged headers are not read when that
  // block is broken. Such a stream is broken whether or not an envelope
  // follows, and the plain decoder refuses it at the same block. (Headers
  // forged after a good first block are walked: that costs a small multiple
  // of reading the input. A valid stream is never decoded twice.)
  const uint64_t justified = first_room(UINT64_MAX, n, 0);
  uint64_t first_len = 0;
  size_t first_end = 0;
  bool proven = false;
  // The stream's one walk (walk_embedded): every envelope header and recipe
  // read, and the restored length told, before anything is decoded. It is
  // taken once, so that the recipes spend from the call's budget exactly
  // what the length query spends.
  std::vector<Embedded> envelopes;
  std::optional<Result<uint64_t>> total;
  auto walk = [&] {
    if (!total) total = walk_embedded(input, ctx, [&](const Embedded& e) { envelopes.push_back(e); });
    return *total;
  };
  BlockWalk headers(input);
  for (;;) {
    if (headers.at_end()) return std::nullopt;
    if (headers.at_embedded()) break;
    auto b = headers.next();
    if (!b.ok()) return std::nullopt;
    if (first_end == 0) {
      first_end = headers.pos();
      first_len = b->header.raw_len;
    }
    const size_t p = headers.pos();
    if (p >= n) return std::nullopt;
    // Whether an envelope follows or not, the input restores to at least
    // what these headers declare.
    if (headers.declared() > limit) return R(past_limit());
    if (!proven && headers.declared() > justified) {
      // Before the blocks are decoded to prove them: when an envelope
      // follows within a few thousand headers, its header and recipe are
      // read first, so that a broken envelope after gigabytes of blocks
      // costs no decoding.
      if (magic_ahead(input, p)) {
        if (!walk().ok()) return R(walk().error());
        if (*walk() > limit) return R(past_limit());
      }
      std::vector<uint8_t> first;
      if (!decompress_sequential_growing(input.first(first_end), first_len, first).ok()) return std::nullopt;
      proven = true;
    }
  }
  if (!walk().ok()) return R(walk().error());
  if (*walk() > limit) return R(past_limit());

  // Every run between envelopes, and every envelope's plain data, is the run
  // of plain blocks that the walk found there (the length query measures
  // them so): it is decoded as blocks, never read as a form of its own, even
  // when its first bytes would read as an envelope's magic.
  std::vector<uint8_t> out;
  auto blocks = [&](size_t from, size_t to, uint64_t most) -> Status<> {
    if (from < to) {
      auto plain = decompress_blocks_at_most(input.subspan(from, to - from), most);
      if (!plain.ok()) return plain.error();
      out.insert(out.end(), plain->begin(), plain->end());
    }
    return OK;
  };
  size_t pending = 0;
  for (const Embedded& e : envelopes) {
    if (auto s = blocks(pending, e.at, UINT64_MAX); !s.ok()) return R(s.error());
    // The recipe, walked within the budget already, decoded whole for the
    // close.
    std::optional<deflate::Envelope> env = deflate::parse_any(input.subspan(e.at));
    if (!env) return R(not_closing());
    const size_t at = out.size();
    if (auto s = blocks(e.plain_at, e.end, e.plain_len); !s.ok()) return R(s.error());
    const std::span<const uint8_t> plain(out.data() + at, out.size() - at);
    auto rebuilt = deflate::close_kind_with(env->kind, env->recipe, plain, {}, e.original_len);
    if (!rebuilt || rebuilt->size() != e.original_len) return R(not_closing());
    out.resize(at);
    out.insert(out.end(), rebuilt->begin(), rebuilt->end());
    pending = e.end;
  }
  if (auto s = blocks(pending, n, UINT64_MAX); !s.ok()) return R(s.error());
  return R(std::move(out));
}

}  // namespace vorl
