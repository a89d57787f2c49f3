#include "halvorn/apis/handler/session/event.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "base/utf8.h"
#include "halvorn/apis/handler/session/session.h"
#include "halvorn/apis/webservice/stream.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/rererora/model/model.h"
#include "halvorn/clients/rererora/rererora.h"
#include "halvorn/clients/rererora/service/global_service.h"
#include "halvorn/infra/dlog/detach.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/cli/cli.h"
#include "halvorn/mods/deskhub/deskhub.h"
#include "halvorn/mods/eventpush/eventpush.h"
#include "halvorn/mods/session/source.h"
#include "halvorn/mods/ttft/ttft.h"

namespace halvorn::apis::handler::session {

namespace {

namespace model = clients::rererora::model;
namespace dlog = infra::dlog;

namespace client = clients::rererora::client;

// What a frame comes to: a part of it (the bytes need no copy), or text
// made anew.
struct Mapped {
  std::string_view part;
  std::optional<std::string> made;
  std::string_view bytes() const { return made ? *made : part; }
};

using Mapper = base::Result<Mapped> (*)(const base::Context&, std::string_view);

constexpr auto kKeepAlive = std::chrono::seconds(15);

constexpr std::string_view kSseErrorsToReport[] = {"start_failed", "timeout",
                                                   "manager_disconnected"};

bool reportedSandboxFailure(std::string_view kind) {
  for (auto k : kSseErrorsToReport) {
    if (k == kind) return true;
  }
  return false;
}

// Part types whose "text" is a credential archive.
bool isCredentialPart(const base::Json& j) {
  auto it = j.find("type");
  return it != j.end() && it->is_string() &&
         (*it == "cli-auth-config" || *it == "auth-config");
}

void redact(base::Json& j) {
  if (j.is_object()) {
    if (isCredentialPart(j)) j.erase("text");
    for (auto& [k, v] : j.items()) redact(v);
  } else if (j.is_array()) {
    for (auto& v : j) redact(v);
  }
}

// Whether some member `key` of `v` (an object) answers true to `pred`; all
// are asked, as a duplicate key may be the one a decoder reads.
template <typename Pred>
bool anyMember(model::JsonValue v, std::string_view key, Pred&& pred) {
  if (!v.is_object()) return false;
  bool found = false;
  v.ForEachMember([&](std::string_view k, model::JsonValue m) {
    found = k == key && pred(m);
    return !found;
  });
  return found;
}

bool isTextIn(model::JsonValue v, std::initializer_list<std::string_view> any) {
  if (!v.is_string()) return false;
  std::string text = v.str();
  return std::find(any.begin(), any.end(), text) != any.end();
}

// Whether the unwrapping may act on `event`: only such events are decoded
// into the typed model, every other one passes as it came whatever it holds.
// Errs only towards decoding.
bool mayAct(model::JsonValue event) {
  auto properties = [&](auto&& pred) {
    return anyMember(event, "properties", pred);
  };
  return anyMember(event, "type", [&](model::JsonValue type) {
    if (isTextIn(type, {"session.updated", "session.created",
                        "cli.part.updated", "cli.updated"})) {
      return true;
    }
    if (isTextIn(type, {"message.part.updated"})) {
      return properties([](model::JsonValue p) {
        return anyMember(p, "part", [](model::JsonValue part) {
          return anyMember(part, "type", [](model::JsonValue t) {
            return isTextIn(t, {"cli-auth-config", "sandbox-status"});
          });
        });
      });
    }
    if (isTextIn(type, {"message.part.delta"})) {
      return properties([](model::JsonValue p) {
        return anyMember(p, "isFirstResponseToken", [](model::JsonValue v) {
          return v.kind() == model::JsonKind::kTrue;
        });
      });
    }
    return false;
  });
}

struct Payload {
  std::string_view text;  // points into the frame
  bool may_act = false;
};

// The payload member of the envelope, as raw JSON text.
base::Result<Payload> envelopePayload(std::string_view frame) {
  // The depth cap of the one JSON entry holds for the agent's frames too.
  if (base::JsonTooDeep(frame)) {
    return base::Failf("JSON nested deeper than {} levels",
                       base::kMaxJsonDepth);
  }
  TRY(model::JsonDoc doc, model::JsonDoc::Parse(frame));
  model::JsonValue root = doc.root();
  if (!root.is_object()) {
    return base::Failf("json: cannot unmarshal {} into globalEventEnvelope",
                       root.kind_name());
  }
  Payload out;
  root.ForEachMember([&](std::string_view key, model::JsonValue v) {
    if (key == "payload" && !v.is_null()) {
      out.text = v.raw();
      out.may_act = mayAct(v);
    }
    return true;
  });
  if (out.text.empty()) return base::Fail("global event payload is empty");
  return out;
}

std::string sessionEvent(const std::string& type, std::string tagged) {
  std::string out;
  out.reserve(tagged.size() + type.size() + 40);
  out += "{\"type\":";
  base::AppendJsonQuoted(out, type);
  out += ",\"properties\":{\"info\":";
  out += tagged;
  out += "}}";
  return out;
}

// Credential uploads wait on the cloud, and the relays that find them must
// not: they run one after the other, in the order their frames came, on a
// thread that lasts while there is one to run.
class Uploads {
 public:
  void Add(std::function<void()> upload) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(upload));
    if (running_) return;
    running_ = true;
    auto started = tasks_.Go([this](const base::Context&) { drain(); });
    if (!started) {
      running_ = false;
      dlog::APP(base::Context::Background())
          .Errorf("auth config upload deferred: {}", started.error().message());
    }
  }

