/*
 * Sends the token, CLI credential and inference requests through the shared proxy client. Apart
 * from inference, the calls follow one pattern: wrap a transport failure, decode the body, and
 * only then look at the envelope's code, so an unreadable answer is reported ahead of a refusal.
 * GetGatewayToken puts a process-wide cache in front of FetchGatewayToken, guarded by one mutex.
 * FreeLLMInfer decodes nothing and hands the open stream to its caller.
 */
#include "halvorn/clients/cloudconsole/gateway.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "halvorn/clients/cloudconsole/codec.h"
#include "halvorn/clients/cloudconsole/paths.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::clients::cloudconsole {

using internal::Field;
using SysClock = std::chrono::system_clock;

namespace {

// Guards g_token: shared for looking at the cache, exclusive for fetching and storing.
std::shared_mutex g_token_mu;
std::optional<GatewayTokenResult> g_token;

// Shared by the list and upload readers. It throws on a non-object or a wrongly typed field, so it
// must run inside Decode; missing keys leave empty strings.
void ReadCLIItem(const base::OrderedJson& j, CLIAuthListItem& i) {
  internal::ExpectObject(j, "CLI credential");
  Field(j, "id", i.ID);
  Field(j, "appName", i.AppName);
  Field(j, "fileType", i.FileType);
  Field(j, "stovikURL", i.StovikURL);
  Field(j, "fileName", i.FileName);
  Field(j, "status", i.Status);
}

// Leaves the cache alone. GetGatewayToken calls this while holding g_token_mu exclusively, so
// taking that mutex in here would deadlock.
base::Result<GatewayTokenResult> FetchGatewayToken(const base::Context& ctx) {
  auto body = proxy::GetProxyClient()->Get(ctx, APIPath(kGetGatewayToken));
  if (!body) {
    // The proxy client hands back no body on failure, so nothing of a token
    // can reach this text.
    return base::Fail(base::WrapAs(
        body.error(),
        fmt::format("proxy request failed: {}. ", body.error().message())));
  }
  struct Answer {
    internal::Envelope env;
    GatewayTokenResult result;
  };
  // The reader returns nothing, so a bad result is carried out through this variable. It then gets
  // the same "parse response failed" prefix as an error from Decode.
  std::optional<base::Error> result_err;
  auto ans = internal::Decode<Answer>(
      *body, [&](const base::OrderedJson& j, Answer& a) {
        internal::ReadEnvelope(j, a.env);
        auto it = j.find("result");
        // An absent result leaves an empty token with no expiry, and the code below decides. A
        // null result goes on to the conversion and fails there for lack of an expiry, even when
        // the code is not 0.
        if (it == j.end()) return;
        auto r = GatewayTokenResultFromJson(*it);
        if (!r) {
          result_err = std::move(r).error();
          return;
        }
        a.result = std::move(*r);
      });
  if (!ans)
    return base::Fail(
        base::Wrap(std::move(ans).error(), "parse response failed"));
  if (result_err)
    return base::Fail(
        base::Wrap(std::move(*result_err), "parse response failed"));
  if (ans->env.code != 0) {
    return base::Failf("api returned error, code={}, message={}", ans->env.code,
                       ans->env.message);
  }
  return std::move(ans->result);
}

}  // namespace

// With an expiry of 14:00 the token counts as valid up to, but not at, 13:00. The margin keeps
// callers from being handed a token about to lapse. The clock's epoch stands for an expiry that
// was never set.
bool GatewayTokenResult::Valid(SysClock::time_point now) const {
  return !Token.empty() && ExpiredAt != SysClock::time_point{} &&
         now < ExpiredAt - std::chrono::hours(1);
}

