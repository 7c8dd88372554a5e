// Errors as values.
//
// An Error is a short English text, optionally wrapping a cause and optionally
// carrying a typed payload (for example an API error record). Wrap() renders
// as "what failed: cause". Callers test payloads found anywhere along the
// chain with Error::Find<T>(), never the text.
//
// Result<T> holds either a value or an Error. Result<void> is the "error or
// nothing" form. Both are cheap to move and safe to copy.
#pragma once

#include <any>
#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace tavrio {

class Error {
 public:
  Error() = default;  // the "no error" value; prefer Result<void>{}.
  explicit Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), {}, {}})) {}

  // An error that carries a typed payload; the text is what Text() shows.
  template <typename T>
  static Error WithPayload(std::string text, T payload) {
    Error e(std::move(text));
    e.node_->payload = std::move(payload);
    return e;
  }

  // "what: cause". The cause stays reachable for Find<T>() and Cause().
  static Error Wrap(std::string what, const Error& cause) {
    Error e(std::move(what));
    e.node_->cause = cause.node_;
    return e;
  }

  // fmt-style constructor: Error::Format("bad port {}", port).
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }

  // The full text including wrapped causes.
  std::string Text() const {
    if (!node_) return "";
    std::string out = node_->text;
    for (auto c = node_->cause; c; c = c->cause) {
      out += ": ";
      out += c->text;
    }
    return out;
  }
  // The text of this link only, without causes.
  const std::string& Head() const {
    static const std::string empty;
    return node_ ? node_->text : empty;
  }
  // The wrapped cause, or an empty Error.
  Error Cause() const {
    Error e;
    if (node_) e.node_ = node_->cause;
    return e;
  }

  // The first payload of type T along the chain, or nullptr.
  template <typename T>
  const T* Find() const {
    for (auto n = node_; n; n = n->cause) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::any payload;
    std::shared_ptr<Node> cause;
  };
  std::shared_ptr<Node> node_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {     // NOLINT
    assert(std::get<Error>(v_) && "Result built from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return e_; }

 private:
  Error e_;
};

using Status = Result<void>;

inline Status OK() { return {}; }

}  // namespace tavrio
