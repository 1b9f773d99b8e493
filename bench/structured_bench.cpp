// Parquet pages and tensor planes against the max level.
//
// Parquet: every page of every snappy or zstd column chunk of the .parquet
// files under a directory (default tests/data/parquet) is decoded with the
// real snappy or zstd library; the decoded pages compressed at max are set
// beside their models compressed at max (header and body; pages without a
// model count as themselves), and the speeds of `model` and `unmodel` are
// given. Tensors: a seeded safetensors file of float32 and bfloat16 weights
// (written here) and a torch archive's storages (the one given, else one of
// the same seeded weights written here): the tensors
// compressed at max against their byte planes at max, and the speeds of
// `split`, `join` and `plane_bits`. MB is 10^6 bytes; speeds are MB of
// decoded page or tensor bytes per second of processor time.
//
//   structured_bench [parquet directory] [torch archive]
#include <snappy-c.h>
#include <time.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "parquet/model.h"
#include "safetensors.h"
#include "torch_archive.h"
#include "torchzip.h"
#include "util/zip_entries.h"

namespace {

using bench::cpu_seconds;
using bench::read_file;

using Bytes = std::vector<uint8_t>;
using namespace vorl;

size_t at_max(std::span<const uint8_t> data) {
  Bytes out;
  compress_into_max(data, out);
  return out.size();
}

struct PageItem {
  parquet::Chunk chunk;
  parquet::Page page;
  Bytes bytes;
};

std::vector<PageItem> decoded_pages(const std::string& dir, size_t& files) {
  std::vector<PageItem> items;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
    if (it->path().extension() != ".parquet") continue;
    const Bytes f = read_file(it->path());
    const auto chunks = parquet::chunks(f);
    if (!chunks) continue;
    files++;
    for (const parquet::Chunk& c : *chunks) {
      if (c.codec != parquet::Codec::Snappy && c.codec != parquet::Codec::Zstd) continue;
      const auto pages = parquet::pages(f, c);
      if (!pages) continue;
      for (const parquet::Page& p : *pages) {
        const uint64_t skip = p.type == parquet::DATA_PAGE_V2 ? uint64_t(p.level_bytes) : 0;
        if (uint64_t(p.compressed_size) < skip || p.uncompressed_size < int64_t(skip)) continue;
        const uint8_t* src = f.data() + p.data_offset + skip;
        const size_t len = size_t(p.compressed_size) - skip;
        Bytes out(size_t(p.uncompressed_size) - skip);
        bool ok;
        if (c.codec == parquet::Codec::Snappy) {
          size_t n = out.size();
          ok = snappy_uncompress(reinterpret_cast<const char*>(src), len, reinterpret_cast<char*>(out.data()), &n) ==
                   SNAPPY_OK && n == out.size();
        } else {
          const size_t n = ZSTD_decompress(out.data(), out.size(), src, len);
          ok = !ZSTD_isError(n) && n == out.size();
        }
        if (ok) items.push_back({c, p, std::move(out)});
      }
    }
  }
  return items;
}

void parquet_section(const std::string& dir) {
  size_t files = 0;
  const std::vector<PageItem> items = decoded_pages(dir, files);
  uint64_t bytes = 0, plain_max = 0, modelled_max = 0, with_model = 0;
  std::vector<std::optional<parquet::Model>> models(items.size());
  double t = cpu_seconds();
  for (size_t i = 0; i < items.size(); i++)
    models[i] = parquet::model(items[i].bytes, items[i].chunk, items[i].page, inner_codec());
  const double model_s = cpu_seconds() - t;
  t = cpu_seconds();
  for (size_t i = 0; i < items.size(); i++)
    if (models[i]) (void)parquet::unmodel(models[i]->header, models[i]->body);
  const double unmodel_s = cpu_seconds() - t;
  for (size_t i = 0; i < items.size(); i++) {
    bytes += items[i].bytes.size();
    const size_t plain = at_max(items[i].bytes);
    plain_max += plain;
    if (models[i]) {
      with_model++;
      modelled_max += at_max(models[i]->header) + at_max(models[i]->body);
    } else {
      modelled_max += plain;
    }
  }
  std::printf("## Parquet pages (%zu files, %zu snappy/zstd pages, %zu with a model)\n\n", files, items.size(),
              size_t(with_model));
  std::printf("| form | bytes | at max | ratio |\n|---|---:|---:|---:|\n");
  std::printf("| decoded pages | %llu | %llu | %.3f |\n", (unsigned long long)bytes, (unsigned long long)plain_max,
              plain_max ? double(bytes) / double(plain_max) : 0.0);
  std::printf("| models | %llu | %llu | %.3f |\n\n", (unsigned long long)bytes, (unsigned long long)modelled_max,
              modelled_max ? double(bytes) / double(modelled_max) : 0.0);
  std::printf("model: %.1f MB/s (trial compressions included), unmodel: %.1f MB/s\n\n",
              model_s > 0 ? double(bytes) / 1e6 / model_s : 0.0, unmodel_s > 0 ? double(bytes) / 1e6 / unmodel_s : 0.0);
}

