// The backend operations of the S3 backend: HEAD for sizes, ranged GETs of
// 16 MiB on 8 threads, one PUT or a multipart upload of 16 MiB parts on up to
// 8 threads, DELETE, and the paged listing.
#include <algorithm>
#include <atomic>
#include <functional>
#include <set>

#include "vorl-store/src/s3/s3_backend.h"
#include "vorl-store/src/threads.h"

namespace vorl_store::s3 {

namespace {

// The status and the error code of the answer, as in "403 AccessDenied". An answer without a Code
// element gives the number and a trailing space.
std::string status_code(const Response& r) {
  return std::to_string(r.status) + " " + xml_text(r.body, "Code").value_or("");
}

// Runs `work` on `n` threads and joins them. Each run takes items from a
// shared list until it is empty, so a run on the calling thread in place of a
// thread that could not be started finds what is left.
void run_workers(size_t n, const std::function<void()>& work) {
  run_on_threads(n, [&](size_t) { work(); });
}

// Both ends are inclusive, as HTTP defines byte ranges, so callers pass offset + length - 1: the
// first 16 MiB are "bytes=0-16777215".
std::string range_header(uint64_t first, uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// XML text content: "&" first, then "<".
std::string xml_escape(const std::string& s) {
  // A single pass over the input, so the "&" of an inserted entity is not escaped again. ">" and
  // quotes stay as they are, which XML allows in element text.
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else out += c;
  }
  return out;
}

}  // namespace

// Nothing also stands for a failed request or an unusable content-length, so an empty result does
// not prove that the object is missing.
std::optional<uint64_t> S3Backend::len(const std::string& key) {
  auto r = request_with("HEAD", key, {}, {}, {});
  if (!r.ok() || r->status != 200) return std::nullopt;
  auto l = r->header("content-length");
  return l ? parse_u64(*l) : std::nullopt;
}

bool S3Backend::exists(const std::string& key) { return len(key).has_value(); }

IoResult<Bytes> S3Backend::read(const std::string& key) { return read_within(key, 0, NO_CAP); }

// The first ranged GET doubles as the size query: its content-range gives the total, and only what
// its body lacks is fetched by the workers. Both bounds are inclusive and apply to the whole
// object, not to one range.
IoResult<Bytes> S3Backend::read_within(const std::string& key, uint64_t least, uint64_t most) {
  const std::string shown = display_key(key);
  // The object's length as an answer gives it, refused outside the bounds.
  auto refuse = [&](uint64_t length) -> std::optional<IoError> {
    if (length >= least && length <= most) return std::nullopt;
    // With least 10 and most 100, a length of 120 reports "at most 100" and a length of 4 "at
    // least 10".
    const std::string expected = least == most  ? std::to_string(most)
                                 : length > most ? "at most " + std::to_string(most)
                                                 : "at least " + std::to_string(least);
    return IoError::other("S3 GET " + shown + ": the answer gives the object " + std::to_string(length) +
                          " bytes, the store expects " + expected);
  };
  // A server that ignores the range answers 200 with the whole object: as
  // much as the caller can use. The request is given the time of the range
  // it asks for.
  BodyCaps first_caps;
  first_caps.ok = most;
  first_caps.partial = std::min(PIECE, most);
  first_caps.wanted = std::min(PIECE, most);
  Response first = VORL_TRY(request_with("GET", key, {}, {}, {{"range", range_header(0, PIECE - 1)}}, first_caps));
  if (first.status == 200) {
    if (auto e = refuse(first.body.size())) return *e;
    return std::move(first.body);
  }
  if (first.status == 404) return IoError::not_found("S3 GET " + shown + ": not found");
  // A range that starts at byte 0 cannot be satisfied only when the object is empty, so this is a
  // read of zero bytes, which still has to meet the lower bound.
  if (first.status == 416) {
    if (auto e = refuse(0)) return *e;
    return Bytes{};
  }
  if (first.status != 206) return IoError::other("S3 GET " + shown + ": " + status_code(first));
  std::optional<uint64_t> total;
  if (auto cr = first.header("content-range")) {
    // "bytes 0-16777215/41943040" leaves "41943040". Without a slash, rfind gives npos, the + 1
    // wraps to 0 and the whole value is parsed. An unknown size, sent as "*", does not parse and
    // ends in the error below.
    std::string t = cr->substr(cr->rfind('/') + 1);
    size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
    total = a == std::string::npos ? std::nullopt : parse_u64(t.substr(a, b - a + 1));
  }
  if (!total) return IoError::other("S3 GET " + shown + ": a range without its size");
  // The buffer is sized from the total only once the caller's bounds allow it.
  if (auto e = refuse(*total)) return *e;
  // Keeps the copy into the buffer, which is sized from the total, inside its end.
  if (first.body.size() > *total) return IoError::other("S3 GET " + shown + ": a range longer than its object");
  if (first.body.size() == *total) return std::move(first.body);
  // Sent as if-match with the later ranges, so that an object replaced during the read answers
  // with an error status instead of mixing bytes of two versions.
  const std::string etag = first.header("etag").value_or("");
  Bytes out;
  try {
    out.resize(size_t(*total));
  } catch (const std::exception&) {
    return IoError::other("S3 GET " + shown + ": an object of " + std::to_string(*total) + " bytes does not fit in memory");
  }
  std::copy(first.body.begin(), first.body.end(), out.begin());
  struct Piece {
    uint64_t offset, len;
  };
  std::vector<Piece> pieces;
  // Starts at the length really received, which may be less than a full piece. For 40 MiB with 16
  // MiB received, the pieces are 16 MiB at offset 16 MiB and 8 MiB at offset 32 MiB.
  for (uint64_t at = first.body.size(); at < *total; at += PIECE) pieces.push_back({at, std::min(PIECE, *total - at)});
  // One mutex guards the piece list, the other the error. The output buffer needs none, because
  // the pieces do not overlap and its size no longer changes.
  std::mutex list_mutex, error_mutex;
  std::optional<IoError> error;
  // Once a piece has failed the read has failed: no worker starts another.
  std::atomic<bool> failed{false};
  run_workers(8, [&] {
    for (;;) {
      Piece p;
      {
        std::lock_guard<std::mutex> g(list_mutex);
        if (pieces.empty() || failed) return;
        p = pieces.back();
        pieces.pop_back();
      }
      Pairs h = {{"range", range_header(p.offset, p.offset + p.len - 1)}};
      if (!etag.empty()) h.emplace_back("if-match", etag);
      BodyCaps caps;
      caps.partial = p.len;
      caps.wanted = p.len;
      auto r = request_with("GET", key, {}, {}, h, caps);
      std::optional<IoError> failure;
      if (!r.ok()) {
        // A 200 is refused here, since it would carry the whole object and not the piece. The
        // exact length check keeps the copy within its piece and leaves no gap of zero bytes.
        failure = r.error();
      } else if (r->status != 206 || r->body.size() != p.len) {
        failure = IoError::other("S3 GET " + shown + " range at " + std::to_string(p.offset) + ": " + status_code(*r));
      } else {
        std::copy(r->body.begin(), r->body.end(), out.begin() + ptrdiff_t(p.offset));
      }
      if (failure) {
        std::lock_guard<std::mutex> g(error_mutex);
        // When several pieces fail at about the same time, the last one to get here is reported.
        error = std::move(failure);
        failed = true;
        return;
      }
    }
  });
  if (error) return *error;
  return out;
}

IoStatus S3Backend::write(const std::string& key, std::span<const uint8_t> bytes) {
  // Exactly 16 MiB still goes out as one PUT; one byte more makes two parts, the second of one
  // byte.
  if (bytes.size() > PIECE) return write_parts(key, bytes);
  Response r = VORL_TRY(request_with("PUT", key, {}, bytes, {}));
  if (r.status != 200) return IoError::other("S3 PUT " + display_key(key) + ": " + status_code(r));
  return vorl::OK;
}

// Creates an upload, sends the parts in parallel and completes it with their ETags; the object
// appears under its key only with the completion. A failed part or a refused completion aborts the
// upload.
IoStatus S3Backend::write_parts(const std::string& key, std::span<const uint8_t> bytes) {
  const std::string shown = display_key(key);
  Response created = VORL_TRY(request_with("POST", key, {{"uploads", ""}}, {}, {}));
  auto upload = created.status == 200 ? xml_text(created.body, "UploadId") : std::nullopt;
  if (!upload) return IoError::other("S3 create upload " + shown + ": " + status_code(created));
  const size_t n = size_t((bytes.size() + PIECE - 1) / PIECE);
  struct Slot {
    std::mutex m;
    std::optional<IoResult<std::string>> result;
  };
  // One slot per part keeps the results in part order, whatever order the threads finish in. The
  // vector must keep its size, as a mutex cannot be moved.
  std::vector<Slot> slots(n);
  std::atomic<size_t> next{0};
  run_workers(std::min<size_t>(n, 8), [&] {
    for (;;) {
      // Each index goes to one worker. Unlike in the read, a failed part does not stop the others:
      // the loop after the join dereferences each slot's result and needs it filled.
      const size_t i = next.fetch_add(1);
      if (i >= n) return;
      const std::string number = std::to_string(i + 1);
      auto part = bytes.subspan(i * PIECE, std::min<size_t>(PIECE, bytes.size() - i * PIECE));
      auto r = request_with("PUT", key, {{"partNumber", number}, {"uploadId", *upload}}, part, {});
      IoResult<std::string> result = IoError::other("");
      if (!r.ok()) {
        result = r.error();
      } else if (auto etag = r->header("etag"); r->status == 200 && etag) {
        result = *etag;
      } else {
        result = IoError::other("S3 upload part " + number + " of " + shown + ": " + status_code(*r));
      }
      std::lock_guard<std::mutex> g(slots[i].m);
      slots[i].result.emplace(std::move(result));
    }
  });
  // The answer is ignored, so that the caller gets the error that led here.
  auto abort = [&] { (void)request_with("DELETE", key, {{"uploadId", *upload}}, {}, {}); };
  std::string body = "<CompleteMultipartUpload>";
  // S3 wants the parts in ascending order. Of several failed parts, the one with the lowest number
  // is reported.
  for (size_t i = 0; i < n; ++i) {
    std::lock_guard<std::mutex> g(slots[i].m);
    const IoResult<std::string>& r = *slots[i].result;
    if (!r.ok()) {
      abort();
      return r.error();
    }
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xml_escape(*r) + "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  bool failed_before = false;
  Response done = VORL_TRY(request_with("POST", key, {{"uploadId", *upload}}, bytes_of(body), {}, {}, &failed_before));
  // S3 can send status 200 before the completion has finished and report a failure in the body, so
  // the status alone does not prove success.
  if (done.status == 200 && !xml_text(done.body, "Error") && xml_text(done.body, "Code").value_or("").empty())
    return vorl::OK;
  // The completion is not idempotent: an attempt whose answer was lost may
  // have completed the upload, and the retry then finds it gone.
  if (failed_before && done.status == 404 && xml_text(done.body, "Code") == std::optional<std::string>("NoSuchUpload") &&
      len(key) == uint64_t(bytes.size()))
    return vorl::OK;
  abort();
  return IoError::other("S3 complete upload " + shown + ": " + status_code(done));
}

IoStatus S3Backend::remove(const std::string& key) {
  Response r = VORL_TRY(request_with("DELETE", key, {}, {}, {}));
  // An object that is already gone counts as removed, so a delete can be repeated.
  if (r.status == 204 || r.status == 404) return vorl::OK;
  return IoError::other("S3 DELETE " + display_key(key) + ": " + status_code(r));
}

IoResult<std::vector<std::pair<std::string, uint64_t>>> S3Backend::list() {
  // The slash keeps the prefix "ab" from matching "abc/x". Its length is also what is cut from the
  // keys: "ab/x" is listed as "x".
  const std::string listing = prefix_.empty() ? "" : prefix_ + "/";
  std::vector<std::pair<std::string, uint64_t>> out;
  std::optional<std::string> token;
  std::set<std::string> seen;
  BodyCaps caps{SMALL_BODY, SMALL_BODY, SMALL_BODY};
  for (;;) {
    Pairs q = {{"list-type", "2"}, {"prefix", listing}};
    if (token) q.emplace_back("continuation-token", *token);
    Response r = VORL_TRY(request_with("GET", "", q, {}, {}, caps));
    if (r.status != 200) return IoError::other("S3 list " + bucket_ + ": " + status_code(r));
    // Invalid sequences become U+FFFD; the element texts are then UTF-8.
    const std::string body = lossy_utf8(r.body);
    size_t pos = 0;
    while ((pos = body.find("<Contents>", pos)) != std::string::npos) {
      size_t end = body.find("</Contents>", pos);
      std::string block = body.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      // An unclosed element is read up to the end of the body and ends the loop.
      pos = end == std::string::npos ? body.size() : end;
      auto k = xml_text(block, "Key"), s = xml_text(block, "Size");
      if (!k || !s) continue;
      auto size = parse_u64(*s);
      if (!size) continue;
      out.emplace_back(k->size() > listing.size() ? k->substr(listing.size()) : "", *size);
    }
    auto next = xml_text(body, "NextContinuationToken");
    if (xml_text(body, "IsTruncated") != std::optional<std::string>("true") || !next) break;
    // A server that hands out the same token twice would otherwise keep this loop running forever.
    if (!seen.insert(*next).second) return IoError::other("S3 list " + bucket_ + ": repeated continuation token");
    token = next;
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorl_store::s3
