// The records-aware form of every compression level and the records envelope.
//
// When a sample of the input comes out more than 5% smaller at the max level
// as a record image than as plain text, the input is cut at line ends into
// units of at most 32 MiB; each unit is tested again on its own sample and
// coded, with the level's single-threaded function, either as its record
// image or as plain bytes. The units decode independently:
//
//   "VORLRECS"
//   count                      LEB128 (32-bit value, at most 5 bytes)
//   count x { raw length       LEB128, at most 33554432
//             payload length   LEB128
//             kind }           1 byte: 0 plain, anything else record image
//   payloads                   concatenated in unit order, nothing after
//
// A payload is what the level function appended for the unit: a block stream,
// or a cold envelope at the cold level; for a record-image unit it is the
// compressed image, whose text is the unit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "parallel.h"
#include "read_context.h"

namespace vorl {

inline constexpr size_t RECORDS_UNIT = 33554432;

// One unit of a parsed records envelope, borrowed from the envelope's bytes.
struct RecordUnit {
  std::span<const uint8_t> payload;
  uint64_t raw_len = 0;
  bool image = false;
};

// The length of the sample the records test looks at for n bytes of text:
// min(n, max(n / 8, 256 KiB), 4 MiB), a plain prefix.
size_t records_sample_len(size_t n);

// The records test's verdict on the compressed lengths: the image must come
// out more than 5% smaller (100 * image < 95 * plain, in 64-bit arithmetic).
bool records_win(uint64_t image_len, uint64_t plain_len);

// The records test on one sample: the record model's image of the sample and
// the sample itself, both compressed at the max level with PART set.
bool records_pay(std::span<const uint8_t> sample);

// Where records_units cuts n bytes: the end offset of each unit in order.
// Units end just after the last line feed of their 32 MiB window (one at the
// window's first byte does not count), else at the window's end; an empty
// input is one empty unit.
std::vector<size_t> records_cuts(std::span<const uint8_t> input);

// Cuts the input into units, codes them in parallel with F and appends one
// records envelope. Called after a positive records test on the input.
void records_units(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f);

// The records paths. compress_records_with serves the byte-token levels
// (F = compress_into, compress_into_fast or compress_into_turbo).
void compress_records_with(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f);
void compress_records_into_max(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_records_into_max_long(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_records_into_ultra(std::span<const uint8_t> input, std::vector<uint8_t>& out);
void compress_records_into_cold(std::span<const uint8_t> input, std::vector<uint8_t>& out);
// The object store's max level: records units coded with
// compress_into_max_long, else the dense pipelined path.
void compress_records_into_max_dense(std::span<const uint8_t> input, std::vector<uint8_t>& out);

// Parses and checks a whole envelope; nothing when the data is not a
// well-formed records envelope.
std::optional<std::vector<RecordUnit>> records_envelope(std::span<const uint8_t> data);

// The sum of the units' raw lengths.
uint64_t records_len(std::span<const RecordUnit> units);

// The sum, checked as the readers check the units before any is decoded: a
// plain unit whose payload records another length than its table entry
// ("record envelope: unit length"), an image unit whose payload records an
// image past the limit ("record envelope: image size"), and the payloads'
// own errors. For the length query: the payloads are read by their headers.
Result<uint64_t> records_told_len(std::span<const RecordUnit> units, const ReadContext& ctx);

// Decodes every unit into dst at the running sum of the raw lengths; returns
// the total. OutputBufferTooSmall (nothing written) when dst is shorter; a
// unit that restores to another length fails with "record envelope: unit
// length". Bytes of dst past the total are never touched.
Result<size_t> records_into(std::span<const RecordUnit> units, std::span<uint8_t> dst, const ReadContext& ctx);

// Restores into a new vector of exactly the total length.
Result<std::vector<uint8_t>> decompress_records(std::span<const RecordUnit> units, const ReadContext& ctx);

}  // namespace vorl
