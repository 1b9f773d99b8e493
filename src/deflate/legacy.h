// The two older deflate envelopes, read and never written, and the base form
// that deltas of the older envelopes were made against.
//
// "VORLGZIP" (EnvelopeKind::GZIP): multi-member gzip data. The recipe is
// stored as is:
//
//   LEB128 member count M
//   M times: LEB128 h | h header bytes | LEB128 r | r record bytes |
//            LEB128 p | 8 trailer bytes
//   LEB128 t | t tail bytes
//
// and the plain data is the members' inflated bytes, p of them per member, in
// member order. Each member is rebuilt as header, the deflate engine's stream
// from its p plain bytes and record, trailer; the tail follows the last one.
//
// "VORLDEFL" (EnvelopeKind::DEFL): an earlier segment recipe whose
// payloads, except the plain bytes, lie inside the recipe itself. The recipe
// is LEB128 N and N segments; the whole plain data is the plain stream.
//
//   OP_VERBATIM        n, n bytes            the n bytes
//   OP_DEFLATE         r, record, p          engine stream from p plain bytes
//   OP_PNG_DEFLATE     zlib header (2), r,   zlib data (header, engine stream,
//                      record, p, Adler-32   Adler-32) cut into k IDAT chunks
//                      (4), k, k times
//                      (length, CRC (4))
//   OP_JPEG            n, n bytes of         the restored JPEG
//                      compact JPEG
//   OP_JPEG_DEFLATE    r, record, j          JPEG restored from j plain bytes,
//                                            then deflated by the engine
//   OP_NESTED_DEFLATE  r, record, s, nested  the nested recipe closed against
//                      (s), p                p plain bytes, then deflated
//   OP_NESTED          s, nested (s), p      the nested recipe closed against
//                                            p plain bytes
//
// The op bytes are those of the current recipe (deflate::Op) that mean the
// same; any other op byte is refused.
//
// A nested recipe is a whole recipe of the same form and must use up its s
// recipe bytes and p plain bytes exactly. Nesting stops at
// deflate::MAX_RECIPE_NESTING levels below the top.
//
// Every field must lie inside the recipe, every plain slice inside the plain
// data, and both must be used up exactly; any failure is an absent result.
// Every re-creation, and the whole result, is bounded by `cap`, the
// envelope's restored length; the content of a deflate stream (the JPEG of
// OP_JPEG_DEFLATE, the nested level of OP_NESTED_DEFLATE) by
// deflate::inflated_cap of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deflate/envelope_kind.h"
#include "deflate/recipe.h"

namespace vorl::legacy {

// What an older recipe (DEFL "VORLDEFL" or GZIP "VORLGZIP") asks of its
// plain data: its length, and the fewest bytes the recipe makes (verbatim
// pieces, headers, trailers and tail as they stand, a deflate stream at least
// 1/1032 of its plain bytes, the zlib and IDAT framing of a PNG segment;
// nested recipes and JPEGs count as nothing). Nothing when the recipe cannot
// be walked or bytes follow its end, which the rebuild refuses too. The walk
// reads with the recipe cursor, in order: an older recipe's payloads lie
// inside it, so its segments have layouts of their own.
std::optional<deflate::PlainNeed> plain_need(deflate::EnvelopeKind kind, deflate::RecipeBytes& recipe);

// The plain bytes that an older recipe declares, through plain_need;
// `least_out`, when given, receives the fewest bytes the recipe makes.
std::optional<uint64_t> embedded_plain_len(deflate::EnvelopeKind kind, std::span<const uint8_t> recipe,
                                           uint64_t* least_out = nullptr);

// Rebuilds the content of a "VORLGZIP" envelope.
std::optional<std::vector<uint8_t>> close_gzip(std::span<const uint8_t> recipe, std::span<const uint8_t> plain,
                                               uint64_t cap);

// Rebuilds the content of a "VORLDEFL" envelope, reading the recipe as its
// bytes come: a recipe decoded as the close reaches it (deflate/
// recipe_stream.h) is held no further back than the segment being made.
std::optional<std::vector<uint8_t>> close_defl(std::span<const uint8_t> recipe, std::span<const uint8_t> plain,
                                               uint64_t cap);
std::optional<std::vector<uint8_t>> close_defl(deflate::RecipeBytes& recipe, std::span<const uint8_t> plain,
                                               uint64_t cap);

// Appends to `out` the bytes that a delta stored in a "VORLDEFL" envelope
// was made against, from one level of a current-format recipe (no base):
// the inflated and decoded contents of its streams, the compact forms of its
// deflated JPEGs, and whole inner files where a nested level holds a tensor
// file. False when a level does not parse or a nested close fails.
bool collect_defl(const deflate::RecipeView& view, std::vector<uint8_t>& out);

}  // namespace vorl::legacy
