// JPEG model: the services the level entry points use before their own path.
//
// The model is not part of this build yet: it declines every image, so the
// entry points compress JPEG files with their own path.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorl::jpeg {

// For input beginning FF D8 FF: appends the JPEG envelope ("VORLJPEG", the
// input length as LEB128, the model's compact form) and returns true when the
// model accepts the image and its form plus 16 bytes is shorter than the
// input; otherwise appends nothing and returns false.
inline bool wrap(std::span<const uint8_t>, std::vector<uint8_t>&) { return false; }

}  // namespace vorl::jpeg
