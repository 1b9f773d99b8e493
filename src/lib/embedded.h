// The older embedded envelopes: block streams that earlier writers made with
// a "VORLGZIP" or "VORLDEFL" envelope standing between their plain blocks,
// the envelope's plain data being the run of blocks after its head.
//
// Such a stream is read in one walk of its block headers (BlockWalk): an
// embedded magic where a block header would stand opens an envelope, whose
// head and recipe are read as a length query reads them (the recipe decoded
// within the call's embedded budget and refused past it), and whose plain
// data is the run of blocks that follows, making exactly the length the
// recipe asks for. The length query and every restore take that walk.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "read_context.h"

namespace vorl {

// A block stream with "VORLGZIP" or "VORLDEFL" envelopes between its plain
// blocks: nothing when the input holds no such envelope, else the restored
// bytes or the error met (past_limit() for more than the context's room).
std::optional<Result<std::vector<uint8_t>>> embedded_envelopes(std::span<const uint8_t> input,
                                                                const ReadContext& ctx);

// The length such a stream restores to, told from its block headers and the
// envelopes' heads and recipes alone; nothing when the block headers from
// the start of the input run up to no embedded magic.
std::optional<Result<uint64_t>> embedded_told_len(std::span<const uint8_t> input, const ReadContext& ctx);

}  // namespace vorl
