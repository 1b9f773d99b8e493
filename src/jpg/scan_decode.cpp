/*
 * Decodes the entropy-coded data of one scan into the coefficient stores, in parallel where
 * restart markers allow it. Layout numbers the scan's MCUs and cuts them into bands, decode_scan
 * finds where each band's bytes begin, and decode_band reads one band through mcu_blocks and
 * decode_block. Different bands cover different MCUs and so write different blocks of the shared
 * stores. Pad bits are gathered per band and joined in band order.
 */
#include "jpg/scan_decode.h"

#include <algorithm>

#include "jpg/follow.h"
#include "parallel.h"

namespace vorl::jpg {

// A scan of one component codes just the blocks of that component's own picture, one per MCU,
// without the padding that interleaved scans carry.
Layout Layout::of(const Jpeg& jpeg, const Scan& scan) {
  if (scan.count == 1) {
    const Component& c = jpeg.components[scan.components[0].index];
    return {c.width_blocks, c.width_blocks * c.height_blocks};
  }
  return {jpeg.mcus_x, jpeg.mcus_x * jpeg.mcus_y};
}

std::vector<Band> Layout::bands_for(size_t total, size_t ri, size_t t) {
  if (t == 0) t = threads();
  t = std::min<size_t>(t, 16);
  // A band is worth starting per 2048 MCUs: 5000 MCUs give at most 2 bands, however many threads
  // there are.
  const size_t n = std::max<size_t>(1, std::min(total >> 11, t));
  std::vector<size_t> cuts;
  for (size_t k = 0; k < n; ++k) {
    // The wide product keeps k * total from overflowing before the division.
    size_t b = size_t((unsigned __int128)k * total / n);
    // Moves the cut back to a restart, the only place where decoding can begin afresh. For 5000
    // MCUs in 2 bands with ri = 300, the cut at 2500 becomes 2400.
    if (ri != 0) b -= b % ri;
    cuts.push_back(b);
  }
  cuts.push_back(total);
  std::vector<Band> out;
  for (size_t k = 0; k + 1 < cuts.size(); ++k) {
    // Rounding can make cuts meet: with ri = 3000 the cut at 2500 falls to 0, and the empty band
    // is dropped.
    if (cuts[k] != cuts[k + 1]) out.push_back({cuts[k], cuts[k + 1]});
  }
  // Even an empty scan yields one band, so callers can take the first without a test.
  if (out.empty()) out.push_back({0, total});
  return out;
}

// The first of each pair is the position in the scan, not in Jpeg::components. The order is that
// of the coded data: component by component, each in raster order. With 7 MCUs per row, h = 2, v =
// 1 and 14 blocks per line, MCU 8 is row 1, column 1 and gives blocks 16 and 17.
size_t mcu_blocks(const Jpeg& jpeg, const Scan& scan, const Layout& layout, size_t j,
                  std::array<std::pair<uint8_t, size_t>, 64>& out) {
  const size_t r = j / layout.per_row, c = j % layout.per_row;
  if (scan.count == 1) {
    const Component& comp = jpeg.components[scan.components[0].index];
    // The stride is the stored line, which may be longer than layout.per_row; padding blocks are
    // skipped.
    out[0] = {0, r * comp.blocks_per_line + c};
    return 1;
  }
  size_t n = 0;
  for (uint8_t s = 0; s < scan.count; ++s) {
    const Component& comp = jpeg.components[scan.components[s].index];
    for (size_t l = 0; l < comp.v; ++l) {
      for (size_t m = 0; m < comp.h; ++m) {
        out[n++] = {s, (r * comp.v + l) * comp.blocks_per_line + (c * comp.h + m)};
      }
    }
  }
  return n;
}

namespace {

// Where the data read so far ends, and its pad bits: the reader's position
// stepped back over every whole unread byte it took from the data (two bytes
// for a stuffed FF 00), unless it stopped at a marker.
size_t end_and_pad(const Bits& b, uint32_t f, std::vector<Pad>& pads) {
  size_t pos = b.pos;
  if (!b.at_marker) {
    // With 21 valid bits and none fed, two whole bytes are given back and the 5 bits above them
    // are padding.
    for (uint32_t k = (b.count - b.fed) / 8; k > 0; --k) {
      if (pos >= 2 && b.data[pos - 1] == 0 && b.data[pos - 2] == 0xFF) pos -= 2;
      else pos -= 1;
    }
  }
  const uint32_t p = b.count % 8;
  if (p != 0) {
    const uint32_t bits = uint32_t(b.acc >> (b.count - p)) & ((1u << p) - 1);
    // Only padding that is not all ones is recorded. Five pad bits of 01111 give 15, not 31, and
    // are kept.
    if (bits != (1u << p) - 1) pads.push_back({f, uint8_t(bits)});
  }
  return pos;
}

// A symbol and its value read together (Bits::fast) consume the same bits as
// read one after the other, so they fail alike where the data ends.
bool decode_block(Bits& b, const Huffman& dc, const Huffman& ac, int16_t& pred, Block& blk) {
  int32_t diff;
  if (const uint32_t e = b.fast(dc)) {
    if (((e >> 8) & 0xFF) > 11) return false;
    // The value lies in the upper 16 bits, and the signed shift brings its sign back.
    diff = int32_t(e) >> 16;
  } else {
    auto s = b.decode(dc);
    if (!s || *s > 11) return false;
    diff = extend(b.get(*s), *s);
  }
  // Adding unsigned makes the sum wrap at 16 bits: 32767 plus 1 becomes -32768.
  pred = int16_t(uint16_t(pred) + uint16_t(diff));
  blk[0] = pred;
  for (uint32_t k = 1; k < 64;) {
    const uint32_t e = b.fast(ac);
    uint32_t rs;
    if (e != 0) {
      rs = (e >> 8) & 0xFF;
    } else {
      auto sym = b.decode(ac);
      if (!sym) return false;
      rs = *sym;
    }
    // The high four bits count zeros to skip, the low four give the value's size. At k = 1, 0x23
    // skips two, writes a 3-bit value to blk[3] and leaves k at 4.
    const uint32_t r = rs >> 4, sz = rs & 15;
    if (sz == 0) {
      // 0xF0 stands for sixteen zeros; another symbol of size 0 ends the block.
      if (rs != 0xF0) break;
      k += 16;
      continue;
    }
    if (sz > 10) return false;
    k += r;
    if (k > 63) return false;
    blk[k] = int16_t(e != 0 ? int32_t(e) >> 16 : extend(b.get(sz), sz));
    ++k;
  }
  // Reads past the data go on with zero bits and only set the flag, so one test per block is
  // enough.
  return !b.failed;
}

}  // namespace

// Blocks are written as they are read, so a band that fails leaves its earlier blocks in the
// store.
std::optional<BandResult> decode_band(std::span<const uint8_t> data, size_t pos, Jpeg& jpeg, const Scan& scan,
                                      const Tables& tables, const Layout& layout, Band band, ScanRows* rows) {
  const size_t ri = scan.restart_interval;
  std::array<const Huffman*, 4> dc{}, ac{};
  for (uint8_t s = 0; s < scan.count; ++s) {
    dc[s] = tables[0][scan.components[s].dc].get();
    ac[s] = tables[1][scan.components[s].ac].get();
    if (!dc[s] || !ac[s]) return std::nullopt;
  }
  BandResult res;
  Bits b(data, pos);
  std::array<int16_t, 4> pred{};
  // Counted from the start of the scan, not of the band, so marker numbers and pad records agree
  // across bands.
  uint32_t f = ri ? uint32_t(band.start / ri) : 0;
  std::array<std::pair<uint8_t, size_t>, 64> blocks;
  // Without a follower this value is never met, so no row is published.
  size_t row_end = rows ? (band.start / layout.per_row + 1) * layout.per_row : SIZE_MAX;
  for (size_t j = band.start; j < band.end; ++j) {
    // The marker in front of the band itself was already passed when decode_scan found its start.
    if (ri != 0 && j > band.start && j % ri == 0) {
      const size_t at = end_and_pad(b, f, res.pads);
      // f is the interval just ended, so the first marker must be D0, and after the ninth interval
      // (f = 8) it is D0 again.
      if (at + 1 >= data.size() || data[at] != 0xFF || data[at + 1] != 0xD0 + (f % 8)) return std::nullopt;
      b = Bits(data, at + 2);
      pred = {};
      ++f;
    }
    const size_t nb = mcu_blocks(jpeg, scan, layout, j, blocks);
    for (size_t i = 0; i < nb; ++i) {
      const auto [s, idx] = blocks[i];
      Block& blk = jpeg.blocks[scan.components[s].index][idx];
      if (!decode_block(b, *dc[s], *ac[s], pred[s], blk)) return std::nullopt;
    }
    if (j + 1 == row_end) {
      // Published only after the row's last MCU is written, since readers may then use the row.
      rows->publish(row_end / layout.per_row);
      row_end += layout.per_row;
    }
  }
  res.end = end_and_pad(b, f, res.pads);
  if (res.end >= data.size() || data[res.end] != 0xFF) return std::nullopt;
  return res;
}

std::optional<size_t> decode_scan(std::span<const uint8_t> data, size_t pos, Jpeg& jpeg, Scan& scan,
                                  const Tables& tables, ScanRows* rows) {
  const Layout layout = Layout::of(jpeg, scan);
  const size_t ri = scan.restart_interval;
  for (uint8_t s = 0; s < scan.count; ++s) {
    const size_t c = scan.components[s].index;
    // Block indices are not checked while decoding, so the stores must have their full size here.
    if (jpeg.blocks.size() <= c ||
        jpeg.blocks[c].size() != jpeg.components[c].blocks_per_line * jpeg.components[c].block_rows) {
      return std::nullopt;
    }
  }
  // Without restart markers no later starting point can be found, so the whole scan is one band.
  const std::vector<Band> bands = ri ? layout.bands(ri) : std::vector<Band>{{0, layout.total}};
  if (bands.size() == 1) {
    // Only a lone band gets the follower: bands running side by side would not finish rows in
    // order.
    auto r = decode_band(data, pos, jpeg, scan, tables, layout, bands[0], rows);
    if (!r) return std::nullopt;
    scan.pads = std::move(r->pads);
    return r->end;
  }
  // Band starts: just after the (start / ri)-th restart marker of the data.
  std::vector<size_t> starts{pos};
  {
    size_t markers = 0, p = pos;
    for (size_t k = 1; k < bands.size(); ++k) {
      // The marker count carries over from band to band, so the data is walked once. A start of
      // 2400 with ri = 300 lies behind the eighth marker.
      const size_t want = bands[k].start / ri;
      while (markers < want) {
        if (p >= data.size()) return std::nullopt;
        if (data[p] != 0xFF) {
          ++p;
          continue;
        }
        if (p + 1 >= data.size()) return std::nullopt;
        const uint8_t c = data[p + 1];
        // FF 00 is a stuffed data byte, not a marker.
        if (c == 0) {
          p += 2;
        } else if (c >= 0xD0 && c <= 0xD7) {
          p += 2;
          ++markers;
        } else {
          return std::nullopt;
        }
      }
      starts.push_back(p);
    }
  }
  auto results = each(bands.size(), [&](size_t k) {
    return decode_band(data, starts[k], jpeg, scan, tables, layout, bands[k]);
  });
  std::vector<Pad> pads;
  for (auto& r : results) {
    if (!r) return std::nullopt;
    // Joining in band order keeps the records in rising restart order.
    pads.insert(pads.end(), r->pads.begin(), r->pads.end());
  }
  scan.pads = std::move(pads);
  return results.back()->end;
}

}  // namespace vorl::jpg
