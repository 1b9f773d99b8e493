// The fingerprint table "table": an open-addressing hash table of
// (64-bit fingerprint, 32-bit id) slots in a memory-mapped file.
//
//   offset 0   u64 LE   capacity: slots, a power of two
//   offset 8   u64 LE   count: occupied slots as of the last sync
//   offset 16  12 bytes a slot: u64 LE key, u32 LE id (0xFFFFFFFF: empty)
//
// The file is exactly capacity x 12 + 16 bytes; a new table has 65536 slots.
// A key holds at most 8 ids: a ninth replaces the smallest. The table grows
// to twice its capacity when half full, through "table.tmp" and a rename.
// The header count is written only by a sync, so after a crash it may be
// stale: the open counts the occupied slots itself. Every probe stops after
// `capacity` slots.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mmap.h"
#include "vorl-store/src/fs.h"

namespace vorl_store {

class Table {
 public:
  static constexpr uint64_t NEW_CAPACITY = 65536;
  static constexpr uint32_t EMPTY = 0xFFFFFFFF;
  static constexpr unsigned MAX_IDS_PER_KEY = 8;

  // Opens the table file, creating it with 65536 slots (through
  // "{path}.tmp" and a rename) when it is missing or shorter than 16 bytes.
  // "store: table header" when the capacity is not a power of two or the
  // length does not fit it.
  static IoResult<Table> open(const std::string& path);
  // A new, empty table file of `capacity` slots at `path` (truncated).
  static IoResult<Table> create(const std::string& path, uint64_t capacity);

  // Adds (key, id), growing the table first when it is half full.
  IoStatus insert(uint64_t key, uint32_t id);
  // The ids stored under the key, in probe order.
  std::vector<uint32_t> lookup(uint64_t key) const;
  // Writes count into the header and flushes the mapping; 0 or -1.
  int sync();

  uint64_t capacity() const { return capacity_; }
  uint64_t count() const { return count_; }
  const std::string& path() const { return path_; }
  uint64_t slot_key(uint64_t i) const;
  uint32_t slot_id(uint64_t i) const;

 private:
  Table(std::string path, vorl::Mapping map, uint64_t capacity, uint64_t count)
      : path_(std::move(path)), map_(std::move(map)), capacity_(capacity), count_(count) {}
  void set_slot(uint64_t i, uint64_t key, uint32_t id);
  // Places (key, id) without growing; false when no empty slot was met and
  // the key holds fewer than 8 ids.
  bool place(uint64_t key, uint32_t id);
  IoStatus grow();

  std::string path_;
  vorl::Mapping map_;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
};

}  // namespace vorl_store
