// Versions of a real tree for the object store's tests and benchmark: a copy
// of the first files of /usr/include/linux (in name order, until `want` bytes),
// a few percent of its files rewritten before each version after the first
// (their letters change case), each version a reproducible tar of the tree.
// Also a few hundred scattered insertions, deletions and overwrites of an
// object. Needs only the standard library and the tar program, so the benchmark can
// use it as well as the tests.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorl::test {

class StoreTarVersions {
 public:
  StoreTarVersions(const std::string& tree, uint64_t want) : tree_(tree) {
    namespace fs = std::filesystem;
    std::vector<fs::path> sources;
    for (const auto& f : fs::recursive_directory_iterator("/usr/include/linux"))
      if (f.is_regular_file()) sources.push_back(f.path());
    std::sort(sources.begin(), sources.end());
    uint64_t total = 0;
    for (const fs::path& src : sources) {
      if (total >= want) break;
      const fs::path dst = fs::path(tree_) / fs::relative(src, "/usr/include");
      fs::create_directories(dst.parent_path());
      fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
      files_.push_back(dst);
      total += fs::file_size(dst);
    }
  }

  size_t file_count() const { return files_.size(); }

  // The tar of the next version: the tree as copied the first time, after
  // that with about 4 percent of its files rewritten.
  std::vector<uint8_t> next() {
    if (made_++ > 0) {
      for (size_t k = 0; k < files_.size() / 25 + 1; ++k) {
        x_ = x_ * 6364136223846793005ull + 1442695040888963407ull;
        const std::string path = files_[size_t(x_ >> 33) % files_.size()].string();
        std::string text;
        {
          std::ifstream in(path, std::ios::binary);
          text.assign(std::istreambuf_iterator<char>(in), {});
        }
        for (char& c : text)
          if (std::isalpha(static_cast<unsigned char>(c))) c ^= 0x20;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
      }
    }
    const std::string command =
        "tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - -C '" + tree_ + "' .";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run tar");
    std::vector<uint8_t> out;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.insert(out.end(), buf, buf + n);
    if (::pclose(pipe) != 0) throw std::runtime_error("tar failed on " + tree_);
    return out;
  }

 private:
  std::string tree_;
  std::vector<std::filesystem::path> files_;
  uint64_t x_ = 99;
  int made_ = 0;
};

// A few hundred scattered insertions, deletions and overwrites of `b`, the
// same for every run.
inline void store_scattered_edits(std::vector<uint8_t>& b) {
  uint64_t x = 12345;
  auto next = [&] { return x = x * 6364136223846793005ull + 1442695040888963407ull, x >> 33; };
  for (int k = 0; k < 300; ++k) {
    const size_t at = size_t(next() % (b.size() - 100)), n = 1 + size_t(next() % 40);
    switch (k % 3) {
      case 0:
        b.insert(b.begin() + ptrdiff_t(at), n, uint8_t(k));
        break;
      case 1:
        b.erase(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
        break;
      default:
        std::fill_n(b.data() + at, n, uint8_t(k));
    }
  }
}

}  // namespace vorl::test
