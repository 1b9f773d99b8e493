#include "deflate/parquet.h"

#include <algorithm>
#include <vector>

#include "deflate/each.h"
#include "deflate/walk.h"
#include "parquet/model.h"
#include "parquet/reader.h"
#include "record/varint.h"
#include "resnappy.h"
#include "rezstd/mod.h"

namespace vorl::deflate {

namespace {

struct PageItem {
  uint64_t start = 0;
  uint64_t end = 0;
  size_t chunk = 0;
  parquet::Page page;
};

struct PageResult {
  bool zstd = false;
  uint8_t setting = 0;
  std::optional<parquet::Model> model;
  std::vector<uint8_t> page;
};

// The length a snappy block declares in its preamble, or nothing.
std::optional<uint64_t> snappy_length(std::span<const uint8_t> block) {
  uint64_t v;
  size_t pos = 0;
  if (read_varint(block, pos, v, 5) != VarintEnd::ok) return std::nullopt;
  return v;
}

// Decodes one page within `lease` (the page's own limit `own` and what is
// left of the budget), and checks that it is re-created exactly. The page is
// charged by the caller, with its model's body.
std::optional<PageResult> decode_page(std::span<const uint8_t> bytes, bool zstd, uint64_t own, Budget::Lease& lease) {
  PageResult r;
  r.zstd = zstd;
  if (zstd) {
    std::optional<rezstd::Reproduced> z = reproduce_zstd(bytes, lease);
    if (!z) return std::nullopt;
    const std::optional<uint8_t> byte = zstd_build_byte(z->build);
    if (!byte) return std::nullopt;
    r.setting = *byte;
    r.page = std::move(z->plain);
  } else {
    const std::optional<uint64_t> declared = snappy_length(bytes);
    // Past the page's own limit it stays verbatim, whatever is left.
    if (!declared || *declared > own) return std::nullopt;
    while (*declared > lease.limit()) {
      if (!lease.widen()) return std::nullopt;
    }
    std::optional<resnappy::Reproduced> s = resnappy::reproduce(bytes);
    if (!s) return std::nullopt;
    r.setting = s->index;
    r.page = std::move(s->plain);
  }
  return r;
}

// Decodes one page and models it. A model's body is held and coded at the
// level as the page's plain data is, and a dictionary-index page's body
// has no fixed ratio to the page, so the body is leased with the page
// before anything of it is decoded: page and body together within the
// page's own limit (past it the page stays unmodelled) and within what is
// left of the budget (past it the budget is spent, as for any stream), so
// whether a page is modelled depends on the input alone.
std::optional<PageResult> open_page(std::span<const uint8_t> bytes, bool zstd, const parquet::Chunk& chunk,
                                    const parquet::Page& info, Budget& budget, bool pricing) {
  const uint64_t own = plain_limit(bytes.size());
  Budget::Lease lease = budget.lease(own);
  std::optional<PageResult> r = decode_page(bytes, zstd, own, lease);
  if (!r) return std::nullopt;
  uint64_t held = r->page.size();
  const parquet::Allowance allow = [&](uint64_t body) {
    // An opening that counts plain data alone allows any body, uncharged.
    if (budget.weighing() == Weighing::PLAIN) return true;
    if (held > own || body > own - held) return false;
    const uint64_t need = held + body;
    while (need > lease.limit()) {
      if (!lease.widen()) return false;
    }
    held = need;
    return true;
  };
  std::optional<parquet::Model> m = parquet::model(r->page, chunk, info, {budget.inner(), &budget, pricing}, allow);
  lease.charge(held);
  if (budget.spent()) return std::nullopt;
  if (m && !m->header.empty() && m->header[0] != 0) {
    r->model = std::move(m);
    r->page = std::vector<uint8_t>();  // the model rebuilds it
  }
  return r;
}

}  // namespace

std::optional<Parts> open_parquet(std::span<const uint8_t> data, Builder& b) {
  const uint64_t n = data.size();
  const std::optional<std::vector<parquet::Chunk>> chunks = parquet::chunks(data);
  if (!chunks) return std::nullopt;
  std::vector<PageItem> items;
  for (size_t c = 0; c < chunks->size(); ++c) {
    const parquet::Chunk& chunk = (*chunks)[c];
    if (chunk.codec != parquet::Codec::Snappy && chunk.codec != parquet::Codec::Zstd) continue;
    const std::optional<std::vector<parquet::Page>> pages = parquet::pages(data, chunk);
    if (!pages) return std::nullopt;
    for (const parquet::Page& p : *pages) {
      PageItem item;
      const uint64_t levels = p.type == parquet::DATA_PAGE_V2 ? uint64_t(p.level_bytes) : 0;
      // Negative or out-of-range sizes leave an empty item, which stays verbatim.
      if (p.compressed_size >= 0 && p.level_bytes >= 0 && p.data_offset <= n &&
          uint64_t(p.compressed_size) <= n - p.data_offset && levels <= uint64_t(p.compressed_size)) {
        item.start = p.data_offset + levels;
        item.end = p.data_offset + uint64_t(p.compressed_size);
      }
      item.chunk = c;
      item.page = p;
      items.push_back(item);
    }
  }
  // Equal starts keep footer order (chunk, then page).
  std::stable_sort(items.begin(), items.end(), [](const PageItem& a, const PageItem& x) { return a.start < x.start; });

  const auto work = [&](size_t i) -> std::optional<PageResult> {
    const PageItem& item = items[i];
    if (b.budget->spent() || item.end > n || item.start >= item.end)
      return std::nullopt;
    const parquet::Chunk& chunk = (*chunks)[item.chunk];
    return open_page(data.subspan(size_t(item.start), size_t(item.end - item.start)),
                     chunk.codec == parquet::Codec::Zstd, chunk, item.page, *b.budget, b.pricing);
  };
  std::vector<std::optional<PageResult>> results;
  if (b.depth == 0 && items.size() >= 2) {
    const Budget::Parallel side_by_side(*b.budget);
    results = each_sized(
        items.size(), OPEN_PER_WORKER, [&](size_t i) { return items[i].end - items[i].start; }, work);
  } else {
    for (size_t i = 0; i < items.size() && !b.given_up(); ++i) results.push_back(work(i));
  }
  {
    // Room for every page, so that laying them in copies each byte once.
    uint64_t plain = 0, raw = 0, segs = 11;
    for (const std::optional<PageResult>& r : results) {
      if (!r) continue;
      plain += r->model ? r->model->body.size() : r->page.size();
      if (r->model) raw += r->model->header.size();
      segs += 32;
    }
    b.reserve_more(plain, raw, segs, n);
  }
  for (size_t i = 0; i < results.size() && !b.given_up(); ++i) {
    std::optional<PageResult>& r = results[i];
    const PageItem& item = items[i];
    if (!r || item.start < b.pending) continue;
    if (r->model) {
      b.segment(data, r->zstd ? OP_PAGE_ZSTD : OP_PAGE_SNAPPY, item.start);
      b.segs.push_back(r->setting);
      record::put_varint(b.segs, r->model->header.size());
      record::put_varint(b.segs, r->model->body.size());
      b.raw.insert(b.raw.end(), r->model->header.begin(), r->model->header.end());
      b.plain.insert(b.plain.end(), r->model->body.begin(), r->model->body.end());
    } else {
      b.segment(data, r->zstd ? OP_ZSTD : OP_SNAPPY, item.start);
      b.segs.push_back(r->setting);
      record::put_varint(b.segs, r->page.size());
      b.plain.insert(b.plain.end(), r->page.begin(), r->page.end());
    }
    b.done = b.pending = item.end;
    b.check_size();
    r.reset();
  }
  return b.into_parts(data, n);
}

}  // namespace vorl::deflate
