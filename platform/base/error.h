// Errors as values. An Error is either empty (success) or carries a message
// and an optional kind tag. Packages that need errors told apart by kind give
// them a tag and a predicate (see vantor-replicator/errors); errors compared by
// identity are shared Error values whose identity is the address of their
// state (see vantor-writer/errors).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

class Error {
 public:
  // The success value.
  Error() = default;

  // A plain error with a message and no kind.
  static Error New(std::string message) { return Error(std::move(message), {}); }
  // An error with a kind tag; kinds are compared by their text, so each
  // package chooses names that cannot collide ("replicator.VolumeNotFound").
  static Error WithKind(std::string message, std::string_view kind) {
    return Error(std::move(message), std::string(kind));
  }
  // The error of a failed system call: "<context>: <errno text>", or just the
  // text with an empty context, spelled as Go spells it (ErrnoText):
  // "open /x: no such file or directory".
  static Error FromErrno(std::string_view context, int errnum);
  // The same function under its earlier name.
  static Error FromErrnoGo(std::string_view context, int errnum) {
    return FromErrno(context, errnum);
  }

  bool ok() const { return !state_; }
  explicit operator bool() const { return static_cast<bool>(state_); }  // true when an error

  // The error's text; empty for success.
  const std::string& message() const;
  std::string_view kind() const {
    return state_ ? std::string_view(state_->kind) : std::string_view();
  }
  bool Is(std::string_view kind) const { return state_ && state_->kind == kind; }
  // Identity: two Errors are the same error when they share their state. A
  // copy of an error is the same error; two errors made apart never are.
  bool SameAs(const Error& other) const { return state_ && state_ == other.state_; }

 private:
  struct State {
    std::string message;
    std::string kind;
  };
  Error(std::string message, std::string kind)
      : state_(std::make_shared<const State>(State{std::move(message), std::move(kind)})) {}

  std::shared_ptr<const State> state_;
};

// The text Go gives an errno value: the C library's description with its
// first letter made small when the second is small too ("no such file or
// directory", "permission denied"; "RFS specific error" stays).
std::string ErrnoText(int errnum);

// Result<T>: a value or an error. Default-constructible only when T is.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kNone;
    return ok() ? kNone : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
