/*
 * Sends notifications to a local bridge as JSON over HTTP POST with a bearer token. A request is
 * checked against the rules for its type, encoded, posted under a time limit, and the answer is
 * reduced to success or one error. A client built without a URL or token is disabled, and its Send
 * succeeds without doing anything, so callers need no separate check. Shortening a long body is a
 * separate step that Send does not perform.
 */
#include <cstdlib>

#include "base/json/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "halvorn/clients/rererora/client/http_client.h"
#include "halvorn/notify/notify.h"

namespace halvorn::notify {
namespace {

namespace http = clients::rererora::client;

// The bridge answers with a small JSON object; anything larger is refused
// rather than held in memory.
constexpr size_t kMaxAnswer = size_t{1} << 20;

// A longer text is cut to 255 code points, which leaves room for the ellipsis within the limit of
// 256.
constexpr size_t kMaxBodyRunes = 256;
constexpr size_t kCutRunes = 255;
// A blank at or before this byte offset is too early to cut at.
constexpr size_t kMinWordCut = 126;

bool Blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

bool HasControl(std::string_view s) {
  // Reading the bytes as unsigned keeps those of multi-byte UTF-8 characters, 0x80 and up, from
  // looking like negative and thus control values.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Reads ok, accepted and errorCode where they have the right type; a member
// of another type, or an answer that is no JSON object, leaves its default.
struct BridgeResponse {
  bool ok = false;
  bool accepted = false;
  std::string error_code;
};

// Never fails: an unreadable body gives ok and accepted as false, which Send treats as a rejection
// even under a 2xx status.
BridgeResponse DecodeAnswer(std::string_view body) {
  BridgeResponse r;
  auto parsed = base::ParseJson(body);
  if (!parsed || !parsed->is_object()) return r;
  const base::Json& j = *parsed;
  if (auto it = j.find("ok"); it != j.end() && it->is_boolean())
    r.ok = it->get<bool>();
  if (auto it = j.find("accepted"); it != j.end() && it->is_boolean())
    r.accepted = it->get<bool>();
  if (auto it = j.find("errorCode"); it != j.end() && it->is_string())
    r.error_code = it->get<std::string>();
  return r;
}

}  // namespace

// The type, body, taskId and target are written even when empty, since checking is left to
// ValidateRequest; the other navigation fields are left out when empty.
std::string EncodeRequest(const Request& r) {
  base::OrderedJson nav = base::OrderedJson::object();
  const Navigation& n = r.Navigation;
  nav["target"] = n.Target;
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) nav[key] = v;
  };
  put("sessionId", n.SessionID);
  put("jobId", n.JobID);
  put("runId", n.RunID);
  put("requestId", n.RequestID);
  put("pendingKind", n.PendingKind);
  put("skillName", n.SkillName);
  base::OrderedJson j = base::OrderedJson::object();
  j["type"] = r.Type;
  j["body"] = r.Body;
  j["taskId"] = r.TaskID;
  j["navigation"] = std::move(nav);
  return base::DumpJson(j);
}

