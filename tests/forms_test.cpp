// The frozen forms of tests/data/forms (written by scripts/make-forms.sh):
// every form restores to the length and SHA-256 its manifest gives, with the
// worker count held at 1, 2, 3, 8 and 16 and in a child process on one
// processor; every form whose original is kept is written again, byte for
// byte, as the manifest says; the store directory opens and reads every
// object back. A change that alters what an earlier build wrote or reads
// fails here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reflate/ahead.h"
#include "util/capped_child.h"
#include "util/sha256.h"
#include "util/testutil.h"
#include "util/threads_scope.h"
#include "vorl.h"

namespace vorl::forms_test {
namespace {

using test::Bytes;

// One manifest line: SHA-256, length, form, function, key=value arguments.
struct FormRow {
  std::string sha;
  // Kept as text until length() parses it. In a store_count row this column holds the number of
  // objects, not a byte length.
  std::string len;
  std::string form;
  std::string fn;
  // Sorted by key, so where() prints the arguments in key order, not in the manifest's order. A
  // key given twice keeps its last value.
  std::map<std::string, std::string> args;

  uint64_t length() const { return std::stoull(len); }
  const std::string& arg(const std::string& key) const {
    // Static because arg() returns a reference, which must outlive the call. A missing key
    // therefore reads the same as a key with an empty value.
    static const std::string none;
    auto it = args.find(key);
    return it == args.end() ? none : it->second;
  }
  std::string where() const {
    std::string s = form + " " + fn;
    for (const auto& [k, v] : args) s += " " + k + "=" + v;
    return s;
  }
};

std::string forms_dir() { return std::string(VORL_TEST_DATA) + "/forms"; }

const std::vector<FormRow>& manifest() {
  // Parsed once, on the first call; later calls share the same rows, so references into them stay
  // good for the whole run. A manifest that cannot be opened gives no rows, which the tests'
  // minimum counts turn into a failure.
  static const std::vector<FormRow> rows = [] {
    std::vector<FormRow> out;
    std::ifstream f(forms_dir() + "/MANIFEST.sha256");
    std::string line;
    while (std::getline(f, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream in(line);
      FormRow r;
      in >> r.sha >> r.len >> r.form >> r.fn;
      std::string kv;
      // Arguments are split at white space, so neither a key nor a value can contain a space.
      while (in >> kv) {
        const size_t eq = kv.find('=');
        // The first '=' divides the word, so a value may hold further ones. For a word without
        // '=', eq is npos, substr(0, npos) takes the whole word as the key, and the value is
        // empty.
        r.args[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
      }
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

Bytes form_file(const std::string& name) { return test::read_file(forms_dir() + "/" + name); }

// The bytes an original names: a kept file, or FILE*N (the file N times).
Bytes original_bytes(const std::string& source) {
  const size_t star = source.find('*');
  // Without a star, substr(0, npos) is the whole name. With "a.bin*3" it is "a.bin", and the loop
  // below appends that file three times.
  const Bytes one = form_file(source.substr(0, star));
  if (star == std::string::npos) return one;
  Bytes all;
  for (int i = std::stoi(source.substr(star + 1)); i > 0; --i) all.insert(all.end(), one.begin(), one.end());
  return all;
}

// Takes a buffer the library handed out.
Bytes take_handed(uint8_t* out, size_t len) {
  // The copy must come before the release, which also needs the buffer's length.
  Bytes b(out, out + len);
  vorl_free(out, len);
  return b;
}

void expect_restored(const FormRow& r, int rc, const Bytes& got, size_t workers) {
  // A fatal assertion in a helper leaves only the helper: the caller's loop goes on to the next
  // row, and the empty bytes passed for a failed call are not compared.
  ASSERT_EQ(rc, 0) << r.where() << " with " << workers << " workers";
  EXPECT_EQ(got.size(), r.length()) << r.where() << " with " << workers << " workers";
  EXPECT_EQ(test::sha256_hex(got), r.sha) << r.where() << " with " << workers << " workers";
}

TEST(FrozenForms, ManifestCoversEveryKind) {
  // The hash helper is checked against known digests first, since the restore tests rest on it.
  // The 56-byte input is a padding edge: 56 bytes, the 0x80 marker and the 8-byte length make 65,
  // one more than a 64-byte block, so a second block is needed.
  EXPECT_EQ(test::sha256_hex(Bytes{}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(test::sha256_hex(test::bytes_of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(test::sha256_hex(test::bytes_of(std::string(56, 'a'))),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");

  const auto& rows = manifest();
  ASSERT_GT(rows.size(), 50u);
  std::set<std::string> magics, fns, ways;
  for (const FormRow& r : rows) {
    fns.insert(r.fn);
    if (r.form == "store") continue;
    const Bytes f = form_file(r.form);
    ASSERT_TRUE(std::filesystem::is_regular_file(forms_dir() + "/" + r.form)) << r.where();
    if (f.size() >= 8) magics.insert(std::string(f.begin(), f.begin() + 8));
    // Keys look like "3/0/1": level 3, records 0, threads 1. The loop over levels below needs all
    // three of its combinations for each level from 0 to 6, 21 keys in all.
    if (r.fn == "compress2") ways.insert(r.arg("level") + "/" + r.arg("records") + "/" + r.arg("threads"));
    const std::string orig = r.arg("original");
    // "-" marks an original that was not kept; such a form can be restored but not written again.
    if (!orig.empty() && orig != "-") {
      EXPECT_TRUE(std::filesystem::is_regular_file(forms_dir() + "/" + orig.substr(0, orig.find('*')))) << r.where();
    }
  }
  for (const char* m : {"VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP", "VORLJPEG", "VORLRECS", "VORLCOLD",
                        "VORLPACK", "VORLBASE"}) {
    EXPECT_TRUE(magics.count(m)) << m;
  }
  for (int level = 0; level <= 6; ++level) {
    for (const char* way : {"/0/1", "/0/0", "/1/1"}) EXPECT_TRUE(ways.count(std::to_string(level) + way)) << level << way;
  }
  for (const char* fn : {"compress2", "compress_with_base", "pack", "unpack_object", "older", "store_get",
                         "store_deleted", "store_count"}) {
    EXPECT_TRUE(fns.count(fn)) << fn;
  }
  // The set stays small.
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(forms_dir())) {
    if (e.is_regular_file()) total += e.file_size();
  }
  // The limit is 3 MiB (3145728 bytes) over everything under the directory, the manifest and the
  // store included.
  EXPECT_LE(total, uint64_t(3) << 20);
}

TEST(FrozenForms, RestoreWithAnyWorkerCount) {
  std::map<std::string, size_t> pack_objects;
  for (const FormRow& r : manifest()) {
    // Counting rows per form gives the object count expected of vorl_pack_len below, so the
    // manifest must list every object of a pack that it unpacks.
    if (r.fn == "unpack_object") ++pack_objects[r.form];
  }
  // A sound restore never makes a deflate group's pass again alone.
  const uint64_t retries = reflate::zlib::stretch_retries();
  for (size_t workers : {1, 2, 3, 8, 16}) {
    test::ThreadsScope scope(workers);
    // Made anew for each worker count; outside this loop it would let only the first count restore
    // these forms.
    std::set<std::string> restored;
    for (const FormRow& r : manifest()) {
      if (r.form == "store") continue;
      const Bytes in = form_file(r.form);
      uint8_t* out = nullptr;
      size_t len = 0;
      if (r.fn == "compress_with_base") {
        const Bytes base = form_file(r.arg("base"));
        const int rc = vorl_decompress_with_base(base.data(), base.size(), in.data(), in.size(), &out, &len);
        expect_restored(r, rc, rc == 0 ? take_handed(out, len) : Bytes{}, workers);
        // A form written against a base must be refused with -2 when no base is supplied.
        EXPECT_EQ(vorl_decompress2(in.data(), in.size(), &out, &len), -2) << r.where();
      } else if (r.fn == "unpack_object") {
        const int rc = vorl_unpack_object(in.data(), in.size(), std::stoull(r.arg("index")), &out, &len);
        expect_restored(r, rc, rc == 0 ? take_handed(out, len) : Bytes{}, workers);
        EXPECT_EQ(vorl_pack_len(in.data(), in.size()), int64_t(pack_objects[r.form])) << r.where();
      } else if (restored.insert(r.form).second) {
        // One form written by several calls (equal bytes) is restored once.
        const int rc = vorl_decompress2(in.data(), in.size(), &out, &len);
        expect_restored(r, rc, rc == 0 ? take_handed(out, len) : Bytes{}, workers);
      }
    }
  }
  // Compared once after all worker counts, so a retry in any of the restores above shows here.
  EXPECT_EQ(reflate::zlib::stretch_retries(), retries);
}

// The forms vorl_decompress2 restores, restored by a child process that may
// run on one processor only (its worker count left to what that allows).
TEST(FrozenForms, RestoreOnOneProcessor) {
  EXPECT_TRUE(test::in_child(
      [] {
        std::set<std::string> restored;
        for (const FormRow& r : manifest()) {
          // The insertion stands last in the condition, so rows skipped for another reason never
          // enter the set, and its size counts just the forms tried here.
          if (r.form == "store" || r.fn == "compress_with_base" || r.fn == "unpack_object" ||
              !restored.insert(r.form).second)
            continue;
          const Bytes in = form_file(r.form);
          uint8_t* out = nullptr;
          size_t len = 0;
          const int rc = vorl_decompress2(in.data(), in.size(), &out, &len);
          expect_restored(r, rc, rc == 0 ? take_handed(out, len) : Bytes{}, 1);
        }
        // Keeps the test from passing when the loop found little or nothing to restore.
        EXPECT_GT(restored.size(), 40u);
      },
      {.one_processor = true}));
}

TEST(FrozenForms, WritersGiveTheSameBytes) {
  size_t checked = 0;
  for (const FormRow& r : manifest()) {
    uint8_t* out = nullptr;
    size_t len = 0;
    int rc = -9;
    if (r.fn == "compress2" && r.arg("original") != "-") {
      const Bytes in = original_bytes(r.arg("original"));
      rc = vorl_compress2(in.data(), in.size(), uint32_t(std::stoul(r.arg("level"))), std::stoi(r.arg("records")),
                          std::stoi(r.arg("threads")), &out, &len);
    } else if (r.fn == "compress_with_base") {
      const Bytes base = form_file(r.arg("base")), in = form_file(r.arg("original"));
      rc = vorl_compress_with_base(base.data(), base.size(), in.data(), in.size(), std::stoi(r.arg("ultra")), &out,
                                   &len);
    } else if (r.fn == "pack") {
      std::vector<Bytes> objects;
      std::istringstream names(r.arg("objects"));
      // The order of the comma-separated names is the order of the objects in the pack, so
      // changing it in the manifest changes the bytes written.
      for (std::string name; std::getline(names, name, ',');) objects.push_back(form_file(name));
      // These point into the buffers that objects owns, so objects must stay alive and unchanged
      // until vorl_pack returns.
      std::vector<const uint8_t*> ptrs;
      std::vector<size_t> lens;
      for (const Bytes& o : objects) {
        ptrs.push_back(o.data());
        lens.push_back(o.size());
      }
      rc = vorl_pack(ptrs.data(), lens.data(), objects.size(), uint32_t(std::stoul(r.arg("level"))), &out, &len);
    } else {
      continue;
    }
    ASSERT_EQ(rc, 0) << r.where();
    const Bytes written = take_handed(out, len);
    // Compared as a bool so that a mismatch reports the sizes instead of printing both byte
    // vectors.
    EXPECT_TRUE(written == form_file(r.form)) << r.where() << ": " << written.size() << " bytes written now";
    ++checked;
  }
  EXPECT_GT(checked, 40u);
}

TEST(FrozenForms, StoreSnapshotReadsEveryObject) {
  // Opening may write (a fresh table, the index); the committed copy stays as
  // it is.
  const std::string root = test::temp_dir(), dir = root + "/store";
  std::filesystem::copy(forms_dir() + "/store", dir, std::filesystem::copy_options::recursive);
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  ASSERT_NE(s, nullptr);
  size_t live = 0;
  for (const FormRow& r : manifest()) {
    if (r.form != "store") continue;
    if (r.fn == "store_count") {
      EXPECT_EQ(vorl_store_count(s), int64_t(r.length()));
      continue;
    }
    const uint32_t id = uint32_t(std::stoul(r.arg("id")));
    uint8_t* out = nullptr;
    size_t len = 0;
    const int rc = vorl_store_get(s, id, &out, &len);
    if (r.fn == "store_deleted") {
      EXPECT_EQ(rc, -2) << r.where();
      if (rc == 0) vorl_free(out, len);
      continue;
    }
    expect_restored(r, rc, rc == 0 ? take_handed(out, len) : Bytes{}, 0);
    // The name must lead back to the same id, so a live row has to name the object its name
    // currently resolves to.
    EXPECT_EQ(vorl_store_id_of(s, r.arg("name").c_str()), int64_t(id)) << r.where();
    ++live;
  }
  EXPECT_GE(live, 5u);
  EXPECT_EQ(vorl_store_verify(s), 0);
  // The store is closed before its directory is removed.
  vorl_store_close(s);
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace vorl::forms_test
