// Errors are values: a message, an optional wrapped cause, and an identity
// that sentinels are compared by through any amount of wrapping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zel::base {

class [[nodiscard]] Error {
 public:
  // The empty Error means success.
  Error() = default;

  // New makes a fresh error with its own identity; keep it in a constant to
  // use it as a sentinel.
  static Error New(std::string message);
  // For a literal: the string is built here, not at each of the many call sites.
  static Error New(const char* message);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // Text of the whole chain; empty for success.
  const std::string& message() const;

  // Wrap returns "prefix: <this message>" that still Is() this error.
  Error Wrap(std::string_view prefix) const;
  // Extend returns "<this message>: suffix" that still Is() this error; the
  // "%w: detail" shape of kinds such as ErrInvalidSignature.
  Error Extend(std::string_view suffix) const;
  // WithText returns an error with the given full text whose cause is this.
  Error WithText(std::string text) const;

  // Is reports whether target appears anywhere in err's chain.
  friend bool Is(const Error& err, const Error& target);

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Is reports whether target appears anywhere in err's chain (an empty target
// matches only success).
bool Is(const Error& err, const Error& target);

namespace internal {
// BrokenResult ends the process with what went wrong: a Result was given an
// empty error, or a failed Result was asked for its value. Both are faults in
// the calling code, never in input, and continuing would read garbage.
[[noreturn]] void BrokenResult(const char* what, const Error& err);
}  // namespace internal

// Result holds a value or an error. Test it with ok(); there is deliberately
// no conversion to bool, since Error's converts the other way round.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {     // NOLINT: implicit by design
    if (err_.ok()) internal::BrokenResult("result made from an empty error", err_);
  }

  bool ok() const { return err_.ok(); }
  const Error& error() const { return err_; }

  T& value() & { return Checked(); }
  const T& value() const& { return Checked(); }
  T&& value() && { return std::move(Checked()); }
  T* operator->() { return &Checked(); }
  const T* operator->() const { return &Checked(); }
  T& operator*() & { return Checked(); }
  const T& operator*() const& { return Checked(); }
  // value_or for call sites that fall back on failure.
  T value_or(T fallback) const& { return ok() ? *value_ : std::move(fallback); }

 private:
  T& Checked() {
    if (!ok()) internal::BrokenResult("value of a failed result", err_);
    return *value_;
  }
  const T& Checked() const {
    if (!ok()) internal::BrokenResult("value of a failed result", err_);
    return *value_;
  }

  std::optional<T> value_;
  Error err_;
};

}  // namespace zel::base
