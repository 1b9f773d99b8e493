#include "vorl-store/src/fingerprints.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "parallel.h"
#include "deflate/zip.h"
#include "safetensors.h"
#include "vorl-store/src/store.h"

namespace vorl_store {

namespace {

// One tensor as the fingerprints describe it.
struct TensorShape {
  std::vector<uint8_t> name;
  uint64_t width = 0;
  uint64_t size = 0;
};

// The tensors of a safetensors file, else the storages of a torch archive;
// nothing when the data is neither.
std::optional<std::vector<TensorShape>> tensor_shapes(std::span<const uint8_t> data) {
  if (auto tensors = vorl::safetensors::tensors(data)) {
    std::vector<TensorShape> out;
    out.reserve(tensors->size());
    for (auto& t : *tensors) out.push_back({std::move(t.name), t.width, t.end - t.start});
    return out;
  }
  auto storages = vorl::deflate::torch_storages(data);
  if (!storages) return std::nullopt;
  std::vector<TensorShape> out;
  out.reserve(storages->size());
  for (auto& s : *storages) out.push_back({std::move(s.key), s.width, s.size});
  return out;
}

constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325;
constexpr uint64_t FNV_PRIME = 0x100000001b3;

uint64_t fnv_bytes(uint64_t h, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) h = (h ^ b) * FNV_PRIME;
  return h;
}

uint64_t fnv_u64(uint64_t h, uint64_t v) {
  for (int i = 0; i < 8; ++i) h = (h ^ uint8_t(v >> (8 * i))) * FNV_PRIME;
  return h;
}

}  // namespace

uint64_t tensor_fingerprint(std::span<const uint8_t> name, uint64_t width, uint64_t size) {
  const uint64_t h = fnv_u64(fnv_u64(fnv_bytes(FNV_BASIS, name), width), size);
  return (h >> 2) | 1;
}

FingerprintsAndAnchors fingerprints_and_anchors(std::span<const uint8_t> data) {
  FingerprintsAndAnchors out;
  if (auto shapes = tensor_shapes(data)) {
    out.fingerprints.reserve(shapes->size());
    for (const TensorShape& t : *shapes) out.fingerprints.push_back(tensor_fingerprint(t.name, t.width, t.size));
    return out;
  }
  const uint64_t len = data.size();
  const uint64_t segments = (std::max<uint64_t>(len, 1) + FP_SEGMENT - 1) / FP_SEGMENT;
  // Each segment is scanned 64 bytes past its end, so the anchors near a
  // boundary are found exactly as one pass over the whole object finds them;
  // those at or past the end belong to the next segment.
  auto slots = vorl::each(size_t(segments), [&](size_t k) {
    const uint64_t s = uint64_t(k) * FP_SEGMENT;
    const uint64_t e = std::min(len, s + FP_SEGMENT);
    std::vector<vorl::ldm::Anchor> found;
    vorl::ldm::sparse_anchors(data.data() + s, size_t(std::min(len, e + 64) - s), s, found);
    while (!found.empty() && found.back().second >= e) found.pop_back();
    return found;
  });
  size_t total = 0;
  for (const auto& slot : slots) total += slot.size();
  out.anchors.reserve(total);
  for (const auto& slot : slots) out.anchors.insert(out.anchors.end(), slot.begin(), slot.end());
  for (const auto& [hash, pos] : out.anchors)
    if (hash < FP_LIMIT) out.fingerprints.push_back(hash);
  return out;
}

Windows sample_windows(uint64_t length) {
  constexpr uint64_t WHOLE = 67108864;  // 64 MiB
  constexpr uint64_t SIDE = 8388608;    // 8 MiB
  constexpr uint64_t HALF = 4194304;
  Windows w;
  if (length > WHOLE) {
    const uint64_t q = length / 8;
    for (uint64_t k = 1; k <= 7; k += 2) w.list.push_back({k * q - HALF, SIDE});
    w.total = 4 * SIDE;
  } else {
    w.list.push_back({0, length});
    w.total = length;
  }
  return w;
}

Candidates Store::candidates(std::span<const uint64_t> fingerprints) const {
  Candidates out;
  std::unordered_map<uint32_t, double> score;
  std::unordered_map<uint32_t, uint32_t> count;
  uint64_t hits = 0;
  std::vector<uint32_t> ids;
  for (uint64_t fp : fingerprints) {
    ids = table.lookup(fp);
    // Deleted objects and ids past the entries take no share of the weight,
    // nor do packs and packed objects: a slot under such an id was left by
    // an object whose write never finished, and the id's key, if anything,
    // holds other bytes.
    std::erase_if(ids, [&](uint32_t id) {
      const Entry* e = entries.find(id);
      return !e || e->deleted || !own_key(*e);  // lost ids are deleted ones
    });
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) continue;
    ++hits;
    const double weight = 1.0 / double(ids.size());
    for (uint32_t id : ids) {
      score[id] += weight;
      count[id] += 1;
    }
  }
  const double nfp = fingerprints.empty() ? 1.0 : double(fingerprints.size());
  out.coverage = fingerprints.empty() ? 0.0 : double(hits) / nfp;
  if (score.empty()) return out;

  double best = 0;
  for (const auto& [id, s] : score) best = std::max(best, s);
  // The most recent of the near-best objects.
  uint32_t primary = 0;
  bool found = false;
  for (const auto& [id, s] : score)
    if (s >= 0.95 * best && (!found || id > primary)) {
      primary = id;
      found = true;
    }
  auto candidate = [&](uint32_t id) { return Candidate{id, score[id] / nfp, double(count[id]) / nfp}; };
  const Candidate first = candidate(primary);
  if (first.share < 0.02) return out;
  out.list.push_back(first);

  std::optional<Candidate> second;
  for (const auto& [id, s] : score) {
    if (id == primary || !(2 * s >= score[primary])) continue;
    const Candidate c = candidate(id);
    if (!second || c.share > second->share || (c.share == second->share && c.id > second->id)) second = c;
  }
  if (second) out.list.push_back(*second);
  return out;
}

}  // namespace vorl_store
