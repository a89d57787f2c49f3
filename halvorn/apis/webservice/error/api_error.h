// The coded error that services and handlers return to choose the `code`
// and `message` of a response envelope. It travels as the detail of a
// base::Error, so wrapping keeps it findable with As<APIError>().
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace halvorn::apis::webservice::error {

struct APIError : base::ErrorDetail {
  std::string Code;
  std::string Message;
  std::optional<base::Error> Err;  // the cause, may be absent

  // Message when set, else the cause's text, else "".
  std::string Error() const;
};

// A base::Error carrying an APIError; its text is APIError::Error() and its
// cause is `cause`, so Is() on the cause's kind still matches.
base::Error NewAPIError(std::string code, std::string message,
                        std::optional<base::Error> cause = std::nullopt);

// For `return FailAPI(...)` in functions returning base::Result.
inline std::unexpected<base::Error> FailAPI(
    std::string code, std::string message,
    std::optional<base::Error> cause = std::nullopt) {
  return std::unexpected(
      NewAPIError(std::move(code), std::move(message), std::move(cause)));
}

}  // namespace halvorn::apis::webservice::error
