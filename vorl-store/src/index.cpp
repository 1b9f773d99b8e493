#include "vorl-store/src/index.h"

#include <algorithm>
#include <string_view>

#include "error.h"

namespace vorl_store {

namespace {

// An unsigned decimal number: one optional leading "+", then at least one
// digit and nothing else, at most `max`.
std::optional<uint64_t> number(std::string_view s, uint64_t max) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = uint64_t(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

constexpr uint64_t U32 = 0xFFFFFFFF;
constexpr uint64_t U64 = ~uint64_t(0);

// A 32-bit id: the pending marker is no id.
IoResult<uint32_t> id_field(std::string_view s) {
  auto v = number(s, U32);
  if (!v || *v == PENDING) return bad("index number");
  return uint32_t(*v);
}

IoResult<uint64_t> u64_field(std::string_view s) {
  auto v = number(s, U64);
  if (!v) return bad("index number");
  return *v;
}

// Splits at tabs into at most `max` fields, the last taking the rest.
std::vector<std::string_view> split(std::string_view s, size_t max) {
  std::vector<std::string_view> f;
  while (f.size() + 1 < max) {
    size_t t = s.find('\t');
    if (t == std::string_view::npos) break;
    f.push_back(s.substr(0, t));
    s.remove_prefix(t + 1);
  }
  f.push_back(s);
  return f;
}

// Collected from one entry line; the head is unknown on an older line.
struct Read {
  Entry e;
  bool head_known = false;
};

IoResult<Read> entry_line(std::string_view text) {
  std::vector<std::string_view> f = split(text, 8);
  Read r;
  std::optional<uint32_t> head;
  if (f.size() == 8) {
    if (auto h = number(f[6], U32)) head = uint32_t(*h);
  }
  if (head) {
    f.erase(f.begin() + 6);
  } else {
    f = split(text, 7);
  }
  if (f.size() < 7) return bad("index line");
  Entry& e = r.e;
  e.id = VORL_TRY(id_field(f[0]));
  if (f[1] != "-") e.base = VORL_TRY(id_field(f[1]));
  e.depth = VORL_TRY(u64_field(f[2]));
  e.length = VORL_TRY(u64_field(f[3]));
  e.stored = VORL_TRY(u64_field(f[4]));
  if (f[5] != "-") {
    const size_t colon = f[5].find(':');
    if (colon == std::string_view::npos) return bad("index pack");
    const uint32_t pack = VORL_TRY(id_field(f[5].substr(0, colon)));
    auto member = number(f[5].substr(colon + 1), U32);
    if (!member) return bad("index number");
    e.pack = std::make_pair(pack, uint32_t(*member));
  }
  e.name = std::string(f[6]);
  // The store writes bases below their object and heads at or below it;
  // anything else would make head resolution loop or a put index past the
  // entries.
  if (e.base && *e.base >= e.id) return bad("index line");
  if (head) {
    if (*head > e.id) return bad("index line");
    e.head = *head;
    r.head_known = true;
  }
  return r;
}

}  // namespace

IoError bad(const std::string& message) { return IoError::invalid_data("store: " + message); }

std::string key(uint32_t id) { return std::to_string(id); }
std::string sidecar_key(uint32_t id) { return std::to_string(id) + ".index"; }

std::string line(const Entry& e) {
  std::string s = std::to_string(e.id);
  s += '\t';
  s += e.base ? std::to_string(*e.base) : "-";
  s += '\t' + std::to_string(e.depth) + '\t' + std::to_string(e.length) + '\t' + std::to_string(e.stored) + '\t';
  s += e.pack ? std::to_string(e.pack->first) + ":" + std::to_string(e.pack->second) : "-";
  s += '\t' + std::to_string(e.head) + '\t' + e.name + '\n';
  return s;
}

std::string index_name(std::string_view name) {
  std::string s(name);
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  return s;
}

std::string deletion_line(uint32_t id) { return "D\t" + std::to_string(id) + "\n"; }

bool is_pack(const Entry& e) { return !e.pack && e.length == 0 && e.name.starts_with("pack of "); }

Entry lost_entry(uint32_t id) {
  Entry e;
  e.id = id;
  e.name = LOST_NAME;
  e.pack = std::make_pair(PENDING, PENDING);
  e.head = id;
  e.deleted = true;
  return e;
}

size_t Entries::position(uint32_t id) const {
  // Ids are held in increasing order, so an id sits at a place no later
  // than itself; without lost ids below it, exactly there.
  if (id < held_.size() && held_[id].id == id) return id;
  const auto last = held_.begin() + ptrdiff_t(std::min<size_t>(id, held_.size()));
  const auto it = std::lower_bound(held_.begin(), last, id, [](const Entry& e, uint32_t v) { return e.id < v; });
  if (it == last || it->id != id) return NONE;
  return size_t(it - held_.begin());
}

const Entry* Entries::find(uint32_t id) const {
  const size_t k = position(id);
  return k == NONE ? nullptr : &held_[k];
}

Entry* Entries::find(uint32_t id) {
  const size_t k = position(id);
  return k == NONE ? nullptr : &held_[k];
}

const Entry Entries::operator[](uint32_t id) const {
  // Callers look up ids below size() only: one past it is a broken
  // invariant, which stops the process in every build type.
  if (id >= size_) vorl::fatal("index: an entry past the end");
  if (const Entry* e = find(id)) return *e;
  return lost_entry(id);
}

void Entries::push_back(Entry e) {
  if (e.id != size_) vorl::fatal("index: an entry out of order");
  size_ = size_t(e.id) + 1;
  held_.push_back(std::move(e));
}

void Entries::resize(size_t n) {
  while (!held_.empty() && held_.back().id >= n) held_.pop_back();
  size_ = n;
}

std::span<const Entry> Entries::below(uint32_t id) const {
  const auto it = std::lower_bound(held_.begin(), held_.end(), id, [](const Entry& e, uint32_t v) { return e.id < v; });
  return {held_.data(), size_t(it - held_.begin())};
}

IoResult<Entries> read_index(std::span<const uint8_t> bytes) {
  if (!valid_utf8(bytes)) return IoError::invalid_data("store: index is not UTF-8");
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<Read> reads;
  std::vector<uint32_t> deletions;
  uint64_t count = 0;  // one past the largest id named
  auto name_id = [&](uint32_t id) { count = std::max<uint64_t>(count, uint64_t(id) + 1); };
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.size() >= 2 && l[0] == 'D' && l[1] == '\t') {
      auto v = number(l.substr(2), U32);
      if (!v) return bad("index deletion");
      if (*v == PENDING) return bad("index number");
      deletions.push_back(uint32_t(*v));
      name_id(uint32_t(*v));
      continue;
    }
    Read r = VORL_TRY(entry_line(l));
    name_id(r.e.id);
    if (r.e.pack) name_id(r.e.pack->first);
    reads.push_back(std::move(r));
  }
  std::stable_sort(reads.begin(), reads.end(), [](const Read& a, const Read& b) { return a.e.id < b.e.id; });

  // The last line of each id counts; the ids between them stay lost.
  Entries entries;
  std::vector<uint8_t> head_known;  // by place among the held entries
  for (size_t k = 0; k < reads.size(); ++k) {
    if (k + 1 < reads.size() && reads[k + 1].e.id == reads[k].e.id) continue;
    entries.resize(reads[k].e.id);
    entries.push_back(std::move(reads[k].e));
    head_known.push_back(reads[k].head_known);
  }
  reads = {};
  entries.resize(size_t(count));
  // Lost ids are deleted already; every id here is below the count.
  for (uint32_t id : deletions)
    if (Entry* e = entries.find(id)) e->deleted = true;
  // Older lines: the head is the root of the base chain. Bases lie below
  // their objects, so in id order every base's root is already known; a
  // lost id has no base and is its own root.
  std::vector<uint32_t> root(entries.held());
  size_t k = 0;
  for (Entry& e : entries) {
    uint32_t r = e.id;
    if (e.base) {
      const size_t b = entries.position(*e.base);
      r = b == Entries::NONE ? *e.base : root[b];
    }
    root[k] = r;
    if (!head_known[k]) e.head = r;
    ++k;
  }
  return entries;
}

}  // namespace vorl_store
