// The kinds of deflate envelope, named apart from the envelope readers so
// that the older envelopes' reader (legacy.h) and the envelope reader
// (envelope.h) can both name them without including each other.
#pragma once

namespace vorl::deflate {

// Which of the four magics a deflate envelope carries. The value is the
// magic's place in the envelope header's list (envelope.h); only the magic
// is ever stored.
enum class EnvelopeKind : int {
  DEF3 = 0,  // "VORLDEF3": the one written; its recipe may refer to a base
  DEF2 = 1,  // "VORLDEF2": the same recipe, never against a base
  DEFL = 2,  // "VORLDEFL": an earlier segment recipe (deflate/legacy.h)
  GZIP = 3,  // "VORLGZIP": multi-member gzip data, recipe stored as is
};

}  // namespace vorl::deflate