base::Result<GatewayTokenResult> GatewayTokenResultFromJson(
    const base::OrderedJson& j) {
  std::string token, expired_at, expired_at2;
  if (!j.is_null()) {
    if (!j.is_object()) {
      return base::Failf("cannot read gateway token from JSON {}",
                         j.type_name());
    }
    // Type errors must not echo the value: it may be the token.
    for (auto [key, out] :
         {std::pair{"token", &token}, std::pair{"expired_at", &expired_at},
          std::pair{"expiredAt", &expired_at2}}) {
      auto it = j.find(key);
      if (it == j.end() || it->is_null()) continue;
      if (!it->is_string()) {
        return base::Failf("gateway token field {} is not a string", key);
      }
      *out = it->get<std::string>();
    }
  }
  // An empty "expired_at" counts as absent, so "expiredAt" is used then too.
  const std::string& exp = expired_at.empty() ? expired_at2 : expired_at;
  if (exp.empty())
    return base::Fail("missing expired_at in gateway token response");
  auto t = internal::ParseRFC3339(exp);
  if (!t) {
    return base::Fail(base::Wrap(std::move(t).error(),
                                 "parse gateway token expired_at failed"));
  }
  // An empty token is not refused here; Valid turns it down later, so it is never served from the
  // cache.
  return GatewayTokenResult{std::move(token), *t};
}

base::Result<GatewayTokenResult> GetGatewayToken(const base::Context& ctx) {
  {
    // The inner scope releases the shared lock before the exclusive one is requested. A thread
    // holding both requests at once would wait for itself.
    std::shared_lock lock(g_token_mu);
    if (g_token && g_token->Valid(SysClock::now())) return *g_token;
  }
  // One fetch at a time; callers that waited find the fresh token.
  std::unique_lock lock(g_token_mu);
  // Another caller may have stored a token between the two locks, so the cache is looked at again
  // before fetching.
  if (g_token && g_token->Valid(SysClock::now())) return *g_token;
  // The exclusive lock stays held during the request, so callers arriving meanwhile wait even for
  // the first look. On failure TRY returns before the assignment, and the next waiter makes its
  // own attempt.
  TRY(GatewayTokenResult fresh, FetchGatewayToken(ctx));
  g_token = fresh;
  infra::dlog::APP(ctx).Debugf("obtained new gateway token, expires at {}",
                               internal::FormatRFC3339(fresh.ExpiredAt));
  return fresh;
}

void ResetGatewayTokenCacheForTest() {
  std::unique_lock lock(g_token_mu);
  g_token.reset();
}

// Uses the same keys as ReadCLIItem; the two must change together.
base::OrderedJson ToJson(const CLIAuthListItem& i) {
  return {{"id", i.ID},
          {"appName", i.AppName},
          {"fileType", i.FileType},
          {"stovikURL", i.StovikURL},
          {"fileName", i.FileName},
          {"status", i.Status}};
}

base::Result<std::vector<CLIAuthListItem>> GetCLIAuthList(
    const base::Context& ctx) {
  auto body = proxy::GetProxyClient()->Get(ctx, kCLIAuthListPath);
  if (!body)
    return base::Fail(
        base::Wrap(std::move(body).error(), "request cli auth list failed"));
  struct Answer {
    internal::Envelope env;
    std::vector<CLIAuthListItem> items;
  };
  auto ans = internal::Decode<Answer>(
      *body, [](const base::OrderedJson& j, Answer& a) {
        internal::ReadEnvelope(j, a.env);
        auto it = j.find("result");
        // No result, or a null one, reads as an empty list rather than an error.
        if (it == j.end() || it->is_null()) return;
        // Throwing is how a reader reports failure: Decode catches it, and the caller sees it
        // under the "parse cli auth list response failed" prefix.
        if (!it->is_array())
          throw std::runtime_error("cli auth list result is not a list");
        for (const auto& e : *it) {
          CLIAuthListItem item;
          // A null entry still adds an item with empty fields, so the list keeps the console's
          // length and positions.
          if (!e.is_null()) ReadCLIItem(e, item);
          a.items.push_back(std::move(item));
        }
      });
  if (!ans)
    return base::Fail(base::Wrap(std::move(ans).error(),
                                 "parse cli auth list response failed"));
  if (ans->env.code != 0) {
    return base::Failf("cli auth list api error: code={}, message={}",
                       ans->env.code, ans->env.message);
  }
  return std::move(ans->items);
}

