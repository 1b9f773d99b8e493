// zstd frame decoder: one frame (no dictionary, optional content checksum)
// to its plain bytes and the plain size of each block.
//
// The decoder refuses whatever it cannot decode or whatever does not end
// exactly where it should (trailing bytes, unused bitstream bits, a wrong
// content size or checksum), so that an accepted frame is one the encoder can
// be asked to write again. It does not enforce the window size: a match may
// reach back to the frame's first byte. The plain output is bounded by the
// caller's limit and each block by 128 KiB, both checked before every append.
//
// REZSTD_DUMP, when set to valid UTF-8 text (looked up for every sequence),
// prints one line per decoded sequence to standard error:
//   seq <index in block> ll <literal length> off <offset> ml <match length> at <match position>
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace vorl::rezstd::decode {

struct Decoded {
  std::vector<uint8_t> plain;
  std::vector<size_t> block_sizes;
};

// One compressed block as coded, for checking an encoder against real
// frames. Spans point into the frame or into the decoder's buffers and live
// only during the observer call.
struct BlockSections {
  size_t block_index = 0;
  // Literals section: type 0 raw, 1 RLE, 2 Huffman with a description, 3
  // Huffman with the previous table.
  uint8_t literals_type = 0;
  bool four_streams = false;
  std::span<const uint8_t> literals_section;  // header included
  std::span<const uint8_t> huf_description;   // type 2 only
  std::span<const uint8_t> huf_streams;       // jump table included
  std::span<const uint8_t> literals;          // decoded
  // Sequences as coded: offset value (1..3 repeat codes, else offset + 3),
  // literal length and match length.
  struct Sequence {
    uint32_t off_value, lit_len, match_len;
  };
  std::vector<Sequence> sequences;
  uint8_t modes[3] = {};                       // literal lengths, offsets, match lengths
  std::span<const uint8_t> descriptions[3];    // mode 2 descriptions, mode 1 code byte
  std::span<const uint8_t> bitstream;
  std::span<const uint8_t> body;               // the whole block content
};
using Observer = std::function<void(const BlockSections&)>;

// Nothing when the frame is refused or its plain data would pass max_plain;
// the latter also sets *over_limit when given.
std::optional<Decoded> decompress_blocks(std::span<const uint8_t> frame, uint64_t max_plain,
                                         const Observer* observer = nullptr, bool* over_limit = nullptr);

// The backward bit reader of zstd's bitstreams: read from the last byte
// towards the first, starting after the end mark.
struct BitReader {
  const uint8_t* data = nullptr;
  size_t length = 0;
  size_t position = 0;
  uint64_t container = 0;
  uint32_t consumed = 0;

  static std::optional<BitReader> make(std::span<const uint8_t> bytes);
  void reload() {
    while (consumed >= 8 && position > 0) {
      container = (container << 8) | data[--position];
      consumed -= 8;
    }
  }
  // Bits before the stream's start read as 0; consumed keeps counting.
  uint64_t peek(uint32_t n) {
    reload();
    if (n == 0 || consumed >= 64) return 0;
    return (container << consumed) >> (64 - n);
  }
  uint64_t read(uint32_t n) {
    const uint64_t v = peek(n);
    consumed += n;
    return v;
  }
  void skip(uint32_t n) { consumed += n; }
  bool finished() {
    reload();
    return consumed == 64 && position == 0;
  }
  bool overflowed() const { return consumed > 64; }
};

// One FSE table description: the distribution (max_symbol + 1 entries),
// the table log and the bytes it used.
struct NCount {
  std::vector<int16_t> norm;
  uint32_t last_symbol = 0;
  uint32_t table_log = 0;
  size_t used = 0;
};
std::optional<NCount> read_ncount(std::span<const uint8_t> bytes, uint32_t max_symbol);

// True when s is valid UTF-8.
bool valid_utf8(const char* s);

}  // namespace vorl::rezstd::decode
