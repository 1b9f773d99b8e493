// Fingerprints of stored objects and the search for similar earlier objects.
//
// Every object of 256 KiB or more is described by 64-bit fingerprints, kept
// in the fingerprint table under its id, and by its sparse anchors, which the
// delta compressor uses to find matches in a base. Two kinds of fingerprint
// share the table, both below 2^62:
//   - anchor fingerprints: the hashes of the object's sparse anchors that lie
//     below 2^62 (about a quarter of them), in position order;
//   - tensor fingerprints (odd): one per tensor of a safetensors file or per
//     storage of a torch archive, FNV-1a over (name, width, byte size), so a
//     model whose values change but whose layout does not keeps them all.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ldm.h"

namespace vorl_store {

// The span of one fingerprinting thread.
inline constexpr uint64_t FP_SEGMENT = 67108864;  // 64 MiB
// Anchor hashes from this value up are not fingerprints.
inline constexpr uint64_t FP_LIMIT = uint64_t(1) << 62;

struct FingerprintsAndAnchors {
  std::vector<uint64_t> fingerprints;  // repeats kept
  std::vector<vorl::ldm::Anchor> anchors;  // in increasing position order
};

// The fingerprint of one tensor: FNV-1a 64 over the name bytes, the width and
// the byte size (each 8 bytes little-endian), shifted right by 2, bit 0 set.
uint64_t tensor_fingerprint(std::span<const uint8_t> name, uint64_t width, uint64_t size);

// A tensor object's fingerprints and no anchors; any other object's anchors,
// found over 64 MiB segments in parallel (the same list as one pass over the
// whole object), and the fingerprints taken from them. Never fails.
FingerprintsAndAnchors fingerprints_and_anchors(std::span<const uint8_t> data);

// The byte ranges of an object that trial compressions look at.
struct Window {
  uint64_t start = 0;
  uint64_t length = 0;
};
struct Windows {
  std::vector<Window> list;
  uint64_t total = 0;  // the sum of the lengths
};

// The window over the whole object up to 64 MiB; past that, four windows of
// 8 MiB starting at k x floor(L / 8) - 4 MiB for k = 1, 3, 5, 7.
Windows sample_windows(uint64_t length);

// An earlier object like the new one: share is its score per fingerprint,
// holds the part of the fingerprints it holds at all.
struct Candidate {
  uint32_t id = 0;
  double share = 0;
  double holds = 0;
};

struct Candidates {
  std::vector<Candidate> list;  // none, the primary, or primary and second
  double coverage = 0;          // the part of the fingerprints found anywhere
};

}  // namespace vorl_store
