// Deltas of containers against a base, coded through their plain data: the
// envelope's shape, versions made by real producers (gzip, tar.gz, zip,
// torch archives, safetensors files) restored through the C interface, the
// store's entry with and without the base's opened form, and damaged,
// wrong-base and nested deltas.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "deflate.h"
#include "deflate/envelope.h"
#include "deflate/recipe.h"
#include "deflate/zip.h"
#include "lib/base.h"
#include "lib/base_delta.h"
#include "lib/dispatch.h"
#include "lib/inner.h"
#include "parallel.h"
#include "record/varint.h"
#include "vorl-store/tests/store_fixtures.h"
#include "util/store_tar_versions.h"
#include "util/testutil.h"
#include "util/zlib_streams.h"
#include "vorl-store/src/index.h"
#include "vorl.h"
#include "test_hooks.h"

namespace vorl::base_container_test {
namespace {

using test::Bytes;

void append(Bytes& to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

bool begins_with(const Bytes& b, const char* magic) { return b.size() >= 8 && std::memcmp(b.data(), magic, 8) == 0; }

// A delta through the C interface.
Bytes capi_delta(const Bytes& base, const Bytes& target) {
  uint8_t* out = nullptr;
  size_t len = 0;
  EXPECT_EQ(vorl_compress_with_base(base.data(), base.size(), target.data(), target.size(), 0, &out, &len), 0);
  Bytes d(out, out + len);
  vorl_free(out, len);
  return d;
}

// The delta of the same bytes coded as they stand: PART keeps the target
// from being opened.
Bytes bytes_delta(const Bytes& base, const Bytes& target) {
  Bytes out;
  PartScope part;
  compress_with_base(base, target, out, false);
  return out;
}

struct CapiRestored {
  int32_t rc = 0;
  Bytes bytes;
};
CapiRestored capi_restore(const Bytes& base, const Bytes& delta) {
  uint8_t* out = nullptr;
  size_t len = 0;
  CapiRestored r;
  r.rc = vorl_decompress_with_base(base.data(), base.size(), delta.data(), delta.size(), &out, &len);
  if (r.rc == 0) {
    r.bytes.assign(out, out + len);
    vorl_free(out, len);
  }
  return r;
}

// The message with which the delta fails against `base` ("" when it restores).
std::string failure_message(const Bytes& base, const Bytes& delta) {
  auto r = decompress_with_base(base, delta);
  return r.ok() ? std::string() : std::string(r.error().message);
}

// The stream inside a deflate envelope.
Bytes inner_stream(const Bytes& delta) {
  auto e = deflate::parse_any(delta);
  EXPECT_TRUE(e.has_value());
  if (!e) return {};
  return Bytes(delta.begin() + e->rest, delta.end());
}

uint64_t recorded_identity(const Bytes& base_envelope) {
  uint64_t id = 0;
  if (base_envelope.size() >= 16) std::memcpy(&id, base_envelope.data() + 8, 8);
  return id;
}

// The ops of every level of a delta's recipe, the base serving op 19.
void collect_ops(const deflate::RecipeView& view, std::span<const uint8_t> base, std::vector<int>& ops) {
  auto segs = deflate::segments_with(view, base);
  ASSERT_TRUE(segs.has_value());
  for (const deflate::Seg& s : *segs) {
    ops.push_back(s.op);
    if (s.op == 5 || s.op == 6 || s.op == 8 || s.op == 10 || s.op == 17) collect_ops(s.nested, base, ops);
  }
}
std::vector<int> ops_of(const Bytes& base, const Bytes& delta) {
  std::vector<int> ops;
  auto e = deflate::parse_any(delta);
  if (!e) return ops;
  auto form = base_form(e->kind, base);
  auto plain = decompress_with_base(form ? std::span<const uint8_t>(*form) : std::span<const uint8_t>(base),
                                    std::span<const uint8_t>(delta).subspan(e->rest));
  if (!plain.ok()) return ops;
  auto view = deflate::top_view(e->recipe, *plain, e->original_len);
  if (!view) return ops;
  collect_ops(*view, base, ops);
  return ops;
}

size_t text_scale() {
#ifdef VORL_SANITIZE
  return 1;
#else
  return 3;
#endif
}

// The text with a few lines rewritten, one inserted and one removed.
Bytes edited(const Bytes& text, uint64_t seed) {
  Bytes out = text;
  uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (int k = 0; k < 6; ++k) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const size_t at = size_t(x >> 20) % (out.size() - 64);
    for (size_t i = 0; i < 40; ++i) out[at + i] = uint8_t('A' + (out[at + i] + k) % 26);
  }
  const Bytes line = test::bytes_of("a line that the newer version inserts in the middle\n");
  out.insert(out.begin() + out.size() / 2, line.begin(), line.end());
  out.erase(out.begin() + out.size() / 3, out.begin() + out.size() / 3 + 300);
  return out;
}

Bytes gzip_of(const Bytes& in, int level) { return test::run_filter("gzip -c -n -" + std::to_string(level), in); }

// A zip archive of deflated entries, one per part of the text, made by
// python3's zipfile.
Bytes zip_of_parts(const Bytes& text) {
  return test::run_filter(
      "python3 -c 'import sys,zipfile,io\n"
      "d=sys.stdin.buffer.read()\n"
      "b=io.BytesIO()\n"
      "z=zipfile.ZipFile(b,\"w\",zipfile.ZIP_DEFLATED)\n"
      "[z.writestr(zipfile.ZipInfo(\"src/part%d.txt\"%i,(2020,1,1,0,0,0)),d[i*len(d)//5:(i+1)*len(d)//5],"
      "zipfile.ZIP_DEFLATED) for i in range(5)]\n"
      "z.close()\n"
      "sys.stdout.buffer.write(b.getvalue())\n'",
      text);
}

// One version pair: the delta is a deflate envelope, restores through the C
// interface, fails against a wrong base, and is smaller than the delta of
// the container's own bytes.
void check_pair(const std::string& name, const Bytes& base, const Bytes& target, const Bytes& wrong) {
  const Bytes d = capi_delta(base, target);
  ASSERT_TRUE(begins_with(d, "VORLDEF3")) << name;
  EXPECT_EQ(deflate::original_len(d), target.size()) << name;
  const Bytes inner = inner_stream(d);
  ASSERT_TRUE(begins_with(inner, "VORLBASE")) << name;
  // Coded against the base's opened plain data.
  auto opened = deflate::open_with(base, false, inner_codec());
  ASSERT_TRUE(opened.has_value()) << name;
  EXPECT_EQ(recorded_identity(inner), base_identity(opened->plain)) << name;
  const CapiRestored r = capi_restore(base, d);
  ASSERT_EQ(r.rc, 0) << name;
  EXPECT_TRUE(r.bytes == target) << name;
  const Bytes plain_delta = bytes_delta(base, target);
  EXPECT_LT(d.size(), plain_delta.size()) << name;
  EXPECT_EQ(failure_message(wrong, d), "base envelope: not this base") << name;
  EXPECT_EQ(capi_restore(wrong, d).rc, -2) << name;
}

// ---------------------------------------------------------------------------
// The envelope's shape

TEST(BaseContainer, GzipAgainstGzip) {
  const Bytes text = test::system_text(60000 * text_scale());
  const Bytes newer = edited(text, 1);
  const Bytes base = gzip_of(text, 6), target = gzip_of(newer, 6);
  check_pair("gzip -6", base, target, gzip_of(test::text_bytes(20000, 4), 6));

  // With PART set the target is coded as the bytes it is: a bare base
  // envelope against the base's own bytes.
  const Bytes bare = bytes_delta(base, target);
  ASSERT_TRUE(begins_with(bare, "VORLBASE"));
  EXPECT_EQ(recorded_identity(bare), base_identity(base));
  EXPECT_TRUE(capi_restore(base, bare).bytes == target);

  // A base that is no container is the base form itself.
  const Bytes d = capi_delta(text, target);
  ASSERT_TRUE(begins_with(d, "VORLDEF3"));
  EXPECT_EQ(recorded_identity(inner_stream(d)), base_identity(text));
  EXPECT_FALSE(base_form(deflate::EnvelopeKind::DEF3, text).has_value());
  EXPECT_TRUE(capi_restore(text, d).bytes == target);
  // The target's plain data is nearly the base: far smaller than the gzip.
  EXPECT_LT(d.size() * 4, target.size());

  // A target that is no container is a bare base envelope.
  const Bytes p = capi_delta(base, newer);
  EXPECT_TRUE(begins_with(p, "VORLBASE"));
  EXPECT_TRUE(capi_restore(base, p).bytes == newer);
}

// ---------------------------------------------------------------------------
// Versions made by real producers

TEST(BaseContainer, VersionsRestore) {
  const std::string dir = test::temp_dir();
  test::StoreTarVersions tree(dir + "/tree", 100000 * text_scale());
  const Bytes tar1 = tree.next(), tar2 = tree.next();
  const Bytes text = test::system_text(40000 * text_scale());
  const Bytes other = test::text_bytes(30000, 9);
  struct Pair {
    std::string name;
    Bytes base, target, wrong;
  };
  const std::vector<Pair> pairs = {
      {"tar.gz -9", gzip_of(tar1, 9), gzip_of(tar2, 9), gzip_of(other, 9)},
      {"gzip -1 against -9", gzip_of(text, 9), gzip_of(edited(text, 2), 1), gzip_of(other, 1)},
      {"zip of deflated entries", zip_of_parts(text), zip_of_parts(edited(text, 3)), zip_of_parts(other)},
  };
  for (const Pair& p : pairs) check_pair(p.name, p.base, p.target, p.wrong);
}

// ---------------------------------------------------------------------------
// Tensor files: tensors found in both stored as the XOR of the two

// A safetensors file in the usual layout: header padded with spaces to a
// multiple of 8, F16, BF16, F32, I64 and U8 tensors. `shift` perturbs the
// low byte of every element of the floating tensors, as training does.
Bytes safetensors_file(size_t n, uint8_t shift) {
  struct T {
    const char* name;
    const char* dtype;
    size_t width;
  };
  const T ts[] = {{"h", "F16", 2}, {"b", "BF16", 2}, {"w", "F32", 4}, {"i", "I64", 8}, {"u", "U8", 1}};
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  Bytes data;
  uint64_t x = 77;
  for (const T& t : ts) {
    const size_t from = data.size();
    for (size_t e = 0; e < n; ++e) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      for (size_t k = 0; k < t.width; ++k) {
        // Values of one magnitude: the high bytes repeat, the low ones vary.
        uint8_t v = k + 1 == t.width ? uint8_t(0x3c + (x >> 62)) : uint8_t(x >> (8 * k + 8));
        if (t.width == 8) v = k < 2 ? uint8_t(e * 3 >> (8 * k)) : 0;
        if (t.width == 1) v = uint8_t(e % 7);
        if (k == 0 && t.width >= 2 && t.width <= 4) v = uint8_t(v + shift * ((e % 3) != 0));
        data.push_back(v);
      }
    }
    header += ",\"" + std::string(t.name) + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[" + std::to_string(n) +
              "],\"data_offsets\":[" + std::to_string(from) + "," + std::to_string(data.size()) + "]}";
  }
  header += "}";
  while (header.size() % 8 != 0) header += ' ';
  Bytes out(8);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(uint64_t(header.size()) >> (8 * i));
  append(out, test::bytes_of(header));
  append(out, data);
  return out;
}

// A torch archive written by torch.save, its storages of width 2 and more
// changed in the low byte of every element as a newer version of the model
// would be; the CRCs follow the bytes.
Bytes torch_version(const Bytes& archive) {
  Bytes out = archive;
  auto le = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | out[at + i];
    return v;
  };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
  };
  auto storages = deflate::torch_storages(archive);
  EXPECT_TRUE(storages.has_value());
  if (!storages) return out;
  size_t eocd = out.size() - 22;
  while (eocd > 0 && le(eocd, 4) != 0x06054b50) --eocd;
  size_t at = size_t(le(eocd + 16, 4));
  for (uint64_t i = 0, count = le(eocd + 10, 2); i < count; ++i) {
    const size_t nlen = size_t(le(at + 28, 2));
    const size_t next = at + 46 + nlen + size_t(le(at + 30, 2) + le(at + 32, 2));
    const std::string name(out.begin() + at + 46, out.begin() + at + 46 + nlen);
    const size_t local = size_t(le(at + 42, 4));
    const size_t start = local + 30 + size_t(le(local + 26, 2) + le(local + 28, 2));
    const size_t size = size_t(le(at + 20, 4));
    for (const deflate::Storage& s : *storages) {
      const std::string key(s.key.begin(), s.key.end());
      if (le(at + 10, 2) != 0 || name.size() < key.size() || name.compare(name.size() - key.size(), key.size(), key))
        continue;
      for (size_t e = 0; e + s.width <= size; e += s.width) out[start + e] ^= uint8_t(1 + e % 5);
      const uint32_t crc = uint32_t(::crc32(0, out.data() + start, uInt(size)));
      put32(at + 16, crc);
      put32(local + 14, crc);
    }
    at = next;
  }
  return out;
}

