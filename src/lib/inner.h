// The codec that the interface layer hands to the containers and models for
// their inner data (inner_codec.h): the max level, its block driver and the
// decompression dispatch.
#pragma once

#include "inner_codec.h"

namespace vorl {

const InnerCodec& inner_codec();

}  // namespace vorl
