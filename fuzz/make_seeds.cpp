// Writes the starting corpora of the fuzz targets: the library's own output
// for a few inputs of several shapes at every level and form, and for the
// deflate engine, records made from the raw deflate streams found in a
// directory (scripts/fuzz-seeds.sh makes those with gzip and zlib).
//
// For the format readers: the model's compact forms of the JPEGs in a
// directory, record images of the texts and the page models of the Parquet
// files under the test data directory, snappy blocks, and store indexes and
// fingerprint tables.
//
//   make_seeds OUT_DIR [DEFLATE_DIR [JPEG_DIR [TEST_DATA_DIR]]]
//
// writes OUT_DIR/<target>/<n> for every target named below.
#include <dirent.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "block.h"
#include "fuzz_common.h"
#include "jpeg.h"
#include "lib/cold.h"
#include "lib/inner.h"
#include "lib/pack.h"
#include "reflate/reflate.h"

#include "parquet/model.h"
#include "parquet/reader.h"
#include "record/model.h"
#include "record/varint.h"
#include "resnappy.h"
#include "trevane/stream_processor.h"
#include "vorl-store/src/index.h"
#include "vorl-store/src/table.h"
#include "vorl.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string g_out;

void put_one(const std::string& target, const Bytes& bytes);

// The agreement target reads what the dispatch target reads.
void put(const std::string& target, const Bytes& bytes) {
  put_one(target, bytes);
  if (target == "dispatch") put_one("agreement", bytes);
}

void put_one(const std::string& target, const Bytes& bytes) {
  static std::vector<std::pair<std::string, int>> counts;
  int* n = nullptr;
  for (auto& [t, c] : counts)
    if (t == target) n = &c;
  if (!n) {
    counts.emplace_back(target, 0);
    n = &counts.back().second;
    ::mkdir((g_out + "/" + target).c_str(), 0755);
  }
  std::ofstream f(g_out + "/" + target + "/" + std::to_string((*n)++), std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes text(size_t n, uint64_t seed) {
  static const char* words[] = {"the ", "quick ", "brown ", "fox ", "jumps ", "over ", "lazy ", "dog.\n"};
  Bytes b;
  uint64_t x = seed;
  while (b.size() < n) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const char* w = words[(x >> 61) & 7];
    b.insert(b.end(), w, w + std::strlen(w));
  }
  b.resize(n);
  return b;
}

Bytes noise(size_t n, uint64_t seed) {
  Bytes b(n);
  uint64_t x = seed;
  for (auto& c : b) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    c = uint8_t(x >> 56);
  }
  return b;
}

Bytes csv(size_t rows) {
  std::string s;
  for (size_t i = 0; i < rows; ++i)
    s += std::to_string(i) + "," + std::to_string(i * 37 % 1000) + ",name" + std::to_string(i % 13) + ",2026-12-15 01:" +
         std::to_string(10 + i % 50) + ":00\n";
  return Bytes(s.begin(), s.end());
}

Bytes owned(uint8_t* p, size_t n) {
  Bytes b(p, p + n);
  vorl_free(p, n);
  return b;
}

Bytes compress2(const Bytes& in, uint32_t level, int records, int threads) {
  uint8_t* p = nullptr;
  size_t n = 0;
  if (vorl_compress2(in.data(), in.size(), level, records, threads, &p, &n) != 0) return {};
  return owned(p, n);
}

Bytes pack(const std::vector<Bytes>& objects, uint32_t level) {
  std::vector<const uint8_t*> ptrs;
  std::vector<size_t> lens;
  for (const Bytes& o : objects) {
    ptrs.push_back(o.data());
    lens.push_back(o.size());
  }
  uint8_t* p = nullptr;
  size_t n = 0;
  if (vorl_pack(ptrs.data(), lens.data(), objects.size(), level, &p, &n) != 0) return {};
  return owned(p, n);
}

