// The codec a container or model stores its inner data with, handed down by
// the interface layer (lib/inner.h) to the code that needs it.
//
// A container's plain data, recipe and header blobs are stored at the max
// level, and that level opens the containers inside them again: the
// containers and models below cannot name the level drivers and the
// dispatch above them, so the interface layer passes these functions in,
// as the container preamble takes the level's own coders. Each is called
// once per inner stream, never per symbol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "output_buffer.h"
#include "error.h"
#include "parallel.h"
#include "read_context.h"

namespace vorl {

namespace deflate {
class Budget;
// A trial opening that a Parquet page model's pricing starts for a candidate
// (InnerCodec::max_container): it prices its own candidates by their block
// streams alone, and decodes under `budget`, the budget of the opening that
// prices, or under a budget of its own when that is null.
struct Trial {
  Budget* budget = nullptr;
};
}  // namespace deflate

// A block coder for an input that is still being filled front to back:
// code_known may be called any number of times with ever longer prefixes of
// the input, and finish once with the whole of it; the blocks are those of
// one call on the whole input. A stream must end on the thread that made it;
// between, any one thread at a time may use it.
class InnerStream {
 public:
  virtual ~InnerStream() = default;
  virtual void code_known(std::span<const uint8_t> known, std::vector<uint8_t>& out) = 0;
  virtual void finish(std::span<const uint8_t> src, std::vector<uint8_t>& out) = 0;
  // The bytes coded so far.
  virtual size_t coded() const = 0;
};

// Restored bytes for a reader that only reads them: a plain block stream's are
// held in a DecodeBuffer, whose room is not zero-filled before the decoders
// write it, any other form's in the vector its decoder gives. A contiguous
// range of const bytes (it converts to std::span<const uint8_t>).
struct Restored {
  std::vector<uint8_t> vector;  // every form but a plain block stream
  DecodeBuffer blocks;          // a plain block stream
  bool in_blocks = false;
  const uint8_t* data() const { return in_blocks ? blocks.data() : vector.data(); }
  size_t size() const { return in_blocks ? blocks.size() : vector.size(); }
  const uint8_t* begin() const { return data(); }
  const uint8_t* end() const { return data() + size(); }
};

struct InnerCodec {
  // The max level's container preamble: true when it has appended the
  // data's container form (the data is a container whose opened form came
  // out shorter); false, with nothing appended, else or while PART is set.
  // `trial`, when not null, makes the opening a pricing's trial.
  bool (*max_container)(std::span<const uint8_t> input, std::vector<uint8_t>& out, const deflate::Trial* trial);
  // The max level's block stream of the whole input alone, one unit with no
  // history: what recipes and header blobs are stored as.
  LevelFn max_blocks;
  // A stream that codes exactly as max_blocks does, for plain data coded
  // while its container is still being opened.
  std::unique_ptr<InnerStream> (*max_stream)();
  // The readers below read a form nested in the one being read, in the
  // caller's context (read_context.h): its budgets, its depth, and its room,
  // past which they refuse with past_limit() (as the dispatch refuses it).
  //
  // Restores any form the library writes, units in parallel.
  Result<Restored> (*restore_at_most)(std::span<const uint8_t> input, const ReadContext& ctx);
  // The same restore into a vector, a plain block stream decoded on the
  // calling thread.
  Result<std::vector<uint8_t>> (*decompress_at_most)(std::span<const uint8_t> input, const ReadContext& ctx);
  // The same restore into dst[0, capacity), refused with OutputBufferTooSmall
  // when what the form records passes the capacity (the context's room is
  // not read).
  Result<size_t> (*decompress_into)(std::span<const uint8_t> input, uint8_t* dst, size_t capacity,
                                    const ReadContext& ctx);
  // The length any form restores to, told from what it records as the
  // dispatch's length query tells it, within the context's query budget; a
  // base envelope is refused there.
  Result<uint64_t> (*decompressed_len)(std::span<const uint8_t> input, const ReadContext& ctx);
};

}  // namespace vorl
