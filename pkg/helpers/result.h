// Error values and results. Every function that can fail returns a helmix::Result<T>; an
// Error carries its own message, an optional cause, rendered "message: cause" (or with the
// separator the text asks for, e.g. ", "), and an ErrorCode that callers branch on (never on
// the text). Exceptions never cross a module boundary.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace helmix {

// What kind of failure an error is, in the spirit of Abseil's status codes (the numbers are
// Abseil's and gRPC's, so a gRPC status maps one to one). The code says how a caller may react
// (retry, report "timed out", give up); the text says what happened and is never parsed.
enum class ErrorCode : uint8_t {
  kCancelled = 1,           // the operation was stopped by its caller (Stop, shutdown)
  kUnknown = 2,             // no more specific code: the default of every Error
  kInvalidArgument = 3,     // bad input, whatever the system's state (parse and check errors)
  kDeadlineExceeded = 4,    // the deadline passed before the operation finished
  kNotFound = 5,            // a named thing (file, key, user, subject) does not exist
  kAlreadyExists = 6,       // what should be created exists already
  kPermissionDenied = 7,    // the caller may not do this (file modes, privileges)
  kResourceExhausted = 8,   // a cap was hit: size limits, descriptors, memory, quotas
  kFailedPrecondition = 9,  // the system is not in the state the operation needs
  kAborted = 10,            // given up because of a conflict (a newer generation, a race)
  kOutOfRange = 11,         // a value past the valid range (an offset past the end)
  kUnimplemented = 12,      // not supported by this build or by the peer
  kInternal = 13,           // an invariant broke: a bug here or in a dependency
  kUnavailable = 14,        // a peer or service cannot be reached now; retrying may help
  kDataLoss = 15,           // stored or received data is corrupt (bad checksum, truncated)
  kUnauthenticated = 16,    // credentials missing or refused
};

// The code's upper-case name as Abseil and gRPC spell it ("DEADLINE_EXCEEDED"), for logs and
// test failure messages; "UNKNOWN" for values outside the enumeration.
constexpr std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kCancelled:
      return "CANCELLED";
    case ErrorCode::kUnknown:
      return "UNKNOWN";
    case ErrorCode::kInvalidArgument:
      return "INVALID_ARGUMENT";
    case ErrorCode::kDeadlineExceeded:
      return "DEADLINE_EXCEEDED";
    case ErrorCode::kNotFound:
      return "NOT_FOUND";
    case ErrorCode::kAlreadyExists:
      return "ALREADY_EXISTS";
    case ErrorCode::kPermissionDenied:
      return "PERMISSION_DENIED";
    case ErrorCode::kResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case ErrorCode::kFailedPrecondition:
      return "FAILED_PRECONDITION";
    case ErrorCode::kAborted:
      return "ABORTED";
    case ErrorCode::kOutOfRange:
      return "OUT_OF_RANGE";
    case ErrorCode::kUnimplemented:
      return "UNIMPLEMENTED";
    case ErrorCode::kInternal:
      return "INTERNAL";
    case ErrorCode::kUnavailable:
      return "UNAVAILABLE";
    case ErrorCode::kDataLoss:
      return "DATA_LOSS";
    case ErrorCode::kUnauthenticated:
      return "UNAUTHENTICATED";
  }
  return "UNKNOWN";
}

// An error: a message, an optional cause and a code. An error made without a code takes its
// cause's code (kUnknown without a cause), so wrapping never loses the classification; an
// explicit code on the wrapper replaces it for code(), while Is(code) still finds the cause's.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(ErrorCode code, std::string message) : message_(std::move(message)), code_(code) {}
  // An error that wraps `cause`: its text is message + sep + cause's text, its code the cause's.
  Error(std::string message, Error cause, std::string sep = ": ")
      : message_(std::move(message)),
        sep_(std::move(sep)),
        code_(cause.code()),
        cause_(std::make_shared<const Error>(std::move(cause))) {}
  // The same with a code of its own.
  Error(ErrorCode code, std::string message, Error cause, std::string sep = ": ")
      : message_(std::move(message)),
        sep_(std::move(sep)),
        code_(code),
        cause_(std::make_shared<const Error>(std::move(cause))) {}
  // An error whose text is `text` as it stands (the cause's text already in it, as Errorf
  // with %w writes it); `cause` is kept for Is() and Cause(), and gives the code.
  static Error Wrapping(std::string text, Error cause) {
    Error e(cause.code(), std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    e.textWhole_ = true;
    return e;
  }

  // This error with `code` as its code (text and causes unchanged):
  // `return Errorf("no user %q", name).WithCode(ErrorCode::kNotFound);`
  Error WithCode(ErrorCode code) const& {
    Error e(*this);
    e.code_ = code;
    return e;
  }
  Error WithCode(ErrorCode code) && {
    code_ = code;
    return std::move(*this);
  }

  ErrorCode code() const { return code_; }

  // The whole text, causes included.
  std::string Text() const {
    if (!cause_ || textWhole_) {
      return message_;
    }
    return message_ + sep_ + cause_->Text();
  }
  // This error's own message, without its causes.
  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }

  // True when this error or one of its causes has exactly this message (the analogue of
  // testing for a sentinel error).
  bool Is(std::string_view message) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->message_ == message) {
        return true;
      }
    }
    return false;
  }
  // True when this error or one of its causes carries `code`.
  bool Is(ErrorCode code) const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (e->code_ == code) {
        return true;
      }
    }
    return false;
  }

  // Errors compare by their text; the code is not part of the comparison.
  bool operator==(const Error& other) const { return Text() == other.Text(); }

 private:
  std::string message_;
  std::string sep_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
  bool textWhole_ = false;  // message_ already holds the cause's text
};

// Factories and predicates for the codes the code base makes and branches on (in the spirit of
// absl/status/status.h). A predicate is true when the error or one of its causes carries the
// code: code that branches on an error asks for its code, never for its text.
inline Error CancelledError(std::string message) {
  return Error(ErrorCode::kCancelled, std::move(message));
}
inline Error DeadlineExceededError(std::string message) {
  return Error(ErrorCode::kDeadlineExceeded, std::move(message));
}
inline Error UnavailableError(std::string message) {
  return Error(ErrorCode::kUnavailable, std::move(message));
}
inline bool IsCancelled(const Error& e) { return e.Is(ErrorCode::kCancelled); }
inline bool IsDeadlineExceeded(const Error& e) { return e.Is(ErrorCode::kDeadlineExceeded); }
inline bool IsUnavailable(const Error& e) { return e.Is(ErrorCode::kUnavailable); }

// A value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

  const Error& error() const { return std::get<1>(v_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

inline Status OkStatus() { return Status(); }

}  // namespace helmix
