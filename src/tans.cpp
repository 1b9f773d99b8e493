#include "tans.h"

namespace vorl::tans {

std::vector<uint16_t> normalize(std::span<const uint32_t>, size_t) { fatal("tans: not built yet"); }
void spread(std::span<const uint16_t>, std::array<uint8_t, L>&) { fatal("tans: not built yet"); }
std::optional<EncodeTable> EncodeTable::build(std::span<const uint16_t>) { fatal("tans: not built yet"); }
bool DecodeTable::rebuild(std::span<const uint16_t>) { fatal("tans: not built yet"); }
void encode8_into(std::span<const uint8_t>, const EncodeTable&, std::vector<uint32_t>&, uint32_t,
                  std::vector<uint8_t>&) {
  fatal("tans: not built yet");
}
bool decode8_rows_with(const DecodeTable&, const std::array<bits::Stream, STREAMS>&, size_t, size_t, bool,
                       std::span<uint8_t>) {
  fatal("tans: not built yet");
}
bool decode_single3(const std::array<const DecodeTable*, 3>&, const std::array<bits::Stream, 3>&, size_t, size_t,
                    std::span<uint8_t>) {
  fatal("tans: not built yet");
}
bool decode8_rows_reference(const DecodeTable&, const std::array<bits::Stream, STREAMS>&, size_t, size_t, bool,
                            std::span<uint8_t>) {
  fatal("tans: not built yet");
}

}  // namespace vorl::tans
