/*
 * Walks a JPEG's marker segments front to back and gathers tables, frame geometry, verbatim bytes
 * and scans into one Jpeg. The loop in parse_with hands each segment to the reader for its kind; a
 * scan then uses the frame and Huffman tables read before it, so order in the file matters. Bytes
 * from raw_start on that no part holds yet are copied whole when a scan or the end marker is met,
 * so parts alternate between raw bytes and scans. A refusal by one of the readers ends the whole
 * parse with no result.
 */
#include "jpg/parse.h"

#include <algorithm>

#include "jpg/follow.h"
#include "jpg/scan_decode.h"

namespace vorl::jpg {

// Codes are handed out in order: they count up within a length and double on passing to the next.
// With no codes of length 1, one of length 2 and two of length 3, they are 00, 010 and 011. The
// caller must pass at least as many symbols as the counts add up to, as read_dht does.
std::optional<Huffman> Huffman::build(std::span<const uint8_t, 16> counts, std::span<const uint8_t> symbols) {
  Huffman h;
  std::copy(counts.begin(), counts.end(), h.counts.begin());
  h.symbols.assign(symbols.begin(), symbols.end());
  uint32_t code = 0;
  size_t k = 0;
  for (int len = 1; len <= 16; ++len) {
    h.valptr[len] = int32_t(k);
    h.mincode[len] = int32_t(code);
    const uint32_t n = counts[len - 1];
    for (uint32_t i = 0; i < n; ++i, ++k) {
      // Three codes of length 1 fail here: the third would be 2, and 2 >> 1 is not 0. The test
      // also keeps the table fills below within their arrays.
      if ((code >> len) != 0) return std::nullopt;  // over-subscribed
      const uint8_t sym = symbols[k];
      // A symbol listed twice keeps its last code here, while both of its codes still decode to
      // it.
      h.codes[sym] = {uint16_t(code), uint8_t(len)};
      if (len <= 9) {
        // A short code owns every 9-bit index that begins with it: 010 fills entries 128 to 191.
        const uint32_t from = code << (9 - len), to = (code + 1) << (9 - len);
        for (uint32_t e = from; e < to; ++e) h.lookup[e] = uint16_t(sym + 256 * len);
      }
      const uint32_t size = sym & 15, bits = uint32_t(len) + size;
      if (bits <= Huffman::FAST_BITS) {
        const uint32_t from = code << (Huffman::FAST_BITS - len), to = (code + 1) << (Huffman::FAST_BITS - len);
        for (uint32_t e = from; e < to; ++e) {
          // The value bits sit right behind the code in the index. For code 00 and symbol 0x01,
          // index 128 has value bit 1 and stores 1, while index 0 has value bit 0 and stores -1.
          const uint32_t v = (e >> (Huffman::FAST_BITS - bits)) & ((1u << size) - 1);
          h.fast[e] = bits | uint32_t(sym) << 8 | uint32_t(extend(v, size)) << 16;
        }
      }
      code += 1;
    }
    // -1 marks a length without codes, which Bits::decode skips; mincode alone could not tell.
    h.maxcode[len] = n == 0 ? -1 : int32_t(code - 1);
    code <<= 1;
  }
  return h;
}

// Scans are left out, so each SOS header is followed directly by the marker after its data, the
// form that parse_with reads when given pad lists.
std::vector<uint8_t> header_blob(const Jpeg& jpeg) {
  std::vector<uint8_t> out;
  for (const Part& p : jpeg.parts) {
    if (const Raw* r = std::get_if<Raw>(&p)) out.insert(out.end(), r->bytes.begin(), r->bytes.end());
  }
  return out;
}

namespace {

inline uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

size_t ceil_div(size_t a, size_t b) { return (a + b - 1) / b; }

// Appends to j.components, so it may run only once per Jpeg; parse_with refuses a second frame.
bool read_frame(Jpeg& j, std::span<const uint8_t> d, bool decoding, size_t input_len, uint64_t max_blocks) {
  if (d.size() < 6 || d[0] != 8) return false;
  const uint32_t y = be16(&d[1]), x = be16(&d[3]), nf = d[5];
  // The exact length check is what lets the loop below read three bytes per component without
  // further tests.
  if (y == 0 || x == 0 || nf < 1 || nf > 4 || d.size() != 6 + 3 * nf) return false;
  j.width = uint16_t(x);
  j.height = uint16_t(y);
  j.h_max = j.v_max = 0;
  for (uint32_t i = 0; i < nf; ++i) {
    const uint8_t* c = &d[6 + 3 * i];
    Component comp;
    comp.id = c[0];
    comp.h = c[1] >> 4;
    comp.v = c[1] & 15;
    comp.tq = c[2];
    // These limits keep tq inside j.quant and hold an MCU to at most 4 * 4 * 4 = 64 blocks, the
    // room mcu_blocks has.
    if (comp.h < 1 || comp.h > 4 || comp.v < 1 || comp.v > 4 || comp.tq > 3) return false;
    j.h_max = std::max(j.h_max, comp.h);
    j.v_max = std::max(j.v_max, comp.v);
    j.components.push_back(comp);
  }
  // A width of 100 with h_max 2 gives 7 MCUs per row. A component with h = 2 then stores 14 blocks
  // per line, though its own picture needs only 13.
  j.mcus_x = ceil_div(x, 8 * size_t(j.h_max));
  j.mcus_y = ceil_div(y, 8 * size_t(j.v_max));
  size_t total = 0;
  for (Component& c : j.components) {
    c.blocks_per_line = c.h * j.mcus_x;
    c.block_rows = c.v * j.mcus_y;
    c.width_blocks = ceil_div(ceil_div(size_t(x) * c.h, j.h_max), 8);
    c.height_blocks = ceil_div(ceil_div(size_t(y) * c.v, j.v_max), 8);
    total += c.blocks_per_line * c.block_rows;
  }
  if (!decoding) return true;
  // Every block a scan codes takes at least 2 bits, and the MCU padding of a
  // component stays below 2^17 blocks: stores larger than that cannot all be
  // coded by this input, and are refused before they are allocated.
  if (total > 4 * uint64_t(input_len) + (uint64_t(1) << 17) * nf || total > max_blocks) return false;
  // Sized with the MCU padding, which interleaved scans write too. The blocks must start out zero,
  // because decode_block writes no zero coefficients.
  j.blocks.resize(nf);
  for (size_t i = 0; i < nf; ++i) {
    j.blocks[i].resize(j.components[i].blocks_per_line * j.components[i].block_rows);
  }
  return true;
}

bool read_dht(Jpeg& j, std::span<const uint8_t> d) {
  size_t p = 0;
  while (p < d.size()) {
    const uint8_t tc = d[p] >> 4, th = d[p] & 15;
    // One byte of class and slot plus 16 counts must be there before the counts are viewed.
    if (tc > 1 || th > 3 || d.size() - p < 17) return false;
    std::span<const uint8_t, 16> counts(&d[p + 1], 16);
    size_t n = 0;
    for (uint8_t c : counts) n += c;
    p += 17;
    if (d.size() - p < n) return false;
    auto h = Huffman::build(counts, d.subspan(p, n));
    if (!h) return false;
    p += n;
    // The slot gets a new table instead of a changed one, so the snapshots in scan_huffman keep
    // what their scans used.
    j.huffman[tc][th] = std::make_shared<const Huffman>(std::move(*h));
  }
  return true;
}

// A segment may hold several tables. A later one for the same slot replaces the earlier, and no
// snapshot per scan is kept.
bool read_dqt(Jpeg& j, std::span<const uint8_t> d) {
  size_t p = 0;
  while (p < d.size()) {
    const uint8_t pq = d[p] >> 4, tq = d[p] & 15;
    if (pq > 1 || tq > 3) return false;
    const size_t w = pq ? 2 : 1;
    if (d.size() - p - 1 < 64 * w) return false;
    ++p;
    Quant q;
    q.defined = true;
    for (size_t i = 0; i < 64; ++i, p += w) {
      q.values[i] = uint16_t(pq ? be16(&d[p]) : d[p]);
      // Refusing zero means a defined table has only steps of 1 or more.
      if (q.values[i] == 0) return false;
    }
    j.quant[tq] = q;
  }
  return true;
}

}  // namespace

std::optional<Jpeg> parse_with(std::span<const uint8_t> data, const std::vector<std::vector<Pad>>* pads,
                               ScanRows* follow, uint64_t max_blocks) {
  const bool decoding = pads == nullptr;
  // Unpacking decodes no rows, so the given follower is neither begun nor stopped.
  if (!decoding) follow = nullptr;
  if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
  Jpeg j;
  // Declared after j, so ended before j's stores are dropped: readers must be
  // out of them by then. Only a parse that ends well, having begun, leaves
  // them reading; one that never began lets a waiting reader know.
  struct EndFollowing {
    ScanRows* rows;
    bool ok = false;
    ~EndFollowing() {
      if (rows && !(ok && rows->begun())) rows->stop();
    }
  } end_following{follow};
  bool first_scan = true;
  bool frame = false;
  uint16_t restart_interval = 0;
  size_t next_pads = 0;
  // Starts at 0, not 2, so that the opening marker lands in the first raw part.
  size_t pos = 2, raw_start = 0;
  const size_t n = data.size();
  for (;;) {
    if (pos + 1 >= n || data[pos] != 0xFF) return std::nullopt;
    const uint8_t code = data[pos + 1];
    // These markers carry no length field, so only their two bytes are stepped over; they stay in
    // the raw part.
    if (code == 0xD8 || code == 0x01 || (code >= 0xD0 && code <= 0xD7)) {
      pos += 2;
      if (pos >= n) return std::nullopt;
      continue;
    }
    if (code == 0xD9) {
      if (!frame) return std::nullopt;
      // Checked only at the end, since a quantisation table may come after the scans; coefficients
      // are decoded without it.
      for (const Component& c : j.components) {
        if (!j.quant[c.tq].defined) return std::nullopt;
      }
      // Runs to the end of the data, so bytes behind the end marker are kept as well.
      j.parts.emplace_back(Raw{std::vector<uint8_t>(data.begin() + raw_start, data.end())});
      end_following.ok = true;
      return j;
    }
    if (n - pos < 4) return std::nullopt;
    const size_t len = be16(&data[pos + 2]);
    // The length counts its own two bytes. A length of 67 leaves a 65-byte seg and puts seg_end at
    // pos + 69.
    if (len < 2 || len > n - pos - 2) return std::nullopt;
    const std::span<const uint8_t> seg = data.subspan(pos + 4, len - 2);
    const size_t seg_end = pos + 2 + len;
    switch (code) {
      case 0xC0:
      case 0xC1:
        if (frame) return std::nullopt;
        frame = true;
        if (!read_frame(j, seg, decoding, n, max_blocks)) return std::nullopt;
        break;
      case 0xC4:
        if (!read_dht(j, seg)) return std::nullopt;
        break;
      case 0xDB:
        if (!read_dqt(j, seg)) return std::nullopt;
        break;
      case 0xDD:
        if (seg.size() < 2) return std::nullopt;
        // Holds for the following scans until another such segment; 0 turns restarts off.
        restart_interval = uint16_t(be16(seg.data()));
        break;
      // These include other frame kinds and the marker that sets the height late, after the stores
      // have been sized from the frame.
      case 0xC2: case 0xC3: case 0xC5: case 0xC6: case 0xC7: case 0xC9:
      case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF: case 0xDC:
        return std::nullopt;
      case 0xDA: {
        if (!frame || seg.empty()) return std::nullopt;
        const size_t ns = seg[0];
        if (ns < 1 || ns > 4 || seg.size() != 2 * ns + 4) return std::nullopt;
        Scan scan;
        scan.count = uint8_t(ns);
        for (size_t i = 0; i < ns; ++i) {
          const uint8_t cs = seg[1 + 2 * i], td = seg[2 + 2 * i] >> 4, ta = seg[2 + 2 * i] & 15;
          auto it = std::find_if(j.components.begin(), j.components.end(),
                                 [&](const Component& c) { return c.id == cs; });
          if (it == j.components.end() || td > 3 || ta > 3) return std::nullopt;
          // Both tables must exist by now, because a table defined after this header cannot serve
          // this scan.
          if (!j.huffman[0][td] || !j.huffman[1][ta]) return std::nullopt;
          scan.components[i] = {size_t(it - j.components.begin()), td, ta};
        }
        // Only a full sequential scan passes: coefficients 0 to 63, with no successive
        // approximation.
        if (seg[2 * ns + 1] != 0 || seg[2 * ns + 2] != 63 || seg[2 * ns + 3] != 0) return std::nullopt;
        j.parts.emplace_back(Raw{std::vector<uint8_t>(data.begin() + raw_start, data.begin() + seg_end)});
        scan.restart_interval = restart_interval;
        pos = seg_end;
        if (!decoding) {
          if (next_pads >= pads->size()) return std::nullopt;
          scan.pads = (*pads)[next_pads++];
        } else {
          // The first scan is followed when it writes its blocks row by row
          // and is the only one to write them; any later scan writes blocks
          // again, so the readers are stopped before it.
          ScanRows* rows = nullptr;
          if (follow) {
            if (first_scan && scan.count == j.components.size() && scan.restart_interval == 0) {
              follow->begin(j, scan);
              rows = follow;
            } else {
              follow->stop();
            }
          }
          first_scan = false;
          auto end = decode_scan(data, pos, j, scan, j.huffman, rows);
          if (!end) return std::nullopt;
          // Reached only when the whole scan decoded; on failure end_following stops the readers
          // instead.
          if (rows) rows->publish(ScanRows::ALL);
          pos = *end;
        }
        // Taken per scan because a later segment may replace a slot.
        j.scan_huffman.push_back(j.huffman);
        j.parts.emplace_back(std::move(scan));
        raw_start = pos;
        if (pos >= n) return std::nullopt;
        continue;
      }
      default:
        break;  // kept in the raw part as it stands
    }
    pos = seg_end;
    // Data that runs out before the end marker is refused.
    if (pos >= n) return std::nullopt;
  }
}

}  // namespace vorl::jpg
