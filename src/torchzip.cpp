/*
 * Finds the element width of each tensor storage in a PyTorch zip archive by interpreting its
 * data.pkl far enough to see which storage class goes with which key. entry_widths picks out the
 * pickle and hands it to storage_widths, where an Interpreter models the opcodes' stack effects
 * without calling or importing what they name. Persistent ids fill a map from storage key to
 * width, with width_of translating the class name. entry_widths then looks up the entries under
 * data/ in that map and gives a width to those whose size fits it.
 */
#include "torchzip.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorl::torchzip {

namespace {

// Dropping the last reference to a tuple destroys its items recursively, so this bound on nesting
// also bounds the call stack used when values are freed.
constexpr size_t MAX_TUPLE_DEPTH = 1000;

bool equals(std::span<const uint8_t> a, const char* s) {
  const size_t n = std::strlen(s);
  return a.size() == n && std::memcmp(a.data(), s, n) == 0;
}

// A value of the interpreter. Values never change once made, so the stacks
// and the memo share them: a value fetched from the memo twice is one object,
// and a pickle that nests a tuple in itself through the memo costs nothing.
// A null pointer is the opaque value whose content does not matter.
struct Val {
  enum Kind : uint8_t { Str, Global, Tuple } kind;
  std::string bytes;                       // Str, Global ("module.name")
  std::vector<std::shared_ptr<const Val>> items;  // Tuple
  size_t depth = 0;                        // tuple nesting, 1 for a flat tuple
};
using ValPtr = std::shared_ptr<const Val>;

ValPtr make_str(std::span<const uint8_t> b, Val::Kind kind = Val::Str) {
  auto v = std::make_shared<Val>();
  v->kind = kind;
  v->bytes.assign(b.begin(), b.end());
  return v;
}

class Interpreter {
 public:
  explicit Interpreter(std::span<const uint8_t> in) : in_(in) { stacks_.emplace_back(); }

