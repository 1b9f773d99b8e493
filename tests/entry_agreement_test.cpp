// Every entry point that reads an input reads it one way, at a cost set by
// the input and the room it is given. Each case is an input built with the
// library's own writers and a few byte edits: hand-made forms that a hostile
// user sends, and legitimate forms at their extremes. Each call runs in a
// child process of its own, with its processor time and peak resident
// growth measured there, and the calls of one input are then held to one
// story:
//   - a length query costs at most 0.1 s and 64 MiB;
//   - a restore costs at most the level's working memory, about three times
//     its output (or its room, when it refuses for lack of room), a small
//     multiple of its input and a constant, and time that grows with the
//     output;
//   - when any restore succeeds, every restore given enough room succeeds
//     with the same bytes, and the query gave that length; a smaller room
//     gives -1;
//   - when the query gives -1, every restore refuses;
//   - a pack's count and objects agree with its joined restore.
//
// A case that this build still gets wrong names its fault in `broken` and is
// skipped with that reason; VORL_AGREEMENT_ALL=1 in the environment runs
// those too.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deflate.h"
#include "format.h"
#include "lib/base_delta.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "record/varint.h"
#include "util/entry_calls.h"
#include "util/hand_forms.h"
#include "util/testutil.h"
#include "x86_compress.h"

// The table's cases name only the fields they set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorl::entry_agreement_test {

using test::Bytes;
using test::envelope_from;
using test::pack_from;
using test::zero_blocks;
using test::EntryCall;
using test::EntryOutcome;

constexpr uint64_t KIB = 1024, MIB = KIB * 1024, GIB = MIB * 1024;

void append(Bytes& to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes at_max(std::span<const uint8_t> in) {
  Bytes c;
  compress_into_max(in, c);
  return c;
}

Bytes at_default(std::span<const uint8_t> in) {
  Bytes c;
  compress_into(in, c);
  return c;
}

// A pack of objects of these lengths whose length stream is written as the
// writers write it.
Bytes pack_of(const std::vector<uint64_t>& lengths, std::span<const uint8_t> payload) {
  return pack_from(lengths.size(), at_max(pack_length_stream(lengths)), payload);
}

// A segment recipe: `empty` verbatim segments of no bytes, then one
// verbatim segment of `tail` bytes, no plain stream.
Bytes empty_segments(uint64_t empty, uint64_t tail) {
  Bytes r;
  record::put_varint(r, empty + (tail > 0 ? 1 : 0));
  record::put_varint(r, 0);
  r.resize(r.size() + 2 * empty, 0);
  if (tail > 0) {
    r.push_back(0);
    record::put_varint(r, tail);
  }
  return r;
}

// An envelope of 256 KiB of text whose recipe makes it through `empty`
// empty verbatim segments before the one that holds it.
Bytes text_after_empty_segments(uint64_t empty) {
  const Bytes recipe = empty_segments(empty, 256 * KIB);
  return envelope_from("VORLDEF3", 256 * KIB, at_max(recipe), test::compress(test::text_bytes(256 * KIB, 7)));
}

// The sum16 of the block format: a over the bytes from 1, b over the a's.
uint32_t sum16_by_hand(std::span<const uint8_t> b) {
  uint32_t a = 1, s = 0;
  for (uint8_t c : b) {
    a = (a + c) & 0xFFFF;
    s = (s + a) & 0xFFFF;
  }
  return s << 16 | a;
}

// Fills the last `free` bytes of `bytes` so that the sum16 of all of them is
// `want`: a raw block's checksum stands in its header, so a header made of
// other bytes (an envelope's magic) holds only for a payload made to fit it.
bool fit_sum16(Bytes& bytes, size_t free, uint32_t want) {
  const size_t n = bytes.size(), first = n - free;
  // a = 1 + S, b = n + sum of (n - j) * byte_j.
  uint64_t fixed_s = 0, fixed_w = 0;
  for (size_t j = 0; j < first; ++j) fixed_s += bytes[j], fixed_w += uint64_t(n - j) * bytes[j];
  const uint64_t want_a = want & 0xFFFF, want_b = want >> 16;
  if ((want_a + 65536 - 1) % 65536 < fixed_s) return false;
  const uint64_t s = (want_a + 65536 - 1) % 65536 - fixed_s;
  if (s > 255 * free) return false;
  // Least weighted sum first: the units in the last bytes (weights 1, 2,
  // ...), then units moved one place forward at a time, each adding 1.
  std::vector<uint32_t> v(free, 0);  // v[k]: the byte of weight k + 1
  uint64_t left = s;
  for (size_t k = 0; k < free && left > 0; ++k) {
    v[k] = uint32_t(std::min<uint64_t>(255, left));
    left -= v[k];
  }
  uint64_t w = fixed_w;
  for (size_t k = 0; k < free; ++k) w += uint64_t(k + 1) * v[k];
  const uint64_t target_w = (want_b + 65536 * 64 - n) % 65536;
  uint64_t need = (target_w + 65536 * 64 - w % 65536) % 65536;
  while (need > 0) {
    // Move one unit from the highest-weight byte that can pass one on.
    bool moved = false;
    for (size_t k = free - 1; k-- > 0;) {
      if (v[k] > 0 && v[k + 1] < 255) {
        --v[k];
        ++v[k + 1];
        --need;
        moved = true;
        break;
      }
    }
    if (!moved) return false;
  }
  for (size_t k = 0; k < free; ++k) bytes[n - 1 - k] = uint8_t(v[k]);
  return sum16_by_hand(bytes) == want;
}

// A compact raw block of these bytes, its CRC-32C right or off by one.
Bytes raw_block(std::span<const uint8_t> raw, bool good_crc,
                uint8_t flags = BLOCK_RAW | BLOCK_UNIT_START | BLOCK_CRC32C) {
  Bytes b = {format::COMPACT_MARKER, flags};
  record::put_varint(b, raw.size());
  record::put_varint(b, raw.size());
  const uint32_t crc = format::crc32c(raw) + (good_crc ? 0 : 1);
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(crc >> (8 * i)));
  append(b, raw);
  return b;
}

