// The store's records and its text index.
//
// Every object and pack has a 32-bit id, dense from 0 in the order of puts.
// The file "index" in the store directory holds one line per record, each
// ending in a line feed (a carriage return before it is accepted):
//
//   entry line        id \t base \t depth \t length \t stored \t pack \t head \t name
//   older entry line  the same without head (read, never written)
//   deletion line     D \t id
//
// base is a decimal id or "-"; pack is "-" or "{pack id}:{member index}".
// Numbers are unsigned decimal (one leading "+" is read). A later line for an
// id replaces an earlier one. Every id that a line names counts as handed
// out; an id without an entry line is a lost entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorl-store/src/fs.h"

namespace vorl_store {

// The pack id of an object that waits in memory for a flush.
inline constexpr uint32_t PENDING = 0xFFFFFFFF;

// The name of an id that has no entry line.
inline constexpr const char* LOST_NAME = "(lost: not flushed)";

struct Entry {
  uint32_t id = 0;
  std::optional<uint32_t> base;  // the object this one is a delta against
  uint64_t depth = 0;            // delta chain depth
  uint64_t length = 0;           // bytes as put; 0 for a pack
  uint64_t stored = 0;           // bytes in the backend; 0 for a packed object
  std::optional<std::pair<uint32_t, uint32_t>> pack;  // (pack id, member index)
  uint32_t head = 0;             // family head
  std::string name;
  bool deleted = false;          // not part of the line
};

// The entry of an id that no line names: a deleted object in no real pack,
// whose head is itself.
Entry lost_entry(uint32_t id);

// The store's entries by id. Ids 0 to size() - 1 are handed out; the ids
// that have an entry (an index line, or a put since the open) are held in id
// order, and every other id below size() is lost: it reads as lost_entry and
// takes no memory, so that an index naming a huge id stays as cheap as its
// lines.
class Entries {
 public:
  // Returned by position() for an id that is not held.
  static constexpr size_t NONE = ~size_t(0);

  // One past the largest id handed out.
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The entry of an id below size(): the held one or a lost entry. A copy,
  // so that a lost id needs no room.
  const Entry operator[](uint32_t id) const;
  // The held entry of an id; nullptr for a lost id and for ids from size() on.
  const Entry* find(uint32_t id) const;
  Entry* find(uint32_t id);
  // The place of an id among the held entries (0 to held() - 1), or NONE.
  size_t position(uint32_t id) const;
  // The number of held entries.
  size_t held() const { return held_.size(); }
  // Hands out the next id to `e`, whose id must be size().
  void push_back(Entry e);
  // Hands out the ids up to n, the new ones lost, or takes back those from
  // n on.
  void resize(size_t n);
  void clear() { resize(0); }

  // The held entries in id order; lost ids are skipped.
  std::vector<Entry>::iterator begin() { return held_.begin(); }
  std::vector<Entry>::iterator end() { return held_.end(); }
  std::vector<Entry>::const_iterator begin() const { return held_.begin(); }
  std::vector<Entry>::const_iterator end() const { return held_.end(); }
  // The held entries with ids below `id`, in id order.
  std::span<const Entry> below(uint32_t id) const;

 private:
  std::vector<Entry> held_;  // ids strictly increasing, all below size_
  size_t size_ = 0;
};

// An invalid-data error "store: {message}": every broken store rule.
IoError bad(const std::string& message);

// Backend keys: the id in decimal, and its sidecar "{id}.index".
std::string key(uint32_t id);
std::string sidecar_key(uint32_t id);

// The eight-field entry line with its line feed.
std::string line(const Entry& e);

// A name as the index keeps it: tabs, line feeds and carriage returns
// become spaces, since they would split or end its line.
std::string index_name(std::string_view name);

// The deletion line "D\t{id}\n".
std::string deletion_line(uint32_t id);

// A pack's own entry: no pack field, length 0 and a name beginning
// "pack of ". An object put under such a name has a pack field or a length
// of 256 KiB or more.
bool is_pack(const Entry& e);

// Whether the entry's bytes are kept under its own backend key: an object
// that is not in a pack (flushed or waiting) and is no pack itself. Only
// such objects have fingerprints and serve as delta bases.
inline bool own_key(const Entry& e) { return !e.pack && !is_pack(e); }

// The entries of an index text made of whole lines (the caller has dropped
// a torn last line): every id up to the largest id that a line names is
// handed out, those without an entry line lost, deletions applied and heads
// of older lines resolved. Memory and work follow the number of lines, not
// the ids they name. Fails with "store: index line", "store: index number",
// "store: index pack" or "store: index deletion".
IoResult<Entries> read_index(std::span<const uint8_t> text);

}  // namespace vorl_store
