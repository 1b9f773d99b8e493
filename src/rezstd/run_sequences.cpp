// The sequence codes of a block and its sequences bitstream.
//
// The bitstream is read backwards by the decoder, so the writer starts with
// the last sequence: it seeds the three states with that sequence's codes,
// then for each earlier sequence codes the offset, match-length and
// literal-length symbols followed by the extra bits, and ends with the three
// final states.
#include "rezstd/block.h"
#include "rezstd/mod.h"

namespace vorl::rezstd {

SequenceCodes sequence_codes(const fast::SeqStore& store) {
  SequenceCodes c;
  const size_t n = store.seqs.size();
  c.ll.resize(n);
  c.of.resize(n);
  c.ml.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const fast::Seq s = store.seqs[i];
    c.ll[i] = static_cast<uint8_t>(block::ll_code(s.lit_len()));
    c.of[i] = static_cast<uint8_t>(block::of_code(s.off_base()));
    c.ml[i] = static_cast<uint8_t>(block::ml_code(s.ml_base()));
  }
  if (store.long_length_type == fast::LONG_LITERAL) c.ll[store.long_length_pos] = block::MAX_LL;
  if (store.long_length_type == fast::LONG_MATCH) c.ml[store.long_length_pos] = block::MAX_ML;
  return c;
}

std::optional<std::vector<uint8_t>> encode_sequences(const fast::SeqStore& store, const SequenceCodes& codes,
                                                     const fse::CTable& ll, const fse::CTable& of,
                                                     const fse::CTable& ml, uint64_t room) {
  if (room <= 8) return std::nullopt;
  const size_t n = store.seqs.size();
  fse::BitWriter w(room);
  w.out.reserve(n * 4 + 16);
  auto extra = [&](size_t i) {
    const fast::Seq s = store.seqs[i];
    w.add(s.lit_len(), block::LL_BITS[codes.ll[i]]);
    w.add(s.ml_base(), block::ML_BITS[codes.ml[i]]);
    w.add(s.off_base(), codes.of[i]);
  };
  fse::State ml_state(ml, codes.ml[n - 1]);
  fse::State of_state(of, codes.of[n - 1]);
  fse::State ll_state(ll, codes.ll[n - 1]);
  extra(n - 1);
  for (size_t i = n - 1; i-- > 0;) {
    of_state.encode(w, codes.of[i]);
    ml_state.encode(w, codes.ml[i]);
    ll_state.encode(w, codes.ll[i]);
    extra(i);
  }
  ml_state.flush(w);
  of_state.flush(w);
  ll_state.flush(w);
  return std::move(w).close();
}

}  // namespace vorl::rezstd
