// Deflate containers: the services the level entry points use before their
// own path (the container test, opening a container into plain data and a
// recipe, and writing the deflate envelope's header).
//
// JPEG images go to the JPEG model; gzip, zip, PNG, PDF, tar, zlib, Parquet,
// zstd and safetensors containers are opened (deflate/walk.h).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "deflate/walk.h"
#include "error.h"
#include "inner_codec.h"
#include "parallel.h"

namespace vorl::deflate {

// A container opened into plain data (plain stream, then raw stream) and the
// recipe that rebuilds the container from it.
struct Opened {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> recipe;
};

// Opens the data as a container, nested containers included; nothing when it
// does not open into data that rebuilds it exactly. With trevane_only, deflate
// streams go to the deflate engine alone. The result depends on the bytes and
// the flag and the budget only: the opening decodes at most `budget_total`
// bytes (opening_budget on the compress side, acceptance_budget where a
// reader must see what a writer saw). `inner` codes what the opening stores
// in its own right (the header blob of a JPEG inside, the trial codings of a
// Parquet page's models). Without a total, and in open: the max level's
// opening_budget.
// With `trial`, the opening is a pricing's trial (Trial in inner_codec.h):
// given the pricing opening's budget, it decodes under that budget in place
// of a total of its own. With `feed`, the opening offers its plain data to
// that feed (deflate/feed.h) as the walk decodes it.
std::optional<Opened> open_with(std::span<const uint8_t> data, bool trevane_only, const InnerCodec& inner,
                                uint64_t budget_total, Weighing weighing = Weighing::HELD,
                                const Trial* trial = nullptr, PlainFeed* feed = nullptr);
std::optional<Opened> open_with(std::span<const uint8_t> data, bool trevane_only, const InnerCodec& inner);
std::optional<Opened> open(std::span<const uint8_t> data, const InnerCodec& inner, PlainFeed* feed = nullptr);
// open_with, telling in `spent` whether the opening gave up because it passed
// `budget_total` (rather than because the data does not open).
std::optional<Opened> open_within(std::span<const uint8_t> data, bool trevane_only, const InnerCodec& inner,
                                  uint64_t budget_total, bool& spent, Weighing weighing = Weighing::HELD,
                                  const Trial* trial = nullptr, PlainFeed* feed = nullptr);

// The Opened pair of a walk's result: plain data (plain stream, then raw
// stream) and recipe (segment count, plain stream length, segment stream).
Opened opened(Parts&& parts);

// The longest recipe a deflate envelope holds for an original of restored_len
// bytes: 64 recipe bytes per original byte, plus 1 MiB. A single-level
// container's recipe is shorter than the container; only archives nested in
// highly compressed streams come near. Writers code a container whose recipe
// is longer by their own path instead, and readers refuse such a recipe from
// its block headers before decoding it, so that an envelope's recorded
// length bounds the work and memory its recipe can ask for.
constexpr uint64_t recipe_cap(uint64_t restored_len) {
  constexpr uint64_t FLOOR = uint64_t{1} << 20;
  return restored_len > (UINT64_MAX - FLOOR) / 64 ? UINT64_MAX : restored_len * 64 + FLOOR;
}

// Appends the header of a "VORLDEF3" envelope for an original of
// restored_len bytes: magic, LEB128 restored length, LEB128 length of the
// recipe compressed at the max level (inner.max_blocks), that compressed
// recipe. The caller appends the compressed plain data.
void envelope(uint64_t restored_len, std::span<const uint8_t> recipe, const InnerCodec& inner,
              std::vector<uint8_t>& out);

// The container preamble of the compress entry points. Unless PART is set:
// JPEG input goes to jpeg::wrap; another container is opened into plain data
// and a recipe, and the deflate envelope with `level`'s output for the plain
// data is kept when strictly shorter than `level`'s output for the input
// itself (both run with PART set). True when it has appended the compressed
// form; false (and nothing appended) when the entry point's own path should
// run. `inner` codes the recipe, the JPEG model's header blob and the
// opening's trials.
//
// stream_limit, when not 0, says that `level` codes plain data of up to that
// many bytes exactly as inner.max_blocks does, and longer plain data as units
// the first of which is coded so from at least that many bytes: the plain
// data of a zip archive, gzip file or PNG image may then be coded during its
// opening. `level`, with PART set, must then also code the input as the entry
// point's own path does: an input whose opened form is known early to be no
// shorter is kept without the rest of its opening, which could only have
// ended in that form or that path.
//
// The opening decodes at most opening_budget(input length, rule): the rule
// of the level that codes the plain data.
//
// side_by_side false codes the plain data and then the input as it stands,
// one after the other, for a level whose own coding holds more than the two
// together would be worth (cold's model per chunk).
//
// trial, when not null, makes the opening a pricing's trial (Trial in
// inner_codec.h).
bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn level, const InnerCodec& inner,
          size_t stream_limit = 0, OpeningRule rule = OPEN_AT_MAX, bool side_by_side = true,
          const Trial* trial = nullptr);

// wrap's path for a zip archive of 1 MiB or more, or a gzip file or PNG
// image of 192 KiB or more, whose plain data `level` codes as one max-level
// stream (up to `limit` bytes), with more than one thread: the plain data is
// coded by an inner.max_stream while the opening still runs, to the same
// bytes. Once the blocks coded from settled plain data (a PNG image's) are at
// least as long as the input as it stands, the input as it stands is kept, as
// it would be after the opening, and the opening gives up. Any input and
// thread count are taken (the tests and fuzz targets reach it with small
// inputs); PART must not be set. `as_it_stands`, when given, codes the input
// as it stands in place of `level` (the tests give a stand-in shorter than
// any opened form).
bool wrap_streamed(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn level,
                   const InnerCodec& inner, size_t limit, OpeningRule rule = OPEN_AT_MAX,
                   LevelFn as_it_stands = nullptr);

// How many times it gave up is counted in test_hooks.h (OPENINGS_GIVEN_UP).

}  // namespace vorl::deflate