// Each type fixes one navigation target, the fields that must be filled and fields that must stay
// blank; the first broken rule is the one reported. The type is compared exactly, while the target
// is trimmed for the comparison only, and EncodeRequest sends it as given.
base::Status ValidateRequest(const Request& req) {
  if (Blank(req.Type)) return base::Fail("notify request type is required");
  if (Blank(req.Body)) return base::Fail("notify request body is required");
  if (Blank(req.TaskID)) return base::Fail("notify request taskId is required");

  const Navigation& n = req.Navigation;
  const std::string target = base::TrimmedUnicodeSpace(n.Target);
  if (req.Type == kTypeSkillSecurityRisk) {
    if (target != kTargetSkillSecurity)
      return base::Fail(
          "skill_security_risk requires skill_security navigation target");
    if (Blank(n.SkillName))
      return base::Fail("skill_security navigation requires skillName");
    if (!Blank(n.SessionID) || !Blank(n.JobID) || !Blank(n.RunID) ||
        !Blank(n.RequestID) || !Blank(n.PendingKind))
      return base::Fail("skill_security navigation contains unexpected fields");
    return {};
  }
  if (req.Type == kTypeAsyncTaskCompleted) {
    if (target != kTargetSession)
      return base::Fail(
          "async_task_completed requires session navigation target");
    if (Blank(n.SessionID))
      return base::Fail("session navigation requires sessionId");
    if (!Blank(n.JobID) || !Blank(n.RunID) || !Blank(n.RequestID) ||
        !Blank(n.PendingKind))
      return base::Fail("session navigation contains unexpected fields");
    return {};
  }
  if (req.Type == kTypeScheduledTaskCompleted) {
    if (target != kTargetScheduledTask)
      return base::Fail(
          "scheduled_task_completed requires scheduled_task navigation "
          "target");
    if (Blank(n.JobID))
      return base::Fail("scheduled_task navigation requires jobId");
    if (Blank(n.RunID))
      return base::Fail("scheduled_task navigation requires runId");
    if (!Blank(n.SessionID) || !Blank(n.RequestID) || !Blank(n.PendingKind))
      return base::Fail("scheduled_task navigation contains unexpected fields");
    return {};
  }
  if (req.Type == kTypeAsyncTaskActionRequired) {
    if (target != kTargetSessionPending)
      return base::Fail(
          "async_task_action_required requires session_pending navigation "
          "target");
    if (Blank(n.SessionID))
      return base::Fail("session_pending navigation requires sessionId");
    if (Blank(n.RequestID))
      return base::Fail("session_pending navigation requires requestId");
    // Compared exactly, so surrounding blanks that would pass a blank check make the kind invalid
    // here.
    if (n.PendingKind != kPendingPermission &&
        n.PendingKind != kPendingQuestion)
      return base::Fail(
          "session_pending navigation requires valid pendingKind");
    if (!Blank(n.JobID) || !Blank(n.RunID))
      return base::Fail(
          "session_pending navigation contains unexpected fields");
    return {};
  }
  return base::Failf("unsupported notify type: {}", req.Type);
}

// Trims the text and returns it whole up to 256 code points. A longer one is cut to 255, moved
// back to a word boundary if a late enough one exists, and given an ellipsis: 300 letters without
// a blank become 255 letters and "…".
std::string FitBody(std::string_view body) {
  std::string_view text = base::TrimUnicodeSpace(body);
  size_t runes = 0;
  for (size_t i = 0; i < text.size(); ++runes) {
    i += base::DecodeUtf8(text, i).second;
  }
  if (runes <= kMaxBodyRunes) return std::string(text);

  // The first 255 code points; a byte that is not UTF-8 counts as one and
  // becomes U+FFFD.
  std::string head;
  // A code point takes at most four bytes in UTF-8.
  head.reserve(kCutRunes * 4);
  // No check for the end of the text is needed: more than 256 code points were counted above, so
  // 255 are there.
  for (size_t i = 0, n = 0; n < kCutRunes; ++n) {
    auto [cp, len] = base::DecodeUtf8(text, i);
    base::AppendUtf8(head, cp);
    i += len;
  }
  std::string candidate = base::TrimmedUnicodeSpace(head);
  size_t blank = candidate.find_last_of(" \t\r\n");
  // The explicit npos test is needed because npos is the largest size_t and would pass the second
  // comparison. The offset counts bytes: with the last blank at 200 the text is cut there, with it
  // at 100 the full 255 code points stay, as too much would be lost.
  if (blank != std::string::npos && blank > kMinWordCut) {
    candidate =
        base::TrimmedUnicodeSpace(std::string_view(candidate).substr(0, blank));
  }
  return candidate + "\u2026";
}