 private:
  void drain() {
    while (true) {
      std::function<void()> upload;
      {
        std::lock_guard lock(mu_);
        if (queue_.empty()) {
          running_ = false;
          return;
        }
        upload = std::move(queue_.front());
        queue_.pop_front();
      }
      upload();
    }
  }

  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  base::TaskGroup tasks_;
};

Uploads& uploads() {
  static Uploads u;
  return u;
}

std::optional<std::string> taggedSessionEvent(const std::string& type,
                                              const model::Session& info) {
  auto tagged = mods::session::Encode(mods::session::EnrichSession(info));
  if (!tagged) return std::nullopt;
  return sessionEvent(type, std::move(*tagged));
}

void onCliPart(const base::Context& ctx, const model::CliPartInfo& part) {
  auto log = dlog::APP(ctx);
  if (part.type == "url") {
    mods::deskhub::BroadcastCliURL(ctx, part.text);
    log.Infof("cli.part.updated: broadcast URL to frontend: {}", part.text);
  } else if (part.type == "auth-config") {
    std::string source =
        mods::cli::GetSourceByRequestID(part.request_id).value_or("");
    uploads().Add([ctx = infra::dlog::Detach(ctx), source, text = part.text] {
      auto log = dlog::APP(ctx);
      if (auto st = uploadCliAuthConfigToCloud(ctx, source, text); !st) {
        log.Errorf("cli.part.updated: failed to upload auth config: {}",
                   st.error().message());
      } else {
        log.Info("cli.part.updated: auth config uploaded successfully");
      }
    });
  }
}

void onCliUpdated(const base::Context& ctx, const model::CliInfo& info) {
  auto log = dlog::APP(ctx);
  if (!mods::cli::GetSourceByRequestID(info.request_id)) {
    log.Infof("cli.updated: skip broadcast, requestID={} not found in cache",
              info.request_id);
    return;
  }
  if (info.finish == "stop") {
    mods::deskhub::BroadcastCliSuccess(ctx);
    log.Info("cli.updated: broadcast success to frontend");
    mods::cli::ClearByRequestID(info.request_id);
  } else if (info.finish == "error") {
    mods::deskhub::BroadcastCliFailed(ctx, info.text, info.exit_code);
    log.Infof("cli.updated: broadcast error to frontend: {}", info.text);
    mods::cli::ClearByRequestID(info.request_id);
  }
}

