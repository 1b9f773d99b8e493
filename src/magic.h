// The magic of every stored form, written here once: the eight bytes that
// begin it, and the fewest bytes an input needs for a reader to take it as
// that form (FORMAT.md, "What a reader tries"). Every writer puts its magic
// with put_magic and every reader recognises it with has_magic (or, for an
// envelope embedded between blocks, begins_with), so that no two readers
// can tell one input apart differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace vorl {

// The first four in the order of deflate::EnvelopeKind.
enum class Magic : uint8_t { DEF3, DEF2, DEFL, GZIP, JPEG, BASE, RECORDS, COLD, PACK };

struct MagicForm {
  char bytes[9];
  size_t least;  // the fewest bytes of an input of that form
};

inline constexpr MagicForm MAGICS[] = {
    {"VORLDEF3", 8},  {"VORLDEF2", 8},  {"VORLDEFL", 8},  {"VORLGZIP", 8}, {"VORLJPEG", 10},
    {"VORLBASE", 16}, {"VORLRECS", 9},  {"VORLCOLD", 9},  {"VORLPACK", 10},
};

inline constexpr size_t MAGIC_LEN = 8;

// Whether `data` begins with the magic's 8 bytes, whatever follows.
inline bool begins_with(std::span<const uint8_t> data, Magic m) {
  return data.size() >= MAGIC_LEN && std::memcmp(data.data(), MAGICS[size_t(m)].bytes, MAGIC_LEN) == 0;
}

// Whether `data` begins with the magic and is long enough for its form.
inline bool has_magic(std::span<const uint8_t> data, Magic m) {
  return data.size() >= MAGICS[size_t(m)].least && begins_with(data, m);
}

// The magic that `data` has, if any (has_magic).
inline std::optional<Magic> magic_of(std::span<const uint8_t> data) {
  for (size_t k = 0; k < std::size(MAGICS); ++k) {
    if (has_magic(data, Magic(k))) return Magic(k);
  }
  return std::nullopt;
}

// Whether the magic is one of the four deflate envelopes'.
inline bool is_deflate_magic(Magic m) { return m <= Magic::GZIP; }

// Whether `data` begins with the magic of an envelope that earlier writers
// placed between the blocks of a block stream ("VORLGZIP", "VORLDEFL").
inline bool embedded_magic_at(std::span<const uint8_t> data) {
  return begins_with(data, Magic::GZIP) || begins_with(data, Magic::DEFL);
}

inline void put_magic(std::vector<uint8_t>& out, Magic m) {
  out.insert(out.end(), MAGICS[size_t(m)].bytes, MAGICS[size_t(m)].bytes + MAGIC_LEN);
}

}  // namespace vorl
