/*
 * Makes sample bytes, runs shell commands over them and wraps the library's compress and
 * decompress calls for tests. The generators depend only on length and seed, while the samples
 * built from system files go through read_file and gather, which falls back to generated text.
 * run_filter passes data through files in a directory from temp_dir, whose atomic counter is the
 * state shared between calls. Failures in run_filter and restore are recorded as non-fatal
 * expectations, so the helper still returns to the test.
 */
#include "util/testutil.h"

#include "lib/dispatch.h"
#include "x86_compress.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vorl::test {

const char* test_data_dir() { return VORL_PATH_TEST_DATA; }
const char* source_dir() { return VORL_PATH_SOURCE; }
#ifdef VORL_PATH_SHARED_LIBRARY
const char* shared_library_path() { return VORL_PATH_SHARED_LIBRARY; }
const char* store_example_path() { return VORL_PATH_STORE_EXAMPLE; }
#else
const char* shared_library_path() { return ""; }
const char* store_example_path() { return ""; }
#endif

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(size_t n, uint64_t seed) {
  Bytes out(n);
  // The added 1 gives seed 0 a nonzero state; from zero, the xorshift steps below would yield
  // zeros forever.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

Bytes text_bytes(size_t n, uint64_t seed) {
  static const char* words[] = {"the", "of", "and", "to", "in", "compression", "block", "stream", "a", "is",
                                "that", "for", "it", "as", "with", "data", "was", "on", "be", "by", "this",
                                "table", "window", "match", "literal", "offset", "length", "value", "from"};
  Bytes out;
  // The last word may overrun n: the longest, "compression", adds 11 bytes and a separator, so
  // from n - 1 the size reaches n + 11, within the reserve. The resize below then cuts the text to
  // n, possibly inside a word.
  out.reserve(n + 16);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  while (out.size() < n) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const char* w = words[x % (sizeof(words) / sizeof(words[0]))];
    while (*w) out.push_back(static_cast<uint8_t>(*w++));
    out.push_back((x >> 20) % 11 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

Bytes read_file(const std::string& path) {
  // Room for the whole file at once and large reads: a stream read byte by
  // byte into a growing vector costs many times more, most of all under the
  // sanitizers, and the corpus tests read thousands of files.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  Bytes out;
  struct stat st;
  // The size is only a hint for the reservation; the loop below reads until fread returns nothing,
  // so a wrong or zero size still gives the full contents.
  if (fstat(fileno(f), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[1 << 16];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

// Goes round the list again until n bytes are collected, so short files repeat. Unreadable ones
// add nothing and are skipped.
static Bytes gather(const std::vector<std::string>& paths, size_t n) {
  Bytes out;
  while (out.size() < n) {
    size_t before = out.size();
    for (const auto& p : paths) {
      Bytes b = read_file(p);
      out.insert(out.end(), b.begin(), b.end());
      if (out.size() >= n) break;
    }
    // A round that added nothing would repeat forever, so generated text takes over.
    if (out.size() == before) return text_bytes(n);  // nothing readable
  }
  out.resize(n);
  return out;
}

Bytes system_text(size_t n) {
  return gather({"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0",
                 "/usr/include/stdlib.h", "/usr/include/unistd.h", "/usr/share/common-licenses/LGPL-2.1",
                 "/usr/include/x86_64-linux-gnu/sys/socket.h"},
                n);
}

Bytes system_binary(size_t n) {
  return gather({"/usr/bin/cmake", "/usr/bin/git", "/bin/bash", "/usr/bin/perl"}, n);
}

Bytes run_filter(const std::string& command, const Bytes& input) {
  std::string dir = temp_dir();
  std::string in = dir + "/in", out = dir + "/out";
  {
    // The inner scope closes the stream, flushing the input to disk before the command starts.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
  }
  // The parentheses make the redirections cover the whole command: without them, in "a | b", the
  // input would go to b instead of a.
  std::string cmd = "(" + command + ") < '" + in + "' > '" + out + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_TRUE(rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << "command failed: " << command;
  Bytes result = read_file(out);
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir.c_str());
  return result;
}

std::string temp_dir() {
  static std::atomic<int> counter{0};
  const char* base = std::getenv("VORL_TEST_TMP");
  std::string root = base && *base ? base : "/tmp";
  mkdir(root.c_str(), 0755);
  // A directory left by an earlier process of the same id is passed over:
  // every call gets one it made itself, empty.
  std::string dir;
  do {
    // The counter advances on each try, so a name already taken leads to the next number.
    dir = root + "/vorl-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  } while (mkdir(dir.c_str(), 0755) != 0 && errno == EEXIST);
  return dir;
}

Bytes compress(const Bytes& in) {
  Bytes out;
  compress_into(in, out);
  return out;
}

Bytes restore(const Bytes& stream, size_t len) {
  Bytes back(len + 1);
  auto r = decompress_into(stream, back.data(), back.size());
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  // The expectation above does not stop the function, so this return keeps *r from being read on
  // an error.
  if (!r.ok()) return {};
  back.resize(*r);
  return back;
}

// The input must not be empty, since its size is a divisor. The caller keeps x between calls, so
// successive rounds damage different places.
Bytes mutate(const Bytes& in, int round, uint64_t& x) {
  Bytes m = in;
  x = x * 6364136223846793005ull + 1442695040888963407ull;
  if (round % 4 == 0) {
    // The remainder is below the size, so the copy always loses at least one byte and may end up
    // empty.
    m.resize((x >> 33) % m.size());
  } else {
    // The mask is between 1 and 255, never 0, so the chosen byte always changes.
    m[(x >> 33) % m.size()] ^= uint8_t(1 + (x >> 20) % 255);
  }
  return m;
}

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace vorl::test
