// Scan decoding: one scan's entropy-coded data into the coefficient stores,
// with the pad bits the file's encoder left before each restart marker and at
// the scan's end whenever they are not all ones. A scan with a restart
// interval is decoded in bands of MCUs that start at restart markers, on
// several threads; the result never depends on the band count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "jpg/parse.h"

namespace vorl::jpg {

// A half-open MCU range of one scan.
struct Band {
  size_t start = 0, end = 0;
  bool operator==(const Band&) const = default;
};

// The MCU grid of one scan: one block per MCU for a single component, else
// H x V blocks of each scan component per MCU of the frame's grid.
struct Layout {
  size_t per_row = 0;
  size_t total = 0;

  static Layout of(const Jpeg& jpeg, const Scan& scan);

  // At most one band per 2048 MCUs, no more than min(threads(), 16), cut on
  // multiples of the restart interval ri (when not 0); the bands cover
  // [0, total) in order.
  std::vector<Band> bands(size_t ri) const { return bands_for(total, ri, 0); }
  // The same with an explicit cap t on the band count (0: the worker count).
  static std::vector<Band> bands_for(size_t total, size_t ri, size_t t);
};

// The blocks of MCU j in coding order, as (scan component position, store
// index) pairs; returns how many.
size_t mcu_blocks(const Jpeg& jpeg, const Scan& scan, const Layout& layout, size_t j,
                  std::array<std::pair<uint8_t, size_t>, 64>& out);

struct BandResult {
  std::vector<Pad> pads;
  size_t end = 0;  // the FF of the marker after the band's data
};

class ScanRows;

// Decodes MCUs [band.start, band.end) from byte position pos, publishing to
// `rows` (when given) each row of MCUs as it is done.
std::optional<BandResult> decode_band(std::span<const uint8_t> data, size_t pos, Jpeg& jpeg, const Scan& scan,
                                      const Tables& tables, const Layout& layout, Band band,
                                      ScanRows* rows = nullptr);

// Decodes a scan whose data begins at pos; fills scan.pads and gives the
// position of the first byte after the data. A scan decoded as one band
// publishes its rows to `rows`, when given.
std::optional<size_t> decode_scan(std::span<const uint8_t> data, size_t pos, Jpeg& jpeg, Scan& scan,
                                  const Tables& tables, ScanRows* rows = nullptr);

}  // namespace vorl::jpg
