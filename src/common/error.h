#pragma once
// Errors travel as values between the layers. `message` is what a caller of
// the RPC method finally reads; where a layer above answers with a fixed text
// of its own, the text it replaces stays as the `cause` (the store that met
// the failure has logged it already), so no layer loses why a call failed.
#include <cstddef>
#include <expected>
#include <string>
#include <utility>

namespace artshow {

// gRPC status codes that the service produces itself.
enum class ErrorCode : int {
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnauthenticated = 16,
};

struct Error {
  std::string message;  // the caller's text
  std::string cause;    // the internal cause behind a fixed caller's text; empty when message is the cause
  ErrorCode code = ErrorCode::kUnknown;
  // The database server's error number when a statement failed (1213 for a
  // deadlock, say); 0 for every other failure.
  unsigned int db_errno = 0;
  // A write whose COMMIT was sent and never answered: it may or may not
  // have landed. Reported as it is (UNKNOWN), never as a fixed text or a
  // spent budget, so that callers check before they write again.
  bool outcome_unknown = false;

  Error() = default;
  explicit Error(std::string text, ErrorCode c = ErrorCode::kUnknown) : message(std::move(text)), code(c) {}
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

inline Status Ok() { return {}; }

// `error` as a caller is to read it: `caller_text` in place of its text,
// which becomes the cause. What the failure was stays: a spent budget is
// still one, and a statement's error number still tells a deadlock (run
// again) and a database failure (counted as one).
inline Error WithCallerText(const Error& error, std::string caller_text) {
  Error out(std::move(caller_text));
  out.cause = error.cause.empty() ? error.message : error.cause;
  if (error.code == ErrorCode::kDeadlineExceeded) out.code = ErrorCode::kDeadlineExceeded;
  out.db_errno = error.db_errno;
  return out;
}

// The failure of a call whose reply would exceed `max_reply_bytes`: the same
// text whether the size shows while the rows are read or once encoded.
inline Error ReplyTooLarge(std::size_t max_reply_bytes) {
  return Error("reply exceeds " + std::to_string(max_reply_bytes) + " bytes; use a smaller page",
               ErrorCode::kResourceExhausted);
}

}  // namespace artshow
