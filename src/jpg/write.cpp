#include "jpg/write.h"

#include <bit>
#include <immintrin.h>
#include <algorithm>
#include <cstdlib>

#include "jpg/row_window.h"
#include "output_buffer.h"
#include "parallel.h"

namespace vorl::jpg {

namespace {

template <typename S>
inline bool put_symbol(S& out, const Huffman& h, uint32_t sym) {
  const Huffman::Code c = h.codes[sym];
  if (c.length == 0) return false;
  out.put(c.code, c.length);
  return true;
}

// The size category s of v and its s value bits (v itself when positive, the
// low s bits of v - 1 when negative), without a branch on the sign, which is
// as good as random.
inline uint32_t category(int32_t v, uint32_t& bits) {
  const uint32_t s = uint32_t(std::bit_width(uint32_t(std::abs(v))));
  bits = uint32_t(v + (v >> 31)) & ((1u << s) - 1);
  return s;
}

// The non-zero coefficients of a block, bit k for index k.
inline uint64_t nonzero(const Block& blk) {
  const __m256i zero = _mm256_setzero_si256();
  auto half = [&](int at) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.data() + at));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk.data() + at + 16));
    // packs interleaves the 128-bit lanes: put them back in order.
    const __m256i z = _mm256_permute4x64_epi64(_mm256_packs_epi16(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)),
                                               0xD8);
    return uint64_t(uint32_t(_mm256_movemask_epi8(z)));
  };
  return ~(half(0) | half(32) << 32);
}

template <typename S>
bool code_block(S& out, const Huffman& dc, const Huffman& ac, int16_t& pred, const Block& blk) {
  const int32_t d = int16_t(uint16_t(blk[0]) - uint16_t(pred));
  pred = blk[0];
  uint32_t bits;
  const uint32_t s = category(d, bits);
  // Only the categories the scan decoder reads (DC 11, AC 10 at most): a file
  // that the parser would refuse can be no JPEG the model took in.
  if (s > 11) return false;
  const Huffman::Code dcc = dc.codes[s];
  if (dcc.length == 0) return false;
  // A code of at most 16 bits and its value bits (at most 16) go out at once.
  out.put(uint32_t(dcc.code) << s | (s ? bits : 0), dcc.length + s);
  // The AC coefficients, from one non-zero one to the next.
  uint64_t nz = nonzero(blk) & ~uint64_t(1);
  uint32_t last = 0;
  while (nz) {
    const uint32_t k = uint32_t(std::countr_zero(nz));
    nz &= nz - 1;
    uint32_t run = k - last - 1;
    for (; run >= 16; run -= 16) {
      if (!put_symbol(out, ac, 0xF0)) return false;
    }
    const uint32_t sz = category(blk[k], bits);
    if (sz > 10) return false;
    const Huffman::Code c = ac.codes[run * 16 + sz];
    if (c.length == 0) return false;
    out.put(uint32_t(c.code) << sz | bits, c.length + sz);
    last = k;
  }
  if (last != 63 && !put_symbol(out, ac, 0x00)) return false;
  return true;
}

// The blocks a scan is coded from, held whole in the image's stores.
struct WholeBlocks {
  const Jpeg& jpeg;
  // Makes the blocks of MCU row `row` of the scan readable.
  bool need(const Scan&, size_t) { return true; }
  const Block& at(size_t c, size_t idx) const { return jpeg.blocks[c][idx]; }
};

// The same from a row window: the scan's rows are decoded as the coding
// reaches them.
struct WindowBlocks {
  const Jpeg& jpeg;
  RowWindow& rows;
  bool need(const Scan& scan, size_t row) {
    for (uint8_t s = 0; s < scan.count; ++s) {
      const size_t c = scan.components[s].index;
      const size_t v = scan.count == 1 ? 1 : jpeg.components[c].v;
      if (!rows.reach(c, (row + 1) * v)) return false;
    }
    return true;
  }
  const Block& at(size_t c, size_t idx) const {
    const size_t w = jpeg.components[c].blocks_per_line, row = idx / w;
    return rows.at(c, row, idx - row * w);
  }
};

