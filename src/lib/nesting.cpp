/*
 * Keeps a per-thread depth that scopes replace and later restore.
 */
#include "lib/nesting.h"

namespace vorl {

namespace {

thread_local unsigned NESTING = 0;

}  // namespace

unsigned nesting_depth() { return NESTING; }
// Saved before the overwrite, so scopes can nest.
NestScope::NestScope(unsigned depth) : saved_(NESTING) { NESTING = depth; }
NestScope::~NestScope() { NESTING = saved_; }

}  // namespace vorl
