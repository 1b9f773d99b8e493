// Store::put_bytes: small objects wait in memory for a pack; larger ones are
// fingerprinted, matched against earlier objects, stored alone or as a delta
// against one base, and handed to the writer thread.
#include "vorl-store/src/put.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "deflate.h"
#include "lib/base.h"
#include "lib/base_delta.h"
#include "lib/records.h"
#include "vorl-store/src/store.h"
#include "vorl-store/src/threads.h"

namespace vorl_store {

namespace {

std::string format(const char* fmt, auto... args) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof buf, fmt, args...);
  return std::string(buf, size_t(std::max(n, 0)));
}

// One write, so lines of concurrent stores do not interleave.
void diagnostic(const std::string& text) {
  const ssize_t n = ::write(2, text.data(), text.size());
  (void)n;
}

// The stage times of one put, kept only while diagnostics are on.
class Stopwatch {
 public:
  explicit Stopwatch(bool on) : on_(on), last_(std::chrono::steady_clock::now()) {}
  bool on() const { return on_; }
  // Ends a stage: the time since the previous one ended.
  void stage(const char* label) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    const uint64_t ns = uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_).count());
    stages_.emplace_back(label, double(ns / 1000000000) + double(ns % 1000000000) / 1e9);
    last_ = now;
  }
  const std::vector<std::pair<const char*, double>>& stages() const { return stages_; }

 private:
  bool on_;
  std::chrono::steady_clock::time_point last_;
  std::vector<std::pair<const char*, double>> stages_;
};

// The records-aware compressor of an object stored alone at a store level.
vorl::LevelFn alone_compressor(uint8_t level) {
  switch (level) {
    case 0:
      return vorl::compress_records_into_max_dense;
    case 1:
      return vorl::compress_records_into_ultra;
    default:
      return vorl::compress_records_into_cold;
  }
}

Bytes alone_form(uint8_t level, std::span<const uint8_t> data) {
  Bytes out;
  out.reserve(data.size() / 4 + 1024);
  alone_compressor(level)(data, out);
  return out;
}

// A delta of the target against a decoded base: against the base's opened
// form for a container, the anchored base envelope otherwise.
Bytes delta_form(Cached& base, std::span<const uint8_t> target, const std::vector<vorl::ldm::Anchor>* anchors,
                 bool container, bool ultra) {
  Bytes out;
  out.reserve(target.size() / 16 + 1024);
  if (container) {
    vorl::compress_with_base_plain(base.bytes, base.index(), &base.plain(), target, anchors, out, ultra);
  } else {
    vorl::compress_with_base_anchored(base.bytes, base.index(), target, anchors, out, ultra);
  }
  return out;
}

// The sum of `length_of` over the windows, each window on a thread of its
// own.
template <typename F>
uint64_t window_total(const Windows& windows, F length_of) {
  std::vector<uint64_t> lengths(windows.list.size(), 0);
  run_on_threads(windows.list.size(), [&](size_t i) { lengths[i] = length_of(windows.list[i]); });
  uint64_t total = 0;
  for (uint64_t n : lengths) total += n;
  return total;
}

uint64_t trial_alone(uint8_t level, std::span<const uint8_t> data, const Windows& windows) {
  return window_total(windows, [&](const Window& w) { return uint64_t(alone_form(level, data.subspan(w.start, w.length)).size()); });
}

// The trial delta of each window against the base, given the object's
// anchors that start inside the window, made relative to its start; the
// ultra path is never used for a trial.
uint64_t trial_delta(Cached& base, std::span<const uint8_t> data, const std::vector<vorl::ldm::Anchor>& anchors,
                     const Windows& windows) {
  const vorl::BaseIndex& index = base.index();  // built once, before the threads share it
  return window_total(windows, [&](const Window& w) {
    auto by_position = [](const vorl::ldm::Anchor& a, uint64_t p) { return a.second < p; };
    auto from = std::lower_bound(anchors.begin(), anchors.end(), w.start, by_position);
    auto to = std::lower_bound(from, anchors.end(), w.start + w.length, by_position);
    std::vector<vorl::ldm::Anchor> inside;
    inside.reserve(size_t(to - from));
    for (auto a = from; a != to; ++a) inside.emplace_back(a->first, a->second - w.start);
    Bytes out;
    out.reserve(w.length / 16 + 1024);
    vorl::compress_with_base_anchored(base.bytes, index, data.subspan(w.start, w.length), &inside, out, false);
    return uint64_t(out.size());
  });
}

