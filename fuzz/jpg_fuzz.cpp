// The JPEG model: a (damaged) JPEG either gets a compact form that restores
// it byte for byte, or none. A (damaged) compact form restores to nothing, or
// to a JPEG within the limit that the model reads again and whose
// coefficients code to exactly the form's chunks: a form restores only when
// its chunks are the model's own coding of what they restore, which is what
// an undamaged form always is. A form restores alike from whole stores and
// from a row window.
#include "fuzz_common.h"
#include "jpeg.h"
#include "jpg/model.h"
#include "jpg/pack.h"
#include "jpg/parse.h"
#include "lib/inner.h"
#include "record/varint.h"

using vorl::fuzz::check;

namespace {

// The stored chunks of a compact form that restored (so its fields read).
std::vector<std::span<const uint8_t>> stored_chunks(std::span<const uint8_t> form) {
  auto next = [&](size_t& pos) { return *vorl::record::get_varint(form, pos); };
  size_t pos = 5;
  pos += size_t(next(pos));
  const uint64_t scans = next(pos);
  for (uint64_t s = 0; s < scans; ++s) {
    const uint64_t pads = next(pos);
    for (uint64_t i = 0; i < pads; ++i) {
      next(pos);
      ++pos;
    }
  }
  std::vector<uint64_t> lens(size_t(next(pos)));
  for (uint64_t& len : lens) len = next(pos);
  std::vector<std::span<const uint8_t>> out;
  for (uint64_t len : lens) {
    out.push_back(form.subspan(pos, size_t(len)));
    pos += size_t(len);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto form = vorl::jpeg::transcode(in, vorl::inner_codec())) {
    auto back = vorl::jpeg::restore(*form, size);
    check(back.has_value() && back->size() == size && std::equal(back->begin(), back->end(), data),
          "jpg: the compact form does not restore the JPEG");
  }
  const size_t limit = size_t(1) << 24;
  auto out = vorl::jpeg::restore(in, limit);
  if (size >= 4 && std::memcmp(data, "VJPG", 4) == 0) {
    check(vorl::jpg::unpack(in, limit, vorl::jpg::Holding{0, 0}) == out,
          "jpg: a form restores otherwise from a row window");
  }
  if (!out) return 0;
  check(out->size() <= limit, "jpg: restored past the limit");
  if (size < 4 || std::memcmp(data, "VJPG", 4) != 0) return 0;
  auto image = vorl::jpg::parse_with(*out, nullptr);
  check(image.has_value(), "jpg: a form restored to a JPEG the model does not read");
  const auto chunks = stored_chunks(in);
  auto again = vorl::jpg::model::encode(*image, chunks.size() - 1);
  bool same = again && again->size() == chunks.size();
  for (size_t k = 0; same && k < chunks.size(); ++k) {
    same = std::equal((*again)[k].begin(), (*again)[k].end(), chunks[k].begin(), chunks[k].end());
  }
  check(same, "jpg: a form restored whose chunks are not the coding of what they restore");
  return 0;
}
