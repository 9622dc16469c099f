// Result<T>: a value or the BackendError that explains why there is none.
#pragma once

#include <optional>
#include <utility>
#include <variant>

#include "backend/core/error.h"

namespace movelta {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(BackendError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  BackendError& error() & { return std::get<1>(v_); }
  const BackendError& error() const& { return std::get<1>(v_); }
  BackendError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, BackendError> v_;
};

// Result of an operation that has nothing to return on success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(BackendError error) : error_(std::in_place, std::move(error)) {}
  static Status success() { return {}; }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  BackendError& error() & { return *error_; }
  const BackendError& error() const& { return *error_; }
  BackendError&& error() && { return std::move(*error_); }

 private:
  std::optional<BackendError> error_;
};

}  // namespace movelta

// Propagates the error of a Result or Status expression; evaluates to nothing.
#define MOVELTA_TRY(expr)                          \
  do {                                             \
    auto movelta_try_ = (expr);                    \
    if (!movelta_try_) return std::move(movelta_try_).error(); \
  } while (0)