TEST(BaseContainer, TensorFilesUseTheBase) {
  const size_t n = 6000 * text_scale();
  const Bytes older = safetensors_file(n, 0), newer = safetensors_file(n, 1);
  ASSERT_NE(older, newer);
  const Bytes torch = test::read_file(std::string(VORL_TEST_DATA) + "/torch/weights_p4.pt");
  const Bytes torch2 = torch_version(torch);
  ASSERT_NE(torch, torch2);
  struct Pair {
    std::string name;
    const Bytes &base, &target;
  };
  for (const Pair& p : {Pair{"safetensors", older, newer}, Pair{"torch", torch, torch2}}) {
    const Bytes d = capi_delta(p.base, p.target);
    ASSERT_TRUE(begins_with(d, "VORLDEF3")) << p.name;
    const std::vector<int> ops = ops_of(p.base, d);
    EXPECT_NE(std::find(ops.begin(), ops.end(), 19), ops.end()) << p.name;
    const CapiRestored r = capi_restore(p.base, d);
    ASSERT_EQ(r.rc, 0) << p.name;
    EXPECT_TRUE(r.bytes == p.target) << p.name;
    EXPECT_LT(d.size(), bytes_delta(p.base, p.target).size()) << p.name;
    // The recipe needs the very base: another of the same kind fails.
    const Bytes& wrong = &p.base == &older ? safetensors_file(n / 2, 0) : test::read_file(std::string(VORL_TEST_DATA) +
                                                                                         "/torch/weights_p2.pt");
    EXPECT_EQ(failure_message(wrong, d), "base envelope: not this base") << p.name;
  }
}

