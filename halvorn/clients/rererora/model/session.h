// Agent wire model: sessions, todos, permission and question requests, status
// and server records. Field order is JSON key order; members marked "omit" are
// left out of the JSON when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::clients::rererora::model {

struct TimeCreatedUpdated {
  double created = 0;
  double updated = 0;
  std::optional<double> compacting;  // omit
  std::optional<double> archived;    // omit
};

struct FileDiff {
  std::string file;
  std::string before;
  std::string after;
  int64_t additions = 0;
  int64_t deletions = 0;
  std::string status;  // omit
};

struct SessionSummary {
  int64_t additions = 0;
  int64_t deletions = 0;
  int64_t files = 0;
  List<FileDiff> diffs;  // omit
};

struct SessionShare {
  std::string url;
};

struct SessionRevert {
  std::string message_id;  // "messageID"
  std::string part_id;     // "partID", omit
  std::string snapshot;    // omit
  std::string diff;        // omit
};

struct PermissionRule {
  std::string permission;
  std::string pattern;  // omit
  std::string action;
};

struct Session {
  std::string id;
  std::string slug;          // omit
  std::string project_id;    // "projectID"
  std::string workspace_id;  // "workspaceID", omit
  std::string directory;
  std::string parent_id;                  // "parentID", omit
  std::optional<SessionSummary> summary;  // omit
  std::optional<SessionShare> share;      // omit
  std::string title;
  std::string version;
  TimeCreatedUpdated time;
  List<PermissionRule> permission;      // omit
  std::optional<SessionRevert> revert;  // omit
};

struct ProjectSummary {
  std::string id;
  std::string name;  // omit
  std::string worktree;
};

// Item of the cross-project session list: the session's fields, then
// "project" (null when absent).
struct GlobalSession : Session {
  std::optional<ProjectSummary> project;
};

struct Todo {
  std::string content;
  std::string status;
  std::string priority;
  std::string id;  // omit
};

// The tool call a permission or question request belongs to.
struct ToolCallRef {
  std::string message_id;  // "messageID"
  std::string call_id;     // "callID"
};

struct PermissionRequest {
  std::string id;
  std::string session_id;  // "sessionID"
  std::string permission;
  List<std::string> patterns;
  Map<Any> metadata;  // null when unset
  List<std::string> always;
  std::optional<ToolCallRef> tool;  // omit
  Any display;                      // omit
};

struct QuestionOption {
  std::string label;
  std::string description;
};

struct QuestionInfo {
  std::string question;
  std::string header;
  List<QuestionOption> options;
  std::optional<bool> multiple;  // omit
  std::optional<bool> custom;    // omit
};

struct QuestionRequest {
  std::string id;
  std::string session_id;  // "sessionID"
  List<QuestionInfo> questions;
  std::optional<ToolCallRef> tool;  // omit
};

struct SessionStatusIdle {
  std::string type;
};
struct SessionStatusBusy {
  std::string type;
};
struct SessionStatusRetry {
  std::string type;
  int64_t attempt = 0;
  std::string message;
  double next = 0;  // time of the next attempt
};

// Union by "type": "idle", "retry", "busy".
struct SessionStatus {
  std::string type;  // the tag as read
  std::variant<std::monostate, SessionStatusIdle, SessionStatusRetry,
               SessionStatusBusy>
      value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

struct McpStatusConnected {
  std::string status;
};
struct McpStatusDisabled {
  std::string status;
};
struct McpStatusFailed {
  std::string status;
  std::string error;
};
struct McpStatusNeedsAuth {
  std::string status;
};
struct McpStatusNeedsClientRegistration {
  std::string status;
  std::string error;
};

// Union by "status": "connected", "disabled", "failed", "needs_auth",
// "needs_client_registration".
struct McpStatus {
  std::string status;  // the tag as read
  std::variant<std::monostate, McpStatusConnected, McpStatusDisabled,
               McpStatusFailed, McpStatusNeedsAuth,
               McpStatusNeedsClientRegistration>
      value;

  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  base::Status UnmarshalJSON(std::string_view text);
  base::Result<std::string> MarshalJSON() const;
};

struct LspStatus {
  std::string id;
  std::string name;
  std::string root;
  std::string status;
};

struct HealthResponse {
  bool healthy = false;
  std::string version;
};

// One terminal of the agent.
struct Pty {
  std::string id;
  std::string title;
  std::string command;
  List<std::string> args;
  std::string cwd;
  std::string status;
  int64_t pid = 0;
};

// State of a CLI registration run.
struct CliInfo {
  std::string id;
  std::string request_id;            // "requestID"
  std::string text;                  // omit
  std::optional<int64_t> exit_code;  // "exitCode", omit
  std::string finish;                // omit
};

struct CliPartInfo {
  std::string id;
  std::string request_id;  // "requestID"
  std::string type;
  std::string text;
};

MODEL_DECLARE_CODEC(TimeCreatedUpdated)
MODEL_DECLARE_CODEC(FileDiff)
MODEL_DECLARE_CODEC(SessionSummary)
MODEL_DECLARE_CODEC(SessionShare)
MODEL_DECLARE_CODEC(SessionRevert)
MODEL_DECLARE_CODEC(PermissionRule)
MODEL_DECLARE_CODEC(Session)
MODEL_DECLARE_CODEC(ProjectSummary)
MODEL_DECLARE_CODEC(GlobalSession)
MODEL_DECLARE_CODEC(Todo)
MODEL_DECLARE_CODEC(ToolCallRef)
MODEL_DECLARE_CODEC(PermissionRequest)
MODEL_DECLARE_CODEC(QuestionOption)
MODEL_DECLARE_CODEC(QuestionInfo)
MODEL_DECLARE_CODEC(QuestionRequest)
MODEL_DECLARE_CODEC(SessionStatusIdle)
MODEL_DECLARE_CODEC(SessionStatusBusy)
MODEL_DECLARE_CODEC(SessionStatusRetry)
MODEL_DECLARE_CODEC(SessionStatus)
MODEL_DECLARE_CODEC(McpStatusConnected)
MODEL_DECLARE_CODEC(McpStatusDisabled)
MODEL_DECLARE_CODEC(McpStatusFailed)
MODEL_DECLARE_CODEC(McpStatusNeedsAuth)
MODEL_DECLARE_CODEC(McpStatusNeedsClientRegistration)
MODEL_DECLARE_CODEC(McpStatus)
MODEL_DECLARE_CODEC(LspStatus)
MODEL_DECLARE_CODEC(HealthResponse)
MODEL_DECLARE_CODEC(Pty)
MODEL_DECLARE_CODEC(CliInfo)
MODEL_DECLARE_CODEC(CliPartInfo)

}  // namespace halvorn::clients::rererora::model
