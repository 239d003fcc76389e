// Errors as values: a message, an optional kind and a kept cause.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/core.h>

namespace ruvak {

// Broad kinds that callers test for, kept through every wrap.
enum class ErrorKind {
  Other,
  Cancelled,         // the context was cancelled
  DeadlineExceeded,  // the context's deadline passed
  NotFound,          // a file or entry does not exist
  Exists,            // a file or entry already exists
  Permission,        // the operating system refused access
  Invalid,           // malformed input
  Timeout,           // an operation ran out of time (not a context deadline)
  Closed,            // the resource was closed
  Stalled,           // a streamed answer stayed silent past its limit
  // The distinct failures of the vector library (sorqel) and its file format.
  BadMagic,            // the file does not start with the format's magic bytes
  UnsupportedVersion,  // a format version the reader does not know
  UnsupportedLayout,   // a byte layout the reader does not know
  FileChecksum,        // the whole-file checksum does not match
  Checksum,            // a checksum trailer of the coded data does not match
  BadBitWidth,         // a bit width the index does not support
  BadDim,              // a dimension below 1
  DimTooLarge,         // a dimension above the supported maximum
  VectorLength,        // a vector whose length is not the index's dimension
  IdsLength,           // vectors and ids of different counts
  DuplicateId,         // an id given twice or already in the index
  ReservedId,          // the id reserved for removed slots
  BadK,                // a result count below 1
  NonFinite,           // a NaN or infinite coordinate
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // "prefix: cause" keeping `cause` reachable and its kind.
  static Error wrap(std::string_view prefix, const Error& cause);
  // "cause: detail" keeping `cause` reachable and its kind: a sentinel error
  // followed by what it is about (`unknown id: "x"`).
  static Error annotate(const Error& cause, std::string_view detail);

  // Builds the message with fmt.
  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // An error from errno: "<what>: <strerror>", kind from the number.
  static Error from_errno(std::string_view what, int errnum);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& root() const;
  // True when this error or any cause has kind `k`.
  bool is(ErrorKind k) const;

  Error with_kind(ErrorKind k) const {
    Error e = *this;
    e.kind_ = k;
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  std::shared_ptr<const Error> cause_;
};

inline Error cancelled_error() { return Error("context canceled", ErrorKind::Cancelled); }
inline Error deadline_error() { return Error("context deadline exceeded", ErrorKind::DeadlineExceeded); }

// Result<T>: a value or an Error. Result<void> (alias Status) is success or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U,
            typename = std::enable_if_t<std::is_convertible_v<U, T> && !std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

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
  Result(Error error) : err_(std::move(error)) {}  // NOLINT
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status ok_status() { return Status(); }

// Wraps the error of a failed result with a prefix; passes success through.
template <typename T>
Result<T> wrap(std::string_view prefix, Result<T> r) {
  if (r.ok()) return r;
  return Error::wrap(prefix, r.error());
}

}  // namespace ruvak

// Early return on failure. RUVAK_TRY(status) and RUVAK_ASSIGN(decl, expr).
#define RUVAK_TRY(expr)                                  \
  do {                                                   \
    auto&& ruvak_try_r_ = (expr);                        \
    if (!ruvak_try_r_.ok()) return ruvak_try_r_.error(); \
  } while (0)

#define RUVAK_CONCAT_INNER(a, b) a##b
#define RUVAK_CONCAT(a, b) RUVAK_CONCAT_INNER(a, b)
#define RUVAK_ASSIGN(decl, expr) RUVAK_ASSIGN_IMPL(RUVAK_CONCAT(ruvak_assign_r_, __LINE__), decl, expr)
#define RUVAK_ASSIGN_IMPL(tmp, decl, expr) \
  auto tmp = (expr);                       \
  if (!tmp.ok()) return tmp.error();       \
  decl = std::move(tmp).value()
