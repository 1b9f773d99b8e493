/*
 * Makes a fresh decoder for each payload, feeds it through to the end mark and hands back the
 * output only if no step failed; without an installed factory the built-in decoder fails the first
 * step.
 */
#include "jpg/lepton.h"

#include <atomic>

#include "test_hooks.h"

namespace vorl::jpg::lepton {

namespace {

// The built-in decoder: this build cannot restore Lepton data.
class Unavailable final : public Decoder {
 public:
  Status<> process(std::span<const uint8_t>, bool, std::vector<uint8_t>&) override {
    return CodecError::corrupted("jpeg envelope: the object does not restore");
  }
  Statistics statistics() override { return {}; }
};

std::unique_ptr<Decoder> make(const Settings& settings, Executor executor) {
  // Loaded on each call, so a change of factory takes effect at the next restore.
  if (Factory f = test_hooks::LEPTON_DECODER.load()) return f(settings, executor);
  return std::make_unique<Unavailable>();
}

}  // namespace

Executor single_threaded() {
  return Executor{[](void (*task)(void*), void* arg) { task(arg); }};
}

std::optional<std::vector<uint8_t>> restore(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  // Only a starting capacity, 6144 bytes for a payload of 4096; appending can still grow the
  // vector.
  out.reserve(payload.size() * 5 / 4 + 1024);
  std::unique_ptr<Decoder> decoder = make(Settings{}, single_threaded());
  bool ok = true;
  if (!payload.empty()) ok = decoder->process(payload, false, out).ok();
  if (ok) ok = decoder->process({}, true, out).ok();
  (void)decoder->statistics();
  // Whatever was appended before a failure is dropped with out, so no partial result is returned.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace vorl::jpg::lepton
