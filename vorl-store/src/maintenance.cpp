// The store's operations besides put and get: flush of the waiting small
// objects into one pack, delete, rebase, verify, compact, stats and the name
// lookup. All run on the caller's thread once the writer has drained.
#include <algorithm>
#include <optional>
#include <unordered_set>

#include "error.h"
#include "lib/cold.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "lib/ultra.h"
#include "vorl-store/src/store.h"

namespace vorl_store {

namespace {

const LevelCompressors LEVELS[3] = {
    {vorl::compress_into_max_long, vorl::compress_records_into_max_long},
    {vorl::compress_into_ultra, vorl::compress_records_into_ultra},
    {vorl::compress_into_cold, vorl::compress_records_into_cold},
};

// One flag per id below entries.size(), false at first: held ids keep theirs
// by place, the few lost ids that get one keep it in a set, so the flags cost
// memory by entries held, not by ids. Ids from size() on are never set.
class IdFlags {
 public:
  explicit IdFlags(const Entries& entries) : entries_(entries), held_(entries.held(), 0) {}
  bool operator[](uint32_t id) const {
    const size_t k = entries_.position(id);
    return k != Entries::NONE ? held_[k] != 0 : lost_.contains(id);
  }
  void set(uint32_t id) {
    if (id >= entries_.size()) return;
    const size_t k = entries_.position(id);
    if (k != Entries::NONE)
      held_[k] = 1;
    else
      lost_.insert(id);
  }

