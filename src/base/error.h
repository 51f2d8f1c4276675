// Error values.
//
// `Error` is a small immutable value: a text, an identity, and optional
// causes (wrapping or joining) and an HTTP status. Errors cross every module
// boundary as values, usually inside `Result<T>` (std::expected); nothing
// throws across a module boundary.
//
// Identity: every call of `Error::New` makes a distinct error. A sentinel is
// an `Error` made once and kept (e.g. the store's storage-limit error);
// `Is(err, sentinel)` recognises it also through any number of wraps and
// joins.
//
// A default-constructed `Error` is "no error" (`!err`); the factories never
// give one.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace sc {

class Error {
 public:
  Error() = default;

  // A new error with its own identity.
  static Error New(std::string text);

  // An error whose text is `text` and whose cause is `cause` (identity and
  // HTTP status of the cause stay visible through `Is` and `HTTPStatus`).
  static Error Wrap(std::string text, Error cause);

  // "context: cause text", wrapping `cause`.
  static Error Context(std::string_view context, const Error& cause);

  // All non-empty errors joined: the text is their texts on separate lines.
  // No error when all are empty; the single error itself when only one is.
  static Error Join(std::vector<Error> errors);

  // An error carrying an HTTP status; `token` is the bearer token the failed
  // request carried (kept out of the text).
  static Error HTTP(int status, std::string text, std::string token = {});

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;

  // The HTTP status of this error or of the first HTTP error among its
  // causes (depth first), if any.
  std::optional<int> HTTPStatus() const;
  // The bearer token of that HTTP error (empty when none).
  std::string HTTPToken() const;

  // True when `target` is this error or among its causes.
  bool Is(const Error& target) const;

  // Same identity (not the same text).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::optional<int> status;
    std::string token;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Node* FindHTTP() const;

  std::shared_ptr<const Node> node_;
};

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

template <class... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Fail(Error::New(fmt::format(f, std::forward<Args>(args)...)));
}

inline Status Ok() { return {}; }

// The error of a Status (no error when it succeeded).
template <class T>
Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

// A Status from an optional error.
inline Status ToStatus(Error err) {
  if (err) return Fail(std::move(err));
  return Ok();
}

}  // namespace sc

#define SC_CONCAT_INNER(a, b) a##b
#define SC_CONCAT(a, b) SC_CONCAT_INNER(a, b)

// Returns the error of `expr` (a Result or Status) from the enclosing function.
#define SC_TRY(expr)                                      \
  do {                                                    \
    auto&& sc_try_result_ = (expr);                       \
    if (!sc_try_result_) return ::sc::Fail(std::move(sc_try_result_).error()); \
  } while (0)

// `SC_ASSIGN_OR_RETURN(auto x, Compute())` declares x from the value of a
// Result or returns its error.
#define SC_ASSIGN_OR_RETURN(lhs, expr) \
  SC_ASSIGN_OR_RETURN_IMPL(SC_CONCAT(sc_assign_result_, __LINE__), lhs, expr)
#define SC_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)      \
  auto tmp = (expr);                                  \
  if (!tmp) return ::sc::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
