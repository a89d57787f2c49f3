/*
 * Plays a web console behind a proxy for tests: it records requests and answers them from canned
 * or settable data. Serve checks that the target belongs to the configured origin, then runs the
 * script registered for the path, or else waits the set delay and falls through to Default.
 * Default picks an answer by path, and some paths change state, so an uploaded item shows up in a
 * later list. Tests change and read that state from their own thread while requests are served, so
 * it is guarded by one mutex, which is released before a reply is written.
 */
#include "testing/console/fake_console.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <thread>

namespace testing_support::console {

using nlohmann::json;

namespace {

std::string PathOf(std::string_view target_path_and_query) {
  // Without a query the position is npos, and substr then takes the whole text.
  auto q = target_path_and_query.find('?');
  return std::string(target_path_and_query.substr(0, q));
}

void ReplyJson(Conn& conn, const json& body, int status = 200) {
  conn.Reply(status, body.dump(), {{"Content-Type", "application/json"}});
}

// The result sits beside a code of its own. An error envelope such as code 400 still travels with
// HTTP status 200 unless ReplyJson is given another status.
json Envelope(json result, int code = 0, std::string message = "success") {
  return json{{"code", code}, {"message", message}, {"result", result}};
}

// Decodes a form value: "a%20b+c" becomes "a b c". A percent sign without two hex digits after it
// is copied unchanged.
std::string FormDecode(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && std::isxdigit(v[i + 1]) &&
               std::isxdigit(v[i + 2])) {
      out += static_cast<char>(
          std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16));
      // Skips the two hex digits; the loop steps over the percent sign.
      i += 2;
    } else {
      out += v[i];
    }
  }
  return out;
}

// Returns the decoded value of the first pair with this key. For "/x?a=1&b=2%203" and key "b" that
// is "2 3". Keys are compared undecoded, and a missing key cannot be told from an empty value.
std::string QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // When a pair has no "=", the first test compares its whole text, so the second is needed to
    // pass over a bare key.
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) {
      return FormDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return "";
}

}  // namespace

// UTC time in the form 2030-01-02T03:04:05Z, 20 characters, which fits the buffer. A negative
// duration gives a moment in the past, handy for expired tokens.
std::string TimeFromNow(std::chrono::seconds d) {
  std::time_t t = std::time(nullptr) + d.count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

FakeConsole::FakeConsole(std::string origin)
    : origin_(std::move(origin)),
      expired_at_(TimeFromNow(std::chrono::hours(2))),
      server_([this](const ReceivedRequest& req, Conn& conn) {
        Serve(req, conn);
      }) {}

FakeConsole::~FakeConsole() = default;

std::vector<ReceivedRequest> FakeConsole::RequestsFor(
    std::string_view path) const {
  std::vector<ReceivedRequest> out;
  for (auto& r : server_.Requests()) {
    std::string_view t = r.target;
    // Requests for another origin are recorded by the server but skipped here. The query is cut
    // off before comparing, so "/a?b=1" counts for "/a".
    if (!t.starts_with(origin_)) continue;
    if (PathOf(t.substr(origin_.size())) == path) out.push_back(r);
  }
  return out;
}

void FakeConsole::On(std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // A later script for the same path replaces the earlier one.
  scripts_[std::move(path)] = std::move(handler);
}

void FakeConsole::Reply(std::string path, int status, std::string body) {
  // The status and body are captured by copy, since the handler outlives this call and may run
  // many times.
  On(std::move(path), [status, body](const ReceivedRequest&, Conn& conn) {
    conn.Reply(status, body, {{"Content-Type", "application/json"}});
  });
}

void FakeConsole::Clear(std::string_view path) {
  std::lock_guard lock(mu_);
  // Clearing a path without a script does nothing; afterwards the path gets its default answer
  // again.
  if (auto it = scripts_.find(path); it != scripts_.end()) scripts_.erase(it);
}

void FakeConsole::SetUserID(std::string id) {
  std::lock_guard lock(mu_);
  user_id_ = std::move(id);
}

void FakeConsole::SetGatewayToken(std::string token, std::string expired_at) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
  expired_at_ = std::move(expired_at);
}

