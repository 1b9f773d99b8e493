#include "vorl-store/src/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "test_hooks.h"

namespace vorl_store {

namespace {

// Closes a descriptor when the scope ends.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

IoStatus write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    p += w;
    n -= size_t(w);
  }
  return vorl::OK;
}

}  // namespace

void step(Step s) {
  if (vorl_store::StepHook h = vorl::test_hooks::STORE_STEP.load()) h(s);
}

bool valid_utf8(std::span<const uint8_t> s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const uint8_t d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    static constexpr uint32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::span<const uint8_t> s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    // The continuation count and the range of the first continuation byte,
    // which rules out overlong forms, surrogates and values past U+10FFFF.
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    size_t len = 1;
    while (len <= need && i + len < n) {
      const uint8_t d = s[i + len];
      if (d < lo || d > hi) break;
      lo = 0x80, hi = 0xBF;
      ++len;
    }
    if (need > 0 && len == need + 1)
      out.append(reinterpret_cast<const char*>(s.data() + i), len);
    else
      out += "\xEF\xBF\xBD";
    i += len;
  }
  return out;
}

IoError os_error(int err) {
  std::string m = std::strerror(err);
  m += " (os error " + std::to_string(err) + ")";
  if (err == ENOENT) return IoError::not_found(std::move(m));
  if (err == EINVAL) return IoError::invalid_input(std::move(m));
  return IoError::other(std::move(m));
}

IoResult<Bytes> read_file(const std::string& path, uint64_t most) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return os_error(errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return os_error(errno);
  const IoError longer = IoError::invalid_data("store: file longer than its line allows");
  if (uint64_t(st.st_size) > most) return longer;
  Bytes out;
  // The size is a hint only: the file is read to its end whatever it says.
  try {
    out.reserve(size_t(st.st_size));
  } catch (const std::exception&) {
    return IoError::other("out of memory");
  }
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    if (r == 0) break;
    if (uint64_t(r) > most - out.size()) return longer;
    out.insert(out.end(), buf, buf + r);
  }
  return out;
}

IoStatus sync_dir(const std::string& dir) {
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return os_error(errno);
  if (::fsync(d.fd) != 0) return os_error(errno);
  return vorl::OK;
}

IoStatus rename_durably(const std::string& dir, const std::string& from, const std::string& to) {
  step(Step::Rename);
  if (::rename(from.c_str(), to.c_str()) != 0) return os_error(errno);
  return sync_dir(dir);
}

IoStatus replace_file(const std::string& dir, const std::string& name, std::span<const uint8_t> data) {
  const std::string tmp = dir + "/." + name + ".tmp";
  step(Step::Write);
  auto written = [&]() -> IoStatus {
    Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (f.fd < 0) return os_error(errno);
    auto w = write_all(f.fd, data.data(), data.size());
    if (!w.ok()) return w.error();
    if (::fsync(f.fd) != 0) return os_error(errno);
    return vorl::OK;
  }();
  // A part-written file would hold on to the space whose lack (a full disk)
  // is the usual cause of the failure.
  if (!written.ok()) {
    ::unlink(tmp.c_str());
    return written;
  }
  auto renamed = rename_durably(dir, tmp, dir + "/" + name);
  if (!renamed.ok()) {
    // The rename may have taken place before the directory sync failed:
    // then the temporary name is gone and this does nothing.
    ::unlink(tmp.c_str());
  }
  return renamed;
}

IoStatus append_index_text(const std::string& dir, const std::string& text) {
  step(Step::Append);
  const std::string path = dir + "/index";
  Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  bool created = false;
  if (f.fd < 0 && errno == ENOENT) {
    f.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    created = true;
  }
  if (f.fd < 0) return os_error(errno);
  // A write that fails part way (a full disk, a file size limit) would leave
  // the start of a line behind, and the next append would join onto it and
  // make the index unreadable: cut the file back to where this append began.
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return os_error(errno);
  auto w = write_all(f.fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!w.ok()) {
    (void)!::ftruncate(f.fd, st.st_size);
    return w.error();
  }
  if (::fsync(f.fd) != 0) {
    const int err = errno;
    (void)!::ftruncate(f.fd, st.st_size);
    return os_error(err);
  }
  // A new file's name must reach the disk too.
  if (created) return sync_dir(dir);
  return vorl::OK;
}

}  // namespace vorl_store
