/*
 * Writes one client's replies and events and checks the form of connection ids. Small messages are
 * encoded whole, while event params and large results go out as a head, shared bytes and a closing
 * brace. With no connection, a message is dropped.
 */
#include "plexor/pkg/extension/session.h"

#include "plexor/pkg/extension/cdp_message.h"

namespace plexor::extension {

void PlaywrightSession::sendResponse(const std::optional<int64_t>& id,
                                     std::string_view session_id,
                                     std::string_view method,
                                     std::string_view params,
                                     std::string_view result,
                                     const std::string* error) {
  if (!conn) return;
  conn->SendText(
      EncodeCDPResponse(id, session_id, method, params, result, error));
}

void PlaywrightSession::sendEvent(std::string_view session_id,
                                  std::string_view method,
                                  std::string_view params,
                                  OutgoingBudget& budget,
                                  base::SharedBytes* shared) {
  if (!conn) return;
  if (params.empty() || params == "null") {
    sendResponse(std::nullopt, session_id, method, {}, {}, nullptr);
    return;
  }
  base::SharedBytes own;
  base::SharedBytes& text = shared ? *shared : own;
  // The first receiver fills *shared and later ones reuse it, so a caller must pass the same
  // params along with it each time.
  if (text.empty()) text = budget.Share(std::string(params));
  conn->SendShared(EncodeCDPHead(std::nullopt, session_id, method, "params"),
                   text, "}");
}

void PlaywrightSession::sendResult(const std::optional<int64_t>& id,
                                   std::string_view session_id,
                                   std::string result, OutgoingBudget& budget) {
  if (!conn) return;
  // A large result (a screenshot) goes on without another copy.
  constexpr size_t kLarge = 64 << 10;
  // The limit is 65536 bytes: a result of 65535 is encoded whole, one of 65536 is moved into
  // shared bytes.
  if (result.size() < kLarge) {
    sendResponse(id, session_id, "", {}, result, nullptr);
    return;
  }
  conn->SendShared(EncodeCDPHead(id, session_id, "", "result"),
                   budget.Share(std::move(result)), "}");
}

// The length is counted in bytes, and the ranges are spelled out so that the locale has no
// influence.
bool isValidConnID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace plexor::extension
