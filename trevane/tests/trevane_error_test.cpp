// Engine errors: codes, names, position lines, I/O conversion, debug text.
#include "trevane/trevane_error.h"

#include <gtest/gtest.h>

namespace vorl::trevane {
namespace {

// Counts the position lines in a message by their "\n at " start. A first line that itself begins
// with " at " is not counted, as no newline precedes it.
size_t position_lines(const std::string& m) {
  size_t n = 0;
  for (size_t p = m.find("\n at "); p != std::string::npos; p = m.find("\n at ", p + 1)) ++n;
  return n;
}

TEST(TrevaneErrorTest, CodesAndNames) {
  struct Case {
    ExitCode code;
    int value;
    const char* name;
  } cases[] = {
      {ExitCode::ReadDeflate, 1, "ReadDeflate"},
      {ExitCode::RecompressFailed, 4, "RecompressFailed"},
      {ExitCode::RoundtripMismatch, 5, "RoundtripMismatch"},
      {ExitCode::InvalidCompressedWrapper, 12, "InvalidCompressedWrapper"},
      {ExitCode::ZstdError, 14, "ZstdError"},
      {ExitCode::ShortRead, 16, "ShortRead"},
      {ExitCode::OsError, 17, "OsError"},
      {ExitCode::MatchNotFound, 20, "MatchNotFound"},
      {ExitCode::InvalidDeflate, 21, "InvalidDeflate"},
      {ExitCode::NoCompressionCandidates, 22, "NoCompressionCandidates"},
      {ExitCode::NonZeroPadding, 25, "NonZeroPadding"},
      {ExitCode::PredictionFailure, 26, "PredictionFailure"},
      {ExitCode::PlainTextLimit, 27, "PlainTextLimit"},
      {ExitCode::OutOfMemory, 29, "OutOfMemory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<int>(c.code), c.value);
    EXPECT_STREQ(exit_code_name(c.code), c.name);
  }
  // Numbers without a code, here the gap at 13 and the first value past the end, give an empty
  // string and not null, which EXPECT_STREQ would tell apart from "".
  EXPECT_STREQ(exit_code_name(static_cast<ExitCode>(13)), "");
  EXPECT_STREQ(exit_code_name(static_cast<ExitCode>(30)), "");
  // Covers the codes the table above leaves out: 13 is the only gap from 1 to 29, so every other
  // number must have a name.
  for (int v = 1; v <= 29; ++v) {
    if (v == 13) continue;
    EXPECT_STRNE(exit_code_name(static_cast<ExitCode>(v)), "") << v;
  }
}

TEST(TrevaneErrorTest, PositionLines) {
  // make() stores the text as given, with no position line; err_exit_code below adds one for the
  // place of the call.
  TrevaneError plain = TrevaneError::make(ExitCode::RoundtripMismatch, "recompressed data does not match original");
  EXPECT_EQ(plain.message(), "recompressed data does not match original");
  EXPECT_EQ(plain.exit_code(), ExitCode::RoundtripMismatch);

  TrevaneError raised = err_exit_code(ExitCode::InvalidDeflate, "Invalid block type");
  // Must stay directly below the err_exit_code call: the - 1 names that call's line, and the
  // prefix check below compares it with the recorded position.
  const int line = __LINE__ - 1;
  EXPECT_EQ(raised.exit_code(), ExitCode::InvalidDeflate);
  EXPECT_EQ(position_lines(raised.message()), 1u);
  // rfind with start 0 can match only at the front, so this is a starts-with test. The prefix ends
  // at the colon after the line number, which leaves what follows unchecked.
  EXPECT_EQ(raised.message().rfind("Invalid block type\n at trevane/tests/trevane_error_test.cpp:" +
                                       std::to_string(line) + ":",
                                   0),
            0u)
      << raised.message();
  // Each call adds one line to the one from err_exit_code: 1 + 2 = 3.
  raised.add_context();
  raised.add_context();
  EXPECT_EQ(position_lines(raised.message()), 3u);

  // Errors pass up through TREVANE_TRY_CTX gaining one line per point.
  auto inner = []() -> Result<int> { return err_exit_code(ExitCode::PlainTextLimit, "Plain text limit exceeded"); };
  auto outer = [&]() -> Result<int> {
    // On an error the macro returns from the lambda, so v + 1 is never reached. The message then
    // holds two lines, one from err_exit_code in inner and one from here.
    int v = TREVANE_TRY_CTX(inner());
    return v + 1;
  };
  Result<int> r = outer();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().exit_code(), ExitCode::PlainTextLimit);
  EXPECT_EQ(position_lines(r.error().message()), 2u);
}

TEST(TrevaneErrorTest, IoConversion) {
  TrevaneError eof = from_io_error(IoError::unexpected_eof());
  EXPECT_EQ(eof.exit_code(), ExitCode::ShortRead);
  EXPECT_EQ(eof.message().rfind("failed to fill whole buffer\n at ", 0), 0u);
  EXPECT_EQ(position_lines(eof.message()), 1u);

  // An error of kind Other maps to OsError and keeps its own text as the first line, ahead of the
  // position line.
  TrevaneError other = from_io_error(IoError{IoErrorKind::Other, "permission denied", {}});
  EXPECT_EQ(other.exit_code(), ExitCode::OsError);
  EXPECT_EQ(other.message().rfind("permission denied\n at ", 0), 0u);

  // A wrapped engine error comes back as it was, without a new line.
  TrevaneError wrapped = from_io_error(IoError::wrapping(TrevaneError::make(ExitCode::PlainTextLimit, "limit")));
  // The inner code survives the trip through IoError instead of turning into OsError, and the
  // exact message match shows that no position was added.
  EXPECT_EQ(wrapped.exit_code(), ExitCode::PlainTextLimit);
  EXPECT_EQ(wrapped.message(), "limit");
}

TEST(TrevaneErrorTest, DebugText) {
  // The debug text prints the code by name and escapes the message, so a newline comes out as a
  // backslash and n and the result stays on one line.
  EXPECT_EQ(TrevaneError::make(ExitCode::PlainTextLimit, "Plain text limit exceeded\n at x.rs:1:2").debug(),
            "TrevaneErrorInternal { exit_code: PlainTextLimit, message: \"Plain text limit exceeded\\n at x.rs:1:2\" }");
  EXPECT_EQ(TrevaneError::make(ExitCode::OsError, "a \"q\" \\ b").debug(),
            "TrevaneErrorInternal { exit_code: OsError, message: \"a \\\"q\\\" \\\\ b\" }");
  // Copies are deep; moves leave the value intact in the target.
  TrevaneError a = TrevaneError::make(ExitCode::ShortRead, "x");
  // b gets a position line of its own while a must still read "x"; the one line later found in c
  // is the one added to b.
  TrevaneError b = a;
  b.add_context();
  EXPECT_EQ(a.message(), "x");
  TrevaneError c = std::move(b);
  EXPECT_EQ(position_lines(c.message()), 1u);
}

}  // namespace
}  // namespace vorl::trevane
