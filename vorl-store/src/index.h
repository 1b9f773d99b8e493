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

// The entries of an index text made of whole lines (the caller has dropped
// a torn last line): one per id up to the largest id that a line names, lost
// entries included, deletions applied and heads of older lines resolved.
// Fails with "store: index line", "store: index number", "store: index pack"
// or "store: index deletion".
IoResult<std::vector<Entry>> read_index(std::span<const uint8_t> text);

}  // namespace vorl_store
