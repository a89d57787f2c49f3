#include "halvorn/apis/webservice/request_log.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>

#include "base/strings.h"
#include "halvorn/apis/webservice/webservice.h"
#include "halvorn/infra/dlog/dlog.h"
#include "tallix/pkg/clearuuid/clearuuid.h"
#include "tallix/pkg/h/h.h"

namespace halvorn::apis::webservice {

namespace dlog = halvorn::infra::dlog;

namespace {

std::string normalizeName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out.push_back(
        static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Skips a JSON string starting at the quote at `i`; returns the index after
// its closing quote (or the end).
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// End of the JSON value starting at `i` (string, object, array or bare
// token); tolerant of truncated input.
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' &&
         s[i] != ' ' && s[i] != '\n' && s[i] != '\r' && s[i] != '\t') {
    ++i;
  }
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() &&
         (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
    ++i;
  return i;
}

// Masks "name": value pairs whose name is a credential. Works on text that
// is not valid JSON too (cut or malformed bodies), keeping all other bytes.
std::string maskJSONLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out.push_back(s[i++]);
      continue;
    }
    size_t end = skipString(s, i);
    std::string_view key = s.substr(i + 1, end > i + 1 ? end - i - 2 : 0);
    out.append(s.substr(i, end - i));
    size_t colon = skipSpace(s, end);
    if (colon < s.size() && s[colon] == ':' && IsCredentialName(key)) {
      size_t value = skipSpace(s, colon + 1);
      size_t value_end = skipValue(s, value);
      out.append(s.substr(end, value - end));
      out.append("\"***\"");
      i = value_end;
      continue;
    }
    i = end;
  }
  return out;
}

std::string maskForm(std::string_view s) {
  std::string out;
  bool first = true;
  for (const auto& pair : base::Split(s, "&")) {
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::string_view key = std::string_view(pair).substr(0, eq);
    auto decoded = base::QueryUnescape(key);
    if (eq != std::string::npos &&
        IsCredentialName(decoded ? *decoded : std::string(key))) {
      out.append(key);
      out.append("=***");
    } else {
      out.append(pair);
    }
  }
  return out;
}

}  // namespace

bool IsCredentialName(std::string_view name) {
  static const std::array<std::string_view, 13> kExact = {
      "key",    "auth",      "pwd",        "passwd",   "signature",
      "secret", "token",     "apikey",     "password", "accesskeyid",
      "cookie", "setcookie", "credentials"};
  static const std::array<std::string_view, 10> kSuffix = {
      "token",     "secret",     "password",   "apikey",        "accesskey",
      "secretkey", "privatekey", "credential", "authorization", "cookie"};
  std::string n = normalizeName(name);
  if (n.empty()) return false;
  for (auto e : kExact) {
    if (n == e) return true;
  }
  for (auto s : kSuffix) {
    if (n.size() >= s.size() &&
        n.compare(n.size() - s.size(), s.size(), s) == 0) {
      return true;
    }
  }
  return false;
}

std::string MaskCredentials(std::string_view body,
                            std::string_view content_type) {
  if (base::ContainsFold(content_type, "application/x-www-form-urlencoded")) {
    return maskForm(body);
  }
  if (body.find('"') == std::string_view::npos) return std::string(body);
  return maskJSONLike(body);
}

base::Status bodyLogWriter::Write(std::string_view data) {
  if (!truncated_ && body_.size() < kMaxLoggedResponseBytes) {
    size_t room = kMaxLoggedResponseBytes - body_.size();
    if (data.size() > room) {
      body_.append(data.substr(0, room));
      truncated_ = true;
    } else {
      body_.append(data);
    }
  }
  return inner_->Write(data);
}

bool shouldSkipSSELog(const RequestContext& c) {
  if (base::ToLower(c.GetHeader("Accept")).find("text/event-stream") !=
      std::string::npos) {
    return true;
  }
  std::string path = base::ToLower(c.Path());
  return c.Method() == "GET" && path.size() >= 6 &&
         path.compare(path.size() - 6, 6, "/event") == 0;
}

