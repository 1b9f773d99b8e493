// The JPEG parser, scan decoder and writer: exact table values, the files of
// libjpeg-turbo written back byte for byte, and every refusal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "jpg/pack.h"
#include "jpg/parse.h"
#include "jpg/scan_decode.h"
#include "jpg/write.h"
#include "lib/inner.h"
#include "parallel.h"
#include "util/capped_child.h"
#include "util/jpeg_fixtures.h"
#include "util/jpg_check.h"
#include "util/testutil.h"
#include "util/threads_scope.h"

namespace vorl::jpg_parse_test {
namespace {

using test::Bytes;
namespace jf = test::jpeg_fixture;
using test::ThreadsScope;
using test::jpg_check::expect_round_trip;
using test::jpg_check::pads_of;
using test::jpg_check::parsed;

std::string scans_file(const std::string& text) {
  static int k = 0;
  std::string path = test::temp_dir() + "/scans" + std::to_string(k++) + ".txt";
  std::ofstream(path) << text;
  return path;
}

TEST(JpgHuffman, LookupLongCodesAndSubscription) {
  // Two codes of length 1? No: 1 code of length 2, 2 of length 3, and one
  // of length 16 after a gap.
  std::array<uint8_t, 16> counts{};
  counts[1] = 1;   // 00
  counts[2] = 2;   // 010, 011
  counts[15] = 1;  // 1000000000000000
  const Bytes symbols = {0x11, 0x22, 0x33, 0x44};
  auto h = jpg::Huffman::build(counts, symbols);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->lookup[0b000000000], 0x11 + 256 * 2);
  EXPECT_EQ(h->lookup[0b001111111], 0x11 + 256 * 2);
  EXPECT_EQ(h->lookup[0b010000000], 0x22 + 256 * 3);
  EXPECT_EQ(h->lookup[0b011000000], 0x33 + 256 * 3);
  EXPECT_EQ(h->lookup[0b100000000], 0);
  EXPECT_EQ(h->mincode[16], 0b1000000000000000);
  EXPECT_EQ(h->maxcode[16], 0b1000000000000000);
  EXPECT_EQ(h->maxcode[4], -1);
  EXPECT_EQ(h->valptr[16], 3);
  EXPECT_EQ(h->codes[0x44].code, 0x8000);
  EXPECT_EQ(h->codes[0x44].length, 16);
  // The 16-bit code decodes through the per-length limits.
  const Bytes data = {0x80, 0x00, 0x40, 0xFF, 0xD9};  // 1000000000000000 010 ...
  jpg::Bits b(data, 0);
  EXPECT_EQ(b.decode(*h), 0x44);
  EXPECT_EQ(b.decode(*h), 0x22);
  EXPECT_FALSE(b.failed);

  // Three codes of length 1 over-subscribe; one is incomplete and accepted.
  std::array<uint8_t, 16> over{};
  over[0] = 3;
  EXPECT_FALSE(jpg::Huffman::build(over, Bytes{1, 2, 3}));
  std::array<uint8_t, 16> one{};
  one[0] = 1;
  EXPECT_TRUE(jpg::Huffman::build(one, Bytes{7}));
  // A symbol listed twice keeps its later code.
  std::array<uint8_t, 16> twice{};
  twice[1] = 2;
  auto t = jpg::Huffman::build(twice, Bytes{5, 5});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->codes[5].code, 1);
  EXPECT_EQ(t->codes[5].length, 2);
}

