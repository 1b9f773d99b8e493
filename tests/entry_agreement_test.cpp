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
#include <snappy-c.h>
#include <zstd.h>

#include <cstdlib>
#include <deque>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/recipe.h"
#include "deflate/recipe_ops.h"
#include "format.h"
#include "jpg/pack.h"
#include "huffman.h"
#include "lib/base_delta.h"
#include "lib/cold.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "lib/pack.h"
#include "lib/records.h"
#include "parquet/model.h"
#include "record/columns.h"
#include "record/image.h"
#include "record/varint.h"
#include "util/entry_calls.h"
#include "util/hand_forms.h"
#include "util/testutil.h"
#include "v7_format.h"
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

// Segment op bytes, as stored.
constexpr uint8_t OP_DEFLATE_BYTE = 1, OP_NESTED_BYTE = 6, OP_CHUNKED_BYTE = 7, OP_REFLATE_BYTE = 9,
                  OP_SNAPPY_BYTE = 13, OP_ZSTD_BYTE = 15, OP_PLANES_BYTE = 18, OP_PLANES_XOR_BASE_BYTE = 19;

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
  // Plain data that the form's re-created streams are made from, within
  // what their writers decode: a restore may hold it twice (as its units
  // restore it, then joined) beside its output.
  uint64_t plain = 0;
  // Fills in, when the case runs, what costs too much to make with the
  // table (which every run of the tests builds): the wanted bytes, the
  // claim, the base.
  std::function<void(Case&)> late;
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
  Case c = cases[GetParam()];  // a copy, which `late` completes
  const char* all = std::getenv("VORL_AGREEMENT_ALL");
  const bool run_all = all != nullptr && all[0] == '1';
  if (c.broken != nullptr && !run_all) GTEST_SKIP() << c.name << ": " << c.broken;
#if defined(VORL_SANITIZE)
  if (c.heavy) GTEST_SKIP() << c.name << ": gigabytes of output are slow under the sanitizers";
#endif
  SCOPED_TRACE(c.name);
  const Bytes in = c.build();
  if (c.late) c.late(c);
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
      const double mib = working_mib + 3.0 * out_mib + 16.0 * in_mib + 48.0 + 2.0 * double(c.plain) / double(MIB);
      const double ns_per_byte = c.level == Level::COLD ? 2000.0 : 40.0;
      const double ms = 500.0 + double(out + c.plain) * ns_per_byte / 1e6 + double(n) * 2000.0 / 1e6;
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

// A case name made when the table is built, kept for the process.
const char* kept_name(std::string name) {
  static std::deque<std::string> names;
  return names.emplace_back(std::move(name)).c_str();
}

// A segment recipe of one segment over `plain` bytes of plain stream: the
// op and the fields before the plain length, the plain length, then the
// fields after it.
Bytes one_segment(std::initializer_list<uint8_t> head, uint64_t plain, std::initializer_list<uint8_t> tail = {}) {
  Bytes r;
  record::put_varint(r, 1);
  record::put_varint(r, plain);
  r.insert(r.end(), head);
  record::put_varint(r, plain);
  r.insert(r.end(), tail);
  return r;
}

// `count` segments of one op over `each` plain bytes apiece.
Bytes segments_over(uint64_t count, std::initializer_list<uint8_t> head, uint64_t each) {
  Bytes r;
  record::put_varint(r, count);
  record::put_varint(r, count * each);
  for (uint64_t i = 0; i < count; ++i) {
    r.insert(r.end(), head);
    record::put_varint(r, each);
  }
  return r;
}

// The length of the frame that libzstd at level 1 makes of n zeros, fed as
// a file of known length is (its length pledged), without holding them.
uint64_t zstd_frame_of_zeros(uint64_t n) {
  ZSTD_CCtx* z = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(z, ZSTD_c_compressionLevel, 1);
  ZSTD_CCtx_setPledgedSrcSize(z, n);
  const Bytes zeros(MIB, 0);
  Bytes out(ZSTD_CStreamOutSize());
  uint64_t made = 0;
  for (uint64_t fed = 0;;) {
    const uint64_t step = std::min<uint64_t>(MIB, n - fed);
    fed += step;
    const ZSTD_EndDirective end = fed == n ? ZSTD_e_end : ZSTD_e_continue;
    ZSTD_inBuffer in{zeros.data(), size_t(step), 0};
    size_t rest = 0;
    do {
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      rest = ZSTD_compressStream2(z, &o, &in, end);
      made += o.pos;
    } while (in.pos < in.size || (end == ZSTD_e_end && rest != 0));
    if (end == ZSTD_e_end) break;
  }
  ZSTD_freeCCtx(z);
  return made;
}

