#pragma once
// The engine's returned-error type. Engine code never throws across a component
// boundary: a failure is a value of the component's own error type carried here.
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace quorvel {

template <class E>
struct Err {
  E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Err<G>&& e) : e_(std::in_place, std::move(e.error)), failed_(true) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Err<G>& e) : e_(std::in_place, e.error), failed_(true) {}

  bool ok() const noexcept { return !failed_; }
  explicit operator bool() const noexcept { return ok(); }
  void value() const { assert(ok()); }

  E& error() & { assert(!ok()); return *e_; }
  const E& error() const& { assert(!ok()); return *e_; }
  E&& error() && { assert(!ok()); return std::move(*e_); }

 private:
  std::optional<E> e_;
  bool failed_ = false;
};

}  // namespace quorvel

// Propagate an error to the caller: QV_TRY(r, expr) evaluates expr into a local `r`
// and returns its error (converted to the enclosing function's error) on failure.
#define QV_TRY(var, expr)                                  \
  auto var = (expr);                                       \
  if (!var.ok()) return ::quorvel::err(std::move(var).error())