// A bit string ("0" and "1") packed most significant bit first, padded with
// ones and followed by EOI.
Bytes bit_string_bytes(const std::string& bits) {
  Bytes out;
  for (size_t i = 0; i < bits.size(); i += 8) {
    std::string byte = bits.substr(i, 8);
    byte.resize(8, '1');
    out.push_back(uint8_t(std::stoi(byte, nullptr, 2)));
    if (out.back() == 0xFF) out.push_back(0);
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

TEST(JpgHuffman, SymbolAndValueInOneLookup) {
  // 00 -> (run 0, size 8); 010 -> (run 1, size 8); 011 -> end of block.
  std::array<uint8_t, 16> counts{};
  counts[1] = 1;
  counts[2] = 2;
  auto h = jpg::Huffman::build(counts, Bytes{0x08, 0x18, 0x00});
  ASSERT_TRUE(h);
  const auto entry = [](uint32_t bits, uint32_t sym, int32_t value) {
    return bits | sym << 8 | uint32_t(value) << 16;
  };
  // Code and value within the 10 bits of one lookup, the value's top bit set
  // and clear; a code whose value ends in bit 11 reads nothing and is read
  // one part after the other.
  const Bytes data = bit_string_bytes("00" "10000001" "010" "00000000" "011" "00" "01111110");
  jpg::Bits b(data, 0);
  EXPECT_EQ(b.fast(*h), entry(10, 0x08, 129));
  EXPECT_EQ(b.fast(*h), 0u);
  EXPECT_EQ(b.decode(*h), 0x18);
  EXPECT_EQ(jpg::extend(b.get(8), 8), -255);
  EXPECT_EQ(b.fast(*h), entry(3, 0x00, 0));
  EXPECT_EQ(b.fast(*h), entry(10, 0x08, -129));
  EXPECT_FALSE(b.failed);

  // Value bits running past the data into the marker fail the read, as
  // reading the symbol and then its value does.
  const Bytes cut = {0b00100000, 0xFF, 0xD9};  // 00 100000, then the marker
  jpg::Bits f(cut, 0);
  EXPECT_EQ(f.fast(*h), entry(10, 0x08, 128));
  EXPECT_TRUE(f.failed);
  jpg::Bits g(cut, 0);
  EXPECT_EQ(g.decode(*h), 0x08);
  EXPECT_FALSE(g.failed);
  g.get(8);
  EXPECT_TRUE(g.failed);
}

TEST(JpgLayout, Bands) {
  using B = std::vector<jpg::Band>;
  EXPECT_EQ(jpg::Layout::bands_for(4096, 0, 16), (B{{0, 2048}, {2048, 4096}}));
  EXPECT_EQ(jpg::Layout::bands_for(4096, 100, 16), (B{{0, 2000}, {2000, 4096}}));
  EXPECT_EQ(jpg::Layout::bands_for(10000, 0, 16).size(), 4u);
  EXPECT_EQ(jpg::Layout::bands_for(10000, 0, 16).back(), (jpg::Band{7500, 10000}));
  EXPECT_EQ(jpg::Layout::bands_for(4095, 0, 16), (B{{0, 4095}}));
  EXPECT_EQ(jpg::Layout::bands_for(10000, 20000, 16), (B{{0, 10000}}));
  EXPECT_EQ(jpg::Layout::bands_for(100000, 0, 1), (B{{0, 100000}}));
  EXPECT_EQ(jpg::Layout::bands_for(1u << 20, 7, 64).size(), 16u);
}

TEST(JpgWriter, BlockCodingAndMarkers) {
  // A frame of 2 x 1 MCUs of one grey component, a restart every MCU.
  Bytes file = jf::cjpeg("-grayscale -restart 1B", 16, 8, true);
  auto j = parsed(file);
  ASSERT_TRUE(j);
  // A run of 40 zeros then a value; coefficient 63 set: no EOB.
  jpg::Block& b = j->blocks[0][0];
  b = {};
  b[0] = 5;
  b[41] = 3;
  b[63] = 1;
  jpg::Jpeg copy = *j;
  auto w = jpg::write(copy);
  ASSERT_TRUE(w);
  // Re-parse: the same coefficients come back.
  auto again = parsed(*w);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->blocks[0][0], b);
  // The bits of the block: DC, then F0 F0, run 8 size 2, run 21 -> F0 and
  // run 5 size 1; no EOB.
  const jpg::Huffman& ac = *j->scan_huffman[0][1][0];
  const jpg::Huffman& dc = *j->scan_huffman[0][0][0];
  jpg::BitOut expect;
  expect.put(dc.codes[3].code, dc.codes[3].length);
  expect.put(5, 3);
  expect.put(ac.codes[0xF0].code, ac.codes[0xF0].length);
  expect.put(ac.codes[0xF0].code, ac.codes[0xF0].length);
  expect.put(ac.codes[0x82].code, ac.codes[0x82].length);
  expect.put(3, 2);
  expect.put(ac.codes[0xF0].code, ac.codes[0xF0].length);
  expect.put(ac.codes[0x51].code, ac.codes[0x51].length);
  expect.put(1, 1);
  expect.pad(false, 0);
  const Bytes bits = std::move(expect).bytes();
  const size_t sos = jf::find_marker(*w, 0xDA);
  const size_t data = sos + 2 + ((size_t((*w)[sos + 2]) << 8) | (*w)[sos + 3]);
  ASSERT_LE(data + bits.size() + 2, w->size());
  EXPECT_EQ(Bytes(w->begin() + data, w->begin() + data + bits.size()), bits);
  EXPECT_EQ((*w)[data + bits.size()], 0xFF);
  EXPECT_EQ((*w)[data + bits.size() + 1], 0xD0);

  // A table without EOB, without F0, or without a needed size: no result.
  for (uint32_t missing : {0x00u, 0xF0u, 0x51u}) {
    jpg::Jpeg k = *j;
    auto h = std::make_shared<jpg::Huffman>(ac);
    h->codes[missing].length = 0;
    k.scan_huffman[0][1][0] = h;
    if (missing == 0x00) k.blocks[0][0][63] = 0;
    EXPECT_FALSE(jpg::write(k)) << missing;
  }
}

TEST(JpgWriter, RestartMarkersCycle) {
  // 20 MCUs, a restart after each: D0 ... D7 D0 ... in order.
  Bytes file = jf::cjpeg("-grayscale -restart 1B", 160, 8, true);
  ASSERT_TRUE(parsed(file));
  std::vector<uint8_t> seen;
  for (size_t i = jf::find_marker(file, 0xDA); i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] >= 0xD0 && file[i + 1] <= 0xD7) seen.push_back(file[i + 1] - 0xD0);
  }
  ASSERT_EQ(seen.size(), 19u);
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i % 8);
  expect_round_trip(file, "restart 1B");
}