// A "VORLDEF3" envelope of `recorded` bytes over a recipe whose plain data
// is `count` x 256 KiB of zeros and raw bytes after them.
Bytes over_zeros(uint64_t recorded, std::span<const uint8_t> recipe, size_t count, std::span<const uint8_t> raw = {}) {
  Bytes payload = zero_blocks(count);
  if (!raw.empty()) append(payload, test::compress(Bytes(raw.begin(), raw.end())));
  return envelope_from("VORLDEF3", recorded, at_max(recipe), payload);
}

// --- Records, Parquet, tensors and base deltas: helpers.

// A records envelope of `count` record-image units, each the image of
// `pairs` times "a 1\nb 2" on lines of their own (a dictionary and an
// integer column) whose integer stream carries `tail` zero bytes that
// nothing reads, and `extra` more streams of `extra_len` zero bytes each
// after the columns' own.
Bytes records_of_padded_images(size_t count, size_t pairs, size_t tail, size_t extra, size_t extra_len) {
  Bytes ids, ints;
  for (size_t i = 0; i < pairs; ++i) {
    ids.insert(ids.end(), {0, 1});
    record::put_varint(ints, i == 0 ? 2 : 1);  // zigzag deltas: +1 (from 0) or -1, then +1
    record::put_varint(ints, 2);
  }
  ints.resize(ints.size() + tail, 0);
  std::vector<Bytes> streams = {Bytes(2 * pairs, 0), Bytes{}, test::bytes_of("a\nb\n"), ids, ints};
  for (size_t i = 0; i < extra; ++i) streams.push_back(Bytes(extra_len, 0));
  const Bytes types = {record::COL_DICT, record::COL_INTEGER};
  const Bytes payload = at_max(record::write_image(1, ' ', 2, 2 * pairs, false, types, streams));
  Bytes env = test::bytes_of("VORLRECS");
  record::put_varint(env, count);
  for (size_t i = 0; i < count; ++i) {
    record::put_varint(env, 8 * pairs - 1);
    record::put_varint(env, payload.size());
    env.push_back(1);
  }
  for (size_t i = 0; i < count; ++i) append(env, payload);
  return env;
}

Bytes repeated_text(const char* piece, size_t times) {
  Bytes out;
  out.reserve(std::strlen(piece) * times);
  for (size_t i = 0; i < times; ++i) append(out, test::bytes_of(piece));
  return out;
}

// What those units restore to.
Bytes pairs_text(size_t count, size_t pairs) {
  Bytes out;
  for (size_t u = 0; u < count; ++u) {
    for (size_t i = 0; i < pairs; ++i) append(out, test::bytes_of(i + 1 < pairs ? "a 1\nb 2\n" : "a 1\nb 2"));
  }
  return out;
}

// A "VORLDEF3" envelope of one segment (op, its field byte and the lengths
// that follow it) over `plain` and `raw`, recording what the segment makes.
struct OneSegment {
  Bytes envelope;
  Bytes made;
};
OneSegment one_segment(deflate::Op op, uint8_t field, std::initializer_list<uint64_t> lengths,
                       std::span<const uint8_t> plain, std::span<const uint8_t> raw) {
  deflate::Seg seg;
  seg.op = op;
  seg.field = field;
  seg.raw = raw;
  seg.plain = plain;
  const std::optional<deflate::Produced> made = deflate::produce(seg);
  EXPECT_TRUE(made.has_value()) << "the segment makes nothing";
  OneSegment out;
  if (made) out.made.assign(made->bytes().begin(), made->bytes().end());
  Bytes recipe;
  record::put_varint(recipe, 1);
  record::put_varint(recipe, plain.size());
  recipe.push_back(uint8_t(op));
  recipe.push_back(field);
  for (uint64_t n : lengths) record::put_varint(recipe, n);
  Bytes data(plain.begin(), plain.end());
  append(data, raw);
  out.envelope = envelope_from("VORLDEF3", out.made.size(), at_max(recipe), at_max(data));
  return out;
}

