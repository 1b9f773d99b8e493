#include "record/model.h"

#include <atomic>

#include "record/image.h"
#include "record/parse.h"

namespace vorl::record {

namespace {
std::atomic<const TestModel*> TEST_MODEL{nullptr};
}  // namespace

void set_test_model(const TestModel* model) { TEST_MODEL.store(model); }

std::optional<std::vector<uint8_t>> transform(std::span<const uint8_t> text) {
  if (const TestModel* m = TEST_MODEL.load()) return m->transform(text);
  return transform_text(text);
}

Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out, uint64_t limit) {
  if (const TestModel* m = TEST_MODEL.load()) return m->inverse_into(image, out);
  return decode_image(image, out, limit);
}

Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out) {
  return inverse_into(image, out, TEXT_LIMIT);
}

}  // namespace vorl::record
