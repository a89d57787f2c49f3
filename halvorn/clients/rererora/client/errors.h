// Typed errors of the agent server's and channel router's replies. Each is an
// ErrorDetail: callers find it through any wrapping with
// err.As<BadRequestError>() and friends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"

namespace halvorn::clients::rererora::client {

// A 400 reply.
struct BadRequestError : base::ErrorDetail {
  base::Json Data;                 // "data": any value; null when absent
  std::vector<base::Json> Errors;  // "errors": objects (null entries allowed)
  bool Success = false;            // "success"
  bool OK = false;                 // "ok"
  std::string ErrorMessage;        // "error"
  std::string Message;             // "message"

  std::string Error() const;
};

// A 404 reply whose "name" is "NotFoundError".
struct NotFoundError : base::ErrorDetail {
  std::string Name;  // "name"
  struct {
    std::string Message;  // "data"."message"
  } Data;

  std::string Error() const;
};

// Any other non-2xx reply carrying an "error" text.
struct RereroraError : base::ErrorDetail {
  int64_t Code = 0;     // "code"
  std::string Message;  // "error"

  std::string Error() const { return Message; }
};

// Strict decoding as the reply's JSON types demand; a body of another shape
// fails.
base::Result<BadRequestError> DecodeBadRequestError(std::string_view body);
base::Result<NotFoundError> DecodeNotFoundError(std::string_view body);
base::Result<RereroraError> DecodeRereroraError(std::string_view body);

// Error values whose text is the detail's Error() and that carry it.
base::Error AsError(BadRequestError e);
base::Error AsError(NotFoundError e);
base::Error AsError(RereroraError e);

// A JSON value printed as Go's %v prints the decoded value ("map[a:1 b:x]",
// "[1 2]", "<nil>", floats as %g).
std::string GoValueString(const base::Json& v);

}  // namespace halvorn::clients::rererora::client