// Stores a deep chain's head again, alone or against its first ancestor of
// depth below 2, whichever is shorter, so that the chains through it become
// short. The bytes are written first, then the line, and the entry changes
// in memory last: a failure in between leaves the old line over new bytes,
// which reads accept.
IoStatus recompress_head(Store& s, uint32_t candidate) {
  if (s.entries[candidate].depth < DEEP) return vorl::OK;
  const uint32_t h = s.entries[candidate].head;
  if (h >= s.entries.size() || s.entries[h].depth < DEEP) return vorl::OK;
  VORL_TRY(s.wait_writer());
  if (s.entries[h].pack || s.entries[h].deleted) return vorl::OK;
  auto object = VORL_TRY(s.fetch(h));
  Bytes chosen = alone_form(s.level, object->bytes);

  std::optional<uint32_t> ancestor;
  for (auto b = s.entries[h].base; b && *b < s.entries.size(); b = s.entries[*b].base) {
    if (s.entries[*b].depth < 2) {
      if (!s.entries[*b].deleted) ancestor = *b;
      break;
    }
  }
  bool against = false;
  if (ancestor) {
    auto a = VORL_TRY(s.fetch(*ancestor));
    Bytes delta = delta_form(*a, object->bytes, nullptr, vorl::deflate::is_container(object->bytes), s.level == 1);
    if (delta.size() < chosen.size()) {
      chosen = std::move(delta);
      against = true;
    }
  }
  VORL_TRY(s.backend->write(key(h), chosen));
  Entry updated = s.entries[h];
  updated.base = against ? ancestor : std::nullopt;
  updated.depth = against ? s.entries[*ancestor].depth + 1 : 0;
  updated.stored = chosen.size();
  const std::string text = line(updated);
  VORL_TRY(append_index_text(s.dir, text));
  *s.entries.find(h) = std::move(updated);
  return Store::write_sidecar(*s.backend, h, text);
}

// The base to use for a candidate: itself when shallow, else its head when
// that is shallow, else the root of its chain.
uint32_t base_for(const Store& s, uint32_t c) {
  if (s.entries[c].depth < DEEP) return c;
  const uint32_t h = s.entries[c].head;
  if (h < s.entries.size() && s.entries[h].depth < DEEP) return h;
  uint32_t root = c;
  while (s.entries[root].base && *s.entries[root].base < s.entries.size()) root = *s.entries[root].base;
  return root;
}

IoResult<uint32_t> put_small(Store& s, uint32_t id, std::string name, Bytes bytes) {
  Entry e;
  e.id = id;
  e.length = bytes.size();
  e.pack = std::make_pair(PENDING, uint32_t(s.pending.size()));
  e.head = id;
  e.name = name;
  s.entries.push_back(std::move(e));
  s.names[std::move(name)] = id;
  s.pending_bytes += bytes.size();
  s.pending.emplace_back(id, std::move(bytes));
  if (s.pending_bytes >= FLUSH_BYTES) VORL_TRY(s.flush());
  return id;
}

IoResult<uint32_t> put_large(Store& s, uint32_t id, std::string name, Bytes bytes) {
  Stopwatch watch(std::getenv("VORL_STORE_TIMING") != nullptr);
  const uint64_t length = bytes.size();
  FingerprintsAndAnchors fa = fingerprints_and_anchors(bytes);
  watch.stage("fingerprints");
  const uint8_t level = s.level;
  const bool ultra = level == 1;
  const bool container = vorl::deflate::is_container(bytes);
  const Windows windows = sample_windows(length);

  const Candidates found = s.candidates(fa.fingerprints);
  if (watch.on()) diagnostic(candidates_line(id, found));
  for (const Candidate& c : found.list) VORL_TRY(recompress_head(s, c.id));
  std::vector<uint32_t> bases;
  for (const Candidate& c : found.list) bases.push_back(base_for(s, c.id));
  if (bases.size() == 2 && bases[1] == bases[0]) bases.pop_back();
  watch.stage("candidates");

  std::optional<Bytes> chosen;
  std::optional<uint32_t> base;
  if (!bases.empty()) {
    std::shared_ptr<Cached> b = VORL_TRY(s.fetch(bases[0]));
    uint32_t base_id = bases[0];
    watch.stage("base fetched");
    if (bases.size() == 2 && !container) {
      std::shared_ptr<Cached> other = VORL_TRY(s.fetch(bases[1]));
      const uint64_t first = trial_delta(*b, bytes, fa.anchors, windows);
      const uint64_t second = trial_delta(*other, bytes, fa.anchors, windows);
      if (second < first) {
        b = std::move(other);
        base_id = bases[1];
      }
    }
    watch.stage("second candidate");

    Bytes delta, alone;
    bool alone_made = false;
    DecisionSteps steps;
    steps.sample = [&] {
      const uint64_t sd = trial_delta(*b, bytes, fa.anchors, windows);
      const uint64_t sa = trial_alone(level, bytes, windows);
      watch.stage("sample");
      if (watch.on()) diagnostic(sample_line(id, sd, sa));
      return std::make_pair(sd, sa);
    };
    steps.trial_alone = [&] { return trial_alone(level, bytes, windows); };
    steps.delta = [&] {
      delta = delta_form(*b, bytes, &fa.anchors, container, ultra);
      watch.stage("delta");
      return uint64_t(delta.size());
    };
    steps.estimated = [&] { watch.stage("alone estimate"); };
    steps.full_alone = [&] {
      alone = alone_form(level, bytes);
      alone_made = true;
      watch.stage("alone in full");
      return uint64_t(alone.size());
    };
    if (decide(length, windows.total, container, found.coverage, steps) == Verdict::Delta) {
      chosen = std::move(delta);
      base = base_id;
    } else if (alone_made) {
      chosen = std::move(alone);
    }
  }
  if (!chosen) {
    chosen = alone_form(level, bytes);
    watch.stage("alone");
  }

  Entry e;
  e.id = id;
  e.length = length;
  e.stored = chosen->size();
  e.name = name;
  e.head = id;
  if (base) {
    e.base = base;
    e.depth = s.entries[*base].depth + 1;
    // A near copy of the primary joins its base's family.
    if (found.list[0].holds >= 0.98) e.head = s.entries[*base].head;
  }
  std::string text = line(e);
  VORL_TRY(s.writer->check());
  VORL_TRY(s.writer->submit(Job{std::move(*chosen), std::move(text), id}));
  watch.stage("queued");

  // Once the job is queued the id is taken: the entry is pushed even when an
  // insertion fails, so the id is never handed out twice.
  IoStatus inserted = vorl::OK;
  for (uint64_t fp : fa.fingerprints) {
    inserted = s.table.insert(fp, id);
    if (!inserted.ok()) break;
  }
  if (inserted.ok()) watch.stage("table insert");
  s.entries.push_back(std::move(e));
  s.names[std::move(name)] = id;
  if (!inserted.ok()) return inserted.error();
  s.remember(id, std::make_shared<Cached>(std::move(bytes)));
  watch.stage("cache");
  if (watch.on()) diagnostic(timing_line(id, watch.stages(), length));
  return id;
}

}  // namespace

