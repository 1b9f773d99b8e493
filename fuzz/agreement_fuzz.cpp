// One input, every entry point that reads it: the length query, the
// allocating restore, the caller-buffer restores (sequential and parallel)
// with the room the query names, with more, and with less, and a pack's
// objects one by one. They must tell one story:
//   - when any restore succeeds, every restore given enough room succeeds
//     with the same bytes, the query gave that length, and one given less
//     room reports -1;
//   - when the query gives -1, every restore refuses;
//   - a pack's objects, taken one by one, are the joined restore cut at
//     the counted lengths.
// Each call is held to its cost: a query to what reading headers and
// recipes costs, a restore to its input, its output and its room.
#include <cstring>
#include <vector>

#include "fuzz_common.h"
#include "vorl.h"

using vorl::fuzz::check;
using vorl::fuzz::within_cost;
using vorl::fuzz::within_restore_cost;

namespace {

// The largest room the target hands a caller-buffer restore: the fuzzer's
// own memory limit is 2 GiB.
constexpr uint64_t MOST_ROOM = uint64_t(64) << 20;

// The output a restore that fails may have decoded before failing: what
// the query says, but never more than the densest form codes (about 8,700
// bytes of zeros per input byte at max, a little more with forged headers).
uint64_t justified(int64_t declared, size_t n) {
  if (declared < 0) return 0;
  return std::min<uint64_t>(uint64_t(declared), uint64_t(n) << 15);
}

struct Restored {
  bool ok = false;
  std::vector<uint8_t> bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  const int64_t declared =
      within_cost(size, "vorl_decompressed_len", [&] { return vorl_decompressed_len(data, size); });

  if (vorl::fuzz::cold_too_slow(in, declared)) return 0;

  // The allocating restore.
  Restored whole;
  {
    uint8_t* out = nullptr;
    size_t out_len = 0;
    const int32_t r = within_restore_cost(in, justified(declared, size), "vorl_decompress2", [&] {
      return vorl_decompress2(data, size, &out, &out_len);
    });
    if (r == 0) {
      whole.ok = true;
      whole.bytes.assign(out, out + out_len);
      vorl_free(out, out_len);
    } else {
      check(r == -2, "vorl_decompress2 gave a code other than -2 on its failure");
      check(out == nullptr && out_len == 0, "a failed call handed out a buffer");
    }
  }

  // The caller-buffer restores with a given room; what they wrote, or their
  // code.
  struct IntoResult {
    int64_t code;
    std::vector<uint8_t> bytes;
  };
  auto into = [&](bool parallel, uint64_t room) {
    std::vector<uint8_t> dst(room + 1, 0xA5);
    const char* what = parallel ? "vorl_decompress_parallel" : "vorl_decompress";
    const int64_t code = within_restore_cost(in, room, what, [&] {
      return parallel ? vorl_decompress_parallel(data, size, dst.data(), room)
                      : vorl_decompress(data, size, dst.data(), room);
    });
    check(dst[room] == 0xA5, "a caller-buffer restore wrote past its room");
    IntoResult r{code, {}};
    if (code >= 0) {
      check(uint64_t(code) <= room, "a caller-buffer restore reported more bytes than its room");
      r.bytes.assign(dst.begin(), dst.begin() + code);
    } else {
      check(code == -1 || code == -2, "a caller-buffer restore gave a code other than -1 or -2");
    }
    return r;
  };

  // A successful restore of any form fixes the story; the restores are tried
  // in turn so that one that succeeds alone is caught too.
  std::vector<IntoResult> calls;
  if (whole.ok) {
    const uint64_t n = whole.bytes.size();
    check(declared == int64_t(n), "the query differs from the restored length");
    if (n <= MOST_ROOM) {
      for (bool parallel : {false, true}) {
        for (uint64_t room : {n, n + 4096}) {
          IntoResult r = into(parallel, room);
          check(r.code == int64_t(n), "a caller-buffer restore with enough room failed where the allocating one restored");
          check(r.bytes == whole.bytes, "a caller-buffer restore differs from the allocating one");
        }
        if (n > 0) check(into(parallel, n - 1).code == -1, "a room one byte short was not reported as too small");
      }
    } else {
      for (bool parallel : {false, true})
        check(into(parallel, 1 << 20).code == -1, "a room far too small was not reported as too small");
    }
  } else {
    // No allocating restore: no caller-buffer restore may succeed either,
    // with the room the query names (when it names one) or with a fixed one.
    std::vector<uint64_t> rooms = {uint64_t(1) << 16};
    if (declared >= 0 && uint64_t(declared) <= MOST_ROOM) rooms.push_back(uint64_t(declared) + 64);
    for (bool parallel : {false, true})
      for (uint64_t room : rooms) {
        const IntoResult r = into(parallel, room);
        check(r.code < 0, declared < 0 ? "a caller-buffer restore succeeded where the query gave -1"
                                       : "a caller-buffer restore succeeded where the allocating one failed");
      }
  }

  // A pack's objects one by one.
  const int64_t count = within_cost(size, "vorl_pack_len", [&] { return vorl_pack_len(data, size); });
  if (count >= 0) {
    check(size >= 10 && std::memcmp(data, "VORLPACK", 8) == 0, "vorl_pack_len counted what is no pack");
    // A counted pack restores whole, or every object refuses.
    std::vector<size_t> indexes;
    if (count <= 64) {
      for (int64_t i = 0; i <= count; ++i) indexes.push_back(size_t(i));
    } else {
      indexes = {0, 1, size_t(count / 2), size_t(count - 1), size_t(count)};
    }
    size_t at = 0;
    for (size_t i : indexes) {
      uint8_t* obj = nullptr;
      size_t obj_len = 0;
      const int32_t u = within_restore_cost(in, justified(declared, size), "vorl_unpack_object", [&] {
        return vorl_unpack_object(data, size, i, &obj, &obj_len);
      });
      if (i == size_t(count)) {
        check(u != 0, "an object past the count was unpacked");
      } else if (u == 0) {
        check(whole.ok, "an object unpacked from a pack that does not restore whole");
        if (count <= 64) {
          check(at + obj_len <= whole.bytes.size() && (obj_len == 0 || std::memcmp(whole.bytes.data() + at, obj, obj_len) == 0),
                "an object differs from its stretch of the joined restore");
          at += obj_len;
        }
      } else {
        check(!whole.ok, "an object refused from a pack that restores whole");
      }
      if (u == 0) vorl_free(obj, obj_len);
    }
    if (whole.ok && count <= 64) check(at == whole.bytes.size(), "the objects do not add up to the joined restore");
  } else if (whole.ok && size >= 10 && std::memcmp(data, "VORLPACK", 8) == 0) {
    vorl::fuzz::fail("a pack restores whole but vorl_pack_len refuses it");
  }
  return 0;
}
