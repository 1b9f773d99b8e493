// The object store beside restic and borg: put and get speed (wall time) and
// the bytes each keeps on disk, for twenty versions of a tar of part of
// /usr/include and for a 64 MiB object of the machine's files followed by a
// copy with a few hundred scattered edits.
//
//   store_bench WORKDIR
//
// restic and borg run where they are on PATH (a row says so when one is
// missing). restic's repository password is made afresh from /dev/urandom
// for each run and reaches restic only through RESTIC_PASSWORD_FILE.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "util/store_tar_versions.h"
#include "vorl.h"

namespace {

namespace fs = std::filesystem;
using Object = std::vector<uint8_t>;

struct StoreBenchRow {
  std::string system;
  bool ok = true;
  double put_s = 0, get_s = 0;
  uint64_t stored = 0;
};

double store_bench_seconds(const std::function<bool()>& f, bool& ok) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!f()) ok = false;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

uint64_t store_bench_disk_bytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& f : fs::recursive_directory_iterator(dir))
    if (f.is_regular_file()) n += f.file_size();
  return n;
}

bool store_bench_run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool store_bench_have(const std::string& program) { return store_bench_run("command -v " + program); }

void store_bench_write(const fs::path& path, const Object& b) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

bool store_bench_same(const fs::path& path, const Object& b) {
  std::ifstream in(path, std::ios::binary);
  const Object got{std::istreambuf_iterator<char>(in), {}};
  return got == b;
}

StoreBenchRow store_bench_vorl(const fs::path& work, const std::vector<Object>& objects) {
  StoreBenchRow row{"vorl store"};
  const fs::path dir = work / "vorl";
  vorl_store_t* s = vorl_store_open(dir.c_str(), nullptr);
  if (s == nullptr) return {row.system, false};
  row.put_s = store_bench_seconds(
      [&] {
        for (const Object& b : objects)
          if (vorl_store_put(s, "object", b.data(), b.size()) < 0) return false;
        return vorl_store_flush(s) == 0;
      },
      row.ok);
  vorl_store_close(s);
  s = vorl_store_open(dir.c_str(), nullptr);
  if (s == nullptr) return {row.system, false};
  row.get_s = store_bench_seconds(
      [&] {
        bool good = true;
        for (size_t i = 0; i < objects.size(); ++i) {
          uint8_t* out = nullptr;
          size_t len = 0;
          if (vorl_store_get(s, uint32_t(i), &out, &len) != 0) return false;
          good = good && len == objects[i].size() && std::equal(out, out + len, objects[i].begin());
          vorl_free(out, len);
        }
        return good;
      },
      row.ok);
  vorl_store_close(s);
  row.stored = store_bench_disk_bytes(dir);
  return row;
}

// A peer that backs up a directory holding the one file "object", once per
// object, and restores each backup into a directory of its own. Writing the
// file before a backup and comparing it after a restore are not timed.
struct StoreBenchPeer {
  std::string system, program;
  std::function<std::string(const fs::path& repo)> init;
  std::function<std::string(const fs::path& repo, size_t i)> backup;  // run inside the staging directory
  std::function<std::string(const fs::path& repo, size_t i)> restore;  // run inside the target directory
};

StoreBenchRow store_bench_peer(const fs::path& work, const StoreBenchPeer& peer, const std::vector<Object>& objects) {
  StoreBenchRow row{peer.system};
  if (!store_bench_have(peer.program)) return {peer.system + " (not installed)", false};
  const fs::path repo = work / peer.program, stage = work / (peer.program + "-in");
  fs::create_directories(stage);
  if (!store_bench_run(peer.init(repo))) return {peer.system, false};
  for (size_t i = 0; i < objects.size(); ++i) {
    store_bench_write(stage / "object", objects[i]);
    row.put_s += store_bench_seconds(
        [&] { return store_bench_run("cd '" + stage.string() + "' && " + peer.backup(repo, i)); }, row.ok);
  }
  for (size_t i = 0; i < objects.size(); ++i) {
    const fs::path out = work / (peer.program + "-out" + std::to_string(i));
    fs::create_directories(out);
    row.get_s += store_bench_seconds(
        [&] { return store_bench_run("cd '" + out.string() + "' && " + peer.restore(repo, i)); }, row.ok);
    fs::path restored = out / "object";
    if (!fs::exists(restored)) restored = out / stage.relative_path() / "object";
    if (!store_bench_same(restored, objects[i])) row.ok = false;
    fs::remove_all(out);
  }
  row.stored = store_bench_disk_bytes(repo);
  return row;
}