// A Parquet data page of n dictionary indices of bit width 1 (runs of 2^16
// zeros and ones) in its page model (kind 5, planes of one byte), rebuilt
// as a snappy block.
const OneSegment& index_page(uint64_t n) {
  static std::map<uint64_t, OneSegment> made;
  if (auto it = made.find(n); it != made.end()) return it->second;
  Bytes header = {5};
  record::put_varint(header, 0);  // no level prefix
  record::put_varint(header, n);
  header.push_back(1);  // planes of one byte
  header.push_back(1);  // bit width 1
  Bytes body(n);
  for (uint64_t i = 0; i < n; ++i) body[i] = uint8_t(i >> 16 & 1);
  return made[n] = one_segment(deflate::OP_PAGE_SNAPPY, 0, {header.size(), body.size()}, body, header);
}

// `count` Parquet index pages of 2^26 indices of bit width 1 (the most an
// index model holds; runs of 2^16 zeros and ones, as index_page), for the
// few KB the pages make. The plain data is one max block of the bodies'
// pattern repeated, so that the form is small to make: 64 MiB of body a
// page, which a writer charges to its opening.
Bytes index_pages_at_most(size_t count) {
  const uint64_t n = parquet::MAX_INDEX_VALUES;
  Bytes header = {5};
  record::put_varint(header, 0);
  record::put_varint(header, n);
  header.push_back(1);
  header.push_back(1);
  Bytes block(MAX_BLOCK_SIZE);
  for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i >> 16 & 1);
  Bytes made;
  {
    Bytes body(n);
    for (uint64_t i = 0; i < n; ++i) body[i] = block[i % block.size()];
    deflate::Seg seg;
    seg.op = deflate::OP_PAGE_SNAPPY;
    seg.raw = header;
    seg.plain = body;
    const std::optional<deflate::Produced> page = deflate::produce(seg);
    EXPECT_TRUE(page.has_value()) << "the page model makes nothing";
    if (page) made.assign(page->bytes().begin(), page->bytes().end());
  }
  Bytes recipe, raw;
  record::put_varint(recipe, count);
  record::put_varint(recipe, count * n);
  for (size_t i = 0; i < count; ++i) {
    recipe.push_back(uint8_t(deflate::OP_PAGE_SNAPPY));
    recipe.push_back(0);
    record::put_varint(recipe, header.size());
    record::put_varint(recipe, n);
    append(raw, header);
  }
  Bytes one;
  compress_into_max(block, one);
  Bytes payload;
  for (uint64_t i = 0; i < count * n / MAX_BLOCK_SIZE; ++i) append(payload, one);
  append(payload, test::compress(raw));
  return envelope_from("VORLDEF3", count * made.size(), at_max(recipe), payload);
}

// Tensor bytes of `elements` elements of `width` bytes, element e byte i
// being i, held as byte planes.
const OneSegment& wide_planes(uint8_t width, uint64_t elements) {
  static std::map<std::pair<uint8_t, uint64_t>, OneSegment> made;
  if (auto it = made.find({width, elements}); it != made.end()) return it->second;
  Bytes planes(width * elements);
  for (size_t i = 0; i < width; ++i) std::fill_n(planes.begin() + ptrdiff_t(i * elements), elements, uint8_t(i));
  return made[{width, elements}] = one_segment(deflate::OP_PLANES, width, {planes.size()}, planes, {});
}

// 6 MiB of text, a gzip -6 file of it and one of the text edited at a byte:
// made once, when a case first asks.
struct DeltaFiles {
  Bytes text, gzip_base, gzip_target;
};
const DeltaFiles& delta_files() {
  static const DeltaFiles files = [] {
    DeltaFiles f;
    f.text = test::system_text(6 * MIB);
    f.gzip_base = test::run_filter("gzip -c -n -6", f.text);
    Bytes newer = f.text;
    newer[newer.size() / 2] ^= 1;
    f.gzip_target = test::run_filter("gzip -c -n -6", newer);
    return f;
  }();
  return files;
}