TEST(JpgWriter, NoScansIsOneRawPart) {
  Bytes file = jf::cjpeg("", 8, 8, true);
  const size_t sos = jf::find_marker(file, 0xDA);
  Bytes head(file.begin(), file.begin() + sos);
  head.push_back(0xFF);
  head.push_back(0xD9);
  auto j = parsed(head);
  ASSERT_TRUE(j);
  ASSERT_EQ(j->parts.size(), 1u);
  EXPECT_EQ(jpg::write(*j), head);
}

TEST(JpgPads, RecordsOnlyWhenNotOnes) {
  Bytes file = jf::cjpeg("-grayscale", 32, 16, true);
  auto j = parsed(file);
  ASSERT_TRUE(j);
  EXPECT_TRUE(pads_of(*j)[0].empty());
  // Patch the final pad bits to zeros: one record (0, 0) that comes back.
  const size_t eoi = file.size() - 2;
  ASSERT_EQ(file[eoi], 0xFF);
  ASSERT_EQ(file[eoi + 1], 0xD9);
  size_t last = eoi - 1;
  if (file[last] == 0x00 && file[last - 1] == 0xFF) GTEST_SKIP() << "data ends on a stuffed byte";
  uint8_t v = file[last];
  int ones = 0;
  while (ones < 8 && (v >> ones) & 1) ++ones;
  if (ones == 0 || ones == 8) GTEST_SKIP() << "data ends on a byte boundary";
  Bytes patched = file;
  patched[last] = uint8_t(v & ~((1u << ones) - 1));
  auto p = parsed(patched);
  if (!p) GTEST_SKIP() << "the patched bits were data";
  auto pads = pads_of(*p);
  ASSERT_EQ(pads[0].size(), 1u);
  EXPECT_EQ(pads[0][0], (jpg::Pad{0, 0}));
  EXPECT_EQ(jpg::write(*p), patched);
}

struct ParseCase {
  std::string name, args;
  size_t w, h;
  bool grey;
};

