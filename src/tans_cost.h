// Cost in 1/65536 bit of one tANS-coded symbol by its normalised count.
//
// A symbol whose count in a 1024-state table is p costs log2(1024 / p) bits;
// COST[p] = ceil(65536 x log2(1024 / p)) for p = 1 to 1024 (COST[1] = 655360,
// COST[512] = 65536, COST[1024] = 0) and COST[0] = 0. The entropy stage prices
// code streams with it, so its values decide the encoder's choices and must be
// the same on every machine: the table is written out in full, not computed.
#pragma once

#include <array>
#include <cstdint>

namespace vorl::fixlog::tans_cost_q16 {

extern const std::array<uint32_t, 1025> COST;

}  // namespace vorl::fixlog::tans_cost_q16
