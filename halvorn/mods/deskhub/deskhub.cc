/*
 * Turns events into JSON messages and pushes them to the registered connections. The Broadcast
 * helpers build the properties; Broadcast encodes, logs and passes the text to the global hub,
 * whose own task takes messages from a bounded queue in order and hands them to a snapshot of the
 * clients. When that task could not be started, the broadcasting thread delivers by itself.
 */
#include "halvorn/mods/deskhub/deskhub.h"

#include <fmt/format.h>

#include "base/thread.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::mods::deskhub {

namespace dlog = infra::dlog;

// Assembled by hand so that type comes before properties. Without properties the result is, for
// example, {"type":"user.quota.exhausted","properties":null}.
std::string Encode(const Message& m) {
  return "{\"type\":" + base::DumpJson(base::Json(m.Type)) +
         ",\"properties\":" +
         (m.Properties ? base::DumpJson(*m.Properties) : std::string("null")) +
         "}";
}

// A missing or null field keeps its default, so {} gives an empty Type and no Properties; a field
// of the wrong type is an error.
base::Result<Message> ParseMessage(std::string_view body) {
  TRY(auto j, base::ParseJson(body));
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into Message");
  Message m;
  if (auto it = j.find("type"); it != j.end() && !it->is_null()) {
    if (!it->is_string())
      return base::Fail("json: cannot unmarshal type into Message.type");
    m.Type = it->get<std::string>();
  }
  if (auto it = j.find("properties"); it != j.end() && !it->is_null()) {
    if (!it->is_object())
      return base::Fail(
          "json: cannot unmarshal properties into Message.properties");
    m.Properties = *it;
  }
  return m;
}

Hub::Hub() {
  auto task = base::StartThread([this] { Run(stop_.get_token()); });
  if (task) {
    task_ = std::move(*task);
    return;
  }
  dlog::APP(base::Context::Background())
      .Warnf(
          "deskhub: no task of its own ({}); messages go out as they are "
          "broadcast",
          task.error().message());
}

// task_ is the last member and so is destroyed first, which joins the thread while the queue and
// its mutex still exist.
Hub::~Hub() {
  stop_.request_stop();
  queue_cv_.notify_all();
}

void Hub::Register(std::shared_ptr<Conn> conn) {
  // Added before OnEnd, which runs its callback at once for a connection that has already ended;
  // the other order would leave that one in the list. The weak pointer keeps the callback from
  // holding its own connection alive.
  clients_.Add(conn);
  conn->OnEnd([this, weak = std::weak_ptr<Conn>(conn)] {
    if (auto c = weak.lock()) Remove(c);
  });
}

bool Hub::Remove(const std::shared_ptr<Conn>& conn) {
  // Only whoever still finds it closes its queue, so that happens once.
  if (!clients_.RemoveIf([&](const auto& c) { return c == conn; }))
    return false;
  conn->Close();
  return true;
}

void Hub::BroadcastRaw(std::string text) {
  base::SharedBytes encoded(std::move(text));
  if (!task_.joinable()) {
    Deliver(encoded);
    return;
  }
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, stop_.get_token(),
                 [&] { return queue_.size() < kQueue; });
  // A stop also ends the wait above, with or without room, so it is checked before queueing.
  if (stop_.stop_requested()) return;
  queue_.push_back(std::move(encoded));
  // Wakes all, because the task and broadcasters waiting for room share this condition variable
  // and a single wake-up could reach the wrong one.
  queue_cv_.notify_all();
}

size_t Hub::ClientCount() const { return clients_.size(); }

void Hub::Run(std::stop_token st) {
  while (true) {
    base::SharedBytes msg;
    {
      std::unique_lock lock(queue_mu_);
      // After a stop this still returns true while messages remain, so the queue is drained before
      // the task ends.
      if (!queue_cv_.wait(lock, st, [&] { return !queue_.empty(); })) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
      queue_cv_.notify_all();
    }
    // Runs outside the lock, so broadcasters can queue more while clients are served.
    Deliver(msg);
  }
}

void Hub::Deliver(const base::SharedBytes& msg) {
  // A client that cannot keep up (its queue full, or no room for it in
  // the server's bound) is dropped; the others are unaffected.
  const auto clients = clients_.Snapshot();
  for (const auto& c : *clients) {
    // Remove is true for one caller alone, so a client that its end callback has already removed
    // is not logged as dropped.
    if (!c->TrySend(msg) && Remove(c)) {
      dlog::APP(base::Context::Background())
          .Infof(
              "deskhub: client {} dropped: it could not take a message of "
              "{} bytes ({} messages wait for each client at most)",
              c->Peer(), msg.size(), kQueue);
    }
  }
}