void onCliAuthConfigPart(const base::Context& ctx, const std::string& raw) {
  auto parsed = base::ParseJson(raw);
  if (!parsed || !parsed->is_object()) return;
  const base::Json& j = *parsed;
  auto member = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
  };
  std::string text = member("text");
  std::string source = member("source");
  if (text.empty()) return;
  dlog::APP(ctx).Infof(
      "DEBUG: message.part.updated cli-auth-config parsed, source={}, "
      "textLen={}",
      source, text.size());
  uploads().Add([ctx = infra::dlog::Detach(ctx), source = std::move(source),
                 text = std::move(text)] {
    auto log = dlog::APP(ctx);
    if (auto st = uploadCliAuthConfigToCloud(ctx, source, text); !st) {
      log.Errorf(
          "message.part.updated cli-auth-config: failed to upload auth "
          "config: {}",
          st.error().message());
      mods::deskhub::BroadcastCliFailed(ctx, "upload auth config failed",
                                        std::nullopt);
      return;
    }
    mods::deskhub::BroadcastCliSuccess(ctx);
    log.Info(
        "message.part.updated cli-auth-config: auth config uploaded "
        "successfully");
  });
}

void onSandboxPart(const base::Context& ctx, const model::SandboxPart& part) {
  if (!reportedSandboxFailure(part.failure_type)) return;
  auto data = model::Encode(part);
  auto parsed = data ? base::ParseJson(*data) : base::Result<base::Json>();
  base::Json record = parsed ? std::move(*parsed) : base::Json();
  (void)mods::eventpush::PushEvent(
      ctx, "app.sandbox", "sse_error",
      fmt::format("{} {}", part.failure_type, part.error_detail), record,
      base::Json(), mods::eventpush::LOQWENLogStoreErr());
}

void onDelta(const base::Context& ctx,
             const model::EventMessagePartDelta::Properties& p) {
  if (!p.is_first_response_token || p.request_id.empty()) return;
  int64_t elapsed_ns = mods::ttft::Consume(p.request_id);
  if (elapsed_ns <= 0) return;
  (void)mods::eventpush::PushAnaEvent(
      ctx, "app.task", "prompt_first_response_cost", "",
      base::Json{{"total", static_cast<double>(elapsed_ns) / 1e9}},
      base::Json{{"request_id", p.request_id}});
}

// One relay: the agent's frames, mapped, go out on the interface's stream.
// Its functions run on the agent client's pump thread, never blocking it
// (for a batch with a large event, on a helper instead; see StartSSE): an
// interface that cannot keep up holds the agent's stream back.
class Relay {
 public:
  Relay(std::shared_ptr<webservice::ResponseStream> out,
        const base::Context& ctx, std::string key, Mapper mapper)
      : out_(std::move(out)),
        ctx_(ctx),
        key_(std::move(key)),
        mapper_(mapper),
        evlog_(dlog::AgtEvent(ctx_)),
        debug_(evlog_, dlog::Level::kDebug) {}

  const std::shared_ptr<client::StreamCall>& call() const { return call_; }
  webservice::ResponseStream& out() { return *out_; }

  // The agent's stream has ended, or failed (its reason logged).
  void Ended(const base::Status& st) {
    if (!st) {
      dlog::APP(ctx_).Warnf("{}: agent event stream ended: {}", key_,
                            st.error().message());
    }
    out_->Close();
  }

  // The frames of one read of the agent's stream, in one write (a large
  // one in a write of its own); false once the interface's stream has
  // ended. An event still being gathered counts in the server's bound as
  // its bytes come, so that relays gathering large events for clients that
  // do not read hold no more than the bound between them: one that does not
  // fit ends its relay.
  bool Pass(std::vector<client::SSEData>& frames, size_t gathering) {
    if (!out_->Reserve(gathering)) return false;
    if (frames.empty()) return true;
    batch_.clear();
    for (client::SSEData& frame : frames) {
      if (frame.size() >= kOwnWrite) {
        if (!passLarge(std::move(frame))) return false;
      } else {
        append(std::move(frame).Take());
      }
    }
    return send(std::move(batch_));
  }

 private:
  // Frames at least this large go out in a write of their own, made in
  // place from the frame's own text: never copied into a batch.
  static constexpr size_t kOwnWrite = 64 * 1024;

  // Appends one upstream frame, mapped, as a "data:" frame.
  void append(std::string frame) {
    Mapped mapped{frame, std::nullopt};
    if (mapper_ != nullptr) {
      auto m = mapper_(ctx_, frame);
      if (!m) return;
      mapped = std::move(*m);
    }
    log(mapped.bytes());
    batch_ += "data: ";
    batch_ += mapped.bytes();
    batch_ += "\n\n";
  }