TEST(JpgOracle, LibjpegTurboFilesComeBack) {
  const std::string one_per_scan = scans_file("0;\n1;\n2;\n");
  const std::string two_scans = scans_file("0;\n1,2;\n");
  std::vector<ParseCase> cases = {
      {"grey", "", 64, 48, true},
      {"grey 2x2", "-sample 2x2", 64, 48, true},
      {"colour", "", 64, 48, false},
      {"1x1", "-sample 1x1", 61, 47, false},
      {"2x1", "-sample 2x1", 61, 47, false},
      {"1x2", "-sample 1x2", 61, 47, false},
      {"2x2", "-sample 2x2", 61, 47, false},
      {"3x1", "-sample 3x1", 61, 47, false},
      {"1x3", "-sample 1x3", 61, 47, false},
      {"3x2", "-sample 3x2", 61, 47, false},
      {"4x1", "-sample 4x1", 61, 47, false},
      {"1x4", "-sample 1x4", 61, 47, false},
      {"4x2", "-sample 4x2", 61, 47, false},
      {"2x4", "-sample 2x4", 61, 47, false},
      {"2x2,2x1,1x1", "-sample 2x2,2x1,1x1", 61, 47, false},
      {"3x3", "-sample 3x3 -scans " + one_per_scan, 61, 47, false},
      {"4x4", "-sample 4x4 -scans " + one_per_scan, 61, 47, false},
      {"4x4,2x2,1x1", "-sample 4x4,2x2,1x1 -scans " + one_per_scan, 61, 47, false},
      {"1x1 pixel", "", 1, 1, false},
      {"7x9", "", 7, 9, false},
      {"17x33", "-sample 2x2", 17, 33, false},
      {"1x1500", "", 1, 1500, false},
      {"optimize", "-optimize", 64, 48, false},
      {"quality 5", "-quality 5", 64, 48, false},
      {"quality 100", "-quality 100", 64, 48, false},
      {"restart 1B", "-restart 1B", 64, 48, false},
      {"restart 7B", "-restart 7B", 72, 56, false},
      {"restart beyond", "-restart 100B", 64, 48, false},
      {"restart rows", "-restart 1", 64, 48, false},
      {"multi-scan optimize", "-optimize -scans " + two_scans, 64, 48, false},
      {"multi-scan 3", "-optimize -restart 2B -scans " + one_per_scan, 64, 48, false},
  };
  for (const ParseCase& c : cases) expect_round_trip(jf::cjpeg(c.args, c.w, c.h, c.grey), c.name);

  // A 16-bit quantisation table takes SOF1.
  Bytes q5 = jf::cjpeg("-quality 5", 64, 48);
  EXPECT_EQ(q5[jf::find_marker(q5, 0xDB) + 4] >> 4, 1);
  EXPECT_NE(jf::find_marker(q5, 0xC1), std::string::npos);

  // A COM segment, an APP1 spliced in, bytes after EOI.
  Bytes base = jf::cjpeg("", 40, 24);
  expect_round_trip(jf::tool("wrjpgcom -comment 'a comment'", base), "wrjpgcom");
  const Bytes app1 = {0xFF, 0xE1, 0x00, 0x08, 'E', 'x', 'i', 'f', 0, 0};
  expect_round_trip(jf::splice(base, 2, app1), "APP1");
  Bytes tail = base;
  tail.insert(tail.end(), base.begin(), base.end());
  expect_round_trip(tail, "second image after EOI");
  // TEM, RST and SOI markers between segments stay in the raw parts.
  expect_round_trip(jf::splice(base, 2, Bytes{0xFF, 0x01, 0xFF, 0xD3, 0xFF, 0xD8}), "bare markers");
}

