// Restoring JPEG data stored in the Lepton format by earlier writers. The
// decoder is a platform service this build does not have: the built-in one
// reports every payload as not restorable. A test may install its own.
//
// The decoder is made from a fixed settings block and an executor that runs
// its work on the calling thread; it is given the whole payload (not marked
// complete), then an empty buffer marked complete (an empty payload gets only
// the empty buffer), and appends the JPEG to the output vector.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"

namespace vorl::jpg::lepton {

// The settings the decoder is made with.
struct Settings {
  std::array<uint32_t, 5> words = {0xFFFFFFFF, 0xFFFFFFFF, 8, 8, 0x08000000};
  std::array<uint8_t, 6> flags = {1, 0, 1, 1, 1, 0};
};

// Runs a decoder's task; the single-threaded executor runs it at once on the
// calling thread.
struct Executor {
  void (*run)(void (*task)(void*), void* arg);
};
Executor single_threaded();

// What the decoder reports when done (taken and dropped).
struct Statistics {
  uint64_t bytes_in = 0;
  uint64_t bytes_out = 0;
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Feeds a buffer; appends what it restores to out.
  virtual Status<> process(std::span<const uint8_t> buffer, bool complete, std::vector<uint8_t>& out) = 0;
  virtual Statistics statistics() = 0;
};

using Factory = std::unique_ptr<Decoder> (*)(const Settings& settings, Executor executor);

// Tests may install a stand-in decoder (test_hooks.h: LEPTON_DECODER).

// The JPEG a Lepton payload restores, or nothing.
std::optional<std::vector<uint8_t>> restore(std::span<const uint8_t> payload);

}  // namespace vorl::jpg::lepton
