// File helpers of the object store: operating-system errors as IoError, the
// durable replacement of a file (temporary file, fsync, rename, directory
// fsync), durable appends to the index, and a hook that tests use to stop
// the process at a chosen durable step.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "io_error.h"

namespace vorl_store {

using vorl::IoError;
using vorl::IoResult;
using IoStatus = vorl::Status<IoError>;
using Bytes = std::vector<uint8_t>;

// The error of a failed system call: kind not found for ENOENT, invalid
// input for EINVAL, other for the rest; the message is the system's text.
IoError os_error(int err);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool valid_utf8(std::span<const uint8_t> s);
// The bytes as UTF-8 text: each maximal ill-formed subsequence (a lead byte
// with the continuation bytes that still fit it, or a lone byte that starts
// nothing) becomes one U+FFFD; well-formed sequences are kept.
std::string lossy_utf8(std::span<const uint8_t> s);

// Reads a whole file; invalid data, before anything is read, when it is
// longer than `most` bytes.
IoResult<Bytes> read_file(const std::string& path, uint64_t most = UINT64_MAX);

// Replaces `path` with `data` so that a crash leaves either the old or the new
// contents: writes "{dir}/.{name}.tmp", fsyncs it, renames it over `path` and
// fsyncs the directory.
IoStatus replace_file(const std::string& dir, const std::string& name, std::span<const uint8_t> data);

// Renames `from` over `to` inside `dir` and fsyncs the directory.
IoStatus rename_durably(const std::string& dir, const std::string& from, const std::string& to);

// fsync of a directory, so that a rename or creation inside it survives a
// power cut.
IoStatus sync_dir(const std::string& dir);

// Appends `text` to "{dir}/index" (created with mode 0666) in one write and
// fsyncs the file.
IoStatus append_index_text(const std::string& dir, const std::string& text);

// The durable steps at which the test hook (test_hooks.h: STORE_STEP,
// set_step_hook) is called: before a file's bytes are written, before it is
// renamed into place, before index lines are appended.
enum class Step : uint8_t { Write, Rename, Append };
using StepHook = void (*)(Step step);
void step(Step s);

}  // namespace vorl_store
