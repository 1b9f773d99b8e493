/*
 * Passes a text to the parser and an image to the decoder, unless a test model is installed, which
 * then answers instead. The hook is loaded on each call, so a change counts from the next one.
 */
#include "record/model.h"

#include <atomic>

#include "record/image.h"
#include "record/parse.h"
#include "test_hooks.h"

namespace vorl::record {

std::optional<std::vector<uint8_t>> transform(std::span<const uint8_t> text) {
  if (const TestModel* m = test_hooks::RECORD_MODEL.load()) return m->transform(text);
  return transform_text(text);
}

Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out, uint64_t limit) {
  if (const TestModel* m = test_hooks::RECORD_MODEL.load()) return m->inverse_into(image, out);
  return decode_image(image, out, limit);
}

Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out) {
  return inverse_into(image, out, TEXT_LIMIT);
}

}  // namespace vorl::record
