// Reading deflate and JPEG envelopes: the services the decompression
// dispatch uses.
//
//   magic                 8 bytes: "VORLDEF3" (the one written),
//                         "VORLDEF2", "VORLDEFL", "VORLGZIP" (EnvelopeKind)
//   original length       LEB128
//   recipe length r       LEB128
//   recipe                r bytes: stored as is for GZIP, for the others
//                         a block stream (max level) of at most recipe_cap
//                         bytes, whose matches reach at most RECIPE_WINDOW
//                         bytes before their block (deflate/recipe_stream.h)
//   plain data            the compressed plain data, to the end
//
//   "VORLJPEG" | LEB128 original length | the JPEG model's compact form
//
// JPEG envelopes restore through the JPEG model (jpeg::restore); deflate
// envelopes of kinds DEF3 and DEF2 close through their segment recipe
// (deflate/recipe.h); the older DEFL and GZIP close through their own
// recipes (deflate/legacy.h).
// Tests may install a stand-in rebuild to drive the dispatch.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deflate/envelope_kind.h"
#include "deflate/recipe.h"
#include "error.h"
#include "inner_codec.h"
#include "read_context.h"

namespace vorl::deflate {

struct Envelope {
  EnvelopeKind kind = EnvelopeKind::DEF3;
  uint64_t original_len = 0;
  std::vector<uint8_t> recipe;  // decoded, or as stored (GZIP)
  size_t rest = 0;              // offset of the compressed plain data
};

// Parses a deflate envelope's header and decodes its whole recipe; nothing
// when the magic is absent, a varint cannot be read, the recipe runs past the
// end, or it does not decode as a block stream within recipe_cap of the
// original length. For the readers that need the recipe whole (a base
// delta's close, the older envelopes embedded in a block stream, the store);
// unwrap and read_head walk the recipe as it is decoded instead.
std::optional<Envelope> parse_any(std::span<const uint8_t> data);

// Whether the data begins with one of the four deflate magics. Such data is
// a deflate envelope whatever follows: one whose head does not parse (fewer
// than 10 bytes, an unreadable length, a recipe past the end) is a damaged
// envelope, never a block stream.
bool deflate_magic(std::span<const uint8_t> data);

// The length a deflate envelope records (at least 10 bytes, one of the four
// magics, a readable varint at offset 8), whatever its recipe: for callers
// that need the recorded length alone. Nothing here checks that the
// envelope restores to that length: read_head walks the recipe too, and
// answers a length query as every reader would.
std::optional<uint64_t> original_len(std::span<const uint8_t> data);

// The length recorded by a JPEG envelope, under the same conditions.
std::optional<uint64_t> jpeg_original_len(std::span<const uint8_t> data);

// A deflate envelope's head, read as a length query reads it: its kind, the
// length it restores to (the recorded length, once the recipe's walk has
// found that its segments can make it), the offset of its plain data and
// what the recipe asks of that data.
struct EnvelopeHead {
  EnvelopeKind kind = EnvelopeKind::DEF3;
  uint64_t original_len = 0;
  size_t rest = 0;
  PlainNeed need;  // unless the budget stopped the walk
};
// Nothing when the data is no deflate envelope: no magic, unreadable
// lengths, a recipe past the input, or a recipe whose block stream does not
// frame, passes recipe_cap or has a block that does not decode (data that
// begins with a deflate magic is then a damaged envelope: deflate_magic).
// not_closing() when every reader refuses the
// envelope from its recipe: a recipe that cannot be walked (nested levels
// included), whose segments make more at the least than the recorded
// length, or make exactly another length (verbatim bytes only), that asks
// for more plain data than a writer decodes for that length, or that reads
// a base where its kind has none (PlainNeed). No stand-in
// rebuild changes the answer. The recipe is decoded only as far as its walk
// reads it (RecipeStream), and let go behind the walk: a recipe refused at
// an early byte costs the blocks before that byte whatever length it
// declares, and one walked to its end has had every block decoded, as the
// readers decode it. The recipe's decoded bytes are spent from `budget` (a
// length query's, or the call's for an embedded envelope): past it the walk
// stops, the budget is left over, and `need` tells nothing; the recorded
// length is then the form's own claim.
std::optional<Result<EnvelopeHead>> read_head(std::span<const uint8_t> data, ReadBudget* budget);

// Nothing when the data is no JPEG or deflate envelope (as read_head says);
// else the restored bytes or the error ("jpeg envelope: the object does not
// restore", "deflate envelope: the object does not close", or that of the
// plain data; past_limit() for an envelope that records more than `limit`
// bytes, told from its header before anything is decoded).
//
// The recipe is walked first, decoded as the walk reaches it (as read_head
// walks it): it tells the plain data's exact length, and the fewest bytes its
// segments can make (deflate 1032 to 1, zstd 32768 to 1, snappy 32 to 1, per
// nesting level) must fit in the recorded length, and the plain data be no
// more than a writer decodes for that length (PlainNeed::fits), both before
// any plain data is decoded. The compressed plain data is then restored by
// inner.restore_at_most in the context `ctx` (whose room is `limit`), only as
// far as the recipe uses it, and the container
// is made by close_recipe from the recipe decoded a second time as its close
// reaches it. The close holds the output, the plain data, a window of the
// recipe (RecipeStream) and a batch of segments (for DEFL, one segment;
// GZIP's recipe lies in the input).
std::optional<Result<std::vector<uint8_t>>> unwrap(std::span<const uint8_t> data, const InnerCodec& inner,
                                                   const ReadContext& ctx);

// What an envelope of that kind asks of its plain data: its exact length and
// the fewest bytes the recipe can make; nothing when the recipe cannot be
// walked.
std::optional<PlainNeed> payload_need(EnvelopeKind kind, std::span<const uint8_t> recipe);
std::optional<PlainNeed> payload_need(EnvelopeKind kind, RecipeBytes& recipe);

// The plain data that a parsed envelope's recipe asks for, checked against
// the length the envelope records: nothing when the recipe cannot be walked
// or its segments make more than that length at the least. `len` is the
// exact length of the plain data; under a stand-in rebuild of the tests,
// whose recipes tell nothing of the plain data, `exact` is false and `len`
// is UINT64_MAX. Every reader of an envelope's plain data decodes no more
// than `len` and refuses a different length.
struct PlainBound {
  uint64_t len = 0;
  bool exact = true;
};
std::optional<PlainBound> plain_bound(const Envelope& e);

// "deflate envelope: the object does not close".
CodecError not_closing();

// The last step of every reader of an envelope's plain data: the plain data
// restored with bound.len as its limit (or the error restoring gave), then
// the container rebuilt from it against `base` (empty when none). A restore
// that passed the limit, plain data of another length than an exact bound's,
// and a rebuild that fails or differs from the recorded length give
// not_closing(); any other restore error passes on unchanged.
Result<std::vector<uint8_t>> close_plain(const Envelope& e, const PlainBound& bound,
                                         const Result<std::span<const uint8_t>>& plain,
                                         std::span<const uint8_t> base);

// Rebuilds the original bytes of an envelope of that kind from its recipe and
// plain data, against a base (empty when none); nothing when it cannot. DEF3
// (and any value outside the four) may refer to the base, DEF2 never does.
// `cap` is the envelope's restored length: no re-creation may make more. The
// result's length is the caller's to check.
std::optional<std::vector<uint8_t>> close_kind_with(EnvelopeKind kind, std::span<const uint8_t> recipe,
                                                    std::span<const uint8_t> plain, std::span<const uint8_t> base,
                                                    uint64_t cap);

// Closes a "VORLDEF2" recipe (no base).
std::optional<std::vector<uint8_t>> close(std::span<const uint8_t> recipe, std::span<const uint8_t> plain,
                                          uint64_t cap);

}  // namespace vorl::deflate
