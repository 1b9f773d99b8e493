#include "huffman.h"

#include "error.h"

namespace vorl::huffman {

Lengths build_lengths(const Frequencies&) { fatal("huffman: not built yet"); }
CanonicalCodes build_codes(const Lengths&) { fatal("huffman: not built yet"); }
size_t pack_lengths_v8(const Lengths&, std::vector<uint8_t>&) { fatal("huffman: not built yet"); }
std::optional<Unpacked> unpack_lengths_v8(std::span<const uint8_t>) { fatal("huffman: not built yet"); }
Lengths package_merge::lengths(const Frequencies&, unsigned) { fatal("huffman: not built yet"); }

}  // namespace vorl::huffman
