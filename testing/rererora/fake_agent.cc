/*
 * Stands in for an agent's HTTP server in tests, keeping sessions, messages, statuses and
 * configuration in memory as JSON. The constructor installs the routes, whose handlers work on the
 * same records that a test sets up and reads through the public setters and getters. Handlers and
 * test calls may overlap, so the stores are read and changed under one mutex, while ids and times
 * come from two counters that take no lock. A prompt is the longest path: it stores the user's
 * message, may add a canned reply, moves the session's update time, and pushes events after the
 * lock is released.
 */
#include "testing/rererora/fake_agent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace testing_support::rererora {

using nlohmann::json;

namespace {

// Lowers ASCII letters only ('A' is 65, plus 32 gives 97, 'a'); the bytes of other characters stay
// as they are, so the title search ignores case for A to Z alone.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

// Members read defensively: tests may store records of any shape.
double Updated(const json& session) {
  // On a value that is no object, find gives end(), so a session of another shape falls through to
  // 0 and sorts behind those with a positive time.
  auto t = session.find("time");
  if (t == session.end() || !t->is_object()) return 0;
  auto u = t->find("updated");
  return u != t->end() && u->is_number() ? u->get<double>() : 0;
}

// Gives an empty string for a message without a string info.id, so the lookups by id pass over
// malformed records instead of throwing.
std::string MessageID(const json& message) {
  auto info = message.find("info");
  if (info == message.end() || !info->is_object()) return "";
  auto id = info->find("id");
  return id != info->end() && id->is_string() ? id->get<std::string>() : "";
}

std::string Str(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Joins the text parts in order with nothing between them: "ab" and "cd" give "abcd". Parts of
// other types are skipped.
std::string PromptText(const json& body) {
  std::string text;
  // The body is const, and operator[] on a const object must not be given a missing key, so
  // contains has to come first.
  if (body.is_object() && body.contains("parts") && body["parts"].is_array()) {
    for (const auto& p : body["parts"]) {
      if (Str(p, "type") == "text") text += Str(p, "text");
    }
  }
  return text;
}

json TextPart(const std::string& session_id, const std::string& message_id,
              const std::string& text) {
  // The part id derives from the message id (msg_000004 gives prt_msg_000004), so it is unique
  // only while a message has a single part, as those made here do.
  return {{"id", "prt_" + message_id},
          {"sessionID", session_id},
          {"messageID", message_id},
          {"type", "text"},
          {"text", text}};
}

}  // namespace

json FakeAgent::MakeSession(const std::string& id, const std::string& directory,
                            const std::string& title, double time) {
  return {{"id", id},
          {"slug", id},
          {"projectID", "prj_fake"},
          {"directory", directory},
          {"title", title},
          {"version", "0.0.0-fake"},
          {"time", {{"created", time}, {"updated", time}}}};
}

json FakeAgent::MakeUserMessage(const std::string& session_id,
                                const std::string& message_id,
                                const std::string& text, double time) {
  // The request id starts out empty; Prompt overwrites it when the request body brings one.
  json info = {{"id", message_id},
               {"sessionID", session_id},
               {"role", "user"},
               {"time", {{"created", time}}},
               {"agent", "build"},
               {"model", {{"providerID", "fake"}, {"modelID", "fake-1"}}},
               {"requestID", ""}};
  return {{"info", info},
          {"parts", json::array({TextPart(session_id, message_id, text)})}};
}

json FakeAgent::MakeAssistantMessage(const std::string& session_id,
                                     const std::string& message_id,
                                     const std::string& parent_id,
                                     const std::string& text, bool completed,
                                     double time) {
  json t = {{"created", time}};
  // An unfinished message has neither time.completed nor finish, rather than null values. The end
  // is one tick after the start, the value the next Now() returns if nothing else draws a time
  // between.
  if (completed) t["completed"] = time + 1;
  json info = {{"id", message_id},
               {"sessionID", session_id},
               {"role", "assistant"},
               {"time", t},
               {"parentID", parent_id},
               {"modelID", "fake-1"},
               {"providerID", "fake"},
               {"mode", "build"},
               {"agent", "build"},
               {"path", {{"cwd", "/"}, {"root", "/"}}},
               {"cost", 0},
               {"tokens",
                {{"input", 0},
                 {"output", 0},
                 {"reasoning", 0},
                 {"cache", {{"read", 0}, {"write", 0}}}}}};
  if (completed) info["finish"] = "stop";
  return {{"info", info},
          {"parts", json::array({TextPart(session_id, message_id, text)})}};
}

// Its handlers read its members: none may run once they go.
FakeAgent::~FakeAgent() { StopServing(); }

FakeAgent::FakeAgent() {
  InstallSessionRoutes();
  InstallOtherRoutes();
}

// A logical clock: each call returns the next whole number, so times follow the order of calls and
// not the time of day. It takes no lock, which lets Prompt and the WithSession callbacks call it
// with mu_ held.
double FakeAgent::Now() { return static_cast<double>(clock_++); }

// One counter serves every prefix: after ses_000007 comes msg_000008. The zero padding makes ids
// sort as text in the order they were made, up to 999999. Like Now, it takes no lock.
std::string FakeAgent::NextID(const char* prefix) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s_%06lld", prefix,
                static_cast<long long>(++ids_));
  return buf;
}

