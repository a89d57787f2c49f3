/*
 * Asks a remote service for the categories of skills and stores the answers by skill name. A
 * submission becomes a background task that hands its items to further tasks, a few at a time;
 * each sends one request, digs the category list out of the reply and saves it. The HTTP client,
 * endpoint and tool token are resolved once, on first use, and shared under a mutex. Failures in
 * the background are only logged, and skills left without a category can be submitted again by the
 * reconciling pass.
 */
#include "halvorn/apis/service/skill/categorize.h"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/endpoint.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_group.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/helpers/gateway_headers.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/infra/dlog/dlog.h"
#include "halvorn/mods/skill/catalogue.h"
#include "halvorn/mods/skill/category.h"
#include "halvorn/mods/statistics/device.h"
#include "tallix/pkg/h/h.h"

namespace halvorn::apis::service::skill {

namespace http = clients::rererora::client;
namespace ms = mods::skill;
using infra::dlog::APP;
using mods::skill::types::Item;

namespace {

// Requests in flight per submission, not per process: two submissions at once may run eight.
constexpr int kSlots = 4;
constexpr size_t kErrorBodyLimit = 256;

// An unset variable and one holding only white space both give "", so callers need a single test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? base::TrimmedUnicodeSpace(v) : std::string();
}

// Keeps error texts short. The limit counts bytes: a 300-byte body becomes its first 256 bytes
// plus "...".
std::string CutBody(std::string_view body) {
  if (body.size() <= kErrorBodyLimit) return std::string(body);
  return std::string(body.substr(0, kErrorBodyLimit)) + "...";
}

// An endpoint URL must keep the outside-host rule: https, or plain http to
// a loopback host, and no credentials in the authority.
base::Status CheckEndpointURL(const std::string& url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) {
    return base::Fail(fmt::format("{}: not an absolute URL: {}",
                                  kEnvSkillCategoryURL, base::QuoteText(url)));
  }
  // Starts behind "://", so its slashes are not taken for the path. Only scheme and authority go
  // to ParseOrigin; without a path, query or fragment the search gives npos and the whole URL is
  // passed.
  const auto auth_end = url.find_first_of("/?#", scheme_end + 3);
  auto origin = base::ParseOrigin(url.substr(0, auth_end));
  if (!origin) {
    return base::Fail(base::Wrap(std::move(origin).error(),
                                 std::string(kEnvSkillCategoryURL)));
  }
  return base::Ok();
}

// What the requests share, filled in by GetClient before it is published. `url` holds either the
// endpoint or the reason there is none, so a bad setting surfaces as the error of each request.
struct CategoryClient {
  std::shared_ptr<http::HttpClient> http;
  base::Result<std::string> url = base::Fail("not resolved");
  std::string tool_token;  // a secret: never logged
  std::function<base::Result<std::string>()> device_id;
};

// Guards both variables below: the shared client and the device id source that tests may put in.
std::mutex client_mu;
std::shared_ptr<CategoryClient> client;
std::function<base::Result<std::string>()> device_id_for_test;

// Builds the client on the first call and returns the same one afterwards, so later changes to the
// environment or configuration are not seen until ResetCategoryClientForTest drops it. The lock is
// held while building, so concurrent first callers do not build two.
std::shared_ptr<CategoryClient> GetClient(const base::Context& ctx) {
  std::lock_guard l(client_mu);
  if (client) return client;
  auto c = std::make_shared<CategoryClient>();
  c->http = std::make_shared<http::HttpClient>(http::HttpClient::Options{
      .timeout = std::chrono::seconds(60), .max_idle_handles = 10});
  if (std::string url = Env(kEnvSkillCategoryURL); !url.empty()) {
    // A rejected override is kept as an error; it does not fall back to the configured gateway,
    // which would send requests somewhere the setting did not name.
    if (auto st = CheckEndpointURL(url); !st) {
      c->url = base::Fail(std::move(st).error());
    } else {
      c->url = std::move(url);
    }
  } else {
    // The configured domain comes first and the default origin stands in when it is blank.
    // Trailing slashes are stripped because kCategoryPath is appended without a separator.
    std::string origin =
        base::TrimmedUnicodeSpace(cfg::AppCfg().DeskGatewayDomain);
    if (origin.empty()) origin = cfg::DefaultDeskGatewayOrigin();
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    c->url = origin + kCategoryPath;
  }
  c->tool_token = Env(kEnvSkillCategoryToken);
  if (c->tool_token.empty()) {
    APP(ctx).Warnf(
        "{} is not set: skill categorisation requests carry no tool token",
        kEnvSkillCategoryToken);
  }
  // Chosen once, when the client is built, so a test's replacement has to be in place before the
  // first request.
  c->device_id = device_id_for_test ? device_id_for_test : [] {
    return mods::statistics::GetOrCreateDeviceID();
  };
  client = c;
  return c;
}

