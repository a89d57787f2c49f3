/*
 * Runs an HTTP server on a loopback port that checks signed log pushes and can misbehave on
 * command. An acceptor thread starts one thread per connection, and each of these loops over
 * ReadRequest, VerifyV1, NextFault and, for some faults, Judge, then records the request and acts
 * out the answer. The test's calls and these threads meet in Impl, where mu guards the shared
 * state and cv announces new requests and shutdown. Shutdown relies on an order: set stopping,
 * wake blocked calls, join the acceptor, then join the connection threads.
 */
#include "testing/logservice/fake_log_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace testing_support::logservice {
namespace {

constexpr size_t kMaxHead = 64 << 10;
constexpr size_t kMaxBody = 64 << 20;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' ||
                        s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string Hex(const unsigned char* p, size_t n) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

std::string HmacHex(std::string_view key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac,
       &len);
  return Hex(mac, len);
}

// An MD5 digest of 16 bytes encodes to 24 characters. The buffer gets 25 because EVP_EncodeBlock
// also writes a terminating NUL, which the resize to its return value cuts off.
std::string Md5Base64(std::string_view body) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(body.data(), body.size(), digest, &len, EVP_md5(), nullptr);
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest,
                          int(len));
  out.resize(size_t(n));
  return out;
}

// Empty fields are kept: "a&&b" gives "a", "" and "b", and an empty input gives one empty string.
// Callers that count parts depend on this, and the query loops skip the empty items themselves.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    out.emplace_back(s.substr(start, i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

bool IsDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(),
                                   [](char c) { return c >= '0' && c <= '9'; });
}

void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE, which
    // by default would end the test process. The rest of the bytes is then dropped.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(size_t(n));
  }
}

}  // namespace

