// The store's C exports. Each is a boundary: a store error becomes a result
// code and its message is dropped; anything thrown past the store (an
// allocation failure, a broken invariant) ends the process rather than
// unwinding into a C caller.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "error.h"
#include "lib/gate.h"
#include "lib/handout.h"
#include "vorl-store/src/capi.h"
#include "vorl-store/src/local_backend.h"
#if VORL_S3
#include "vorl-store/src/s3/s3_backend.h"
#endif
#include "vorl-store/src/store.h"
#include "vorl.h"

namespace {

// Runs the body of an export; an exception that escapes it is an internal
// fault.
template <typename F>
auto store_boundary(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    vorl::fatal("object store: internal fault");
  }
}

std::string store_text(const char* s) {
  return vorl_store::lossy_utf8({reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s)});
}

}  // namespace

extern "C" {

vorl_store_t* vorl_store_open_impl(const char* dir, const char* s3_url) {
  if (!dir) return nullptr;
  return store_boundary([&]() -> vorl_store_t* {
    // The directory is used as the bytes given: replacing its invalid
    // sequences would open or create another directory.
    const std::string path(dir);
    std::unique_ptr<vorl_store::Backend> backend;
    if (s3_url) {
#if VORL_S3
      auto s3 = vorl_store::s3::S3Backend::create(store_text(s3_url));
      if (!s3.ok()) return nullptr;
      backend = std::move(*s3);
#else
      // Built without the S3 backend: a bucket is a store this build cannot open.
      return nullptr;
#endif
    } else {
      const std::string objects = path + "/objects";
      std::error_code ec;
      std::filesystem::create_directories(objects, ec);
      if (ec) return nullptr;
      backend = std::make_unique<vorl_store::LocalBackend>(objects);
    }
    auto s = vorl_store::Store::open_with(path, std::move(backend));
    if (!s.ok()) return nullptr;
    return new vorl_store_t{std::move(*s)};
  });
}

void vorl_store_close_impl(vorl_store_t* h) {
  if (!h) return;
  // Releasing the store flushes (the result is dropped) and joins the writer.
  store_boundary([&] { delete h; });
}

int64_t vorl_store_put_impl(vorl_store_t* h, const char* name, const uint8_t* data, size_t len) {
  if (!h || !name || (!data && len > 0)) return -1;
  return store_boundary([&]() -> int64_t {
    vorl_store::Bytes bytes(data, data + len);
    auto id = h->store->put_bytes(store_text(name), std::move(bytes));
    return id.ok() ? int64_t(*id) : -1;
  });
}

int32_t vorl_store_get_impl(vorl_store_t* h, uint32_t id, uint8_t** out, size_t* out_len) {
  if (!h || !out || !out_len) return -1;
  return store_boundary([&]() -> int32_t {
    auto bytes = h->store->get(id);
    if (!bytes.ok()) return -2;
    vorl::hand_out(*bytes, out, out_len);
    return 0;
  });
}

int64_t vorl_store_id_of_impl(vorl_store_t* h, const char* name) {
  if (!h || !name) return -1;
  return store_boundary([&]() -> int64_t {
    auto id = h->store->id_of(store_text(name));
    return id ? int64_t(*id) : -1;
  });
}

int32_t vorl_store_delete_impl(vorl_store_t* h, uint32_t id) {
  if (!h) return -1;
  return store_boundary([&]() -> int32_t { return h->store->del(id).ok() ? 0 : -2; });
}

int32_t vorl_store_flush_impl(vorl_store_t* h) {
  if (!h) return -1;
  return store_boundary([&]() -> int32_t { return h->store->flush().ok() ? 0 : -2; });
}

int32_t vorl_store_rebase_impl(vorl_store_t* h, uint32_t id) {
  if (!h) return -1;
  return store_boundary([&]() -> int32_t { return h->store->rebase(id).ok() ? 0 : -2; });
}

int64_t vorl_store_compact_impl(vorl_store_t* h) {
  if (!h) return -1;
  return store_boundary([&]() -> int64_t {
    auto freed = h->store->compact();
    return freed.ok() ? int64_t(*freed) : -1;
  });
}

int64_t vorl_store_count_impl(vorl_store_t* h) {
  if (!h) return -1;
  return int64_t(h->store->entries.size());
}

int32_t vorl_store_set_level_impl(vorl_store_t* h, int level) {
  if (!h || level < 3 || level > 5) return -1;
  h->store->level = uint8_t(level - 3);
  return 0;
}

int32_t vorl_store_stats_impl(vorl_store_t* h, uint64_t* bytes, uint64_t* stored) {
  if (!h || !bytes || !stored) return -1;
  return store_boundary([&]() -> int32_t {
    const auto [b, s] = h->store->stats();
    *bytes = b;
    *stored = s;
    return 0;
  });
}

int64_t vorl_store_verify_impl(vorl_store_t* h) {
  if (!h) return -1;
  return store_boundary([&]() -> int64_t { return int64_t(h->store->verify().second.size()); });
}

}  // extern "C"