TEST(JpgOracle, UnpackingModeWritesTheFileAgain) {
  for (const std::string& args : {std::string("-restart 7B"), std::string("-sample 2x1 -optimize")}) {
    Bytes file = jf::cjpeg(args, 96, 80);
    // Zero pad bits, so the pad lists are not empty.
    auto j = parsed(file);
    ASSERT_TRUE(j);
    const Bytes blob = jpg::header_blob(*j);
    auto pads = pads_of(*j);
    auto u = jpg::parse_with(blob, &pads);
    ASSERT_TRUE(u) << args;
    EXPECT_TRUE(u->blocks.empty());
    EXPECT_EQ(pads_of(*u), pads);
    EXPECT_FALSE(jpg::write(*u)) << "no stores yet";
    u->blocks = j->blocks;
    EXPECT_EQ(jpg::write(*u), file) << args;
    // A pad list short: no result.
    std::vector<std::vector<jpg::Pad>> none;
    EXPECT_FALSE(jpg::parse_with(blob, &none));
  }
}

TEST(JpgOracle, SystemJpegs) {
  // Every JPEG under /usr/share comes back byte for byte or is refused, and
  // its compact form restores it or is declined.
  size_t back = 0, refused = 0, packed = 0, declined = 0, sequential = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           "/usr/share", std::filesystem::directory_options::skip_permission_denied, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string ext = it->path().extension().string();
    if (ext != ".jpg" && ext != ".jpeg" && ext != ".JPG" && ext != ".JPEG") continue;
    if (!it->is_regular_file(ec)) continue;
    // Packing codes every coefficient twice (the form and its proof): the
    // largest photographs are only parsed and written, to keep the suite
    // within its time.
#ifdef VORL_SANITIZE
    const size_t pack_limit = 100000;
#else
    const size_t pack_limit = 400000;
#endif
    Bytes b = test::read_file(it->path().string());
#ifdef VORL_SANITIZE
    if (b.size() > 4 * pack_limit) continue;
#endif
    // Progressive files are refused by design; a machine may hold only those.
    const bool progressive = jf::find_marker(b, 0xC2) != std::string::npos;
    if (!progressive && (jf::find_marker(b, 0xC0) != std::string::npos || jf::find_marker(b, 0xC1) != std::string::npos))
      ++sequential;
    // A packed form is proven to restore the file through parse and write.
    if (b.size() <= pack_limit && jpg::pack(b, inner_codec())) {
      ++packed;
      ++back;
      continue;
    }
    if (b.size() <= pack_limit) ++declined;
    auto j = parsed(b);
    auto w = j ? jpg::write(*j) : std::nullopt;
    if (w && *w == b) ++back;
    else ++refused;
  }
  std::printf("system JPEGs: %zu back byte for byte, %zu refused; %zu packed, %zu declined; %zu sequential\n", back,
              refused, packed, declined, sequential);
  if (sequential > 0) {
    EXPECT_GT(back, 0u);
  }
}

