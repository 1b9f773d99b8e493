/*
 * Carries a failure as an exit code plus a message that grows by one source position per
 * add_context call. TrevaneError keeps both in a heap-allocated Internal that it alone owns, so
 * copies are independent and moves only hand over the pointer. Errors start in make, usually
 * through err_exit_code, which adds the first position. IoError can carry a whole TrevaneError
 * through an I/O layer, and from_io_error takes it out again at the other side.
 */
#include "trevane/trevane_error.h"

#include <cstdio>
#include <cstring>

namespace vorl::trevane {

struct TrevaneError::Internal {
  ExitCode exit_code;
  std::string message;
};

const char* exit_code_name(ExitCode code) {
  switch (code) {
    case ExitCode::ReadDeflate: return "ReadDeflate";
    case ExitCode::InvalidPredictionData: return "InvalidPredictionData";
    case ExitCode::AnalyzeFailed: return "AnalyzeFailed";
    case ExitCode::RecompressFailed: return "RecompressFailed";
    case ExitCode::RoundtripMismatch: return "RoundtripMismatch";
    case ExitCode::ReadBlock: return "ReadBlock";
    case ExitCode::PredictBlock: return "PredictBlock";
    case ExitCode::PredictTree: return "PredictTree";
    case ExitCode::RecreateBlock: return "RecreateBlock";
    case ExitCode::RecreateTree: return "RecreateTree";
    case ExitCode::EncodeBlock: return "EncodeBlock";
    case ExitCode::InvalidCompressedWrapper: return "InvalidCompressedWrapper";
    case ExitCode::ZstdError: return "ZstdError";
    case ExitCode::InvalidParameterHeader: return "InvalidParameterHeader";
    case ExitCode::ShortRead: return "ShortRead";
    case ExitCode::OsError: return "OsError";
    case ExitCode::GeneralFailure: return "GeneralFailure";
    case ExitCode::InvalidIDat: return "InvalidIDat";
    case ExitCode::MatchNotFound: return "MatchNotFound";
    case ExitCode::InvalidDeflate: return "InvalidDeflate";
    case ExitCode::NoCompressionCandidates: return "NoCompressionCandidates";
    case ExitCode::InvalidParameter: return "InvalidParameter";
    case ExitCode::AssertionFailure: return "AssertionFailure";
    case ExitCode::NonZeroPadding: return "NonZeroPadding";
    case ExitCode::PredictionFailure: return "PredictionFailure";
    case ExitCode::PlainTextLimit: return "PlainTextLimit";
    case ExitCode::WebPDecodeError: return "WebPDecodeError";
    case ExitCode::OutOfMemory: return "OutOfMemory";
  }
  // Reached only for a value that matches none of the cases, such as an integer cast to ExitCode;
  // debug() then prints an empty name.
  return "";
}

TrevaneError::TrevaneError(std::unique_ptr<Internal> p) : p_(std::move(p)) {}
// Copies the pointed-to Internal, so adding context to one error leaves the other unchanged. The
// source must not be moved-from, as its p_ is then null.
TrevaneError::TrevaneError(const TrevaneError& o) : p_(std::make_unique<Internal>(*o.p_)) {}
TrevaneError& TrevaneError::operator=(const TrevaneError& o) {
  // The new Internal is built before the old one is released, so a failed allocation leaves this
  // error as it was.
  if (this != &o) p_ = std::make_unique<Internal>(*o.p_);
  return *this;
}
// Defaulted here, where Internal is complete, because unique_ptr needs the full type to delete it.
// After a move the source can only be assigned to or destroyed: its accessors would dereference
// null.
TrevaneError::TrevaneError(TrevaneError&&) noexcept = default;
TrevaneError& TrevaneError::operator=(TrevaneError&&) noexcept = default;
TrevaneError::~TrevaneError() = default;

IoError IoError::unexpected_eof() { return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer", {}}; }
IoError IoError::wrapping(TrevaneError e) {
  // Copied before e is moved, since message() reads through the pointer that the move takes away.
  std::string text = e.message();
  return {IoErrorKind::Other, std::move(text), std::move(e)};
}

TrevaneError TrevaneError::make(ExitCode code, std::string_view message) {
  return TrevaneError(std::make_unique<Internal>(Internal{code, std::string(message)}));
}

ExitCode TrevaneError::exit_code() const { return p_->exit_code; }
const std::string& TrevaneError::message() const { return p_->message; }

std::string position_line(const std::source_location& where) {
  // Positions name the file from the engine's own directory on, so that they
  // read the same whatever directory the sources were built in.
  std::string_view file = where.file_name();
  size_t cut = file.rfind("/trevane/");
  if (cut != std::string_view::npos) {
    file.remove_prefix(cut + 1);
  } else if ((cut = file.rfind('/')) != std::string_view::npos) {
    file.remove_prefix(cut + 1);
  }
  char nums[48];
  std::snprintf(nums, sizeof nums, ":%u:%u", static_cast<unsigned>(where.line()),
                static_cast<unsigned>(where.column()));
  std::string out = "\n at ";
  out.append(file);
  out += nums;
  return out;
}

// Appends, so positions read from the first one recorded to the latest.
void TrevaneError::add_context(std::source_location where) { p_->message += position_line(where); }

std::string TrevaneError::debug() const {
  std::string out = "TrevaneErrorInternal { exit_code: ";
  out += exit_code_name(p_->exit_code);
  out += ", message: \"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass the c < 0x20 test; they are
  // copied unchanged, which keeps UTF-8 text intact.
  for (unsigned char c : p_->message) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\" }";
  return out;
}

TrevaneError err_exit_code(ExitCode code, std::string_view message, std::source_location where) {
  TrevaneError e = TrevaneError::make(code, message);
  e.add_context(where);
  return e;
}

TrevaneError from_io_error(IoError e, std::source_location where) {
  // A wrapped error comes back with its own exit code and positions; where is not added in this
  // case.
  if (e.inner) return std::move(*e.inner);
  TrevaneError out = TrevaneError::make(
      e.kind == IoErrorKind::UnexpectedEof ? ExitCode::ShortRead : ExitCode::OsError, e.text);
  out.add_context(where);
  return out;
}

}  // namespace vorl::trevane
