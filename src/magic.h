// The magic of every stored form, written here once: the bytes that begin
// it, and the fewest bytes an input needs for a reader to take it as that
// form (FORMAT.md, "What a reader tries"); beside them the signatures of the
// foreign formats that more than one reader recognises. Every writer puts
// its magic with put_magic and every reader recognises it with has_magic
// (or, for an envelope embedded between blocks, embedded_magic_at), so that
// no two readers can tell one input apart differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace vorl {

// The top-level forms first (magic_of tells an input's form among them),
// then the inner forms, which stand only inside an envelope: the record
// image of a records unit and the JPEG model's compact form.
enum class Magic : uint8_t { DEF3, DEF2, DEFL, GZIP, JPEG, BASE, RECORDS, COLD, PACK, IMAGE, VJPG };

struct MagicForm {
  char bytes[9];
  size_t len;    // the magic's length
  size_t least;  // the fewest bytes of an input of that form
};

// Every magic is 8 bytes long but the compact JPEG form's, of 4.
inline constexpr MagicForm MAGICS[] = {
    {"VORLDEF3", 8, 8},  {"VORLDEF2", 8, 8},  {"VORLDEFL", 8, 8},  {"VORLGZIP", 8, 8},
    {"VORLJPEG", 8, 10}, {"VORLBASE", 8, 16}, {"VORLRECS", 8, 9},  {"VORLCOLD", 8, 9},
    {"VORLPACK", 8, 10}, {"VOVURAR1", 8, 12}, {"VJPG", 4, 5},
};

// The length of every top-level form's magic.
inline constexpr size_t MAGIC_LEN = 8;
static_assert([] {
  for (const MagicForm& f : MAGICS) {
    if (f.len != MAGIC_LEN && f.len != 4) return false;
  }
  return true;
}(), "begins_with compares magics of 8 or 4 bytes");
// The top-level forms: the first TOP_FORMS of MAGICS.
inline constexpr size_t TOP_FORMS = size_t(Magic::PACK) + 1;

// The fewest bytes of a deflate envelope whose head can parse: the magic,
// then the recorded length and the recipe length, one byte each at the
// least. Shorter data with a deflate magic is still that form (MAGICS: 8
// bytes make it one), a damaged envelope.
inline constexpr size_t DEFLATE_HEAD_LEAST = MAGIC_LEN + 2;

// Whether `data` begins with the magic's bytes, whatever follows. (Each
// length is compared as a constant, so that the comparison is a load or two,
// not a call.)
inline bool begins_with(std::span<const uint8_t> data, Magic m) {
  const MagicForm& f = MAGICS[size_t(m)];
  if (f.len == MAGIC_LEN) return data.size() >= MAGIC_LEN && std::memcmp(data.data(), f.bytes, MAGIC_LEN) == 0;
  return data.size() >= 4 && std::memcmp(data.data(), f.bytes, 4) == 0;
}

// Whether `data` begins with the magic and is long enough for its form.
inline bool has_magic(std::span<const uint8_t> data, Magic m) {
  return data.size() >= MAGICS[size_t(m)].least && begins_with(data, m);
}

// The top-level form's magic that `data` has, if any (has_magic).
inline std::optional<Magic> magic_of(std::span<const uint8_t> data) {
  for (size_t k = 0; k < TOP_FORMS; ++k) {
    if (has_magic(data, Magic(k))) return Magic(k);
  }
  return std::nullopt;
}

// Whether `data` begins with the magic of an envelope that earlier writers
// placed between the blocks of a block stream ("VORLGZIP", "VORLDEFL").
inline bool embedded_magic_at(std::span<const uint8_t> data) {
  return begins_with(data, Magic::GZIP) || begins_with(data, Magic::DEFL);
}

// A JPEG file: its start-of-image marker and the next marker's 0xFF, in at
// least 4 bytes.
inline bool jpeg_signature(std::span<const uint8_t> data) {
  return data.size() >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// A Parquet file: "PAR1" at its start and at its end, in at least 12 bytes.
inline bool parquet_signature(std::span<const uint8_t> data) {
  const size_t n = data.size();
  return n >= 12 && std::memcmp(data.data(), "PAR1", 4) == 0 && std::memcmp(data.data() + n - 4, "PAR1", 4) == 0;
}

inline void put_magic(std::vector<uint8_t>& out, Magic m) {
  out.insert(out.end(), MAGICS[size_t(m)].bytes, MAGICS[size_t(m)].bytes + MAGICS[size_t(m)].len);
}

}  // namespace vorl