// Go's decoding of a reply into categoryAPIResp: an object (or null) whose
// known keys have the right types; unknown keys are ignored.
std::optional<categoryAPIResp> Decode(const base::OrderedJson& j) {
  categoryAPIResp r;
  // A null reply counts as decoded but empty, which lets callers tell it from a malformed one.
  if (j.is_null()) return r;
  if (!j.is_object()) return std::nullopt;
  // Returns false only for a value of the wrong type; a missing or null key leaves `out` empty and
  // is accepted.
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("skill_name", r.skill_name) || !text("answer", r.answer)) {
    return std::nullopt;
  }
  if (auto it = j.find("category"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      // One element that is not a string rejects the whole reply, rather than yielding a shortened
      // list.
      if (!e.is_string()) return std::nullopt;
      r.category.push_back(e.get<std::string>());
    }
  }
  // These three are kept undecoded because they may hold an object or a string with JSON inside;
  // tryExtractCategoryRaw sorts that out later.
  auto raw = [&](const char* key, std::optional<base::OrderedJson>& out) {
    if (auto it = j.find(key); it != j.end()) out = *it;
  };
  raw("result", r.result);
  raw("data", r.data);
  raw("message", r.message);
  return r;
}

std::optional<categoryAPIResp> DecodeText(std::string_view text) {
  auto j = base::ParseOrderedJson(text);
  if (!j) return std::nullopt;
  return Decode(*j);
}

// One submission's slots.
struct Slots {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
};

// Handles one skill from request to saved categories. The request runs under `run_ctx`, the task's
// context, so the end of the submitting request does not cancel it; `log_ctx` serves only the log
// lines.
void RunOne(const base::Context& log_ctx, const base::Context& run_ctx,
            const Item& item) {
  auto cats = requestSkillCategory(run_ctx, item);
  if (!cats) {
    APP(log_ctx).Warnf("request skill category failed, name={}, err={}",
                       item.Name, cats.error().message());
    return;
  }
  // The parser refuses an empty list, but requestSkillCategory drops blank entries afterwards, so
  // a reply of [" "] arrives here empty. Nothing is saved, so a stored value is not overwritten
  // with an empty one.
  if (cats->empty()) {
    APP(log_ctx).Warnf("skill category empty, skip, name={}, raw=[{}]",
                       item.Name, fmt::join(*cats, " "));
    return;
  }
  if (auto st = ms::UpsertSkillCategory(item.Name, *cats); !st) {
    APP(log_ctx).Warnf("save skill category failed, name={}, err={}", item.Name,
                       st.error().message());
    return;
  }
  APP(log_ctx).Infof("save skill category ok, name={}, categories=[{}]",
                     item.Name, fmt::join(*cats, " "));
}

// Categorisation outlives the request that started it; the group ends its
// tasks only when the process does.
base::TaskGroup& Tasks() {
  static base::TaskGroup tasks;
  return tasks;
}

}  // namespace

std::string buildFrontmatterQuery(std::string_view name,
                                  std::string_view description) {
  return "name: " + base::TrimmedUnicodeSpace(name) +
         "\ndescription: " + base::TrimmedUnicodeSpace(description);
}