// The client is enabled only when both values are non-blank. Otherwise http_ stays null, which is
// why Send tests enabled_ before anything else.
Client::Client(std::string_view url, std::string_view token) {
  std::string u = base::TrimmedUnicodeSpace(url);
  std::string t = base::TrimmedUnicodeSpace(token);
  if (!u.empty() && !t.empty()) {
    enabled_ = true;
    url_ = std::move(u);
    token_ = std::move(t);
    http::HttpClient::Options o;
    o.max_idle_handles = 2;
    http_ = std::make_shared<http::HttpClient>(o);
  }
}

Client::~Client() = default;

base::Status Client::Send(const base::Context& ctx, const Request& req) {
  // Comes before validation, so a disabled client accepts even a malformed request.
  if (!enabled_) return {};
  TRY_STATUS(ValidateRequest(req));

  // The 8 s limit is a deadline on the exchange, so a caller can tell it
  // from other failures (kDeadlineExceeded along the error chain).
  auto [limited, cancel] = base::Context::WithTimeout(ctx, kTimeout);
  http::Request hr;
  hr.ctx = limited;
  hr.method = "POST";
  // The ends were trimmed in the constructor, so a blank found here lies inside the URL. This
  // early return has to cancel the timeout context itself.
  if (HasControl(url_) || url_.find(' ') != std::string::npos) {
    cancel();
    return base::Fail(
        base::Wrap(base::Error(fmt::format("parse {}: invalid character in URL",
                                           base::QuoteText(url_))),
                   "create notify request"));
  }
  hr.url = url_;
  hr.body = EncodeRequest(req);
  hr.header.Set("Content-Type", "application/json");
  hr.header.Set("Authorization", "Bearer " + token_);

  auto resp = http_->Do(hr, kMaxAnswer);
  // The body has already been read into the response, so nothing needs the deadline any more.
  cancel();
  if (!resp) {
    // `where` points into the error, so the step must be chosen before the error is moved into the
    // wrapper; the step itself is a string literal and outlives the move.
    const auto* where = resp.error().As<http::TransferError>();
    const char* step = where && where->after_response ? "read notify response"
                                                      : "send notify request";
    return base::Fail(base::Wrap(std::move(resp.error()), step));
  }

  BridgeResponse answer = DecodeAnswer(resp->body);
  const std::string code = base::TrimmedUnicodeSpace(answer.error_code);
  // The status is judged before the flags. The bridge's own code is preferred over the raw body: a
  // 503 with errorCode "BUSY" reads "notify bridge returned status 503: BUSY".
  if (resp->status_code < 200 || resp->status_code > 299) {
    return base::Failf(
        "notify bridge returned status {}: {}", resp->status_code,
        code.empty() ? base::TrimmedUnicodeSpace(resp->body) : code);
  }
  // Both flags are required, so a 200 with an empty body ends as NOT_ACCEPTED.
  if (!answer.ok || !answer.accepted) {
    return base::Failf("notify bridge rejected request: {}",
                       code.empty() ? "NOT_ACCEPTED" : code);
  }
  return {};
}

std::shared_ptr<Client> NewClient(std::string_view url,
                                  std::string_view token) {
  return std::make_shared<Client>(url, token);
}

// An unset variable becomes an empty string, because a null pointer cannot be turned into a
// string_view; the result is then a disabled client.
std::shared_ptr<Client> NewClientFromEnv() {
  const char* url = std::getenv(kEnvNotifyURL);
  const char* token = std::getenv(kEnvNotifyToken);
  return NewClient(url ? url : "", token ? token : "");
}

std::shared_ptr<Client> DisabledClient() { return NewClient("", ""); }

// Lists the unset or blank variables, separated by commas, by the same blank rule as the
// constructor. An empty result therefore means that NewClientFromEnv gives an enabled client.
std::string MissingBridgeSettings() {
  std::string missing;
  for (const char* name : {kEnvNotifyURL, kEnvNotifyToken}) {
    const char* v = std::getenv(name);
    if (v && !Blank(v)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  return missing;
}

}  // namespace halvorn::notify