// Every refusal of the parser, as a patched fixture.
TEST(JpgRefusal, PatchedFiles) {
  const Bytes base = jf::cjpeg("", 32, 24);
  ASSERT_TRUE(parsed(base));
  const size_t sof = jf::find_marker(base, 0xC0), sos = jf::find_marker(base, 0xDA),
               dht = jf::find_marker(base, 0xC4), dqt = jf::find_marker(base, 0xDB);
  auto patched = [&](size_t at, uint8_t v) {
    Bytes b = base;
    b[at] = v;
    return b;
  };
  const size_t ns = base[sos + 4];
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"short", Bytes(base.begin(), base.begin() + 3)},
      {"not FF D8", patched(1, 0xD9)},
      {"P = 12", patched(sof + 4, 12)},
      {"SOF3", patched(sof + 1, 0xC3)},
      {"SOF2", patched(sof + 1, 0xC2)},
      {"height 0", [&] { Bytes b = patched(sof + 5, 0); b[sof + 6] = 0; return b; }()},
      {"width 0", [&] { Bytes b = patched(sof + 7, 0); b[sof + 8] = 0; return b; }()},
      {"five components", patched(sof + 9, 5)},
      {"sampling 0", patched(sof + 11, 0x01)},
      {"sampling 5", patched(sof + 11, 0x51)},
      {"Ss 1", patched(sos + 5 + 2 * ns, 1)},
      {"Se 62", patched(sos + 6 + 2 * ns, 62)},
      {"AhAl 1", patched(sos + 7 + 2 * ns, 1)},
      {"quant 0", patched(dqt + 5, 0)},
      {"no EOI", Bytes(base.begin(), base.end() - 2)},
      {"DHT over-subscribed", [&] {
         // Three more codes of length 1 and three fewer of a longer length:
         // the symbols still fill the segment, the codes over-subscribe.
         Bytes b = base;
         size_t k = 1;
         while (k < 16 && b[dht + 5 + k] < 3) ++k;
         b[dht + 5] = uint8_t(b[dht + 5] + 3);
         b[dht + 5 + k] = uint8_t(b[dht + 5 + k] - 3);
         return b;
       }()},
      {"junk between segments", patched(dqt, 0x00)},
      {"component id unknown", patched(sos + 5, 0x77)},
      {"DRI short", jf::splice(base, 2, Bytes{0xFF, 0xDD, 0x00, 0x03, 0x00})},
      {"second SOF", jf::splice(base, sos, Bytes(base.begin() + sof, base.begin() + sof + 19))},
      {"DNL", jf::splice(base, sos, Bytes{0xFF, 0xDC, 0x00, 0x04, 0x00, 0x18})},
  };
  // A table defined only after its SOS.
  {
    const size_t len = (size_t(base[dht + 2]) << 8 | base[dht + 3]) + 2;
    Bytes seg(base.begin() + dht, base.begin() + dht + len);
    Bytes b(base.begin(), base.begin() + dht);
    b.insert(b.end(), base.begin() + dht + len, base.end());
    // Drop every DHT, then put the first one back just before EOI.
    while (jf::find_marker(b, 0xC4) < jf::find_marker(b, 0xDA)) {
      const size_t d = jf::find_marker(b, 0xC4);
      const size_t l = (size_t(b[d + 2]) << 8 | b[d + 3]) + 2;
      b.erase(b.begin() + d, b.begin() + d + l);
    }
    cases.push_back({"table after SOS", jf::splice(b, b.size() - 2, seg)});
  }
  // A quantisation table that is never defined.
  {
    Bytes b = patched(sof + 12, 3);
    cases.push_back({"undefined quant", b});
  }
  for (const auto& [name, b] : cases) EXPECT_FALSE(parsed(b)) << name;
  // cjpeg's progressive and arithmetic files.
  EXPECT_FALSE(parsed(jf::cjpeg("-progressive", 32, 24)));
  EXPECT_FALSE(parsed(jf::cjpeg("-arithmetic", 32, 24)));
  // Accepted: empty DHT and DQT segments, a 4-byte DRI, a DQT after the scan.
  for (const Bytes& ok : {jf::splice(base, 2, Bytes{0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xDB, 0x00, 0x02}),
                          jf::splice(base, 2, Bytes{0xFF, 0xDD, 0x00, 0x06, 0x00, 0x00, 0x12, 0x34}),
                          jf::splice(base, base.size() - 2,
                                     Bytes(base.begin() + dqt, base.begin() + dqt + 69))}) {
    auto j = parsed(ok);
    ASSERT_TRUE(j);
    EXPECT_EQ(jpg::write(*j), ok);
  }
}

TEST(JpgRefusal, RestartMarkersAndRunOns) {
  const Bytes base = jf::cjpeg("-restart 1B -grayscale", 64, 16, true);
  ASSERT_TRUE(parsed(base));
  std::vector<size_t> rst;
  for (size_t i = jf::find_marker(base, 0xDA); i + 1 < base.size(); ++i) {
    if (base[i] == 0xFF && base[i + 1] >= 0xD0 && base[i + 1] <= 0xD7) rst.push_back(i);
  }
  ASSERT_GE(rst.size(), 4u);
  Bytes wrong = base;
  wrong[rst[2] + 1] = 0xD5;
  EXPECT_FALSE(parsed(wrong));
  Bytes missing = base;
  missing.erase(missing.begin() + rst[2], missing.begin() + rst[2] + 2);
  EXPECT_FALSE(parsed(missing));
  // Data that runs into the next marker: the scan's last bytes cut out.
  const Bytes plain = jf::cjpeg("-grayscale", 64, 64, true);
  Bytes cut(plain.begin(), plain.end() - 40);
  cut.push_back(0xFF);
  cut.push_back(0xD9);
  EXPECT_FALSE(parsed(cut));
}

