// A test double of the agent server on loopback. It answers every endpoint
// Halvorn's agent client calls, with the agent's records, from a small
// in-memory state (sessions, messages, statuses, configuration); any answer
// can be replaced per endpoint with On/Answer. GET /global/event is held open
// as a server-sent-event stream into which the test pushes events.
//
//   FakeAgent agent;
//   agent.PutSession(FakeAgent::MakeSession("ses_1", "/work/p", "Title"));
//   agent.Answer("GET", "/session/{id}/todo", Reply::Error(500, "boom"));
//   ... agent.Count("GET", "/session/{id}") ...
//   agent.WaitForStreams(1);
//   agent.PushEvent("/work/p", "session.idle", {{"sessionID", "ses_1"}});
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testing/rererora/fake_server.h"

namespace testing_support::rererora {

class FakeAgent : public FakeServer {
 public:
  FakeAgent();
  ~FakeAgent() override;

  // ---- State behind the built-in answers (safe from any thread).

  // Stores a session record under its "id" (replacing one of that id).
  void PutSession(nlohmann::json session);
  std::optional<nlohmann::json> GetSession(std::string_view id) const;
  size_t SessionCount() const;
  // The messages of a session (a JSON array of {"info", "parts"}).
  void PutMessages(const std::string& session_id, nlohmann::json messages);
  void AddMessage(const std::string& session_id, nlohmann::json message);
  nlohmann::json Messages(const std::string& session_id) const;
  // What GET /session/status reports for a session ({"type":"busy"}...).
  void SetSessionStatus(const std::string& session_id, nlohmann::json status);
  // What GET /config answers (PATCH /config merges into it).
  void SetConfig(nlohmann::json config);
  nlohmann::json Config() const;
  // Whether a prompt (waiting or not) gets an immediate, completed assistant
  // reply "reply: <prompt text>" after the user message. Default true.
  void SetAutoReply(bool on);
  // Whether an automatic reply is also told on the open event streams, as
  // the agent does: the user message, the reply's first token (with the
  // prompt's request id), the reply part and message, then session.idle.
  // Default false.
  void SetEmitEvents(bool on);

  // Pushes one global event {"directory", "payload": {"type", "properties"}}
  // to every open event stream.
  void PushEvent(std::string_view directory, std::string_view type,
                 const nlohmann::json& properties);

  // ---- Records of the agent's shape.
  static nlohmann::json MakeSession(const std::string& id,
                                    const std::string& directory,
                                    const std::string& title = "",
                                    double time = 1.7e12);
  static nlohmann::json MakeUserMessage(const std::string& session_id,
                                        const std::string& message_id,
                                        const std::string& text,
                                        double time = 1.7e12);
  // An assistant reply; `completed` sets time.completed and finish "stop".
  static nlohmann::json MakeAssistantMessage(const std::string& session_id,
                                             const std::string& message_id,
                                             const std::string& parent_id,
                                             const std::string& text,
                                             bool completed,
                                             double time = 1.7e12);

 private:
  void InstallSessionRoutes();
  void InstallOtherRoutes();
  double Now();
  std::string NextID(const char* prefix);
  // Session id from the path, or a 404 reply when unknown.
  std::optional<Reply> Unknown(const Request& r) const;
  // Runs `fn` on the session of the path under the lock; 404 when unknown.
  Reply WithSession(const Request& r,
                    const std::function<Reply(nlohmann::json&)>& fn);
  Reply Prompt(const Request& r, bool wait);

  mutable std::mutex mu_;
  nlohmann::json sessions_ = nlohmann::json::object();
  nlohmann::json messages_ = nlohmann::json::object();
  nlohmann::json statuses_ = nlohmann::json::object();
  nlohmann::json config_ = nlohmann::json::object();
  nlohmann::json global_config_ = nlohmann::json::object();
  bool auto_reply_ = true;
  bool emit_events_ = false;
  std::atomic<int64_t> clock_{1700000000000};
  std::atomic<int64_t> ids_{0};
};

}  // namespace testing_support::rererora
