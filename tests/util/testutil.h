// Shared test helpers: sample data of several shapes, files of the machine,
// and running a real producer (gzip, zstd, python3 ...) over bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorl::test {

using Bytes = std::vector<uint8_t>;

constexpr size_t MIB = 1048576;

Bytes bytes_of(const std::string& s);
// Deterministic pseudo-random bytes.
Bytes random_bytes(size_t n, uint64_t seed = 1);
// English-like text made of a fixed vocabulary, deterministic.
Bytes text_bytes(size_t n, uint64_t seed = 1);
// Reads a whole file; empty when it cannot be read.
Bytes read_file(const std::string& path);
// The first n bytes of real files on the machine (licences, headers, binaries
// under /usr), concatenated; deterministic for a given machine.
Bytes system_text(size_t n);
Bytes system_binary(size_t n);
// Runs `command` through the shell with `input` on its standard input and
// returns its standard output; fails the calling test on a non-zero exit.
Bytes run_filter(const std::string& command, const Bytes& input);
// A fresh directory for the test's files.
std::string temp_dir();
// Processor time used so far by the whole process, in seconds: bounds on work
// done that hold however loaded the machine is (wall time does not).
double cpu_seconds();
// The default level's stream for in.
Bytes compress(const Bytes& in);
// Restores anything the library writes into room for len bytes (and one
// more, so an overlong result shows); fails the calling test and returns no
// bytes when decoding fails.
Bytes restore(const Bytes& stream, size_t len);
// One damaged copy of a valid input for the bounded fuzz tests: the state x
// steps a 64-bit LCG; every fourth round cuts the input short, the others
// flip bits of one byte.
Bytes mutate(const Bytes& in, int round, uint64_t& x);

// Paths of this checkout and its build. Only testutil.cpp is compiled with
// them, so every other test object is the same in any checkout and a cache
// of compiled objects finds it again.
const char* test_data_dir();  // the committed fixtures, tests/data
const char* source_dir();     // the checkout
const char* shared_library_path();
const char* store_example_path();

}  // namespace vorl::test

#define VORL_TEST_DATA (::vorl::test::test_data_dir())
#define VORL_SOURCE_DIR (::vorl::test::source_dir())
// Builds with the shared library and the store example.
#ifdef VORL_HAS_SHARED_LIBRARY
#define VORL_SHARED_LIBRARY (::vorl::test::shared_library_path())
#define VORL_STORE_EXAMPLE (::vorl::test::store_example_path())
#endif
