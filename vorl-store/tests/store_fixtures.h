// Helpers of the object store tests: crafted store directories (index text,
// object files, table files) and backends that count or fail their calls.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "lib/inner.h"
#include "util/testutil.h"
#include "vorl-store/src/local_backend.h"
#include "vorl-store/src/store.h"
#include "vorl.h"

namespace vorl::test {

inline void store_write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), std::streamsize(text.size()));
}

inline std::string store_read_text(const std::string& path) {
  Bytes b = read_file(path);
  return std::string(b.begin(), b.end());
}

inline uint64_t store_file_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t(0);
}

// A local backend on "{dir}/objects" that counts reads and writes and can
// fail its n-th write (1-based; 0 never) or hold every write while `hold` is
// set.
class StoreTestBackend final : public vorl_store::Backend {
 public:
  explicit StoreTestBackend(const std::string& dir) : local_(dir + "/objects") { mkdir((dir + "/objects").c_str(), 0777); }

  vorl::IoResult<vorl_store::Bytes> read(const std::string& key) override {
    reads.fetch_add(1);
    return local_.read(key);
  }
  vorl_store::IoStatus write(const std::string& key, std::span<const uint8_t> bytes) override {
    const int n = writes.fetch_add(1) + 1;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (n == fail_at) return vorl::IoError::other("test backend: write " + std::to_string(n) + " refused");
    return local_.write(key, bytes);
  }
  vorl_store::IoStatus remove(const std::string& key) override { return local_.remove(key); }
  bool exists(const std::string& key) override { return local_.exists(key); }
  std::optional<uint64_t> len(const std::string& key) override { return local_.len(key); }
  vorl::IoResult<std::vector<std::pair<std::string, uint64_t>>> list() override { return local_.list(); }

  std::atomic<int> reads{0};
  std::atomic<int> writes{0};
  int fail_at = 0;
  std::atomic<bool> hold{false};

 private:
  vorl_store::LocalBackend local_;
};

// Opens the store in dir on a StoreTestBackend; `backend` points at it.
inline std::unique_ptr<vorl_store::Store> store_open_counted(const std::string& dir, StoreTestBackend** backend) {
  auto b = std::make_unique<StoreTestBackend>(dir);
  if (backend) *backend = b.get();
  auto s = vorl_store::Store::open_with(dir, std::move(b));
  EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message);
  return s.ok() ? std::move(*s) : nullptr;
}

// The error text of a failed result, or "ok".
template <typename R>
std::string store_message(const R& r) {
  return r.ok() ? std::string("ok") : r.error().message;
}

// An entry line as the store writes it.
inline std::string store_line(uint32_t id, std::optional<uint32_t> base, uint64_t length, uint64_t stored,
                              const std::string& name, std::optional<std::pair<uint32_t, uint32_t>> pack = {},
                              std::optional<uint32_t> head = {}) {
  vorl_store::Entry e;
  e.id = id;
  e.base = base;
  e.depth = 0;
  e.length = length;
  e.stored = stored;
  e.pack = pack;
  e.head = head ? *head : (base ? *base : id);
  e.name = name;
  return vorl_store::line(e);
}

// Object id of an open store read through the C interface; nothing when the
// read fails.
inline std::optional<Bytes> store_get(vorl_store_t* s, int64_t id) {
  uint8_t* out = nullptr;
  size_t len = 0;
  if (vorl_store_get(s, uint32_t(id), &out, &len) != 0) return std::nullopt;
  Bytes b(out, out + len);
  vorl_free(out, len);
  return b;
}

}  // namespace vorl::test
