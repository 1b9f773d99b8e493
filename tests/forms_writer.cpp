// Writer of the frozen forms in tests/data/forms (built with the tests as
// build/forms_writer, driven by scripts/make-forms.sh): each command writes
// one form with this build's library, or one input for the producers the
// script runs.
//
//   forms_writer compress LEVEL RECORDS THREADS IN OUT   vorl_compress2
//   forms_writer base ULTRA BASE IN OUT                  vorl_compress_with_base
//   forms_writer pack LEVEL OUT IN...                    vorl_pack
//   forms_writer restore IN OUT                          vorl_decompress2
//   forms_writer older MAGIC GZ OUT                      an envelope of an older kind
//   forms_writer store DIR OP...                         store operations, in order
//   forms_writer ppm W H GREY SEED OUT                   a picture for cjpeg
//
// The older kinds are read by the library and no longer written; they are
// made here as their writers laid them out, from one gzip member GZ:
//   "VORLGZIP"  the recipe as stored (member header, engine record, plain
//               length, trailer, tail), then the members' plain data;
//   "VORLDEFL"  a segment recipe of header and trailer verbatim (op 0) and the
//               engine's stream between them (op 1), compressed, then the
//               plain data;
//   "VORLDEF2"  the current container opening (deflate engine only) under the
//               older magic, from before base references existed.
// Recipes and plain data are compressed at the default level, as those
// writers did.
//
// Store operations: put:NAME:FILE (prints "put ID NAME FILE"), flush,
// delete:NAME and rebase:NAME (the newest object of that name; print
// "delete ID NAME", "rebase ID NAME"); then a flush and "count N"
// (vorl_store_count).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "deflate.h"
#include "lib/inner.h"
#include "record/varint.h"
#include "trevane/stream_processor.h"
#include "util/jpeg_fixtures.h"
#include "vorl.h"
#include "x86_compress.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "forms_writer: %s\n", what.c_str());
  std::exit(1);
}

Bytes read_all(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) die("cannot read " + path);
  Bytes out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

void write_all(const std::string& path, std::span<const uint8_t> bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) {
    die("cannot write " + path);
  }
}

// Writes a buffer the library handed out, then releases it.
void write_handed(const std::string& path, int rc, uint8_t* out, size_t len, const char* what) {
  if (rc != 0) die(std::string(what) + " failed: " + std::to_string(rc));
  write_all(path, {out, len});
  vorl_free(out, len);
}

void append(Bytes& to, std::span<const uint8_t> more) { to.insert(to.end(), more.begin(), more.end()); }

Bytes compressed(std::span<const uint8_t> in) {
  Bytes out;
  vorl::compress_into(in, out);
  return out;
}

// One gzip member without optional header fields: header (10 bytes), the
// engine's record and plain text of the deflate stream, trailer (8 bytes).
struct Member {
  std::span<const uint8_t> header, trailer;
  Bytes record, text;
};

Member member_of(const Bytes& gz) {
  if (gz.size() < 18 || gz[0] != 0x1f || gz[1] != 0x8b || gz[2] != 8 || gz[3] != 0) die("not a plain gzip member");
  const std::span<const uint8_t> stream(gz.data() + 10, gz.size() - 18);
  auto r = vorl::trevane::trevane_whole_deflate_stream(stream, vorl::trevane::TrevaneConfig::for_stream(stream.size()));
  if (!r.ok() || r->first.compressed_size != stream.size()) die("the deflate engine does not take the member whole");
  auto text = r->second.text();
  return {std::span<const uint8_t>(gz).first(10), std::span<const uint8_t>(gz).last(8), r->first.record,
          Bytes(text.begin(), text.end())};
}

Bytes older_envelope(const std::string& magic, const Bytes& gz) {
  Bytes recipe, plain;
  if (magic == "VORLDEF2") {
    auto o = vorl::deflate::open_with(gz, true, vorl::inner_codec());
    if (!o) die("the gzip file does not open");
    recipe = compressed(o->recipe);
    plain = std::move(o->plain);
  } else {
    Member m = member_of(gz);
    if (magic == "VORLGZIP") {
      vorl::record::put_varint(recipe, 1);
      vorl::record::put_varint(recipe, m.header.size());
      append(recipe, m.header);
      vorl::record::put_varint(recipe, m.record.size());
      append(recipe, m.record);
      vorl::record::put_varint(recipe, m.text.size());
      append(recipe, m.trailer);
      vorl::record::put_varint(recipe, 0);
    } else if (magic == "VORLDEFL") {
      Bytes r;
      vorl::record::put_varint(r, 3);
      for (int part = 0; part < 3; ++part) {
        if (part == 1) {
          r.push_back(1);
          vorl::record::put_varint(r, m.record.size());
          append(r, m.record);
          vorl::record::put_varint(r, m.text.size());
          continue;
        }
        const std::span<const uint8_t> b = part == 0 ? m.header : m.trailer;
        r.push_back(0);
        vorl::record::put_varint(r, b.size());
        append(r, b);
      }
      recipe = compressed(r);
    } else {
      die("no older kind " + magic);
    }
    plain = std::move(m.text);
  }
  Bytes out(magic.begin(), magic.end());
  vorl::record::put_varint(out, gz.size());
  vorl::record::put_varint(out, recipe.size());
  append(out, recipe);
  append(out, compressed(plain));
  return out;
}

