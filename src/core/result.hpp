// Typed results: failures travel as values carrying a finished, user-facing message.
// No exceptions cross module boundaries.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tolvane {

// A failure with a finished message (already translated, or the operating system's text).
struct Error {
  std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T, class E = Error>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const { return std::get<1>(v_); }
  T value_or(T fallback) const { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  Expected(E error) : err_(std::move(error)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

// The message of a failed result (for Result<T> and Status alike).
template <class T>
const std::string& message_of(const Result<T>& r) {
  return r.error().message;
}

}  // namespace tolvane
