// Test double of the loopback forward proxy and the cloud console behind it.
//
// It accepts only absolute-form requests naming its console origin (what the
// real proxy takes), records each request line, header set and body, and
// answers as the console does: code envelopes for most calls, the success
// envelope for user info, a streamed answer for free-quota inference. Any
// path can be given a scripted answer instead, including misbehaviour
// (garbage, stalls, a connection closed mid-answer).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cloudsdk/testutil/loopback_server.h"

namespace testing_support::console {

using cloudsdk::testutil::Conn;
using cloudsdk::testutil::HeaderList;
using cloudsdk::testutil::ReceivedRequest;
using Handler = std::function<void(const ReceivedRequest&, Conn&)>;

inline constexpr char kUserInfoPath[] = "/api/orvane/mossel/api";
inline constexpr char kIndicatorPath[] =
    "/api/vostrel/console/direduz/data/indicator/query";
inline constexpr char kGatewayTokenPath[] =
    "/api/vostrel/console/direduz/v2/app/token/get";
inline constexpr char kStsReportPath[] =
    "/api/vostrel/console/direduz/data/report";
inline constexpr char kMcpToolConfigPath[] =
    "/api/vostrel/console/kestov/connector/mcp_tool_config";
inline constexpr char kInferencePath[] =
    "/api/vostrel/console/direduz/model/inference";
inline constexpr char kCLIListPath[] =
    "/api/kestov/connector/app_cli/auth/list";
inline constexpr char kCLIUploadPath[] = "/api/kestov/connector/app_cli/auth";
inline constexpr char kCLIDeletePath[] =
    "/api/kestov/connector/app_cli/auth/delete";
inline constexpr char kSkillListPath[] = "/api/vostrel/console/tool/skill/list";
inline constexpr char kSkillDetailPath[] =
    "/api/vostrel/console/tool/skill/detail";
inline constexpr char kSkillFilePath[] =
    "/api/vostrel/console/tool/skill/fileURLList";
inline constexpr char kSkillArtifactPath[] =
    "/api/vostrel/console/tool/skill/artifactList";
inline constexpr char kLabelListPath[] = "/api/vostrel/console/tool/label/list";
inline constexpr char kShareCredentialPath[] =
    "/api/kestov/system/sessionToken";
inline constexpr char kShareCreatePath[] = "/api/kestov/share/create";
inline constexpr char kShareQueryPath[] = "/api/kestov/nologin/share/query";

// RFC 3339 UTC text of now + `d`.
std::string TimeFromNow(std::chrono::seconds d);

class FakeConsole {
 public:
  explicit FakeConsole(std::string origin = "https://console.kestov.test");
  ~FakeConsole();

  uint16_t Port() const { return server_.Port(); }
  const std::string& Origin() const { return origin_; }

  // Every request as received (target in absolute form, headers, body).
  std::vector<ReceivedRequest> Requests() const { return server_.Requests(); }
  // Requests whose target's path (query cut off) is `path`.
  std::vector<ReceivedRequest> RequestsFor(std::string_view path) const;
  size_t CountFor(std::string_view path) const {
    return RequestsFor(path).size();
  }

  // Scripted answer for a path, replacing the console's own behaviour.
  void On(std::string path, Handler handler);
  void Reply(std::string path, int status, std::string body);
  void Clear(std::string_view path);

  // Console state behind the default behaviours.
  void SetUserID(std::string id);
  void SetGatewayToken(std::string token, std::string expired_at);
  void SetSkills(nlohmann::json list);
  void SetSkillDetail(std::string code, nlohmann::json detail);
  // Bodies of accepted usage reports, in arrival order.
  std::vector<nlohmann::json> Reports() const;
  // CLI credentials stored per app name.
  std::map<std::string, nlohmann::json> CLIAuths() const;
  // The share credential answered in the code envelope (null: none).
  void SetShareCredential(nlohmann::json result);
  // Delay before every default answer.
  void SetDelay(std::chrono::milliseconds d);

 private:
  void Serve(const ReceivedRequest& req, Conn& conn);
  void Default(const std::string& path, const ReceivedRequest& req, Conn& conn);

  std::string origin_;
  mutable std::mutex mu_;
  std::map<std::string, Handler, std::less<>> scripts_;
  std::string user_id_ = "u-1001";
  std::string token_ = "gw-token-1";
  std::string expired_at_;
  nlohmann::json skills_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> details_;
  std::vector<nlohmann::json> reports_;
  std::map<std::string, nlohmann::json> cli_;
  nlohmann::json share_credential_;
  std::map<std::string, nlohmann::json> shares_;  // by code
  std::chrono::milliseconds delay_{0};
  cloudsdk::testutil::LoopbackServer server_;  // last: stops first
};

}  // namespace testing_support::console