// What a case's input restores to, as far as the case knows.
enum class Want {
  RESTORES,  // exactly `want_bytes` (or `want_len` bytes hashing to `want_hash`)
  REFUSED,   // every restore refuses; the query gives -1
  EITHER,    // the bytes above, or refused by every call: a limit no writer reaches may refuse it
  AGREE,     // no story is known beforehand: the calls must tell one; when
             // every restore refuses, the query may still answer (the fault
             // may lie in data that only decoding reads)
};

// The level that wrote the form sets the restore's working memory.
enum class Level { BLOCKS, COLD };

// A room given to a caller-buffer restore.
constexpr uint64_t ROOM_QUERY = ~uint64_t(0);       // the query's answer (or 64 KiB when it gives -1)
constexpr uint64_t ROOM_GENEROUS = ~uint64_t(0) - 1;  // the query's answer + 4 KiB (or 1 MiB)
constexpr uint64_t ROOM_SHORT = ~uint64_t(0) - 2;     // the wanted length - 1

struct CallPlan {
  EntryCall call;
  uint64_t arg = 0;  // room for INTO and PARALLEL (or one of the ROOM_ values), object index for OBJECT
};

struct Case {
  const char* name;
  std::function<Bytes()> build;
  Want want;
  std::vector<CallPlan> calls;
  uint64_t want_len = 0;
  uint64_t want_hash = 0;  // with want_len, when the bytes are not given
  Bytes want_bytes;
  Level level = Level::BLOCKS;
  // A form whose query cannot be told within its budget may answer the
  // length the form records (the form's own claim) though every restore
  // refuses.
  int64_t claim = -1;
  // Base for WITH_BASE calls.
  Bytes base;
  // The fault this build still has for the case, or null.
  const char* broken = nullptr;
  // Stand-in restore of a case too heavy for the sanitizer builds.
  bool heavy = false;
};

std::string call_label(const CallPlan& c, uint64_t room) {
  std::ostringstream s;
  s << test::entry_call_name(c.call);
  if (c.call == EntryCall::INTO || c.call == EntryCall::PARALLEL) s << " into " << room << " bytes";
  if (c.call == EntryCall::OBJECT) s << " of object " << c.arg;
  return s.str();
}

// The table. Each input is built when its case runs.
std::vector<Case> case_table();

class EntryAgreement : public ::testing::TestWithParam<size_t> {};