// For text that is itself a JSON reply. Malformed JSON and a reply without categories both give
// nullopt, so the caller moves on to its next source.
std::optional<std::vector<std::string>> tryExtractCategoryString(
    std::string_view text) {
  auto r = DecodeText(base::TrimmedUnicodeSpace(text));
  if (r && !r->category.empty()) return r->category;
  return std::nullopt;
}

// Accepts the reply as an object or as a string containing one. A string is unwrapped once only:
// JSON text nested within a further string is not followed.
std::optional<std::vector<std::string>> tryExtractCategoryRaw(
    const base::OrderedJson& raw) {
  if (auto r = Decode(raw); r && !r->category.empty()) return r->category;
  if (raw.is_string()) return tryExtractCategoryString(raw.get<std::string>());
  return std::nullopt;
}

// Looks in the outer `category` first, then in `answer` read as JSON, then in result, data and
// message; the first list that is not empty wins. For example, an `answer` holding the text
// {"category":["a"]} gives ["a"]. If the outer body does not decode, say because `answer` is a
// number, none of the inner fields is tried.
base::Result<std::vector<std::string>> parseCategoryFromBody(
    std::string_view body) {
  if (auto r = DecodeText(body)) {
    if (!r->category.empty()) return r->category;
    if (const std::string answer = base::TrimmedUnicodeSpace(r->answer);
        !answer.empty()) {
      if (auto c = tryExtractCategoryString(answer)) return *c;
    }
    for (const auto* raw : {&r->result, &r->data, &r->message}) {
      if (!raw->has_value()) continue;
      if (auto c = tryExtractCategoryRaw(**raw)) return *c;
    }
  }
  return base::Fail("no category field in response: " + CutBody(body));
}

// Sends one request and returns the trimmed categories. The endpoint is checked before a gateway
// token is fetched, so a bad setting costs no token request. A successful result may be empty.
base::Result<std::vector<std::string>> requestSkillCategory(
    const base::Context& ctx, const Item& item) {
  auto c = GetClient(ctx);
  if (!c->url) return base::Fail(c->url.error());
  auto token = clients::cloudconsole::GetGatewayToken(ctx);
  if (!token) {
    return base::Fail(
        base::Wrap(std::move(token).error(), "get gateway token"));
  }
  if (base::TrimmedUnicodeSpace(token->Token).empty()) {
    return base::Fail("get gateway token: empty token");
  }
  // Keys in sorted order.
  base::Json body = {
      {"from_end_conversation_id", base::NewUUID()},
      {"from_end_trace_id", base::NewUUID()},
      {"from_end_user_id", base::NewUUID()},
      {"inputs", base::Json::object()},
      {"query", buildFrontmatterQuery(item.Name, item.Description)}};
  http::Request req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = *c->url;
  req.body = base::DumpJson(body);
  req.header.Set("Content-Type", "application/json");
  // Without a tool token the header is left out altogether. Env trims only the ends of the value,
  // so control characters inside it, such as a line break, are stripped here before they reach a
  // header line.
  if (!c->tool_token.empty()) {
    req.header.Set("X-Wrenfield-Authorization",
                   base::StripControl("Bearer " + c->tool_token));
  }
  clients::helpers::AddKestovHeaders(ctx, http::Header{}, req.header,
                                     token->Token,
                                     {.device_id = c->device_id,
                                      .app_version = cfg::KestovAppVersion(),
                                      .title = nullptr});
  auto resp = c->http->Do(req);
  if (!resp) {
    return base::Fail(base::Wrap(std::move(resp).error(), "request"));
  }
  if (resp->status_code != 200) {
    // Works on a copy and takes both authorization headers out before logging; a further header
    // that carries a secret would need the same.
    http::Header logged = req.header;
    logged.Del("Authorization");
    logged.Del("X-Wrenfield-Authorization");
    infra::dlog::Gateway(ctx).Warnf(
        "wrenfield engine categorize skill failed: {} {}, headers={} "
        "status={}, bodyLen={}, respHeader={}, body={}",
        req.method, req.url, logged.RedactedString(), resp->status_code,
        resp->body.size(), resp->header.RedactedString(),
        tallix::pkg::h::LogTextFriendly2(
            std::string_view(resp->body),
            tallix::pkg::h::MaxLogFriendlyLen.load()));
    return base::Failf("unexpected status {}: {}", resp->status_code,
                       CutBody(resp->body));
  }
  TRY(auto cats, parseCategoryFromBody(resp->body));
  std::vector<std::string> out;
  for (const auto& cat : cats) {
    if (std::string t = base::TrimmedUnicodeSpace(cat); !t.empty())
      out.push_back(std::move(t));
  }
  return out;
}