void run_store(const std::string& dir, int argc, char** argv) {
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  if (!s) die("cannot open the store in " + dir);
  for (int i = 0; i < argc; ++i) {
    const std::string op = argv[i];
    if (op.rfind("put:", 0) == 0) {
      const size_t colon = op.find(':', 4);
      if (colon == std::string::npos) die("put:NAME:FILE");
      const std::string name = op.substr(4, colon - 4), file = op.substr(colon + 1);
      const Bytes data = read_all(file);
      const int64_t id = vorl_store_put(s, name.c_str(), data.data(), data.size());
      if (id < 0) die("put " + name + " failed");
      std::printf("put %lld %s %s\n", static_cast<long long>(id), name.c_str(), file.c_str());
    } else if (op == "flush") {
      if (vorl_store_flush(s) != 0) die("flush failed");
    } else if (op.rfind("delete:", 0) == 0 || op.rfind("rebase:", 0) == 0) {
      const std::string what = op.substr(0, 6), name = op.substr(7);
      const int64_t id = vorl_store_id_of(s, name.c_str());
      if (id < 0) die("no object " + name);
      const int rc = what == "delete" ? vorl_store_delete(s, uint32_t(id)) : vorl_store_rebase(s, uint32_t(id));
      if (rc != 0) die(op + " failed: " + std::to_string(rc));
      std::printf("%s %lld %s\n", what.c_str(), static_cast<long long>(id), name.c_str());
    } else {
      die("no store operation " + op);
    }
  }
  if (vorl_store_flush(s) != 0) die("flush failed");
  std::printf("count %lld\n", static_cast<long long>(vorl_store_count(s)));
  vorl_store_close(s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  uint8_t* out = nullptr;
  size_t len = 0;
  if (cmd == "compress" && argc == 7) {
    const Bytes in = read_all(argv[5]);
    const int rc = vorl_compress2(in.data(), in.size(), uint32_t(std::atoi(argv[2])), std::atoi(argv[3]),
                                  std::atoi(argv[4]), &out, &len);
    write_handed(argv[6], rc, out, len, "vorl_compress2");
  } else if (cmd == "base" && argc == 6) {
    const Bytes base = read_all(argv[3]), in = read_all(argv[4]);
    const int rc = vorl_compress_with_base(base.data(), base.size(), in.data(), in.size(), std::atoi(argv[2]), &out,
                                           &len);
    write_handed(argv[5], rc, out, len, "vorl_compress_with_base");
  } else if (cmd == "pack" && argc >= 4) {
    std::vector<Bytes> objects;
    for (int i = 4; i < argc; ++i) objects.push_back(read_all(argv[i]));
    std::vector<const uint8_t*> ptrs;
    std::vector<size_t> lens;
    for (const Bytes& o : objects) {
      ptrs.push_back(o.data());
      lens.push_back(o.size());
    }
    const int rc = vorl_pack(ptrs.data(), lens.data(), objects.size(), uint32_t(std::atoi(argv[2])), &out, &len);
    write_handed(argv[3], rc, out, len, "vorl_pack");
  } else if (cmd == "restore" && argc == 4) {
    const Bytes in = read_all(argv[2]);
    const int rc = vorl_decompress2(in.data(), in.size(), &out, &len);
    write_handed(argv[3], rc, out, len, "vorl_decompress2");
  } else if (cmd == "older" && argc == 5) {
    write_all(argv[4], older_envelope(argv[2], read_all(argv[3])));
  } else if (cmd == "store" && argc >= 3) {
    run_store(argv[2], argc - 3, argv + 3);
  } else if (cmd == "ppm" && argc == 7) {
    write_all(argv[6], vorl::test::jpeg_fixture::ppm(std::stoul(argv[2]), std::stoul(argv[3]), std::atoi(argv[4]) != 0,
                                                      std::stoull(argv[5])));
  } else {
    die("usage: see the comment at the top of tests/forms_writer.cpp");
  }
  return 0;
}