  // Succeeds only on reaching the '.' opcode. An opcode that step refuses, or data that ends
  // before '.', gives nothing, even if storages were already recorded.
  std::optional<StorageMap> run() {
    while (pos_ < in_.size()) {
      const uint8_t op = in_[pos_++];
      if (op == '.') return std::move(map_);
      if (!step(op)) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::vector<ValPtr>& cur() { return stacks_.back(); }

  // An empty stack yields the opaque null value rather than an error, so opcodes that must not
  // underflow check the size themselves.
  ValPtr pop() {
    if (cur().empty()) return nullptr;
    ValPtr v = std::move(cur().back());
    cur().pop_back();
    return v;
  }

  // The next n argument bytes, or nothing when the data ends first.
  std::optional<std::span<const uint8_t>> args(uint64_t n) {
    // pos_ never exceeds in_.size(), so the subtraction cannot wrap, and comparing with what
    // remains avoids the overflow that pos_ + n could have.
    if (n > in_.size() - pos_) return std::nullopt;
    const auto s = in_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  std::optional<uint64_t> le(size_t n) {
    const auto a = args(n);
    if (!a) return std::nullopt;
    uint64_t v = 0;
    // Little-endian, so it runs from the last byte down: bytes 34 12 give 0x12 first, then 0x1234.
    for (size_t i = n; i-- > 0;) v = v << 8 | (*a)[i];
    return v;
  }
  // A length argument of n bytes and that many bytes after it.
  std::optional<std::span<const uint8_t>> counted(size_t n) {
    const auto len = le(n);
    if (!len) return std::nullopt;
    return args(*len);
  }
  // The bytes up to the next newline, which is consumed but not returned; nothing when no newline
  // is left.
  std::optional<std::span<const uint8_t>> line() {
    const uint8_t* begin = in_.data() + pos_;
    const void* lf = std::memchr(begin, '\n', in_.size() - pos_);
    if (!lf) return std::nullopt;
    const size_t n = static_cast<const uint8_t*>(lf) - begin;
    pos_ += n + 1;
    return std::span<const uint8_t>(begin, n);
  }

  bool push_tuple(std::vector<ValPtr> items) {
    auto t = std::make_shared<Val>();
    t->kind = Val::Tuple;
    size_t depth = 0;
    for (const ValPtr& v : items)
      if (v && v->kind == Val::Tuple) depth = std::max(depth, v->depth);
    // An item of depth 999 still makes a tuple of depth 1000; an item of depth 1000 is refused,
    // which ends the whole run.
    if (depth >= MAX_TUPLE_DEPTH) return false;
    t->depth = depth + 1;
    t->items = std::move(items);
    cur().push_back(std::move(t));
    return true;
  }

  void put(uint64_t index) { memo_[uint32_t(index)] = cur().empty() ? nullptr : cur().back(); }

  // An index that was never stored pushes the opaque value instead of failing. The constant true
  // lets step combine the call with the check that the index could be read.
  bool get(uint64_t index) {
    const auto it = memo_.find(uint32_t(index));
    cur().push_back(it == memo_.end() ? nullptr : it->second);
    return true;
  }

  // Records a storage from a tuple that starts with the string "storage", a class global and a
  // string key; further items are ignored. Other shapes are skipped without an error, and a
  // repeated key keeps the last width.
  void persistent_id(const ValPtr& id) {
    if (!id || id->kind != Val::Tuple || id->items.size() < 3) return;
    const ValPtr& tag = id->items[0];
    const ValPtr& cls = id->items[1];
    const ValPtr& key = id->items[2];
    if (!tag || tag->kind != Val::Str || tag->bytes != "storage") return;
    if (!cls || cls->kind != Val::Global || !key || key->kind != Val::Str) return;
    map_[key->bytes] = width_of(std::span(reinterpret_cast<const uint8_t*>(cls->bytes.data()), cls->bytes.size()));
  }

  // Carries out one opcode, whose arguments start at pos_. False means an unknown opcode,
  // truncated arguments, too few values or too deep a tuple.
  bool step(uint8_t op) {
    switch (op) {
      // A mark opens a new stack instead of pushing a marker, so the values pushed after it are
      // already gathered when 't', 'e' or 'u' closes it.
      case '(': stacks_.emplace_back(); return true;
      case ')': case 'N': case ']': case '}': case 0x88: case 0x89:
        cur().push_back(nullptr);
        return true;
      case 'B': if (!counted(4)) return false; cur().push_back(nullptr); return true;
      case 'C': case 0x8A: if (!counted(1)) return false; cur().push_back(nullptr); return true;
      case 'G': if (!args(8)) return false; cur().push_back(nullptr); return true;
      case 'J': if (!args(4)) return false; cur().push_back(nullptr); return true;
      case 'K': if (!args(1)) return false; cur().push_back(nullptr); return true;
      case 'M': if (!args(2)) return false; cur().push_back(nullptr); return true;
      case 'T': case 'X': {
        const auto s = counted(4);
        if (!s) return false;
        cur().push_back(make_str(*s));
        return true;
      }
      case 'U': case 0x8C: {
        const auto s = counted(1);
        if (!s) return false;
        cur().push_back(make_str(*s));
        return true;
      }
      case 'c': {
        const auto module = line();
        if (!module) return false;
        const auto name = line();
        if (!name) return false;
        auto g = std::make_shared<Val>();
        g->kind = Val::Global;
        g->bytes.assign(module->begin(), module->end());
        g->bytes.push_back('.');
        g->bytes.append(name->begin(), name->end());
        cur().push_back(std::move(g));
        return true;
      }
      // The name lies on top of the module. Strings "torch" and "FloatStorage" become
      // "torch.FloatStorage", the same form that 'c' builds.
      case 0x93: {
        if (cur().size() < 2) return false;
        const ValPtr name = pop();
        const ValPtr module = pop();
        if (name && module && name->kind == Val::Str && module->kind == Val::Str) {
          auto g = std::make_shared<Val>();
          g->kind = Val::Global;
          g->bytes = module->bytes + "." + name->bytes;
          cur().push_back(std::move(g));
        } else {
          cur().push_back(nullptr);
        }
        return true;
      }
      case 'Q': persistent_id(pop()); cur().push_back(nullptr); return true;
      case 'R': case 0x81: pop(); pop(); cur().push_back(nullptr); return true;
      // The container or object stays on the stack beneath the popped value; its contents are not
      // tracked.
      case 'a': case 'b': pop(); return true;
      case 's': pop(); pop(); return true;
      // Drops everything since the mark, leaving the container on top of the stack below. The size
      // check keeps the bottom stack in place, which cur() relies on.
      case 'e': case 'u':
        if (stacks_.size() < 2) return false;
        stacks_.pop_back();
        return true;
      case 't': {
        if (stacks_.size() < 2) return false;
        std::vector<ValPtr> items = std::move(stacks_.back());
        stacks_.pop_back();
        return push_tuple(std::move(items));
      }
      case 0x85: case 0x86: case 0x87: {
        // 0x85, 0x86 and 0x87 take 1, 2 and 3 items.
        const size_t k = op - 0x84;
        if (cur().size() < k) return false;
        std::vector<ValPtr> items(std::make_move_iterator(cur().end() - k), std::make_move_iterator(cur().end()));
        cur().resize(cur().size() - k);
        return push_tuple(std::move(items));
      }
      case 'q': { const auto i = le(1); if (!i) return false; put(*i); return true; }
      case 'r': { const auto i = le(4); if (!i) return false; put(*i); return true; }
      // The next index is the number of entries so far: 0 for the first value, 1 for the second.
      case 0x94: put(memo_.size()); return true;
      case 'h': { const auto i = le(1); return i && get(*i); }
      case 'j': { const auto i = le(4); return i && get(*i); }
      case 0x80: return args(1).has_value();
      case 0x95: return args(8).has_value();
      default: return false;
    }
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  std::vector<std::vector<ValPtr>> stacks_;
  std::unordered_map<uint32_t, ValPtr> memo_;
  StorageMap map_;
};

// The part of a name after its first "/", or nothing for a name without one.
std::optional<std::span<const uint8_t>> after_slash(std::span<const uint8_t> name) {
  // Only the first slash counts: "model/data/0" gives "data/0".
  const auto slash = std::find(name.begin(), name.end(), uint8_t('/'));
  if (slash == name.end()) return std::nullopt;
  return name.subspan(slash - name.begin() + 1);
}

}  // namespace

// Bytes per element by exact class name; any other name counts as 1.
uint32_t width_of(std::span<const uint8_t> name) {
  if (equals(name, "torch.HalfStorage") || equals(name, "torch.BFloat16Storage") || equals(name, "torch.ShortStorage"))
    return 2;
  if (equals(name, "torch.IntStorage") || equals(name, "torch.FloatStorage")) return 4;
  if (equals(name, "torch.LongStorage") || equals(name, "torch.DoubleStorage")) return 8;
  return 1;
}

std::optional<StorageMap> storage_widths(std::span<const uint8_t> pickle) { return Interpreter(pickle).run(); }

// Returns one width per entry, in the same order, with 0 where none applies. Nothing is returned
// without a usable data.pkl or when its pickle cannot be interpreted.
std::optional<std::vector<uint32_t>> entry_widths(std::span<const uint8_t> archive, std::span<const Entry> entries) {
  const Entry* pkl = nullptr;
  for (const Entry& e : entries) {
    const auto rest = after_slash(e.name);
    if (!equals(e.name, "data.pkl") && !(rest && equals(*rest, "data.pkl"))) continue;
    // The pickle is read straight from the archive bytes, so only an entry stored without
    // compression will do; the search goes on past others.
    if (e.method != 0) continue;
    pkl = &e;
    break;
  }
  if (!pkl || pkl->start > pkl->end || pkl->end > archive.size()) return std::nullopt;
  const auto map = storage_widths(archive.subspan(pkl->start, pkl->end - pkl->start));
  if (!map) return std::nullopt;

  std::vector<uint32_t> widths(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); i++) {
    const Entry& e = entries[i];
    const auto rest = after_slash(e.name);
    if (!rest || rest->size() <= 4 || rest->size() < 5 || std::memcmp(rest->data(), "data/", 5) != 0) continue;
    if (e.method != 0 || e.start > e.end) continue;
    const auto key = rest->subspan(5);
    const auto it = map->find(std::string(key.begin(), key.end()));
    // Single-byte storages are treated like unknown keys and keep 0.
    if (it == map->end() || it->second < 2) continue;
    const uint64_t size = e.end - e.start;
    // The entry must hold whole elements and at least 64 bytes: at width 4, 64 bytes gets 4, while
    // 60 and 66 stay 0.
    if (size % it->second == 0 && size > 63) widths[i] = it->second;
  }
  return widths;
}

}  // namespace vorl::torchzip