void FakeAgent::PutSession(json session) {
  std::lock_guard l(mu_);
  // The id is copied out before the record is moved into the map. A session already stored under
  // that id is replaced whole.
  std::string id = Str(session, "id");
  sessions_[id] = std::move(session);
}

// Returns a copy taken under the lock; changing it leaves the stored session alone until it is
// given back to PutSession.
std::optional<json> FakeAgent::GetSession(std::string_view id) const {
  std::lock_guard l(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return *it;
}

size_t FakeAgent::SessionCount() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

void FakeAgent::PutMessages(const std::string& session_id, json messages) {
  std::lock_guard l(mu_);
  messages_[session_id] = std::move(messages);
}

void FakeAgent::AddMessage(const std::string& session_id, json message) {
  std::lock_guard l(mu_);
  // operator[] creates a null entry for a session without messages, and the next line turns it
  // into an array. The session itself need not exist.
  auto& list = messages_[session_id];
  if (!list.is_array()) list = json::array();
  list.push_back(std::move(message));
}

json FakeAgent::Messages(const std::string& session_id) const {
  std::lock_guard l(mu_);
  auto it = messages_.find(session_id);
  return it == messages_.end() ? json::array() : *it;
}

// The session need not exist. The entry stays until it is set again or the abort route erases it.
void FakeAgent::SetSessionStatus(const std::string& session_id, json status) {
  std::lock_guard l(mu_);
  statuses_[session_id] = std::move(status);
}

// Replaces the whole configuration, where PATCH /config merges into it.
void FakeAgent::SetConfig(json config) {
  std::lock_guard l(mu_);
  config_ = std::move(config);
}

json FakeAgent::Config() const {
  std::lock_guard l(mu_);
  return config_;
}

// When off, a prompt stores just the user's message, and a waiting caller gets an unfinished reply
// that is not stored.
void FakeAgent::SetAutoReply(bool on) {
  std::lock_guard l(mu_);
  auto_reply_ = on;
}

// Affects only the events a prompt causes, and those need the automatic reply on as well;
// PushEvent sends in either case.
void FakeAgent::SetEmitEvents(bool on) {
  std::lock_guard l(mu_);
  emit_events_ = on;
}

void FakeAgent::PushEvent(std::string_view directory, std::string_view type,
                          const json& properties) {
  json ev = {{"directory", directory},
             {"payload", {{"type", type}, {"properties", properties}}}};
  PushData(ev.dump());
}

// Returns the not-found reply to send, or nullopt when the session exists. The lock is released on
// return, so the session may be gone by the time the caller locks again.
std::optional<Reply> FakeAgent::Unknown(const Request& r) const {
  std::lock_guard l(mu_);
  std::string id = r.Param("id");
  if (sessions_.contains(id)) return std::nullopt;
  return Reply::NotFound("Session not found: " + id);
}

// Finds the session and runs fn under one hold of mu_, so nothing can delete it in between. fn
// gets the stored record itself, and its edits last. As the lock is held throughout, the callbacks
// here call nothing that locks mu_, only helpers such as Now.
Reply FakeAgent::WithSession(const Request& r,
                             const std::function<Reply(json&)>& fn) {
  std::lock_guard l(mu_);
  auto it = sessions_.find(r.Param("id"));
  if (it == sessions_.end())
    return Reply::NotFound("Session not found: " + r.Param("id"));
  return fn(*it);
}

// Serves the waiting and the asynchronous prompt routes, which store and send the same and differ
// only in the answer. With the clock at 10 and no other request running, the user message is
// created at 10, the reply at 11 and completed at 12, and the session is updated at 12.
Reply FakeAgent::Prompt(const Request& r, bool wait) {
  if (auto nf = Unknown(r)) return *nf;
  const std::string id = r.Param("id");
  json body = r.Json();
  std::string text = PromptText(body);
  std::string user_id = NextID("msg");
  json user = MakeUserMessage(id, user_id, text, Now());
  if (body.is_object() && body.contains("requestID"))
    user["info"]["requestID"] = body["requestID"];
  json reply;
  // Each entry is a pair [type, properties], gathered under the lock and sent once it is released.
  json events = json::array();
  std::string directory;
  {
    std::lock_guard l(mu_);
    auto& list = messages_[id];
    if (!list.is_array()) list = json::array();
    list.push_back(user);
    if (auto_reply_) {
      reply = MakeAssistantMessage(id, NextID("msg"), user_id, "reply: " + text,
                                   true, Now());
      list.push_back(reply);
      if (emit_events_) {
        const json& info = reply["info"];
        const json& part = reply["parts"][0];
        events.push_back({"message.updated", {{"info", user["info"]}}});
        // The whole reply text goes out as a single delta, and the same part follows complete. The
        // request id is the user's, so a client can match the answer to its prompt.
        events.push_back({"message.part.delta",
                          {{"sessionID", id},
                           {"messageID", info["id"]},
                           {"partID", part["id"]},
                           {"field", "text"},
                           {"delta", part["text"]},
                           {"isFirstResponseToken", true},
                           {"requestID", user["info"]["requestID"]}}});
        events.push_back({"message.part.updated", {{"part", part}}});
        events.push_back({"message.updated", {{"info", info}}});
        // Idle comes last, so a client that waits for it has been sent the full reply before.
        events.push_back({"session.idle", {{"sessionID", id}}});
      }
    }
    // The session may have been deleted since Unknown looked, as the lock was free in between; the
    // directory then stays empty.
    if (auto it = sessions_.find(id); it != sessions_.end()) {
      (*it)["time"]["updated"] = Now();
      directory = Str(*it, "directory");
    }
  }
  for (const auto& ev : events)
    PushEvent(directory, ev[0].get<std::string>(), ev[1]);
  if (!wait) return Reply::NoContent();
  // Without an automatic reply a waiting caller still gets an assistant message, empty and
  // unfinished. It is made for this answer only and does not appear in the message list.
  if (reply.is_null()) {
    reply = MakeAssistantMessage(id, NextID("msg"), user_id, "", false, Now());
  }
  return Reply::Json(reply);
}

void FakeAgent::InstallSessionRoutes() {
  On("GET", "/session", [this](const Request& r) {
    json out = json::array();
    {
      // Copies the sessions under the lock; sorting and filtering then work on the copy without
      // holding up other requests.
      std::lock_guard l(mu_);
      for (const auto& s : sessions_) out.push_back(s);
    }
    // Latest update first. The sort is stable, so sessions with equal times keep the order of
    // their ids.
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) {
      return Updated(a) > Updated(b);
    });
    const bool roots = r.Query("roots") == "true";
    const std::string search = Lower(r.Query("search"));
    json filtered = json::array();
    for (auto& s : out) {
      if (roots && !Str(s, "parentID").empty()) continue;
      if (!search.empty() &&
          Lower(Str(s, "title")).find(search) == std::string::npos)
        continue;
      filtered.push_back(std::move(s));
    }
    // The limit applies after the filters: of five sessions, two of them children, roots=true with
    // limit=2 leaves three and returns the two newest. Text that is no number reads as 0 and gives
    // an empty list.
    if (r.HasQuery("limit")) {
      size_t limit = std::strtoul(r.Query("limit").c_str(), nullptr, 10);
      if (filtered.size() > limit)
        filtered.erase(filtered.begin() + limit, filtered.end());
    }
    return Reply::Json(filtered);
  });

  On("POST", "/session", [this](const Request& r) {
    json body = r.Json();
    std::string dir = r.Query("directory");
    // The query parameter wins over the header, whose value is unescaped first; with neither, the
    // directory is the root.
    if (dir.empty()) dir = PathUnescape(r.Header("x-rererora-directory"));
    if (dir.empty()) dir = "/";
    std::string title;
    title = Str(body, "title");
    if (title.empty()) title = "New session";
    json s = MakeSession(NextID("ses"), dir, title, Now());
    if (!Str(body, "parentID").empty()) s["parentID"] = body["parentID"];
    PutSession(s);
    return Reply::Json(s);
  });

  On("GET", "/session/status", [this](const Request&) {
    std::lock_guard l(mu_);
    return Reply::Json(statuses_);
  });

  On("GET", "/session/{id}", [this](const Request& r) {
    return WithSession(r, [](json& s) { return Reply::Json(s); });
  });

  On("DELETE", "/session/{id}", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    std::lock_guard l(mu_);
    sessions_.erase(r.Param("id"));
    messages_.erase(r.Param("id"));
    return Reply::Json(true);
  });

  // Takes over only title and time.archived and ignores other members. The update time moves even
  // when neither is present, which puts the session at the head of the list.
  On("PATCH", "/session/{id}", [this](const Request& r) {
    json body = r.Json();
    return WithSession(r, [&](json& s) {
      if (body.is_object()) {
        if (body.contains("title") && body["title"].is_string())
          s["title"] = body["title"];
        if (body.contains("time") && body["time"].is_object() &&
            body["time"].contains("archived"))
          s["time"]["archived"] = body["time"]["archived"];
      }
      s["time"]["updated"] = Now();
      return Reply::Json(s);
    });
  });

  On("GET", "/session/{id}/children", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    json out = json::array();
    std::lock_guard l(mu_);
    for (const auto& s : sessions_) {
      // Direct children only; a child's own children are not followed.
      if (Str(s, "parentID") == r.Param("id")) out.push_back(s);
    }
    return Reply::Json(out);
  });

  for (const char* suffix : {"/todo", "/diff"}) {
    On("GET", std::string("/session/{id}") + suffix, [this](const Request& r) {
      if (auto nf = Unknown(r)) return *nf;
      return Reply::Json(json::array());
    });
  }
  for (const char* suffix : {"/init", "/summarize"}) {
    On("POST", std::string("/session/{id}") + suffix, [this](const Request& r) {
      if (auto nf = Unknown(r)) return *nf;
      return Reply::Json(true);
    });
  }

  On("POST", "/session/{id}/abort", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    std::lock_guard l(mu_);
    statuses_.erase(r.Param("id"));
    return Reply::Json(true);
  });

  On("POST", "/session/{id}/fork", [this](const Request& r) {
    auto found = GetSession(r.Param("id"));
    if (!found) return Reply::NotFound("Session not found: " + r.Param("id"));
    json parent = std::move(*found);
    // A fork takes over the directory and the title. It gets no parentID, so it lists as a root,
    // and its message list starts empty.
    json s = MakeSession(NextID("ses"), Str(parent, "directory"),
                         Str(parent, "title") + " (fork)", Now());
    PutSession(s);
    return Reply::Json(s);
  });

  On("POST", "/session/{id}/share", [this](const Request& r) {
    return WithSession(r, [&](json& s) {
      // The .invalid domain is reserved and never resolves, so a test that follows the link
      // reaches no real host.
      s["share"] = {{"url", "https://share.invalid/" + r.Param("id")}};
      return Reply::Json(s);
    });
  });
  On("DELETE", "/session/{id}/share", [this](const Request& r) {
    return WithSession(r, [](json& s) {
      s.erase("share");
      return Reply::Json(s);
    });
  });

  On("GET", "/session/{id}/message", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    json list = Messages(r.Param("id"));
    if (r.HasQuery("limit")) {
      size_t limit = std::strtoul(r.Query("limit").c_str(), nullptr, 10);
      // Keeps the newest messages, at the end of the list: five with limit=2 drop the first three.
      // The size check also keeps the unsigned subtraction from wrapping when the limit is larger
      // than the list.
      if (list.size() > limit) {
        list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(
                                                    list.size() - limit));
      }
    }
    return Reply::Json(list);
  });

  On("POST", "/session/{id}/message",
     [this](const Request& r) { return Prompt(r, true); });
  On("POST", "/session/{id}/prompt_async",
     [this](const Request& r) { return Prompt(r, false); });
  On("POST", "/session/{id}/command",
     [this](const Request& r) { return Prompt(r, true); });

  On("GET", "/session/{id}/message/{messageID}", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    // Walks a copy of the list, so no lock is held; the first message with the id wins.
    for (const auto& m : Messages(r.Param("id"))) {
      if (MessageID(m) == r.Param("messageID")) return Reply::Json(m);
    }
    return Reply::NotFound("Message not found: " + r.Param("messageID"));
  });
  On("DELETE", "/session/{id}/message/{messageID}", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    std::lock_guard l(mu_);
    json& list = messages_[r.Param("id")];
    // For a session without messages, operator[] has just made a null entry, which this check
    // passes over on the way to the not-found reply.
    if (list.is_array()) {
      for (auto it = list.begin(); it != list.end(); ++it) {
        if (MessageID(*it) == r.Param("messageID")) {
          list.erase(it);
          // Returns at once, since erasing invalidates the iterator the loop would go on with.
          return Reply::Json(true);
        }
      }
    }
    return Reply::NotFound("Message not found: " + r.Param("messageID"));
  });

  On("POST", "/session/{id}/shell", [this](const Request& r) {
    if (auto nf = Unknown(r)) return *nf;
    json body = r.Json();
    std::string cmd = Str(body, "command");
    // Runs no command: "ls" is merely recorded as a finished assistant message with the text "$
    // ls". No events are sent and the session's update time stays.
    json m = MakeAssistantMessage(r.Param("id"), NextID("msg"), "", "$ " + cmd,
                                  true, Now());
    AddMessage(r.Param("id"), m);
    return Reply::Json(m["info"]);
  });

  On("POST", "/session/{id}/revert", [this](const Request& r) {
    json body = r.Json();
    std::string message_id = Str(body, "messageID");
    return WithSession(r, [&](json& s) {
      // Only marks the session; its messages stay in place, and the id is not looked up among
      // them. Unrevert removes the mark.
      s["revert"] = {{"messageID", message_id}};
      return Reply::Json(s);
    });
  });
  On("POST", "/session/{id}/unrevert", [this](const Request& r) {
    return WithSession(r, [](json& s) {
      s.erase("revert");
      return Reply::Json(s);
    });
  });
}