// Codes MCUs [band.start, band.end) of a scan into out.
template <typename S, typename B>
bool code_band(const Jpeg& jpeg, const Tables& tables, const Scan& scan, const Layout& layout, Band band, S& out,
               B& from) {
  const size_t ri = scan.restart_interval;
  std::array<const Huffman*, 4> dc{}, ac{};
  for (uint8_t s = 0; s < scan.count; ++s) {
    dc[s] = tables[0][scan.components[s].dc].get();
    ac[s] = tables[1][scan.components[s].ac].get();
    if (!dc[s] || !ac[s]) return false;
  }
  uint32_t f = ri ? uint32_t(band.start / ri) : 0;
  std::array<int16_t, 4> pred{};
  if (ri == 0 && band.start > 0) {
    // The predictors as the previous band leaves them: the DC of the last
    // block each scan component coded in MCU start - 1.
    const size_t j = band.start - 1, r = j / layout.per_row, c = j % layout.per_row;
    if (!from.need(scan, r)) return false;
    for (uint8_t s = 0; s < scan.count; ++s) {
      const Component& comp = jpeg.components[scan.components[s].index];
      const size_t idx = scan.count == 1
                             ? r * comp.blocks_per_line + c
                             : (comp.v * (r + 1) - 1) * comp.blocks_per_line + comp.h * (c + 1) - 1;
      pred[s] = from.at(scan.components[s].index, idx)[0];
    }
  }
  size_t cursor = 0;
  if (ri != 0) {
    while (cursor < scan.pads.size() && scan.pads[cursor].restart < band.start / ri) ++cursor;
  }
  auto restart = [&] {
    const bool use = cursor < scan.pads.size() && scan.pads[cursor].restart == f;
    out.pad(use, use ? scan.pads[cursor].bits : 0);
    if (use) ++cursor;
    out.marker(uint8_t(0xD0 + f % 8));
    ++f;
    pred = {};
  };
  std::array<std::pair<uint8_t, size_t>, 64> blocks;
  for (size_t j = band.start; j < band.end; ++j) {
    if ((j == band.start || j % layout.per_row == 0) && !from.need(scan, j / layout.per_row)) return false;
    if (ri != 0 && j > band.start && j % ri == 0) restart();
    const size_t nb = mcu_blocks(jpeg, scan, layout, j, blocks);
    for (size_t i = 0; i < nb; ++i) {
      const auto [s, idx] = blocks[i];
      if (!code_block(out, *dc[s], *ac[s], pred[s], from.at(scan.components[s].index, idx))) return false;
    }
  }
  if (ri != 0 && band.end < layout.total) restart();
  return true;
}

