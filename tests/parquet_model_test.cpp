// Parquet page model: the transform steps' exact values, each path of the
// model with its header bytes, stored headers that must be refused, the
// pages of the committed DuckDB and Polars files through model and unmodel,
// and mutated pages and models.
#include "lib/inner.h"
#include "parquet/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "deflate/builder.h"
#include "lib/max.h"
#include "parquet/rle.h"
#include "record/varint.h"
#include "util/capped_child.h"
#include "util/parquet_fixtures.h"
#include "util/testutil.h"

namespace vorl::parquet::parquet_model_test {
namespace {

using test::Bytes;

// Copies the values as they lie in memory, so on a little-endian machine this is the plain
// encoding of a Parquet page and also the input form of the transform steps.
template <class T>
Bytes le(const std::vector<T>& values) {
  Bytes b(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!b.empty()) std::memcpy(b.data(), values.data(), b.size());
  return b;
}

// With both maxima left at 0 the column is required and flat: its pages carry no level sections
// and the values start at byte 0.
Chunk make_chunk(int32_t type, uint16_t def = 0, uint16_t rep = 0) {
  Chunk c;
  c.physical_type = type;
  c.max_def = def;
  c.max_rep = rep;
  return c;
}

// The null count matters for version-2 pages, whose present values are worked out from the header;
// a version-1 page has its definition levels counted instead.
Page make_page(int32_t type, int32_t encoding, int64_t values, int64_t nulls = 0) {
  Page p;
  p.type = type;
  p.encoding = encoding;
  p.values = values;
  p.nulls = nulls;
  return p;
}

// The model's header fields: kind, prefix length, count, then the bytes after.
struct Header {
  // As the stored header cases show: 0 is the body as it stands, 1 byte planes, 2 planes of
  // differences, 3 planes of differences of decimal doubles, 4 byte arrays, 5 dictionary indices
  // in the standard run encoding, 6 indices in the encoding of a numbered writer.
  uint8_t kind;
  // The prefix is the count of leading page bytes, such as the level sections, that are kept
  // unchanged before the modelled values; n counts the values after it.
  uint64_t prefix, n;
  // Kinds 0 to 3 have two bytes here, the value width and the power of ten; kind 4 has none; kind
  // 5 has the plane width and the bit width, and kind 6 adds the writer's number.
  Bytes rest;
};

// Both varints are dereferenced unchecked, so this is for headers that model itself has made, not
// for the damaged ones further down. Each read moves pos on, which makes the order of the two
// calls matter.
Header read_header(const Bytes& h) {
  size_t pos = 1;
  const uint64_t prefix = *get_varint64(h, pos);
  const uint64_t n = *get_varint64(h, pos);
  return Header{h[0], prefix, n, Bytes(h.begin() + pos, h.end())};
}

// model, then unmodel must give the page back.
std::optional<Header> round_trip(const Bytes& page, const Chunk& c, const Page& p) {
  // An empty result means that model declined the page. A page that comes back changed is only
  // recorded as a failure, and the header is still returned so that the caller's checks go on.
  const auto m = model(page, c, p, inner_codec());
  if (!m) return std::nullopt;
  const auto back = unmodel(m->header, m->body);
  EXPECT_TRUE(back && *back == page);
  return read_header(m->header);
}

TEST(ParquetModel, TransformSteps) {
  struct PowerCase {
    std::vector<uint64_t> values;
    uint32_t p;
  };
  // Zero is a multiple of every power and sets no limit: {1000, 5000, 123000, 0} gives 3 because
  // of 1000. All zeros, no values at all and 10^19 each give 9, so 9 is the highest power
  // reported.
  const PowerCase powers[] = {
      {{1000, 5000, 123000, 0}, 3}, {{0, 0, 0}, 9}, {{1000000000, 0}, 9}, {{10, 21}, 0}, {{}, 9},
      {{10000000000000000000ull}, 9},
  };
  for (const PowerCase& c : powers) EXPECT_EQ(common_power(le(c.values), 8), c.p);
  // 4000 allows 10^3 but 100 only 10^2, and the smallest one counts.
  EXPECT_EQ(common_power(le(std::vector<uint32_t>{4000, 100}), 4), 2u);

  // Differences and running sums wrap in the value's width.
  const Bytes d = deltas(le(std::vector<uint32_t>{5, 3, 0xFFFFFFFF}), 4);
  // The first value is kept as it is; then 3 - 5 = -2 is stored as 0xFFFFFFFE, and 0xFFFFFFFF - 3
  // = 0xFFFFFFFC.
  EXPECT_EQ(d, le(std::vector<uint32_t>{5, 0xFFFFFFFE, 0xFFFFFFFC}));
  // 5 + 0xFFFFFFFE passes 2^32 and leaves 3, so the wrapped difference is undone without a wider
  // type.
  EXPECT_EQ(undeltas(d, 4), le(std::vector<uint32_t>{5, 3, 0xFFFFFFFF}));
  // The last argument picks the direction: true divides by the power of ten, false multiplies by
  // it.
  EXPECT_EQ(scaled(le(std::vector<uint64_t>{7000, 0}), 8, 3, true), le(std::vector<uint64_t>{7, 0}));
  // 5000000 * 1000 = 5000000000, less 2^32 = 4294967296, leaves 705032704.
  EXPECT_EQ(scaled(le(std::vector<uint32_t>{5000000}), 4, 3, false), le(std::vector<uint32_t>{705032704}));
  // 10^20 modulo 2^64.
  EXPECT_EQ(scaled(le(std::vector<uint64_t>{1}), 8, 20, false), le(std::vector<uint64_t>{7766279631452241920ull}));
  // The input is differences, not values: the running sums are 50, 125 and -375, and divided by
  // 10^2 they are 0.5, 1.25 and -3.75.
  EXPECT_EQ(undecimal(le(std::vector<int64_t>{50, 75, -500}), 2), le(std::vector<double>{0.5, 1.25, -3.75}));
  // Two values of four bytes each: the first byte of both (1, 5), then the second of both (2, 6),
  // and so on. unplanes has to be given the same width to put them back.
  EXPECT_EQ(planes(Bytes{1, 2, 3, 4, 5, 6, 7, 8}, 4), (Bytes{1, 5, 2, 6, 3, 7, 4, 8}));
  EXPECT_EQ(unplanes(Bytes{1, 5, 2, 6, 3, 7, 4, 8}, 4), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Each case is a whole page of fixed-width values with no levels. Where more than one kind would
// be right, the expected kind is left open and only the round trip, the width and the count are
// fixed.
TEST(ParquetModel, PlainValues) {
  std::mt19937_64 rng(11);
  std::vector<int64_t> thousands(3000), prices_int(3000);
  // Three trailing zeros in each value, so the stored power should be 3. A fourth common one is as
  // good as ruled out, as that would need all 3000 random factors to be multiples of ten.
  for (auto& v : thousands) v = int64_t(rng() % 100000) * 1000;
  std::vector<double> quarters(3000), negzero(3000), nan(3000), prices(3000);
  // A walk in steps of quarters from 0.5, 1.25, -3.75; prices of two decimals.
  quarters[0] = 0.5, quarters[1] = 1.25, quarters[2] = -3.75;
  // rng() % 9 - 4 lies in -4 to 4, so a step is between -1 and 1 in quarters. Quarters are exact
  // in binary and need two decimals, since 0.25 is 25 hundredths.
  for (size_t i = 3; i < quarters.size(); i++) quarters[i] = quarters[i - 1] + double(int(rng() % 9) - 4) / 4;
  for (auto& p : prices) p = double(rng() % 100000) / 100;
  negzero = quarters, nan = quarters;
  // Negative zero compares equal to 0.0 but has its sign bit set. A count of hundredths has no
  // such sign, so the decimal kind could not give these bytes back and must not be chosen.
  negzero[7] = -0.0;
  // NaN is no multiple of any power of ten, so a single one rules out the decimal kind for the
  // whole page.
  nan[9] = std::nan("");
  std::vector<float> floats(3000);
  // Eighths are exact in a float, yet kind 3 stays out of the question: unmodel refuses it for a
  // width of 4.
  for (auto& f : floats) f = float(rng() % 1000) / 8;
  std::vector<int32_t> small(3000);
  // Each number comes three times, so the differences are only 0 and 1 and the difference kind
  // should win.
  for (size_t i = 0; i < small.size(); i++) small[i] = int32_t(i / 3);

  struct Case {
    const char* what;
    Bytes rest;
    int32_t type;
    // Two more codes are used below: -3 allows kind 1 or 2, and -4 allows kind 0 or 1.
    int kind;   // -1: no model; -2: any kind but 3
    int param;  // -1: any
  };
  const Case cases[] = {
      {"multiples of 1000", le(thousands), 2, -3, 3},
      {"quarters", le(quarters), 5, 3, 2},
      {"prices", le(prices), 5, 3, 2},
      {"negative zero", le(negzero), 5, -2, -1},
      {"NaN", le(nan), 5, -2, -1},
      {"floats", le(floats), 4, -4, 0},
      {"slow int32 ramp", le(small), 1, 2, 0},
      {"not a multiple of the width", Bytes(4001, 1), 2, -1, -1},
      {"boolean type", Bytes(64, 1), 0, -1, -1},
  };
  for (const Case& c : cases) {
    // The count of 3000 is passed for the two refused cases as well. They fail for other reasons:
    // 4001 bytes is one more than 500 values of eight bytes, and type 0 has no whole-byte width.
    const auto h = round_trip(c.rest, make_chunk(c.type), make_page(DATA_PAGE, 0, 3000));
    if (c.kind == -1) {
      EXPECT_FALSE(h) << c.what;
      continue;
    }
    ASSERT_TRUE(h) << c.what;
    const size_t w = c.type == 1 || c.type == 4 ? 4 : 8;
    EXPECT_EQ(h->prefix, 0u) << c.what;
    // For these kinds the count follows from the bytes: 24000 bytes of width 8 are 3000 values,
    // and 12000 bytes of width 4 are 3000 too.
    EXPECT_EQ(h->n, c.rest.size() / w) << c.what;
    ASSERT_EQ(h->rest.size(), 2u) << c.what;
    EXPECT_EQ(h->rest[0], w) << c.what;
    if (c.kind >= 0) {
      EXPECT_EQ(h->kind, c.kind) << c.what;
    }
    if (c.kind == -2) {
      EXPECT_NE(h->kind, 3) << c.what;
    }
    if (c.kind == -3) {
      EXPECT_TRUE(h->kind == 1 || h->kind == 2) << c.what;
    }
    if (c.kind == -4) {
      EXPECT_LE(h->kind, 1) << c.what;
    }
    if (c.param >= 0) {
      EXPECT_EQ(h->rest[1], c.param) << c.what;
    }
  }
}

TEST(ParquetModel, ByteArraysAndLevels) {
  Bytes rest;
  for (int i = 0; i < 300; i++) {
    // The number runs over 0 to 100, so the strings are 7 to 9 bytes long and many of them repeat.
    // The first one is "value-0", which the short page further down relies on.
    const std::string s = "value-" + std::to_string(i * 37 % 101);
    // A plain byte array is a four-byte little-endian length followed by its bytes.
    for (int k = 0; k < 4; k++) rest.push_back(uint8_t(s.size() >> (8 * k)));
    rest.insert(rest.end(), s.begin(), s.end());
  }
  // A version-1 page of an optional list column: repetition levels, then
  // definition levels (max 3: two bits), then the values.
  const std::vector<uint32_t> defs = {3, 3, 0, 3, 1, 3, 2, 3, 3, 3};
  const Bytes rep_levels = rle_encode(std::vector<uint32_t>{0, 1, 0, 0, 1, 0, 0, 0, 1, 0}, 1);
  const Bytes def_levels = rle_encode(defs, 2);
  Bytes page;
  // In a version-1 page each level section has its own four-byte length in front, and repetition
  // levels come before definition levels. Swapping the two would make the readers take one for the
  // other.
  for (const Bytes* sec : {&rep_levels, &def_levels}) {
    for (int k = 0; k < 4; k++) page.push_back(uint8_t(sec->size() >> (8 * k)));
    page.insert(page.end(), sec->begin(), sec->end());
  }
  const size_t prefix = page.size();
  // The levels promise seven values but only one is stored. The byte array model takes its count
  // from the bytes themselves, which is why a count of 1 is expected from it below.
  page.insert(page.end(), rest.begin(), rest.begin() + 4 + 7);  // one byte array value, "value-0"
  EXPECT_EQ(*present_values(page, make_chunk(1, 3, 1), make_page(DATA_PAGE, 0, 10)), 7u);
  EXPECT_EQ(*present_values(page, make_chunk(1, 3, 1), make_page(DATA_PAGE, 0, 5)), 3u);  // the first 5 levels
  // With a maximum definition level of 0 nothing can be null, so the header's count is taken and
  // the page's bytes are not read as levels.
  EXPECT_EQ(*present_values(page, make_chunk(1, 0, 0), make_page(DATA_PAGE, 0, 10)), 10u);
  // A negative count from a damaged header is taken as 0, not turned into a huge unsigned number.
  EXPECT_EQ(*present_values(page, make_chunk(1, 0, 0), make_page(DATA_PAGE, 0, -4)), 0u);
  // A version-2 header carries its null count, so the answer is 10 - 4 = 6 and the page itself,
  // empty here, is not needed.
  EXPECT_EQ(*present_values({}, make_chunk(1, 3, 1), make_page(DATA_PAGE_V2, 0, 10, 4)), 6u);
  // More nulls than values stops at 0 and does not wrap.
  EXPECT_EQ(*present_values({}, make_chunk(1, 3, 1), make_page(DATA_PAGE_V2, 0, 4, 10)), 0u);
  // INT64_MAX - INT64_MIN is 2^64 - 1, which overflows as a signed subtraction but just fits the
  // unsigned result.
  EXPECT_EQ(*present_values({}, make_chunk(1), make_page(DATA_PAGE_V2, 0, INT64_MAX, INT64_MIN)), ~uint64_t(0));
  // Six bytes hold one section length and two more bytes, so the definition levels cannot be
  // reached and there is no count to give.
  EXPECT_FALSE(present_values(Bytes(page.begin(), page.begin() + 6), make_chunk(1, 3, 1), make_page(DATA_PAGE, 0, 10)));

  const auto h = round_trip(page, make_chunk(6, 3, 1), make_page(DATA_PAGE, 0, 10));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, 4);
  EXPECT_EQ(h->prefix, prefix);
  EXPECT_EQ(h->n, 1u);
  EXPECT_TRUE(h->rest.empty());

  const auto arrays = round_trip(rest, make_chunk(6), make_page(DICTIONARY_PAGE, 0, 300));
  ASSERT_TRUE(arrays);
  EXPECT_EQ(arrays->kind, 4);
  EXPECT_EQ(arrays->n, 300u);
  Bytes broken = rest;
  broken.pop_back();  // the last length passes the end
  // The lengths have to use up the bytes exactly; a page one byte short has no model at all,
  // rather than a partial one.
  EXPECT_FALSE(model(broken, make_chunk(6), make_page(DICTIONARY_PAGE, 0, 300), inner_codec()));
  EXPECT_FALSE(model(Bytes(page.begin(), page.begin() + prefix), make_chunk(6, 3, 1), make_page(DATA_PAGE, 0, 10),
                     inner_codec()));  // empty rest
  // One byte less than the level sections: the length of the definition levels now points past the
  // end of the page.
  EXPECT_FALSE(model(Bytes(page.begin(), page.begin() + prefix - 1), make_chunk(6, 3, 1), make_page(DATA_PAGE, 0, 10),
                     inner_codec()));
  // With an unknown maximum level nobody can say whether level sections come first, so the start
  // of the values is unknown too.
  EXPECT_FALSE(model(rest, make_chunk(6, LEVEL_UNKNOWN), make_page(DICTIONARY_PAGE, 0, 300), inner_codec()));
  // Encoding 8 stands for dictionary indices, which a dictionary page cannot hold, as it is the
  // dictionary.
  EXPECT_FALSE(model(rest, make_chunk(6), make_page(DICTIONARY_PAGE, 8, 300), inner_codec()));
  EXPECT_FALSE(model(rest, make_chunk(6), make_page(1, 0, 300), inner_codec()));          // index page type
  EXPECT_FALSE(model(rest, make_chunk(6), make_page(DATA_PAGE, 5, 300), inner_codec()));  // delta encoding
}

// Indices in runs of 1 to 5 (some of 4): each writer's section is matched by
// that writer; skewed indices without structure give no model.
TEST(ParquetModel, DictionaryIndices) {
  std::mt19937_64 rng(5);
  std::vector<uint32_t> runs, skewed;
  while (runs.size() < 20000) runs.insert(runs.end(), 1 + rng() % 5, uint32_t(rng() % 5));
  while (skewed.size() < 20000) skewed.push_back(rng() % 10 < 9 ? 0 : uint32_t(rng() % 8));
  // The last run may pass 20000 by up to four values, and the pages below are made with a count of
  // exactly 20000.
  runs.resize(20000);
  // An index page's values start with one byte of bit width, followed by the runs with no length
  // in front.
  const auto page_of = [](const Bytes& section, uint8_t w) {
    Bytes page = {w};
    page.insert(page.end(), section.begin(), section.end());
    return page;
  };
  const Bytes duck = rle_encode_duckdb(runs, 3);
  // If the encoders agreed on this input, the section would not tell its writer and the kinds and
  // writer numbers expected below would prove nothing.
  ASSERT_NE(duck, rle_encode(runs, 3));
  ASSERT_NE(duck, rle_encode_polars(runs, 3));
  struct Case {
    const char* what;
    Bytes page;
    // The writer is the number stored in a kind 6 header, 1 for the Polars encoder and 2 for the
    // DuckDB one; it is -1 where no such byte exists.
    int kind, writer;  // kind -1: no model
  };
  const Case cases[] = {
      {"standard", page_of(rle_encode(runs, 3), 3), 5, -1},
      {"polars", page_of(rle_encode_polars(runs, 3), 3), 6, 1},
      {"duckdb", page_of(duck, 3), 6, 2},
      {"wide", page_of(rle_encode_duckdb(runs, 17), 17), 6, 2},
      {"skewed", page_of(rle_encode(skewed, 3), 3), -1, -1},
      {"no writer matches", page_of(Bytes{0x08, 0x01, 0x08, 0x01}, 3), -1, -1},
      {"width above 32", page_of(Bytes{0x02, 0, 0, 0, 0, 0}, 33), -1, -1},
      {"too few values", page_of(rle_encode(std::vector<uint32_t>(100, 1), 3), 3), -1, -1},
  };
  for (const Case& c : cases) {
    // The hand-made pages are a few bytes long and the encoded ones thousands, so the size tells
    // which count belongs to the page. The two runs of the unmatched page are four indices each
    // (0x08 is 4 << 1), together 8.
    const int64_t n = c.page.size() < 100 ? 8 : 20000;
    const auto h = round_trip(c.page, make_chunk(1), make_page(DATA_PAGE, 8, n));
    if (c.kind < 0) {
      EXPECT_FALSE(h) << c.what;
      continue;
    }
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->kind, c.kind) << c.what;
    EXPECT_EQ(h->n, 20000u) << c.what;
    ASSERT_EQ(h->rest.size(), c.kind == 6 ? 3u : 2u) << c.what;
    // The plane width is the smallest of 1, 2 and 4 bytes that holds the bit width: 3 bits take
    // one byte, 17 bits take four.
    EXPECT_EQ(h->rest[0], c.page[0] <= 8 ? 1 : c.page[0] <= 16 ? 2 : 4) << c.what;
    EXPECT_EQ(h->rest[1], c.page[0]) << c.what;
    if (c.kind == 6) {
      EXPECT_EQ(h->rest[2], c.writer) << c.what;
    }
  }
  // A 20-byte page whose levels claim 2^40 present values is refused before
  // anything is decoded.
  const Bytes claim = {0x80, 0x80, 0x80, 0x80, 0x80, 0x40, 0x01};  // 2^40 copies of 1
  // The version-1 page starts with the definition levels' length. The varint in the claim is 0x40
  // << 35 = 2^41, and a repeated run's header is its count doubled, hence 2^40 levels.
  Bytes page = {uint8_t(claim.size()), 0, 0, 0};
  page.insert(page.end(), claim.begin(), claim.end());
  // The index part is bit width 3 and one run of a single 1, filled up with zeros: 4 + 7 + 9 = 20
  // bytes.
  page.insert(page.end(), {3, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  ASSERT_EQ(page.size(), 20u);
  // The count has to come from the run headers alone, since 2^40 levels written out would not fit
  // in memory.
  EXPECT_EQ(*present_values(page, make_chunk(1, 1), make_page(DATA_PAGE, 8, int64_t(1) << 40)), uint64_t(1) << 40);
  EXPECT_FALSE(model(page, make_chunk(1, 1), make_page(DATA_PAGE, 8, int64_t(1) << 40), inner_codec()));

  // One run header truthfully gives any count. Pages of 10 KiB whose single
  // run claims more indices than a page holds are refused before decoding
  // (2^30 would take 12 GiB here).
  for (const uint64_t n : {MAX_INDEX_VALUES + 1, uint64_t(1) << 30, uint64_t(1) << 40}) {
    Bytes big = {1};
    // A repeated run has a low bit of 0 in its header, so n << 1 means n copies of the value in
    // the next byte.
    record::put_varint(big, n << 1);
    big.push_back(1);
    big.resize(10000);
    // The refusal alone is not enough: decoding first and refusing afterwards would also return
    // nothing, and the processor time tells the two apart.
    const double t0 = test::cpu_seconds();
    EXPECT_FALSE(model(big, make_chunk(1), make_page(DATA_PAGE_V2, 8, int64_t(n)), inner_codec())) << n;
    EXPECT_LT(test::cpu_seconds() - t0, 0.5) << n;
  }
}

TEST(ParquetModel, StoredHeaders) {
  // Builds a header from the kind as a raw byte, the other fields as varints and the tail as raw
  // bytes. The first field is read unconditionally, so the list must not be empty.
  const auto hdr = [](std::initializer_list<uint64_t> fields, Bytes tail) {
    Bytes h;
    auto it = fields.begin();
    h.push_back(uint8_t(*it++));
    for (; it != fields.end(); ++it) record::put_varint(h, *it);
    h.insert(h.end(), tail.begin(), tail.end());
    return h;
  };
  struct Case {
    const char* what;
    Bytes header, body;
    // No value means that unmodel has to refuse the pair.
    std::optional<Bytes> want;
  };
  // As planes of two four-byte values these are the rows 1 2, 3 4, 5 6, 7 8, which give the values
  // 1 3 5 7 and 2 4 6 8.
  const Bytes planes8 = {1, 2, 3, 4, 5, 6, 7, 8};
  // The page of n zero indices of bit width 0: the width, one repeated run.
  const auto runs_of_zeros = [](uint64_t n) {
    Bytes page = {0};
    record::put_varint(page, 2 * n);
    return page;
  };
  // In the kind 2 case the differences 1, 1, 255 add up to 1, 2, 1 in one byte and times ten give
  // 10, 20, 10. In the kind 3 case the sums -15 and 5 over ten give -1.5 and 0.5. The wrapping
  // counts are picked to look right after overflow: 2^62 * 4 is 0, the size of the empty body, and
  // (2^62 + 1) * 4 is 4, the size of the four-byte one.
  const Case cases[] = {
      {"kind 0 copies the body as it stands", hdr({0, 1, 2}, {4, 0}), Bytes{9, 1, 2, 3, 4, 5, 6, 7, 8}, Bytes{9, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"kind 1 unplanes", hdr({1, 0, 2}, {4, 0}), planes8, Bytes{1, 3, 5, 7, 2, 4, 6, 8}},
      {"kind 1 times 10^20", hdr({1, 0, 1}, {8, 20}), Bytes{1, 0, 0, 0, 0, 0, 0, 0}, le(std::vector<uint64_t>{7766279631452241920ull})},
      {"kind 2 sums", hdr({2, 0, 3}, {1, 1}), Bytes{1, 1, 255}, Bytes{10, 20, 10}},
      {"kind 3 signed sums", hdr({3, 0, 2}, {8, 1}), planes(le(std::vector<int64_t>{-15, 20}), 8), le(std::vector<double>{-1.5, 0.5})},
      {"kind 4 empty", hdr({4, 2, 0}, {}), Bytes{7, 7}, Bytes{7, 7}},
      {"kind 4 one value", hdr({4, 0, 1}, {}), Bytes{2, 0, 0, 0, 'h', 'i'}, Bytes{2, 0, 0, 0, 'h', 'i'}},
      {"kind 5", hdr({5, 0, 3}, {1, 2}), Bytes{1, 1, 1}, Bytes{2, 0x06, 0x01}},
      {"kind 6 writer 0", hdr({6, 0, 3}, {1, 2, 0}), Bytes{1, 1, 1}, Bytes{2, 0x06, 0x01}},
      {"kind 6 writer 2", hdr({6, 0, 3}, {1, 2, 2}), Bytes{1, 1, 1}, Bytes{2, 0x06, 0x01}},
      {"kind 7", hdr({7, 0, 1}, {1, 0}), Bytes{1}, std::nullopt},
      {"kind 6 writer 3", hdr({6, 0, 3}, {1, 2, 3}), Bytes{1, 1, 1}, std::nullopt},
      {"kind 6 without writer", hdr({6, 0, 3}, {1, 2}), Bytes{1, 1, 1}, std::nullopt},
      {"no width", hdr({1, 0, 0}, {}), Bytes{}, std::nullopt},
      {"width 0", hdr({1, 0, 0}, {0, 0}), Bytes{}, std::nullopt},
      {"count not the planes", hdr({1, 0, 3}, {4, 0}), planes8, std::nullopt},
      {"count times width wraps", hdr({1, 0, uint64_t(1) << 62}, {4, 0}), Bytes{}, std::nullopt},
      {"kind 4 count past the planes", hdr({4, 0, uint64_t(1) << 62}, {}), Bytes(16, 0), std::nullopt},
      {"kind 4 with 4n wrapping", hdr({4, 0, (uint64_t(1) << 62) + 1}, {}), Bytes(4, 0), std::nullopt},
      {"kind 4 bytes left over", hdr({4, 0, 1}, {}), Bytes{1, 0, 0, 0, 'h', 'i'}, std::nullopt},
      {"kind 4 length past the end", hdr({4, 0, 1}, {}), Bytes{3, 0, 0, 0, 'h', 'i'}, std::nullopt},
      {"kind 4 short planes", hdr({4, 0, 2}, {}), Bytes{1, 0, 0}, std::nullopt},
      {"kind 1 width 9", hdr({1, 0, 1}, {9, 0}), Bytes(9, 0), std::nullopt},
      {"kind 3 width 4", hdr({3, 0, 1}, {4, 0}), Bytes(4, 0), std::nullopt},
      {"kind 5 width 8", hdr({5, 0, 1}, {8, 2}), Bytes(8, 0), std::nullopt},
      {"kind 5 bit width 33", hdr({5, 0, 1}, {4, 33}), Bytes(4, 0), std::nullopt},
      {"kind 5 in planes wider than its bit width takes", hdr({5, 0, 3}, {2, 2}), Bytes(6, 0), std::nullopt},
      {"kind 5 at 2^17 indices a byte of its section", hdr({5, 0, 69 << 17}, {1, 0}), Bytes(69 << 17, 0), runs_of_zeros(69 << 17)},
      {"kind 5 past 2^17 indices a byte of its section", hdr({5, 0, (69 << 17) + 1}, {1, 0}), Bytes((69 << 17) + 1, 0), std::nullopt},
      {"kind 6 past the indices a writer models", hdr({6, 0, MAX_INDEX_VALUES + 1}, {1, 1, 1}), Bytes(MAX_INDEX_VALUES + 1, 0), std::nullopt},
      {"truncated count", Bytes{1, 0, 0x80}, Bytes{}, std::nullopt},
      {"empty header", Bytes{}, Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = unmodel(c.header, c.body);
    // Compared first, so that a refusal where a page was expected shows up too, not only a wrong
    // page.
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.what;
    }
  }
}

TEST(ParquetModel, PricingMark) {
  const Bytes data = test::text_bytes(20000, 3);
  Bytes direct;
  compress_max_from(data, 0, 0, false, false, direct);
  // A price is the exact size of the compressed output, so candidates can be compared byte for
  // byte. For text the nested mark changes nothing, as there is no container to open.
  EXPECT_EQ(cost(data, inner_codec()), direct.size());
  EXPECT_EQ(cost(data, Pricer(inner_codec(), nullptr, true)), direct.size());

  // A candidate that is itself a container is priced by its opened form, in
  // a trial opening that charges the budget of the opening that prices; a
  // spent budget, or a pricing nested in a pricing, leaves the block stream.
  // (a text repeated 20 times: gzip's matches end at 258 bytes, the max
  // level's run on)
  Bytes repeated;
  for (int i = 0; i < 20; ++i) repeated.insert(repeated.end(), data.begin(), data.end());
  const Bytes gz = test::run_filter("gzip -6", repeated);
  Bytes gz_blocks;
  compress_max_from(gz, 0, 0, false, false, gz_blocks);
  deflate::Budget pricing(uint64_t{1} << 30, inner_codec());
  // Opening the gzip stream lets the long repeats be found again, which its compressed bytes hide
  // from the block stream.
  EXPECT_LT(cost(gz, Pricer(inner_codec(), &pricing)), gz_blocks.size());
  // The trial opening charges at least the unpacked length to the caller's budget, so pricing is
  // not free work.
  EXPECT_GE(pricing.used(), repeated.size());
  deflate::Budget spent(1, inner_codec());
  // Charging 2 against a limit of 1 leaves the budget overdrawn before the pricing starts.
  spent.charge(2);
  EXPECT_EQ(cost(gz, Pricer(inner_codec(), &spent)), gz_blocks.size());
  // Still 2: the trial was not begun, rather than begun and given up.
  EXPECT_EQ(spent.used(), 2u);
  // Same budget object as in the first pricing, with the nested mark as the only difference, so
  // the mark is what keeps the container closed.
  EXPECT_EQ(cost(gz, Pricer(inner_codec(), &pricing, true)), gz_blocks.size());
}

// Every page of the uncompressed, snappy and zstd files, decoded with the
// real libraries: model and unmodel give the page back, or there is no
// model for a reason of the rules; every dictionary-index section is the
// output of its file's own writer.
TEST(ParquetModel, WriterFiles) {
  // Both counters must end above zero; otherwise a loop that skipped everything would pass.
  int modelled = 0, index_pages = 0;
  for (const std::string& name : test::parquet_fixture_names()) {
    if (name.find("gzip") != std::string::npos || name.find("brotli") != std::string::npos ||
        name.find("lz4") != std::string::npos)
      continue;
#ifdef VORL_SANITIZE
    if (name.find("snappy") == std::string::npos) continue;
#endif
    const test::ParquetFixture fx = test::parquet_fixture(name);
    const auto list = chunks(fx.file);
    ASSERT_TRUE(list) << name;
    const bool duckdb = name.starts_with("duckdb");
    for (const Chunk& c : *list) {
      const auto ps = pages(fx.file, c);
      ASSERT_TRUE(ps);
      for (const Page& p : *ps) {
        SCOPED_TRACE(name + " page at " + std::to_string(p.header_offset));
        const auto bytes = test::parquet_page_bytes(fx.file, c, p);
        ASSERT_TRUE(bytes);
        const auto m = model(*bytes, c, p, inner_codec());
        if (m) {
          modelled++;
          const auto back = unmodel(m->header, m->body);
          ASSERT_TRUE(back);
          EXPECT_TRUE(*back == *bytes);
        }
        // Encoding 2 has two meanings: in a data page it marks dictionary indices, like 8, while
        // in a dictionary page it marks plain values. The page type has to be looked at along with
        // it.
        const bool indices = (p.type == DATA_PAGE || p.type == DATA_PAGE_V2) && (p.encoding == 2 || p.encoding == 8);
        const bool plain = p.encoding == 0 || (p.type == DICTIONARY_PAGE && p.encoding == 2);
        if (plain) {
          EXPECT_TRUE(m) << "a plain page of type " << c.physical_type << " without a model";
        }
        if (!indices) continue;
        index_pages++;
        // The section after the levels and the bit width.
        size_t at = 0;
        // Repetition levels first, then definition levels, each present only if its maximum is not
        // 0 and each with a four-byte length, as in version-1 pages.
        for (const bool present : {c.max_rep != 0, c.max_def != 0}) {
          if (!present) continue;
          uint32_t len;
          std::memcpy(&len, bytes->data() + at, 4);
          at += 4 + len;
        }
        const uint32_t w = (*bytes)[at];
        const std::span<const uint8_t> section(bytes->data() + at + 1, bytes->size() - at - 1);
        const uint64_t n = *present_values(*bytes, c, p);
        const auto values = rle_decode(section, w, n);
        // Decoding may give more than n indices, because bit-packed groups come in eights; fewer
        // would make the span below run past the vector.
        ASSERT_TRUE(values && values->size() >= n);
        // Only the real indices go back into the encoder, without the padding of the last group.
        const std::span<const uint32_t> first(values->data(), n);
        const Bytes again = duckdb ? rle_encode_duckdb(first, w) : rle_encode_polars(first, w);
        // The four-iterator form compares the lengths as well, so a section with extra bytes at
        // its end does not pass.
        EXPECT_TRUE(std::equal(again.begin(), again.end(), section.begin(), section.end()))
            << (duckdb ? "DuckDB" : "Polars") << " writer, width " << w << ", " << n << " values";
      }
    }
  }
  EXPECT_GT(modelled, 0);
  EXPECT_GT(index_pages, 0);
}

// Mutated pages of a real file and mutated models: a result or nothing,
// never a crash, and a model found for a mutated page still restores it.
TEST(ParquetModel, MutatedFuzz) {
  const test::ParquetFixture fx = test::parquet_fixture("duckdb_snappy_v1");
  const auto list = chunks(fx.file);
  ASSERT_TRUE(list);
  struct Item {
    Chunk c;
    Page p;
    Bytes page;
  };
  // The pages are decoded once, before the rounds, and each is kept with the chunk and page record
  // that model needs to read it.
  std::vector<Item> items;
  for (const Chunk& c : *list) {
    const auto ps = pages(fx.file, c);
    ASSERT_TRUE(ps);
    for (const Page& p : *ps) items.push_back({c, p, *test::parquet_page_bytes(fx.file, c, p)});
  }
  // Models of real pages to mutate: the stored recipes.
  std::vector<Model> models;
  for (const Item& it : items)
    if (auto m = model(it.page, it.c, it.p, inner_codec())) models.push_back(std::move(*m));
  // The second loop takes a remainder by the number of models, which must not be zero.
  ASSERT_FALSE(models.empty());
#ifdef VORL_SANITIZE
  const int page_rounds = 150, model_rounds = 2000;
#else
  const int page_rounds = 300, model_rounds = 3000;
#endif
  test::run_capped([&] {
    uint64_t x = 31337;
    for (int r = 0; r < page_rounds; r++) {
      const Item& it = items[size_t(r) % items.size()];
      const Bytes m = test::mutate(it.page, r, x);
      Page p = it.p;
      // Every fifth round flips one of bits 0 to 61 of the count, so the header and the bytes
      // disagree, by up to 2^61 values, while the sign stays as it was.
      if (r % 5 == 4) p.values ^= int64_t(1) << (x % 62);  // a count that lies
      const auto got = model(m, it.c, p, inner_codec());
      if (got) {
        const auto back = unmodel(got->header, got->body);
        // The comparison is with the mutated page, not the real one: model may accept damaged
        // bytes, but it then has to restore them exactly.
        ASSERT_TRUE(back && *back == m);
      }
    }
    for (int r = 0; r < model_rounds; r++) {
      const Model& base = models[size_t(r) % models.size()];
      // Only one half is damaged at a time. A sound header lets a damaged body get past the header
      // checks, and the other way round. The result is ignored, since a changed model may well
      // describe some other valid page.
      if (r % 2) {
        (void)unmodel(test::mutate(base.header, r, x), base.body);
      } else {
        (void)unmodel(base.header, test::mutate(base.body, r, x));
      }
    }
  });
}

}  // namespace
}  // namespace vorl::parquet::parquet_model_test