TEST(JpgRefusal, HugeFramesAndManyScans) {
  // A 100-byte file with a 65535 x 65535 frame of 4 components.
  Bytes tiny = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x14, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0x04};
  for (uint8_t c = 1; c <= 4; ++c) {
    tiny.insert(tiny.end(), {c, 0x44, 0x00});
  }
  while (tiny.size() < 98) tiny.insert(tiny.end(), {0xFF, 0xFE, 0x00, 0x02});
  tiny.resize(98);
  tiny.insert(tiny.end(), {0xFF, 0xD9});
  // In a child whose address space is capped: the stores are refused before
  // they are allocated, not left to the allocator.
  test::run_capped([&] { EXPECT_FALSE(parsed(tiny)); }, uint64_t(2) << 30);

  // A large frame followed by many empty scans: refused at once.
  const Bytes base = jf::cjpeg("-grayscale", 16, 16, true);
  const size_t sof = jf::find_marker(base, 0xC0), sos = jf::find_marker(base, 0xDA);
  Bytes big = base;
  big[sof + 5] = 0x20;  // 8192 x 8192
  big[sof + 6] = 0x00;
  big[sof + 7] = 0x20;
  big[sof + 8] = 0x00;
  Bytes scans(big.begin(), big.begin() + sos);
  const Bytes sos_seg(big.begin() + sos, big.begin() + sos + 10);
  while (scans.size() < 300000) scans.insert(scans.end(), sos_seg.begin(), sos_seg.end());
  scans.insert(scans.end(), {0xFF, 0xD9});
  [[maybe_unused]] const double t0 = test::cpu_seconds();
  EXPECT_FALSE(parsed(scans));
#ifndef VORL_SANITIZE
  EXPECT_LT(test::cpu_seconds() - t0, 1.0);
#endif

  // 100,000 tiny scans of a 1 x 1 picture parse and come back.
  const Bytes px = jf::cjpeg("-grayscale", 1, 1, true);
  const size_t psos = jf::find_marker(px, 0xDA);
  const Bytes one_scan(px.begin() + psos, px.end() - 2);  // SOS and its data
  Bytes many(px.begin(), px.begin() + psos);
#ifdef VORL_SANITIZE
  const size_t count = 10000;
#else
  const size_t count = 100000;
#endif
  for (size_t i = 0; i < count; ++i) many.insert(many.end(), one_scan.begin(), one_scan.end());
  many.insert(many.end(), {0xFF, 0xD9});
  auto j = parsed(many);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->scan_huffman.size(), count);
  EXPECT_EQ(j->scan_huffman[0][0][0].get(), j->scan_huffman[count - 1][0][0].get());
  EXPECT_EQ(jpg::write(*j), many);
}

TEST(JpgFuzz, MutatedFixturesParseAndWrite) {
  std::vector<Bytes> seeds = {jf::cjpeg("", 24, 16), jf::cjpeg("-restart 1B -sample 2x1", 40, 24),
                              jf::cjpeg("-optimize -grayscale", 17, 9, true)};
#ifdef VORL_SANITIZE
  const int rounds = 1500;
#else
  const int rounds = 600;
#endif
  uint64_t x = 12345;
  size_t accepted = 0;
  for (int r = 0; r < rounds; ++r) {
    const Bytes& s = seeds[size_t(r) % seeds.size()];
    Bytes m = test::mutate(s, r, x);
    if (r % 5 == 4 && !m.empty()) {
      x = x * 6364136223846793005ull + 1442695040888963407ull;
      m.insert(m.begin() + ptrdiff_t((x >> 33) % m.size()), uint8_t(x >> 20));
    }
    auto j = parsed(m);
    if (!j) continue;
    ++accepted;
    (void)jpg::write(*j, m.size());
  }
  EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace vorl::jpg_parse_test
