#include "record/model.h"

#include <atomic>

namespace vorl::record {

namespace {
std::atomic<const TestModel*> TEST_MODEL{nullptr};
}  // namespace

void set_test_model(const TestModel* model) { TEST_MODEL.store(model); }

std::optional<std::vector<uint8_t>> transform(std::span<const uint8_t> text) {
  if (const TestModel* m = TEST_MODEL.load()) return m->transform(text);
  // No record model in this build: no text holds a record kind it knows.
  return std::nullopt;
}

Status<> inverse_into(std::span<const uint8_t> image, std::vector<uint8_t>& out) {
  if (const TestModel* m = TEST_MODEL.load()) return m->inverse_into(image, out);
  out.clear();
  // Without the model no image can be read; the magic test is the first one
  // the model makes, so every image fails there.
  return CodecError::corrupted("record image: magic");
}

}  // namespace vorl::record