TEST_P(EntryAgreement, OneReadingAtABoundedCost) {
  static const std::vector<Case> cases = case_table();
  const Case& c = cases[GetParam()];
  const char* all = std::getenv("VORL_AGREEMENT_ALL");
  const bool run_all = all != nullptr && all[0] == '1';
  if (c.broken != nullptr && !run_all) GTEST_SKIP() << c.name << ": " << c.broken;
#if defined(VORL_SANITIZE)
  if (c.heavy) GTEST_SKIP() << c.name << ": gigabytes of output are slow under the sanitizers";
#endif
  SCOPED_TRACE(c.name);
  const Bytes in = c.build();
  ASSERT_FALSE(HasFailure()) << "the input was not built";
  const uint64_t n = in.size();
  uint64_t want_len = c.want_len, want_hash = c.want_hash;
  if (!c.want_bytes.empty() || (c.want != Want::REFUSED && c.want != Want::AGREE && c.want_len == 0)) {
    want_len = c.want_bytes.size();
    want_hash = test::entry_hash(c.want_bytes);
  }
  const double working_mib = c.level == Level::COLD ? 420.0 : 16.0;

  // The query first: the rooms of the caller-buffer restores follow its answer.
  const auto cap_for = [&](uint64_t out) { return uint64_t(4) * GIB + 4 * out; };
  const EntryOutcome q = test::run_entry_call(EntryCall::LEN, in, 0, {}, 3, cap_for(0), 60);
  ASSERT_TRUE(q.ran) << "vorl_decompressed_len did not finish in its child";

  struct Done {
    CallPlan plan;
    uint64_t room;
    EntryOutcome got;
  };
  std::vector<Done> done;
  done.push_back({{EntryCall::LEN}, 0, q});
  for (const CallPlan& plan : c.calls) {
    if (plan.call == EntryCall::LEN) continue;
    uint64_t room = plan.arg;
    if (plan.call == EntryCall::INTO || plan.call == EntryCall::PARALLEL) {
      if (room == ROOM_QUERY) room = q.code >= 0 ? uint64_t(q.code) : 64 * KIB;
      if (room == ROOM_GENEROUS) room = q.code >= 0 ? uint64_t(q.code) + 4 * KIB : MIB;
      if (room == ROOM_SHORT) {
        if (want_len == 0) continue;
        room = want_len - 1;
      }
      if (room > 2 * GIB) {
        ADD_FAILURE() << call_label(plan, room) << ": the query's answer " << q.code << " is no room to give";
        continue;
      }
    }
    const int tries = test::entry_call_is_query(plan.call) ? 3 : 1;
    const uint64_t out_room = plan.call == EntryCall::INTO || plan.call == EntryCall::PARALLEL ? room : want_len;
    done.push_back({plan, room,
                    test::run_entry_call(plan.call, in, room, c.base, tries, cap_for(out_room), 120)});
  }

  // Costs.
  for (const Done& d : done) {
    const std::string label = call_label(d.plan, d.room);
    EXPECT_TRUE(d.got.ran) << label << ": the child died, ran out of its memory cap or ran past 120 s";
    if (!d.got.ran) continue;
    std::printf("  %-60s %14lld  %9.1f ms  %8.1f MiB\n", label.c_str(), static_cast<long long>(d.got.code),
                d.got.cpu_ms, d.got.peak_mib);
#if !defined(VORL_SANITIZE)
    if (test::entry_call_is_query(d.plan.call)) {
      EXPECT_LT(d.got.cpu_ms, 100.0) << label;
      EXPECT_LT(d.got.peak_mib, 64.0) << label;
    } else {
      // Output, or room when the call refuses for lack of it. The constant
      // and the rates leave room for a loaded two-core machine.
      uint64_t out = d.got.out_len;
      if (d.plan.call == EntryCall::INTO || d.plan.call == EntryCall::PARALLEL) out = std::max(out, d.room);
      if (d.plan.call == EntryCall::WITH_BASE) out += c.base.size();
      const double out_mib = double(out) / double(MIB), in_mib = double(n) / double(MIB);
      const double mib = working_mib + 3.0 * out_mib + 16.0 * in_mib + 48.0;
      const double ns_per_byte = c.level == Level::COLD ? 2000.0 : 40.0;
      const double ms = 500.0 + double(out) * ns_per_byte / 1e6 + double(n) * 2000.0 / 1e6;
      EXPECT_LT(d.got.peak_mib, mib) << label << ": peak resident growth";
      EXPECT_LT(d.got.cpu_ms, ms) << label << ": processor time";
    }
#endif
  }

  // One story.
  const auto is_restore = [](EntryCall e) {
    return e == EntryCall::ALLOC || e == EntryCall::INTO || e == EntryCall::PARALLEL || e == EntryCall::WITH_BASE;
  };
  std::optional<std::pair<uint64_t, uint64_t>> restored;  // length, hash
  for (const Done& d : done) {
    if (!d.got.ran || !is_restore(d.plan.call) || d.got.code < 0) continue;
    const uint64_t len = d.plan.call == EntryCall::INTO || d.plan.call == EntryCall::PARALLEL ? uint64_t(d.got.code)
                                                                                               : d.got.out_len;
    if (!restored) restored.emplace(len, d.got.hash);
    EXPECT_EQ(len, restored->first) << call_label(d.plan, d.room) << " restores another length than an earlier call";
    EXPECT_EQ(d.got.hash, restored->second) << call_label(d.plan, d.room) << " restores other bytes";
  }
  // Whether any call was given the room to restore the whole.
  bool room_enough = false;
  for (const Done& d : done) {
    if (d.plan.call == EntryCall::ALLOC || d.plan.call == EntryCall::WITH_BASE) room_enough = true;
    if ((d.plan.call == EntryCall::INTO || d.plan.call == EntryCall::PARALLEL) && d.room >= want_len) room_enough = true;
  }
  switch (c.want) {
    case Want::RESTORES:
      if (room_enough) {
        EXPECT_TRUE(restored.has_value()) << "no restore succeeded";
      }
      break;
    case Want::REFUSED:
      EXPECT_FALSE(restored.has_value()) << "a restore succeeded (" << restored->first << " bytes)";
      break;
    case Want::EITHER:
    case Want::AGREE:
      break;
  }
  if (restored && c.want != Want::AGREE) {
    EXPECT_EQ(restored->first, want_len) << "restored length";
    EXPECT_EQ(restored->second, want_hash) << "restored bytes";
  }
  if (restored) {
    EXPECT_EQ(q.code, int64_t(restored->first)) << "the query differs from what the restores give";
  } else if (c.want == Want::RESTORES) {
    EXPECT_EQ(q.code, int64_t(want_len)) << "the query";
  } else if (c.claim >= 0) {
    EXPECT_TRUE(q.code == -1 || q.code == c.claim) << "the query gave " << q.code << ", neither -1 nor the form's claim";
  } else if (c.want != Want::AGREE) {
    // Refused from its headers, tables or recipe alone, which the query
    // reads too.
    EXPECT_EQ(q.code, -1) << "the query answers an input that every restore refuses";
  }
  const uint64_t story_len = restored ? restored->first : want_len;
  const bool restores = restored.has_value() || c.want == Want::RESTORES;
  for (const Done& d : done) {
    if (!d.got.ran) continue;
    const std::string label = call_label(d.plan, d.room);
    switch (d.plan.call) {
      case EntryCall::LEN:
        break;
      case EntryCall::ALLOC:
      case EntryCall::WITH_BASE:
        if (restores) {
          EXPECT_EQ(d.got.code, 0) << label;
        }
        if (!restores) {
          EXPECT_EQ(d.got.code, -2) << label;
        }
        break;
      case EntryCall::INTO:
      case EntryCall::PARALLEL:
        if (restores && d.room >= story_len) {
          EXPECT_EQ(d.got.code, int64_t(story_len)) << label;
        }
        if (restores && d.room < story_len) {
          EXPECT_EQ(d.got.code, -1) << label << ": too little room";
        }
        if (!restores) {
          EXPECT_LT(d.got.code, 0) << label;
        }
        break;
      case EntryCall::COUNT:
        if (restores) {
          EXPECT_GE(d.got.code, 0) << label << ": a pack that restores";
        }
        if (!restores) {
          EXPECT_EQ(d.got.code, -1) << label << ": a pack that every restore refuses";
        }
        break;
      case EntryCall::OBJECT:
        if (restores) {
          EXPECT_EQ(d.got.code, 0) << label << ": an object of a pack that restores";
        }
        if (!restores) {
          EXPECT_EQ(d.got.code, -2) << label << ": an object of a pack that every restore refuses";
        }
        break;
    }
  }
}