void FakeConsole::SetSkills(json list) {
  std::lock_guard lock(mu_);
  skills_ = std::move(list);
}

void FakeConsole::SetSkillDetail(std::string code, json detail) {
  std::lock_guard lock(mu_);
  details_[std::move(code)] = std::move(detail);
}

std::vector<json> FakeConsole::Reports() const {
  // Returns a copy made under the lock, so the caller can examine it while further reports arrive.
  std::lock_guard lock(mu_);
  return reports_;
}

std::map<std::string, json> FakeConsole::CLIAuths() const {
  std::lock_guard lock(mu_);
  return cli_;
}

void FakeConsole::SetShareCredential(json result) {
  std::lock_guard lock(mu_);
  share_credential_ = std::move(result);
}

void FakeConsole::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

void FakeConsole::Serve(const ReceivedRequest& req, Conn& conn) {
  // The proxy takes absolute-form targets only, for the console it serves.
  std::string_view t = req.target;
  // The slash ends the host part; without it a longer host that merely begins with the origin's
  // text would pass.
  if (!t.starts_with(origin_ + "/")) {
    conn.Reply(400, "absolute-form target for the console required");
    return;
  }
  const std::string path = PathOf(t.substr(origin_.size()));
  Handler script;
  std::chrono::milliseconds delay;
  {
    // The script is copied out and runs after the lock is gone, so it may itself call On or Clear,
    // and a slow one does not hold up other requests.
    std::lock_guard lock(mu_);
    if (auto it = scripts_.find(path); it != scripts_.end())
      script = it->second;
    delay = delay_;
  }
  // A script bypasses both the delay and the default state; it must write the whole reply itself.
  if (script) {
    script(req, conn);
    return;
  }
  // When the wait reports a stop, the request is dropped without a reply.
  if (delay.count() > 0 && conn.WaitStop(delay)) return;
  Default(path, req, conn);
}