base::Result<CLIAuthListItem> UploadCLIAuth(const base::Context& ctx,
                                            const UploadCLIAuthRequest& req) {
  base::OrderedJson j = {{"appName", req.AppName},
                         {"fileName", req.FileName},
                         {"fileContent", req.FileContent}};
  auto body =
      proxy::GetProxyClient()->Post(ctx, kCLIAuthUploadPath, base::DumpJson(j));
  if (!body)
    return base::Fail(
        base::Wrap(std::move(body).error(), "request upload cli auth failed"));
  struct Answer {
    internal::Envelope env;
    CLIAuthListItem item;
  };
  auto ans = internal::Decode<Answer>(
      *body, [](const base::OrderedJson& j, Answer& a) {
        internal::ReadEnvelope(j, a.env);
        auto it = j.find("result");
        // If the console accepts the upload but sends no result, the call succeeds with an item
        // whose fields are all empty.
        if (it != j.end() && !it->is_null()) ReadCLIItem(*it, a.item);
      });
  if (!ans)
    return base::Fail(base::Wrap(std::move(ans).error(),
                                 "parse upload cli auth response failed"));
  if (ans->env.code != 0) {
    return base::Failf("upload cli auth api error: code={}, message={}",
                       ans->env.code, ans->env.message);
  }
  return std::move(ans->item);
}

// Only a transport failure or an unreadable answer comes back as an error. Success therefore means
// that the console answered, not that the credential is gone.
base::Status DeleteCLIAuth(const base::Context& ctx,
                           const std::string& app_name) {
  base::OrderedJson j = {{"appName", app_name}};
  auto body =
      proxy::GetProxyClient()->Post(ctx, kCLIAuthDeletePath, base::DumpJson(j));
  if (!body)
    return base::Fail(
        base::Wrap(std::move(body).error(), "request delete cli auth failed"));
  // The envelope is itself the decoded type here, so any result in the answer is ignored.
  auto env =
      internal::Decode<internal::Envelope>(*body, internal::ReadEnvelope);
  if (!env)
    return base::Fail(base::Wrap(std::move(env).error(),
                                 "parse delete cli auth response failed"));
  if (env->code != 0) {
    infra::dlog::APP(ctx).Errorf(
        "delete cli auth api error: code={}, message={}", env->code,
        env->message);
  }
  return {};
}

base::Result<std::string> BuildInferenceBody(std::string_view body) {
  auto parsed = base::ParseOrderedJson(body);
  if (!parsed) {
    return base::Fail(
        base::Wrap(std::move(parsed).error(), "unmarshal request body failed"));
  }
  // Anything but an object is turned away before the keyed write below, since nlohmann's
  // operator[] throws on an array and silently makes an object of a null.
  if (!parsed->is_object()) {
    return base::Fail(
        base::Wrap(base::Error(fmt::format("cannot unmarshal {} into an object",
                                           parsed->type_name())),
                   "unmarshal request body failed"));
  }
  // Replaced in place when present, else appended last.
  (*parsed)["extra_parameters"] = {{"request_source", "orvane-desk"}};
  // The ordered type keeps the caller's keys in their order inside the wrapper: {"model":"m"}
  // becomes {"inference_params":{"model":"m","extra_parameters":{...}}}.
  base::OrderedJson wrapped = base::OrderedJson::object();
  wrapped["inference_params"] = std::move(*parsed);
  return base::DumpJson(wrapped);
}

base::Result<std::unique_ptr<proxy::StreamResponse>> FreeLLMInfer(
    const base::Context& ctx, std::string_view body) {
  // A malformed body ends the call here, before anything is sent.
  TRY(std::string payload, BuildInferenceBody(body));
  auto resp =
      proxy::GetProxyClient()->PostStream(ctx, APIPath(kLLMInference), payload);
  // An error means that no answer was obtained. An answer such as 429 is a success at this level,
  // and its status is for the caller to read.
  if (!resp)
    return base::Fail(
        base::Wrap(std::move(resp).error(), "proxy request failed"));
  return std::move(*resp);
}

}  // namespace halvorn::clients::cloudconsole
