// JPEG model: the services the level entry points, the envelope readers and
// the containers use.
//
//   "VORLJPEG" | LEB128 length of the JPEG | payload
//
// The payload is the compact form "VJPG" (jpg/pack.h); envelopes of earlier
// writers may hold Lepton-format data instead, which restores through the
// Lepton decoder (jpg/lepton.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inner_codec.h"

namespace vorl::jpeg {

// For input beginning FF D8 FF: appends the JPEG envelope (the magic, the
// input length as LEB128, the model's compact form) and returns true when the
// model accepts the image and its form plus 16 bytes is shorter than the
// input; otherwise appends nothing and returns false. The form's header blob
// is coded with inner.max_blocks.
bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, const InnerCodec& inner);

// The JPEG an envelope's payload restores; nothing when it does not. `limit`,
// when given, bounds the restored length (a longer result is no result).
std::optional<std::vector<uint8_t>> restore(std::span<const uint8_t> payload,
                                            std::optional<size_t> limit = std::nullopt);

// The compact form of a JPEG found inside a container (input beginning
// FF D8 FF), without the size rule of wrap; nothing when not accepted.
std::optional<std::vector<uint8_t>> transcode(std::span<const uint8_t> input, const InnerCodec& inner);

}  // namespace vorl::jpeg