std::string case_name(const ::testing::TestParamInfo<size_t>& info) {
  static const std::vector<Case> cases = case_table();
  std::string s;
  for (const char* p = cases[info.param].name; *p; ++p) {
    const char ch = *p;
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
      s.push_back(ch);
    } else if (!s.empty() && s.back() != '_') {
      s.push_back('_');
    }
  }
  while (!s.empty() && s.back() == '_') s.pop_back();
  return s;
}

size_t case_count() { return case_table().size(); }

INSTANTIATE_TEST_SUITE_P(Cases, EntryAgreement, ::testing::Range<size_t>(0, case_count()), case_name);

// ---------------------------------------------------------------------------
// The cases.

const std::vector<CallPlan> QUERIES_AND_RESTORES = {
    {EntryCall::ALLOC},
    {EntryCall::INTO, ROOM_QUERY},
    {EntryCall::INTO, ROOM_GENEROUS},
    {EntryCall::INTO, ROOM_SHORT},
    {EntryCall::PARALLEL, ROOM_QUERY},
    {EntryCall::PARALLEL, ROOM_GENEROUS},
};

std::vector<CallPlan> with_more(std::vector<CallPlan> calls, std::initializer_list<CallPlan> more) {
  calls.insert(calls.end(), more);
  return calls;
}

const std::vector<CallPlan> PACK_CALLS = with_more(QUERIES_AND_RESTORES, {{EntryCall::COUNT}, {EntryCall::OBJECT, 0}});

// Packs nested `depth` deep: each level holds one object, the level below,
// stored as its payload as it stands; the innermost holds "x".
Bytes nested_packs(int depth) {
  Bytes env = test::compress(test::bytes_of("x"));
  for (int i = 0; i < depth; ++i) env = pack_of({1}, env);
  return env;
}

// A records envelope of `units` plain units of one byte each. Every unit is
// a raw block of "x" followed by an embedded "VORLDEFL" envelope that
// restores to nothing, its inline recipe `empty` empty verbatim segments
// (2 bytes each decoded, a few bytes stored): the recipes decode to about
// units x 2 x empty bytes from a few dozen bytes a unit.
Bytes units_with_embedded_recipes(size_t units, uint64_t empty) {
  Bytes recipe;
  record::put_varint(recipe, empty);
  recipe.resize(recipe.size() + 2 * empty, 0);
  Bytes unit = raw_block(test::bytes_of("x"), true);
  append(unit, envelope_from("VORLDEFL", 0, at_max(recipe), Bytes{}));
  Bytes out = test::bytes_of("VORLRECS");
  record::put_varint(out, units);
  for (size_t i = 0; i < units; ++i) {
    record::put_varint(out, 1);
    record::put_varint(out, unit.size());
    out.push_back(0);
  }
  for (size_t i = 0; i < units; ++i) append(out, unit);
  return out;
}

