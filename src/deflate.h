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

// Appends the deflate envelope header for an original of n bytes with its
// compressed recipe; the caller appends the compressed plain data.
inline void envelope(uint64_t, std::span<const uint8_t>, std::vector<uint8_t>&) {
  fatal("deflate envelope: no container model in this build");
}

// The container preamble of the compress entry points. Unless PART is set:
// JPEG input goes to jpeg::wrap; another container is opened into plain data
// and a recipe, and the deflate envelope with F's output for the plain data is
// kept when strictly shorter than G's output for the input itself (both run
// with PART set). True when it has appended the compressed form; false (and
// nothing appended) when the entry point's own path should run.
bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, LevelFn f, LevelFn g);

}  // namespace vorl::deflate
