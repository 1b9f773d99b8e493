// The Parquet page model: a decoded page rewritten into a form the general
// codec compresses better, and rebuilt from it exactly.
//
// Model header: kind (1 byte), prefix length (LEB128), value count n (LEB128),
// then for every kind but 4 the width w (1 byte) and parameter u (1 byte),
// and for kind 6 the writer (1 byte: 1 Polars, 2 DuckDB, 0 standard).
//
//   kind 0  the values unchanged
//   kind 1  byte planes of the values divided by 10^u
//   kind 2  byte planes of the differences of the values divided by 10^u
//   kind 3  byte planes of the differences of doubles times 10^u as integers
//   kind 4  byte arrays: the 4 planes of the 32-bit lengths, then the bytes
//   kind 5  dictionary indices (bit width u) as planes, standard writer
//   kind 6  dictionary indices as planes, the writer named in the header
//
// The body is the prefix (the level sections of a version-1 data page, kept
// as they are) followed by the transformed data. Every transform is exact by
// construction; the candidates that change more than the layout are kept
// only when they compress smaller at the max level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "inner_codec.h"
#include "parquet/reader.h"

namespace vorl::parquet {

// The most dictionary indices a data page is modelled with: 64 Mi, the
// largest default row group of the common writers (older pyarrow). An
// index model's body is decoded straight into its planes: the level prefix
// and 1, 2 or 4 bytes an index.
constexpr uint64_t MAX_INDEX_VALUES = uint64_t(1) << 26;

struct Model {
  std::vector<uint8_t> header;
  std::vector<uint8_t> body;
};

// What an index model may hold. A dictionary-index page's body has no fixed
// ratio to the page (one run header can stand for millions of indices), so
// before any index is decoded the model asks for the body's length; false
// leaves the page without a model. The caller charges what it allowed. An
// empty Allowance allows any body.
using Allowance = std::function<bool(uint64_t body_bytes)>;

// How candidates are priced: with `inner`, for the opening whose budget is
// `within` (null outside an opening: a candidate's trial opening then has a
// budget of its own), `nested` when that opening is itself a pricing's trial
// (its candidates then take the block stream alone).
struct Pricer {
  Pricer(const InnerCodec& inner, deflate::Budget* within = nullptr, bool nested = false)
      : inner(&inner), within(within), nested(nested) {}
  const InnerCodec* inner;
  deflate::Budget* within;
  bool nested;
};

// Nothing when the page has no model (another page type or encoding, an
// unknown definition level, a malformed page, an index body not allowed, no
// candidate that pays). The candidates are priced by `price`. The other
// models' bodies are as long as the page.
std::optional<Model> model(std::span<const uint8_t> page, const Chunk& chunk, const Page& info,
                           const Pricer& price, const Allowance& allow = {});

// The page bytes a model header and body rebuild, or nothing when they are
// inconsistent.
std::optional<std::vector<uint8_t>> unmodel(std::span<const uint8_t> header, std::span<const uint8_t> body);

// The length of the data's compressed form at the max level: the container
// preamble's output when it takes the data (inner.max_container), else the
// max-level block stream (inner.max_blocks). A nested pricing (a candidate
// that is itself a container holding Parquet pages, priced in the trial
// opening of another pricing) takes the block stream alone.
size_t cost(std::span<const uint8_t> data, const Pricer& price);

// ---- transform steps (w is the value width in bytes, 1 to 8) ----

// Byte planes of whole values of width w, and back.
std::vector<uint8_t> planes(std::span<const uint8_t> values, size_t w);
std::vector<uint8_t> unplanes(std::span<const uint8_t> planes, size_t w);
// Differences modulo 2^(8w), the first against 0, and running sums.
std::vector<uint8_t> deltas(std::span<const uint8_t> values, size_t w);
std::vector<uint8_t> undeltas(std::span<const uint8_t> values, size_t w);
// Each value divided (exactly) or multiplied modulo 2^(8w) by 10^power.
std::vector<uint8_t> scaled(std::span<const uint8_t> values, size_t w, uint32_t power, bool divide);
// Running sums of signed 64-bit values, each then divided by 10^places as a
// double: the little-endian doubles.
std::vector<uint8_t> undecimal(std::span<const uint8_t> values, uint32_t places);
// The largest p from 9 down to 1 dividing every value by 10^p; 0 for none.
uint32_t common_power(std::span<const uint8_t> values, size_t w);
// The number of non-null values of a data page (version 2: values - nulls;
// without definition levels: values; else how many decoded definition levels
// equal the maximum), or nothing when the levels do not decode.
std::optional<uint64_t> present_values(std::span<const uint8_t> page, const Chunk& chunk, const Page& info);

}  // namespace vorl::parquet
