// Failures of the p2p layer that callers act on: a code for what happened
// and the text people see. Control flow reads the code; the text passes up
// unchanged into the Result texts of the public API, so a bound method's
// message stays what it was.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace qb::p2p {

enum class ErrorCode {
  kOther,          // no meaning of its own to act on
  kEndOfStream,    // the remote closed its side cleanly, between messages
  kUnexpectedEnd,  // the remote closed in the middle of a message
  kReset,          // the stream was reset
  kTimeout,        // a deadline passed
  kClosed,         // our own side was closed
};

struct Error {
  ErrorCode code = ErrorCode::kOther;
  std::string text;
};

template <class T>
using CodedResult = std::expected<T, Error>;
using CodedStatus = std::expected<void, Error>;

inline std::unexpected<Error> FailWith(ErrorCode code, std::string text) {
  return std::unexpected<Error>(Error{code, std::move(text)});
}
// A failure from below that carries only its text.
inline std::unexpected<Error> FailWith(std::string text) { return FailWith(ErrorCode::kOther, std::move(text)); }
// The text alone, for the string-typed Result of the public API.
inline std::unexpected<std::string> TextOf(Error e) { return std::unexpected<std::string>(std::move(e.text)); }

}  // namespace qb::p2p