// Escapes bytes outside A-Z, a-z, 0-9 and "-_.~" as upper-case hex: "a b/c" becomes "a%20b%2Fc"
// with encode_slash and "a%20b/c" without. The loop variable is unsigned so that a byte such as
// 0xC3 prints as two digits, not as a negative number.
std::string SigEncode(std::string_view s, bool encode_slash) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                 c == '~' || (c == '/' && !encode_slash);
    if (plain) {
      out += char(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = Lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters, so "%41" becomes "A" while "%4" and "%zz" stay as they
    // are. A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]);
      int l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += char(h * 16 + l);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string Received::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool Received::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string Received::Query(std::string_view key) const {
  for (const auto& item : Split(raw_query, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (PercentDecode(item.substr(0, eq)) == key)
      return eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1));
  }
  return "";
}

bool Received::HasQuery(std::string_view key) const {
  for (const auto& item : Split(raw_query, '&')) {
    if (item.empty()) continue;
    if (PercentDecode(item.substr(0, item.find('='))) == key) return true;
  }
  return false;
}

std::string Received::LogStore() const {
  constexpr std::string_view kPrefix = "/v1/logstore/";
  constexpr std::string_view kSuffix = "/logrecord";
  std::string_view p = path;
  // The length test stops prefix and suffix from sharing a slash: "/v1/logstore/logrecord" passes
  // both other tests but has 22 characters, fewer than 13 + 10, so it names no store.
  // "/v1/logstore/app/logrecord" gives "app".
  if (!p.starts_with(kPrefix) || !p.ends_with(kSuffix) ||
      p.size() < kPrefix.size() + kSuffix.size())
    return "";
  p.remove_prefix(kPrefix.size());
  p.remove_suffix(kSuffix.size());
  return PercentDecode(p);
}

nlohmann::json Received::Json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

// Rebuilds the canonical request from what arrived and compares signatures. The first failed test
// sets problem and returns; canonical_request is filled only once the Authorization value's form
// has passed, so a later mismatch can be traced by comparing it with the signer's own text.
SignatureCheck VerifyV1(const Received& r, std::string_view access_key_id,
                        std::string_view secret_key) {
  SignatureCheck out;
  std::string auth = r.Header("Authorization");
  if (auth.empty()) {
    out.problem = "no Authorization header";
    return out;
  }
  auto parts = Split(auth, '/');
  if (parts.size() != 6) {
    out.problem =
        "Authorization has " + std::to_string(parts.size()) + " parts, want 6";
    return out;
  }
  const auto& [version, ak, when, expire, names, signature] =
      std::tie(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
  if (version != "nimbra-auth-v1") {
    out.problem = "auth version " + version;
    return out;
  }
  if (ak != access_key_id) {
    out.problem = "unknown access key id";
    return out;
  }
  // 2024-01-02T03:04:05Z
  if (when.size() != 20 || when[4] != '-' || when[7] != '-' ||
      when[10] != 'T' || when[13] != ':' || when[16] != ':' ||
      when[19] != 'Z') {
    out.problem = "signing time " + when + " is not ISO 8601";
    return out;
  }
  if (!IsDigits(expire)) {
    out.problem = "expiry " + expire + " is not a number";
    return out;
  }

  // Canonical URI: the decoded path, encoded again without touching "/".
  std::string path = PercentDecode(r.path);
  // Decoding first makes equivalent spellings equal: "/v1/a%2Db" and "/v1/a-b" both give
  // "/v1/a-b". The leading slash is taken off and put back, so a path without one gains it.
  std::string_view rest = path;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string uri = path.empty() ? "/" : "/" + SigEncode(rest, false);

  // Canonical query.
  std::vector<std::string> items;
  for (const auto& item : Split(r.raw_query, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string k = PercentDecode(item.substr(0, eq));
    std::string v =
        eq == std::string::npos ? "" : PercentDecode(item.substr(eq + 1));
    if (ToLower(k) == "authorization") continue;
    items.push_back(SigEncode(k, true) + "=" + SigEncode(v, true));
  }
  // Sorting follows encoding, so it compares the escaped text: "b=2&a=1&flag" becomes
  // "a=1&b=2&flag=".
  std::sort(items.begin(), items.end());
  std::string query;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) query += "&";
    query += items[i];
  }

  // Canonical headers: the always-signed four and every x-nimbra- header but
  // the request id, when their trimmed value is not empty.
  static const std::set<std::string> kAlways = {"host", "content-length",
                                                "content-type", "content-md5"};
  std::vector<std::string> entries;
  std::vector<std::string> signed_names;
  for (const auto& [name, value] : r.headers) {
    std::string lower = ToLower(name);
    if (lower == "authorization") continue;
    bool take = kAlways.count(lower) > 0 || (lower.starts_with("x-nimbra-") &&
                                             lower != "x-nimbra-request-id");
    std::string_view v = Trim(value);
    if (!take || v.empty()) continue;
    entries.push_back(SigEncode(lower, true) + ":" + SigEncode(v, true));
    signed_names.push_back(lower);
  }
  std::sort(entries.begin(), entries.end());
  std::sort(signed_names.begin(), signed_names.end());
  std::string headers;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) headers += "\n";
    headers += entries[i];
  }
  std::string want_names;
  for (size_t i = 0; i < signed_names.size(); ++i) {
    if (i) want_names += ";";
    want_names += signed_names[i];
  }

  out.canonical_request = r.method + "\n" + uri + "\n" + query + "\n" + headers;
  // The signer's list has to match exactly: lower case, sorted and joined with ";". Testing it
  // before the signature gives a message that shows both lists instead of a bare mismatch.
  if (names != want_names) {
    out.problem = "signed headers " + names + ", want " + want_names;
    return out;
  }
  std::string prefix = version + "/" + ak + "/" + when + "/" + expire;
  // The key of the second HMAC is the 64-character hex text of the first, not its 32 raw bytes,
  // and the prefix ties it to version, key id, time and expiry. A signer that uses the raw bytes
  // gets a mismatch.
  std::string signing_key = HmacHex(secret_key, prefix);
  std::string want = HmacHex(signing_key, out.canonical_request);
  if (signature != want) {
    out.problem = "signature mismatch";
    return out;
  }
  out.ok = true;
  return out;
}

