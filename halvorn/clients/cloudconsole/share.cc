/*
 * Fetches temporary storage credentials through the proxy client, decodes and checks them, and
 * keeps the latest one in a process-wide cache. GetShareCredential is the cached route: it goes
 * through FetchShareCredential, which unwraps the console's envelope and hands the result to
 * DecodeShareCredential. GetShareCredentialRaw, CreateShare and QueryShare bypass the cache and
 * the decoder and return the console's body as text. Paths come from the API path table, so
 * environment overrides apply to each call.
 */
#include "halvorn/clients/cloudconsole/share.h"

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/strings.h"
#include "base/url.h"
#include "halvorn/clients/cloudconsole/codec.h"
#include "halvorn/clients/cloudconsole/paths.h"
#include "halvorn/clients/proxy/proxy.h"

namespace halvorn::clients::cloudconsole {

using SysClock = std::chrono::system_clock;

namespace {

// Guards g_share. Readers share it; a fetch or a reset takes it exclusively.
std::shared_mutex g_share_mu;
std::optional<ShareCredentialResult> g_share;

// A date and time of day without zone, read as UTC; a fraction of a second
// may follow.
base::Result<SysClock::time_point> ParseZoneless(std::string_view s, char sep) {
  auto bad = [&] {
    return base::Failf("parsing time {} as date{}time: malformed",
                       base::QuoteText(s), sep == ' ' ? " " : "T");
  };
  // The shortest form, "2026-03-04 05:06:07", has 19 characters with the separator at index 10.
  if (s.size() < 19 || s[10] != sep) return bad();
  std::string_view rest = s.substr(19);
  // Only a dot followed by digits may come after the seconds, so an offset such as "+01:00" is
  // refused here and never read as UTC.
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() == 1) return bad();
    for (char c : rest.substr(1))
      if (c < '0' || c > '9') return bad();
  }
  // Rewritten to RFC 3339 so that one parser does the range checks: "2026-03-04 05:06:07" becomes
  // "2026-03-04T05:06:07Z".
  std::string as_utc(s);
  as_utc[10] = 'T';
  as_utc += 'Z';
  auto t = internal::ParseRFC3339(as_utc);
  if (!t) return bad();
  return *t;
}

// RFC 3339 (with or without a fraction), then the two zoneless forms.
base::Result<SysClock::time_point> ParseShareTime(std::string_view s) {
  // A string with its own zone must match here first, so that its offset is honoured. When all
  // three forms fail, the caller sees the error of the last one.
  if (auto t = internal::ParseRFC3339(s)) return *t;
  if (auto t = ParseZoneless(s, ' ')) return *t;
  return ParseZoneless(s, 'T');
}

base::Result<ShareCredentialResult> FetchShareCredential(
    const base::Context& ctx) {
  auto body = proxy::GetProxyClient()->Get(ctx, APIPath(kShareCredential));
  if (!body) return base::Fail(internal::ProxyFailed(std::move(body).error()));

  // The answer holds the credential: no byte of it goes into an error text.
  auto parse_failed = [](base::Error cause) {
    return base::Fail(
        base::Wrap(std::move(cause), "parse share credential response failed"));
  };
  auto j = internal::ParseQuiet(*body);
  if (!j) return parse_failed(std::move(j).error());
  internal::Envelope env;
  // A null answer or a missing "result" leaves "null", which decodes to an empty credential and is
  // then refused by the checks below.
  std::string result_text = "null";
  try {
    if (!j->is_null()) {
      internal::ExpectObject(*j, "share credential response");
      internal::ReadEnvelope(*j, env);
      if (auto it = j->find("result"); it != j->end()) result_text = it->dump();
    }
  } catch (const std::exception& e) {
    return parse_failed(base::Error(e.what()));
  }
  // Decoding comes before the code check, so a refusal whose result is malformed is reported as a
  // parse failure. With a null result the decoder succeeds and the console's code and message come
  // through.
  auto cred = DecodeShareCredential(result_text);
  if (!cred) return parse_failed(std::move(cred).error());
  if (env.code != 0) {
    return base::Failf(
        "share credential api returned error, code={}, message={}", env.code,
        env.message);
  }
  // The same four fields that CacheValid needs. Endpoint, prefix, public URL and both times may be
  // missing.
  if (cred->AccessKeyID.empty() || cred->SecretAccessKey.empty() ||
      cred->SessionToken.empty() || cred->Bucket.empty()) {
    return base::Fail("share credential missing stovik sts fields");
  }
  return std::move(*cred);
}

}  // namespace

bool ShareCredentialResult::CacheValid(SysClock::time_point now) const {
  // A credential without an expiry never counts as valid, so it is fetched again on each call.
  // With an expiry of 12:00:00 it is valid at 11:54:59 and no longer at 11:55:00.
  return !AccessKeyID.empty() && !SecretAccessKey.empty() &&
         !SessionToken.empty() && !Bucket.empty() &&
         Expiration != SysClock::time_point{} &&
         now < Expiration - std::chrono::minutes(5);
}

