/*
 * Builds coded errors that carry their APIError as a shared detail and always have a text to match
 * it.
 */
#include "halvorn/apis/webservice/error/api_error.h"

#include <memory>

namespace halvorn::apis::webservice::error {

std::string APIError::Error() const {
  if (!Message.empty()) return Message;
  if (Err) return Err->message();
  return {};
}

base::Error NewAPIError(std::string code, std::string message,
                        std::optional<base::Error> cause) {
  auto detail = std::make_shared<APIError>();
  detail->Code = std::move(code);
  detail->Message = std::move(message);
  detail->Err = std::move(cause);
  // An empty message with the cause "disk gone" gives "disk gone"; without a cause the text is
  // empty.
  std::string text = detail->Error();
  base::Error err(std::move(text), nullptr, detail);
  if (detail->Err) err = err.WithCause(*detail->Err);
  return err;
}

}  // namespace halvorn::apis::webservice::error
