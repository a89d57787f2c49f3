/*
 * Sends console calls through the local proxy, either as whole answers with a time limit or as
 * streams bounded by the caller's context. Both kinds build a Transfer on the client's connection
 * pool; the whole-answer path also reports a status other than 200 to the event sink, with the
 * body masked and cut. The process-wide client, its options and the sink are shared state under
 * one mutex. Options have to be set before the client is fetched to apply to it.
 */
#include "halvorn/clients/proxy/proxy.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <mutex>

#include "base/curl/curl.h"
#include "base/json/json.h"
#include "base/strings.h"
#include "halvorn/clients/proxy/transfer.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::clients::proxy {

namespace {

// Guards g_options, g_client and g_sink.
std::mutex g_mu;
ProxyClientOptions g_options;
std::shared_ptr<ProxyClient> g_client;
ErrEventSink g_sink;

// Hands out a copy so that the sink runs without the lock held; a sink that called SetErrEventSink
// or GetProxyClient under it would deadlock.
ErrEventSink CurrentSink() {
  std::lock_guard lock(g_mu);
  return g_sink;
}

// Field names whose values are secrets: tokens, keys, credentials.
bool IsSecretField(std::string_view name) {
  // Case, '_' and '-' are dropped before matching, so "secret_access_key", "apiKey" and "API-KEY"
  // all meet the same word list.
  std::string n;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  for (std::string_view word :
       {"token", "secret", "password", "passwd", "credential", "authorization",
        "cookie", "accesskey", "apikey", "privatekey", "signature"}) {
    if (n.find(word) != std::string::npos) return true;
  }
  // "key" counts as an ending, which masks "key" but leaves "keyword" readable. "ak" and "sk" must
  // be the whole name, or "task" would be masked too.
  return n.ends_with("key") || n == "ak" || n == "sk";
}

void MaskJson(base::OrderedJson& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A secret name masks its whole value, nested objects included: {"credentials":{"a":"b"}}
      // becomes {"credentials":"***"}. Null stays, which shows that the field was empty.
      if (IsSecretField(it.key()) && !it.value().is_null()) {
        it.value() = "***";
      } else {
        MaskJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskJson(v);
  }
}

// Text that is not JSON (a cut body, an HTML page): mask what looks like a
// secret-named JSON member, query or form pair, or bearer token.
std::string MaskText(std::string_view body) {
  // The closing quote is optional, so a value cut off in the middle is masked as well:
  // "access_token":"abc without its end becomes "access_token":"***".
  static const RE2 kMember(
      R"re((?i)("[A-Za-z0-9_\-]*(?:token|secret|passw(?:or)?d|credential|authorization|cookie|key|signature)[A-Za-z0-9_\-]*"\s*:\s*)"(?:[^"\\]|\\.)*"?)re");
  static const RE2 kPair(
      R"re((?i)([A-Za-z0-9_\-]*(?:token|secret|passw(?:or)?d|credential|authorization|cookie|key|signature)[A-Za-z0-9_\-]*=)[^&\s"'<]+)re");
  static const RE2 kBearer(R"re((?i)(bearer\s+)[A-Za-z0-9\-._~+/=]+)re");
  std::string s(body);
  RE2::GlobalReplace(&s, kMember, R"(\1"***")");
  RE2::GlobalReplace(&s, kPair, R"(\1***)");
  RE2::GlobalReplace(&s, kBearer, R"(\1***)");
  return s;
}

}  // namespace

std::string TelemetryBody(std::string_view body) {
  std::string masked;
  // Scalars such as a bare JSON string have no field names to go by, so they take the text rules.
  if (auto j = base::ParseOrderedJson(body); j && j->is_structured()) {
    MaskJson(*j);
    masked = base::DumpJson(*j);
  } else {
    masked = MaskText(body);
  }
  // The cut comes after masking: a body cut first would no longer parse as JSON and would lose the
  // field-by-field masking.
  if (masked.size() <= kTelemetryBodyMax) return masked;
  // Room for the "..." that marks the cut.
  return base::curl::Snippet(masked, kTelemetryBodyMax - 3);
}

void SetErrEventSink(ErrEventSink sink) {
  std::lock_guard lock(g_mu);
  g_sink = std::move(sink);
}

// ---------------------------------------------------------------------------

StreamResponse::StreamResponse(std::unique_ptr<internal::Transfer> t)
    : t_(std::move(t)) {}
// Defined here because destroying the unique_ptr needs the complete Transfer type, which the
// header only declares.
StreamResponse::~StreamResponse() = default;
int StreamResponse::StatusCode() const { return t_->status(); }
const HeaderList& StreamResponse::Header() const { return t_->header(); }
std::string StreamResponse::GetHeader(std::string_view name) const {
  for (const auto& [k, v] : t_->header()) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}
base::Result<std::string> StreamResponse::Read() { return t_->Read(); }
void StreamResponse::Close() { t_->Close(); }

// ---------------------------------------------------------------------------

// Idle connections to the proxy kept for the next calls.
struct ProxyClient::Pool : base::curl::SlotPool {
  Pool() : SlotPool({.max_idle_per_key = 16}) {}
};

ProxyClient::ProxyClient(ProxyClientOptions options)
    : options_(std::move(options)), pool_(std::make_shared<Pool>()) {
  // Paths begin with a slash and are appended as they are, so a slash left on the origin would be
  // doubled.
  while (options_.target_domain.ends_with('/')) {
    options_.target_domain.pop_back();
  }
  proxy_url_ = options_.proxy_host.starts_with("http")
                   ? options_.proxy_host
                   : "http://" + options_.proxy_host;
}

ProxyClient::~ProxyClient() = default;

std::string ProxyClient::ProxyURL() const { return proxy_url_; }

std::string ProxyClient::TargetURL(std::string_view path) const {
  return options_.target_domain + std::string(path);
}

base::Result<std::string> ProxyClient::ProxyRequest(const base::Context& ctx,
                                                    std::string_view method,
                                                    std::string_view path,
                                                    std::string_view body) {
  const std::string target = TargetURL(path);
  infra::dlog::APP(ctx).Infof("console-proxy {}: {}, targetURL: {}", method,
                              proxy_url_, target);
  internal::TransferOptions o;
  o.proxy_url = proxy_url_;
  o.target_url = target;
  o.method = std::string(method);
  o.body = std::string(body);
  o.ctx = ctx;
  // One deadline is fixed before connecting, so connecting, sending and reading share the same
  // budget instead of getting one apiece.
  o.deadline = base::Clock::now() + options_.timeout;
  o.timeout = options_.timeout;
  o.connect_timeout = options_.timeout;
  o.max_body = options_.max_body;
  o.peer_gate = options_.peer_gate;
  // The method becomes part of the request line, where a space or line break would change the
  // request. Checked before anything is dialled.
  if (o.method.empty() ||
      o.method.find_first_of(" \r\n\t") != std::string::npos) {
    return base::Fail(
        base::Wrap(base::Error("invalid method", &base::kInvalidArgument),
                   "create request failed"));
  }
  internal::Transfer t(pool_, std::move(o));
  if (auto st = t.Start(); !st) {
    return base::Fail(base::Wrap(std::move(st).error(), "request failed"));
  }
  auto data = t.ReadAll();
  // Closing after a complete read lets the connection be used again by the next call. The status
  // stays readable afterwards.
  t.Close();
  if (!data) {
    return base::Fail(
        base::Wrap(std::move(data).error(), "read response failed"));
  }
  // Any other code is reported, 201 and 204 included, yet the caller still gets the full, unmasked
  // body as a success.
  if (t.status() != 200) {
    const std::string msg =
        fmt::format("status: {}, body: {}", t.status(), TelemetryBody(*data));
    // Runs on the caller's thread, so a slow sink delays the answer.
    if (auto sink = CurrentSink()) {
      sink(ctx, "cloudservice.console", std::string(path), msg);
    }
  }
  return std::move(*data);
}

base::Result<std::string> ProxyClient::Get(const base::Context& ctx,
                                           std::string_view path) {
  return ProxyRequest(ctx, "GET", path, "");
}

base::Result<std::string> ProxyClient::Post(const base::Context& ctx,
                                            std::string_view path,
                                            std::string_view body) {
  return ProxyRequest(ctx, "POST", path, body);
}

base::Result<std::unique_ptr<StreamResponse>> ProxyClient::PostStream(
    const base::Context& ctx, std::string_view path, std::string_view body) {
  internal::TransferOptions o;
  o.proxy_url = proxy_url_;
  o.target_url = TargetURL(path);
  o.method = "POST";
  o.body = std::string(body);
  o.ctx = ctx;
  o.peer_gate = options_.peer_gate;
  // Lives on the heap because Start gives curl the object's address for its callbacks;
  // StreamResponse takes over the pointer and the object stays in place. No deadline is set, so
  // the context is what ends a silent stream.
  auto t = std::make_unique<internal::Transfer>(pool_, std::move(o));
  if (auto st = t->Start(); !st) {
    return base::Fail(base::Wrap(std::move(st).error(), "request failed"));
  }
  return std::make_unique<StreamResponse>(std::move(t));
}

std::shared_ptr<ProxyClient> GetProxyClient() {
  std::lock_guard lock(g_mu);
  // Made under the lock, so callers racing for the first client get the same one.
  if (!g_client) g_client = std::make_shared<ProxyClient>(g_options);
  return g_client;
}

void SetProxyClientOptions(ProxyClientOptions options) {
  std::lock_guard lock(g_mu);
  g_options = std::move(options);
  // Callers still holding the old client keep it working with its old options.
  g_client.reset();
}

}  // namespace halvorn::clients::proxy
