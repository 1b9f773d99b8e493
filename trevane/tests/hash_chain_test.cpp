// Hash functions and hash chains: exact hash values, chain walks against a
// brute-force search, the 16-bit rebasing, and the vector reshift against
// the scalar one.
#include "trevane/hash_chain.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/testutil.h"

namespace vorl::trevane {
namespace {

using test::Bytes;

// The rotating hash xors three bytes, each shifted further, so 'd' plays no part. With shift 5:
// 97<<10 ^ 98<<5 ^ 99 = 0x18823, and masking with 32767 leaves 0x0823 = 2083. With shift 4 and
// mask 2047, 0x6743 becomes 0x743 = 1859.
TEST(HashAlgorithmTest, ValuesOfAbcd) {
  const uint8_t abcd[] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ((ZlibRotatingHashFixed<5, 32767>{}(abcd)), 2083u);
  EXPECT_EQ((ZlibRotatingHash{32767, 5}(abcd)), 2083u);
  EXPECT_EQ((ZlibRotatingHashFixed<4, 2047>{}(abcd)), 1859u);
  EXPECT_EQ((ZlibRotatingHash{2047, 4}(abcd)), 1859u);
  EXPECT_EQ(MiniZHash{}(abcd), 592u);
  EXPECT_EQ(LibdeflateHash4Fast{}(abcd), 44705u);
  EXPECT_EQ(LibdeflateHash3{}(abcd), 27984u);
  EXPECT_EQ(ZlibNGHash{}(abcd), 25357u);
  EXPECT_EQ(RandomVectorHash{}(abcd), 30936u);
  EXPECT_EQ(Crc32cHash::full(abcd), 0xDAAF41F6u);
  // 16886 is 0x41F6, the low 16 bits of the full value above.
  EXPECT_EQ(Crc32cHash{}(abcd), 16886u);
  const uint8_t zeros[] = {0, 0, 0, 0};
  EXPECT_EQ(RandomVectorHash{}(zeros), 0x4EB6u);
  // The shift is taken modulo 16.
  EXPECT_EQ((ZlibRotatingHash{32767, 21}(abcd)), 2083u);
  for (uint16_t v : RANDOM_VECTOR) EXPECT_LT(v, 32768);
}

// Every earlier position (relative, newest first) whose hash matches, by
// brute force, for a text inserted from its start.
template <typename H>
std::vector<uint32_t> brute_chain(const Bytes& t, size_t pos, H h) {
  std::vector<uint32_t> out;
  // The test comes before the decrement, so q runs from pos - 1 down to 0 and the unsigned index
  // never wraps into the body. Results carry the +8 that relative positions have before the first
  // rebase.
  for (size_t q = pos; q-- > 0;)
    if (q + H::WIDTH <= t.size() && h(&t[q]) == h(&t[pos])) out.push_back(static_cast<uint32_t>(q + 8));
  return out;
}

template <typename Chain>
std::vector<uint32_t> walk(const Chain& c, uint32_t entry) {
  std::vector<uint32_t> out;
  // Zero ends a chain. Position 0 is stored as 8, so no real position can be mistaken for the end.
  for (uint32_t e = entry; e != 0; e = c.next(e)) out.push_back(e);
  return out;
}

TEST(HashChainTest, WalksFindEveryEarlierPositionWithTheHash) {
  Bytes t = test::text_bytes(3000, 4);
  HashChainDefault<MiniZHash> c;
  for (size_t p = 0; p < t.size(); p += 7) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(7, t.size() - p));
    // Search before inserting, as an encoder does.
    if (p + 3 <= t.size()) {
      ChainStart s = c.iterate(&t[p], static_cast<uint32_t>(p));
      EXPECT_EQ(s.reference, p + 8);
      ASSERT_EQ(walk(c, s.entry), brute_chain(t, p, MiniZHash{})) << p;
    }
    // The span runs on past the n positions being inserted, because the last of them need the
    // bytes after the batch to form their hash.
    c.update_hash(std::span<const uint8_t>(t).subspan(p), static_cast<uint32_t>(p), n);
  }
  // The first byte is relative 8 and is found like any other.
  Bytes abc = test::bytes_of("abcXabc");
  HashChainDefault<ZlibRotatingHashFixed<5, 32767>> z;
  z.update_hash(abc, 0, 4);
  // Position 4 is relative 12. Of the inserted positions 0 to 3, just position 0 starts with
  // "abc", so the walk gives 8 alone.
  ChainStart s = z.iterate(&abc[4], 4);
  EXPECT_EQ(s.reference, 12u);
  EXPECT_EQ(walk(z, s.entry), std::vector<uint32_t>{8});
}