// A safetensors file of seeded weights: float32 and bfloat16 tensors of
// values drawn around 0 with a spread that varies by tensor.
Bytes seeded_safetensors(size_t total, std::vector<std::pair<size_t, size_t>>& ranges, std::vector<size_t>& widths) {
  std::mt19937_64 rng(2024);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
  Bytes data;
  for (int t = 0; data.size() < total; t++) {
    const bool bf16 = t % 2 == 1;
    const size_t n = 65536 + size_t(rng() % 65536);
    const float scale = 0.01f * float(1 + t % 7);
    const size_t begin = data.size();
    for (size_t i = 0; i < n; i++) {
      const float v = normal(rng) * scale;
      uint32_t u;
      std::memcpy(&u, &v, 4);
      if (bf16) {
        const uint16_t h = uint16_t(u >> 16);
        data.insert(data.end(), {uint8_t(h), uint8_t(h >> 8)});
      } else {
        data.insert(data.end(), {uint8_t(u), uint8_t(u >> 8), uint8_t(u >> 16), uint8_t(u >> 24)});
      }
    }
    header += ",\"layer" + std::to_string(t) + "\":{\"dtype\":\"" + (bf16 ? "BF16" : "F32") + "\",\"shape\":[" +
              std::to_string(n) + "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(data.size()) +
              "]}";
  }
  header += "}";
  while (header.size() % 8) header += ' ';
  Bytes file(8);
  for (int i = 0; i < 8; i++) file[i] = uint8_t(uint64_t(header.size()) >> (8 * i));
  file.insert(file.end(), header.begin(), header.end());
  file.insert(file.end(), data.begin(), data.end());
  const auto list = safetensors::tensors(file);
  for (const auto& t : *list) {
    ranges.emplace_back(t.start, t.end);
    widths.push_back(t.width);
  }
  return file;
}

void tensor_rows(const char* what, const Bytes& file, const std::vector<std::pair<size_t, size_t>>& ranges,
                 const std::vector<size_t>& widths) {
  uint64_t bytes = 0, plain_max = 0, planes_max = 0;
  double split_s = 0, join_s = 0, bits_s = 0;
  for (size_t i = 0; i < ranges.size(); i++) {
    const std::span<const uint8_t> t(file.data() + ranges[i].first, ranges[i].second - ranges[i].first);
    bytes += t.size();
    plain_max += at_max(t);
    Bytes planes;
    double s = cpu_seconds();
    for (int k = 0; k < 5; k++) {
      planes.clear();
      safetensors::split(t, widths[i], planes);
    }
    split_s += (cpu_seconds() - s) / 5;
    s = cpu_seconds();
    for (int k = 0; k < 5; k++) (void)safetensors::join(planes, widths[i]);
    join_s += (cpu_seconds() - s) / 5;
    s = cpu_seconds();
    double sink = 0;
    for (int k = 0; k < 5; k++) sink += safetensors::plane_bits(t, widths[i]);
    bits_s += (cpu_seconds() - s) / 5;
    if (std::isnan(sink)) std::printf("(no whole element in tensor %zu)\n", i);
    planes_max += at_max(planes) + at_max(t.subspan(planes.size()));
  }
  std::printf("| %s | %llu | %llu | %.3f | %llu | %.3f | %.0f | %.0f | %.0f |\n", what, (unsigned long long)bytes,
              (unsigned long long)plain_max, double(bytes) / double(plain_max), (unsigned long long)planes_max,
              double(bytes) / double(planes_max), double(bytes) / 1e6 / split_s, double(bytes) / 1e6 / join_s,
              double(bytes) / 1e6 / bits_s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "tests/data/parquet";
  parquet_section(dir);

  std::printf("## Tensors\n\n");
  std::printf("| input | bytes | at max | ratio | planes at max | ratio | split MB/s | join MB/s | plane_bits MB/s |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  std::vector<std::pair<size_t, size_t>> ranges;
  std::vector<size_t> widths;
  const Bytes st = seeded_safetensors(size_t(16) << 20, ranges, widths);
  tensor_rows("seeded safetensors (F32, BF16)", st, ranges, widths);
  // A torch archive's storages that have a width to regroup by: the one
  // given, or one of the same seeded weights.
  Bytes archive;
  std::string label = "torch archive storages";
  if (argc > 2) {
    archive = read_file(argv[2]);
  } else {
    std::vector<::bench::TorchTensor> ts;
    for (size_t i = 0; i < ranges.size(); i++) {
      const std::span<const uint8_t> bytes(st.data() + ranges[i].first, ranges[i].second - ranges[i].first);
      ts.push_back({"layer" + std::to_string(i), widths[i] == 2 ? "BFloat16Storage" : "FloatStorage", bytes,
                    widths[i]});
    }
    archive = ::bench::torch_archive("weights", ts);
    label = "seeded torch archive (the same weights)";
  }
  const auto zip = vorl::test::zip_entries(archive);
  std::vector<torchzip::Entry> entries;
  for (const auto& e : zip) entries.push_back(torchzip::Entry{e.name, e.start, e.end, e.method});
  const auto w = torchzip::entry_widths(archive, entries);
  std::vector<std::pair<size_t, size_t>> storages;
  std::vector<size_t> storage_widths;
  for (size_t i = 0; w && i < w->size(); i++)
    if ((*w)[i]) storages.emplace_back(zip[i].start, zip[i].end), storage_widths.push_back((*w)[i]);
  if (storages.empty()) {
    std::printf("\n%s: no storage to regroup\n", argc > 2 ? argv[2] : label.c_str());
  } else {
    tensor_rows(label.c_str(), archive, storages, storage_widths);
  }
  return 0;
}