// ---------------------------------------------------------------------------
// The store's entry

TEST(BaseContainer, StoreEntryOpensTheBaseWhenNotGiven) {
  const Bytes text = test::system_text(30000 * text_scale());
  const Bytes base = gzip_of(text, 9), target = gzip_of(edited(text, 5), 9);
  const BaseIndex index = BaseIndex::build(base);
  const WriterBase opened = open_writer_base(base);
  ASSERT_TRUE(opened.opened.has_value() && !opened.too_costly);
  std::vector<ldm::Anchor> anchors;
  ldm::sparse_anchors(target.data(), target.size(), 0, anchors);

  Bytes given, derived, api;
  compress_with_base_plain(base, index, &opened, target, &anchors, given, false);
  compress_with_base_plain(base, index, nullptr, target, &anchors, derived, false);
  compress_with_base(base, target, api, false);
  ASSERT_TRUE(begins_with(given, "VORLDEF3"));
  EXPECT_EQ(given, derived);
  EXPECT_EQ(given, api);
  EXPECT_TRUE(capi_restore(base, given).bytes == target);

  // A base that does not open: the delta is coded against it, with its index.
  const Bytes plain_base = text;
  Bytes against;
  compress_with_base_plain(plain_base, BaseIndex::build(plain_base), nullptr, target, &anchors, against, false);
  ASSERT_TRUE(begins_with(against, "VORLDEF3"));
  EXPECT_EQ(recorded_identity(inner_stream(against)), base_identity(plain_base));
  EXPECT_TRUE(capi_restore(plain_base, against).bytes == target);

  // With PART set, the anchored envelope of the target's own bytes.
  Bytes part_set, anchored;
  {
    PartScope part;
    compress_with_base_plain(base, index, &opened, target, &anchors, part_set, false);
  }
  compress_with_base_anchored(base, index, target, &anchors, anchored, false);
  EXPECT_EQ(part_set, anchored);
}