TEST(HashChainTest, PositionsNeedTheirWholeHash) {
  Bytes t = test::bytes_of("abc");
  HashChainDefault<ZlibRotatingHashFixed<5, 32767>> c;
  c.update_hash(std::span<const uint8_t>(t).first(2), 0, 2);
  for (uint16_t h : c.table().heads) ASSERT_EQ(h, 0);
  c.update_hash(t, 0, 2);  // the third byte has arrived: position 0 goes in, 1 still lacks a byte
  EXPECT_EQ((c.table().heads[ZlibRotatingHashFixed<5, 32767>{}(&t[0])]), 8);
  size_t used = 0;
  for (uint16_t h : c.table().heads) used += h != 0;
  EXPECT_EQ(used, 1u);

  HashChainLibflate4 l;
  Bytes four = test::bytes_of("abcd");
  l.update_hash(std::span<const uint8_t>(four).first(3), 0, 3);  // 3-byte table only
  // The 4-byte table is still empty, so there is no entry. The 3-byte table already holds position
  // 0, the very position searched from, hence a distance of 0.
  ChainStartLibflate4 s = l.iterate(four.data(), 0);
  EXPECT_EQ(s.entry, 0u);
  EXPECT_TRUE(s.has3);
  EXPECT_EQ(s.distance3, 0u);
}

TEST(HashChainTest, RotatingHashWithConstantsGivesTheSameChains) {
  Bytes t = test::system_text(20000);
  HashChainDefault<ZlibRotatingHash> a(ZlibRotatingHash{32767, 5});
  HashChainDefault<ZlibRotatingHashFixed<5, 32767>> b;
  for (size_t p = 0; p < t.size(); p += 100) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(100, t.size() - p));
    a.update_hash(std::span<const uint8_t>(t).subspan(p), static_cast<uint32_t>(p), n);
    b.update_hash(std::span<const uint8_t>(t).subspan(p), static_cast<uint32_t>(p), n);
  }
  // Comparing raw tables covers heads and links in every slot, which is stricter than comparing
  // walks.
  EXPECT_EQ(std::memcmp(&a.table(), &b.table(), sizeof(HashTable)), 0);
}

TEST(HashChainTest, Rebasing) {
  Bytes t = test::random_bytes(70000, 9);
  HashChainDefault<ZlibNGHash> c;
  for (uint32_t p = 0; p < 65024; p += 256)
    c.update_hash(std::span<const uint8_t>(t).subspan(p), p, std::min<uint32_t>(256, 65024 - p));
  EXPECT_EQ(c.position_base(), -8);
  // This update starts at relative 65024 + 8 = 65032 and moves the base by 32256, from -8 to
  // 32248. Position 65024 is then stored as 65024 - 32248 = 32776.
  c.update_hash(std::span<const uint8_t>(t).subspan(65024), 65024, 1);
  EXPECT_EQ(c.position_base(), 32248);
  EXPECT_EQ(c.table().heads[ZlibNGHash{}(&t[65024])], 32776);
  EXPECT_EQ(c.iterate(&t[65025], 65025).reference, 32777u);

  // Entries below the shift vanish, others drop by it.
  auto table = HashTable::make();
  // Heads are indexed by hash, so their slots stay and only the values drop by 32256. Links are
  // indexed by relative position, so slot and value both move: slot 32261 lands in slot 5, and
  // 40000 becomes 7744. Slot 33279 is filled from 65535, the last 16-bit index.
  table->heads[1] = 32000;
  table->heads[2] = 40000;
  table->links[32256 + 5] = 40000;
  table->links[32256 + 6] = 32255;
  table->links[40000] = 123;  // a slot above 33279 keeps its old value
  table->reshift();
  EXPECT_EQ(table->heads[1], 0);
  EXPECT_EQ(table->heads[2], 7744);
  EXPECT_EQ(table->links[5], 7744);
  EXPECT_EQ(table->links[6], 0);
  EXPECT_EQ(table->links[40000], 123);
}

TEST(HashChainTest, VectorReshiftEqualsScalar) {
  auto a = HashTable::make();
  Bytes r = test::random_bytes(sizeof(HashTable), 3);
  // Random bytes put values on both sides of the shift into heads and links alike.
  std::memcpy(a.get(), r.data(), sizeof(HashTable));
  auto b = HashTable::make();
  std::memcpy(b.get(), a.get(), sizeof(HashTable));
  a->reshift();
  b->reshift_scalar();
  EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(HashTable)), 0);
}

TEST(HashChainDeathTest, Contract) {
  Bytes t(1000, 1);
  HashChainDefault<MiniZHash> c;
  // The text has 1000 bytes, so the batch length is what is refused, not a read past the end.
  EXPECT_DEATH(c.update_hash(t, 0, 385), "assertion failed: length <= MAX_UPDATE_HASH_BATCH");
}

}  // namespace
}  // namespace vorl::trevane
