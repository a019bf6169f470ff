#pragma once
// Result<T>: a value or an Error. The one error type of the code base; every
// module boundary returns it instead of throwing.

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace velmora {

// What a caller may need to branch on. Most errors are `generic`; add a kind only
// where some caller really dispatches on it.
enum class ErrorKind {
  generic,
  not_found,
  invalid_argument,
  cancelled,
  timeout,
  io,
};

// One message text, optionally a kind and an underlying cause. An error with a
// context shows the context as its message and keeps the original as `cause`.
struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::generic;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string msg, ErrorKind k = ErrorKind::generic) : message(std::move(msg)), kind(k) {}

  // A new error whose message is `context` and whose cause is `inner`.
  static Error with_context(std::string context, Error inner) {
    Error e(std::move(context), inner.kind);
    e.cause = std::make_shared<const Error>(std::move(inner));
    return e;
  }

  // The message followed by each cause's message, joined by ": ".
  std::string full_message() const {
    std::string out = message;
    for (const Error* c = cause.get(); c != nullptr; c = c->cause.get()) {
      out += ": ";
      out += c->message;
    }
    return out;
  }
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // requires: ok()
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // requires: !ok()
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}  // NOLINT
  Result(const Result& o) : error_(o.error_ ? std::make_unique<Error>(*o.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& o) {
    error_ = o.error_ ? std::make_unique<Error>(*o.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const { return error_ == nullptr; }
  explicit operator bool() const { return ok(); }
  void value() const {}

  // requires: !ok()
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Result<void>;

inline Status ok_status() {
  return {};
}
inline Error make_error(std::string message, ErrorKind kind = ErrorKind::generic) {
  return Error(std::move(message), kind);
}

}  // namespace velmora

#define VELMORA_CONCAT_INNER(a, b) a##b
#define VELMORA_CONCAT(a, b) VELMORA_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result) from the enclosing function.
#define RETURN_IF_ERROR(expr)                                             \
  do {                                                                    \
    auto&& velmora_status_ = (expr);                                      \
    if (!velmora_status_.ok()) return std::move(velmora_status_).error(); \
  } while (0)

// Declares or assigns `lhs` from the value of `expr`, or returns its error.
#define ASSIGN_OR_RETURN(lhs, expr)                                      \
  auto VELMORA_CONCAT(velmora_result_, __LINE__) = (expr);               \
  if (!VELMORA_CONCAT(velmora_result_, __LINE__).ok())                   \
    return std::move(VELMORA_CONCAT(velmora_result_, __LINE__)).error(); \
  lhs = std::move(VELMORA_CONCAT(velmora_result_, __LINE__)).value()
