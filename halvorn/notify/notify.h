// Desktop notifications: the record the desktop shell's notify bridge takes,
// the sending interface that the skills, the scheduler and the notify
// observer are given, and the bridge's HTTP client.
//
//   auto sender = notify::NewClientFromEnv();  // disabled without a bridge
//   notify::Request req{notify::kTypeScheduledTaskCompleted,
//                       notify::FitBody(text), task_id,
//                       {notify::kTargetScheduledTask, "", job_id, run_id}};
//   if (auto st = sender->Send(ctx, req); !st) { ... log a warning ... }
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::clients::rererora::client {
class HttpClient;
}

namespace halvorn::notify {

using Type = std::string;              // "skill_security_risk", ...
using NavigationTarget = std::string;  // "skill_security", "session", ...
using PendingKind = std::string;       // "permission", "question"

inline constexpr std::string_view kTypeSkillSecurityRisk =
    "skill_security_risk";
inline constexpr std::string_view kTypeAsyncTaskCompleted =
    "async_task_completed";
inline constexpr std::string_view kTypeScheduledTaskCompleted =
    "scheduled_task_completed";
inline constexpr std::string_view kTypeAsyncTaskActionRequired =
    "async_task_action_required";

inline constexpr std::string_view kTargetSkillSecurity = "skill_security";
inline constexpr std::string_view kTargetSession = "session";
inline constexpr std::string_view kTargetScheduledTask = "scheduled_task";
inline constexpr std::string_view kTargetSessionPending = "session_pending";

inline constexpr std::string_view kPendingPermission = "permission";
inline constexpr std::string_view kPendingQuestion = "question";

// The bridge's place and bearer token.
inline constexpr char kEnvNotifyURL[] = "KESTOV_NOTIFY_URL";
inline constexpr char kEnvNotifyToken[] = "KESTOV_NOTIFY_TOKEN";

// Where the interface goes when the notification is clicked. Every field
// but Target is left out of the JSON when empty.
struct Navigation {
  notify::NavigationTarget Target;  // "target"
  std::string SessionID;            // "sessionId"
  std::string JobID;                // "jobId"
  std::string RunID;                // "runId"
  std::string RequestID;            // "requestId"
  notify::PendingKind PendingKind;  // "pendingKind"
  std::string SkillName;            // "skillName"
};

// One notification.
struct Request {
  notify::Type Type;              // "type"
  std::string Body;               // "body"
  std::string TaskID;             // "taskId"
  notify::Navigation Navigation;  // "navigation"
};

// The request's JSON as sent: fields as given (nothing trimmed), empty
// navigation fields but the target left out.
std::string EncodeRequest(const Request& r);

// The notification sink. A disabled client accepts and drops everything, so
// holders never check for presence.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status Send(const base::Context& ctx, const Request& req) = 0;
};

// Posts each request to the bridge with the bearer token. Immutable after
// construction; one value serves every caller at once. Send fails for every
// problem (a request that breaks the type rules, no connection, the 8 s
// limit, a status outside 2xx, an answer that is not ok and accepted) and
// never retries or logs; the token never appears in an error text.
class Client : public Sender {
 public:
  static constexpr std::chrono::seconds kTimeout{8};

  // Enabled only when `url` and `token`, both trimmed, are non-empty;
  // otherwise keeps neither.
  Client(std::string_view url, std::string_view token);
  ~Client() override;

  bool Enabled() const { return enabled_; }
  // A disabled client returns success at once: nothing checked, nothing
  // sent.
  base::Status Send(const base::Context& ctx, const Request& req) override;

 private:
  bool enabled_ = false;
  std::string url_;
  std::string token_;
  std::shared_ptr<clients::rererora::client::HttpClient> http_;
};

std::shared_ptr<Client> NewClient(std::string_view url, std::string_view token);
// The client of $KESTOV_NOTIFY_URL with bearer $KESTOV_NOTIFY_TOKEN (both
// trimmed); disabled unless both are set; never fails.
std::shared_ptr<Client> NewClientFromEnv();
// The sender of every component that is given none.
std::shared_ptr<Client> DisabledClient();

// Names the unset bridge variables, for the one start-up line that says
// notifications are off ("" when both are set).
std::string MissingBridgeSettings();

// The type rules of the request: first failure wins.
base::Status ValidateRequest(const Request& req);

// A notification body: trimmed of Unicode white space and, beyond 256 code
// points, cut to 255 (at the last blank when that lies past byte 126)
// with "…" appended.
std::string FitBody(std::string_view body);

}  // namespace halvorn::notify
