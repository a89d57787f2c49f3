// A test double of the channel router on loopback: bot identities of the
// five chat channels, peer bindings and messages sent, kept in memory and
// answered in the router's records; every answer can be replaced per endpoint
// (On/Answer of the underlying FakeServer), and every request is recorded.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "testing/rererora/fake_server.h"

namespace testing_support::rererora_router {

using rererora::FakeServer;
using rererora::Handler;
using rererora::Reply;
using rererora::Request;

class FakeRouter : public FakeServer {
 public:
  // Channels: "telegram", "feishu", "weixin", "quillan", "dingtalk".
  FakeRouter();
  ~FakeRouter() override;

  // The stored identity (the last upsert body, with its id), or null.
  nlohmann::json Identity(std::string_view channel, std::string_view id) const;
  size_t IdentityCount(std::string_view channel) const;
  // Marks an identity running or not, as the router reports it.
  void SetRunning(std::string_view channel, std::string_view id, bool running);
  // Every binding as the router lists it.
  nlohmann::json Bindings() const;
  // Every message POST /send delivered: {"channel", "identityId", "peerId",
  // "text"} per peer reached.
  nlohmann::json Sent() const;

 private:
  Reply List(const std::string& channel) const;
  Reply Upsert(const std::string& channel, const Request& r);
  Reply Remove(const std::string& channel, const Request& r);

  mutable std::mutex mu_;
  nlohmann::json identities_ =
      nlohmann::json::object();  // channel -> id -> body
  nlohmann::json bindings_ = nlohmann::json::array();
  nlohmann::json sent_ = nlohmann::json::array();
  int64_t next_id_ = 0;
  int64_t clock_ = 1700000000000;
};

}  // namespace testing_support::rererora_router