bool shouldLogBody(std::string_view content_type) {
  std::string ct = base::ToLower(content_type);
  if (ct.empty()) return true;
  for (auto no : {"multipart/form-data", "application/octet-stream",
                  "text/event-stream"}) {
    if (ct.find(no) != std::string::npos) return false;
  }
  for (auto yes : {"application/json", "application/x-www-form-urlencoded",
                   "text/", "application/xml", "application/javascript"}) {
    if (ct.find(yes) != std::string::npos) return true;
  }
  return false;
}

std::string readRequestBodyForLog(RequestContext& c) {
  const std::string& m = c.Method();
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return {};
  // Chat-bot credentials (tokens, app secrets, encrypt keys) travel in these
  // bodies under names that no mask can be sure to know.
  if (c.Path().find("/rererora-router/identities") != std::string::npos) {
    return "<omitted: channel credentials>";
  }
  std::string content_type = c.GetHeader("Content-Type");
  if (!shouldLogBody(content_type)) return "<omitted: non-text body>";
  if (c.ContentLength() && *c.ContentLength() > kMaxLoggedRequestBytes) {
    return "<omitted: body too large>";
  }
  if (!c.HasBody()) return {};
  auto body = c.ReadBody();
  if (!body) return "<failed to read request body>";
  return tallix::pkg::h::LogTextFriendly2(MaskCredentials(*body, content_type),
                                          kMaxLoggedRequestBytes);
}

std::string FormatHeadersForLog(const Headers& headers) {
  // Names in sorted order, each with its values in the order received.
  std::vector<std::pair<std::string_view, std::string_view>> kept;
  kept.reserve(headers.entries().size());
  for (const auto& [k, v] : headers.entries()) {
    if (IsCredentialName(k) || base::EqualFold(k, "Api-Key") ||
        base::EqualFold(k, "X-Api-Key")) {
      continue;
    }
    kept.emplace_back(k, v);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.first < b.first;
  });
  std::string out = "map[";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i == 0 || kept[i].first != kept[i - 1].first) {
      if (i > 0) out += "] ";
      out += kept[i].first;
      out += ":[";
    } else {
      out += ' ';
    }
    out += kept[i].second;
  }
  if (!kept.empty()) out += ']';
  out += "]";
  return out;
}

HandlerFunc requestLogMiddleware(AccessLogSink sink) {
  return [sink = std::move(sink)](RequestContext& c) {
    if (shouldSkipSSELog(c)) return;  // the chain continues untouched

    std::string id = tallix::pkg::clearuuid::NewRandIDWithLength(8);
    c.SetCtx(c.Ctx().WithValue(std::string(dlog::kLogIdKey), id));
    c.Set(std::string(dlog::kLogIdKey), id);

    auto start = std::chrono::steady_clock::now();
    std::string method = c.Method();
    std::string path = c.Path();
    std::string query = c.RawQuery();
    std::string ip = c.ClientIP();
    std::string body = readRequestBodyForLog(c);

    // Both lines go through one access logger, looked up once.
    std::optional<dlog::Logger> access;
    auto emit = [&](const std::string& line) {
      if (sink) {
        sink(c.Ctx(), line);
        return;
      }
      if (!access) access.emplace(dlog::Access(c.Ctx()));
      access->Info(line);
    };

    ResponseWriter* inner = &c.Writer();
    bodyLogWriter blw(inner);
    c.SetWriter(&blw);
    struct Restore {
      RequestContext& c;
      ResponseWriter* w;
      ~Restore() { c.SetWriter(w); }
    } restore{c, inner};

    emit(fmt::format(
        FMT_COMPILE("request in: method={} path={} query={} header={} "
                    "body={}"),
        method, path, query, FormatHeadersForLog(c.RequestHeader()), body));
    c.Next();
    auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    emit(fmt::format(FMT_COMPILE("request out: method={} path={} status={} "
                                 "latencyMs={} ip={} bodyLen={} errors={}"),
                     method, path, blw.Status(), latency.count(), ip,
                     blw.body().size(), c.ErrorsString()));
  };
}

}  // namespace halvorn::apis::webservice