// Replies that never change are built once here, at construction, and handed to Answer. A route
// that must show what a test or an earlier request has set needs On, with a handler that reads the
// state under mu_ at each request.
void FakeAgent::InstallOtherRoutes() {
  // Global endpoints.
  Answer("GET", "/global/health",
         Reply::Json({{"healthy", true}, {"version", "0.0.0-fake"}}));
  On("GET", "/global/config", [this](const Request&) {
    std::lock_guard l(mu_);
    return Reply::Json(global_config_);
  });
  On("PATCH", "/global/config", [this](const Request& r) {
    json body = r.Json();
    std::lock_guard l(mu_);
    // A JSON merge patch: {"a":1,"b":2} patched with {"b":null,"c":3} becomes {"a":1,"c":3}. A
    // patch that is no object would replace the whole configuration, hence the check.
    if (body.is_object()) global_config_.merge_patch(body);
    return Reply::Json(global_config_);
  });
  Answer("POST", "/global/dispose", Reply::Json(true));
  Answer("GET", "/global/event", Reply::EventStream());
  On("GET", "/experimental/session", [this](const Request&) {
    json out = json::array();
    std::lock_guard l(mu_);
    // Iterates by value, so the project member is added to a copy and the stored session keeps its
    // shape.
    for (auto s : sessions_) {
      s["project"] = nullptr;
      out.push_back(std::move(s));
    }
    return Reply::Json(out);
  });
  Answer("POST", "/guide/personal", Reply::Json(true));

  // Configuration of the scoped instance.
  On("GET", "/config",
     [this](const Request&) { return Reply::Json(Config()); });
  On("PATCH", "/config", [this](const Request& r) {
    json body = r.Json();
    std::lock_guard l(mu_);
    // The same merge as for the global configuration, on a separate document: a change to one does
    // not show in the other.
    if (body.is_object()) config_.merge_patch(body);
    return Reply::Json(config_);
  });

  // Catalogues.
  Answer("GET", "/agent",
         Reply::Json(json::array(
             {{{"name", "build"}, {"mode", "primary"}, {"builtIn", true}},
              {{"name", "plan"}, {"mode", "primary"}, {"builtIn", true}}})));
  Answer("POST", "/skill/refresh", Reply::Json(true));
  Answer("GET", "/command", Reply::Json(json::array()));
  Answer("GET", "/lsp", Reply::Json(json::array()));
  Answer("GET", "/project", Reply::Json(json::array()));
  Answer("GET", "/provider",
         Reply::Json({{"all", json::array()},
                      {"default", json::object()},
                      {"connected", json::array()}}));
  Answer("GET", "/provider/auth", Reply::Json(json::object()));
  Answer("POST", "/mcp/reload", Reply::Json(true));
  Answer("GET", "/mcp", Reply::Json(json::object()));

  // Permission and question requests.
  Answer("GET", "/permission", Reply::Json(json::array()));
  Answer("POST", "/permission/{requestID}/reply", Reply::Json(true));
  Answer("GET", "/question", Reply::Json(json::array()));
  Answer("POST", "/question/{requestID}/reply", Reply::Json(true));
  Answer("POST", "/question/{requestID}/reject", Reply::Json(true));

  // CLI registration.
  Answer("POST", "/cli/registration_async", Reply::Json(true));
  Answer("POST", "/cli/close", Reply::Json(true));
  Answer("POST", "/cli/auth_reload", Reply::Json(true));
}

}  // namespace testing_support::rererora
