// What one opening of a container may decode: the rules every opening takes
// its budget from (the levels' container preambles, the store's puts, the
// base a delta is coded against and the delta's target), and the readers'
// acceptance, which every rule stays within so that a reader accepts what
// any writer decoded. docs/cost-model.md ("Compression") gives the figures
// and why.
#pragma once

#include <cstdint>

namespace vorl::deflate {

// Decoded bytes an opening accepts as the restore side reads its forms: 200
// times the input's length, at least 256 MiB (the least a single stream of
// any length may inflate to), at most 16 GiB. A base that a delta was coded
// against is opened under it on both sides, so that the plain data a
// delta's writer saw is what its reader sees.
uint64_t acceptance_budget(uint64_t input_len);

// The compress side's rule for what one opening may decode: `per_input`
// plain bytes (deflate streams weighed with their tokens) an input byte plus
// `floor`, never more than the acceptance budget. The opening holds its
// plain data whole and the level codes it, so memory and work grow with what
// it decodes; the rule keeps both a fixed multiple of the input.
//
// Two terms bound it. What the level works through: `per_input` decoded
// bytes an input byte plus `floor` (processor time grows with it). What the
// call holds: an opening holds up to about twice what it decoded (a stream's
// plain data, and while the stream opens its tokens, weighed at half), so
// 2 bytes an input byte plus `room` keeps it within the compress bound of
// 4 x the input + 512 MiB beside the level's working memory, whatever the
// container hides. Ordinary containers hold less than twice their plain
// data (a stream of matches holds its plain data and few tokens), so the
// first term is the one they meet up to some tens of MB of input.
struct OpeningRule {
  uint64_t per_input;
  uint64_t floor;
  uint64_t room;
};
// Max and max_long code plain data at tens of MB/s or more, ultra about
// 1 MB/s of text a thread and cold about 1 MB/s: each floor keeps the
// opening of a small input within seconds to a minute at the level's speed.
inline constexpr OpeningRule OPEN_AT_MAX{32, uint64_t{128} << 20, uint64_t{256} << 20};
inline constexpr OpeningRule OPEN_AT_ULTRA{16, uint64_t{32} << 20, uint64_t{192} << 20};
inline constexpr OpeningRule OPEN_AT_COLD{8, uint64_t{8} << 20, uint64_t{64} << 20};
// The base a delta is coded against and the delta's target are opened under
// this rule at every level: a delta's form depends on what its base opened
// into, so the rule stays as the first writers of deltas had it.
inline constexpr OpeningRule OPEN_FOR_DELTA{2, uint64_t{128} << 20, uint64_t{128} << 20};

// min(per_input x input + floor, 2 x input + room, acceptance_budget(input)).
uint64_t opening_budget(uint64_t input_len, OpeningRule rule);

// Tests cap every rule's floor and room (test_hooks.h: FLOOR_CAP, ROOM_CAP).

}  // namespace vorl::deflate
