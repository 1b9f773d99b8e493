#include "vorl-store/src/table.h"

#include "le.h"
#include "vorl-store/src/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorl_store {

namespace {

constexpr uint64_t HEADER = 16;
constexpr uint64_t SLOT = 12;

std::string dir_of(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? "." : s == 0 ? "/" : path.substr(0, s);
}

// "table" -> "table.tmp": the name with its extension replaced by "tmp".
std::string tmp_of(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) return path.substr(0, dot) + ".tmp";
  return path + ".tmp";
}

// Makes a new table at the temporary name, fills it, syncs it and renames it
// over `path`; the caller then opens `path` again. A failure removes the
// temporary file: on a full disk it would keep the space that the next try
// needs.
template <typename Fill>
IoStatus build_and_replace(const std::string& path, uint64_t capacity, Fill fill) {
  const std::string tmp = tmp_of(path);
  auto built = [&]() -> IoStatus {
    Table t = VORL_TRY(Table::create(tmp, capacity));
    VORL_TRY(fill(t));
    if (t.sync() != 0) return os_error(errno);
    return vorl::OK;
  }();
  if (!built.ok()) {
    ::unlink(tmp.c_str());
    return built;
  }
  return rename_durably(dir_of(path), tmp, path);
}

}  // namespace

uint64_t Table::slot_key(uint64_t i) const { return vorl::load_le64(map_.data() + HEADER + i * SLOT); }

uint32_t Table::slot_id(uint64_t i) const {
  uint32_t v;
  std::memcpy(&v, map_.data() + HEADER + i * SLOT + 8, 4);
  return v;
}

void Table::set_slot(uint64_t i, uint64_t key, uint32_t id) {
  uint8_t* p = map_.data() + HEADER + i * SLOT;
  vorl::store_le64(p, key);
  std::memcpy(p + 8, &id, 4);
}

IoResult<Table> Table::create(const std::string& path, uint64_t capacity) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_error(errno);
  const uint64_t len = capacity * SLOT + HEADER;
  if (::ftruncate(fd, off_t(len)) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  // The file is sparse now; the mapping reserves its blocks before any slot
  // is written through it.
  auto map = vorl::Mapping::read_write(fd, size_t(len));
  ::close(fd);
  if (!map.ok()) return map.error();
  Table t(path, std::move(*map), capacity, 0);
  vorl::store_le64(t.map_.data(), capacity);
  for (uint64_t i = 0; i < capacity; ++i)
    std::memcpy(t.map_.data() + HEADER + i * SLOT + 8, &EMPTY, 4);
  return t;
}

IoResult<Table> Table::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  if (fd < 0 && errno != ENOENT) return os_error(errno);
  auto renew = [&] {
    if (fd >= 0) ::close(fd);
    return build_and_replace(path, NEW_CAPACITY, [](Table&) -> IoStatus { return vorl::OK; });
  };
  if (fd < 0 || uint64_t(st.st_size) < HEADER) {
    VORL_TRY(renew());
    return open(path);
  }
  const uint64_t len = uint64_t(st.st_size);
  // The header is read before mapping: a damaged one must not size the
  // mapping or its reservation.
  uint8_t header[8];
  if (::pread(fd, header, sizeof header, 0) != ssize_t(sizeof header)) {
    const int err = errno;
    ::close(fd);
    return os_error(err);
  }
  const uint64_t capacity = vorl::load_le64(header);
  // Compared as a slot count: capacity x 12 + 16 wraps for large capacities.
  // The table only guides the choice of delta bases, so one that fails
  // these checks (zeroed, cut short) is replaced by a new empty one, as a
  // missing one is, rather than keeping the store shut.
  if (capacity == 0 || (capacity & (capacity - 1)) != 0 || (len - HEADER) % SLOT != 0 ||
      capacity != (len - HEADER) / SLOT) {
    VORL_TRY(renew());
    return open(path);
  }
  auto map = vorl::Mapping::read_write(fd, size_t(len));
  ::close(fd);
  if (!map.ok()) return map.error();
  Table t(path, std::move(*map), capacity, 0);
  uint64_t n = 0;
  for (uint64_t i = 0; i < capacity; ++i) n += t.slot_id(i) != EMPTY;
  t.count_ = n;
  return t;
}