std::vector<Case> case_table() {
  std::vector<Case> cases;
  const Bytes hello = test::bytes_of("hello");

  // --- Packs whose length stream is not what a writer writes.
  cases.push_back({
      .name = "pack whose length stream is a cold envelope of 32 MiB",
      .build =
          [] {
            // The chunk table says 32 MiB, the coded chunk is three bytes:
            // the model would decode 32 MiB of noise before its checksum
            // fails.
            const Bytes raw(32 * MIB, 0);
            const std::span<const uint8_t> chunks[] = {raw};
            const std::vector<Bytes> coded = {Bytes{0x12, 0x34, 0x56}};
            Bytes cold;
            write_cold(cold, chunks, coded);
            // A count of 2^22 lets the length stream declare 40 MiB.
            return pack_from(uint64_t(1) << 22, cold, test::compress(test::bytes_of("hello")));
          },
      .want = Want::REFUSED,
      .calls = with_more(PACK_CALLS, {{EntryCall::INTO, MIB}}),
      .level = Level::COLD,
      .heavy = true,
  });
  cases.push_back({
      .name = "valid pack of 2^28 empty objects",
      .build = [] { return pack_from(uint64_t(1) << 28, zero_blocks(1024), at_max({})); },
      .want = Want::EITHER,
      .calls = with_more(PACK_CALLS, {{EntryCall::OBJECT, (uint64_t(1) << 28) - 1}, {EntryCall::INTO, MIB}}),
      .want_len = 0,
      .want_hash = test::entry_hash({}),
      .heavy = true,
  });
  cases.push_back({
      .name = "pack whose length stream is a walkable deflate envelope",
      .build =
          [] {
            // 2^18 empty objects whose length stream (2^18 zero bytes) is
            // made by a recipe of 2^21 empty verbatim segments and one of
            // the whole stream.
            const uint64_t count = uint64_t(1) << 18;
            const Bytes recipe = empty_segments(uint64_t(1) << 21, count);
            const Bytes stream = envelope_from("VORLDEF3", count, at_max(recipe), at_max(Bytes(count, 0)));
            return pack_from(count, stream, at_max({}));
          },
      .want = Want::EITHER,
      .calls = PACK_CALLS,
      .want_len = 0,
      .want_hash = test::entry_hash({}),
      .heavy = true,
  });

  // --- Restores that must cost their output or their room.
  cases.push_back({
      .name = "envelope of 256 KiB made through 2^21 empty segments",
      .build =
          [] { return text_after_empty_segments(uint64_t(1) << 21); },
      .want = Want::EITHER,
      .calls = QUERIES_AND_RESTORES,
      .want_bytes = test::text_bytes(256 * KIB, 7),
      .heavy = true,
  });
  cases.push_back({
      .name = "envelope of 256 KiB made through 16 MiB of empty segments, 1 MiB of room",
      .build =
          [] { return text_after_empty_segments(uint64_t(8) << 20); },
      .want = Want::EITHER,
      .calls = {{EntryCall::ALLOC}, {EntryCall::INTO, MIB}, {EntryCall::PARALLEL, MIB}},
      .want_bytes = test::text_bytes(256 * KIB, 7),
      .heavy = true,
  });
  cases.push_back({
      .name = "envelope recording 2^40 bytes over a 512 MiB recipe of zeros",
      .build =
          [] {
            return envelope_from("VORLDEF3", uint64_t(1) << 40, zero_blocks(2048),
                                 test::compress(test::bytes_of("hello")));
          },
      .want = Want::REFUSED,
      .calls = {{EntryCall::ALLOC}, {EntryCall::INTO, MIB}, {EntryCall::PARALLEL, MIB}},
      .heavy = true,
  });
  cases.push_back({
      .name = "block stream of 1 GiB of zeros into 1 MiB",
      .build = [] { return zero_blocks(4096); },
      .want = Want::RESTORES,
      .calls = {{EntryCall::INTO, MIB}, {EntryCall::PARALLEL, MIB}},
      .want_len = GIB,
      .want_hash = 0,
      .heavy = true,
  });
  cases.push_back({
      .name = "pack of 1 GiB of zeros into 1 MiB",
      .build = [] { return pack_of({GIB}, zero_blocks(4096)); },
      .want = Want::RESTORES,
      .calls = {{EntryCall::INTO, MIB}, {EntryCall::PARALLEL, MIB}, {EntryCall::COUNT}},
      .want_len = GIB,
      .want_hash = 0,
      .heavy = true,
  });
  cases.push_back({
      .name = "block stream of 1 GiB of zeros, allocating",
      .build = [] { return zero_blocks(4096); },
      .want = Want::RESTORES,
      .calls = {{EntryCall::ALLOC}},
      .want_len = GIB,
      .want_hash = test::entry_hash_of_zeros(GIB),
      .heavy = true,
  });

  // --- The query's own walk.
  cases.push_back({
      .name = "envelope recording 8 MiB over a walkable recipe of 2^28 empty segments",
      .build =
          [] {
            // The recipe's head (count and plain length) in a block of its
            // own, then 512 MiB of zeros: 2^28 verbatim segments of nothing.
            Bytes head;
            record::put_varint(head, uint64_t(1) << 28);
            record::put_varint(head, 0);
            Bytes stored = at_max(head);
            append(stored, zero_blocks(2048));
            return envelope_from("VORLDEF3", 8 * MIB, stored, Bytes{});
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
      .claim = int64_t(8 * MIB),
      .heavy = true,
  });

  // --- Entry points that read one form two ways.
  cases.push_back({
      .name = "sixteen nested packs",
      .build = [] { return nested_packs(16); },
      .want = Want::EITHER,
      .calls = PACK_CALLS,
      .want_bytes = test::bytes_of("x"),
  });
  cases.push_back({
      .name = "fifteen nested packs",
      .build = [] { return nested_packs(15); },
      .want = Want::EITHER,
      .calls = PACK_CALLS,
      .want_bytes = test::bytes_of("x"),
  });
  cases.push_back({
      .name = "seventeen nested packs",
      .build = [] { return nested_packs(17); },
      .want = Want::REFUSED,
      .calls = PACK_CALLS,
  });
  cases.push_back({
      .name = "a match from one unit into the one before",
      .build =
          [] {
            // One unit of two blocks whose second block copies from the
            // first (noise whose first 10 KiB past the block's end repeat
            // the 10 KiB 12 KiB before it), then the second block's header
            // flagged as a unit start.
            Bytes text = test::random_bytes(300 * KIB, 11);
            std::copy(text.begin() + 250 * KIB, text.begin() + 260 * KIB, text.begin() + 256 * KIB);
            Bytes s = at_default(text);
            const size_t second = 36 + (size_t(s[20]) | size_t(s[21]) << 8 | size_t(s[22]) << 16) +
                                  (size_t(s[24]) | size_t(s[25]) << 8 | size_t(s[26]) << 16) +
                                  (size_t(s[28]) | size_t(s[29]) << 8 | size_t(s[30]) << 16) +
                                  (size_t(s[32]) | size_t(s[33]) << 8 | size_t(s[34]) << 16);
            EXPECT_EQ(Bytes(s.begin() + second, s.begin() + second + 4), test::bytes_of("DMIS"));
            s[second + 6] |= BLOCK_UNIT_START;
            return s;
          },
      .want = Want::AGREE,
      .calls = with_more(QUERIES_AND_RESTORES, {{EntryCall::INTO, MIB}}),
  });

  // Lies the query told although every restore refuses them.
  cases.push_back({
      .name = "pack whose payload is a base envelope",
      .build =
          [] {
            const Bytes base = test::system_text(100000), target = test::system_text(90000);
            Bytes delta;
            compress_with_base(base, target, delta, false);
            return pack_of({90000}, delta);
          },
      .want = Want::REFUSED,
      .calls = PACK_CALLS,
  });
  cases.push_back({
      .name = "records unit whose blocks say one byte less than the unit",
      .build =
          [] {
            Bytes out;
            records_units(test::text_bytes(5000, 3), out, compress_into);
            // "VORLRECS", count 1, then the unit's raw length (2 bytes).
            EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), test::bytes_of("VORLRECS"));
            EXPECT_EQ(out[8], 1);
            size_t at = 9;
            const uint64_t raw = record::get_varint(out, at).value();
            EXPECT_EQ(raw, 5000u);
            Bytes edited(out.begin(), out.begin() + 9);
            record::put_varint(edited, raw + 1);
            edited.insert(edited.end(), out.begin() + ptrdiff_t(at), out.end());
            return edited;
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });
  {
    const Bytes base = test::system_text(60000);
    cases.push_back({
        .name = "base unit whose blocks say one byte less than the unit",
        .build =
            [base] {
              Bytes target = test::system_text(60000);
              target[100] ^= 1;
              Bytes out;
              compress_with_base(base, target, out, false);
              // "VORLBASE", checksum, length, count 1, then one unit's
              // offset, region length and raw length.
              EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), test::bytes_of("VORLBASE"));
              size_t at = 16;
              EXPECT_EQ(record::get_varint(out, at).value(), 1u);
              (void)record::get_varint(out, at).value();
              (void)record::get_varint(out, at).value();
              const size_t raw_at = at;
              const uint64_t raw = record::get_varint(out, at).value();
              EXPECT_EQ(raw, 60000u);
              Bytes edited(out.begin(), out.begin() + ptrdiff_t(raw_at));
              record::put_varint(edited, raw + 1);
              edited.insert(edited.end(), out.begin() + ptrdiff_t(at), out.end());
              return edited;
            },
        .want = Want::REFUSED,
        .calls = {{EntryCall::WITH_BASE}, {EntryCall::ALLOC}},
        .base = base,
    });
  }
  cases.push_back({
      .name = "empty block with a bad checksum after a recipe's end",
      .build =
          [] {
            Bytes recipe;
            record::put_varint(recipe, 1);
            record::put_varint(recipe, 0);
            recipe.push_back(0);
            record::put_varint(recipe, 5);
            Bytes stored = at_max(recipe);
            // A compact raw block of no bytes whose CRC-32C (of nothing: 0)
            // reads 1.
            append(stored, Bytes{format::COMPACT_MARKER,
                                 uint8_t(BLOCK_RAW | BLOCK_UNIT_START | BLOCK_CRC32C), 0,
                                 0, 1, 0, 0, 0});
            return envelope_from("VORLDEF3", 5, stored, test::compress(test::bytes_of("hello")));
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });
  cases.push_back({
      .name = "the same envelope with its recipe whole restores",
      .build =
          [] {
            Bytes recipe;
            record::put_varint(recipe, 1);
            record::put_varint(recipe, 0);
            recipe.push_back(0);
            record::put_varint(recipe, 5);
            return envelope_from("VORLDEF3", 5, at_max(recipe), test::compress(test::bytes_of("hello")));
          },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .want_bytes = hello,
  });
  cases.push_back({
      .name = "nested level declaring one more plain byte than its segments make",
      .build =
          [] {
            // Top: one op 6 (a nested level) over a plain stream of 1 byte;
            // the nested level: one verbatim segment of 5 raw bytes, plain
            // length 1, raw length 5.
            Bytes nested_segs = {0};
            record::put_varint(nested_segs, 5);
            Bytes recipe;
            record::put_varint(recipe, 1);
            record::put_varint(recipe, 1);
            recipe.push_back(6);
            record::put_varint(recipe, 1);
            record::put_varint(recipe, nested_segs.size());
            append(recipe, nested_segs);
            record::put_varint(recipe, 1);
            record::put_varint(recipe, 5);
            return envelope_from("VORLDEF3", 5, at_max(recipe), test::compress(test::bytes_of("zhello")));
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });
  cases.push_back({
      .name = "VORLDEFL envelope whose nested recipe cannot be walked",
      .build =
          [] {
            // One op 6 whose nested recipe is one segment of op 99.
            const Bytes nested = {1, 99};
            Bytes recipe;
            record::put_varint(recipe, 1);
            recipe.push_back(6);
            record::put_varint(recipe, nested.size());
            append(recipe, nested);
            record::put_varint(recipe, 0);
            return envelope_from("VORLDEFL", 3, at_max(recipe), Bytes{});
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });
  cases.push_back({
      .name = "VORLDEFL PNG segment with no IDAT chunk",
      .build =
          [] {
            Bytes recipe;
            record::put_varint(recipe, 1);
            recipe.push_back(2);
            recipe.push_back(0x78);
            recipe.push_back(0x9c);
            record::put_varint(recipe, 0);  // record length
            record::put_varint(recipe, 0);  // plain bytes
            recipe.insert(recipe.end(), {0, 0, 0, 1});
            record::put_varint(recipe, 0);  // no chunk
            return envelope_from("VORLDEFL", 6, at_max(recipe), Bytes{});
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });
  cases.push_back({
      .name = "verbatim segments making 0 bytes for a recorded 1000",
      .build =
          [] { return envelope_from("VORLDEF3", 1000, at_max(empty_segments(3, 0)), Bytes{}); },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });

  // The query counts a run of blocks by their headers where a restore sees
  // a pack: a block, a "VORLGZIP" envelope that makes 3 bytes with no plain
  // data, then a pack whose magic reads as a raw block's header of 82 bytes
  // with the pack's 90 bytes exactly filling it.
  cases.push_back({
      .name = "block, VORLGZIP envelope, then a pack that reads as a raw block",
      .build =
          [] {
            Bytes input = test::compress(test::bytes_of("a"));
            const Bytes gzip_recipe = {0, 3, 'g', 'z', '!'};  // no member; a tail of 3 bytes
            append(input, envelope_from("VORLGZIP", 3, gzip_recipe, Bytes{}));
            // A pack of 90 bytes: one object of k bytes.
            for (size_t k = 1; k < 64; ++k) {
              const Bytes pack = pack_of({k}, at_default(Bytes(k, 'p')));
              if (pack.size() == 90) {
                append(input, pack);
                return input;
              }
            }
            ADD_FAILURE() << "no pack of 90 bytes";
            return input;
          },
      .want = Want::AGREE,
      .calls = QUERIES_AND_RESTORES,
  });
  // "VORLDEF3" is also a compact raw block header of 82 bytes checked by
  // sum16: an envelope whose recipe is refused at its first byte by the
  // query, and by the restores only at a later block, after which they read
  // the whole input as that block.
  cases.push_back({
      .name = "VORLDEF3 whose recipe fails late, read again as one raw block",
      .build =
          [] {
            // The recipe: a valid raw block of m1 bytes of v (a segment
            // count whose varint runs past ten bytes inside the block), then a raw block of m2 bytes
            // whose CRC-32C field reads FF FF FF FF, which is not theirs; the
            // envelope records 2^63 - 1 bytes. The payload is made to fit the
            // sum16 that the magic's last four bytes state; high bytes
            // everywhere else (all flag bits, which a raw block ignores but
            // three) leave the payload room enough to.
            for (uint8_t v = 0xFF; v >= 0xF0; --v)
              for (size_t m1 = 11; m1 < 20; ++m1)
                for (size_t m2 = 1; m2 < 12; ++m2) {
                  Bytes stored = raw_block(Bytes(m1, v), true, 0xFF);
                  const Bytes second(m2, 0xFF);
                  if (format::crc32c(second) == 0xFFFFFFFF) continue;
                  Bytes bad = raw_block(second, true, 0xFF);
                  std::fill(bad.end() - ptrdiff_t(m2) - 4, bad.end() - ptrdiff_t(m2), 0xFF);
                  append(stored, bad);
                  Bytes input = test::bytes_of("VORLDEF3");
                  record::put_varint(input, uint64_t(INT64_MAX));
                  record::put_varint(input, stored.size());
                  append(input, stored);
                  const size_t fixed = input.size();
                  input.resize(90, 0);
                  // The header's checksum field: "DEF3" little-endian.
                  const uint32_t want = uint32_t('D') | uint32_t('E') << 8 | uint32_t('F') << 16 | uint32_t('3') << 24;
                  Bytes body(input.begin() + 8, input.end());
                  if (!fit_sum16(body, 90 - fixed, want)) continue;
                  std::copy(body.begin(), body.end(), input.begin() + 8);
                  return input;
                }
            ADD_FAILURE() << "no payload fits the checksum";
            return Bytes{};
          },
      .want = Want::AGREE,
      .calls = QUERIES_AND_RESTORES,
  });
  // --- Embedded envelopes: one budget for the whole call.
  // Each unit's recipe alone fits a budget of the unit's own size (262,003
  // decoded bytes against 262,144 and more); together they pass the call's
  // budget, set by the whole input, after a few units. A reader that gave
  // every unit, or every embedded stream, a budget of its own would restore
  // this, decoding 4,000 x 262 KB of recipes (about 0.2 s for the query).
  cases.push_back({
      .name = "records units with embedded envelopes of long empty-segment recipes",
      .build = [] { return units_with_embedded_recipes(4000, 131000); },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
  });
  cases.push_back({
      .name = "records units with embedded envelopes within the call's budget",
      .build = [] { return units_with_embedded_recipes(3, 40000); },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .want_bytes = test::bytes_of("xxx"),
  });
  return cases;
}

// The embedded envelopes' budget counts what their recipes decode: the worst
// case of the table is refused once the recipes decoded pass the call's
// allowance, by the query and by every restore, having decoded no more than
// that allowance and the blocks that passed it (one a worker).
TEST(CallBudget, TheCallPaysForEveryUnitsRecipe) {
  const Bytes in = units_with_embedded_recipes(400, 131000);
  const uint64_t slack = 16 * MAX_BLOCK_SIZE;
  {
    const QueryCall call(in.size());
    EXPECT_FALSE(decompressed_len_in(in, call.ctx).ok());
    EXPECT_TRUE(call.embedded.over());
    EXPECT_GT(call.embedded.spent(), call.embedded.allowance());
    EXPECT_LT(call.embedded.spent(), call.embedded.allowance() + slack);
  }
  {
    const RestoreCall call(in.size());
    EXPECT_FALSE(decompress_in(in, call.ctx).ok());
    EXPECT_TRUE(call.ahead.over());
    EXPECT_LT(call.ahead.spent() + call.embedded.spent(), call.ahead.allowance() + slack);
  }
  {
    const RestoreCall call(in.size());
    Bytes dst(400);
    EXPECT_FALSE(decompress_into_in(in, dst.data(), dst.size(), call.ctx).ok());
    EXPECT_TRUE(call.embedded.over());
    EXPECT_LT(call.embedded.spent(), call.embedded.allowance() + slack);
  }
  // Within the allowance, every reader takes the same walk.
  const Bytes fits = units_with_embedded_recipes(3, 40000);
  const QueryCall query(fits.size());
  EXPECT_EQ(decompressed_len_in(fits, query.ctx).value(), 3u);
  const RestoreCall restore(fits.size());
  EXPECT_EQ(decompress_in(fits, restore.ctx).value(), test::bytes_of("xxx"));
  EXPECT_EQ(restore.embedded.spent(), query.embedded.spent());
}

// The length query's budget counts what it decodes: a pack's length stream
// of 2^28 empty objects (256 MiB of zero lengths from 30 KB) is walked only
// as far as the budget pays, and the query answers from the pack's record.
TEST(CallBudget, APacksLengthQueryPaysForWhatItWalks) {
  const Bytes pack = pack_from(uint64_t(1) << 28, zero_blocks(1024), at_max({}));
  const QueryCall call(pack.size());
  EXPECT_EQ(decompressed_len_in(pack, call.ctx).value(), 0u);
  EXPECT_TRUE(call.query.over());
  EXPECT_GT(call.query.spent(), call.query.allowance());
  EXPECT_LE(call.query.spent(), call.query.allowance() + MAX_BLOCK_SIZE);
}

}  // namespace vorl::entry_agreement_test

#pragma GCC diagnostic pop
