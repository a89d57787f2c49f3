#include "halvorn/scheduler/delivery.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "base/curl/url.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/mods/workspace.h"
#include "halvorn/scheduler/json_read.h"

namespace halvorn::scheduler {
namespace {

namespace http = clients::rererora::client;

// The router answers with small JSON objects; a larger answer is refused
// rather than held in memory.
constexpr size_t kMaxRouterAnswer = size_t{1} << 20;

// "<scheme>://" in front: what an absolute URL starts with.
bool HasSchemePrefix(std::string_view s) {
  size_t colon = s.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) ||
                         c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return true;
}

// Checks a URL field of a delivery: absolute, then http or https.
base::Status CheckHTTPURL(std::string_view raw, std::string_view field) {
  std::string text(raw);
  base::curl::ParsedURL u;
  if (!HasSchemePrefix(text) || !u.Parse(text) ||
      u.Get(CURLUPART_SCHEME).empty() || u.Get(CURLUPART_HOST).empty()) {
    return base::Failf("delivery.{} must be a valid absolute url", field);
  }
  std::string scheme = base::ToLower(u.Get(CURLUPART_SCHEME));
  if (scheme != "http" && scheme != "https") {
    return base::Failf("delivery.{} must use http or https", field);
  }
  return {};
}

std::string NormalizeBindingDirectory(std::string_view dir) {
  std::string t = base::TrimmedUnicodeSpace(dir);
  if (t.empty()) return t;
  return base::CleanPath(t);
}

bool InSuccessRange(int status) { return status >= 200 && status <= 299; }

struct RouterSendFailure {
  std::string identity_id;
  std::string peer_id;
  std::string error;
};

struct RouterSendResponse {
  bool ok = false;
  int64_t attempted = 0;
  int64_t sent = 0;
  std::string reason;
  std::vector<RouterSendFailure> failures;
};

base::Status NeedReplyObject(const base::Json& j) {
  if (j.is_object()) return {};
  return base::Fail("want a JSON object");
}

base::Result<RouterSendResponse> DecodeSendResponse(std::string_view body) {
  TRY(base::Json j, base::ParseJson(body));
  TRY_STATUS(NeedReplyObject(j));
  RouterSendResponse r;
  std::string ignored;
  TRY_STATUS(json_read::Bool(j, "ok", r.ok));
  for (const char* key : {"channel", "identityId", "directory", "peerId"}) {
    TRY_STATUS(json_read::String(j, key, ignored));
  }
  TRY_STATUS(json_read::Int(j, "attempted", r.attempted));
  TRY_STATUS(json_read::Int(j, "sent", r.sent));
  TRY_STATUS(json_read::String(j, "reason", r.reason));
  if (auto it = j.find("failures"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("field \"failures\": want array");
    for (const base::Json& item : *it) {
      if (item.is_null()) {
        r.failures.emplace_back();
        continue;
      }
      TRY_STATUS(NeedReplyObject(item));
      RouterSendFailure f;
      TRY_STATUS(json_read::String(item, "identityId", f.identity_id));
      TRY_STATUS(json_read::String(item, "peerId", f.peer_id));
      TRY_STATUS(json_read::String(item, "error", f.error));
      r.failures.push_back(std::move(f));
    }
  }
  return r;
}

base::Result<std::vector<RouterBinding>> DecodeBindings(std::string_view body) {
  TRY(base::Json j, base::ParseJson(body));
  TRY_STATUS(NeedReplyObject(j));
  std::vector<RouterBinding> out;
  auto it = j.find("items");
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return base::Fail("field \"items\": want array");
  for (const base::Json& item : *it) {
    RouterBinding b;
    if (!item.is_null()) {
      TRY_STATUS(NeedReplyObject(item));
      TRY_STATUS(json_read::String(item, "channel", b.channel));
      TRY_STATUS(json_read::String(item, "identityId", b.identity_id));
      TRY_STATUS(json_read::String(item, "peerId", b.peer_id));
      TRY_STATUS(json_read::String(item, "directory", b.directory));
      if (auto u = item.find("updatedAt"); u != item.end() && !u->is_null()) {
        int64_t v = 0;
        TRY_STATUS(json_read::Int(item, "updatedAt", v));
        b.updated_at = v;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string DeliveryFailureReason(const RouterSendResponse& r) {
  if (!r.reason.empty()) return r.reason;
  if (r.failures.empty()) return "unknown failure";
  std::vector<std::string> items;
  for (const RouterSendFailure& f : r.failures) {
    std::string identity = base::TrimmedUnicodeSpace(f.identity_id);
    std::string peer = base::TrimmedUnicodeSpace(f.peer_id);
    std::string target;
    if (!identity.empty() && !peer.empty()) {
      target = identity + "/" + peer;
    } else if (!identity.empty()) {
      target = identity;
    } else if (!peer.empty()) {
      target = peer;
    } else {
      target = "target";
    }
    items.push_back(target + ": " + base::TrimmedUnicodeSpace(f.error));
  }
  return base::Join(items, "; ");
}

// RFC 3339 to the second in the machine's zone ("Z" for UTC).
std::string LocalRFC3339(int64_t unix_ms) {
  std::time_t secs = static_cast<std::time_t>(unix_ms / 1000);
  if (unix_ms % 1000 < 0) --secs;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
}

// Receives only the status line of a reply, then lets the connection go.
class StatusOnly : public http::ResponseHandler {
 public:
  bool OnResponse(int status, const http::Header&) override {
    status_ = status;
    return false;
  }
  bool OnBody(std::string_view) override { return false; }
  int status() const { return status_; }

 private:
  int status_ = 0;
};

}  // namespace

std::string InferDeliveryMode(const Delivery& d) {
  std::string mode = base::TrimmedUnicodeSpace(d.mode);
  if (!mode.empty()) return mode;
  if (!base::TrimUnicodeSpace(d.webhook_url).empty()) {
    return std::string(kDeliveryModeWebhook);
  }
  for (const std::string* s :
       {&d.channel, &d.identity_id, &d.peer_id, &d.directory, &d.router_url}) {
    if (!base::TrimUnicodeSpace(*s).empty()) {
      return std::string(kDeliveryModeAnnounce);
    }
  }
  if (d.auto_bind) return std::string(kDeliveryModeAnnounce);
  return std::string(kDeliveryModeNone);
}

std::optional<Delivery> NormalizeDelivery(const std::optional<Delivery>& d) {
  if (!d) return std::nullopt;
  Delivery out = *d;
  out.mode = InferDeliveryMode(*d);
  for (std::string* s : {&out.channel, &out.identity_id, &out.peer_id,
                         &out.directory, &out.router_url, &out.webhook_url}) {
    *s = base::TrimmedUnicodeSpace(*s);
  }
  if ((out.mode == kDeliveryModeWebhook || out.mode == kDeliveryModeAnnounce) &&
      !out.on_success_set && !out.on_error_set) {
    out.on_success = true;
    out.on_error = true;
  }
  if (out.mode == kDeliveryModeNone) return std::nullopt;
  return out;
}

base::Status ValidateDelivery(const std::optional<Delivery>& d) {
  if (!d) return {};
  if (d->mode == kDeliveryModeWebhook) {
    return CheckHTTPURL(d->webhook_url, "webhookUrl");
  }
  if (d->mode == kDeliveryModeAnnounce) {
    if (base::TrimUnicodeSpace(d->channel).empty()) {
      return base::Fail("delivery.channel is required for announce mode");
    }
    if (d->auto_bind && base::TrimUnicodeSpace(d->peer_id).empty()) {
      return base::Fail(
          "delivery.peerId is required when delivery.autoBind is true");
    }
    if (!d->router_url.empty()) {
      return CheckHTTPURL(d->router_url, "routerUrl");
    }
    return {};
  }
  return base::Fail("delivery.mode must be webhook, announce, or none");
}

base::Result<std::string> NormalizeRouterBaseURL(std::string_view raw) {
  std::string text = base::TrimmedUnicodeSpace(raw);
  base::curl::ParsedURL u;
  if (!HasSchemePrefix(text)) return base::Fail("router url must be absolute");
  if (auto st = u.Parse(text); !st) {
    return base::Failf("parse {}: {}", base::QuoteText(text),
                       st.error().message());
  }
  if (u.Get(CURLUPART_SCHEME).empty() || u.Get(CURLUPART_HOST).empty()) {
    return base::Fail("router url must be absolute");
  }
  std::string path = u.Get(CURLUPART_PATH);
  while (path.ends_with('/')) path.pop_back();
  if (path.ends_with("/send")) path.resize(path.size() - 5);
  if (path.ends_with("/bindings")) path.resize(path.size() - 9);
  if (!u.Set(CURLUPART_PATH, path.empty() ? "/" : path.c_str()) ||
      !u.Set(CURLUPART_QUERY, nullptr) || !u.Set(CURLUPART_FRAGMENT, nullptr)) {
    return base::Failf("parse {}: cannot rebuild the url",
                       base::QuoteText(text));
  }
  std::string base = u.Get(CURLUPART_URL);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string FormatDeliveryMessage(const Job& job, const ExecutionLog& record,
                                  bool include_output) {
  std::vector<std::string> lines = {
      "Scheduler job notification",
      "Job: " + job.name,
      "Job ID: " + job.id,
      "Run ID: " + record.run_id,
      "Status: " + record.status,
      "Started At: " + LocalRFC3339(record.started_at),
      "Finished At: " + LocalRFC3339(record.finished_at),
      fmt::format("Duration Ms: {}", record.duration_ms),
  };
  if (std::string model = base::TrimmedUnicodeSpace(record.model);
      !model.empty()) {
    lines.push_back("Model: " + model);
  }
  if (std::string error = base::TrimmedUnicodeSpace(record.error);
      !error.empty()) {
    lines.push_back("Error: " + error);
  }
  if (include_output) {
    if (std::string output = base::TrimmedUnicodeSpace(record.output);
        !output.empty()) {
      lines.push_back("Output:\n" + output);
    }
  }
  return base::Join(lines, "\n");
}

DeliveryService::DeliveryService() : DeliveryService(Options{}) {}

DeliveryService::DeliveryService(Options options)
    : options_(std::move(options)) {
  if (!options_.default_directory) {
    options_.default_directory = [] { return mods::WorkspaceDefaultPath(); };
  }
  if (!options_.http) {
    options_.http = std::make_shared<http::HttpClient>(
        http::HttpClient::Options{.timeout = kRequestTimeout});
  }
}

base::Result<std::string> DeliveryService::ResolveRouterBaseURL(
    const Delivery& d) const {
  std::string candidate = base::TrimmedUnicodeSpace(d.router_url);
  if (candidate.empty())
    candidate = base::TrimmedUnicodeSpace(options_.router_url);
  if (candidate.empty()) {
    const char* env = std::getenv(std::string(kRouterURLEnv).c_str());
    if (env) candidate = base::TrimmedUnicodeSpace(env);
  }
  if (candidate.empty()) candidate = kDefaultRouterBaseURL;
  return NormalizeRouterBaseURL(candidate);
}

std::string DeliveryService::ResolveRouterURL(const Delivery& d) const {
  auto base = ResolveRouterBaseURL(d);
  return (base ? *base : std::string(kDefaultRouterBaseURL)) + "/send";
}

std::string DeliveryService::TargetDirectory(const Delivery& d) const {
  std::string dir = base::TrimmedUnicodeSpace(d.directory);
  if (dir.empty())
    dir = base::TrimmedUnicodeSpace(options_.default_directory());
  return dir;
}

base::Result<std::vector<RouterBinding>> DeliveryService::ListBindings(
    const base::Context& ctx, const Delivery& d) const {
  TRY(std::string base, ResolveRouterBaseURL(d));
  std::string url = base + "/bindings";
  std::vector<std::string> query;
  if (std::string ch = base::TrimmedUnicodeSpace(d.channel); !ch.empty()) {
    query.push_back("channel=" + base::QueryEscape(ch));
  }
  if (std::string id = base::TrimmedUnicodeSpace(d.identity_id); !id.empty()) {
    query.push_back("identityId=" + base::QueryEscape(id));
  }
  if (!query.empty()) url += "?" + base::Join(query, "&");
  TRY(http::Response resp,
      options_.http->Do(
          {.ctx = ctx, .method = "GET", .url = url, .header = {}, .body = {}},
          kMaxRouterAnswer));
  if (!InSuccessRange(resp.status_code)) {
    return base::Failf("router bindings responded with status {}",
                       resp.status_code);
  }
  auto items = DecodeBindings(resp.body);
  if (!items) {
    return base::Fail(
        base::Wrap(items.error(), "decode router bindings response"));
  }
  return items;
}

base::Result<Delivery> DeliveryService::ResolveBoundTarget(
    const base::Context& ctx, const Delivery& d) const {
  Delivery out = d;
  std::string channel = base::TrimmedUnicodeSpace(out.channel);
  if (out.mode != kDeliveryModeAnnounce || channel.empty() ||
      (!base::TrimUnicodeSpace(out.peer_id).empty() &&
       !base::TrimUnicodeSpace(out.identity_id).empty())) {
    return out;
  }
  std::string dir = NormalizeBindingDirectory(TargetDirectory(out));
  TRY(std::vector<RouterBinding> bindings, ListBindings(ctx, out));
  const RouterBinding* match = nullptr;
  int matches = 0;
  for (const RouterBinding& b : bindings) {
    if (base::TrimmedUnicodeSpace(b.channel) != channel) continue;
    if (!dir.empty() && NormalizeBindingDirectory(b.directory) != dir) {
      continue;
    }
    match = &b;
    ++matches;
  }
  if (matches != 1) return out;
  auto fill = [](std::string& field, std::string_view from) {
    if (base::TrimUnicodeSpace(field).empty())
      field = base::TrimmedUnicodeSpace(from);
  };
  fill(out.identity_id, match->identity_id);
  fill(out.peer_id, match->peer_id);
  fill(out.directory, match->directory);
  return out;
}

std::optional<Delivery> DeliveryService::PrepareDelivery(
    const std::optional<Delivery>& d) const {
  std::optional<Delivery> normalized = NormalizeDelivery(d);
  if (!normalized || normalized->mode != kDeliveryModeAnnounce) {
    return normalized;
  }
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(),
                                                  kBoundTargetTimeout);
  base::ScopedCancel end_lookup(std::move(cancel));
  auto bound = ResolveBoundTarget(ctx, *normalized);
  if (!bound) return normalized;
  return *bound;
}

base::Status DeliveryService::Deliver(const base::Context& ctx, const Job* job,
                                      const ExecutionLog* record) const {
  if (!job || !record || !job->delivery) return {};
  const Delivery& d = *job->delivery;
  if (d.mode == kDeliveryModeNone) return {};
  bool wanted = record->status == kRunStatusOK ? d.on_success : d.on_error;
  if (!wanted) return {};
  if (d.mode == kDeliveryModeWebhook) {
    return DeliverWebhook(ctx, *job, *record, d);
  }
  if (d.mode == kDeliveryModeAnnounce) {
    return DeliverAnnounce(ctx, *job, *record, d);
  }
  return {};
}

base::Status DeliveryService::DeliverWebhook(const base::Context& ctx,
                                             const Job& job,
                                             const ExecutionLog& record,
                                             const Delivery& d) const {
  ExecutionLog sent = record;
  if (!d.include_output) sent.output.clear();
  base::OrderedJson execution;
  to_json(execution, sent);
  base::OrderedJson job_json = base::OrderedJson::object();
  job_json["id"] = job.id;
  job_json["name"] = job.name;
  job_json["workspaceId"] = job.workspace_id;
  base::OrderedJson body = base::OrderedJson::object();
  body["execution"] = std::move(execution);
  body["job"] = std::move(job_json);

  http::Request req{.ctx = ctx,
                    .method = "POST",
                    .url = d.webhook_url,
                    .header = {},
                    .body = base::DumpJsonHTMLSafe(body)};
  req.header.Set("Content-Type", "application/json");
  StatusOnly reply;
  TRY_STATUS(options_.http->Stream(req, reply));
  if (!InSuccessRange(reply.status())) {
    return base::Failf("webhook responded with status {}", reply.status());
  }
  return {};
}

base::Status DeliveryService::DeliverAnnounce(const base::Context& ctx,
                                              const Job& job,
                                              const ExecutionLog& record,
                                              const Delivery& d) const {
  base::OrderedJson body = base::OrderedJson::object();
  body["channel"] = base::TrimmedUnicodeSpace(d.channel);
  auto put = [&](const char* key, std::string v) {
    if (!v.empty()) body[key] = std::move(v);
  };
  put("identityId", base::TrimmedUnicodeSpace(d.identity_id));
  put("directory", TargetDirectory(d));
  put("peerId", base::TrimmedUnicodeSpace(d.peer_id));
  if (d.auto_bind) body["autoBind"] = true;
  body["text"] = FormatDeliveryMessage(job, record, d.include_output);

  http::Request req{.ctx = ctx,
                    .method = "POST",
                    .url = ResolveRouterURL(d),
                    .header = {},
                    .body = base::DumpJsonHTMLSafe(body)};
  req.header.Set("Content-Type", "application/json");
  TRY(http::Response resp, options_.http->Do(req, kMaxRouterAnswer));
  auto answer = DecodeSendResponse(resp.body);
  if (!answer) {
    return base::Fail(base::Wrap(answer.error(), "decode router response"));
  }
  std::string reason = DeliveryFailureReason(*answer);
  if (!InSuccessRange(resp.status_code)) {
    return base::Failf("router responded with status {}: {}", resp.status_code,
                       reason);
  }
  if (!answer->ok) return base::Failf("router send failed: {}", reason);
  if (answer->sent == 0) {
    return base::Failf("router send produced no deliveries: {}", reason);
  }
  if (answer->sent < answer->attempted && !answer->failures.empty()) {
    return base::Failf("router send partially failed: {}", reason);
  }
  return {};
}

}  // namespace halvorn::scheduler
