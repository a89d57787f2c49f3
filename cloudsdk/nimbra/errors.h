// The SDK's two error records. Both travel as base::Error whose detail is the
// record, so callers tell them apart with err.As<NimbraServiceError>().
#pragma once

#include <string>

#include "base/error.h"

namespace cloudsdk::nimbra {

// Detected on the client side: bad arguments or options, or a transport that
// failed after all retries.
struct NimbraClientError : base::ErrorDetail {
  std::string Message;
  const std::string& Error() const { return Message; }
};

base::Error NewNimbraClientError(std::string message);

// A failed answer (status 400 or more) of the service.
struct NimbraServiceError : base::ErrorDetail {
  std::string Code;
  std::string Message;
  std::string RequestId;
  int StatusCode = 0;
  // "[Code: ...; Message: ...; RequestId: ...]"; the status is not part of it.
  std::string Error() const;
  base::Error AsError() const;
};

base::Error NewNimbraServiceError(std::string code, std::string message,
                                  std::string requestId, int statusCode);

}  // namespace cloudsdk::nimbra
