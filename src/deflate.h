// Deflate containers: the services the level entry points use before their
// own path (the container test, opening a container into plain data and a
// recipe, and writing the deflate envelope's header).
//
// The container models are not part of this build yet: the test finds no
// container, so every entry point goes straight to its own path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vorl::deflate {

// A container opened into plain data (plain stream, then raw stream) and the
// recipe that rebuilds the container from it.
struct Opened {
  std::vector<uint8_t> plain;
  std::vector<uint8_t> recipe;
};

// True when the data's first bytes carry a container signature worth
// opening. Side-effect free.
inline bool is_container(std::span<const uint8_t>) { return false; }

// Opens the data as a container, nested containers included; nothing when it
// does not open into data that rebuilds it exactly.
inline std::optional<Opened> open_with(std::span<const uint8_t>, bool /*trevane_only*/) { return std::nullopt; }

// Appends the deflate envelope header for an original of n bytes with its
// compressed recipe; the caller appends the compressed plain data.
inline void envelope(uint64_t, std::span<const uint8_t>, std::vector<uint8_t>&) {
  fatal("deflate envelope: no container model in this build");
}

}  // namespace vorl::deflate
