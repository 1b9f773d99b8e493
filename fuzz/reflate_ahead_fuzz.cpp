// A record closed through the model's pass run ahead in stretches must give
// what the model alone gives, for damaged and forged records too: the same
// stream, or nothing in both. Input as for reflate_fuzz: a 2-byte record
// length L (little-endian), L record bytes, then the plain data.
#include "fuzz_common.h"
#include "parallel.h"
#include "reflate/ahead.h"
#include "reflate/reflate.h"
#include "test_hooks.h"

namespace rf = vorl::reflate;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = vorl::fuzz::record_input(data, size);
  if (!in) return 0;
  const auto [record, plain] = *in;
  const uint64_t cap = 2 * plain.size() + 1024;
  vorl::THREADS.store(1);
  const auto alone = rf::close(plain, record, cap);
  // Stretches of a few hundred bytes: a group of a few KiB is cut into many.
  vorl::THREADS.store(4);
  rf::zlib::stretch_for_test(300);
  const auto ahead = rf::close(plain, record, cap);
  rf::zlib::stretch_for_test(0);
  vorl::THREADS.store(0);
  vorl::fuzz::check(alone.has_value() == ahead.has_value(),
                    "stretches close a record that the model alone does not, or the reverse");
  if (alone) vorl::fuzz::check(*alone == *ahead, "stretches close a record to another stream");
  return 0;
}