  // A large frame, after what was gathered before it: its text is held
  // once, in the one string that becomes the "data:" frame.
  bool passLarge(client::SSEData frame) {
    if (!send(std::move(batch_))) return false;
    batch_.clear();
    constexpr std::string_view kPrefix = "data: ", kSuffix = "\n\n";
    std::string out = std::move(frame).Take(kPrefix, kSuffix);
    if (mapper_ != nullptr) {
      const std::string_view text = std::string_view(out).substr(
          kPrefix.size(), out.size() - kPrefix.size() - kSuffix.size());
      auto m = mapper_(ctx_, text);
      if (!m) return true;
      if (m->made) {
        out = std::string(kPrefix) + *m->made + std::string(kSuffix);
      } else {
        // The part moves to the front of the string it is in.
        const size_t at = static_cast<size_t>(m->part.data() - out.data());
        const size_t size = m->part.size();
        if (at != kPrefix.size())
          std::memmove(out.data() + kPrefix.size(), out.data() + at, size);
        out.resize(kPrefix.size() + size);
        out += kSuffix;
      }
    }
    log(std::string_view(out).substr(
        kPrefix.size(), out.size() - kPrefix.size() - kSuffix.size()));
    return send(std::move(out));
  }

  void log(std::string_view bytes) {
    std::string redacted;
    if (bytes.find("auth-config") != std::string_view::npos) {
      redacted = RedactCredentials(bytes);
      bytes = redacted;
    }
    // A large frame's line is written from the frame itself (on a helper
    // thread: see StartSSE), never copied.
    if (bytes.size() >= client::kSSELargeEvent) {
      debug_.WriteJoined({key_, ": ", bytes});
      return;
    }
    std::string& line = debug_.Begin();
    line += key_;
    line += ": ";
    line += bytes;
    debug_.End();
  }

  // Writes what was gathered; holds the agent back when the interface is
  // behind.
  bool send(std::string bytes) {
    debug_.Write();
    if (bytes.empty()) return true;
    if (!out_->Send(std::move(bytes))) return false;
    if (out_->Behind()) {
      call_->Pause();
      out_->WhenCaughtUp([call = call_] { call->Resume(); });
    }
    return true;
  }

  const std::shared_ptr<webservice::ResponseStream> out_;
  const base::Context ctx_;
  const std::string key_;
  const Mapper mapper_;
  const std::shared_ptr<client::StreamCall> call_ =
      std::make_shared<client::StreamCall>();
  const dlog::Logger evlog_;
  // The debug line of every frame, gathered with its batch.
  dlog::LineBatch debug_;
  std::string batch_;
};

// The relay shared by both routes. The event loop writes the interface's
// stream and the agent client's pump reads the agent's: no thread waits for
// either meanwhile. The interface leaving ends the request's context, and
// with it the agent's stream at once.
APIResult streamSSEWithMapper(RequestContext& c, std::string_view log_key,
                              Mapper mapper) {
  auto& w = c.Writer();
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // Whatever ends the relay, nothing but frames reaches the interface.
  c.Abort();
  // A comment line, which clients skip, after a quiet spell: an interface
  // that has gone away is noticed there at the latest.
  auto opened = webservice::OpenStream(
      c, {.keep_alive = kKeepAlive, .keep_alive_text = ": keep-alive\n\n"});
  if (!opened) return {};
  std::shared_ptr<webservice::ResponseStream> out = std::move(*opened);

  client::Query query;
  for (const char* key : {"directory", "workspace"}) {
    std::string v = base::TrimmedSpace(c.Query(key));
    if (!v.empty()) query[key] = {std::move(v)};
  }
  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr) {
    out->Close();
    return base::Fail("rererora client not initialized");
  }
  std::string key(base::TrimSpace(log_key));
  if (key.empty()) key = "event";

  auto relay = std::make_shared<Relay>(out, c.Ctx(), std::move(key), mapper);
  auto started = agent->Event.Client->StartSSE(
      c.Ctx(), clients::rererora::service::kGlobalEventPath, query,
      relay->call(),
      [relay](std::vector<client::SSEData>& frames, size_t gathering) {
        return relay->Pass(frames, gathering);
      },
      // The agent's stream ended (or failed): so does the interface's.
      [relay](base::Status st) { relay->Ended(st); });
  if (!started) {
    out->Close();
    return base::Fail(std::move(started).error());
  }
  return {};
}

}  // namespace

