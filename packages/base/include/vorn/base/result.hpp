// Errors are values: Result<T> holds either a T or an Error with a sentence
// that says what failed and where. Exceptions stay at thread tops.
#pragma once

#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace vorn {

struct Error {
  std::string text;
  // JSON-RPC code for the callers that answer JSON-RPC requests; 0 when none.
  int code = 0;
};

inline Error make_error(std::string text, int code = 0) { return Error{std::move(text), code}; }

// E is the error type: Error almost everywhere; the codec and JSON-RPC layers
// carry richer errors of their own through the same template.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const std::string& error_text() const
    requires std::same_as<E, Error>
  {
    return error().text;
  }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }
  const std::string& error_text() const
    requires std::same_as<E, Error>
  {
    return error_.text;
  }

 private:
  E error_{};
  bool failed_ = false;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace vorn

// Returns the error of an expression of type Result<...> from the enclosing
// function, whose return type must be constructible from an Error.
#define VORN_TRY(expr)                                                      \
  do {                                                                      \
    auto vorn_try_result_ = (expr);                                         \
    if (!vorn_try_result_.ok()) return std::move(vorn_try_result_).error(); \
  } while (0)