// Returns at once; the items are copied or moved into a dispatch task of their own. An empty list
// starts nothing.
void SubmitCategoryRequestsAsync(const base::Context& ctx,
                                 std::vector<Item> items) {
  if (items.empty()) return;
  auto dispatch = [ctx, items = std::move(items)](const base::Context& run) {
    auto slots = std::make_shared<Slots>();
    for (const auto& item : items) {
      {
        std::unique_lock l(slots->mu);
        slots->cv.wait(l, [&] { return slots->running < kSlots; });
        // The slot is taken before the task starts. If the task counted itself, the loop could
        // start more than kSlots, and the final wait could see 0 while tasks were still to begin.
        ++slots->running;
      }
      // Holds its own reference to the slots: the dispatcher may wake and finish while the last
      // release is still unlocking the mutex. Each path through the loop must call it once, or the
      // dispatcher waits forever.
      auto release = [slots] {
        std::lock_guard l(slots->mu);
        --slots->running;
        slots->cv.notify_all();
      };
      const bool started =
          Tasks()
              .Go([ctx, item, release](const base::Context& run_ctx) {
                RunOne(ctx, run_ctx, item);
                release();
              })
              .has_value();
      if (!started) {
        // No thread to spare, or the process is ending: run it here.
        RunOne(ctx, run, item);
        release();
      }
    }
    // The dispatch task stays alive until its items are done, so it takes up a task in the group
    // beside those it started.
    std::unique_lock l(slots->mu);
    slots->cv.wait(l, [&] { return slots->running == 0; });
  };
  if (!Tasks().Go(dispatch)) {
    APP(ctx).Warn("skill categorisation not started: no task available");
  }
}

// Finds skills without stored categories and submits them. An entry with an empty list counts as
// missing too, and skills with a blank name are passed over. If the stored categories cannot be
// loaded nothing is submitted, since each named skill would otherwise look missing.
void ReconcileMissingSkillCategories(const base::Context& ctx) {
  auto items = ms::ListSkills(ctx, "");
  if (!items) {
    APP(ctx).Warnf("reconcile skill categories: list skills failed: {}",
                   items.error().message());
    return;
  }
  if (items->empty()) return;
  auto file = ms::LoadSkillCategories();
  if (!file) {
    APP(ctx).Warnf("reconcile skill categories: load categories failed: {}",
                   file.error().message());
    return;
  }
  std::vector<Item> missing;
  for (const auto& item : *items) {
    const std::string name = base::TrimmedUnicodeSpace(item.Name);
    if (name.empty()) continue;
    auto it = file->find(name);
    if (it == file->end() || it->second.empty()) missing.push_back(item);
  }
  if (missing.empty()) return;
  APP(ctx).Infof("reconcile skill categories: {} skill(s) missing, submitting",
                 missing.size());
  SubmitCategoryRequestsAsync(ctx, std::move(missing));
}

// Drops the shared client so that the next request reads the settings afresh and picks up
// `device_id`; an empty function restores the real source. Requests already running keep the old
// client through their own reference.
void ResetCategoryClientForTest(
    std::function<base::Result<std::string>()> device_id) {
  std::lock_guard l(client_mu);
  client.reset();
  device_id_for_test = std::move(device_id);
}

// Waits in rounds of 60s until the group reports that it is done; there is no overall limit, so a
// task that hangs blocks the caller.
void WaitCategoryRequestsForTest() {
  while (!Tasks().WaitFor(std::chrono::seconds(60))) {
  }
}

}  // namespace halvorn::apis::service::skill
