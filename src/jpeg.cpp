/*
 * Packing runs only on input that passes the signature test, and restoring picks one of two
 * decoders by testing the payload itself.
 */
#include "jpeg.h"

#include "jpg/lepton.h"
#include "jpg/pack.h"
#include "magic.h"
#include "record/varint.h"

namespace vorl::jpeg {

bool wrap(std::span<const uint8_t> input, std::vector<uint8_t>& out, const InnerCodec& inner) {
  if (!jpeg_signature(input)) return false;
  auto payload = jpg::pack(input, inner);
  // For a 1000-byte input, a 983-byte payload is kept and a 984-byte one refused; out is still
  // untouched here.
  if (!payload || payload->size() + 16 >= input.size()) return false;
  put_magic(out, Magic::JPEG);
  record::put_varint(out, input.size());
  out.insert(out.end(), payload->begin(), payload->end());
  return true;
}

std::optional<std::vector<uint8_t>> restore(std::span<const uint8_t> payload, std::optional<size_t> limit) {
  if (jpg::is_compact(payload)) return jpg::unpack(payload, limit);
  auto out = jpg::lepton::restore(payload);
  // The Lepton decoder takes no limit, so its finished result is measured here; a length equal to
  // the limit passes.
  if (out && limit && out->size() > *limit) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> transcode(std::span<const uint8_t> input, const InnerCodec& inner) {
  if (!jpeg_signature(input)) return std::nullopt;
  return jpg::pack(input, inner);
}

}  // namespace vorl::jpeg
