// A torch archive in torch.save's layout, written from tensors' bytes: a
// stored zip of ROOT/data.pkl (a protocol-2 pickle of an OrderedDict of
// one-dimensional tensors, each rebuilt from its own storage), ROOT/data/K
// (storage K's bytes) and ROOT/version. For benchmarks that need an archive
// of known weights without torch itself.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bench {

// Assembles the whole archive in memory. torch_archive has the pickle written first, then appends
// each file's header and bytes to one buffer while collecting the central directory in a second,
// which goes on the end. A tensor's index in the list ties the parts together: storage key "3" in
// the pickle names the entry data/3. Tensor bytes are only viewed until they are copied out, so
// the caller's buffers must outlive the call.
struct TorchTensor {
  std::string name;
  std::string storage_class;  // "FloatStorage", "BFloat16Storage", ...
  std::span<const uint8_t> bytes;
  size_t element_size = 1;
};

namespace torch_archive_detail {

// Least significant byte first; bytes of v above the n written are dropped, so sizes and offsets
// must fit their fields. le(out, 0x0102, 2) appends 02 01.
inline void le(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out.push_back(uint8_t(v >> (8 * i)));
}

inline void unicode(std::vector<uint8_t>& p, const std::string& s) {
  p.push_back('X');
  le(p, s.size(), 4);
  p.insert(p.end(), s.begin(), s.end());
}

inline void global(std::vector<uint8_t>& p, const std::string& module, const std::string& name) {
  p.push_back('c');
  p.insert(p.end(), module.begin(), module.end());
  p.push_back('\n');
  p.insert(p.end(), name.begin(), name.end());
  p.push_back('\n');
}

// The pickle reader takes these four bytes as signed, so v must stay below 2^31.
inline void int32(std::vector<uint8_t>& p, uint64_t v) {
  p.push_back('J');
  le(p, v, 4);
}

inline std::vector<uint8_t> pickle(const std::vector<TorchTensor>& ts) {
  std::vector<uint8_t> p = {0x80, 2};
  global(p, "collections", "OrderedDict");
  // Calls OrderedDict with an empty tuple, then leaves a mark on the stack; the final 'u' stores
  // every name and tensor pushed above that mark.
  p.insert(p.end(), {')', 'R', '('});
  for (size_t i = 0; i < ts.size(); i++) {
    // element_size must not be zero. 400 bytes of 4-byte elements give 100.
    const uint64_t numel = ts[i].bytes.size() / ts[i].element_size;
    unicode(p, ts[i].name);
    global(p, "torch._utils", "_rebuild_tensor_v2");
    // Two marks: the outer one opens the rebuild call's arguments, the inner one the tuple that
    // identifies the storage.
    p.insert(p.end(), {'(', '('});
    unicode(p, "storage");
    global(p, "torch", ts[i].storage_class);
    unicode(p, std::to_string(i));
    unicode(p, "cpu");
    int32(p, numel);
    // 't' closes the inner tuple and 'Q' hands it to the loader, which puts the storage in its
    // place.
    p.insert(p.end(), {'t', 'Q'});
    int32(p, 0);       // storage offset
    int32(p, numel);   // shape
    // Wraps the number on top of the stack in a one-element tuple.
    p.push_back(0x85);
    int32(p, 1);       // stride
    p.insert(p.end(), {0x85, 0x89});  // requires_grad False
    global(p, "collections", "OrderedDict");
    // Makes an empty OrderedDict as the last argument, closes the outer tuple and calls the
    // rebuild function, leaving name and tensor for 'u'.
    p.insert(p.end(), {')', 'R', 't', 'R'});
  }
  p.insert(p.end(), {'u', '.'});
  return p;
}

}  // namespace torch_archive_detail

inline std::vector<uint8_t> torch_archive(const std::string& root, const std::vector<TorchTensor>& ts) {
  using namespace torch_archive_detail;
  const std::vector<uint8_t> pkl = pickle(ts);
  const std::string version = "3\n";
  struct File {
    std::string name;
    std::span<const uint8_t> data;
  };
  // The entries view pkl and version, so both must live until the copying loop ends.
  std::vector<File> files = {{root + "/data.pkl", pkl}};
  for (size_t i = 0; i < ts.size(); i++) files.push_back({root + "/data/" + std::to_string(i), ts[i].bytes});
  files.push_back({root + "/version", std::span(reinterpret_cast<const uint8_t*>(version.data()), version.size())});

  std::vector<uint8_t> out, dir;
  for (const File& f : files) {
    const uint32_t crc = uint32_t(crc32(0, f.data.data(), uInt(f.data.size())));
    // Taken before the local header is appended, because the central record must point at that
    // header.
    const uint64_t offset = out.size();
    for (std::vector<uint8_t>* h : {&out, &dir}) {
      const bool central = h == &dir;
      le(*h, central ? 0x02014b50 : 0x04034b50, 4);
      if (central) le(*h, 20, 2);  // made by
      le(*h, 20, 2);               // needed
      le(*h, 0, 2);                // flags
      le(*h, 0, 2);                // stored
      le(*h, 0, 2);                // time
      // The day is in the low five bits and the month above them: 1 + (1 << 5) = 0x21, with year 0
      // meaning 1980.
      le(*h, 0x21, 2);             // date: 1980-01-01
      le(*h, crc, 4);
      le(*h, f.data.size(), 4);
      le(*h, f.data.size(), 4);
      le(*h, f.name.size(), 2);
      le(*h, 0, 2);  // extra
      if (central) {
        le(*h, 0, 2);  // comment
        le(*h, 0, 2);  // disk
        le(*h, 0, 2);  // internal attributes
        le(*h, 0, 4);  // external attributes
        le(*h, offset, 4);
      }
      h->insert(h->end(), f.name.begin(), f.name.end());
    }
    out.insert(out.end(), f.data.begin(), f.data.end());
  }
  const uint64_t dir_at = out.size();
  out.insert(out.end(), dir.begin(), dir.end());
  le(out, 0x06054b50, 4);
  // Two 2-byte disk numbers, both zero, written as one field.
  le(out, 0, 4);
  le(out, files.size(), 2);
  le(out, files.size(), 2);
  le(out, dir.size(), 4);
  le(out, dir_at, 4);
  le(out, 0, 2);
  return out;
}

}  // namespace bench