Verdict decide(uint64_t length, uint64_t window_total, bool container, double coverage, DecisionSteps& steps) {
  const uint64_t L = length;
  auto against_alone = [&](uint64_t d) {
    const uint64_t a = steps.full_alone();
    return 4 * a >= 5 * d ? Verdict::Delta : Verdict::Alone;
  };
  if (container) {
    const uint64_t d = steps.delta();
    if (L >= 32 * d) return Verdict::Delta;
    return against_alone(d);
  }
  std::optional<uint64_t> sa;
  if (coverage < 0.9) {
    const auto [sd, sampled] = steps.sample();
    if (4 * sampled < 5 * sd) return Verdict::Alone;
    sa = sampled;
  }
  const uint64_t d = steps.delta();
  if (L >= 32 * d) return Verdict::Delta;
  if (!sa) sa = steps.trial_alone();
  const uint64_t e = L * *sa / std::max<uint64_t>(window_total, 1);
  steps.estimated();
  if (e >= 2 * d) return Verdict::Delta;
  if (6 * e > 5 * d) return against_alone(d);
  return Verdict::Alone;
}

std::string candidates_line(uint32_t id, const Candidates& found) {
  std::string list;
  for (const Candidate& c : found.list) {
    if (!list.empty()) list += ", ";
    list += format("%u (%.3f, holds %.2f)", c.id, c.share, c.holds);
  }
  return "  candidates " + std::to_string(id) + ": " + list + format(" (coverage %.3f)\n", found.coverage);
}

std::string sample_line(uint32_t id, uint64_t sd, uint64_t sa) {
  const double percent = double(sd) * 100 / double(std::max<uint64_t>(sa, 1));
  return format("  sample %u: delta %llu B against alone %llu B (%.0f%%)\n", id, (unsigned long long)sd,
                (unsigned long long)sa, percent);
}

std::string timing_line(uint32_t id, const std::vector<std::pair<const char*, double>>& stages, uint64_t length) {
  std::string list;
  double total = 0;
  for (const auto& [label, seconds] : stages) {
    if (!list.empty()) list += ", ";
    list += format("%s %.2f", label, seconds);
    total += seconds;
  }
  return "  timing " + std::to_string(id) + ": " + list +
         format("  total %.2f s (%.0f MB/s)\n", total, double(length) / total / 1000000);
}

IoResult<uint32_t> Store::put_bytes(std::string_view name, Bytes bytes) {
  // PENDING marks a waiting pack member and is never an id.
  if (entries.size() >= PENDING) return bad("no id left");
  const uint32_t id = uint32_t(entries.size());
  std::string stored_name = index_name(name);
  if (bytes.size() < SMALL_OBJECT) return put_small(*this, id, std::move(stored_name), std::move(bytes));
  return put_large(*this, id, std::move(stored_name), std::move(bytes));
}

}  // namespace vorl_store
