// The store's C exports. Each is a boundary: a store error becomes a result
// code, and its message, naming the object, is kept for
// vorl_store_last_error; anything thrown past the store (an allocation
// failure, a thread the system would not start) becomes the same result code
// with its own message. Nothing unwinds into a C caller.
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <system_error>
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

// The message of the last store call on this thread that failed.
thread_local std::string LAST_ERROR;

template <typename R>
R failed(R code, std::string message) {
  try {
    LAST_ERROR = std::move(message);
  } catch (...) {
    LAST_ERROR.clear();
  }
  return code;
}

std::string about(const char* what, uint32_t id) { return std::string(what) + " " + std::to_string(id) + ": "; }

// Runs the body of an export; an exception that escapes it is the call's
// failure, `code`.
template <typename R, typename F>
R store_boundary(R code, const std::string& context, F&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return failed(code, context + "out of memory");
  } catch (const std::length_error&) {
    return failed(code, context + "out of memory");
  } catch (const std::exception& e) {
    return failed(code, context + e.what());
  } catch (...) {
    return failed(code, context + "unknown failure");
  }
}

std::string store_text(const char* s) {
  return vorl_store::lossy_utf8({reinterpret_cast<const uint8_t*>(s), std::char_traits<char>::length(s)});
}

}  // namespace

extern "C" {

vorl_store_t* vorl_store_open_impl(const char* dir, const char* s3_url) {
  if (!dir) return failed<vorl_store_t*>(nullptr, "open: no directory");
  return store_boundary<vorl_store_t*>(nullptr, "open: ", [&]() -> vorl_store_t* {
    // The directory is used as the bytes given: replacing its invalid
    // sequences would open or create another directory.
    const std::string path(dir);
    std::unique_ptr<vorl_store::Backend> backend;
    if (s3_url) {
#if VORL_S3
      auto s3 = vorl_store::s3::S3Backend::create(store_text(s3_url));
      if (!s3.ok()) return failed<vorl_store_t*>(nullptr, "open: " + s3.error().message);
      backend = std::move(*s3);
#else
      // Built without the S3 backend: a bucket is a store this build cannot open.
      return failed<vorl_store_t*>(nullptr, "open: built without S3");
#endif
    } else {
      const std::string objects = path + "/objects";
      std::error_code ec;
      std::filesystem::create_directories(objects, ec);
      if (ec) return failed<vorl_store_t*>(nullptr, "open: " + ec.message());
      backend = std::make_unique<vorl_store::LocalBackend>(objects);
    }
    auto s = vorl_store::Store::open_with(path, std::move(backend));
    if (!s.ok()) return failed<vorl_store_t*>(nullptr, "open: " + s.error().message);
    return new vorl_store_t{std::move(*s)};
  });
}

void vorl_store_close_impl(vorl_store_t* h) {
  if (!h) return;
  // Releasing the store flushes (the result is dropped) and joins the writer.
  store_boundary(0, "close: ", [&] {
    delete h;
    return 0;
  });
}

int64_t vorl_store_put_impl(vorl_store_t* h, const char* name, const uint8_t* data, size_t len) {
  if (!h || !name || (!data && len > 0)) return -1;
  return store_boundary<int64_t>(-1, "put: ", [&]() -> int64_t {
    vorl_store::Bytes bytes(data, data + len);
    auto id = h->store->put_bytes(store_text(name), std::move(bytes));
    return id.ok() ? int64_t(*id) : failed<int64_t>(-1, "put: " + id.error().message);
  });
}

int32_t vorl_store_get_impl(vorl_store_t* h, uint32_t id, uint8_t** out, size_t* out_len) {
  if (!h || !out || !out_len) return -1;
  const std::string context = about("object", id);
  return store_boundary<int32_t>(-2, context, [&]() -> int32_t {
    auto bytes = h->store->get(id);
    if (!bytes.ok()) return failed<int32_t>(-2, context + bytes.error().message);
    if (!vorl::try_hand_out(*bytes, out, out_len)) return failed<int32_t>(-2, context + "out of memory");
    return 0;
  });
}

int64_t vorl_store_id_of_impl(vorl_store_t* h, const char* name) {
  if (!h || !name) return -1;
  return store_boundary<int64_t>(-1, "id_of: ", [&]() -> int64_t {
    auto id = h->store->id_of(store_text(name));
    return id ? int64_t(*id) : -1;
  });
}

int32_t vorl_store_delete_impl(vorl_store_t* h, uint32_t id) {
  if (!h) return -1;
  const std::string context = about("delete of object", id);
  return store_boundary<int32_t>(-2, context, [&]() -> int32_t {
    auto r = h->store->del(id);
    return r.ok() ? 0 : failed<int32_t>(-2, context + r.error().message);
  });
}

int32_t vorl_store_flush_impl(vorl_store_t* h) {
  if (!h) return -1;
  return store_boundary<int32_t>(-2, "flush: ", [&]() -> int32_t {
    auto r = h->store->flush();
    return r.ok() ? 0 : failed<int32_t>(-2, "flush: " + r.error().message);
  });
}

int32_t vorl_store_rebase_impl(vorl_store_t* h, uint32_t id) {
  if (!h) return -1;
  const std::string context = about("rebase of object", id);
  return store_boundary<int32_t>(-2, context, [&]() -> int32_t {
    auto r = h->store->rebase(id);
    return r.ok() ? 0 : failed<int32_t>(-2, context + r.error().message);
  });
}

int64_t vorl_store_compact_impl(vorl_store_t* h) {
  if (!h) return -1;
  return store_boundary<int64_t>(-1, "compact: ", [&]() -> int64_t {
    auto freed = h->store->compact();
    return freed.ok() ? int64_t(*freed) : failed<int64_t>(-1, "compact: " + freed.error().message);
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
  return store_boundary<int32_t>(-1, "stats: ", [&]() -> int32_t {
    const auto [b, s] = h->store->stats();
    *bytes = b;
    *stored = s;
    return 0;
  });
}

int64_t vorl_store_verify_impl(vorl_store_t* h) {
  if (!h) return -1;
  return store_boundary<int64_t>(-2, "verify: ", [&]() -> int64_t {
    vorl_store::Store::Failures unchecked;
    const auto [read, failures] = h->store->verify(&unchecked);
    if (!unchecked.empty()) {
      return failed<int64_t>(-2, about("verify: object", unchecked.front().first) + unchecked.front().second);
    }
    if (!failures.empty()) (void)failed<int64_t>(0, about("verify: object", failures.front().first) + failures.front().second);
    return int64_t(failures.size());
  });
}

const char* vorl_store_last_error_impl(void) { return LAST_ERROR.c_str(); }

}  // extern "C"
