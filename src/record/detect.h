// Deciding from a sample whether a text is line-oriented records, and of
// which kind, and reducing a log line to its template.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "record/columns.h"

namespace vorl::record {

// The record kinds, numbered as the record image stores them.
enum Mode : uint8_t {
  MODE_NONE = 0,
  MODE_DELIMITED = 1,
  MODE_TUPLES = 2,
  MODE_JSON = 3,
  MODE_TEMPLATES = 4,
};

struct Detection {
  Mode mode = MODE_NONE;
  uint8_t separator = 0;  // delimited columns only
  unsigned fields = 0;    // delimited columns only: 2 to 64
};

// Reads at most the first 1 MiB of the text.
Detection detect(std::span<const uint8_t> text);

// Word bytes: digits, letters and "-", ".", "/", ":", "_".
bool is_word_byte(uint8_t b);

// Empties `out`, writes the line's template into it (every word holding a
// digit replaced by one zero byte) and returns the number of holes.
unsigned template_of(std::span<const uint8_t> line, std::vector<uint8_t>& out);

// template_of that also appends the range of every hole's word to `cells`,
// the line starting at text position `offset`.
unsigned template_cells(std::span<const uint8_t> line, uint32_t offset, std::vector<uint8_t>& out,
                        std::vector<Cell>* cells);

}  // namespace vorl::record
