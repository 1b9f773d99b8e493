// Temporary: replaced by the put pipeline.
//
// The least a put must do: an object under 256 KiB waits in `pending` for
// the next flush (which packs it under the next free id); a larger one is
// compressed alone and handed to the writer thread, which writes its bytes,
// its sidecar and its index line. Names map to the new id once its entry
// exists.
#include "vorl-store/src/store.h"

namespace vorl_store {

namespace {
constexpr uint64_t STANDIN_SMALL = 262144;
constexpr uint64_t STANDIN_FLUSH_AT = 2097152;
}  // namespace

IoResult<uint32_t> Store::put_bytes(std::string_view raw_name, Bytes bytes) {
  const std::string name = index_name(raw_name);
  const uint32_t id = uint32_t(entries.size());
  Entry e;
  e.id = id;
  e.length = bytes.size();
  e.head = id;
  e.name = name;
  if (bytes.size() < STANDIN_SMALL) {
    e.pack = std::make_pair(PENDING, uint32_t(pending.size()));
    entries.push_back(std::move(e));
    names[name] = id;
    pending_bytes += bytes.size();
    pending.emplace_back(id, std::move(bytes));
    if (pending_bytes >= STANDIN_FLUSH_AT) VORL_TRY(flush());
    return id;
  }
  Job job;
  job.id = id;
  job.bytes.reserve(bytes.size() / 4 + 1024);
  compressors(level).rebase(bytes, job.bytes);
  e.stored = job.bytes.size();
  job.line = line(e);
  VORL_TRY(writer->check());
  VORL_TRY(writer->submit(std::move(job)));
  entries.push_back(std::move(e));
  names[name] = id;
  remember(id, std::make_shared<Cached>(std::move(bytes)));
  return id;
}

}  // namespace vorl_store