Bytes with_base(const Bytes& target, int ultra) {
  const Bytes& base = vorl::fuzz::fixed_base();
  uint8_t* p = nullptr;
  size_t n = 0;
  if (vorl_compress_with_base(base.data(), base.size(), target.data(), target.size(), ultra, &p, &n) != 0) return {};
  return owned(p, n);
}

// A deflate envelope of the given kind around plain data, its recipe stored
// compressed (kinds 0 to 2) or as is (kind 3).
Bytes deflate_envelope(int kind, const Bytes& recipe, const Bytes& plain) {
  static const char* magics[] = {"VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP"};
  Bytes e(magics[kind], magics[kind] + 8);
  vorl::record::put_varint(e, uint64_t(plain.size()));
  const Bytes r = kind == 3 ? recipe : compress2(recipe, 3, 0, 1);
  vorl::record::put_varint(e, uint64_t(r.size()));
  e.insert(e.end(), r.begin(), r.end());
  const Bytes c = compress2(plain, 3, 0, 1);
  e.insert(e.end(), c.begin(), c.end());
  return e;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// A seed of the older envelopes' readers: LEB128 recipe length, recipe,
// plain data.
void legacy_seed(const Bytes& recipe, const Bytes& plain) {
  Bytes seed;
  vorl::record::put_varint(seed, uint64_t(recipe.size()));
  seed.insert(seed.end(), recipe.begin(), recipe.end());
  seed.insert(seed.end(), plain.begin(), plain.end());
  put("legacy_envelope", seed);
}

// Older recipes around one deflate stream: a "VORLGZIP" member, and
// "VORLDEFL" op 1 alone and inside a stored nested recipe (op 6).
void legacy_seeds(const Bytes& record, const Bytes& plain) {
  auto counted = [](Bytes& to, const Bytes& b) {
    vorl::record::put_varint(to, uint64_t(b.size()));
    to.insert(to.end(), b.begin(), b.end());
  };
  Bytes gz = {1};
  counted(gz, Bytes{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3});
  counted(gz, record);
  vorl::record::put_varint(gz, uint64_t(plain.size()));
  gz.insert(gz.end(), 8, 0);
  counted(gz, Bytes{'t'});
  legacy_seed(gz, plain);
  Bytes op1 = {1, 1};
  counted(op1, record);
  vorl::record::put_varint(op1, uint64_t(plain.size()));
  legacy_seed(op1, plain);
  Bytes op6 = {2, 0, 1, 'h', 6};
  counted(op6, op1);
  vorl::record::put_varint(op6, uint64_t(plain.size()));
  legacy_seed(op6, plain);
}

Bytes read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The names of the regular files in a directory, sorted.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* ent = d ? ::readdir(d) : nullptr)
    if (ent->d_name[0] != '.') names.push_back(dir + "/" + ent->d_name);
  if (d) ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The page models of a Parquet file's uncompressed pages, as the parquet
// target's rebuild inputs: header length byte, header, body.
void parquet_models(const Bytes& file) {
  namespace pq = vorl::parquet;
  auto chunks = pq::chunks(file);
  if (!chunks) return;
  int made = 0;
  for (const pq::Chunk& c : *chunks) {
    auto pages = pq::pages(file, c);
    if (!pages) continue;
    for (const pq::Page& p : *pages) {
      if (made >= 6) return;
      const bool plain = c.codec == pq::Codec::Uncompressed || (p.type == pq::DATA_PAGE_V2 && !p.compressed);
      const uint64_t skip = p.type == pq::DATA_PAGE_V2 ? uint64_t(p.level_bytes) : 0;
      if (!plain || skip > uint64_t(p.compressed_size)) continue;
      const std::span<const uint8_t> page(file.data() + p.data_offset + skip, size_t(p.compressed_size) - skip);
      auto m = pq::model(page, c, p, vorl::inner_codec());
      if (!m || m->header.size() > 255 || m->body.size() > 20000) continue;
      Bytes seed = {uint8_t(m->header.size())};
      seed.insert(seed.end(), m->header.begin(), m->header.end());
      seed.insert(seed.end(), m->body.begin(), m->body.end());
      put("parquet", seed);
      ++made;
    }
  }
}

