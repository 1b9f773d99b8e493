// Runs one call of the C interface on an input in a child process of its
// own and brings back what it did and what it cost: its result code, the
// length and a hash of the bytes it restored, the processor time of the
// child (all its threads, RUSAGE_SELF) and how far its peak resident size
// rose during the call (VmHWM, reset just before the call). The calls of one
// input are compared afterwards, so that every entry point's reading of the
// input can be checked against the others'.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "util/capped_child.h"
#include "util/cost_meter.h"
#include "vorl.h"

namespace vorl::test {

enum class EntryCall {
  LEN,        // vorl_decompressed_len
  COUNT,      // vorl_pack_len
  ALLOC,      // vorl_decompress2
  INTO,       // vorl_decompress with `room` bytes of room
  PARALLEL,   // vorl_decompress_parallel with `room` bytes of room
  OBJECT,     // vorl_unpack_object of object `room`
  WITH_BASE,  // vorl_decompress_with_base against the given base
};

inline const char* entry_call_name(EntryCall c) {
  switch (c) {
    case EntryCall::LEN: return "vorl_decompressed_len";
    case EntryCall::COUNT: return "vorl_pack_len";
    case EntryCall::ALLOC: return "vorl_decompress2";
    case EntryCall::INTO: return "vorl_decompress";
    case EntryCall::PARALLEL: return "vorl_decompress_parallel";
    case EntryCall::OBJECT: return "vorl_unpack_object";
    case EntryCall::WITH_BASE: return "vorl_decompress_with_base";
  }
  return "?";
}

inline bool entry_call_is_query(EntryCall c) { return c == EntryCall::LEN || c == EntryCall::COUNT; }

// What one call did in its child.
struct EntryOutcome {
  bool ran = false;    // the child reported back (it did not die or run out of time)
  int64_t code = 0;    // the call's result: the value, the bytes written, or 0 / negative
  uint64_t out_len = 0;
  uint64_t hash = 0;   // FNV-1a of the restored bytes
  double cpu_ms = 0;   // least of the tries
  double peak_mib = 0; // most of the tries
};

inline uint64_t entry_hash(std::span<const uint8_t> b) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

// entry_hash of n zero bytes, without the bytes: each zero multiplies the
// hash by the prime, so the result is the basis times the prime's n-th power.
inline uint64_t entry_hash_of_zeros(uint64_t n) {
  uint64_t h = 0xcbf29ce484222325ull, p = 0x100000001b3ull;
  for (; n != 0; n >>= 1, p *= p) {
    if (n & 1) h *= p;
  }
  return h;
}

// Runs the call `tries` times in one child (queries are cheap and tried
// three times, so that a busy machine's stall shows in one try alone) and
// reports it. The child's data may grow by `cap` bytes and it may take
// `seconds` of wall time: a call far past its bound is stopped instead of
// taking the machine.
inline EntryOutcome run_entry_call(EntryCall call, std::span<const uint8_t> in, uint64_t room,
                                   std::span<const uint8_t> base, int tries, uint64_t cap, double seconds) {
  void* shared = ::mmap(nullptr, sizeof(EntryOutcome), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    ADD_FAILURE() << "mmap failed";
    return {};
  }
  auto* report = new (shared) EntryOutcome{};
  const auto piece = [&] {
    EntryOutcome o;
    o.cpu_ms = std::numeric_limits<double>::max();
    std::vector<uint8_t> dst;
    if (call == EntryCall::INTO || call == EntryCall::PARALLEL) dst.assign(room + 1, 0);
    for (int t = 0; t < tries; ++t) {
      uint8_t* out = nullptr;
      size_t out_len = 0;
      CostMeter meter;
      switch (call) {
        case EntryCall::LEN: o.code = vorl_decompressed_len(in.data(), in.size()); break;
        case EntryCall::COUNT: o.code = vorl_pack_len(in.data(), in.size()); break;
        case EntryCall::ALLOC: o.code = vorl_decompress2(in.data(), in.size(), &out, &out_len); break;
        case EntryCall::INTO: o.code = vorl_decompress(in.data(), in.size(), dst.data(), room); break;
        case EntryCall::PARALLEL: o.code = vorl_decompress_parallel(in.data(), in.size(), dst.data(), room); break;
        case EntryCall::OBJECT: o.code = vorl_unpack_object(in.data(), in.size(), room, &out, &out_len); break;
        case EntryCall::WITH_BASE:
          o.code = vorl_decompress_with_base(base.data(), base.size(), in.data(), in.size(), &out, &out_len);
          break;
      }
      o.cpu_ms = std::min(o.cpu_ms, meter.process_cpu_ms());
      o.peak_mib = std::max(o.peak_mib, meter.peak_growth_mib());
      if (out != nullptr) {
        o.out_len = out_len;
        o.hash = entry_hash({out, out_len});
        vorl_free(out, out_len);
      } else if ((call == EntryCall::INTO || call == EntryCall::PARALLEL) && o.code >= 0) {
        o.out_len = uint64_t(o.code);
        o.hash = entry_hash({dst.data(), size_t(o.code)});
      }
    }
    o.ran = true;
    *report = o;
  };
  const ::testing::AssertionResult child = in_child(piece, {.memory = cap, .seconds = seconds});
  EntryOutcome got = *report;
  munmap(shared, sizeof(EntryOutcome));
  if (!child) got.ran = false;
  return got;
}

}  // namespace vorl::test