base::Result<ShareCredentialResult> DecodeShareCredential(
    std::string_view json) {
  auto j = internal::ParseQuiet(json);
  if (!j) return base::Fail(std::move(j).error());
  ShareCredentialResult r;
  if (j->is_null()) return r;
  if (!j->is_object())
    return base::Failf("share credential is a JSON {}, not an object",
                       j->type_name());
  // Type errors name the key only: the value may be a secret.
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it->is_string() && !it->is_null())
      return base::Failf("share credential field {} is not a string", it.key());
  }
  // Returns the first non-empty string among the two spellings. Null, missing and empty all fall
  // through to the next key, and an empty result means neither was given. A null snake name marks
  // a field with one spelling only.
  auto text = [&](const char* camel, const char* snake) {
    for (const char* key : {camel, snake}) {
      if (key == nullptr) continue;
      auto it = j->find(key);
      if (it != j->end() && it->is_string() &&
          !it->get_ref<const std::string&>().empty())
        return it->get<std::string>();
    }
    return std::string();
  };
  r.AccessKeyID = text("accessKeyId", "access_key_id");
  r.SecretAccessKey = text("secretAccessKey", "secret_access_key");
  r.SessionToken = text("sessionToken", "session_token");
  r.Bucket = text("bucket", nullptr);
  r.Endpoint = text("endpoint", nullptr);
  r.Prefix = text("prefix", nullptr);
  r.PublicBaseURL = text("publicBaseUrl", "public_base_url");
  r.SessionUniqID = text("sessionUniqId", "session_uniq_id");
  // A missing expiry leaves the zero time, while one that is present but unreadable fails the
  // whole decode.
  if (std::string exp = text("expiration", "expiration_time"); !exp.empty()) {
    auto t = ParseShareTime(exp);
    if (!t)
      return base::Fail(base::Wrap(std::move(t).error(),
                                   "parse share credential expiration failed"));
    r.Expiration = *t;
  }
  if (std::string created = text("createTime", "create_time");
      !created.empty()) {
    auto t = ParseShareTime(created);
    if (!t)
      return base::Fail(base::Wrap(std::move(t).error(),
                                   "parse share credential createTime failed"));
    r.CreateTime = *t;
  }
  return r;
}

base::Result<ShareCredentialResult> GetShareCredential(
    const base::Context& ctx) {
  {
    // The inner scope releases the shared lock before the exclusive one is taken;
    // std::shared_mutex has no upgrade, and holding both in one thread would deadlock.
    std::shared_lock lock(g_share_mu);
    if (g_share && g_share->CacheValid(SysClock::now())) return *g_share;
  }
  // Held across the fetch: one fetch serves every caller waiting here.
  std::unique_lock lock(g_share_mu);
  // Checked again because another caller may have stored a fresh credential between the two locks.
  if (g_share && g_share->CacheValid(SysClock::now())) return *g_share;
  // A failed fetch returns from here and leaves g_share as it was, so the next call tries again.
  TRY(ShareCredentialResult fresh, FetchShareCredential(ctx));
  g_share = fresh;
  return fresh;
}

base::Result<std::string> GetShareCredentialRaw(const base::Context& ctx,
                                                bool refresh) {
  // The cache is emptied before the request, so it stays empty even if the request fails. The raw
  // answer is not stored either, and the next GetShareCredential has to fetch.
  if (refresh) ResetShareCredentialCache();
  auto body = proxy::GetProxyClient()->Get(ctx, APIPath(kShareCredential));
  if (!body) return base::Fail(internal::ProxyFailed(std::move(body).error()));
  return std::move(*body);
}

void ResetShareCredentialCache() {
  // Waits for a fetch in progress, since GetShareCredential holds this lock during its request.
  std::unique_lock lock(g_share_mu);
  g_share.reset();
}

base::Result<std::string> CreateShare(const base::Context& ctx,
                                      std::string_view body) {
  auto answer = proxy::GetProxyClient()->Post(ctx, APIPath(kShareCreate), body);
  if (!answer)
    return base::Fail(internal::ProxyFailed(std::move(answer).error()));
  return std::move(*answer);
}

base::Result<std::string> QueryShare(const base::Context& ctx,
                                     std::string_view code,
                                     std::string_view share_type) {
  // Both values are escaped, so "x y&z" travels as "x+y%26z" and cannot add a parameter of its
  // own. The code is sent even when empty.
  std::string query = "code=" + base::QueryEscape(code);
  if (!share_type.empty()) query += "&type=" + base::QueryEscape(share_type);
  auto answer =
      proxy::GetProxyClient()->Get(ctx, APIPath(kShareQuery) + "?" + query);
  if (!answer)
    return base::Fail(internal::ProxyFailed(std::move(answer).error()));
  return std::move(*answer);
}

}  // namespace halvorn::clients::cloudconsole
