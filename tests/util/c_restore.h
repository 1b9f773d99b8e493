// Restoring through the C interface's vorl_decompress2, keeping its result
// code: tests of readers that must end with a result or -2 on damaged input.
#pragma once

#include <cstdint>
#include <vector>

#include "vorl.h"

namespace vorl::test {

struct CRestored {
  int32_t rc = 0;
  std::vector<uint8_t> bytes;  // empty unless rc is 0
};

inline CRestored c_restore(const std::vector<uint8_t>& in) {
  CRestored r;
  uint8_t* out = nullptr;
  size_t len = 0;
  r.rc = vorl_decompress2(in.data(), in.size(), &out, &len);
  if (r.rc == 0) {
    r.bytes.assign(out, out + len);
    vorl_free(out, len);
  }
  return r;
}

}  // namespace vorl::test
