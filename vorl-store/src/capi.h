// The C interface's store handle: one open store owned by the caller of
// vorl_store_open until vorl_store_close.
#pragma once

#include <memory>

#include "vorl-store/src/store.h"

struct vorl_store_t {
  std::unique_ptr<vorl_store::Store> store;
};
