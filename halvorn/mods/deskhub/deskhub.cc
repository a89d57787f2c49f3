#include "halvorn/mods/deskhub/deskhub.h"

#include <fmt/format.h>

#include "base/task_group.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::mods::deskhub {

namespace dlog = infra::dlog;

std::string Encode(const Message& m) {
  return "{\"type\":" + base::DumpJson(base::Json(m.Type)) +
         ",\"properties\":" +
         (m.Properties ? base::DumpJson(*m.Properties) : std::string("null")) +
         "}";
}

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

Hub::Hub() : task_([this](std::stop_token st) { Run(st); }) {}

Hub::~Hub() {
  task_.request_stop();
  queue_cv_.notify_all();
}

void Hub::Register(std::shared_ptr<Conn> conn) {
  {
    std::unique_lock lock(mu_);
    clients_.insert(conn);
  }
  conn->Run();
  Remove(conn);
}

void Hub::Remove(const std::shared_ptr<Conn>& conn) {
  std::unique_lock lock(mu_);
  // Only whoever still finds it closes its queue, so that happens once.
  if (clients_.erase(conn) > 0) conn->Close();
}

void Hub::BroadcastRaw(std::string encoded) {
  std::unique_lock lock(queue_mu_);
  queue_cv_.wait(lock, task_.get_stop_token(),
                 [&] { return queue_.size() < kQueue; });
  if (task_.get_stop_token().stop_requested()) return;
  queue_.push_back(std::move(encoded));
  queue_cv_.notify_all();
}

size_t Hub::ClientCount() const {
  std::shared_lock lock(mu_);
  return clients_.size();
}

void Hub::Run(std::stop_token st) {
  while (true) {
    std::string msg;
    {
      std::unique_lock lock(queue_mu_);
      if (!queue_cv_.wait(lock, st, [&] { return !queue_.empty(); })) return;
      msg = std::move(queue_.front());
      queue_.pop_front();
      queue_cv_.notify_all();
    }
    std::vector<std::shared_ptr<Conn>> slow;
    {
      std::shared_lock lock(mu_);
      for (const auto& c : clients_) {
        if (!c->TrySend(msg)) slow.push_back(c);
      }
    }
    // A client that cannot keep up is dropped; the others are unaffected.
    for (auto& c : slow) Remove(c);
  }
}

Hub& GlobalHub() {
  static Hub hub;
  return hub;
}

void Broadcast(const base::Context& ctx, const std::string& type,
               std::optional<base::Json> properties) {
  std::string encoded = Encode(Message{type, std::move(properties)});
  dlog::APP(ctx).Infof("deskhub: broadcast message: {}", encoded);
  GlobalHub().BroadcastRaw(std::move(encoded));
}

void BroadcastGlobalError(const base::Context& ctx, const base::Error& err) {
  Broadcast(ctx, "global.error", base::Json{{"message", err.message()}});
}

namespace {

struct ErrDedup {
  std::mutex mu;
  std::string last;
  std::once_flag once;
  std::unique_ptr<base::TaskGroup> reset;
};

ErrDedup& Dedup() {
  static ErrDedup d;
  return d;
}

}  // namespace

void ResetGlobalErrorDedupForTest() {
  std::lock_guard lock(Dedup().mu);
  Dedup().last.clear();
}

void BroadcastGlobalErrorDedup(const base::Context& ctx,
                               const base::Error& err) {
  ErrDedup& d = Dedup();
  std::call_once(d.once, [&] {
    d.reset = std::make_unique<base::TaskGroup>();
    d.reset->Go([&d](const base::Context& c) {
      while (!c.WaitFor(std::chrono::seconds(60))) {
        std::lock_guard lock(d.mu);
        d.last.clear();
      }
    });
  });
  {
    std::lock_guard lock(d.mu);
    if (d.last == err.message()) return;
    d.last = err.message();
  }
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
  base::Json p;
  p["status"] = "failed";
  p["message"] = error_text;
  p["name"] = name;
  p["confidence"] = "";
  p["describe"] = "";
  Broadcast(ctx, "skill.security", std::move(p));
}

}  // namespace halvorn::mods::deskhub
