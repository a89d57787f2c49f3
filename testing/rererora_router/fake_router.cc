/*
 * Serves an in-memory channel router over HTTP. The constructor registers the routes; identity
 * requests for the five channels share one set of handlers, with the channel fixed per route,
 * while bindings and sends are answered by lambdas. Stored bindings decide whom a send without a
 * named peer reaches, and those peers are then appended to the list of sent messages. Handlers run
 * on server threads while a test calls the accessors, so both sides take mu_ before touching the
 * shared JSON state, and the accessors return copies.
 */
#include "testing/rererora_router/fake_router.h"

namespace testing_support::rererora_router {

using nlohmann::json;

namespace {

constexpr const char* kChannels[] = {"telegram", "feishu", "weixin", "quillan",
                                     "dingtalk"};
// The channels whose upsert and delete results are nested under their name;
// the others put the result's members beside "ok".
bool Nested(std::string_view channel) {
  return channel == "telegram" || channel == "feishu" || channel == "weixin";
}

// The members a channel's upsert cannot do without.
std::vector<const char*> Required(std::string_view channel) {
  if (channel == "feishu") return {"appId", "appSecret"};
  if (channel == "quillan") return {"appKey", "appSecret", "agentId"};
  if (channel == "dingtalk") return {"clientId", "clientSecret"};
  // Telegram and weixin end up here, as would a channel added to kChannels without its own case.
  return {"token"};
}

// A member that is missing or not a string reads as "", so {"token": 5} is refused just like a
// body without a token.
std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  // For a string of blanks find_first_not_of gives npos, which erases everything; the next line
  // then computes npos + 1 = 0 and erases from the start of an empty string, which is valid.
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// For telegram this gives {"ok": true, "telegram": {...}}, for dingtalk {"id": ..., "ok": true}.
// The result has to be a JSON object, since the flat form adds a member to it.
Reply Wrap(std::string_view channel, json result) {
  if (Nested(channel)) return Reply::Json({{"ok", true}, {channel, result}});
  result["ok"] = true;
  return Reply::Json(result);
}

Reply Invalid(std::string message) {
  return Reply::BadRequest({{"ok", false}, {"error", message}});
}

}  // namespace

// Its handlers read its members: none may run once they go.
FakeRouter::~FakeRouter() { StopServing(); }

FakeRouter::FakeRouter() {
  for (const char* ch : kChannels) {
    // The handlers outlive this loop, so they capture their own copy of the name.
    const std::string channel = ch;
    const std::string path = "/identities/" + channel;
    On("GET", path, [this, channel](const Request&) { return List(channel); });
    On("POST", path,
       [this, channel](const Request& r) { return Upsert(channel, r); });
    On("DELETE", path + "/{id}",
       [this, channel](const Request& r) { return Remove(channel, r); });
  }

  On("GET", "/bindings", [this](const Request& r) {
    // An absent parameter reads as "", which switches its filter off; with both absent every
    // binding is listed.
    const std::string channel = r.Query("channel");
    const std::string identity = r.Query("identityId");
    json items = json::array();
    std::lock_guard l(mu_);
    for (const auto& b : bindings_) {
      // Indexing a const JSON object requires the key to exist. Both places that add bindings
      // write all five members, and a new one must do the same.
      if (!channel.empty() && b["channel"] != channel) continue;
      if (!identity.empty() && b["identityId"] != identity) continue;
      items.push_back(b);
    }
    return Reply::Json({{"ok", true}, {"items", items}});
  });

  On("POST", "/bindings", [this](const Request& r) {
    json body = r.Json();
    if (!body.is_object()) return Invalid("invalid JSON body");
    const std::string channel = Trim(Str(body, "channel"));
    const std::string identity = Trim(Str(body, "identityId"));
    const std::string peer = Trim(Str(body, "peerId"));
    const std::string directory = Trim(Str(body, "directory"));
    if (channel.empty()) return Invalid("channel is required");
    if (peer.empty()) return Invalid("peerId is required");
    std::lock_guard l(mu_);
    // Channel, identity and peer together are the key; the identity may be empty and is compared
    // as such. The loop has to stop after erase, which invalidates the iterator.
    for (auto it = bindings_.begin(); it != bindings_.end(); ++it) {
      if ((*it)["channel"] == channel && (*it)["identityId"] == identity &&
          (*it)["peerId"] == peer) {
        bindings_.erase(it);
        break;
      }
    }
    // An empty directory means "clear": the old binding is gone and none replaces it. Clearing a
    // binding that never existed still answers ok.
    if (!directory.empty()) {
      // The counter stands in for the time, so updatedAt rises by one per binding written,
      // starting at 1700000000001, and does not depend on the real clock.
      bindings_.push_back({{"channel", channel},
                           {"identityId", identity},
                           {"peerId", peer},
                           {"directory", directory},
                           {"updatedAt", ++clock_}});
    }
    return Reply::Json({{"ok", true}});
  });

  // Send: to the peer named, else to every peer bound on the channel (for
  // the identity and directory, when given); autoBind binds a named peer to
  // the directory first.
  On("POST", "/send", [this](const Request& r) {
    json body = r.Json();
    if (!body.is_object()) {
      // Errors of this endpoint carry their text in "reason", not in "error" as Invalid writes it.
      return Reply::Json({{"ok", false}, {"reason", "invalid JSON body"}}, 400);
    }
    const std::string channel = Trim(Str(body, "channel"));
    const std::string identity = Trim(Str(body, "identityId"));
    const std::string peer = Trim(Str(body, "peerId"));
    const std::string directory = Trim(Str(body, "directory"));
    if (channel.empty()) {
      return Reply::Json({{"ok", false}, {"reason", "channel is required"}},
                         400);
    }
    std::lock_guard l(mu_);
    if (!peer.empty() && !directory.empty() && body.value("autoBind", false)) {
      bindings_.push_back({{"channel", channel},
                           {"identityId", identity},
                           {"peerId", peer},
                           {"directory", directory},
                           {"updatedAt", ++clock_}});
    }
    json targets = json::array();
    // A named peer is reached whether or not it is bound; the stored bindings are not consulted.
    if (!peer.empty()) {
      targets.push_back({{"identityId", identity}, {"peerId", peer}});
    } else {
      for (const auto& b : bindings_) {
        if (b["channel"] != channel) continue;
        if (!identity.empty() && b["identityId"] != identity) continue;
        if (!directory.empty() && b["directory"] != directory) continue;
        // The identity comes from the binding, not from the request. With t1/p1 and t2/p2 bound on
        // telegram, a send naming neither identity nor directory records one message under t1 and
        // one under t2.
        targets.push_back(
            {{"identityId", b["identityId"]}, {"peerId", b["peerId"]}});
      }
    }
    // No delivery can fail here, so "attempted" and "sent" are the same number. Finding no target
    // is still status 200, with ok false and a reason.
    json reply = {{"ok", !targets.empty()}, {"channel", channel},
                  {"identityId", identity}, {"directory", directory},
                  {"peerId", peer},         {"attempted", targets.size()},
                  {"sent", targets.size()}};
    if (targets.empty()) reply["reason"] = "no bound peer";
    for (const auto& t : targets) {
      sent_.push_back({{"channel", channel},
                       {"identityId", t["identityId"]},
                       {"peerId", t["peerId"]},
                       {"text", Str(body, "text")}});
    }
    return Reply::Json(reply);
  });

  // Feishu app registration: started, then polled until the user confirms.
  Answer("POST", "/identities/feishu/register",
         Reply::Json({{"ok", true},
                      {"deviceCode", "fake-device-code"},
                      {"verificationUrl", "https://feishu.invalid/verify"},
                      {"expiresIn", 600},
                      {"interval", 5}}));
  // The answer is fixed, so polling stays pending until a test replaces this route.
  Answer("POST", "/identities/feishu/register/poll",
         Reply::Json({{"ok", true}, {"status", "pending"}}));
}

Reply FakeRouter::List(const std::string& channel) const {
  json items = json::array();
  std::lock_guard l(mu_);
  // Looking up with find leaves the store unchanged; a channel without identities gives an empty
  // list.
  if (auto it = identities_.find(channel); it != identities_.end()) {
    // JSON objects iterate in key order, so items come sorted by id, not by time of creation.
    for (const auto& id : *it) {
      // Just these chosen members go out; tokens, secrets and the pairing hash stay in the store
      // and can be read through Identity.
      json item = {{"id", id["id"]},
                   {"enabled", id.value("enabled", true)},
                   {"running", id.value("running", false)}};
      if (channel == "weixin") {
        if (!Str(id, "botId").empty()) item["botId"] = id["botId"];
      } else {
        if (!Str(id, "access").empty()) item["access"] = id["access"];
        item["pairingRequired"] = !Str(id, "pairingCodeHash").empty();
      }
      items.push_back(std::move(item));
    }
  }
  return Reply::Json({{"ok", true}, {"items", items}});
}

Reply FakeRouter::Upsert(const std::string& channel, const Request& r) {
  json body = r.Json();
  if (!body.is_object()) return Invalid("invalid JSON body");
  for (const char* key : Required(channel)) {
    // The first missing member in the order of Required names the error: a quillan body with just
    // appKey gets "appSecret is required", not agentId.
    if (Trim(Str(body, key)).empty())
      return Invalid(std::string(key) + " is required");
  }
  std::lock_guard l(mu_);
  std::string id = Trim(Str(body, "id"));
  // The counter is shared by all channels: a first telegram identity becomes telegram_1 and a
  // weixin one after it weixin_2.
  if (id.empty()) id = channel + "_" + std::to_string(++next_id_);
  // Writes the trimmed or generated id back, so the stored body agrees with the key it is stored
  // under.
  body["id"] = id;
  // For a new id this creates a null slot, hence the is_object test below: value() throws on null.
  json& slot = identities_[channel][id];
  const bool running = slot.is_object() && slot.value("running", false);
  // Anything but a real boolean counts as enabled, including the string "false".
  const bool enabled = body.contains("enabled") && body["enabled"].is_boolean()
                           ? body["enabled"].get<bool>()
                           : true;
  body["enabled"] = enabled;
  // Overrides whatever the client sent: the running state survives a repeated upsert and changes
  // through SetRunning alone.
  body["running"] = running;
  // Replaces the stored body whole; members left out of this upsert are lost, not merged.
  slot = body;
  json result = {{"id", id}, {"enabled", enabled}};
  if (channel != "weixin") {
    if (!Str(body, "access").empty()) result["access"] = body["access"];
    result["pairingRequired"] = !Str(body, "pairingCodeHash").empty();
  }
  result["applied"] = true;
  result["starting"] = enabled;
  return Wrap(channel, std::move(result));
}

Reply FakeRouter::Remove(const std::string& channel, const Request& r) {
  const std::string id = r.Param("id");
  std::lock_guard l(mu_);
  bool deleted = false;
  // erase returns how many keys it removed, so an unknown id and an unknown channel both end in
  // the 404 below.
  if (auto it = identities_.find(channel); it != identities_.end())
    deleted = it->erase(id) > 0;
  if (!deleted) {
    return Reply::NotFound("identity not found: " + id);
  }
  return Wrap(channel, {{"id", id}, {"deleted", true}, {"applied", true}});
}

json FakeRouter::Identity(std::string_view channel, std::string_view id) const {
  std::lock_guard l(mu_);
  auto ch = identities_.find(std::string(channel));
  if (ch == identities_.end()) return nullptr;
  auto it = ch->find(std::string(id));
  return it == ch->end() ? json(nullptr) : *it;
}

size_t FakeRouter::IdentityCount(std::string_view channel) const {
  std::lock_guard l(mu_);
  auto ch = identities_.find(std::string(channel));
  return ch == identities_.end() ? 0 : ch->size();
}

void FakeRouter::SetRunning(std::string_view channel, std::string_view id,
                            bool running) {
  std::lock_guard l(mu_);
  auto ch = identities_.find(std::string(channel));
  // Unknown identities are ignored rather than created, because List expects each stored body to
  // have an id.
  if (ch == identities_.end()) return;
  auto it = ch->find(std::string(id));
  if (it != ch->end()) (*it)["running"] = running;
}

json FakeRouter::Sent() const {
  std::lock_guard l(mu_);
  // The copy is made before the lock is released, so the caller holds a snapshot that later sends
  // do not change.
  return sent_;
}

json FakeRouter::Bindings() const {
  std::lock_guard l(mu_);
  return bindings_;
}

}  // namespace testing_support::rererora_router
