// Desktop notifications: the record the desktop shell's notify bridge takes
// and the sending interface that the skills, the scheduler and the notify
// observer are given. The HTTP client that implements Sender is built from
// the environment at start-up.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace halvorn::clients::rererora {
struct Client;
}

namespace halvorn::notify {

using Type = std::string;              // "skill_security_risk", ...
using NavigationTarget = std::string;  // "skill_security", "session", ...
using PendingKind = std::string;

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

// The notification sink. A disabled client accepts and drops everything, so
// holders never check for presence.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual base::Status Send(const base::Context& ctx, const Request& req) = 0;
};

// The client of $KESTOV_NOTIFY_URL with bearer $KESTOV_NOTIFY_TOKEN (both
// trimmed); disabled unless both are set; 8 s per request; never fails.
std::shared_ptr<Sender> NewClientFromEnv();

// Turns agent events (permission requests, questions, long busy sessions)
// into notifications.
class Observer {
 public:
  virtual ~Observer() = default;
  // Starts the event-stream reader and the sender task once, under a
  // context derived from `ctx`; never fails.
  virtual base::Status Start(const base::Context& ctx) = 0;
  // Cancels both tasks and waits for them; nothing when not started.
  virtual void Stop() = 0;
};

// Never fails; a null `sender` is replaced by a disabled client.
std::shared_ptr<Observer> NewObserver(const clients::rererora::Client* agent,
                                      std::shared_ptr<Sender> sender);

}  // namespace halvorn::notify
