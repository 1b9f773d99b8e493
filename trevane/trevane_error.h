// TrevaneError: the one error value of the deflate re-creation engine.
//
// An error is a message and an 8-bit exit code. It is created where a rule
// fails and, at chosen points on its way out, gains one "position line" per
// point: "\n at file:line:column" of that point in these sources. The first
// line after the message is therefore the innermost point. The deflate
// containers never look inside: every error becomes an absent result there,
// so message and code serve diagnosis only.
//
// The handle is one pointer to a heap record, so a failed result costs one
// pointer; copying it copies the record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "error.h"

namespace vorl::trevane {

// The numbers are fixed and part of the engine's interface.
// There is no 13 and nothing above 29.
enum class ExitCode : uint8_t {
  ReadDeflate = 1,
  InvalidPredictionData = 2,
  AnalyzeFailed = 3,
  RecompressFailed = 4,
  RoundtripMismatch = 5,
  ReadBlock = 6,
  PredictBlock = 7,
  PredictTree = 8,
  RecreateBlock = 9,
  RecreateTree = 10,
  EncodeBlock = 11,
  InvalidCompressedWrapper = 12,
  ZstdError = 14,
  InvalidParameterHeader = 15,
  ShortRead = 16,
  OsError = 17,
  GeneralFailure = 18,
  InvalidIDat = 19,
  MatchNotFound = 20,
  InvalidDeflate = 21,
  NoCompressionCandidates = 22,
  InvalidParameter = 23,
  AssertionFailure = 24,
  NonZeroPadding = 25,
  PredictionFailure = 26,
  PlainTextLimit = 27,
  WebPDecodeError = 28,
  OutOfMemory = 29,
};

// The code's name ("PlainTextLimit"); an unknown value gives "".
const char* exit_code_name(ExitCode code);

class TrevaneError {
 public:
  // The error with exactly this message: no position line.
  static TrevaneError make(ExitCode code, std::string_view message);

  TrevaneError(const TrevaneError& o);
  TrevaneError(TrevaneError&&) noexcept;
  TrevaneError& operator=(const TrevaneError& o);
  TrevaneError& operator=(TrevaneError&&) noexcept;
  ~TrevaneError();

  ExitCode exit_code() const;
  const std::string& message() const;

  // Appends "\n at file:line:column" for the caller's position.
  void add_context(std::source_location where = std::source_location::current());

  // TrevaneErrorInternal { exit_code: PlainTextLimit, message: "..." }
  std::string debug() const;

 private:
  struct Internal;
  explicit TrevaneError(std::unique_ptr<Internal> p);
  std::unique_ptr<Internal> p_;
};

// Raises an error at the caller's position: the message, then one position
// line. Converts into the failure side of any trevane::Result.
TrevaneError err_exit_code(ExitCode code, std::string_view message,
                           std::source_location where = std::source_location::current());

// The position line text for a source location ("\n at trevane/x.cpp:12:5").
std::string position_line(const std::source_location& where);

// Input/output failures, as the bit reader reports running out of input.
// An I/O error may also carry an engine error that travelled through an I/O
// interface; the conversion hands that one back untouched.
enum class IoErrorKind : uint8_t { UnexpectedEof, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  std::optional<TrevaneError> inner;

  // Exhausted input: "failed to fill whole buffer".
  static IoError unexpected_eof();
  // An engine error carried through an I/O interface.
  static IoError wrapping(TrevaneError e);
};

// The wrapped engine error unchanged, or ShortRead (end of input) / OsError
// (anything else) with the I/O error's text and one position line.
TrevaneError from_io_error(IoError e, std::source_location where = std::source_location::current());

template <typename T>
using Result = vorl::Result<T, TrevaneError>;
using Status = vorl::Status<TrevaneError>;

}  // namespace vorl::trevane

// Like VORL_TRY, and appends a position line for this point to a failure.
#define TREVANE_TRY_CTX(expr)                         \
  ({                                                  \
    auto trevane_try_r_ = (expr);                     \
    if (!trevane_try_r_.ok()) {                       \
      ::vorl::trevane::TrevaneError trevane_try_e_ = trevane_try_r_.error(); \
      trevane_try_e_.add_context();                   \
      return trevane_try_e_;                          \
    }                                                 \
    std::move(trevane_try_r_).value();                \
  })