Hub& GlobalHub() {
  static Hub hub;
  return hub;
}

void Broadcast(const base::Context& ctx, const std::string& type,
               std::optional<base::Json> properties) {
  std::string encoded = Encode(Message{type, std::move(properties)});
  // Logged before the move below gives the text away.
  dlog::APP(ctx).Infof("deskhub: broadcast message: {}", encoded);
  GlobalHub().BroadcastRaw(std::move(encoded));
}

void BroadcastGlobalError(const base::Context& ctx, const base::Error& err) {
  Broadcast(ctx, "global.error", base::Json{{"message", err.message()}});
}

namespace {

// Holds just the latest text: A, A, B, A within one period goes out as A, B, A.
struct ErrDedup {
  std::mutex mu;
  std::string last;
  // Start of the current 60-second period; the first call starts the clock.
  std::optional<std::chrono::steady_clock::time_point> period;
};

constexpr auto kDedupPeriod = std::chrono::seconds(60);

ErrDedup& Dedup() {
  static ErrDedup d;
  return d;
}

}  // namespace

void ResetGlobalErrorDedupForTest() {
  std::lock_guard lock(Dedup().mu);
  // The running period is kept; only the text is forgotten.
  Dedup().last.clear();
}

void BroadcastGlobalErrorDedup(const base::Context& ctx,
                               const base::Error& err) {
  ErrDedup& d = Dedup();
  {
    std::lock_guard lock(d.mu);
    const auto now = std::chrono::steady_clock::now();
    // The period moves on by whole minutes, not to the present: begun at 0 s, a call at 150 s
    // moves it to 120 s, so the next reset is due at 180 s.
    if (!d.period) {
      d.period = now;
    } else if (now - *d.period >= kDedupPeriod) {
      *d.period += (now - *d.period) / kDedupPeriod * kDedupPeriod;
      d.last.clear();
    }
    if (d.last == err.message()) return;
    d.last = err.message();
  }
  // Sent after the lock is released, since broadcasting can wait for room in the queue. The text
  // is already recorded, so a concurrent repeat is dropped.
  BroadcastGlobalError(ctx, err);
}

void BroadcastCliFailed(const base::Context& ctx, const std::string& message,
                        std::optional<int64_t> code) {
  base::Json p{{"message", message}};
  if (code) p["code"] = *code;
  Broadcast(ctx, "user.cli.failed", std::move(p));
}

void BroadcastCliSuccess(const base::Context& ctx) {
  Broadcast(ctx, "user.cli.success", base::Json{{"message", "success"}});
}

void BroadcastCliURL(const base::Context& ctx, const std::string& url) {
  Broadcast(ctx, "user.cli.url", base::Json{{"url", url}});
}

void BroadcastUserQuotaExhausted(const base::Context& ctx) {
  Broadcast(ctx, "user.quota.exhausted", std::nullopt);
}

// Any confidence other than these three sends nothing. Both outcomes carry the status "done", so a
// receiver tells them apart by confidence or message.
void BroadcastSkillSecuritySuccess(const base::Context& ctx,
                                   const std::string& name,
                                   const std::string& confidence,
                                   const std::string& describe) {
  std::string message;
  if (confidence == "safe") {
    message = fmt::format("技能 {} 通过安全检测", name);
  } else if (confidence == "caution" || confidence == "dangerous") {
    message = fmt::format("技能 {} 未通过安全检测，已自动禁用", name);
  } else {
    return;
  }
  base::Json p;
  p["status"] = "done";
  p["message"] = message;
  p["name"] = name;
  p["confidence"] = confidence;
  p["describe"] = describe;
  Broadcast(ctx, "skill.security", std::move(p));
}

void BroadcastSkillSecurityFailed(const base::Context& ctx,
                                  const std::string& name,
                                  const std::string& error_text) {
  // Carries the same five keys as the finished check, the last two blank, so receivers can read
  // both alike.
  base::Json p;
  p["status"] = "failed";
  p["message"] = error_text;
  p["name"] = name;
  p["confidence"] = "";
  p["describe"] = "";
  Broadcast(ctx, "skill.security", std::move(p));
}

}  // namespace halvorn::mods::deskhub
