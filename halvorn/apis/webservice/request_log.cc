#include "halvorn/apis/webservice/request_log.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/container/small_vector.hpp>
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

// Lower case without separators, into `out` (at least `name.size()` long);
// returns the length.
size_t normalizeName(std::string_view name, char* out) {
  size_t n = 0;
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    out[n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return n;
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
  // Every name it could match is short: longer ones are built on the heap.
  char small[64];
  std::string large;
  char* buf = small;
  if (name.size() > sizeof small) {
    large.resize(name.size());
    buf = large.data();
  }
  std::string_view n(buf, normalizeName(name, buf));
  if (n.empty()) return false;
  for (auto e : kExact) {
    if (n == e) return true;
  }
  for (auto s : kSuffix) {
    if (n.ends_with(s)) return true;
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
  if (logged_ < kMaxLoggedResponseBytes) {
    size_t room = kMaxLoggedResponseBytes - logged_;
    if (data.size() > room) {
      logged_ += room;
      truncated_ = true;
    } else {
      logged_ += data.size();
    }
  }
  return inner_->Write(data);
}

bool shouldSkipSSELog(const RequestContext& c) {
  const std::string* accept = c.RequestHeader().Find("Accept");
  if (accept && base::ContainsFold(*accept, "text/event-stream")) return true;
  std::string_view path = c.Path();
  return c.Method() == "GET" && path.size() >= 6 &&
         base::EqualFold(path.substr(path.size() - 6), "/event");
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
  // A body the server has not taken in whole may be longer than the route
  // reads; reading it here would wait for all of it, past any limit the
  // handler applies. A route that takes it whole has it in already.
  if (!c.BodyTakenWhole()) return "<omitted: body too large>";
  auto body = c.ReadBody();
  if (!body) return "<failed to read request body>";
  return tallix::pkg::h::LogTextFriendly2(MaskCredentials(*body, content_type),
                                          kMaxLoggedRequestBytes);
}

void AppendHeadersForLog(const Headers& headers, std::string& out) {
  // Names in sorted order, each with its values in the order received.
  using Field = std::pair<std::string_view, std::string_view>;
  boost::container::small_vector<Field, 16> kept;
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
  out += "map[";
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
}

std::string FormatHeadersForLog(const Headers& headers) {
  std::string out;
  AppendHeadersForLog(headers, out);
  return out;
}

HandlerFunc requestLogMiddleware(AccessLogSink sink) {
  return [sink = std::move(sink)](RequestContext& c) {
    if (shouldSkipSSELog(c)) return;  // the chain continues untouched

    std::string id = tallix::pkg::clearuuid::NewRandIDWithLength(8);
    c.SetCtx(c.Ctx().WithValue(std::string(dlog::kLogIdKey), id));
    c.Set(std::string(dlog::kLogIdKey), std::move(id));

    auto start = std::chrono::steady_clock::now();
    // Method and path stay as they are for the whole request; a handler
    // may replace the query, so the first line shows it as it came.
    std::string ip = c.ClientIP();
    std::string body = readRequestBodyForLog(c);

    // Both lines go through one access logger, looked up once, and are
    // formatted into one buffer per thread that keeps its capacity.
    std::optional<dlog::Logger> access;
    thread_local std::string line;
    auto emit = [&] {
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

    line.clear();
    fmt::format_to(std::back_inserter(line),
                   FMT_COMPILE("request in: method={} path={} query={} "
                               "header="),
                   c.Method(), c.Path(), c.RawQuery());
    AppendHeadersForLog(c.RequestHeader(), line);
    line += " body=";
    line += body;
    emit();
    c.Next();
    auto out = [start](std::string& line, const RequestContext& c,
                       const std::string& ip, int status, size_t size) {
      auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      line.clear();
      fmt::format_to(std::back_inserter(line),
                     FMT_COMPILE("request out: method={} path={} status={} "
                                 "latencyMs={} ip={} bodyLen={} errors={}"),
                     c.Method(), c.Path(), status, latency.count(), ip, size,
                     c.ErrorsString());
    };
    // A response the event loop goes on with (a WebSocket) is out when it
    // ends; the request lives until then.
    if (blw.AfterTakeover([&c, sink, out, ip, status = blw.Status(),
                           size = blw.logged_size()] {
          std::string text;
          out(text, c, ip, status, size);
          if (sink) {
            sink(c.Ctx(), text);
          } else {
            dlog::Access(c.Ctx()).Info(text);
          }
        })) {
      return;
    }
    out(line, c, ip, blw.Status(), blw.logged_size());
    emit();
  };
}

}  // namespace halvorn::apis::webservice
