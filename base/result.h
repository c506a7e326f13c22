/*
 * Holds either a success value or an error in a std::variant, with index 0 for the value and 1 for
 * the error. A plain value converts implicitly into a Result. An error must be wrapped by err(),
 * so the two sides stay distinct even when T and E are the same type. Accessors assert which side
 * they read, and Status pairs the empty Unit with an error type.
 */
#pragma once
// Result<T, E>: an operation's value or its error. Expected failures travel in
// a Result; exceptions are reserved for bugs and out-of-memory.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace qv {

template <typename E>
struct Err {
  E error;
};

template <typename E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  // in_place_index picks the alternative by position, which stays unambiguous when T and E are the
  // same type.
  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  // Accepts any Err whose payload converts to E. For example, err("text") yields Err<const char*>,
  // which fits a Result<T, std::string>.
  template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <typename F, typename = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(const Err<F>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // With assertions compiled out, std::get on the wrong alternative throws
  // std::bad_variant_access.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing but can fail.
struct Unit {
  bool operator==(const Unit&) const = default;
};

template <typename E>
using Status = Result<Unit, E>;

}  // namespace qv
