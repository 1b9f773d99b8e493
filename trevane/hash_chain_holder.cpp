/*
 * Picks the chain type for a stream and holds the search helpers that do not depend on that type.
 * make_hash_chain_holder turns the parameters into one concrete holder inside a variant, or an
 * error. The holder templates then call back here to compare prefixes shorter than 258 bytes and
 * to report a hop count that could not be found.
 */
#include "trevane/hash_chain_holder.h"

#include "error.h"

namespace vorl::trevane {

std::string MatchResult::debug() const {
  switch (tag) {
    case Tag::Success: return "Success(" + reference.debug() + ")";
    case Tag::NoInput: return "NoInput";
    case Tag::NoMoreMatchesFound: return "NoMoreMatchesFound";
  }
  return "";
}

// The first two bytes are read before max_len is looked at. With max_len 4, "abcd" against "abxd"
// gives 2, but against "axcd" gives 0, so a result of 1 never occurs.
uint32_t prefix_cmp_odd_size(uint32_t max_len, const uint8_t* a, const uint8_t* b) {
  if (a[0] != b[0] || a[1] != b[1]) return 0;
  for (uint32_t i = 2; i < max_len; ++i)
    if (a[i] != b[i]) return i;
  return max_len;
}

TrevaneError holder_detail::hops_not_found(const DeflateTokenReference& target, const TrevaneInput& cursor,
                                           bool with_hash, uint32_t hash, const std::string& listing,
                                           std::source_location where) {
  // The walk's trace goes into the error rather than to any output stream:
  // a library must not write into its host's output.
  std::string msg = "no match found\ntried to match " + target.debug() + " at input: " + cursor.debug();
  if (with_hash) msg += "\nhash " + std::to_string(hash);
  msg += listing;
  return err_exit_code(ExitCode::MatchNotFound, msg, where);
}

void holder_detail::dictionary_out_of_sync(const DeflateTokenReference& target) {
  // fatal gets a bare pointer into this string, so the string must outlive the call's locals; one
  // per thread keeps two failing threads from overwriting each other's text.
  static thread_local std::string msg;
  msg = "dictionary out of sync for " + target.debug();
  fatal(msg.c_str());
}

Result<HashChainHolderVariant> make_hash_chain_holder(const TokenPredictorParameters& params) {
  // Must come before any holder is built: the constructor shifts 1 by window_log, and 15 gives the
  // largest window, 32768.
  if (params.window_log > 15) return err_exit_code(ExitCode::InvalidParameterHeader, "window_log above 15");
  using K = HashAlgorithm::Kind;
  const HashAlgorithm& h = params.chain_hash;
  // The chain's type selects the holder's type, so each case below only has to name a chain.
  auto holder = [&](auto chain) -> HashChainHolderVariant {
    return HashChainHolderImpl<decltype(chain)>(std::move(chain), params);
  };
  switch (h.kind) {
    case K::NoHash: return HashChainHolderVariant(EmptyHashChainHolder{});
    case K::ZlibRotating:
      // This pair has a hash with its shift and mask fixed in the type; other pairs carry them as
      // run-time values.
      if (h.mask == 32767 && h.shift == 5) return holder(HashChainDefault<ZlibRotatingHashFixed<5, 32767>>());
      return holder(HashChainDefault<ZlibRotatingHash>(ZlibRotatingHash{h.mask, h.shift}));
    case K::MiniZ: return holder(HashChainDefault<MiniZHash>());
    case K::Libdeflate4Fast: return holder(HashChainDefault<LibdeflateHash4Fast>());
    case K::Libflate4Chain: return holder(HashChainLibflate4());
    case K::ZlibNG: return holder(HashChainDefault<ZlibNGHash>());
    case K::RandomVector: return holder(HashChainDefault<RandomVectorHash>());
    case K::Crc32c: return holder(HashChainDefault<Crc32cHash>());
  }
  // Reached only when kind holds a value that is none of the cases above.
  return err_exit_code(ExitCode::InvalidParameterHeader, "unknown hash algorithm");
}

}  // namespace vorl::trevane
