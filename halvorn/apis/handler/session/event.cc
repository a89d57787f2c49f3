#include "halvorn/apis/handler/session/event.h"

#include <fmt/format.h>

#include <string_view>

#include "base/json/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "halvorn/apis/handler/session/session.h"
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

using Mapper = base::Result<std::string> (*)(const base::Context&,
                                             std::string_view);

constexpr auto kKeepAlive = std::chrono::seconds(15);
// At most this much of already-waiting frames goes out in one write.
constexpr size_t kCoalesceBytes = 64 * 1024;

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

// The payload member of the envelope, as raw JSON text.
base::Result<std::string_view> envelopePayload(std::string_view frame) {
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
  std::string_view payload;
  root.ForEachMember([&](std::string_view key, model::JsonValue v) {
    if (key == "payload" && !v.is_null()) payload = v.raw();
    return true;
  });
  if (payload.empty()) return base::Fail("global event payload is empty");
  // The text outlives the document: `payload` points into `frame`.
  return payload;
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
    if (auto st = uploadCliAuthConfigToCloud(ctx, source, part.text); !st) {
      log.Errorf("cli.part.updated: failed to upload auth config: {}",
                 st.error().message());
    } else {
      log.Info("cli.part.updated: auth config uploaded successfully");
    }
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
  auto log = dlog::APP(ctx);
  log.Infof(
      "DEBUG: message.part.updated cli-auth-config parsed, source={}, "
      "textLen={}",
      source, text.size());
  if (auto st = uploadCliAuthConfigToCloud(ctx, source, text); !st) {
    log.Errorf(
        "message.part.updated cli-auth-config: failed to upload auth config: "
        "{}",
        st.error().message());
    mods::deskhub::BroadcastCliFailed(ctx, "upload auth config failed",
                                      std::nullopt);
    return;
  }
  mods::deskhub::BroadcastCliSuccess(ctx);
  log.Info(
      "message.part.updated cli-auth-config: auth config uploaded "
      "successfully");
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

// The relay loop shared by both routes.
APIResult streamSSEWithMapper(RequestContext& c, std::string_view log_key,
                              Mapper mapper) {
  auto& w = c.Writer();
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
  // Whatever ends the relay, nothing but frames reaches the interface.
  struct AbortOnExit {
    RequestContext& c;
    ~AbortOnExit() { c.Abort(); }
  } abort_on_exit{c};
  // An interface that leaves ends the relay at once, not at the next write.
  w.EndOnClientEOF();
  if (!w.Flush()) return {};

  clients::rererora::client::Query query;
  for (const char* key : {"directory", "workspace"}) {
    std::string_view v = base::TrimSpace(c.Query(key));
    if (!v.empty()) query[key] = {std::string(v)};
  }
  const auto* agent = clients::rererora::RereroraClient();
  if (agent == nullptr) return base::Fail("rererora client not initialized");
  std::string key(base::TrimSpace(log_key));
  if (key.empty()) key = "event";

  const base::Context& ctx = c.Ctx();
  // Destroyed on every way out: the upstream request ends with the relay.
  clients::rererora::client::SSEStream upstream =
      agent->Event.Client->StreamSSE(
          ctx, clients::rererora::service::kGlobalEventPath, query);
  auto evlog = dlog::AgtEvent(ctx);
  // Appends one upstream frame, mapped, as a "data:" frame.
  auto append = [&](std::string& out, std::string frame) {
    std::string bytes;
    if (mapper != nullptr) {
      auto mapped = mapper(ctx, frame);
      if (!mapped) return;
      bytes = std::move(*mapped);
    } else {
      bytes = std::move(frame);
    }
    if (bytes.find("auth-config") == std::string::npos) {
      evlog.Debugf("{}: {}", key, bytes);
    } else {
      evlog.Debugf("{}: {}", key, RedactCredentials(bytes));
    }
    out += "data: ";
    out += bytes;
    out += "\n\n";
  };
  std::string out;
  for (;;) {
    auto frame = upstream.Events().RecvFor(ctx, kKeepAlive);
    if (!frame) {
      if (ctx.Done() || upstream.Events().closed()) break;
      // A comment line, which clients skip: an interface that has gone away
      // is noticed here at the latest, and the upstream read ends with it.
      if (!w.Write(": keep-alive\n\n") || !w.Flush()) break;
      continue;
    }
    out.clear();
    append(out, std::move(*frame));
    // Frames that are already waiting share this write and flush; nothing
    // waits for more, so no event is held back.
    while (out.size() < kCoalesceBytes) {
      auto more = upstream.Events().TryRecv();
      if (!more) break;
      append(out, std::move(*more));
    }
    if (out.empty()) continue;
    if (!w.Write(out) || !w.Flush()) break;
  }
  if (auto err = upstream.Errors().TryRecv()) return base::Fail(*err);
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

base::Result<std::string> unwrapGlobalEventPayload(const base::Context& ctx,
                                                   std::string_view frame) {
  TRY(std::string_view payload, envelopePayload(frame));
  auto ev = model::Decode<model::Event>(payload);
  if (!ev) return std::string(payload);

  if (const auto* e = ev->get<model::EventSessionUpdated>()) {
    if (!e->properties.info.id.empty()) {
      if (auto out = taggedSessionEvent(ev->type, e->properties.info)) {
        return std::move(*out);
      }
      return std::string(payload);
    }
  }
  if (const auto* e = ev->get<model::EventSessionCreated>()) {
    if (!e->properties.info.id.empty()) {
      if (auto out = taggedSessionEvent(ev->type, e->properties.info)) {
        return std::move(*out);
      }
      return std::string(payload);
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
  return std::string(payload);
}

APIResult SubscribeEvent(RequestContext& c) {
  return streamSSEWithMapper(c, "event", unwrapGlobalEventPayload);
}

APIResult SubscribeGlobalEvent(RequestContext& c) {
  return streamSSEWithMapper(c, "global event", nullptr);
}

}  // namespace halvorn::apis::handler::session
