// The put pipeline's rules, apart from the store: the thresholds, the
// delta-or-alone decision over lengths that are computed only when a rule
// needs them, and the diagnostic lines that VORL_STORE_TIMING turns on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "vorl-store/src/fingerprints.h"

namespace vorl_store {

// Objects below this length wait in memory for a pack.
inline constexpr uint64_t SMALL_OBJECT = 262144;
// The waiting bytes at which a small put flushes them.
inline constexpr uint64_t FLUSH_BYTES = 2097152;
// Chains are kept below this depth: a base this deep is replaced by its head
// or its chain's root, and a head this deep is recompressed.
inline constexpr uint64_t DEEP = 4;

// The compressed lengths that the decision asks for, each at most once and
// only when a rule needs it. All lengths are in bytes.
struct DecisionSteps {
  // (sd, sa): the trial delta and trial alone totals over the windows.
  std::function<std::pair<uint64_t, uint64_t>()> sample;
  // sa when no sample was taken.
  std::function<uint64_t()> trial_alone;
  // |D|: the delta of the whole object.
  std::function<uint64_t()> delta;
  // Called once the alone estimate is known.
  std::function<void()> estimated;
  // |A|: the alone form of the whole object.
  std::function<uint64_t()> full_alone;
};

enum class Verdict { Delta, Alone };

// Delta or alone for an object of `length` bytes with a base, from the
// window total W and the coverage of its fingerprints. Containers are judged
// on full compressions only; other objects on a sample of the windows when
// the coverage is below 0.9, then on the delta and an estimate of the alone
// size, L x sa / max(W, 1). Products and quotients are unsigned 64-bit.
Verdict decide(uint64_t length, uint64_t window_total, bool container, double coverage, DecisionSteps& steps);

// "  candidates {id}: {id} ({share:.3}, holds {holds:.2}), ... (coverage {:.3})\n"
std::string candidates_line(uint32_t id, const Candidates& found);
// "  sample {id}: delta {sd} B against alone {sa} B ({sd x 100 / max(sa, 1):.0}%)\n"
std::string sample_line(uint32_t id, uint64_t sd, uint64_t sa);
// "  timing {id}: {label} {s:.2}, ...  total {:.2} s ({L / total / 1e6:.0} MB/s)\n"
std::string timing_line(uint32_t id, const std::vector<std::pair<const char*, double>>& stages, uint64_t length);

}  // namespace vorl_store