 private:
  const Entries& entries_;
  std::vector<uint8_t> held_;
  std::unordered_set<uint32_t> lost_;
};

}  // namespace

const LevelCompressors& compressors(uint8_t level) { return LEVELS[std::min<uint8_t>(level, 2)]; }

IoStatus Store::flush() {
  VORL_TRY(wait_writer());
  if (pending.empty()) {
    (void)table.sync();
    return vorl::OK;
  }
  const uint32_t pack_id = uint32_t(entries.size());
  std::vector<std::span<const uint8_t>> members;
  members.reserve(pending.size());
  for (const auto& [id, bytes] : pending) members.emplace_back(bytes);
  Bytes packed;
  vorl::compress_pack(members, packed, compressors(level).pack);
  VORL_TRY(backend->write(key(pack_id), packed));

  Entry pack;
  pack.id = pack_id;
  pack.stored = packed.size();
  pack.head = pack_id;
  pack.name = "pack of " + std::to_string(pending.size());
  std::string text;
  for (size_t i = 0; i < pending.size(); ++i) {
    Entry& e = *entries.find(pending[i].first);
    e.pack = std::make_pair(pack_id, uint32_t(i));
    text += line(e);
  }
  text += line(pack);
  // One append carries the member lines and the pack line, so that a crash
  // keeps all of them or a prefix of whole lines. Until it succeeds the
  // members still wait in memory; once it has, the pack is part of the store
  // and its id is taken, whatever becomes of the sidecar copy.
  if (auto appended = append_index_text(dir, text); !appended.ok()) {
    for (size_t i = 0; i < pending.size(); ++i)
      entries.find(pending[i].first)->pack = std::make_pair(PENDING, uint32_t(i));
    return appended;
  }
  entries.push_back(std::move(pack));
  uint64_t packed_bytes = 0;
  for (const auto& m : members) packed_bytes += m.size();
  add_pack_room(pack_id, {packed_bytes, uint32_t(pending.size())});
  pending.clear();
  pending_bytes = 0;
  (void)table.sync();
  return write_sidecar(*backend, pack_id, text);
}

IoStatus Store::del(uint32_t id) {
  VORL_TRY(wait_writer());
  if (id >= entries.size()) return bad("no such object");
  // A lost id is deleted already.
  Entry* held = entries.find(id);
  if (!held || held->deleted) return vorl::OK;
  Entry& e = *held;
  // The line first: an entry marked deleted in memory alone would let
  // compact remove bytes that the index, at the next open, still calls live.
  const std::string deletion = deletion_line(id);
  VORL_TRY(append_index_text(dir, deletion));
  e.deleted = true;
  auto named = names.find(e.name);
  if (named != names.end() && named->second == id) {
    // The name goes back to the newest earlier live object of that name, as
    // the next open would map it.
    names.erase(named);
    const std::span<const Entry> older = entries.below(id);
    for (auto it = older.rbegin(); it != older.rend(); ++it) {
      if (!it->deleted && !is_pack(*it) && it->name == e.name) {
        names.emplace(e.name, it->id);
        break;
      }
    }
  }
  return write_sidecar(*backend, id, e.pack ? deletion : line(e) + deletion);
}

IoStatus Store::rebase(uint32_t id) {
  VORL_TRY(wait_writer());
  if (id >= entries.size()) return bad("no such object");
  const Entry* held = entries.find(id);  // a lost id is deleted
  if (!held || !held->base || held->pack || held->deleted) return vorl::OK;
  Bytes object = VORL_TRY(get(id));
  Bytes alone;
  alone.reserve(object.size() / 4 + 1024);
  compressors(level).rebase(object, alone);
  // The bytes first, then the line, and the entry in memory last: a failure
  // in between leaves the old line over the new bytes, which reads accept,
  // and never an entry that claims more than the index does.
  VORL_TRY(backend->write(key(id), alone));
  Entry updated = *entries.find(id);
  updated.base.reset();
  updated.depth = 0;
  updated.head = id;
  updated.stored = alone.size();
  const std::string text = line(updated);
  VORL_TRY(append_index_text(dir, text));
  *entries.find(id) = std::move(updated);
  return write_sidecar(*backend, id, text);
}

std::pair<uint64_t, Store::Failures> Store::verify(Failures* unchecked) {
  std::pair<uint64_t, Failures> result{0, {}};
  auto drained = wait_writer();
  if (!drained.ok()) result.second.emplace_back(0xFFFFFFFF, drained.error().message);
  // Lost ids are deleted: only held entries can be live.
  for (const Entry& e : entries) {
    if (e.deleted || is_pack(e)) continue;
    const uint32_t id = e.id;
    std::optional<IoResult<Bytes>> read =
        vorl::unless_out_of_memory([&] { return std::optional<IoResult<Bytes>>(get(id)); },
                                   [] { return std::optional<IoResult<Bytes>>(); });
    if (!read) {
      drop_caches();
      if (unchecked) unchecked->emplace_back(id, "out of memory");
      continue;
    }
    IoResult<Bytes>& r = *read;
    if (r.ok())
      ++result.first;
    else
      result.second.emplace_back(id, r.error().message);
  }
  return result;
}

IoResult<uint64_t> Store::compact() {
  VORL_TRY(wait_writer());
  IdFlags needed(entries);
  auto mark_pack = [&](const Entry& e) {
    if (e.pack) needed.set(e.pack->first);
  };
  for (const Entry& e : entries) {
    // Packs are kept by their live members, not by themselves.
    if (e.deleted || is_pack(e) || (e.pack && e.pack->first == PENDING)) continue;
    mark_pack(e);
    // Down the base chain; an id already marked has its chain marked. A
    // lost id ends it: it has no base and no pack.
    uint32_t cur = e.id;
    while (cur < entries.size() && !needed[cur]) {
      needed.set(cur);
      const Entry* link = entries.find(cur);
      if (!link) break;
      mark_pack(*link);
      if (!link->base) break;
      cur = *link->base;
    }
  }
  uint64_t freed = 0;
  for (Entry& e : entries) {
    if (needed[e.id] || e.pack) continue;
    auto size = backend->len(key(e.id));
    if (!size) continue;
    VORL_TRY(backend->remove(key(e.id)));
    freed += *size;
    e.stored = 0;
  }
  std::erase_if(cache, [&](const auto& el) { return !needed[el.first]; });
  // With the writer drained, a temporary file of a write is a killed
  // process's leftover.
  return freed + remove_leftovers(dir);
}

std::pair<uint64_t, uint64_t> Store::stats() {
  // A pack none of whose members is live counts like a deleted object:
  // compact removes it, and after a reopen its line still gives its size.
  IdFlags live_pack(entries);
  for (const Entry& e : entries)
    if (!e.deleted && e.pack) live_pack.set(e.pack->first);
  uint64_t bytes = 0, stored = 0;
  // Lost ids are deleted and take no bytes: only held entries count.
  for (const Entry& e : entries) {
    const bool dead = e.deleted || (is_pack(e) && !live_pack[e.id]);
    if (!dead) {
      bytes += e.length;
      stored += e.stored;
    } else if (e.stored != 0 && backend->exists(key(e.id))) {
      stored += e.stored;
    }
  }
  return {bytes, stored};
}

std::optional<uint32_t> Store::id_of(std::string_view name) const {
  auto it = names.find(index_name(name));
  if (it == names.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorl_store