// The store delta-codes a newer safetensors file through the tensors: the
// object is a "VORLDEF3" envelope, smaller than the delta of its bytes, and
// reads back, also from the store opened again.
TEST(BaseContainer, StoreKeepsTensorDeltas) {
  const size_t n = 60000;  // five tensors: over 256 KiB, stored alone or as a delta
  const Bytes older = safetensors_file(n, 0), newer = safetensors_file(n, 1);
  ASSERT_GE(older.size(), size_t(256) << 10);
  const std::string dir = test::temp_dir();
  test::StoreTestBackend* backend = nullptr;
  {
    auto store = test::store_open_counted(dir, &backend);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->put_bytes("v1", older).ok());
    auto id = store->put_bytes("v2", newer);
    ASSERT_TRUE(id.ok()) << test::store_message(id);
    ASSERT_TRUE(store->wait_writer().ok());
    const vorl_store::Entry& e = store->entries[*id];
    ASSERT_EQ(e.base, std::make_optional(0u));
    auto stored = backend->read(vorl_store::key(*id));
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(begins_with(*stored, "VORLDEF3"));
    const std::vector<int> ops = ops_of(older, *stored);
    EXPECT_NE(std::find(ops.begin(), ops.end(), 19), ops.end());
    EXPECT_LT(stored->size(), bytes_delta(older, newer).size());
    auto got = store->get(*id);
    ASSERT_TRUE(got.ok()) << test::store_message(got);
    EXPECT_TRUE(*got == newer);
  }
  auto again = test::store_open_counted(dir, nullptr);
  ASSERT_TRUE(again);
  auto got = again->get(1);
  ASSERT_TRUE(got.ok()) << test::store_message(got);
  EXPECT_TRUE(*got == newer);
}

