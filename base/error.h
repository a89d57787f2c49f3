// Errors as values: every fallible operation returns Result<T>.
//
// An Error carries its full message text (already including the texts of the
// errors it wraps), an optional kind for matching against sentinels, an
// optional typed detail for callers that need structured data, and the cause
// it wraps, so callers can walk the chain like Go's errors.Is / errors.As.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A sentinel identity for matching errors. Compare by address.
struct ErrorKind {
  std::string_view name;
};

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
inline constexpr ErrorKind kClosed{"closed"};
inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kInvalidArgument{"invalid argument"};
inline constexpr ErrorKind kIo{"i/o"};
inline constexpr ErrorKind kEof{"EOF"};

// Typed payload that callers can recover with As<T>(). Subclass it for error
// types that carry data (status codes, API codes, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, const ErrorKind* kind = nullptr)
      : message_(std::move(message)), kind_(kind) {}
  Error(std::string message, const ErrorKind* kind,
        std::shared_ptr<const ErrorDetail> detail)
      : message_(std::move(message)), kind_(kind), detail_(std::move(detail)) {}

  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  const ErrorDetail* detail() const { return detail_.get(); }
  const Error* cause() const { return cause_.get(); }

  // Returns a copy of this error that wraps `cause` (message unchanged).
  Error WithCause(Error cause) const;

  // True when this error or any error it wraps has `kind`.
  bool Is(const ErrorKind& kind) const;

  // The first detail of type T along the chain, or nullptr.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail())) return d;
    }
    return nullptr;
  }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

// A value or the error that kept it from being made. Discarding one is a
// compile error (the build turns -Wunused-result into an error): handle it,
// or say so with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  // From what the monadic operations of std::expected return.
  Result(std::expected<T, Error> e)  // NOLINT: implicit on purpose
      : std::expected<T, Error>(std::move(e)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message,
                                   const ErrorKind* kind = nullptr) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}
template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> fmt, Args&&... args) {
  return std::unexpected<Error>(
      Error(fmt::format(fmt, std::forward<Args>(args)...)));
}

// "context: cause" with the cause kept in the chain, like fmt.Errorf("%w").
Error Wrap(Error cause, std::string_view context);
// A new message that embeds the cause's text where the caller put it; the
// cause stays reachable for Is/As.
Error WrapAs(Error cause, std::string message);
Error WrapAs(Error cause, std::string message, const ErrorKind* kind);

inline Status Ok() { return {}; }

}  // namespace base

// Propagate an error: TRY(auto x, Expr()); or TRY_STATUS(Expr());
#define BASE_CONCAT_INNER(a, b) a##b
#define BASE_CONCAT(a, b) BASE_CONCAT_INNER(a, b)
#define TRY_IMPL(tmp, decl, expr)                           \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define TRY(decl, expr) TRY_IMPL(BASE_CONCAT(try_tmp_, __LINE__), decl, expr)
#define TRY_STATUS(expr)                                         \
  do {                                                           \
    auto try_status_tmp = (expr);                                \
    if (!try_status_tmp)                                         \
      return std::unexpected(std::move(try_status_tmp).error()); \
  } while (0)
