// The C exports of the other codec levels and forms. Every export is a
// boundary: nothing unwinds past it.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <vector>

#include "block.h"
#include "error.h"
#include "lib/base_delta.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "lib/gate.h"
#include "lib/handout.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/ultra.h"
#include "output_buffer.h"
#include "parallel.h"
#include "vorl.h"
#include "x86_compress.h"

namespace vorl {
namespace {

// Smallest chunk of the parallel byte-token levels.
constexpr size_t BYTE_TOKEN_MIN_CHUNK = 2097152;

// The parallel form of a byte-token level.
template <LevelFn F>
void compress_parallel_byte_tokens(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_parallel_with(in, out, F, BYTE_TOKEN_MIN_CHUNK);
}

// The records-aware form of a byte-token level.
template <LevelFn F>
void compress_records_byte_tokens(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  compress_records_with(in, out, F);
}

// The compressor of vorl_compress2 for a level and the thread argument, or
// nullptr for a level this build does not have.
LevelFn compress2_function(uint32_t level, int records, int threads) {
  if (records != 0) {
    switch (level) {
      case 0: return compress_records_byte_tokens<compress_into>;
      case 1: return compress_records_byte_tokens<compress_into_fast>;
      case 2: return compress_records_byte_tokens<compress_into_turbo>;
      case 3: return compress_records_into_max;
      case 4: return compress_records_into_ultra;
      case 5: return compress_records_into_cold;
      case 6: return compress_records_into_max_long;
      default: return nullptr;
    }
  }
  bool parallel = threads != 1;
  switch (level) {
    case 0: return parallel ? compress_parallel_byte_tokens<compress_into> : compress_into;
    case 1: return parallel ? compress_parallel_byte_tokens<compress_into_fast> : compress_into_fast;
    case 2: return parallel ? compress_parallel_byte_tokens<compress_into_turbo> : compress_into_turbo;
    case 3: return parallel ? compress_parallel_into_max : compress_into_max;
    case 4: return parallel ? compress_parallel_into_ultra : compress_into_ultra;
    case 5: return parallel ? compress_parallel_into_cold : compress_into_cold;
    case 6: return parallel ? compress_parallel_into_max_long : compress_into_max_long;
    default: return nullptr;
  }
}

// The level function of vorl_pack, or nullptr for levels other than 3 to 6.
LevelFn pack_level(uint32_t level) {
  switch (level) {
    case 3: return compress_into_max;
    case 4: return compress_into_ultra;
    case 5: return compress_into_cold;
    case 6: return compress_into_max_long;
    default: return nullptr;
  }
}

std::span<const uint8_t> input_of(const uint8_t* src, size_t len) {
  return src ? std::span<const uint8_t>(src, len) : std::span<const uint8_t>();
}

// Runs compress(result vector) and hands the result out: 0. `reserve` is the
// room set aside first; `parallel` lets the hand-out copy use the worker
// threads. Exhausted memory stops the process.
template <typename F>
int32_t compress_and_hand_out(F&& compress, size_t reserve, uint8_t** out, size_t* out_len, bool parallel = false) {
  try {
    OutputLease lease;
    std::vector<uint8_t>& result = lease.buffer();
    reserve_output(result, reserve);
    compress(result);
    hand_out(result, out, out_len, parallel);
    return 0;
  } catch (...) {
    fatal("out of memory");
  }
}

// A restored plain block stream goes to the caller in the buffer it was
// decoded into, which the C allocator gave; any other result is copied out.
void hand_out_result(Restored& r, uint8_t** out, size_t* out_len, bool parallel) {
  if (r.in_blocks && r.blocks.size() != 0) {
    const size_t n = r.blocks.size();
    *out = r.blocks.release();
    *out_len = n;
    return;
  }
  hand_out(r, out, out_len, parallel);
}
void hand_out_result(const std::vector<uint8_t>& r, uint8_t** out, size_t* out_len, bool parallel) {
  hand_out(r, out, out_len, parallel);
}

// A result copied out gives its storage back to the writer that lent it
// (output_buffer.h, lend_output).
void return_result(Restored& r) {
  if (!r.in_blocks) return_output(std::move(r.vector));
}
void return_result(std::vector<uint8_t>& r) { return_output(std::move(r)); }

// Runs a decoding and hands its result out: 0, or -2 for any CodecError and
// for room the input asked for that the machine would not give. `parallel`
// lets the hand-out copy use the worker threads.
template <typename F>
int32_t decode_and_hand_out(F&& decode, uint8_t** out, size_t* out_len, bool parallel = false) {
  return unless_out_of_memory(
      [&]() -> int32_t {
        auto r = decode();
        if (!r.ok()) return -2;
        hand_out_result(*r, out, out_len, parallel);
        return_result(*r);
        return 0;
      },
      [] { return int32_t{-2}; });
}

}  // namespace
}  // namespace vorl