// ak, sk, listen_fd and port are set before the acceptor thread starts and are read without a lock
// afterwards. stopping is atomic because the loops poll it without mu; the containers, counters
// and fault settings are guarded by mu.
struct FakeLogService::Impl {
  std::string ak;
  std::string sk;
  int listen_fd = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // requests arrived, or stopping
  std::deque<Fault> script;
  Fault fallback = Fault::kNone;
  std::chrono::milliseconds stall{std::chrono::seconds(30)};
  std::vector<Received> requests;
  // Runs parallel to requests: both grow under one lock, so accepted[i] belongs to requests[i].
  std::vector<bool> accepted;
  // "METHOD /path" -> status and body.
  std::map<std::string, std::pair<int, std::string>> answers;
  std::vector<int> open_fds;
  std::vector<std::thread> threads;
  int connections = 0;
  size_t stalling = 0;

  void AcceptLoop();
  void Serve(int fd, int index);
  // Reads one request; false on close, error or a malformed request.
  bool ReadRequest(int fd, std::string& buf, Received& out);
  bool Fill(int fd, std::string& buf);
  Fault NextFault();
  // The normal answer: validation of signature, digest and body.
  std::pair<int, std::string> Judge(const Received& r, bool* ok) const;
};

// Appends whatever one read brings, which may include the start of the next request. Waiting in
// steps of 100 ms lets the loop notice stopping; stop, close and error all return false.
bool FakeLogService::Impl::Fill(int fd, std::string& buf) {
  char chunk[16384];
  while (!stopping) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 100);
    if (rc < 0) return false;
    if (rc == 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  }
  return false;
}

// buf outlives the call: bytes after this request stay in it for the next one on the same
// connection. On false, out may be partly filled and the caller gives the connection up.
bool FakeLogService::Impl::ReadRequest(int fd, std::string& buf,
                                       Received& out) {
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHead || !Fill(fd, buf)) return false;
  }
  std::string head = buf.substr(0, head_end);
  buf.erase(0, head_end + 4);
  size_t line_end = head.find("\r\n");
  out.request_line = head.substr(0, line_end);
  auto words = Split(out.request_line, ' ');
  if (words.size() != 3) return false;
  out.method = words[0];
  out.target = words[1];
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  out.raw_query = q == std::string::npos ? "" : out.target.substr(q + 1);
  if (line_end != std::string::npos) {
    for (const auto& line : Split(head.substr(line_end + 2), '\n')) {
      std::string_view l = line;
      if (l.ends_with('\r')) l.remove_suffix(1);
      auto colon = l.find(':');
      if (colon == std::string_view::npos) return false;
      out.headers.emplace_back(std::string(l.substr(0, colon)),
                               std::string(Trim(l.substr(colon + 1))));
    }
  }
  // Chunked coding wins over Content-Length. For "5\r\nhello\r\n0\r\n\r\n" the loop reads size 5,
  // waits for 7 bytes so that the CRLF is in too, keeps "hello", then meets size 0 and finishes.
  if (EqualFold(out.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!Fill(fd, buf)) return false;
      }
      size_t size = std::strtoul(buf.substr(0, eol).c_str(), nullptr, 16);
      buf.erase(0, eol + 2);
      while (buf.size() < size + 2) {
        if (out.body.size() + size > kMaxBody || !Fill(fd, buf)) return false;
      }
      out.body += buf.substr(0, size);
      buf.erase(0, size + 2);
      if (size == 0) return true;
    }
  }
  std::string cl = out.Header("Content-Length");
  size_t want = cl.empty() ? 0 : std::strtoull(cl.c_str(), nullptr, 10);
  if (want > kMaxBody) return false;
  while (buf.size() < want) {
    if (!Fill(fd, buf)) return false;
  }
  out.body = buf.substr(0, want);
  buf.erase(0, want);
  return true;
}

// Each request uses up one scripted fault, whichever connection it came on, so Fault::kNone in the
// script lets one request through between failures. Once the script is empty the fallback holds.
Fault FakeLogService::Impl::NextFault() {
  std::lock_guard lock(mu);
  if (!script.empty()) {
    Fault f = script.front();
    script.pop_front();
    return f;
  }
  return fallback;
}