void FakeConsole::Default(const std::string& path, const ReceivedRequest& req,
                          Conn& conn) {
  // With exceptions off, malformed JSON gives a discarded value for which is_object() is false, so
  // the checks below handle it like any other wrong body.
  json body = json::parse(req.body, nullptr, false);
  // A unique_lock, because each branch builds its reply from the shared state and then unlocks
  // before writing to the connection; a slow reader would otherwise block the setters.
  std::unique_lock lock(mu_);
  if (path == kUserInfoPath) {
    // This path answers with a success flag and a log id instead of the code and message envelope,
    // for refusals too.
    if (req.method != "POST" || !body.is_object() ||
        body.value("method", "") != "common/userInfo") {
      lock.unlock();
      ReplyJson(conn, {{"success", false}, {"log_id", "l-1"}});
      return;
    }
    json r = {{"success", true},
              {"log_id", "l-1"},
              {"result",
               {{"nimbraUserId", user_id_},
                {"displayName", "Test User"},
                {"accountType", 1},
                {"whiteModules", {{"skills", true}}}}}};
    lock.unlock();
    ReplyJson(conn, r);
  } else if (path == kShareCredentialPath) {
    json r = Envelope(share_credential_);
    lock.unlock();
    ReplyJson(conn, r);
  } else if (path == kShareCreatePath) {
    if (!body.is_object()) {
      lock.unlock();
      ReplyJson(conn, Envelope(nullptr, 400, "bad share"));
      return;
    }
    // Codes follow the number of stored shares: s1, s2 and so on. They stay unique only as long as
    // no share is removed.
    std::string code = "s" + std::to_string(shares_.size() + 1);
    shares_[code] = body;
    lock.unlock();
    ReplyJson(conn, Envelope({{"code", code}}));
  } else if (path == kShareQueryPath) {
    std::string target = req.target;
    std::string code;
    if (auto q = target.find("code="); q != std::string::npos) {
      // The value starts 5 characters after the match and runs to the next "&": in "code=s1&x=2"
      // the length is 7 - 0 - 5 = 2. Without an "&" the length is huge and substr stops at the
      // end.
      code = target.substr(q + 5, target.find('&', q) - q - 5);
    }
    auto it = shares_.find(code);
    json r = it == shares_.end() ? Envelope(nullptr, 404, "share not found")
                                 : Envelope(it->second);
    lock.unlock();
    ReplyJson(conn, r);
  } else if (path == kGatewayTokenPath) {
    json r = Envelope({{"token", token_}, {"expired_at", expired_at_}});
    lock.unlock();
    ReplyJson(conn, r);
  } else if (path == kStsReportPath) {
    if (!body.is_object()) {
      lock.unlock();
      ReplyJson(conn, Envelope(nullptr, 400, "bad report"));
      return;
    }
    // Only JSON objects get this far, so a refused report does not appear in Reports().
    reports_.push_back(body);
    lock.unlock();
    ReplyJson(conn, Envelope(nullptr));
  } else if (path == kIndicatorPath) {
    lock.unlock();
    ReplyJson(
        conn,
        Envelope({{"table_data", {{"create_tasks", 3}, {"chat_calls", 7}}},
                  {"line_graph",
                   {{"data", {{"chat_calls", {1, 2, 4}}}},
                    {"x_axis", {"d1", "d2", "d3"}}}}}));
  } else if (path == kMcpToolConfigPath) {
    lock.unlock();
    ReplyJson(conn, Envelope({{"data", {{"search", {{"type", "remote"}}}}}}));
  } else if (path == kCLIListPath) {
    // Starting from an explicit array makes an empty list "[]" rather than null.
    json list = json::array();
    for (auto& [name, item] : cli_) list.push_back(item);
    lock.unlock();
    ReplyJson(conn, Envelope(list));
  } else if (path == kCLIUploadPath) {
    if (!body.is_object() || !body.contains("appName")) {
      lock.unlock();
      ReplyJson(conn, Envelope(nullptr, 400, "appName required"));
      return;
    }
    std::string app = body.value("appName", "");
    json item = {{"id", "cli-" + app},
                 {"appName", app},
                 {"fileType", "json"},
                 {"stovikURL", "stovik://cli/" + app},
                 {"fileName", body.value("fileName", "")},
                 {"status", "active"}};
    // A second upload for the same app replaces the first.
    cli_[app] = item;
    lock.unlock();
    ReplyJson(conn, Envelope(item));
  } else if (path == kCLIDeletePath) {
    // A body without an appName looks up the empty name, which ends in the 404 envelope unless an
    // app was uploaded under it.
    std::string app = body.is_object() ? body.value("appName", "") : "";
    if (cli_.erase(app) == 0) {
      lock.unlock();
      ReplyJson(conn, Envelope(nullptr, 404, "no such app"));
      return;
    }
    lock.unlock();
    ReplyJson(conn, Envelope(nullptr));
  } else if (path == kInferencePath) {
    lock.unlock();
    // Streamed like the console's inference: chunked server-sent events.
    conn.Raw(
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
        "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      // Doubled braces are fmt's escape for single ones. The first event is 51 bytes long, so its
      // chunk starts with the size in hex, 33.
      std::string ev = fmt::format(
          "data: "
          "{{\"choices\":[{{\"delta\":{{\"content\":\"part{}\"}}}}]}}\n\n",
          i);
      conn.Raw(fmt::format("{:x}\r\n{}\r\n", ev.size(), ev));
    }
    std::string done = "data: [DONE]\n\n";
    // The closing event has 14 bytes, size e; the zero-length chunk after it ends the body.
    conn.Raw(fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", done.size(), done));
  } else if (path == kSkillListPath) {
    json list = skills_;
    lock.unlock();
    ReplyJson(conn, Envelope(list));
  } else if (path == kSkillDetailPath) {
    std::string code = QueryValue(req.target, "skillCode");
    auto it = details_.find(code);
    json r = it == details_.end() ? Envelope(nullptr, 404, "skill not found")
                                  : Envelope(it->second);
    lock.unlock();
    ReplyJson(conn, r);
  } else if (path == kSkillFilePath || path == kSkillArtifactPath ||
             path == kLabelListPath) {
    lock.unlock();
    ReplyJson(conn, Envelope(json::array({{{"name", "x"}}})));
  } else {
    lock.unlock();
    // Unlike the refusals above, an unknown path also gets 404 as its HTTP status.
    ReplyJson(conn, Envelope(nullptr, 404, "no such api"), 404);
  }
}

}  // namespace testing_support::console
