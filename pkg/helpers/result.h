// Error values and results. Every function that can fail returns a helmix::Result<T>; an
// Error carries its own message and an optional cause, rendered "message: cause" (or with
// the separator the text asks for, e.g. ", "). Exceptions never cross a module boundary.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace helmix {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error that wraps `cause`: its text is message + sep + cause's text.
  Error(std::string message, Error cause, std::string sep = ": ")
      : message_(std::move(message)),
        sep_(std::move(sep)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}
  // An error whose text is `text` as it stands (the cause's text already in it, as Errorf
  // with %w writes it); `cause` is kept for Is() and Cause().
  static Error Wrapping(std::string text, Error cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    e.text_whole_ = true;
    return e;
  }

  // The whole text, causes included.
  std::string Text() const {
    if (!cause_ || text_whole_) {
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

  bool operator==(const Error& other) const { return Text() == other.Text(); }

 private:
  std::string message_;
  std::string sep_;
  std::shared_ptr<const Error> cause_;
  bool text_whole_ = false;  // message_ already holds the cause's text
};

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
