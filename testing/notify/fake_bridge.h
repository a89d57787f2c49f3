// A test double of the desktop shell's notify bridge on loopback: takes
// POST /notify with a JSON notification and a bearer token, records every
// notification it receives and answers {"ok":true,"accepted":true,
// "deliveryId":...}; a wrong or missing token gets 401 with errorCode
// "UNAUTHORIZED". Any other answer (an error status, a hang, a reply cut
// off mid-body) can be set for later notifications.
//
//   FakeNotifyBridge bridge;
//   setenv("KESTOV_NOTIFY_URL", bridge.NotifyURL().c_str(), 1);
//   setenv("KESTOV_NOTIFY_TOKEN", bridge.token().c_str(), 1);
//   ... bridge.WaitForNotifications(1) ...
//   EXPECT_EQ(bridge.Notifications()[0]["type"], "async_task_completed");
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/rererora/fake_server.h"

namespace testing_support::notify {

using rererora::Reply;

class FakeNotifyBridge : public rererora::FakeServer {
 public:
  explicit FakeNotifyBridge(std::string token = "bridge-test-token");
  ~FakeNotifyBridge() override;

  std::string NotifyURL() const;  // URL() + "/notify"
  const std::string& token() const { return token_; }

  // One notification as received.
  struct Incoming {
    nlohmann::json body;        // discarded when the body was not JSON
    std::string authorization;  // the Authorization header
    std::string content_type;
  };
  // Every POST /notify in arrival order, whatever the answer was.
  std::vector<Incoming> Received() const;
  // The bodies of the notifications that carried the right token.
  std::vector<nlohmann::json> Notifications() const;
  size_t NotificationCount() const;
  bool WaitForNotifications(size_t n, std::chrono::milliseconds timeout =
                                          std::chrono::seconds(20)) const;

  // The answer to every later notification with the right token; nullopt
  // restores the accepting answer.
  void SetReply(std::optional<Reply> reply);

 private:
  const std::string token_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Incoming> received_;
  std::optional<Reply> reply_;
  int delivered_ = 0;
};

}  // namespace testing_support::notify
