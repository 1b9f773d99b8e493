// The zlib-model re-encoder's entry points: a raw deflate stream opened into
// its plain data and a record (the detected zlib settings plus, per group of
// blocks, its sizes, starting bit and residual), and the stream closed again
// from the two, bit for bit.
//
// The record (every multi-byte number an unsigned LEB128 varint):
//   byte 0    level (bits 0-3), filtered (bit 4), fixed (bit 5); bits 6, 7 written 0, ignored
//   byte 1    mem_level (bits 0-3, 1 to 9), window_bits (bits 4-7, 9 to 15)
//   varint    group count G
//   G times:  varint plain size, varint block count, 1 byte bit offset (0 to 7),
//             varint residual length R, R bytes residual
// Nothing follows the last group; bytes after it are ignored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "reflate/stream.h"

namespace vorl::reflate {

struct Opened {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> record;
  uint64_t consumed = 0;  // stream bytes, the last partly used byte included
  uint64_t weight = 0;    // what the parse weighed against the limit (weight_of in stream.h)
  // The record grew past what the caller keeps (OpenHooks::record_ratio):
  // the model stopped there, and the record is cut short and unproved.
  bool gave_up = false;
};

// What a caller may ask of an opening besides its result.
struct OpenHooks {
  // Shown the plain data as soon as the stream is decoded, before the model
  // runs (whether the opening then succeeds or not).
  std::function<void(std::span<const uint8_t>)> decoded;
  // Once set, the opening gives up at its next check (between blocks) and
  // gives nothing.
  const std::atomic<bool>* stop = nullptr;
  // No other stream of the container is opened beside this one.
  bool alone = false;
  // The caller keeps a record only when the stream is at least this many
  // times as long (0: any record). Past that the model's work buys nothing:
  // the opening gives up as soon as the residual passes it, and gives the
  // plain data with gave_up set.
  uint64_t record_ratio = 0;
};

// Opens the deflate stream at the start of `data` (which may continue with
// anything), cutting its blocks into groups of about `group_limit` plain
// bytes; nothing unless closing the record gives back data[0, consumed), or
// the record passed hooks.record_ratio (gave_up).
// Decoding stops, giving nothing, once the stream's weight (its plain data
// with its blocks and tokens weighed by `weights`, see weight_of) would pass
// `plain_limit`.
std::optional<Opened> open_in(std::span<const uint8_t> data, uint64_t group_limit,
                              uint64_t plain_limit = UINT64_MAX, const OpenHooks& hooks = {},
                              ParseWeights weights = {});

// The deflate stream from its plain data and record; nothing for a record
// that does not fit the data, or for a stream longer than `cap` bytes (a
// caller that knows how long the stream must be passes that).
std::optional<std::vector<uint8_t>> close(std::span<const uint8_t> plain, std::span<const uint8_t> record,
                                          uint64_t cap = UINT64_MAX);

}  // namespace vorl::reflate
