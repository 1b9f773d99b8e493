// Deflate containers: the services the level entry points use before their
// own path (the container test, opening a container into plain data and a
// recipe, and writing the deflate envelope's header).
//
// The container models are not part of this build yet: the test finds JPEG
// images only, which go to the JPEG model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "lib/parallel.h"

namespace vorl::deflate {

// A container opened into plain data (plain stream, then raw stream) and the
// recipe that rebuilds the container from it.
struct Opened {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> recipe;
};

// True when the data's first bytes carry a container signature worth
// opening. Side-effect free. So far only JPEG (FF D8 FF, 4 bytes or more).
inline bool is_container(std::span<const uint8_t> data) {
  return data.size() >= 4 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF;
}

// Opens the data as a container, nested containers included; nothing when it
// does not open into data that rebuilds it exactly.
inline std::optional<Opened> open_with(std::span<const uint8_t>, bool /*trevane_only*/) { return std::nullopt; }

// Appends the header of a "VORLDEF3" envelope for an original of
// restored_len bytes: magic, LEB128 restored length, LEB128 length of the
// recipe compressed at the max level, that compressed recipe. The caller
// appends the compressed plain data.
void envelope(uint64_t restored_len, std::span<const uint8_t> recipe, std::vector<uint8_t>& out);

// The container preamble of the compress entry points. Unless PART is set:
// JPEG input goes to jpeg::wrap; another container is opened into plain data
// and a recipe, and the deflate envelope with F's output for the plain data is
// kept when strictly shorter than G's output for the input itself (both run
// with PART set). True when it has appended the compressed form; false (and
// nothing appended) when the entry point's own path should run.
bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, LevelFn g);

}  // namespace vorl::deflate
