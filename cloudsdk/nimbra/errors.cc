/*
 * Builds both kinds of error the same way: the printable text comes first, then the typed record
 * is attached as a shared detail.
 */
#include "cloudsdk/nimbra/errors.h"

#include <fmt/format.h>

#include <memory>

namespace cloudsdk::nimbra {

base::Error NewNimbraClientError(std::string message) {
  auto detail = std::make_shared<NimbraClientError>();
  detail->Message = std::move(message);
  // Copied beforehand because arguments have no fixed evaluation order: detail could already be
  // moved from when its message is read.
  std::string text = detail->Message;
  return base::Error(std::move(text), nullptr, std::move(detail));
}

std::string NimbraServiceError::Error() const {
  return fmt::format("[Code: {}; Message: {}; RequestId: {}]", Code, Message,
                     RequestId);
}

base::Error NimbraServiceError::AsError() const {
  // Attaches a copy, so the error outlives this record; NewNimbraServiceError relies on that with
  // its local.
  return base::Error(Error(), nullptr,
                     std::make_shared<NimbraServiceError>(*this));
}

base::Error NewNimbraServiceError(std::string code, std::string message,
                                  std::string requestId, int statusCode) {
  NimbraServiceError e;
  e.Code = std::move(code);
  e.Message = std::move(message);
  e.RequestId = std::move(requestId);
  e.StatusCode = statusCode;
  return e.AsError();
}

}  // namespace cloudsdk::nimbra
