// Opening a container: recognition of the kinds worth opening and the walker
// that records each foreign stream inside one through a Builder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "deflate/builder.h"
#include "parquet/model.h"
#include "rezstd/mod.h"

namespace vorl::deflate {

// True when the data carries the signature of a container worth opening
// (JPEG, gzip, zip, PNG, PDF, tar, zlib, Parquet, zstd, safetensors). Reads
// only the first bytes, the last 4, the tar magic and its size field.
bool is_container(std::span<const uint8_t> data);

// What an opening of the data offers to a feed set for the opening's thread
// (deflate/feed.h): nothing, a zip archive's members' plain data member by
// member, or a gzip file's or PNG image's first stream's plain data (settled
// for a PNG image, whose one stream it is: see PlainFeed::settle).
enum class Feeding { none, members, first_stream };
Feeding feeding(std::span<const uint8_t> data);

// The walker at `depth`, charging its decoding to `budget` (shared by every
// unit and nested level of one opening). `pricing` when the opening is a
// trial of a Parquet page model's pricing (Builder::pricing); `feed` the
// feed the top level offers its plain data to (Builder::feed).
std::optional<Parts> open_parts_in(std::span<const uint8_t> data, uint32_t depth, bool trevane_only, Budget& budget,
                                   bool pricing = false, PlainFeed* feed = nullptr);

// The walker at `depth`, with a budget of its own of `budget_total` decoded
// bytes (carrying `inner`).
std::optional<Parts> open_parts(std::span<const uint8_t> data, uint32_t depth, bool trevane_only,
                                const InnerCodec& inner, uint64_t budget_total,
                                Weighing weighing = Weighing::HELD);
// The same at the max level's opening_budget.
std::optional<Parts> open_parts(std::span<const uint8_t> data, uint32_t depth, bool trevane_only,
                                const InnerCodec& inner);

// The size field of the tar header at offset p: octal digits up to the first
// NUL or space, at most 12; nothing for an empty, non-octal or base-256 field.
std::optional<uint64_t> tar_size(std::span<const uint8_t> data, uint64_t p);

// The one-byte form of a zstd build: its row, bit 7 for the checksum.
std::optional<uint8_t> zstd_build_byte(const rezstd::Build& build);

// True when the two bytes begin zlib data: method 8, window at most 32 KiB,
// no preset dictionary, a valid check.
bool zlib_header(uint8_t b0, uint8_t b1);

}  // namespace vorl::deflate
