// Reads: Store::get, the base-chain fetch, and the object and pack caches.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "deflate.h"
#include "error.h"
#include "deflate/envelope.h"
#include "lib/base_delta.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/pack.h"
#include "magic.h"
#include "vorl-store/src/put.h"
#include "vorl-store/src/store.h"
#include "vorl-store/src/threads.h"

namespace vorl_store {

namespace {

bool begins_base(std::span<const uint8_t> b) { return vorl::has_magic(b, vorl::Magic::BASE); }

// Whether stored bytes are a delta: a base envelope, bare or as the plain
// data of a deflate envelope.
bool is_delta(std::span<const uint8_t> b) {
  if (begins_base(b)) return true;
  auto env = vorl::deflate::parse_any(b);
  return env && begins_base(b.subspan(env->rest));
}

// How long the bytes under an object's key can be. A remote backend takes
// no more than this on its server's word. An entry's line records the
// length it stored, but a crash between a rewrite (a rebase, or a head
// stored anew against its chain's root) and its line leaves newer bytes
// under an older line: the object compressed alone or as a delta smaller
// than that, which never grows the object by much.
uint64_t stored_bound(uint64_t length) {
  const uint64_t slack = length / 4 + (uint64_t(1) << 20);
  return length > UINT64_MAX - slack ? UINT64_MAX : length + slack;
}
uint64_t stored_limit(const Entry& e) { return std::max(e.stored, stored_bound(e.length)); }

// The error of a decoding held to what the index records; one that found
// more (past_limit) is the store's `past` error.
IoError read_error(const vorl::CodecError& e, const char* past) {
  return e == vorl::past_limit() ? bad(past) : IoError::from_codec(e);
}

bool not_this_base(const vorl::CodecError& e) {
  return e.kind == vorl::CodecError::Kind::CorruptedBitstream &&
         std::strcmp(e.message, "base envelope: not this base") == 0;
}

}  // namespace

const vorl::BaseIndex& Cached::index() {
  std::call_once(index_once_, [&] { index_ = vorl::BaseIndex::build(bytes); });
  return index_;
}

const vorl::WriterBase& Cached::plain() {
  std::call_once(plain_once_, [&] { plain_ = vorl::open_writer_base(bytes); });
  return plain_;
}

Store::PackRoom Store::pack_room(uint32_t pack) {
  if (!pack_rooms_) {
    pack_rooms_.emplace();
    for (const Entry& e : entries) {
      if (!e.pack || e.pack->first == PENDING) continue;
      PackRoom& r = (*pack_rooms_)[e.pack->first];
      r.bytes = e.length > UINT64_MAX - r.bytes ? UINT64_MAX : r.bytes + e.length;
      r.count = std::max<uint32_t>(r.count, e.pack->second == UINT32_MAX ? UINT32_MAX : e.pack->second + 1);
    }
  }
  auto it = pack_rooms_->find(pack);
  PackRoom room = it == pack_rooms_->end() ? PackRoom{} : it->second;
  const Entry* line = entries.find(pack);
  if (!line || !is_pack(*line)) {
    constexpr uint64_t FLUSHED = FLUSH_BYTES + SMALL_OBJECT;
    room.bytes = room.bytes > UINT64_MAX - FLUSHED ? UINT64_MAX : room.bytes + FLUSHED;
    room.count = uint32_t(std::min<uint64_t>(uint64_t(room.count) + LOST_PACK_MEMBERS, UINT32_MAX));
  }
  return room;
}

void Store::add_pack_room(uint32_t pack, PackRoom room) {
  if (pack_rooms_) (*pack_rooms_)[pack] = room;
}

std::shared_ptr<Cached> Store::cached(uint32_t id) const {
  for (const auto& [cid, c] : cache)
    if (cid == id) return c;
  return nullptr;
}

void Store::remember(uint32_t id, std::shared_ptr<Cached> c) noexcept {
  const uint64_t len = c->bytes.size();
  if (len > cache_limit_) return;
  try {
    keep(id, std::move(c));
  } catch (...) {
    // No memory for the cache's own list: read on without it.
    cache.clear();
  }
}

void Store::keep(uint32_t id, std::shared_ptr<Cached> c) {
  const uint64_t len = c->bytes.size();
  std::erase_if(cache, [&](const auto& el) { return el.first == id; });
  uint64_t total = 0;
  for (const auto& el : cache) total += el.second->bytes.size();
  size_t drop = 0;
  while (total + len > cache_limit_ && drop < cache.size()) total -= cache[drop++].second->bytes.size();
  cache.erase(cache.begin(), cache.begin() + ptrdiff_t(drop));
  cache.emplace_back(id, std::move(c));
}

void Store::drop_caches() {
  cache.clear();
  cache.shrink_to_fit();
  pack_cache.reset();
}

IoResult<Bytes> Store::get(uint32_t id) {
  // Each worker thread reserves address space of its own (its stack and its
  // allocator arena): a read that runs out of memory runs again on the
  // calling thread alone, which restores the same bytes.
  return vorl::unless_out_of_memory([&] { return get_once(id); },
                                    [&] {
                                      drop_caches();
                                      vorl::CallingThreadScope alone;
                                      return get_once(id);
                                    });
}

IoResult<Bytes> Store::get_once(uint32_t id) {
  if (id >= entries.size()) return bad("no such object");
  const Entry& e = entries[id];
  if (e.deleted) return bad("object deleted");
  if (auto c = cached(id)) return Bytes(c->bytes);
  if (e.pack) {
    const auto [pack, member] = *e.pack;
    if (pack == PENDING) {
      for (const auto& [pid, bytes] : pending)
        if (pid == id) return Bytes(bytes);
      return bad("object not flushed");
    }
    if (!pack_cache || pack_cache->first != pack) {
      // A pack is written once, so its line knows its length exactly, and
      // it holds the objects whose lines name it: no more of them and no
      // more bytes than those lines record.
      const PackRoom room = pack_room(pack);
      const Entry* line = entries.find(pack);
      const bool known = line && is_pack(*line);
      Bytes stored = VORL_TRY(known ? backend->read_within(key(pack), line->stored, line->stored)
                                    : backend->read_within(key(pack), 0, stored_bound(room.bytes)));
      pack_cache.reset();
      auto members = vorl::decompress_pack(stored, room.bytes, room.count);
      if (!members.ok()) return read_error(members.error(), "pack holds more than its members' lines");
      pack_cache.emplace(pack, std::move(*members));
    }
    const std::vector<Bytes>& members = pack_cache->second;
    if (member >= members.size()) return bad("pack member");
    if (members[member].size() != e.length) return bad("object length");
    return Bytes(members[member]);
  }
  auto c = VORL_TRY(fetch(id));
  return Bytes(c->bytes);
}

IoResult<std::shared_ptr<Cached>> Store::fetch(uint32_t id) {
  if (auto c = cached(id)) return c;
  std::vector<uint32_t> chain{id};
  std::shared_ptr<Cached> bottom;
  for (;;) {
    const uint32_t last = chain.back();
    if (last >= entries.size()) return bad("no such object");
    const Entry& e = entries[last];
    // A packed object's own key holds no bytes of its: at most those of an
    // object that a killed process wrote under the same id.
    if (e.pack) return bad("object kept in a pack");
    if (!e.base) break;
    if (auto c = cached(*e.base)) {
      bottom = std::move(c);
      break;
    }
    if (chain.size() == CHAIN_CAP) return bad("chain deeper than the cap");
    chain.push_back(*e.base);
  }
  for (uint32_t cid : chain) VORL_TRY(writer->wait_for(cid));

  // One reader thread per chain object.
  std::vector<std::optional<IoResult<Bytes>>> slots(chain.size());
  std::vector<std::mutex> locks(chain.size());
  auto read_one = [&](size_t i) {
    const Entry* line = entries.find(chain[i]);
    auto r = line ? backend->read_within(key(chain[i]), 0, stored_limit(*line)) : backend->read(key(chain[i]));
    std::lock_guard<std::mutex> g(locks[i]);
    slots[i].emplace(std::move(r));
  };
  run_on_threads(chain.size(), read_one);

  std::shared_ptr<Cached> below = std::move(bottom);
  for (size_t k = chain.size(); k-- > 0;) {
    std::lock_guard<std::mutex> g(locks[k]);
    IoResult<Bytes>& r = *slots[k];
    if (!r.ok()) return r.error();
    below = VORL_TRY(decode(chain[k], *r, std::move(below)));
  }
  return below;
}

// Decodes one stored object whose entry's base (if any) decoded to `below`.
// The bytes may be newer than the entry's line after a crash between a
// rewrite and its line: bytes that are no delta decode alone, and a delta
// that does not fit the line's base is tried against the objects further
// down the chain, nearest first.
IoResult<std::shared_ptr<Cached>> Store::decode(uint32_t id, const Bytes& stored, std::shared_ptr<Cached> below) {
  const Entry& e = entries[id];
  vorl::Result<Bytes> out = vorl::CodecError::corrupted("");
  // Every decoding is held to the line's length: bytes that record more
  // are refused before anything past it is decoded.
  if (!e.base || !is_delta(stored)) {
    out = vorl::decompress_parallel(stored, e.length);
  } else {
    if (!below) return bad("chain without its base");
    uint32_t base = *e.base;
    out = vorl::decompress_with_base(below->bytes, stored, e.length);
    while (!out.ok() && not_this_base(out.error()) && entries[base].base) {
      base = *entries[base].base;
      below = VORL_TRY(fetch(base));
      out = vorl::decompress_with_base(below->bytes, stored, e.length);
    }
  }
  if (!out.ok()) return read_error(out.error(), "object length");
  if (out->size() != e.length) return bad("object length");
  auto c = std::make_shared<Cached>(std::move(*out));
  remember(id, c);
  return c;
}

}  // namespace vorl_store