// ---------------------------------------------------------------------------
// Damaged, wrong-base and nested deltas

// A deflate envelope whose recipe rebuilds its plain data as it stands (one
// verbatim segment taking the whole raw stream) around `inner`.
Bytes wrap_identity(const Bytes& inner, uint64_t len) {
  Bytes recipe;
  record::put_varint(recipe, 1);
  record::put_varint(recipe, 0);
  recipe.push_back(0);
  record::put_varint(recipe, len);
  Bytes out;
  deflate::envelope(len, recipe, inner_codec(), out);
  append(out, inner);
  return out;
}

TEST(BaseContainer, DamagedAndNestedDeltas) {
  const Bytes text = test::system_text(20000);
  const Bytes base = gzip_of(text, 6), target = gzip_of(edited(text, 6), 6);
  const Bytes d = capi_delta(base, target);
  ASSERT_TRUE(begins_with(d, "VORLDEF3"));
  auto e = deflate::parse_any(d);
  ASSERT_TRUE(e.has_value());

  // Another original length: the container does not close.
  {
    Bytes longer;
    deflate::envelope(target.size() + 1, e->recipe, inner_codec(), longer);
    append(longer, inner_stream(d));
    EXPECT_EQ(failure_message(base, longer), "deflate envelope: the object does not close");
  }
  // A recipe cut short is no deflate envelope, and no base envelope either.
  EXPECT_EQ(failure_message(base, Bytes(d.begin(), d.begin() + e->rest - 1)), "not a base envelope");
  // The stream inside cut short.
  EXPECT_EQ(failure_message(base, Bytes(d.begin(), d.end() - 1)), "not a base envelope");
  // Not the base: neither the container nor its plain data.
  EXPECT_EQ(failure_message(text, d), "base envelope: not this base");
  EXPECT_EQ(failure_message(target, d), "base envelope: not this base");

  // Bit flips and truncations fail cleanly or restore.
  uint64_t x = 0x5eed;
#ifdef VORL_SANITIZE
  const int rounds = 30;
#else
  const int rounds = 150;
#endif
  for (int round = 0; round < rounds; ++round) {
    const Bytes m = test::mutate(d, round, x);
    const CapiRestored r = capi_restore(base, m);
    EXPECT_TRUE(r.rc == 0 || r.rc == -2) << round;
  }

  // Envelopes nested far past the depth limit are refused by it.
  const Bytes small = test::text_bytes(3000, 2), small_base = test::text_bytes(3000, 3);
  Bytes nested = bytes_delta(small_base, small);
  ASSERT_TRUE(begins_with(nested, "VORLBASE"));
  for (int level = 1; level < 200; ++level) nested = wrap_identity(nested, small.size());
  EXPECT_EQ(failure_message(small_base, nested), "envelopes nested too deeply");
}

