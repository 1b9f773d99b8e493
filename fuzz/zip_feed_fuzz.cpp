// A container's plain data handed on while it is opened, and coded at max
// during the opening: the input is one setting byte, then the container (a
// zip archive, or a gzip file or PNG image, which hand on their first
// stream's plain data). A zip archive's feed, and a settled one, must hold a
// prefix of the opened form's plain data whatever its room (the setting
// picks it), and the coding during the opening must give the bytes of the
// calling thread alone.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "deflate.h"
#include "deflate/feed.h"
#include "deflate/walk.h"
#include "fuzz_common.h"
#include "lib/inner.h"
#include "lib/max.h"
#include "parallel.h"

using vorl::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t setting = data[0];
  const std::span<const uint8_t> in(data + 1, size - 1);

  // Room from 0 bytes up, or the whole 8 MiB the compressor gives its feeds.
  const size_t room = setting & 0x80 ? vorl::MAX_PARALLEL_CHUNK : size_t(setting) * 4096;
  std::vector<uint8_t> storage(room);
  vorl::deflate::PlainFeed feed(storage.data(), room);
  vorl::THREADS.store(1 + setting % 4);
  const std::optional<vorl::deflate::Opened> opened = vorl::deflate::open(in, vorl::inner_codec(), &feed);
  feed.close();
  const std::span<const uint8_t> known = feed.wait_for(SIZE_MAX);
  check(known.size() <= room, "zip feed: more bytes than its room");
  if (opened && (vorl::deflate::feeding(in) == vorl::deflate::Feeding::members || feed.settled())) {
    check(known.size() <= opened->plain.size() && std::equal(known.begin(), known.end(), opened->plain.begin()),
          "zip feed: the fed bytes are not a prefix of the plain data");
  }

  std::vector<uint8_t> alone;
  {
    vorl::CallingThreadScope one;
    vorl::compress_parallel_into_max(in, alone);
  }
  vorl::THREADS.store(2 + setting % 3);
  std::vector<uint8_t> streamed;
  const bool wrapped =
      vorl::deflate::wrap_streamed(in, streamed, vorl::compress_parallel_into_max, vorl::inner_codec(),
                                   vorl::MAX_PARALLEL_CHUNK);
  vorl::THREADS.store(0);
  // Both open the same way: an input that the calling thread keeps as an
  // envelope is taken by the coding during the opening, with the same bytes.
  const bool envelope = alone.size() >= 8 && std::memcmp(alone.data(), "VORLDEF3", 8) == 0;
  if (envelope) check(wrapped, "zip feed: the coding during the opening did not take an opened input");
  if (wrapped) check(streamed == alone, "zip feed: the coding during the opening gave other bytes");
  return 0;
}
