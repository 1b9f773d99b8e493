// The sequence store of one zstd block: its literals and its sequences.
#pragma once

#include <cstdint>
#include <vector>

namespace vorl::rezstd::fast {

// One sequence in one word: off_base (1..3 repeat codes, else offset + 3) in
// bits 0-31, the literal count before the match (low 16 bits) in bits 32-47,
// the match length - 3 (low 16 bits) in bits 48-63.
struct Seq {
  uint64_t word = 0;

  static Seq make(uint32_t off_base, uint32_t lit_len, uint32_t ml_base) {
    return Seq{uint64_t{off_base} | uint64_t{lit_len & 0xFFFF} << 32 | uint64_t{ml_base & 0xFFFF} << 48};
  }
  uint32_t off_base() const { return static_cast<uint32_t>(word); }
  uint16_t lit_len() const { return static_cast<uint16_t>(word >> 32); }
  uint16_t ml_base() const { return static_cast<uint16_t>(word >> 48); }
};

// A block is at most 128 KiB, so at most one sequence has a literal count or
// match length - 3 above 65535; it is marked here and its codes take the
// values 65536 and 65539 as bases.
enum LongLength : uint8_t { LONG_NONE = 0, LONG_LITERAL = 1, LONG_MATCH = 2 };

struct SeqStore {
  std::vector<uint8_t> literals;
  std::vector<Seq> seqs;
  uint32_t long_length_pos = 0;
  uint8_t long_length_type = LONG_NONE;
};

}  // namespace vorl::rezstd::fast