// A delta (a "VORLDEF3" container delta) of `target` against `base`, with
// `edit` applied to the base envelope inside it (which begins at `at`).
Bytes container_delta(const Bytes& base, const Bytes& target, void (*edit)(Bytes& delta, size_t at)) {
  Bytes d;
  compress_with_base(base, target, d, false);
  const std::optional<deflate::Envelope> e = deflate::parse_any(d);
  EXPECT_TRUE(e.has_value());
  if (e) edit(d, e->rest);
  return d;
}

// The first unit of the base envelope at `at` recording one byte less than
// its blocks (a length no other field gives away).
void shorten_first_unit(Bytes& d, size_t at) {
  size_t pos = at + 16;
  (void)record::get_varint(d, pos);  // count
  (void)record::get_varint(d, pos);  // region offset
  (void)record::get_varint(d, pos);  // region length
  const size_t raw_at = pos;
  const uint64_t raw = record::get_varint(d, pos).value();
  Bytes edited(d.begin(), d.begin() + ptrdiff_t(raw_at));
  record::put_varint(edited, raw - 1);
  edited.insert(edited.end(), d.begin() + ptrdiff_t(pos), d.end());
  d = edited;
}

// A flat grey picture of 8192 x 8192 (cjpeg -optimize: two bits a block,
// 256 KiB), whose coefficient stores take 128 MiB whole.
Bytes flat_jpeg() {
  const size_t side = 8192;
  const std::string head = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  Bytes pgm(head.begin(), head.end());
  pgm.resize(pgm.size() + side * side, 0x80);
  return test::run_filter("cjpeg -grayscale -optimize", pgm);
}

