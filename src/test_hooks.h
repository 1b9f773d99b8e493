// The test hooks: every switch that a test sets to steer the library, and
// every counter that a test reads to see what the library did, in one place.
//
// Each hook is one variable here: a switch is off (zero, null) unless a test
// sets it, and no path of the library sets one; a counter only counts. The
// code a switch steers reads it from here, and the code a counter watches
// adds to it here; the tests set and read them through the functions at the
// end of this file, which live in the namespaces of the components they
// steer. Process-wide hooks are atomics (the code reads them on any
// thread); what one thread decoded is counted per thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vorl::record {
struct TestModel;
}  // namespace vorl::record
namespace vorl::jpg::lepton {
class Decoder;
struct Settings;
struct Executor;
using Factory = std::unique_ptr<Decoder> (*)(const Settings& settings, Executor executor);
}  // namespace vorl::jpg::lepton

namespace vorl_store {
enum class Step : uint8_t;
using StepHook = void (*)(Step step);
}  // namespace vorl_store

namespace vorl::test_hooks {

// ---- Switches

// try_start_thread (parallel.h) starts no thread while set, as if the system
// refused every one.
inline std::atomic<bool> REFUSE_THREADS{false};
// try_start_thread starts at most this many more threads, then refuses every
// one, as a system that runs out part way through a step; SIZE_MAX: no cap.
inline std::atomic<size_t> THREADS_LEFT{SIZE_MAX};
// Every group of a zlib re-creation whose level inserts every string is cut
// into stretches of about this many bytes (16 at most), whatever the spare
// threads (reflate/ahead.h); 0: the usual choice.
inline std::atomic<uint32_t> STRETCH{0};
// Caps on every opening rule's floor and room (deflate/budget.h), so that
// tests reach an opening budget's end with small inputs; UINT64_MAX: none.
inline std::atomic<uint64_t> FLOOR_CAP{UINT64_MAX};
inline std::atomic<uint64_t> ROOM_CAP{UINT64_MAX};
// A stand-in record model (record/model.h) replacing both of its functions;
// null: the built-in one. Not for concurrent installation.
inline std::atomic<const record::TestModel*> RECORD_MODEL{nullptr};
// A stand-in Lepton decoder (jpg/lepton.h); null: the built-in one.
inline std::atomic<jpg::lepton::Factory> LEPTON_DECODER{nullptr};
// Called at each durable step of the object store (vorl-store/src/fs.h), so
// that crash tests can stop a process there; null: none.
inline std::atomic<vorl_store::StepHook> STORE_STEP{nullptr};

// ---- Counters

// The workers run_units (parallel.h) has started in this process.
inline std::atomic<size_t> THREADS_STARTED{0};
// The look-ahead stretches of zlib re-creations that were run again
// (reflate/ahead.h).
inline std::atomic<uint64_t> STRETCH_RETRIES{0};
// How many times wrap_streamed (deflate.h) kept the input as it stands
// because its settled plain data, coded, was already as long, telling the
// opening to give up.
inline std::atomic<size_t> OPENINGS_GIVEN_UP{0};
// The bytes the last opening with a budget of its own decoded, charged to its
// budget, whether it gave a result or not (deflate/builder.h).
inline std::atomic<uint64_t> LAST_OPENING_DECODED{0};
// The candidates the re-creators' match-finder models visited on their hash
// chains, added when each model goes (chain_steps.h).
inline std::atomic<uint64_t> CHAIN_STEPS{0};
// The most that a parse with a limit (reflate/stream.h) held at its end, its
// plain data and its blocks' tokens (6 bytes each), since tests last read it.
inline std::atomic<uint64_t> MOST_PARSE_HELD{0};
// The raw bytes of the blocks decode_one_block (block.h) has been asked to
// decode on this thread since it started: what a length query decoded, for
// the tests that hold a query to its budget. A counter only; no reading
// depends on it (the budgets themselves travel in ReadContext).
inline constinit thread_local uint64_t DECODED_BYTES = 0;

}  // namespace vorl::test_hooks

// ---- What the tests call

namespace vorl::detail {
inline void refuse_threads_for_test(bool refuse) { test_hooks::REFUSE_THREADS.store(refuse); }
inline void threads_left_for_test(size_t left) { test_hooks::THREADS_LEFT.store(left); }
inline size_t threads_started_for_test() { return test_hooks::THREADS_STARTED.load(); }
}  // namespace vorl::detail

namespace vorl::reflate {
inline uint64_t most_parse_held_for_test() { return test_hooks::MOST_PARSE_HELD.exchange(0); }
}  // namespace vorl::reflate

namespace vorl::reflate::zlib {
inline void stretch_for_test(uint32_t length) { test_hooks::STRETCH.store(length); }
inline uint64_t stretch_retries() { return test_hooks::STRETCH_RETRIES.load(std::memory_order_relaxed); }
}  // namespace vorl::reflate::zlib

namespace vorl::deflate {
inline size_t openings_given_up_for_test() { return test_hooks::OPENINGS_GIVEN_UP.load(); }
// Caps every rule's floor at `floor` bytes and its room at `room` bytes from
// now on in this process; one argument caps both.
inline void cap_opening_floor_for_test(uint64_t floor, uint64_t room) {
  test_hooks::FLOOR_CAP.store(floor);
  test_hooks::ROOM_CAP.store(room);
}
inline void cap_opening_floor_for_test(uint64_t floor) { cap_opening_floor_for_test(floor, floor); }
inline uint64_t last_opening_decoded_for_test() { return test_hooks::LAST_OPENING_DECODED.load(); }
}  // namespace vorl::deflate

namespace vorl::record {
inline void set_test_model(const TestModel* model) { test_hooks::RECORD_MODEL.store(model); }
}  // namespace vorl::record

namespace vorl::jpg::lepton {
inline void set_test_decoder(Factory factory) { test_hooks::LEPTON_DECODER.store(factory); }
}  // namespace vorl::jpg::lepton

namespace vorl_store {
inline void set_step_hook(StepHook hook) { vorl::test_hooks::STORE_STEP.store(hook); }
}  // namespace vorl_store

namespace vorl {
inline uint64_t thread_decoded_bytes() { return test_hooks::DECODED_BYTES; }
inline uint64_t chain_steps_for_test() { return test_hooks::CHAIN_STEPS.load(std::memory_order_relaxed); }
}  // namespace vorl
