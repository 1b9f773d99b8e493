// Test helpers: deflate streams from real producers, made or gathered at run
// time (zlib at every setting, gzip, the machine's .gz, .jar/.zip/.whl and
// PNG files), and zlib's own inflate as the reference.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/testutil.h"

namespace vorl::trevane::corpus {

using test::Bytes;

// A raw deflate stream (no zlib framing) made by zlib.
inline Bytes zlib_raw(const Bytes& in, int level, int window_bits = 15, int mem_level = 8,
                      int strategy = Z_DEFAULT_STRATEGY) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -window_bits, mem_level, strategy) != Z_OK) return {};
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int rc = ::deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : Bytes{};
}

// A raw stream of `in` given to zlib in one call with `flush` (a sync or full
// flush ends the text with an empty stored block), then finished, which adds
// an empty final block.
inline Bytes zlib_raw_flushed(const Bytes& in, int flush, int level = 6) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  Bytes out(deflateBound(&z, in.size()) + 64);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const bool ok = ::deflate(&z, flush) == Z_OK && ::deflate(&z, Z_FINISH) == Z_STREAM_END;
  out.resize(z.total_out);
  deflateEnd(&z);
  return ok ? out : Bytes{};
}

// zlib's inflate of a raw stream: the plain bytes and the input bytes used.
struct Inflated {
  Bytes plain;
  size_t consumed = 0;
};
inline std::optional<Inflated> zlib_inflate(const uint8_t* data, size_t size) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  Inflated r;
  Bytes buf(1 << 16);
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  int rc;
  do {
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(buf.size());
    rc = ::inflate(&z, Z_NO_FLUSH);
    r.plain.insert(r.plain.end(), buf.data(), buf.data() + (buf.size() - z.avail_out));
  } while (rc == Z_OK);
  r.consumed = z.total_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return r;
}

// A raw deflate stream found in a file.
struct Stream {
  std::string origin;
  Bytes data;  // starts at the stream; may run past its end
  std::optional<Inflated> inflated;  // zlib's inflate, when already known
};

// The deflate streams of every member of a gzip file.
inline void gzip_members(const std::string& origin, const Bytes& f, std::vector<Stream>& out) {
  size_t p = 0;
  while (p + 18 <= f.size() && f[p] == 0x1F && f[p + 1] == 0x8B && f[p + 2] == 8) {
    const uint8_t flg = f[p + 3];
    size_t q = p + 10;
    if (flg & 4) {
      if (q + 2 > f.size()) return;
      q += 2 + (f[q] | (size_t{f[q + 1]} << 8));
    }
    if (flg & 8) {
      while (q < f.size() && f[q] != 0) ++q;
      ++q;
    }
    if (flg & 16) {
      while (q < f.size() && f[q] != 0) ++q;
      ++q;
    }
    if (flg & 2) q += 2;
    if (q >= f.size()) return;
    auto inf = zlib_inflate(f.data() + q, f.size() - q);
    if (!inf) return;
    const size_t used = inf->consumed;
    out.push_back({origin, Bytes(f.begin() + q, f.begin() + q + used), std::move(inf)});
    p = q + used + 8;
  }
}

inline uint32_t le16(const Bytes& b, size_t p) { return b[p] | (uint32_t{b[p + 1]} << 8); }
inline uint32_t le32(const Bytes& b, size_t p) { return le16(b, p) | (le16(b, p + 2) << 16); }
inline uint32_t be32(const Bytes& b, size_t p) {
  return (uint32_t{b[p]} << 24) | (uint32_t{b[p + 1]} << 16) | (uint32_t{b[p + 2]} << 8) | b[p + 3];
}

