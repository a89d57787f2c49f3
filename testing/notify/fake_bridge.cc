/*
 * Serves POST /notify with a handler that records each request and wakes waiting tests before it
 * answers. The handler and the test-side methods share the record, the set reply and the delivery
 * count under mu_. Requests with a wrong token are recorded too, but Notifications and
 * WaitForNotifications compare the stored header with the token and leave them out.
 */
#include "testing/notify/fake_bridge.h"

namespace testing_support::notify {

// Its handlers read its members: none may run once they go.
FakeNotifyBridge::~FakeNotifyBridge() { StopServing(); }

FakeNotifyBridge::FakeNotifyBridge(std::string token)
    : token_(std::move(token)) {
  On("POST", "/notify", [this](const rererora::Request& r) {
    Incoming in{r.Json(), r.Header("authorization"), r.Header("content-type")};
    const bool authorized = in.authorization == "Bearer " + token_;
    std::optional<Reply> reply;
    int id = 0;
    {
      std::lock_guard l(mu_);
      received_.push_back(std::move(in));
      reply = reply_;
      // Only the accepting answer uses up a number: two accepted notifications with a SetReply
      // answer between them get dlv_1 and dlv_2.
      if (authorized && !reply) id = ++delivered_;
    }
    cv_.notify_all();
    // The token is checked before the set reply, so a wrong token gets its 401 even while SetReply
    // is in force.
    if (!authorized) {
      return Reply::Json(
          {{"ok", false}, {"accepted", false}, {"errorCode", "UNAUTHORIZED"}},
          401);
    }
    if (reply) return *reply;
    return Reply::Json({{"ok", true},
                        {"accepted", true},
                        {"deliveryId", "dlv_" + std::to_string(id)}});
  });
}

std::string FakeNotifyBridge::NotifyURL() const { return URL() + "/notify"; }

std::vector<FakeNotifyBridge::Incoming> FakeNotifyBridge::Received() const {
  std::lock_guard l(mu_);
  return received_;
}

std::vector<nlohmann::json> FakeNotifyBridge::Notifications() const {
  std::lock_guard l(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& in : received_) {
    if (in.authorization == "Bearer " + token_) out.push_back(in.body);
  }
  return out;
}

size_t FakeNotifyBridge::NotificationCount() const {
  return Notifications().size();
}

bool FakeNotifyBridge::WaitForNotifications(
    size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] {
    size_t count = 0;
    for (const auto& in : received_) {
      count += in.authorization == "Bearer " + token_ ? 1 : 0;
    }
    return count >= n;
  });
}

void FakeNotifyBridge::SetReply(std::optional<Reply> reply) {
  std::lock_guard l(mu_);
  reply_ = std::move(reply);
}

}  // namespace testing_support::notify