bool Table::place(uint64_t key, uint32_t id) {
  const uint64_t mask = capacity_ - 1;
  uint64_t i = key & mask;
  unsigned same = 0;
  uint64_t smallest = 0;
  bool have_smallest = false;
  for (uint64_t probes = 0; probes < capacity_; ++probes, i = (i + 1) & mask) {
    const uint32_t sid = slot_id(i);
    if (sid == EMPTY) {
      if (same < MAX_IDS_PER_KEY) {
        set_slot(i, key, id);
        ++count_;
        return true;
      }
      break;
    }
    if (slot_key(i) == key) {
      ++same;
      if (!have_smallest || sid < slot_id(smallest)) smallest = i, have_smallest = true;
    }
  }
  if (same >= MAX_IDS_PER_KEY) {
    set_slot(smallest, key, id);
    return true;
  }
  return false;
}

IoStatus Table::insert(uint64_t key, uint32_t id) {
  if (count_ * 2 >= capacity_) VORL_TRY(grow());
  if (place(key, id)) return vorl::OK;
  // A full table (only a damaged file gets there): grow and place again.
  VORL_TRY(grow());
  if (!place(key, id)) vorl::fatal("table: no slot after growth");
  return vorl::OK;
}

std::vector<uint32_t> Table::lookup(uint64_t key) const {
  std::vector<uint32_t> ids;
  const uint64_t mask = capacity_ - 1;
  uint64_t i = key & mask;
  for (uint64_t probes = 0; probes < capacity_; ++probes, i = (i + 1) & mask) {
    const uint32_t sid = slot_id(i);
    if (sid == EMPTY) break;
    if (slot_key(i) == key) ids.push_back(sid);
  }
  return ids;
}

void Table::erase(uint64_t i) {
  const uint64_t mask = capacity_ - 1;
  // Backward shift: a later slot of the run moves into the gap when the gap
  // lies on its probe path (between its home slot and itself), so that no
  // lookup meets an empty slot before its key. Each move copies before the
  // source becomes the gap, and the last gap is emptied last: a crash part
  // way leaves a slot twice, never one cut off from its home.
  uint64_t gap = i;
  for (uint64_t j = (i + 1) & mask, steps = 1; steps < capacity_; j = (j + 1) & mask, ++steps) {
    const uint32_t id = slot_id(j);
    if (id == EMPTY) break;
    const uint64_t key = slot_key(j);
    const uint64_t home = key & mask;
    if (((j - home) & mask) >= ((j - gap) & mask)) {
      set_slot(gap, key, id);
      gap = j;
    }
  }
  set_slot(gap, 0, EMPTY);
  --count_;
}

uint64_t Table::drop_if(const std::function<bool(uint32_t)>& stale) {
  uint64_t dropped = 0;
  for (uint64_t i = 0; i < capacity_; ++i) {
    // A slot refilled by the shift is looked at again.
    while (slot_id(i) != EMPTY && stale(slot_id(i))) {
      erase(i);
      ++dropped;
    }
  }
  return dropped;
}

int Table::sync() {
  vorl::store_le64(map_.data() + 8, count_);
  return map_.sync();
}

IoStatus Table::grow() {
  std::vector<std::pair<uint64_t, uint32_t>> pairs;
  pairs.reserve(size_t(count_));
  for (uint64_t i = 0; i < capacity_; ++i)
    if (slot_id(i) != EMPTY) pairs.emplace_back(slot_key(i), slot_id(i));
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  VORL_TRY(build_and_replace(path_, capacity_ * 2, [&](Table& t) -> IoStatus {
    for (auto& [k, id] : pairs)
      if (!t.place(k, id)) vorl::fatal("table: no slot in the grown table");
    return vorl::OK;
  }));
  *this = VORL_TRY(open(path_));
  return vorl::OK;
}

}  // namespace vorl_store