// The deflate entries of a zip archive (through its central directory).
inline void zip_entries(const std::string& origin, const Bytes& f, std::vector<Stream>& out, size_t max_entries) {
  if (f.size() < 22) return;
  size_t eocd = std::string::npos;
  for (size_t i = f.size() - 22 + 1; i-- > 0 && f.size() - i <= 22 + 65535;) {
    if (le32(f, i) == 0x06054B50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return;
  const uint32_t n = le16(f, eocd + 10);
  size_t cd = le32(f, eocd + 16);
  for (uint32_t e = 0; e < n && out.size() < max_entries; ++e) {
    if (cd + 46 > f.size() || le32(f, cd) != 0x02014B50) return;
    const uint32_t method = le16(f, cd + 10), csize = le32(f, cd + 20);
    const uint32_t nlen = le16(f, cd + 28), xlen = le16(f, cd + 30), clen = le16(f, cd + 32);
    const size_t local = le32(f, cd + 42);
    cd += 46 + nlen + xlen + clen;
    if (method != 8 || csize == 0xFFFFFFFF || local + 30 > f.size() || le32(f, local) != 0x04034B50) continue;
    const size_t start = local + 30 + le16(f, local + 26) + le16(f, local + 28);
    if (start + csize > f.size()) continue;
    out.push_back({origin, Bytes(f.begin() + start, f.begin() + start + csize), {}});
  }
}

// The raw deflate stream inside a PNG's first run of IDAT chunks.
inline void png_idat(const std::string& origin, const Bytes& f, std::vector<Stream>& out) {
  if (f.size() < 8 || f[0] != 0x89 || f[1] != 'P') return;
  Bytes z;
  size_t p = 8;
  bool in_run = false;
  while (p + 12 <= f.size()) {
    const uint32_t len = be32(f, p);
    if (p + 12 + size_t{len} > f.size()) break;
    const bool idat = std::equal(f.begin() + p + 4, f.begin() + p + 8, "IDAT");
    if (idat) {
      z.insert(z.end(), f.begin() + p + 8, f.begin() + p + 8 + len);
      in_run = true;
    } else if (in_run) {
      break;
    }
    p += 12 + size_t{len};
  }
  if (z.size() > 2) out.push_back({origin, Bytes(z.begin() + 2, z.end()), {}});
}

// The paths of every entry below `root` that is not a directory, walked once
// a process (several tests of a suite ask for the same trees), one after
// another in one text, each ended by a zero byte. Symbolic links to
// directories are not followed and directories that cannot be read are passed
// over. Raw getdents64 into one buffer and one growing text: a walk of /usr
// with std::filesystem, or with opendir (a fresh buffer a directory) and a
// string a path, costs seconds under the sanitizers.
inline const std::string& entries_below(const std::string& root) {
  static std::mutex lock;
  static std::map<std::string, std::string> walked;
  std::lock_guard<std::mutex> hold(lock);
  auto [it, fresh] = walked.try_emplace(root);
  std::string& out = it->second;
  if (!fresh) return out;
  std::vector<char> buf(1 << 16);
  std::vector<std::string> dirs = {root};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = getdents64(fd, buf.data(), buf.size())) > 0;) {
      for (ssize_t off = 0; off < n;) {
        dirent64 e;
        std::memcpy(&e, buf.data() + off, offsetof(dirent64, d_name));
        const char* name = buf.data() + off + offsetof(dirent64, d_name);
        off += e.d_reclen;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        bool is_dir = e.d_type == DT_DIR;
        const size_t at = out.size();
        out.append(dir).append(1, '/').append(name);
        if (e.d_type == DT_UNKNOWN) {
          struct stat st;
          is_dir = lstat(out.c_str() + at, &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) {
          dirs.emplace_back(out, at);
          out.resize(at);
        } else {
          out.push_back(0);
        }
      }
    }
    close(fd);
  }
  return out;
}

// Regular files under `root` whose names end in one of `suffixes`, sorted,
// at most `limit` of them and none larger than `max_size`.
inline std::vector<std::string> find_files(const std::string& root, const std::vector<std::string>& suffixes,
                                           size_t limit, uintmax_t max_size = 8u << 20) {
  std::vector<std::string> found;
  const std::string& all = entries_below(root);
  for (size_t at = 0; at < all.size();) {
    const std::string_view name(all.c_str() + at);
    at += name.size() + 1;
    for (const std::string& s : suffixes) {
      if (name.ends_with(s)) {
        struct stat st;
        if (stat(name.data(), &st) == 0 && S_ISREG(st.st_mode) && uintmax_t(st.st_size) <= max_size)
          found.emplace_back(name);
        break;
      }
    }
  }
  std::sort(found.begin(), found.end());
  if (found.size() > limit) {
    // An even spread over the sorted list, deterministic for a machine.
    std::vector<std::string> pick;
    for (size_t i = 0; i < limit; ++i) pick.push_back(found[i * found.size() / limit]);
    found = std::move(pick);
  }
  return found;
}

// The machine's own deflate data: the members of gzip files under
// /usr/share/doc (files up to 64 KiB), up to `per_archive` deflate entries of
// each of `zip_files` jar, zip and whl files under /usr/share and /usr/lib,
// and the image data of PNG files under /usr/share, with the count of each.
struct MachineStreams {
  std::vector<Stream> streams;
  size_t gzip = 0, zip = 0, png = 0;
};
inline MachineStreams machine_streams(size_t gz_files, size_t zip_files, size_t per_archive, size_t png_files) {
  MachineStreams m;
  auto& s = m.streams;
  for (const auto& f : find_files("/usr/share/doc", {".gz"}, gz_files, 64 << 10)) gzip_members(f, test::read_file(f), s);
  m.gzip = s.size();
  for (const char* root : {"/usr/share", "/usr/lib"})
    for (const auto& f : find_files(root, {".jar", ".zip", ".whl"}, zip_files))
      zip_entries(f, test::read_file(f), s, s.size() + per_archive);
  m.zip = s.size() - m.gzip;
  for (const auto& f : find_files("/usr/share", {".png"}, png_files)) png_idat(f, test::read_file(f), s);
  m.png = s.size() - m.gzip - m.zip;
  return m;
}

}  // namespace vorl::trevane::corpus
