#include "huff8.h"

namespace vorl::huff8 {

std::optional<Table> Table::build(const huffman::Lengths&) { fatal("huff8: not built yet"); }
bool Table::rebuild(const huffman::Lengths&) { fatal("huff8: not built yet"); }
Codes Codes::from_lengths(const huffman::Lengths&) { fatal("huff8: not built yet"); }
bool decode_with(const Table&, const std::array<bits::Stream, STREAMS>&, size_t, bool, std::span<uint8_t>) {
  fatal("huff8: not built yet");
}
bool decode_reference(const Table&, const std::array<bits::Stream, STREAMS>&, size_t, bool, std::span<uint8_t>) {
  fatal("huff8: not built yet");
}
void encode_with(std::span<const uint8_t>, const Codes&, uint32_t, std::vector<uint8_t>&) {
  fatal("huff8: not built yet");
}

}  // namespace vorl::huff8