bool stores_fit(const Jpeg& jpeg, const Scan& scan) {
  for (uint8_t s = 0; s < scan.count; ++s) {
    const size_t c = scan.components[s].index;
    if (c >= jpeg.components.size() || c >= jpeg.blocks.size() ||
        jpeg.blocks[c].size() != jpeg.components[c].blocks_per_line * jpeg.components[c].block_rows) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<Piece>> encode_scan(const Jpeg& jpeg, size_t n, const Scan& scan, const Layout& layout,
                                              Band band, std::vector<uint32_t> words) {
  RawBits out;
  out.words = std::move(words);
  out.words.clear();
  if (n >= jpeg.scan_huffman.size() || !stores_fit(jpeg, scan)) return std::nullopt;
  WholeBlocks from{jpeg};
  if (!code_band(jpeg, jpeg.scan_huffman[n], scan, layout, band, out, from)) return std::nullopt;
  out.close();
  return std::move(out.pieces);
}

namespace {

// The words of the bands that a scan is coded in on several threads, kept
// by the thread that writes the file for its next file's bands, one per band
// and at most KEPT_BAND_WORDS bytes in all: each band's words grow to its
// share of the file, fresh pages on every call otherwise.
constexpr size_t KEPT_BAND_WORDS = size_t(16) << 20;
thread_local std::vector<std::vector<uint32_t>> BAND_WORDS;

// Keeps each band's longest run's storage in BAND_WORDS, within the bound.
void keep_band_words(std::vector<std::optional<std::vector<Piece>>>& bands) {
  size_t kept = 0;
  for (const auto& w : BAND_WORDS) kept += w.capacity() * sizeof(uint32_t);
  for (auto& band : bands) {
    if (!band) continue;
    std::vector<uint32_t>* longest = nullptr;
    for (Piece& p : *band) {
      if (Run* run = std::get_if<Run>(&p); run && (!longest || run->words.capacity() > longest->capacity())) {
        longest = &run->words;
      }
    }
    if (!longest || longest->capacity() * sizeof(uint32_t) > KEPT_BAND_WORDS - kept) continue;
    kept += longest->capacity() * sizeof(uint32_t);
    BAND_WORDS.push_back(std::move(*longest));
  }
}

// The file from blocks held whole (`window` null) or decoded into a row
// window as the scans reach them; the scans of a whole image are coded in
// bands on several threads.
std::optional<std::vector<uint8_t>> write_from(const Jpeg& jpeg, RowWindow* window, std::optional<size_t> limit) {
  // Room for the raw parts and some 32 bytes a block, within the limit
  // (most often the file's own length), so that the output seldom moves as
  // it grows; without a limit, half of that. Never more than the raw parts
  // and 8 MiB, whatever the frame declares: a larger file grows as it is
  // written.
  size_t raw = 0, blocks = 0;
  for (const Part& part : jpeg.parts) {
    if (const Raw* r = std::get_if<Raw>(&part)) raw += r->bytes.size();
  }
  for (const Component& c : jpeg.components) blocks += c.blocks_per_line * c.block_rows;
  const size_t guess = raw + 32 * std::min<size_t>(blocks, SIZE_MAX / 64);
  const size_t most = raw + (size_t(8) << 20);
  const size_t room = std::min(limit ? std::min(guess, *limit) : guess / 2, most) + 64;
  BitOut out(room, lend_output(room));
  WholeBlocks whole{jpeg};
  std::optional<WindowBlocks> rows;
  if (window) rows.emplace(WindowBlocks{jpeg, *window});
  size_t n = 0;
  for (const Part& part : jpeg.parts) {
    if (const Raw* r = std::get_if<Raw>(&part)) {
      out.raw(r->bytes);
    } else {
      const Scan& scan = std::get<Scan>(part);
      if (n >= jpeg.scan_huffman.size()) return std::nullopt;
      const Layout layout = Layout::of(jpeg, scan);
      const size_t ri = scan.restart_interval;
      if (rows) {
        for (uint8_t s = 0; s < scan.count; ++s) {
          if (scan.components[s].index >= jpeg.components.size()) return std::nullopt;
        }
        if (!code_band(jpeg, jpeg.scan_huffman[n], scan, layout, Band{0, layout.total}, out, *rows)) {
          return std::nullopt;
        }
      } else {
        if (!stores_fit(jpeg, scan)) return std::nullopt;
        const std::vector<Band> bands = layout.bands(ri);
        if (bands.size() == 1) {
          if (!code_band(jpeg, jpeg.scan_huffman[n], scan, layout, bands[0], out, whole)) return std::nullopt;
        } else {
          std::vector<std::vector<uint32_t>> words(bands.size());
          for (size_t k = 0; k < bands.size() && !BAND_WORDS.empty(); ++k) {
            words[k] = std::move(BAND_WORDS.back());
            BAND_WORDS.pop_back();
          }
          auto pieces = each(bands.size(), [&](size_t k) {
            return encode_scan(jpeg, n, scan, layout, bands[k], std::move(words[k]));
          });
          struct Keep {
            decltype(pieces)& bands;
            ~Keep() { keep_band_words(bands); }
          } keep{pieces};
          for (const auto& band : pieces) {
            if (!band) return std::nullopt;
            for (const Piece& p : *band) {
              if (const Run* run = std::get_if<Run>(&p)) {
                for (uint32_t w : run->words) out.put(w, 32);
                if (run->tail_bits) out.put(uint32_t(run->tail), run->tail_bits);
              } else {
                out.marker(std::get<Marker>(p).code);
              }
            }
          }
        }
      }
      const uint32_t last = ri ? uint32_t((layout.total - 1) / ri) : 0;
      const Pad* found = nullptr;
      for (const Pad& p : scan.pads) {
        if (p.restart == last) {
          found = &p;
          break;
        }
      }
      out.pad(found != nullptr, found ? found->bits : 0);
      ++n;
    }
    if (limit && out.size() > *limit) return std::nullopt;
  }
  if (window && !window->finish()) return std::nullopt;
  return std::move(out).bytes();
}

}  // namespace

std::optional<std::vector<uint8_t>> write(const Jpeg& jpeg, std::optional<size_t> limit) {
  return write_from(jpeg, nullptr, limit);
}

std::optional<std::vector<uint8_t>> write(const Jpeg& jpeg, RowWindow& window, std::optional<size_t> limit) {
  return write_from(jpeg, &window, limit);
}

}  // namespace vorl::jpg