// The one nesting rule, with and without a base: every form read is one
// level, each deflate envelope on the way and the form at the bottom (a
// block stream, or a base envelope with its unit streams), and 16 levels are
// read. So 15 deflate envelopes around either bottom are read, and 16 are
// refused: by decompress_with_base, by the restores without a base (which
// refuse a base envelope anyway) and by the length query, which tells the
// length of 15 around a base envelope, as it tells a bare one's.
TEST(BaseContainer, DeflateEnvelopesNestFifteenDeepAroundEitherBottom) {
  const Bytes small = test::text_bytes(3000, 2), small_base = test::text_bytes(3000, 3);
  const Bytes delta = bytes_delta(small_base, small), blocks = test::compress(small);
  ASSERT_TRUE(begins_with(delta, "VORLBASE"));
  ASSERT_EQ(MAX_NESTING, 16u);
  const std::string too_deep = "envelopes nested too deeply";
  for (const bool around_base : {true, false}) {
    Bytes form = around_base ? delta : blocks;
    for (unsigned wraps = 1; wraps <= MAX_NESTING; ++wraps) {
      form = wrap_identity(form, small.size());
      if (wraps < MAX_NESTING - 1) continue;
      const bool read = wraps == MAX_NESTING - 1;
      const std::string name = std::to_string(wraps) + (around_base ? " around a base envelope" : " around blocks");
      // With the base.
      const CapiRestored with_base = capi_restore(small_base, form);
      if (around_base && read) {
        EXPECT_EQ(with_base.rc, 0) << name;
        EXPECT_TRUE(with_base.bytes == small) << name;
      } else {
        EXPECT_EQ(with_base.rc, -2) << name;
        EXPECT_EQ(failure_message(small_base, form), read ? "not a base envelope" : too_deep) << name;
      }
      // Without it.
      const Result<Bytes> plain = decompress(form);
      if (!around_base && read) {
        ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().to_string();
        EXPECT_TRUE(*plain == small) << name;
      } else {
        ASSERT_FALSE(plain.ok()) << name;
        EXPECT_EQ(std::string(plain.error().message), read ? "a base envelope: decode with its base" : too_deep)
            << name;
      }
      uint8_t* out = nullptr;
      size_t out_len = 0;
      const int32_t rc = vorl_decompress2(form.data(), form.size(), &out, &out_len);
      if (rc == 0) vorl_free(out, out_len);
      EXPECT_EQ(rc, !around_base && read ? 0 : -2) << name;
      Bytes room(small.size());
      EXPECT_EQ(vorl_decompress(form.data(), form.size(), room.data(), room.size()),
                !around_base && read ? int64_t(small.size()) : -2)
          << name;
      // The query.
      EXPECT_EQ(vorl_decompressed_len(form.data(), form.size()), read ? int64_t(small.size()) : -1) << name;
      const Result<uint64_t> told = decompressed_len(form);
      if (!read) {
        ASSERT_FALSE(told.ok()) << name;
        EXPECT_EQ(std::string(told.error().message), too_deep) << name;
      }
    }
  }
}

