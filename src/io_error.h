// IoError: the I/O-style error of the file mapping and of the object store.
// A kind (invalid data, invalid input, not found, other) and a message; a
// CodecError met while decoding stored data travels inside an invalid-data
// error.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "error.h"

namespace vorl {

struct IoError {
  enum class Kind : uint8_t { InvalidData, InvalidInput, NotFound, Other };

  Kind kind = Kind::Other;
  std::string message;
  std::optional<CodecError> codec;  // set when a decode error caused it

  static IoError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m), std::nullopt}; }
  static IoError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m), std::nullopt}; }
  static IoError not_found(std::string m) { return {Kind::NotFound, std::move(m), std::nullopt}; }
  static IoError other(std::string m) { return {Kind::Other, std::move(m), std::nullopt}; }
  static IoError from_codec(const CodecError& e) { return {Kind::InvalidData, e.to_string(), e}; }

  const std::string& to_string() const { return message; }
};

template <typename T>
using IoResult = Result<T, IoError>;

}  // namespace vorl