using namespace vorl;

extern "C" {

int64_t vorl_compress_fast_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_into_fast);
}

int64_t vorl_compress_turbo_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_into_turbo);
}

int64_t vorl_compress_max_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_into_max);
}

int64_t vorl_compress_max_parallel_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_parallel_into_max);
}

int64_t vorl_compress_ultra_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_into_ultra);
}

int64_t vorl_compress_ultra_parallel_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_parallel_into_ultra);
}

int64_t vorl_compress_parallel_impl(const uint8_t* src, size_t src_len, uint8_t* dst, size_t dst_cap) {
  return compress_to_caller(src, src_len, dst, dst_cap, compress_parallel_byte_tokens<compress_into>);
}

int32_t vorl_compress2_impl(const uint8_t* src, size_t src_len, uint32_t level, int records, int threads,
                            uint8_t** out, size_t* out_len) {
  if (!out || !out_len) return -1;
  if (!src && src_len > 0) return -1;
  if (level > 6) return -1;
  LevelFn compress = compress2_function(level, records, threads);
  if (!compress) return -1;
  // threads == 1: the content models and the container opening start no
  // workers either.
  std::optional<CallingThreadScope> calling_thread;
  if (threads == 1) calling_thread.emplace();
  // The output bound is reserved at once (only what is written is ever
  // touched): growing by doubling would copy the output and fault in fresh
  // memory on every step.
  return compress_and_hand_out([&](std::vector<uint8_t>& result) { compress(input_of(src, src_len), result); },
                               vorl_max_compressed_len(src_len), out, out_len, threads != 1);
}

int32_t vorl_decompress2_impl(const uint8_t* src, size_t src_len, uint8_t** out, size_t* out_len) {
  if (!out || !out_len) return -1;
  if (!src && src_len > 0) return -1;
  return decode_and_hand_out([&] { return restore_parallel(input_of(src, src_len)); }, out, out_len, true);
}

int64_t vorl_decompressed_len_impl(const uint8_t* src, size_t src_len) {
  if (!src && src_len > 0) return -1;
  try {
    auto r = decompressed_len(input_of(src, src_len));
    // A recorded length beyond what the result type holds is no answer.
    if (!r.ok() || *r > uint64_t(INT64_MAX)) return -1;
    return static_cast<int64_t>(*r);
  } catch (...) {
    return -1;
  }
}

int32_t vorl_compress_with_base_impl(const uint8_t* base, size_t base_len, const uint8_t* data, size_t data_len,
                                     int ultra, uint8_t** out, size_t* out_len) {
  if (!base || !data || !out || !out_len) return -1;
  return compress_and_hand_out(
      [&](std::vector<uint8_t>& result) { compress_with_base({base, base_len}, {data, data_len}, result, ultra != 0); },
      0, out, out_len);
}

int32_t vorl_decompress_with_base_impl(const uint8_t* base, size_t base_len, const uint8_t* src, size_t src_len,
                                       uint8_t** out, size_t* out_len) {
  if (!base || !src || !out || !out_len) return -1;
  return decode_and_hand_out([&] { return decompress_with_base({base, base_len}, {src, src_len}); }, out, out_len);
}

int32_t vorl_pack_impl(const uint8_t* const* ptrs, const size_t* lens, size_t count, uint32_t level,
                       uint8_t** out, size_t* out_len) {
  if (!out || !out_len) return -1;
  if (count > 0 && (!ptrs || !lens)) return -1;
  // The head records the count as a 32-bit value: a larger count would be
  // written cut, as a pack no reader can open.
  if (count > UINT32_MAX) return -1;
  for (size_t i = 0; i < count; ++i) {
    if (!ptrs[i] && lens[i] != 0) return -1;
  }
  LevelFn f = pack_level(level);
  if (!f) return -1;
  return compress_and_hand_out(
      [&](std::vector<uint8_t>& result) {
        std::vector<std::span<const uint8_t>> objects;
        objects.reserve(count);
        for (size_t i = 0; i < count; ++i) objects.push_back(input_of(ptrs[i], lens[i]));
        compress_pack(objects, result, f);
      },
      0, out, out_len);
}

int64_t vorl_pack_len_impl(const uint8_t* src, size_t src_len) {
  if (!src) return -1;
  try {
    auto r = pack_count({src, src_len});
    if (!r.ok()) return -1;
    return static_cast<int64_t>(*r);
  } catch (...) {
    return -1;
  }
}

int32_t vorl_unpack_object_impl(const uint8_t* src, size_t src_len, size_t index, uint8_t** out,
                                size_t* out_len) {
  if (!src || !out || !out_len) return -1;
  return decode_and_hand_out([&] { return decompress_pack_object({src, src_len}, index); }, out, out_len);
}

}  // extern "C"