// What a container delta records is checked before the base is opened into
// its form where it can be: the inner envelope's units, and the identity of
// a base that no opening recognises. The identity of a base that opens is
// its form's, which only the opening tells.
TEST(BaseContainer, RefusedBeforeTheBaseOpens) {
  const Bytes text = test::system_text(20000);
  const Bytes base = gzip_of(text, 6), target = gzip_of(edited(text, 6), 6);
  const Bytes d = capi_delta(base, target);
  const Bytes against_text = capi_delta(text, target);
  ASSERT_TRUE(begins_with(d, "VORLDEF3"));
  ASSERT_TRUE(begins_with(against_text, "VORLDEF3"));
  const size_t rest = deflate::parse_any(d)->rest, text_rest = deflate::parse_any(against_text)->rest;
  ASSERT_TRUE(begins_with(inner_stream(d), "VORLBASE"));

  // The inner envelope's unit recording one byte less than its blocks: no
  // more than the recipe asks for, so only the blocks' headers refuse it.
  const auto shorter_unit = [](const Bytes& delta, size_t at) {
    size_t pos = at + 16;
    EXPECT_EQ(record::get_varint(delta, pos).value(), 1u);  // one unit
    (void)record::get_varint(delta, pos);                   // region offset
    (void)record::get_varint(delta, pos);                   // region length
    const size_t raw_at = pos;
    const uint64_t raw = record::get_varint(delta, pos).value();
    Bytes edited(delta.begin(), delta.begin() + ptrdiff_t(raw_at));
    record::put_varint(edited, raw - 1);
    edited.insert(edited.end(), delta.begin() + ptrdiff_t(pos), delta.end());
    return edited;
  };
  const auto flipped_checksum = [](Bytes delta, size_t at) {
    delta[at + 8] ^= 0x01;
    return delta;
  };
  struct Case {
    const char* what;
    Bytes base, delta;
    const char* message;
    uint64_t openings;
  } cases[] = {
      {"a unit shorter than its blocks", base, shorter_unit(d, rest), "base envelope: unit length", 0},
      {"a flipped checksum against a base that opens into nothing", text, flipped_checksum(against_text, text_rest),
       "base envelope: not this base", 0},
      {"the delta of a base that opens, against one that does not", text, d, "base envelope: not this base", 0},
      {"a flipped checksum of a base that opens", base, flipped_checksum(d, rest), "base envelope: not this base", 1},
      {"the delta of a base that does not open, against one that does", base, against_text,
       "base envelope: not this base", 1},
  };
  for (const Case& c : cases) {
    const uint64_t before = base_forms_made();
    EXPECT_EQ(failure_message(c.base, c.delta), c.message) << c.what;
    EXPECT_EQ(base_forms_made() - before, c.openings) << c.what;
  }
  const uint64_t before = base_forms_made();
  EXPECT_TRUE(capi_restore(base, d).bytes == target);
  EXPECT_TRUE(capi_restore(text, against_text).bytes == target);
  EXPECT_EQ(base_forms_made() - before, 1u);
}