std::vector<StoreBenchPeer> store_bench_peers(const fs::path& work) {
  // restic wants a password; a fresh random one in a file only this user reads.
  const fs::path password = work / "restic-password";
  {
    std::ifstream random("/dev/urandom", std::ios::binary);
    std::string hex;
    for (int i = 0; i < 32; ++i) {
      static const char digits[] = "0123456789abcdef";
      const int c = random.get();
      hex += digits[(c >> 4) & 15];
      hex += digits[c & 15];
    }
    std::ofstream(password, std::ios::trunc) << hex << "\n";
    ::chmod(password.c_str(), 0600);
  }
  ::setenv("RESTIC_PASSWORD_FILE", password.c_str(), 1);
  ::setenv("RESTIC_CACHE_DIR", (work / "restic-cache").c_str(), 1);
  ::setenv("BORG_BASE_DIR", (work / "borg-home").c_str(), 1);
  ::setenv("BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK", "yes", 1);
  const auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
  return {
      {"restic 0.14", "restic", [=](const fs::path& r) { return "restic init -q --repo " + q(r); },
       [=](const fs::path& r, size_t i) {
         return "restic backup -q --host bench --tag v" + std::to_string(i) + " --repo " + q(r) + " object";
       },
       [=](const fs::path& r, size_t i) {
         return "restic restore -q --repo " + q(r) + " --tag v" + std::to_string(i) + " latest --target .";
       }},
      {"borg 1.2 (no encryption)", "borg",
       [=](const fs::path& r) { return "borg init --encryption=none " + q(r); },
       [=](const fs::path& r, size_t i) { return "borg create " + q(r) + "::v" + std::to_string(i) + " object"; },
       [=](const fs::path& r, size_t i) { return "borg extract " + q(r) + "::v" + std::to_string(i); }},
  };
}

// The first `n` bytes of a few of the machine's programs, repeated as needed.
Object store_bench_binary(size_t n) {
  Object out;
  while (out.size() < n) {
    const size_t before = out.size();
    for (const char* path : {"/usr/bin/cmake", "/usr/bin/git", "/bin/bash", "/usr/bin/perl"}) {
      std::ifstream in(path, std::ios::binary);
      out.insert(out.end(), std::istreambuf_iterator<char>(in), {});
    }
    if (out.size() == before) break;
  }
  out.resize(n);
  return out;
}

void store_bench_table(const std::string& title, const fs::path& work, const std::vector<Object>& objects) {
  fs::create_directories(work);
  uint64_t total = 0;
  for (const Object& b : objects) total += b.size();
  std::printf("### %s: %zu objects, %.1f MB\n\n", title.c_str(), objects.size(), double(total) / 1e6);
  std::printf("| system | put MB/s | get MB/s | stored bytes | stored / input |\n|---|---:|---:|---:|---:|\n");
  std::vector<StoreBenchRow> rows{store_bench_vorl(work, objects)};
  for (const StoreBenchPeer& peer : store_bench_peers(work)) rows.push_back(store_bench_peer(work, peer, objects));
  for (const StoreBenchRow& r : rows) {
    if (!r.ok) {
      std::printf("| %s | failed | | | |\n", r.system.c_str());
      continue;
    }
    std::printf("| %s | %.1f | %.1f | %llu | %.4f |\n", r.system.c_str(), double(total) / 1e6 / r.put_s,
                double(total) / 1e6 / r.get_s, static_cast<unsigned long long>(r.stored),
                double(r.stored) / double(total));
  }
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: store_bench WORKDIR\n");
    return 2;
  }
  const fs::path work = fs::absolute(argv[1]);
  fs::remove_all(work);
  fs::create_directories(work);

  std::vector<Object> tars;
  {
    vorl::test::StoreTarVersions tree((work / "tree").string(), 3000000);
    for (int v = 0; v < 20; ++v) tars.push_back(tree.next());
  }
  store_bench_table("Twenty versions of a tar of part of /usr/include", work / "tars", tars);

  std::vector<Object> edit{store_bench_binary(size_t(64) << 20)};
  edit.push_back(edit[0]);
  vorl::test::store_scattered_edits(edit[1]);
  store_bench_table("A 64 MiB object and a copy with scattered edits", work / "edit", edit);
  fs::remove_all(work);
  return 0;
}