// Its envelope as the writers before the packer's store limit made it; the
// form is checked to restore the picture.
Bytes flat_jpeg_envelope() {
  const Bytes file = flat_jpeg();
  auto payload = jpg::pack(file, inner_codec(), SIZE_MAX);
  if (!payload || jpg::unpack(*payload, file.size()) != file) {
    ADD_FAILURE() << "the flat picture does not pack";
    return Bytes{};
  }
  Bytes e = test::bytes_of("VORLJPEG");
  record::put_varint(e, file.size());
  append(e, *payload);
  return e;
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
  Bytes unit = test::compact_raw_block(test::bytes_of("x"));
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
                  Bytes stored = test::compact_raw_block(Bytes(m1, v), 0xFF);
                  const Bytes second(m2, 0xFF);
                  if (format::crc32c(second) == 0xFFFFFFFF) continue;
                  Bytes bad = test::compact_raw_block(second, 0xFF);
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
                  if (!test::fit_sum16(std::span<uint8_t>(input).subspan(8), 90 - fixed, want)) continue;
                  return input;
                }
            ADD_FAILURE() << "no payload fits the checksum";
            return Bytes{};
          },
      .want = Want::AGREE,
      .calls = QUERIES_AND_RESTORES,
  });

  // --- Re-created streams whose plain data passes what their writers
  // decode. Each is refused from its recipe, before the plain data is
  // decoded: a restore that decoded its gigabyte would pass the memory
  // check many times over.
  {
    const uint64_t blocks_1g = GIB / MAX_BLOCK_SIZE;
    cases.push_back({
        .name = "zstd segment over 1 GiB of zeros for the 33 KB frame zstd -1 makes",
        .build = [=] { return over_zeros(zstd_frame_of_zeros(GIB), one_segment({OP_ZSTD_BYTE, 0}, GIB), blocks_1g); },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
        .heavy = true,
    });
    cases.push_back({
        .name = "four zstd segments over 256 MiB of zeros each, 32 KB recorded",
        .build = [=] { return over_zeros(32 * KIB, segments_over(4, {OP_ZSTD_BYTE, 0}, GIB / 4), blocks_1g); },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
        .heavy = true,
    });
    // A deflate stream re-created by the engine or by the zlib model: r = 4
    // record bytes in the raw stream, then p plain bytes.
    for (const auto& [name, op] : {std::pair{"engine deflate segment over 1 GiB of zeros, 1 MiB recorded", OP_DEFLATE_BYTE},
                                   std::pair{"reflate segment over 1 GiB of zeros, 1 MiB recorded", OP_REFLATE_BYTE}}) {
      cases.push_back({
          .name = name,
          .build =
              [=, op = op] {
                Bytes recipe;
                record::put_varint(recipe, 1);
                record::put_varint(recipe, GIB);
                recipe.push_back(op);
                record::put_varint(recipe, 4);
                record::put_varint(recipe, GIB);
                return over_zeros(MIB, recipe, blocks_1g, Bytes{1, 2, 3, 4});
              },
          .want = Want::REFUSED,
          .calls = QUERIES_AND_RESTORES,
          .heavy = true,
      });
    }
    cases.push_back({
        .name = "chunked deflate segment over 1 GiB of zeros, 1 MiB recorded",
        .build =
            [=] {
              // One chunk of the whole plain, with a record of no bytes.
              Bytes recipe;
              record::put_varint(recipe, 1);
              record::put_varint(recipe, GIB);
              recipe.push_back(OP_CHUNKED_BYTE);
              record::put_varint(recipe, 1);
              record::put_varint(recipe, GIB);
              record::put_varint(recipe, 0);
              recipe.push_back(0);
              record::put_varint(recipe, GIB);
              return over_zeros(MIB, recipe, blocks_1g);
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
        .heavy = true,
    });
    cases.push_back({
        .name = "VORLGZIP member over 1 GiB of zeros, 1 MiB recorded",
        .build =
            [=] {
              // One member: a 10-byte header, a 4-byte record, p, a trailer;
              // no tail.
              Bytes recipe;
              record::put_varint(recipe, 1);
              record::put_varint(recipe, 10);
              recipe.insert(recipe.end(), {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
              record::put_varint(recipe, 4);
              recipe.insert(recipe.end(), {1, 2, 3, 4});
              record::put_varint(recipe, GIB);
              recipe.insert(recipe.end(), 8, 0);
              record::put_varint(recipe, 0);
              return envelope_from("VORLGZIP", MIB, recipe, zero_blocks(blocks_1g));
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
        .heavy = true,
    });
    cases.push_back({
        .name = "VORLDEFL deflate segment over 1 GiB of zeros, 1 MiB recorded",
        .build =
            [=] {
              Bytes recipe;
              record::put_varint(recipe, 1);
              recipe.push_back(OP_DEFLATE_BYTE);
              record::put_varint(recipe, 4);
              recipe.insert(recipe.end(), {1, 2, 3, 4});
              record::put_varint(recipe, GIB);
              return envelope_from("VORLDEFL", MIB, at_max(recipe), zero_blocks(blocks_1g));
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
        .heavy = true,
    });
    // The snappy ratio (32 to 1) keeps a snappy segment's plain data within
    // what its writer decodes: the worst is a real block at that ratio,
    // which restores holding its plain data.
    const uint64_t snappy_plain = 64 * MIB;
    static const Bytes snappy_block = [] {
      const Bytes zeros(64 * MIB, 0);
      size_t len = snappy_max_compressed_length(zeros.size());
      Bytes out(len);
      EXPECT_EQ(snappy_compress(reinterpret_cast<const char*>(zeros.data()), zeros.size(),
                                reinterpret_cast<char*>(out.data()), &len),
                SNAPPY_OK);
      out.resize(len);
      return out;
    }();
    cases.push_back({
        .name = "snappy segment over 64 MiB of zeros, as libsnappy makes it",
        .build = [=] { return over_zeros(snappy_block.size(), one_segment({OP_SNAPPY_BYTE, 0}, snappy_plain), 256); },
        .want = Want::EITHER,
        .calls = QUERIES_AND_RESTORES,
        .want_bytes = snappy_block,
        .heavy = true,
        .plain = snappy_plain,
    });
  }

  // --- Deflate magics whose head does not parse, and recipes that every
  // restore refuses from the recipe alone.
  for (const char* magic : {"VORLDEF3", "VORLDEF2"}) {
    // 90 bytes: the magic, a recorded length, a recipe of 200 bytes (past
    // the input), then bytes made to fit the sum16 that the magic's last
    // four bytes state: the whole also reads as one valid compact raw block
    // of 82 bytes. A damaged envelope, at the top and as a records unit.
    const auto block_like = [magic] {
      Bytes in = test::bytes_of(magic);
      record::put_varint(in, 82);
      record::put_varint(in, 200);
      const size_t fixed = in.size();
      in.resize(90, 0xFF);
      const uint32_t want = uint32_t(magic[4]) | uint32_t(magic[5]) << 8 | uint32_t(magic[6]) << 16 |
                            uint32_t(magic[7]) << 24;
      Bytes body(in.begin() + 8, in.end());
      EXPECT_TRUE(test::fit_sum16(body, 90 - fixed, want));
      std::copy(body.begin(), body.end(), in.begin() + 8);
      EXPECT_TRUE(decompress_blocks_at_most(in, UINT64_MAX).ok()) << "the bytes read as a block stream";
      return in;
    };
    cases.push_back({
        .name = kept_name(std::string(magic) + " head past the input that reads as a raw block"),
        .build = block_like,
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
    cases.push_back({
        .name = kept_name(std::string("records unit of a ") + magic + " head past the input that reads as a raw block"),
        .build =
            [block_like] {
              const Bytes unit = block_like();
              Bytes in = test::bytes_of("VORLRECS");
              record::put_varint(in, 1);
              record::put_varint(in, 82);
              record::put_varint(in, unit.size());
              in.push_back(0);
              append(in, unit);
              return in;
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
  }
  for (const char* magic : {"VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP"}) {
    cases.push_back({
        .name = kept_name(std::string(magic) + " whose recipe runs past the input"),
        .build =
            [magic] {
              // The recorded length 82, a recipe of 200 bytes, 20 bytes in all.
              Bytes in = test::bytes_of(magic);
              record::put_varint(in, 82);
              record::put_varint(in, 200);
              in.resize(20, 0);
              return in;
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
  }
  {
    // Byte planes of width w over n plain bytes ("abcdef" when n is 6).
    const auto planes = [](const char* magic, uint8_t w, uint64_t n) {
      return envelope_from(magic, n, at_max(one_segment({OP_PLANES_BYTE, w}, n)),
                           test::compress(Bytes(size_t(n), 'a')));
    };
    cases.push_back({
        .name = "byte planes of width 0",
        .build = [=] { return planes("VORLDEF3", 0, 3); },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
    cases.push_back({
        .name = "byte planes whose last element runs past the data",
        .build = [=] { return planes("VORLDEF3", 2, 7); },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
    cases.push_back({
        .name = "byte planes of width 1 restore",
        .build = [=] { return planes("VORLDEF3", 1, 7); },
        .want = Want::RESTORES,
        .calls = QUERIES_AND_RESTORES,
        .want_bytes = Bytes(7, 'a'),
    });
    // Byte planes XOR the base's bytes [0, 7): "VORLDEF2" never has a base,
    // nor has a nested level.
    const auto xor_base = [] {
      Bytes seg = {OP_PLANES_XOR_BASE_BYTE, 1};
      record::put_varint(seg, 7);
      record::put_varint(seg, 0);
      return seg;
    };
    cases.push_back({
        .name = "VORLDEF2 byte planes against a base",
        .build =
            [=] {
              Bytes recipe;
              record::put_varint(recipe, 1);
              record::put_varint(recipe, 7);
              append(recipe, xor_base());
              return envelope_from("VORLDEF2", 7, at_max(recipe), test::compress(Bytes(7, 'a')));
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
    cases.push_back({
        .name = "pack of byte planes against a base",
        .build =
            [=] {
              // A "VORLDEF3" envelope may be closed against a base at the
              // top; as a pack's payload no call gives it one.
              Bytes recipe;
              record::put_varint(recipe, 1);
              record::put_varint(recipe, 7);
              append(recipe, xor_base());
              return pack_of({7}, envelope_from("VORLDEF3", 7, at_max(recipe), test::compress(Bytes(7, 'a'))));
            },
        .want = Want::REFUSED,
        .calls = PACK_CALLS,
    });
    cases.push_back({
        .name = "nested level of byte planes against a base",
        .build =
            [=] {
              // Top: one stored nested level (op 6) over 7 plain bytes.
              const Bytes nested = xor_base();
              Bytes recipe;
              record::put_varint(recipe, 1);
              record::put_varint(recipe, 7);
              recipe.push_back(OP_NESTED_BYTE);
              record::put_varint(recipe, 1);
              record::put_varint(recipe, nested.size());
              append(recipe, nested);
              record::put_varint(recipe, 7);
              record::put_varint(recipe, 0);
              return envelope_from("VORLDEF3", 7, at_max(recipe), test::compress(Bytes(7, 'a')));
            },
        .want = Want::REFUSED,
        .calls = QUERIES_AND_RESTORES,
    });
  }
  // --- Records, Parquet, tensors and base deltas.
  // Record images hold what the writer makes of their unit's text and no
  // more: 16 bytes a byte of raw length plus 2 MiB, the mode's and the
  // columns' streams and none past them.
  cases.push_back({
      .name = "records envelope of 80 images each with a stream past the last",
      .build = [] { return records_of_padded_images(80, 1, 0, 1, 2 * KIB); },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
      .claim = 80 * 7,  // the images' headers lie in their payloads, which the query does not decode
  });
  cases.push_back({
      .name = "records envelope of 80 images of 24 MiB for 7 bytes each",
      .build = [] { return records_of_padded_images(80, 1, 24 * MIB, 0, 0); },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
      .heavy = true,
  });
  // A unit of 8 million lines of four empty cells: its columns are decoded
  // a band of lines at a time, not held whole (4 bytes a cell and more).
  cases.push_back({
      .name = "records unit of 32 million empty cells",
      .build =
          [] {
            const size_t lines = 8000000;
            std::vector<Bytes> streams = {Bytes(lines, 0), Bytes{}};
            for (int c = 0; c < 4; ++c) streams.push_back(Bytes(lines - 1, '\n'));
            const Bytes image = record::write_image(1, ',', 4, lines, true, Bytes(4, record::COL_RAW), streams);
            const Bytes payload = at_max(image);
            Bytes env = test::bytes_of("VORLRECS");
            record::put_varint(env, 1);
            record::put_varint(env, 4 * lines);
            record::put_varint(env, payload.size());
            env.push_back(1);
            append(env, payload);
            return env;
          },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .want_len = 32000000,
      .heavy = true,
      .late = [](Case& c) { c.want_hash = test::entry_hash(repeated_text(",,,\n", 8000000)); },
  });
  cases.push_back({
      .name = "records envelope of 80 images at the bound of their 7 bytes",
      .build = [] { return records_of_padded_images(80, 1, record::image_bound(7) - 64, 0, 0); },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .want_bytes = pairs_text(80, 1),
  });
  cases.push_back({
      .name = "records envelope of 80 images at the bound of their 511 bytes",
      .build = [] { return records_of_padded_images(80, 64, record::image_bound(511) - 512, 0, 0); },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .want_bytes = pairs_text(80, 64),
  });
  // A Parquet page model of 2^24 dictionary indices restores from its
  // planes read in place: 4 bytes an index held as a list would be 64 MiB
  // for a page of a few KiB.
  cases.push_back({
      .name = "Parquet page model of 2^24 dictionary indices",
      .build = [] { return index_page(uint64_t(1) << 24).envelope; },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .late = [](Case& c) { c.want_bytes = index_page(uint64_t(1) << 24).made; },
  });
  // Nine such pages at the most indices a page model holds ask for 576 MiB
  // of bodies, past the 512 MiB a writer's opening of a few KB decodes and
  // holds: refused from the recipe, before any body is decoded.
  cases.push_back({
      .name = "Parquet index pages: nine models of 2^26 indices for a few KB",
      .build = [] { return index_pages_at_most(9); },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
      .heavy = true,
  });
  // Tensor bytes joined from the widest byte planes the field allows: time
  // and memory grow with the output alone.
  cases.push_back({
      .name = "tensor bytes joined from 255 byte planes of 64 Ki elements",
      .build = [] { return wide_planes(255, 65536).envelope; },
      .want = Want::RESTORES,
      .calls = QUERIES_AND_RESTORES,
      .late = [](Case& c) { c.want_bytes = wide_planes(255, 65536).made; },
  });
  // A container delta is checked before its base is opened into its form,
  // which costs what compressing the base costs: its units' block headers,
  // and the identity of a base that no opening recognises.
  cases.push_back({
      .name = "container delta whose unit is a byte short, against a gzip base of 6 MiB of text",
      .build = [] { return container_delta(delta_files().gzip_base, delta_files().gzip_target, shorten_first_unit); },
      .want = Want::REFUSED,
      .calls = {{EntryCall::WITH_BASE}, {EntryCall::ALLOC}},
      .late = [](Case& c) { c.base = delta_files().gzip_base; },
  });
  cases.push_back({
      .name = "container delta with a flipped base checksum, against 6 MiB of text",
      .build =
          [] {
            return container_delta(delta_files().text, delta_files().gzip_target,
                                   [](Bytes& d, size_t at) { d[at + 8] ^= 1; });
          },
      .want = Want::REFUSED,
      .calls = {{EntryCall::WITH_BASE}, {EntryCall::ALLOC}},
      .late =
          [](Case& c) {
            c.base = delta_files().text;
            c.claim = int64_t(delta_files().gzip_target.size());  // the query has no base to compare with
          },
  });
  // --- JPEG coefficients: a restore holds a few block rows of each
  // component, not the picture's stores (128 MiB here for 256 KiB).
  cases.push_back({
      .name = "JPEG envelope of a flat 8192 x 8192 grey picture",
      .build = flat_jpeg_envelope,
      .want = Want::AGREE,
      .calls = QUERIES_AND_RESTORES,
      .heavy = true,
  });
  // --- Fields and sub-streams that read past their width or their end.
  cases.push_back({
      .name = "pack whose 32-bit count has a bit past the 32nd",
      .build =
          [] {
            // A count of 1 + 2^32 in five bytes (81 80 80 80 10): its low 32
            // bits are the count of the one object the lengths hold.
            return pack_from((uint64_t(1) << 32) + 1, at_max(pack_length_stream(std::vector<uint64_t>{5})),
                             at_max(test::bytes_of("hello")));
          },
      .want = Want::REFUSED,
      .calls = PACK_CALLS,
  });
  cases.push_back({
      .name = "coded block whose literals need bits past their sub-stream",
      .build =
          [] {
            // One literal-only sequence of 11 Huffman-coded literals in a
            // sub-stream of no bytes, the code "A" = 0 alone: read as zeros,
            // the bits past the sub-stream begin "A" and pass its end; the
            // section that follows (the literal-length code 11, low bit set)
            // begins no code, which would decode as 11 bytes 0.
            const Bytes raw(11, 0);
            huffman::Lengths lengths{};
            lengths['A'] = 1;
            v7_format::SubHeader sh;
            sh.modes = v7_format::MODE_LIT_HUFFMAN;
            std::array<Bytes, 5> sec;
            huffman::pack_lengths_v8(lengths, sec[0]);
            sec[1] = {v7_format::code_lit_len(11).code};
            sec[2] = {0};
            sec[3] = {0};
            const uint64_t no_extra_bits = 0;
            v7_format::write_extras(std::span<const uint64_t>(&no_extra_bits, 1), v7_format::compact_mode(1), sec[4]);
            for (int i = 0; i < 5; ++i) sh.section_sizes[i] = uint32_t(sec[i].size());
            Bytes payload;
            sh.write_compact(payload);
            for (const Bytes& b : sec) append(payload, b);
            format::BlockHeader h;
            h.version = 9;
            h.flags = BLOCK_UNIT_START | BLOCK_CRC32C;
            h.checksum = format::crc32c(raw);
            h.raw_len = 11;
            h.seq_count = 1;
            h.lit_count = 11;
            h.payload_len = uint32_t(payload.size());
            Bytes block;
            h.write_compact(block);
            append(block, payload);
            return block;
          },
      .want = Want::REFUSED,
      .calls = QUERIES_AND_RESTORES,
      .claim = 11,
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
