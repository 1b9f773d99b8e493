/*
 * Reads zip archives and opens their entries, with torch storages as byte planes and other entries
 * through a Builder of their own. The central directory gives the entries in file order; when it
 * cannot be used, the archive is walked by its local headers instead. open_zip_against turns each
 * entry into a Piece, on workers at depth 0, and then lays the pieces into the caller's Builder in
 * that order. With a base, storages are matched by key, width and size and may be stored as planes
 * of the XOR.
 */
#include "deflate/zip.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <variant>

#include "deflate/each.h"
#include "deflate/feed.h"
#include "deflate/walk.h"
#include "le.h"
#include "safetensors.h"

namespace vorl::deflate {

namespace {

// Signatures are written as load_le32 reads them: the bytes 50 4B 03 04 give 0x04034B50.
constexpr uint32_t LOCAL_SIG = 0x04034B50;
constexpr uint32_t CENTRAL_SIG = 0x02014B50;
constexpr uint32_t END_SIG = 0x06054B50;
constexpr uint32_t LOCATOR64_SIG = 0x07064B50;
constexpr uint32_t END64_SIG = 0x06064B50;
// A 32-bit field with this value says that the real one stands in the ZIP64 extra field.
constexpr uint64_t NO32 = 0xFFFFFFFF;
constexpr uint64_t LOCAL_HEADER = 30;
constexpr uint64_t CENTRAL_RECORD = 46;
constexpr uint64_t END_RECORD = 22;
constexpr uint64_t MAX_COMMENT = 65535;

// True when `len` bytes from `at` lie inside the data (no wrapping).
bool fits(std::span<const uint8_t> d, uint64_t at, uint64_t len) { return at <= d.size() && len <= d.size() - at; }

bool sig_at(std::span<const uint8_t> d, uint64_t at, uint32_t sig) {
  return fits(d, at, 4) && load_le32(d.data() + at) == sig;
}

// The ZIP64 values of an extra field [at, at + len) (record id 1): each of
// usize, csize and offset is replaced when its 32-bit value is 0xFFFFFFFF.
// False when a record or value reaches past the data.
bool zip64_extra(std::span<const uint8_t> d, uint64_t at, uint64_t len, uint64_t& usize, uint64_t& csize,
                 uint64_t& offset) {
  const uint64_t end = at + len;  // the extra field lies inside the data
  // q never passes end when the condition is tested, because the loop breaks first, so end - q
  // cannot wrap.
  for (uint64_t q = at; end - q >= 4;) {
    const uint64_t id = load_le16(d.data() + q), size = load_le16(d.data() + q + 2);
    if (!fits(d, q + 4, size)) return false;
    if (id == 1) {
      uint64_t v = q + 4;
      // The record holds values only for the marked fields, in this fixed order, so v moves only
      // when one is read. With csize and offset marked, csize is the first 8 bytes and offset the
      // next 8.
      for (uint64_t* field : {&usize, &csize, &offset}) {
        if (*field != NO32) continue;
        if (!fits(d, v, 8)) return false;
        *field = load_le64(d.data() + v);
        v += 8;
      }
      return true;
    }
    q += 4 + size;
    if (q > end) break;
  }
  // Without a record of id 1 the values stay as they were, which is not a failure.
  return true;
}

// The end of central directory record: its offset, or nothing.
std::optional<uint64_t> end_record(std::span<const uint8_t> d) {
  const uint64_t n = d.size();
  if (n < END_RECORD) return std::nullopt;
  // The record is sought backwards because a comment of up to 65535 bytes may follow it. For
  // 100000 bytes of data the search runs from 99978 down to 34442.
  const uint64_t lowest = n > END_RECORD + MAX_COMMENT + 1 ? n - (END_RECORD + MAX_COMMENT + 1) : 0;
  for (uint64_t e = n - END_RECORD;; --e) {
    if (load_le32(d.data() + e) == END_SIG) return e;
    // The test stands before the decrement, so e does not wrap below zero when lowest is 0.
    if (e == lowest) return std::nullopt;
  }
}

// A directory record with its ZIP64 values already resolved; the name is kept as a place in the
// data.
struct Central {
  uint64_t offset, csize, method, flags, name_offset, name_length;
};

// Where a local header's data begins, or nothing when the header does not
// fit or its name and extra field pass the data's end.
std::optional<uint64_t> local_data_start(std::span<const uint8_t> d, uint64_t p) {
  if (!fits(d, p, LOCAL_HEADER) || load_le32(d.data() + p) != LOCAL_SIG) return std::nullopt;
  // The lengths come from the local header itself, because its extra field may differ in size from
  // the directory's.
  const uint64_t start = p + LOCAL_HEADER + load_le16(d.data() + p + 26) + load_le16(d.data() + p + 28);
  if (start > d.size()) return std::nullopt;
  return start;
}

// The end of the entry whose local header is at p and data begins at start,
// walked into b; nothing ends the walk.
std::optional<uint64_t> local_entry(Builder& b, std::span<const uint8_t> d, uint64_t p, uint64_t start) {
  const uint64_t n = d.size();
  const uint8_t* h = d.data() + p;
  const uint64_t flags = load_le16(h + 6), method = load_le16(h + 8);
  uint64_t csize = load_le32(h + 18);
  if (csize == NO32) {
    // found starts as the marker so that zip64_extra fills it in. usize is passed as read, because
    // a marked usize takes up the 8 bytes before csize; offset is 0 so that none is looked for.
    uint64_t usize = load_le32(h + 22), offset = 0, found = NO32;
    const uint64_t extra = p + LOCAL_HEADER + load_le16(h + 26);
    if (zip64_extra(d, extra, load_le16(h + 28), usize, found, offset) && found <= n) csize = found;
  }
  // A deflate stream marks its own end, so the bytes consumed give the entry's end without
  // trusting csize. Entries with the encryption bit are not decoded.
  if (method == 8 && !(flags & 1)) {
    const auto [taken, consumed] = b.deflate(d, start, n);
    if (taken) return start + consumed;
  }
  uint64_t end;
  // Flag 8 says that the sizes follow the data, so the header's csize is used only without it.
  if (csize != NO32 && !(flags & 8)) {
    if (csize > n - start) return std::nullopt;
    end = start + csize;
  } else {
    // With no usable size, the entry ends at the next local signature, or at the end of the data
    // if there is none.
    end = n;
    for (uint64_t q = start; n >= 4 && q <= n - 4; ++q) {
      // Jumps from one 'P' to the next; the length n - 3 - q leaves four readable bytes at each
      // hit.
      const uint8_t* hit = static_cast<const uint8_t*>(std::memchr(d.data() + q, 'P', size_t(n - 3 - q)));
      if (!hit) break;
      q = uint64_t(hit - d.data());
      if (load_le32(d.data() + q) == LOCAL_SIG) {
        end = q;
        break;
      }
    }
  }
  if (method == 0) b.stored(d, start, end);
  return end;
}

// The archive walked by its local headers from offset 0.
std::optional<Parts> local_walk(std::span<const uint8_t> d, Builder& b) {
  // Each pass handles one entry and then needs another header close behind it. When none is found,
  // as at the central directory, the walk ends normally and into_parts closes the remaining bytes.
  const uint64_t n = d.size();
  if (!sig_at(d, 0, LOCAL_SIG)) return std::nullopt;
  for (uint64_t p = 0;;) {
    if (b.given_up()) return std::nullopt;
    const std::optional<uint64_t> start = local_data_start(d, p);
    if (!start) break;
    const std::optional<uint64_t> end = local_entry(b, d, p, *start);
    if (!end) break;
    // A data descriptor of up to 32 bytes may stand before the next header.
    const uint64_t limit = n >= 3 ? std::min(*end + 32, n - 3) : 0;
    std::optional<uint64_t> next;
    for (uint64_t q = *end; q < limit; ++q) {
      if (fits(d, q, 4) && load_le32(d.data() + q) == LOCAL_SIG) {
        next = q;
        break;
      }
    }
    if (!next) break;
    p = *next;
  }
  return b.into_parts(d, n);
}

// The storage key of an entry name: after the first "/", or the whole name.
std::vector<uint8_t> storage_key(std::span<const uint8_t> name) {
  // Dropping the first path part lets archives with different top folders match: "a/data/0" and
  // "b/data/0" both give "data/0".
  const auto slash = std::find(name.begin(), name.end(), uint8_t{'/'});
  if (slash == name.end()) return {name.begin(), name.end()};
  return {slash + 1, name.end()};
}

// Where a storage of the base lies, as offsets into the base archive.
struct BaseStorage {
  uint32_t width;
  uint64_t start, end;
};

// An entry split into byte planes, ready to be laid into the Builder.
struct Planes {
  std::vector<uint8_t> planes;
  std::optional<uint64_t> base_start;  // set for the planes of the XOR
};

using Piece = std::variant<std::monostate, Parts, Planes>;

}  // namespace

// Returns the entries sorted by offset, without overlaps and inside the data. One bad record
// refuses the whole directory, and the caller decides what to do instead.
std::optional<std::vector<ZipEntry>> zip_entries(std::span<const uint8_t> d) {
  const uint64_t n = d.size();
  const std::optional<uint64_t> e = end_record(d);
  if (!e) return std::nullopt;
  uint64_t count = load_le16(d.data() + *e + 10), dir = load_le32(d.data() + *e + 16);
  if (count == 0xFFFF || dir == NO32) {
    // The ZIP64 locator is 20 bytes long and must stand directly before the end record. It holds
    // the offset of the ZIP64 record, from which the count and the directory offset are taken.
    if (*e < 20 || load_le32(d.data() + *e - 20) != LOCATOR64_SIG) return std::nullopt;
    const uint64_t z = load_le64(d.data() + *e - 20 + 8);
    if (!fits(d, z, 56) || load_le32(d.data() + z) != END64_SIG) return std::nullopt;
    count = load_le64(d.data() + z + 32);
    dir = load_le64(d.data() + z + 48);
  }
  // A record takes at least 46 bytes, so a larger count cannot be true and is refused before
  // memory is reserved for it. For 4600 bytes the limit is 101.
  if (count > n / CENTRAL_RECORD + 1) return std::nullopt;
  std::vector<Central> records;
  records.reserve(size_t(count));
  uint64_t p = dir;
  for (uint64_t i = 0; i < count; ++i) {
    if (!fits(d, p, CENTRAL_RECORD)) return std::nullopt;
    const uint8_t* r = d.data() + p;
    if (load_le32(r) != CENTRAL_SIG) return std::nullopt;
    const uint64_t name_len = load_le16(r + 28), extra_len = load_le16(r + 30), comment_len = load_le16(r + 32);
    if (!fits(d, p + CENTRAL_RECORD, name_len + extra_len + comment_len)) return std::nullopt;
    uint64_t csize = load_le32(r + 20), usize = load_le32(r + 24), offset = load_le32(r + 42);
    if ((csize == NO32 || usize == NO32 || offset == NO32) && extra_len > 3 &&
        !zip64_extra(d, p + CENTRAL_RECORD + name_len, extra_len, usize, csize, offset))
      return std::nullopt;
    records.push_back({offset, csize, load_le16(r + 10), load_le16(r + 8), p + CENTRAL_RECORD, name_len});
    p += CENTRAL_RECORD + name_len + extra_len + comment_len;
  }
  // The directory may list entries in another order than they lie in the file, while the laying
  // needs ascending ranges. The further keys make the order of equal offsets definite.
  std::sort(records.begin(), records.end(), [](const Central& a, const Central& b) {
    return std::tie(a.offset, a.csize, a.method, a.flags, a.name_offset, a.name_length) <
           std::tie(b.offset, b.csize, b.method, b.flags, b.name_offset, b.name_length);
  });
  std::vector<ZipEntry> out;
  out.reserve(records.size());
  uint64_t previous_end = 0;
  for (const Central& r : records) {
    // An entry that begins inside the one before it is refused, and two records of the same local
    // header are refused too.
    if (r.offset < previous_end) return std::nullopt;
    const std::optional<uint64_t> start = local_data_start(d, r.offset);
    if (!start || r.csize > n - *start) return std::nullopt;
    out.push_back({*start, *start + r.csize, r.method, r.flags, r.name_offset, r.name_length});
    previous_end = *start + r.csize;
  }
  return out;
}

// Keeps the order of entries, so one index serves the entries, these names and the widths.
std::vector<torchzip::Entry> named(std::span<const uint8_t> data, std::span<const ZipEntry> entries) {
  std::vector<torchzip::Entry> out;
  out.reserve(entries.size());
  for (const ZipEntry& e : entries)
    out.push_back({data.subspan(size_t(e.name_offset), size_t(e.name_length)), e.data_start, e.data_end,
                   uint16_t(e.method)});
  return out;
}

std::optional<Parts> open_zip_against(std::span<const uint8_t> data, std::optional<std::span<const uint8_t>> base,
                                      Builder& b) {
  const std::optional<std::vector<ZipEntry>> entries = zip_entries(data);
  // Without a directory the base plays no part, since storages are matched through entry names.
  if (!entries) return local_walk(data, b);
  const std::vector<torchzip::Entry> names = named(data, *entries);
  const std::optional<std::vector<uint32_t>> widths = torchzip::entry_widths(data, names);

  std::map<std::vector<uint8_t>, BaseStorage> base_map;
  if (base && widths) {
    const std::optional<std::vector<ZipEntry>> base_entries = zip_entries(*base);
    if (base_entries) {
      const std::vector<torchzip::Entry> base_names = named(*base, *base_entries);
      if (const auto base_widths = torchzip::entry_widths(*base, base_names)) {
        for (size_t i = 0; i < base_names.size() && i < base_widths->size(); ++i) {
          // Storages below width 2 are not entered; of two with the same key, the later one stays.
          if ((*base_widths)[i] < 2) continue;
          base_map[storage_key(base_names[i].name)] = {(*base_widths)[i], base_names[i].start, base_names[i].end};
        }
      }
    }
  }

  // Opens one entry without changing the shared tables, so calls may run side by side; only the
  // budget is charged in common. An empty Piece leaves the entry's bytes verbatim.
  const auto work = [&](size_t i) -> Piece {
    if (b.budget->spent()) return {};
    const ZipEntry& e = (*entries)[i];
    const std::span<const uint8_t> bytes = data.subspan(size_t(e.data_start), size_t(e.data_end - e.data_start));
    // Width 0 stands for an archive whose widths are not known, and such entries take the ordinary
    // path below.
    const uint32_t w = widths && i < widths->size() ? (*widths)[i] : 0;
    if (w >= 2) {
      Planes out;
      const auto it = base_map.find(storage_key(names[i].name));
      if (it != base_map.end() && it->second.width == w && it->second.end - it->second.start == bytes.size()) {
        std::vector<uint8_t> x(bytes.begin(), bytes.end());
        const uint8_t* other = base->data() + it->second.start;
        for (size_t k = 0; k < x.size(); ++k) x[k] ^= other[k];
        // The XOR is kept only when its estimate is strictly smaller. A storage equal to the
        // base's becomes all zeros.
        if (safetensors::plane_bits(x, w) < safetensors::plane_bits(bytes, w)) {
          safetensors::split(x, w, out.planes);
          out.base_start = it->second.start;
          return out;
        }
      }
      safetensors::split(bytes, w, out.planes);
      return out;
    }
    // This Builder begins at the entry's data, so its Parts cover just that range.
    Builder one(b.depth, b.trevane_only, *b.budget, b.pricing);
    one.done = one.pending = e.data_start;
    if (e.method == 0) {
      // Stored bytes are worth opening only when they are a container themselves.
      if (!is_container(bytes)) return {};
      one.stored(data, e.data_start, e.data_end);
    } else if (e.method == 8 && !(e.flags & 1)) {
      if (!one.deflate(data, e.data_start, e.data_end).first) return {};
    } else {
      return {};
    }
    std::optional<Parts> p = one.into_parts(data, e.data_end);
    if (!p) return {};
    return std::move(*p);
  };

  const size_t count = entries->size();
  // A feed set for this opening gets the plain data that the laying below
  // will give, piece by piece, while the later pieces are still opened.
  PlainFeed* const feed = b.depth == 0 ? b.take_feed() : nullptr;
  // Offers pieces in index order of their plain data only; an empty piece adds none and is passed
  // over.
  const auto hand_on = [&](size_t, const Piece& piece) {
    if (const Parts* p = std::get_if<Parts>(&piece)) {
      feed->offer(p->plain);
    } else if (const Planes* pl = std::get_if<Planes>(&piece)) {
      feed->offer(pl->planes);
    }
  };
  std::vector<Piece> pieces;
  // Nested archives and single entries are opened in turn on this thread.
  if (b.depth == 0 && count >= 2) {
    const Budget::Parallel side_by_side(*b.budget);
    const auto size = [&](size_t i) { return (*entries)[i].data_end - (*entries)[i].data_start; };
    pieces = feed ? each_handed_on(count, OPEN_PER_WORKER, size, work, hand_on)
                  : each_sized(count, OPEN_PER_WORKER, size, work);
  } else {
    pieces.reserve(count);
    // Giving up can leave pieces shorter than entries, so the loops below go by the size of
    // pieces.
    for (size_t i = 0; i < count && !b.given_up(); ++i) pieces.push_back(work(i));
  }
  {
    // Room for every piece, so that laying them in copies each byte once.
    uint64_t plain = 0, raw = 0, segs = 11;
    for (const Piece& piece : pieces) {
      if (const Parts* p = std::get_if<Parts>(&piece)) {
        plain += p->plain.size();
        raw += p->raw.size();
        segs += p->segs.size() + 11;
      } else if (const Planes* pl = std::get_if<Planes>(&piece)) {
        plain += pl->planes.size();
        segs += 32;
      }
    }
    b.reserve_more(plain, raw, segs, data.size());
  }
  // Pieces are laid in ascending offsets, and the bytes between them, headers included, are left
  // to the Builder.
  for (size_t i = 0; i < pieces.size() && !b.given_up(); ++i) {
    const ZipEntry& e = (*entries)[i];
    if (Parts* p = std::get_if<Parts>(&pieces[i])) {
      b.lay(data, std::move(*p), e.data_start, e.data_end);
    } else if (Planes* pl = std::get_if<Planes>(&pieces[i])) {
      // widths holds a value here, because Planes are made only for a width of 2 or more.
      b.planes(data, e.data_start, e.data_end, uint8_t((*widths)[i]), pl->planes, pl->base_start);
      pl->planes = {};
    }
  }
  return b.into_parts(data, data.size());
}

// Lists the storages under the same keys and width limit that open_zip_against uses to match a
// base. A torch archive without such storages gives an empty list, while an unreadable directory
// or unknown widths give nothing.
std::optional<std::vector<Storage>> torch_storages(std::span<const uint8_t> data) {
  const std::optional<std::vector<ZipEntry>> entries = zip_entries(data);
  if (!entries) return std::nullopt;
  const std::vector<torchzip::Entry> names = named(data, *entries);
  const std::optional<std::vector<uint32_t>> widths = torchzip::entry_widths(data, names);
  if (!widths) return std::nullopt;
  std::vector<Storage> out;
  for (size_t i = 0; i < names.size() && i < widths->size(); ++i) {
    if ((*widths)[i] < 2) continue;
    out.push_back({storage_key(names[i].name), (*widths)[i], names[i].end - names[i].start});
  }
  return out;
}

}  // namespace vorl::deflate