std::string RedactCredentials(std::string_view frame) {
  if (frame.find("auth-config") == std::string_view::npos) {
    return std::string(frame);
  }
  auto j = base::ParseJson(frame);
  if (!j) return "<frame with credentials left out>";
  redact(*j);
  return base::DumpJson(*j);
}

base::Status uploadCliAuthConfigToCloud(const base::Context& ctx,
                                        std::string app_name,
                                        const std::string& text) {
  if (app_name.empty()) app_name = "unknown";
  auto log = dlog::APP(ctx);
  log.Infof("uploading CLI auth config to cloud, appName: {}, data length: {}",
            app_name, text.size());
  auto stored = clients::cloudconsole::UploadCLIAuth(
      infra::dlog::Detach(ctx),
      {.AppName = app_name, .FileName = "auth.tar.gz", .FileContent = text});
  if (!stored) {
    return base::Fail(
        base::Wrap(std::move(stored).error(), "upload cli auth config failed"));
  }
  log.Infof("CLI auth config uploaded successfully, appName: {}", app_name);
  return {};
}

namespace {

// The unwrapping, sending a part of the frame wherever it can.
base::Result<Mapped> unwrap(const base::Context& ctx, std::string_view frame) {
  auto unwrapped = envelopePayload(frame);
  if (!unwrapped) {
    // The frame is dropped and the relay goes on; the agent sending what
    // cannot be read is reported. The text names the fault, never the
    // frame's content.
    (void)mods::eventpush::PushErrEvent(ctx, "app.event", "unwrap_failed",
                                        unwrapped.error().message());
    return base::Fail(std::move(unwrapped).error());
  }
  const Payload& envelope = *unwrapped;
  std::string_view payload = envelope.text;
  const Mapped unchanged{payload, std::nullopt};
  if (!envelope.may_act) return unchanged;
  auto ev = model::Decode<model::Event>(payload);
  if (!ev) return unchanged;

  if (const auto* e = ev->get<model::EventSessionUpdated>()) {
    if (!e->properties.info.id.empty()) {
      if (auto out = taggedSessionEvent(ev->type, e->properties.info)) {
        return Mapped{{}, std::move(*out)};
      }
      return unchanged;
    }
  }
  if (const auto* e = ev->get<model::EventSessionCreated>()) {
    if (!e->properties.info.id.empty()) {
      if (auto out = taggedSessionEvent(ev->type, e->properties.info)) {
        return Mapped{{}, std::move(*out)};
      }
      return unchanged;
    }
  }
  if (const auto* e = ev->get<model::EventCliPartUpdated>()) {
    onCliPart(ctx, e->properties.part);
  }
  if (const auto* e = ev->get<model::EventCliUpdated>()) {
    onCliUpdated(ctx, e->properties.info);
  }
  if (const auto* e = ev->get<model::EventMessagePartUpdated>()) {
    const model::Part& part = e->properties.part;
    if (part.type == "cli-auth-config" && !part.raw.empty()) {
      onCliAuthConfigPart(ctx, part.raw);
    }
    if (const auto* sb = part.get<model::SandboxPart>())
      onSandboxPart(ctx, *sb);
  }
  if (const auto* e = ev->get<model::EventMessagePartDelta>()) {
    onDelta(ctx, e->properties);
  }
  return unchanged;
}

}  // namespace

base::Result<std::string> unwrapGlobalEventPayload(const base::Context& ctx,
                                                   std::string_view frame) {
  TRY(Mapped m, unwrap(ctx, frame));
  if (m.made) return std::move(*m.made);
  return std::string(m.part);
}

APIResult SubscribeEvent(RequestContext& c) {
  return streamSSEWithMapper(c, "event", unwrap);
}

APIResult SubscribeGlobalEvent(RequestContext& c) {
  return streamSSEWithMapper(c, "global event", nullptr);
}

}  // namespace halvorn::apis::handler::session