// Index texts and fingerprint tables of a small store.
void store_seeds() {
  std::string text;
  for (uint32_t id = 0; id < 6; ++id) {
    vorl_store::Entry e;
    e.id = id;
    e.length = 1000 + id;
    e.stored = id == 3 ? 0 : 400 + id;
    if (id == 2) e.base = 1, e.depth = 1, e.head = 1;
    if (id == 3) e.pack = std::make_pair(uint32_t(5), uint32_t(0));
    if (id == 5) e.length = 0, e.name = "pack of 1";
    else e.name = "object " + std::to_string(id);
    text += vorl_store::line(e);
  }
  text += vorl_store::deletion_line(4);
  text += "7\t-\t0\t12\t12\t-\tobject 7\r\n";  // an older line without head
  // Ids far apart: the ones between the lines are lost.
  const std::string sparse = "0\t-\t0\t1\t1\t-\t0\tx\n4000000000\t0\t1\t5\t5\t-\t0\ty\nD\t2000000000\n";
  for (const std::string& t : {text, std::string("0\t-\t0\t1\t1\t-\t0\tx\n"), sparse}) {
    Bytes seed = {0};
    seed.insert(seed.end(), t.begin(), t.end());
    put("store_index", seed);
  }
  // Store directories with one file replaced: each file by a stream of
  // 4 GiB of zeros, a pack of 2^20 - 1 empty objects, a compressed text and
  // raw bytes.
  for (uint8_t file = 0; file < 3; ++file) {
    put("store_index", {0x81, file, 0, 0x00, 0x10});
    put("store_index", {0x81, file, 1, 0xFF, 0xFF, 0x0F});
    put("store_index", {0x81, file, 2, 'a', ' ', 't', 'e', 'x', 't'});
    put("store_index", {0x81, file, 3, 'V', 'O', 'R', 'L'});
  }
  char tmpl[] = "/tmp/vorl-seeds-XXXXXX";
  if (!::mkdtemp(tmpl)) return;
  const std::string path = std::string(tmpl) + "/table";
  for (uint64_t capacity : {uint64_t(16), uint64_t(64)}) {
    auto t = vorl_store::Table::create(path, capacity);
    if (!t) continue;
    for (uint32_t i = 0; i < capacity / 4; ++i) (void)t->insert(uint64_t(i % 5) * 0x9E3779B97F4A7C15ull, i);
    t->sync();
    Bytes seed = {1};
    const Bytes file = read_file(path);
    seed.insert(seed.end(), file.begin(), file.end());
    put("store_index", seed);
  }
  ::unlink(path.c_str());
  ::unlink((path + ".tmp").c_str());
  ::rmdir(tmpl);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_seeds OUT_DIR [DEFLATE_DIR]\n");
    return 2;
  }
  g_out = argv[1];
  ::mkdir(g_out.c_str(), 0755);

  const std::vector<Bytes> samples = {Bytes{}, Bytes{'a'}, text(300, 1), text(5000, 2), noise(700, 3),
                                      Bytes(4000, 0), cat({text(2000, 4), noise(300, 5), text(2000, 4)}),
                                      csv(200), text(70000, 6)};
  for (const Bytes& s : samples) {
    for (uint32_t level = 0; level <= 6; ++level) {
      if (level == 5 && s.size() > 10000) continue;  // the cold level is slow to restore in a fuzzer
      const Bytes c = compress2(s, level, 0, 1);
      put("dispatch", c);
      put(level <= 2 ? "byte_token" : "coded_block", c);
      if (level == 5) put("cold", c);
      if (s.size() < 6000) {
        Bytes rt = {uint8_t(level), uint8_t(level * 0x25)};
        rt.insert(rt.end(), s.begin(), s.end());
        put("roundtrip", rt);
      }
    }
    put("dispatch", compress2(s, 0, 0, 0));
    put("records", compress2(s, s.size() > 10000 ? 3 : 5, 1, 1));
  }
  const Bytes records = compress2(csv(400), 3, 1, 1);
  put("records", records);
  put("dispatch", records);
  put("records", compress2(csv(100), 0, 1, 1));
  for (size_t chunk : {size_t(100), size_t(1000)}) {
    Bytes c;
    vorl::compress_cold_chunked(text(2500, 7), c, chunk, false);
    put("cold", c);
  }
  for (uint32_t level = 3; level <= 6; ++level) {
    const Bytes p = pack({text(400, 8), noise(100, 9), Bytes{}, csv(30)}, level);
    put("pack", p);
    put("dispatch", p);
  }
  put("pack", pack({}, 3));
  Bytes near = vorl::fuzz::fixed_base();
  near.erase(near.begin() + 1000, near.begin() + 1500);
  near.insert(near.begin() + 20000, 300, 'x');
  for (int ultra = 0; ultra <= 1; ++ultra) {
    const Bytes d = with_base(near, ultra);
    put("base", d);
    put("dispatch", d);
  }
  put("base", with_base(text(3000, 10), 0));
  for (int kind = 0; kind <= 3; ++kind) {
    const Bytes recipe = {2, 0, 5, 'h', 'e', 'l', 'l', 'o', 1, 3, 1, 2, 3, 100};
    const Bytes e = deflate_envelope(kind, recipe, text(100, 11));
    put("deflate_envelope", e);
    put("dispatch", e);
  }
  {
    // Older embedded envelopes between plain blocks.
    Bytes gz_recipe;
    vorl::record::put_varint(gz_recipe, uint64_t(1));
    for (int i = 0; i < 2; ++i) {
      vorl::record::put_varint(gz_recipe, uint64_t(3));
      gz_recipe.insert(gz_recipe.end(), {1, 2, 3});
    }
    vorl::record::put_varint(gz_recipe, uint64_t(100));
    gz_recipe.insert(gz_recipe.end(), 8, 0);
    const Bytes e = cat({compress2(text(200, 12), 0, 0, 1), deflate_envelope(3, gz_recipe, text(100, 13)),
                         compress2(text(50, 14), 0, 0, 1)});
    put("embedded", e);
    put("dispatch", e);
  }

  {
    // Forms that the length query and the restores could read two ways:
    // packs nested to the nesting limit and past it, and a recipe of empty
    // segments.
    auto one_object_pack = [](const Bytes& payload, uint64_t len) {
      const Bytes lengths = compress2(vorl::pack_length_stream(std::vector<uint64_t>{len}), 3, 0, 1);
      Bytes p = {'V', 'O', 'R', 'L', 'P', 'A', 'C', 'K'};
      vorl::record::put_varint(p, uint64_t(1));
      vorl::record::put_varint(p, uint64_t(lengths.size()));
      return cat({p, lengths, payload});
    };
    Bytes nested = compress2({'x'}, 0, 0, 1);
    for (int depth = 1; depth <= 17; ++depth) {
      nested = one_object_pack(nested, 1);
      if (depth >= 15) put("agreement", nested);
    }
    Bytes recipe;
    vorl::record::put_varint(recipe, uint64_t(4097));
    vorl::record::put_varint(recipe, uint64_t(0));
    recipe.resize(recipe.size() + 2 * 4096, 0);
    recipe.insert(recipe.end(), {0, 5});
    Bytes env = {'V', 'O', 'R', 'L', 'D', 'E', 'F', '3'};
    vorl::record::put_varint(env, uint64_t(5));
    const Bytes stored = compress2(recipe, 3, 0, 1);
    vorl::record::put_varint(env, uint64_t(stored.size()));
    put("agreement", cat({env, stored, compress2({'h', 'e', 'l', 'l', 'o'}, 0, 0, 1)}));
  }

  legacy_seed({0, 0}, {});
  legacy_seed({0, 2, 'a', 'b'}, {});
  legacy_seed({2, 0, 1, 'a', 0, 2, 'b', 'c'}, {});
  legacy_seed({1, 6, 5, 1, 0, 2, 'h', 'i', 0}, {});

  if (argc >= 3) {
    // Raw deflate streams: the reader's seeds, and their records with their
    // plain texts for the record decoders.
    DIR* d = ::opendir(argv[2]);
    int legacy_streams = 0;
    while (dirent* ent = d ? ::readdir(d) : nullptr) {
      if (ent->d_name[0] == '.') continue;
      const Bytes raw = read_file(std::string(argv[2]) + "/" + ent->d_name);
      put("trevane_reader", raw);
      Bytes unlimited = {0};
      unlimited.insert(unlimited.end(), raw.begin(), raw.end());
      put("inflate", unlimited);
      // The zlib-model record of the same stream, in one group and in
      // groups of 4 KiB.
      for (const uint64_t group : {uint64_t(1) << 20, uint64_t(4096)}) {
        const auto o = vorl::reflate::open_in(raw, group);
        if (!o || o->record.size() > 65535) continue;
        Bytes zseed = {uint8_t(o->record.size()), uint8_t(o->record.size() >> 8)};
        zseed.insert(zseed.end(), o->record.begin(), o->record.end());
        zseed.insert(zseed.end(), o->plain.begin(), o->plain.end());
        put("reflate", zseed);
        put("reflate_ahead", zseed);
      }
      auto r = vorl::trevane::trevane_whole_deflate_stream(raw, vorl::trevane::TrevaneConfig::for_stream(raw.size()));
      if (!r.ok() || r->first.record.size() > 65535) continue;
      const Bytes& rec = r->first.record;
      Bytes seed = {uint8_t(rec.size()), uint8_t(rec.size() >> 8)};
      seed.insert(seed.end(), rec.begin(), rec.end());
      auto plain = r->second.text();
      seed.insert(seed.end(), plain.begin(), plain.end());
      put("trevane_record", seed);
      // A few streams are enough for the older envelopes: each seed re-creates one.
      if (plain.size() <= 20000 && ++legacy_streams <= 16) legacy_seeds(rec, Bytes(plain.begin(), plain.end()));
    }
    if (d) ::closedir(d);
  }

  // Snappy blocks: the re-creation's own output under every setting.
  for (const Bytes& s : {text(300, 20), text(5000, 21), csv(100), noise(200, 22), Bytes(3000, 'z'), Bytes{}}) {
    for (const auto& setting : vorl::resnappy::SNAPPY_SETTINGS) {
      put("resnappy", vorl::resnappy::compress(s, setting.bits, setting.variant));
      if (s.size() < 1000) break;
    }
  }
  store_seeds();

  if (argc >= 4) {
    // JPEGs from cjpeg and their compact forms.
    for (const std::string& path : files_in(argv[3])) {
      const Bytes j = read_file(path);
      put("jpg", j);
      if (auto form = vorl::jpeg::transcode(j, vorl::inner_codec())) put("jpg", *form);
    }
  }
  if (argc >= 5) {
    const std::string data = argv[4];
    // Record images of the committed texts, cut to a fuzzer's size, and the
    // texts themselves for the model.
    for (const std::string& path : files_in(data + "/records")) {
      Bytes t = read_file(path);
      if (t.size() > 6000) t.resize(6000);
      while (!t.empty() && t.back() != '\n') t.pop_back();
      put("record_image", t);
      if (auto image = vorl::record::transform(t)) put("record_image", *image);
    }
    for (const std::string& path : files_in(data + "/parquet"))
      if (ends_with(path, ".parquet")) parquet_models(read_file(path));
  }
  return 0;
}