// Tests run in a fixed order: signature (403), other operations, digest (400), then the body's
// form (400). *ok says whether the request counts as accepted. Takes mu for the scripted answers,
// so the caller must not hold it.
std::pair<int, std::string> FakeLogService::Impl::Judge(const Received& r,
                                                        bool* ok) const {
  *ok = false;
  auto error = [&](int status, std::string_view code, std::string_view msg) {
    return std::pair{
        status, nlohmann::json{{"code", code},
                               {"message", msg},
                               {"requestId", r.Header("x-nimbra-request-id")}}
                    .dump()};
  };
  if (!r.signature.ok)
    return error(403, "AccessDenied", "signature: " + r.signature.problem);
  if (r.method != "POST" || r.LogStore().empty()) {
    // Any other operation: its scripted answer, else an empty object.
    std::lock_guard lock(mu);
    // The key uses the path as received, without the query and with its escapes, so a test has to
    // register the same spelling.
    auto it = answers.find(r.method + " " + r.path);
    *ok = true;
    if (it == answers.end()) return {200, "{}"};
    *ok = it->second.first < 400;
    return it->second;
  }
  if (std::string md5 = r.Header("Content-Md5");
      !md5.empty() && md5 != Md5Base64(r.body))
    return error(400, "BadDigest", "Content-Md5 does not match the body");
  auto body = r.Json();
  if (!body.is_object() || !body.contains("logRecords") ||
      !body["logRecords"].is_array())
    return error(400, "InvalidArgument", "body is not a push");
  *ok = true;
  return {200, "{}"};
}

void FakeLogService::Impl::AcceptLoop() {
  while (!stopping) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping) return;
      continue;
    }
    std::lock_guard lock(mu);
    // Checked again under mu, where the destructor sets stopping and shuts down open_fds: a new
    // socket is either listed before that sweep or closed here.
    if (stopping) {
      ::close(fd);
      return;
    }
    int index = ++connections;
    open_fds.push_back(fd);
    threads.emplace_back([this, fd, index] { Serve(fd, index); });
  }
}

void FakeLogService::Impl::Serve(int fd, int index) {
  std::string buf;
  while (!stopping) {
    Received r;
    if (!ReadRequest(fd, buf, r)) break;
    r.connection = index;
    r.signature = VerifyV1(r, ak, sk);
    Fault fault = NextFault();
    bool ok = false;
    std::pair<int, std::string> answer{0, ""};
    // A short body still carries a complete success head.
    const bool answers = fault == Fault::kNone || fault == Fault::kShortBody;
    // Judge's verdict also counts for kShortBody, although the bytes sent there are fixed; for the
    // other faults answer stays empty and the request is not accepted.
    if (answers) answer = Judge(r, &ok);
    {
      std::lock_guard lock(mu);
      // Recorded before answering, so a client that has its reply finds the request in Requests().
      requests.push_back(r);
      accepted.push_back(answers && ok);
    }
    cv.notify_all();

    std::string rid = r.Header("x-nimbra-request-id");
    auto reply = [&](int status, std::string_view reason,
                     std::string_view body) {
      SendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: "
                              "application/json\r\nx-nimbra-request-id: {}\r\n"
                              "x-nimbra-debug-id: fake-{}\r\nContent-Length: "
                              "{}\r\n\r\n{}",
                              status, reason, rid, index, body.size(), body));
    };
    bool close_after = false;
    switch (fault) {
      case Fault::kNone:
        reply(answer.first, answer.first == 200 ? "OK" : "Refused",
              answer.second);
        break;
      case Fault::kStall: {
        std::unique_lock lock(mu);
        ++stalling;
        // The wait gives up mu, so other connections go on. It ends after stall or at shutdown,
        // and the connection then closes with no answer.
        cv.wait_for(lock, stall, [&] { return stopping.load(); });
        --stalling;
        close_after = true;
        break;
      }
      case Fault::kStatus500:
        reply(500, "Internal Server Error",
              R"({"code":"InternalError","message":"try again"})");
        break;
      case Fault::kStatus503:
        reply(503, "Service Unavailable", "");
        break;
      case Fault::kStatus403:
        reply(403, "Forbidden",
              R"({"code":"AccessDenied","message":"not allowed"})");
        break;
      case Fault::kGarbage:
        SendAll(fd, "\x01\x02 this is not http at all\r\n\r\n");
        close_after = true;
        break;
      case Fault::kCloseMidAnswer:
        SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: applic");
        close_after = true;
        break;
      case Fault::kShortBody:
        // The head promises 100 bytes and only 11 follow before the close, so a client sees
        // success and then a truncated body.
        SendAll(fd,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                "Content-Length: 100\r\n\r\n{\"partial\":");
        close_after = true;
        break;
      case Fault::kHangUp:
        close_after = true;
        break;
    }
    if (close_after || EqualFold(r.Header("Connection"), "close")) break;
  }
  {
    std::lock_guard lock(mu);
    // Removed before the close: once closed, the number can be reused by another socket, which the
    // destructor would then shut down.
    std::erase(open_fds, fd);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

FakeLogService::FakeLogService(std::string access_key_id,
                               std::string secret_key)
    : impl_(std::make_unique<Impl>()) {
  impl_->ak = std::move(access_key_id);
  impl_->sk = std::move(secret_key);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(impl_->listen_fd, 64);
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);
  // Started last, when the socket listens and the fields that the thread reads without a lock are
  // set.
  impl_->acceptor = std::thread([this] { impl_->AcceptLoop(); });
}