// A base whose opening passes what compressing it may decode: the reader
// opens bases under the wider acceptance of older writers, so its form of
// such a base could differ from anything the writer opened, and the target
// is delta-coded through its own bytes, a base envelope that every reader
// checks against the base before anything is decoded, with no opening.
// Deltas that earlier writers made against such a base's opened form still
// restore.
TEST(BaseContainer, BasePastTheCompressBudgetTakesTheTargetsOwnBytes) {
  const Bytes text = test::system_text(size_t(8) << 20);
  const Bytes base = gzip_of(text, 6), target = gzip_of(edited(text, 6), 6);
  const Bytes earlier = capi_delta(base, target);  // the floor as shipped: the base opens
  ASSERT_TRUE(begins_with(earlier, "VORLDEF3"));
  struct FloorScope {
    FloorScope() { deflate::cap_opening_floor_for_test(uint64_t(1) << 20); }
    ~FloorScope() { deflate::cap_opening_floor_for_test(UINT64_MAX); }
  } floor;
  ASSERT_LT(deflate::opening_budget(base.size(), deflate::OPEN_FOR_DELTA), text.size());
  const WriterBase found = open_writer_base(base);
  EXPECT_TRUE(found.too_costly);
  EXPECT_FALSE(found.opened.has_value());

  Bytes api, store;
  compress_with_base(base, target, api, false);
  compress_with_base_plain(base, BaseIndex::build(base), &found, target, nullptr, store, false);
  ASSERT_TRUE(begins_with(api, "VORLBASE"));
  EXPECT_EQ(recorded_identity(api), base_identity(base));
  EXPECT_EQ(api, store);
  const uint64_t before = base_forms_made();
  EXPECT_TRUE(capi_restore(base, api).bytes == target);
  EXPECT_EQ(base_forms_made() - before, 0u);
  EXPECT_TRUE(capi_restore(base, earlier).bytes == target);
  EXPECT_EQ(base_forms_made() - before, 1u);
}

// A container base that does not open is its own form: its delta names the
// base's own identity and restores with no opening; a delta naming another
// identity still opens the base before it is refused.
TEST(BaseContainer, BaseThatDoesNotOpenRestoresWithNoOpening) {
  const Bytes text = test::system_text(200000);
  Bytes base = gzip_of(text, 6);
  base[10] |= 0x06;  // the first block of the member: type 3, which no stream has
  const Bytes target = gzip_of(edited(text, 6), 6);
  ASSERT_TRUE(deflate::is_container(base));
  ASSERT_FALSE(open_writer_base(base).opened.has_value());
  const Bytes d = capi_delta(base, target);
  ASSERT_TRUE(begins_with(d, "VORLDEF3"));
  EXPECT_EQ(recorded_identity(inner_stream(d)), base_identity(base));
  uint64_t before = base_forms_made();
  EXPECT_TRUE(capi_restore(base, d).bytes == target);
  EXPECT_EQ(base_forms_made() - before, 0u);
  Bytes flipped = d;
  flipped[deflate::parse_any(d)->rest + 8] ^= 0x01;
  before = base_forms_made();
  EXPECT_EQ(failure_message(base, flipped), "base envelope: not this base");
  EXPECT_EQ(base_forms_made() - before, 1u);
}

// Openings weigh what a stream's parse holds (its tokens too) against their
// budget, but a delta's base is opened counting plain data alone, as every
// writer opened bases before: its form must be the one the delta's writer
// saw. A literals-only stream of 4 MiB weighs far more than its plain data.
constexpr uint64_t MiB = uint64_t(1) << 20;

TEST(BaseContainer, BasesAreOpenedCountingPlainDataAlone) {
  Bytes two(4 * MiB, 'a');
  for (size_t i = 0; i < two.size(); i += 97) two[i] = 'b';
  const Bytes base = test::zlib_deflated(two, 9, 31, 8, Z_HUFFMAN_ONLY);
  const uint64_t budget = 6 * MiB;
  EXPECT_FALSE(deflate::open_with(base, false, inner_codec(), budget).has_value());
  const auto plain = deflate::open_with(base, false, inner_codec(), budget, deflate::Weighing::PLAIN);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(deflate::acceptance_budget(base.size()), 256 * MiB);
  // The writer's base and the reader's form agree.
  const WriterBase found = open_writer_base(base);
  ASSERT_TRUE(found.opened.has_value());
  EXPECT_TRUE(found.opened->first == base_form(deflate::EnvelopeKind::DEF3, base).value());
}

}  // namespace
}  // namespace vorl::base_container_test