FakeLogService::~FakeLogService() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  impl_->cv.notify_all();
  ::shutdown(impl_->listen_fd, SHUT_RDWR);
  // The shutdown of the listening socket makes a blocked accept4 return. Joining here guarantees
  // that no thread is added after the swap below.
  impl_->acceptor.join();
  ::close(impl_->listen_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  // Joined without mu, because Serve needs it to remove its descriptor and would otherwise never
  // end.
  for (auto& t : threads) t.join();
}

uint16_t FakeLogService::port() const { return impl_->port; }
std::string FakeLogService::Endpoint() const {
  return fmt::format("127.0.0.1:{}", impl_->port);
}
std::string FakeLogService::Url() const { return "http://" + Endpoint(); }

void FakeLogService::Script(std::vector<Fault> faults) {
  std::lock_guard lock(impl_->mu);
  // Replaces what is left of an earlier script; it does not append.
  impl_->script.assign(faults.begin(), faults.end());
}

void FakeLogService::Answer(std::string method, std::string path, int status,
                            std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->answers[method + " " + path] = {status, std::move(body)};
}

void FakeLogService::SetDefault(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = fault;
}

void FakeLogService::SetStall(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->stall = d;
}

std::vector<Received> FakeLogService::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

size_t FakeLogService::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

// Counts refused and faulted requests too, from the start of the server; false means the timeout
// came first.
bool FakeLogService::WaitForRequests(size_t n,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout,
                            [&] { return impl_->requests.size() >= n; });
}

size_t FakeLogService::Stalling() const {
  std::lock_guard lock(impl_->mu);
  return impl_->stalling;
}

// A request whose answer was cut off by kShortBody is included if Judge accepted it, so an
// accepted retry of it appears as a second entry.
std::vector<Received> FakeLogService::Accepted() const {
  std::lock_guard lock(impl_->mu);
  std::vector<Received> out;
  for (size_t i = 0; i < impl_->requests.size(); ++i) {
    if (impl_->accepted[i]) out.push_back(impl_->requests[i]);
  }
  return out;
}

// Flattens the pushes: two accepted pushes with 2 and 3 records give five entries, in the order
// the requests were recorded.
std::vector<nlohmann::json> FakeLogService::Records() const {
  std::vector<nlohmann::json> out;
  for (const auto& r : Accepted()) {
    auto body = r.Json();
    for (const auto& rec : body["logRecords"]) out.push_back(rec);
  }
  return out;
}

// Counts connections ever accepted, closed ones too; two requests over one kept-open connection
// leave it at 1.
size_t FakeLogService::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return size_t(impl_->connections);
}

}  // namespace testing_support::logservice
