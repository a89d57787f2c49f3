/*
 * Sends one HTTP request over libcurl and hands back a response whose body is read on demand.
 * Execute picks a client and transport, then drives an Exchange: Prepare validates and configures,
 * RunToHead pumps until the head is in, and later Read calls pump the rest of the body through the
 * same object. Curl's callbacks fill the buffers and timestamps that Pump checks against deadlines
 * and idle limits. The lower half merges configuration layers into transport settings and keeps
 * the process-wide client, which the first init call fixes.
 */
#include "cloudsdk/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/context.h"
#include "base/curl/curl.h"
#include "base/strings.h"
#include "cloudsdk/util/log/logger.h"

namespace cloudsdk::http {

namespace log = util::log;
using base::Clock;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

constexpr int kMaxRedirects = 10;
// A response body is buffered up to this much before the transfer pauses.
constexpr size_t kPauseThreshold = 1 << 20;
// Response heads (all of them, redirects included) are cut off beyond this.
constexpr size_t kMaxHeadBytes = 1 << 20;

bool IsSafeHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0';
  });
}

// Characters kept as they are in a request path; everything else is
// percent-encoded.
bool KeepInPath(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  // strchr also matches the string's terminator, so without the last test a NUL byte would be
  // kept. '%' is not in the list, so a path is taken as unencoded: "%20" goes out as "%2520".
  return std::strchr("-_.~/$&+,:;=@", c) != nullptr && c != 0;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (path.empty() || path.front() != '/') out.push_back('/');
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

// The host is pasted between "://" and the path, so a separator inside it would change the target:
// "a@b" would make "a" a user name and connect to "b".
bool IsSafeHost(std::string_view host) {
  if (host.empty()) return false;
  return std::none_of(host.begin(), host.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u <= ' ' || u == 0x7F || std::strchr("/?#@\\", c) != nullptr;
  });
}

}  // namespace

namespace internal {

// One request and its response, which later serves as the response's body reader. Curl's callbacks
// hold its address, so it must stay in place until the transfer is finished.
class Exchange : public util::Reader, public util::Closer {
 public:
  Exchange(std::shared_ptr<http::Transport> transport, const HTTPClient& client,
           const Request& req)
      : transport_(std::move(transport)),
        settings_(transport_->settings()),
        redirect_disabled_(client.RedirectDisabled()),
        ctx_(req.Context()),
        body_(req.Body()),
        length_(req.Length()),
        method_(req.Method().empty() ? "GET" : req.Method()) {
    start_ = Clock::now();
    last_rx_ = last_tx_ = start_;
    Duration client_timeout = client.Timeout();
    if (client_timeout > Duration::zero()) {
      deadline_ = start_ + client_timeout;
      deadline_text_ = fmt::format(
          "context deadline exceeded (client timeout of {}s exceeded)",
          duration_cast<std::chrono::seconds>(client_timeout).count());
    }
    // A request's own Timeout counts only without a context, and the earlier limit wins: a client
    // limit of 60 s with a request Timeout of 5 puts the deadline 5 s after start_. The text is
    // swapped with it to fit the limit in force.
    if (!ctx_ && req.Timeout() > 0) {
      auto d = start_ + std::chrono::seconds(req.Timeout());
      if (!deadline_ || d < *deadline_) {
        deadline_ = d;
        deadline_text_ = "context deadline exceeded";
      }
    }
  }

  // Gives the curl slot back when the caller never closed the body.
  ~Exchange() override { (void)Close(); }

  // Validates the request and sets up the curl handle.
  base::Status Prepare(const Request& req);
  // Runs the exchange until the final response head has arrived.
  base::Result<std::shared_ptr<HTTPResponse>> RunToHead();

  base::Result<size_t> Read(char* buf, size_t len) override;
  base::Status Close() override;

  const std::string& redacted_url() const { return redacted_url_; }
  const std::string& method() const { return method_; }

 private:
  static size_t HeaderCb(char* data, size_t size, size_t n, void* self);
  static size_t WriteCb(char* data, size_t size, size_t n, void* self);
  static size_t ReadCb(char* data, size_t size, size_t n, void* self);
  static int SeekCb(void* self, curl_off_t offset, int origin);

  base::Status BuildHeaders(const Request& req, bool* gzip);
  base::Status Pump();
  base::Error Fail(std::string text, const base::ErrorKind* kind = nullptr);
  base::Error CurlFailure();
  void Finish(bool reusable);
  // A length of 0 means no body even if a reader is set; a negative length means a body of unknown
  // size.
  bool HasBodyToSend() const { return body_ && length_ != 0; }

  // Must stay declared before settings_, which is a reference obtained through it in the
  // constructor.
  std::shared_ptr<http::Transport> transport_;
  const TransportSettings& settings_;
  bool redirect_disabled_;
  std::optional<base::Context> ctx_;
  std::shared_ptr<util::Reader> body_;
  int64_t length_;
  std::string method_;

  std::unique_ptr<base::curl::Transfer> xfer_;
  std::vector<std::string> header_lines_;
  std::string url_;
  std::string redacted_url_;
  std::string proxy_;
  bool closed_ = false;

  Clock::time_point start_;
  std::optional<Clock::time_point> deadline_;
  std::string deadline_text_;
  // When the caller last began to wait in RunToHead or Read; the default idle limits count from
  // here at the earliest, so pauses between reads are not charged.
  Clock::time_point wait_start_;
  std::optional<Clock::time_point> connected_at_;
  // Set by Pump once the connection is up and the body is handed over; it starts the response
  // header and read limits.
  std::optional<Clock::time_point> sent_at_;
  Clock::time_point last_rx_;
  Clock::time_point last_tx_;

  // Request body.
  std::optional<int64_t> body_start_;
  int64_t sent_ = 0;
  bool body_done_ = false;
  std::optional<base::Error> body_error_;

  // Response head of the block being received.
  bool gzip_ = false;
  int status_ = 0;
  std::string status_text_;
  std::string proto_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool has_location_ = false;
  bool head_ended_ =
      false;  // the last non-interim head ended with its blank line
  int redirects_ = 0;
  bool head_complete_ = false;
  size_t head_bytes_ = 0;
  bool head_too_large_ = false;

  // Response body.
  std::string rx_;
  size_t rx_off_ = 0;
  bool paused_ = false;
  std::optional<base::Error> failure_;

  bool done() const { return xfer_ && xfer_->finished(); }
  CURLcode result() const { return xfer_ ? xfer_->result() : CURLE_OK; }
};

base::Status Exchange::BuildHeaders(const Request& req, bool* gzip) {
  bool has_accept = false, has_expect = false, has_ctype = false;
  bool has_accept_encoding = false, has_range = false;
  auto add = [&](std::string line) {
    header_lines_.push_back(std::move(line));
  };
  for (const auto& [name, value] : req.Headers()) {
    if (!base::IsHttpToken(name)) {
      return base::Fail(fmt::format("invalid header field name \"{}\"",
                                    base::StripControl(name)));
    }
    if (!IsSafeHeaderValue(value)) {
      // The value may be a secret: name the field only.
      return base::Fail(
          fmt::format("invalid header field value for \"{}\"", name));
    }
    // The URL decides the host line and the declared length decides framing.
    if (base::EqualFold(name, "Host") ||
        base::EqualFold(name, "Content-Length") ||
        base::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    has_accept |= base::EqualFold(name, "Accept");
    has_expect |= base::EqualFold(name, "Expect");
    has_ctype |= base::EqualFold(name, "Content-Type");
    // A caller who sets Accept-Encoding gets the bytes as sent, and a slice of a gzip stream
    // cannot be decoded alone, so either header turns automatic gzip off, as does HEAD.
    has_accept_encoding |= base::EqualFold(name, "Accept-Encoding");
    has_range |= base::EqualFold(name, "Range");
    // Curl takes "Name:" as an order to drop the header and "Name;" as one to send it empty, so an
    // empty value needs the semicolon.
    if (value.empty()) {
      add(name + ";");
    } else {
      add(name + ": " + value);
    }
  }
  // Suppress headers that curl would add on its own.
  if (!has_accept) add("Accept:");
  if (!has_expect) add("Expect:");
  // Curl would otherwise label a POST body application/x-www-form-urlencoded.
  if (!has_ctype && method_ == "POST") add("Content-Type:");
  *gzip = !has_accept_encoding && !has_range && method_ != "HEAD";
  return {};
}

base::Status Exchange::Prepare(const Request& req) {
  const std::string& protocol = req.Protocol();
  if (protocol != "http" && protocol != "https") {
    return base::Fail(fmt::format("unsupported protocol scheme \"{}\"",
                                  base::StripControl(protocol)));
  }
  if (!IsSafeHost(req.Host())) {
    return base::Fail(
        fmt::format("invalid host \"{}\"", base::StripControl(req.Host())));
  }
  if (!base::IsHttpToken(method_)) {
    return base::Fail(
        fmt::format("invalid method \"{}\"", base::StripControl(method_)));
  }
  std::string path = EscapePath(req.Uri());
  // Used in error texts, so the query is left out: it can hold a session token. It is still empty
  // when the checks above fail, and Execute then omits the URL prefix.
  redacted_url_ = protocol + "://" + req.Host() + path;
  std::string query = req.QueryString();
  url_ = redacted_url_ + (query.empty() ? "" : "?" + query);

  TRY_STATUS(BuildHeaders(req, &gzip_));

  std::string proxy = req.ProxyUrl();
  if (!proxy.empty()) {
    // The URL may carry credentials: it stays out of every text.
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, proxy.c_str(), 0);
    char* scheme = nullptr;
    std::string proxy_scheme;
    if (rc == CURLUE_OK &&
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
      proxy_scheme = base::ToLower(scheme);
      curl_free(scheme);
    }
    curl_url_cleanup(u);
    if (rc != CURLUE_OK) {
      return base::Fail(
          fmt::format("parse proxy url: {}", curl_url_strerror(rc)));
    }
    static constexpr std::string_view kProxySchemes[] = {
        "http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(std::begin(kProxySchemes), std::end(kProxySchemes),
                  proxy_scheme) == std::end(kProxySchemes)) {
      return base::Fail(
          fmt::format("parse proxy url: unsupported proxy scheme \"{}\"",
                      base::StripControl(proxy_scheme)));
    }
    proxy_ = proxy;
  }

  // The body need not begin at position 0 of its reader. Noting where it stands lets SeekCb rewind
  // to that point; if the reader cannot seek, a rewind is refused.
  if (HasBodyToSend()) {
    if (auto* s = dynamic_cast<util::Seeker*>(body_.get())) {
      if (auto pos = s->Seek(0, util::Whence::kCurrent)) body_start_ = *pos;
    }
  }

  std::string key = protocol + "://" + req.Host() + "|" + proxy;
  xfer_ = std::make_unique<base::curl::Transfer>(transport_->pool_, key);

  // curl's connect limit covers the TLS handshake as well.
  Duration connect = settings_.dial_timeout;
  if (settings_.tls_handshake_timeout && protocol == "https")
    connect += *settings_.tls_handshake_timeout;
  base::curl::Policy policy{
      .proxy = proxy,
      .max_redirects = redirect_disabled_ ? 0 : kMaxRedirects,
      .connect_timeout = duration_cast<milliseconds>(connect),
      .max_connection_age = duration_cast<std::chrono::seconds>(
          settings_.idle_conn_timeout.value_or(defaultLargeInterval)),
      .forbid_reuse = settings_.disable_keep_alives,
      .peer_gate = settings_.peer_gate};
  if (settings_.keep_alive > Duration::zero()) {
    // Whole seconds only: 500 ms would be cut to 0, so the value is raised to at least 1.
    policy.tcp_keepalive =
        std::max(std::chrono::seconds(1),
                 duration_cast<std::chrono::seconds>(settings_.keep_alive));
  }
  TRY_STATUS(xfer_->Configure(policy));
  TRY_STATUS(xfer_->SetURL(url_));
  CURL* e = xfer_->easy();

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::HeaderCb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::WriteCb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::ReadCb);
  curl_easy_setopt(e, CURLOPT_READDATA, this);
  curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::SeekCb);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
  if (gzip_) {
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    // The body is left as it came, which matches RunToHead keeping Content-Encoding in this case.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  for (const std::string& line : header_lines_)
    TRY_STATUS(xfer_->AddHeader(line));
  TRY_STATUS(xfer_->UseHeaders());

  bool send_body = HasBodyToSend();
  // Only a positive length is declared; otherwise -1 tells curl that the size is unknown.
  curl_off_t declared = length_ > 0 ? curl_off_t(length_) : -1;
  if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method_ == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (send_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, declared);
    } else {
      // Without data set, curl would ask the read callback for a POST body; an empty field of size
      // 0 sends none.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(0));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    }
  } else if (send_body || method_ == "PUT" || method_ == "PATCH") {
    // UPLOAD makes curl send PUT, so other methods need CUSTOMREQUEST, including a GET that has a
    // body. PUT and PATCH come here even without a body, so that a length of 0 is declared.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                     send_body ? declared : curl_off_t(0));
    if (method_ != "PUT")
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  // With nothing to send, the response timers can start as soon as the connection is up.
  if (!send_body) body_done_ = true;

  if (ctx_) xfer_->BindContext(*ctx_);
  return {};
}

// Keeps the first failure and returns it to later callers too, so that follow-on errors do not
// hide the cause.
base::Error Exchange::Fail(std::string text, const base::ErrorKind* kind) {
  if (!failure_) failure_ = base::Error(std::move(text), kind);
  return *failure_;
}

// Curl reports a callback that aborted only in general terms, so the reason stored in body_error_
// comes first, and an oversized head replaces curl's text.
base::Error Exchange::CurlFailure() {
  if (body_error_) return Fail(body_error_->message(), body_error_->kind());
  std::string text = base::curl::FailureReason(result(), xfer_->error_buffer());
  if (!proxy_.empty()) text = base::ReplaceAll(text, proxy_, "<proxy>");
  if (head_too_large_) {
    text = fmt::format("response head exceeds {} bytes", kMaxHeadBytes);
  }
  const base::ErrorKind* kind = &base::kIo;
  if (result() == CURLE_OPERATION_TIMEDOUT) kind = nullptr;
  return Fail(std::move(text), kind);
}

// One round of work: check the context, deadline and idle limits, let curl move data, then sleep
// only if nothing arrived. Callers loop and test their own condition again, since a round may end
// without progress. A recorded failure ends later rounds at once.
base::Status Exchange::Pump() {
  if (failure_) return base::Fail(*failure_);
  const bool had_head = head_complete_;
  auto now = Clock::now();
  if (ctx_ && ctx_->Done()) {
    auto err = *ctx_->Err();
    return base::Fail(Fail(err.message(), err.kind()));
  }
  if (deadline_ && now >= *deadline_)
    return base::Fail(Fail(deadline_text_, &base::kDeadlineExceeded));

  // Where the request stands, for the idle limits below.
  if (!connected_at_) {
    curl_off_t pre = 0;
    if (curl_easy_getinfo(xfer_->easy(), CURLINFO_PRETRANSFER_TIME_T, &pre) ==
            CURLE_OK &&
        pre > 0) {
      connected_at_ = now;
      last_tx_ = now;
    }
  }
  if (!sent_at_ && connected_at_ && body_done_) {
    sent_at_ = now;
    // Restarting the read clock here keeps the time spent on sending out of the read limit.
    last_rx_ = now;
  }

  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  if (deadline_) consider(*deadline_);
  if (sent_at_ && !head_complete_) {
    auto t = *sent_at_ + settings_.response_header_timeout;
    if (now >= t) return base::Fail(Fail("timeout awaiting response headers"));
    consider(t);
  }
  if (sent_at_) {
    // A configured read_timeout runs from the last received bytes, even while the caller is busy
    // elsewhere; the default also restarts when a caller begins to wait. With bytes last seen at 0
    // s and Read called at 50 s, a configured 60 s ends at 60 s, while a default of that length
    // would end at 110 s.
    auto since =
        settings_.read_timeout ? last_rx_ : std::max(last_rx_, wait_start_);
    auto t = since + settings_.read_timeout.value_or(defaultSmallInterval);
    if (now >= t) return base::Fail(Fail("read: i/o timeout"));
    consider(t);
  } else if (connected_at_ && !body_done_) {
    auto since =
        settings_.write_timeout ? last_tx_ : std::max(last_tx_, wait_start_);
    auto t = since + settings_.write_timeout.value_or(defaultSmallInterval);
    if (now >= t) return base::Fail(Fail("write: i/o timeout"));
    consider(t);
  }

  // A refusal of the bound on calls waiting for a peer (at the start or at
  // a redirect's hop) keeps its kind.
  if (auto st = xfer_->Start(); !st)
    return base::Fail(Fail(st.error().message(), st.error().kind()));
  if (auto st = xfer_->Perform(); !st)
    return base::Fail(Fail(st.error().message(), st.error().kind()));
  // Progress: sleep only when this round brought nothing new.
  if (done() || (head_complete_ && !had_head) || rx_off_ < rx_.size())
    return {};

  auto wait = milliseconds(1000);
  if (next) {
    // The cast cuts fractions off, so a millisecond is added: with 0.4 ms left the wait is 1 ms,
    // not 0, which would spin until the limit passed.
    auto left =
        duration_cast<milliseconds>(*next - Clock::now()) + milliseconds(1);
    wait = std::min(wait, std::max(milliseconds(0), left));
  }
  if (auto st = xfer_->Wait(wait); !st)
    return base::Fail(Fail(st.error().message()));
  return {};
}

// Returns once the head is complete; the body may still be arriving, and Read carries the transfer
// on. An answer such as 404 is a success here, since only failures of the exchange itself become
// errors.
base::Result<std::shared_ptr<HTTPResponse>> Exchange::RunToHead() {
  wait_start_ = Clock::now();
  while (!head_complete_ && !done()) TRY_STATUS(Pump());
  if (!head_complete_) {
    if (result() != CURLE_OK) return base::Fail(CurlFailure());
    // A redirect that curl chose not to follow ended normally; anything else
    // stopped inside the head.
    if (!head_ended_) {
      return base::Fail(Fail(
          "unexpected EOF: connection closed before the response head ended",
          &base::kIo));
    }
    head_complete_ = true;
  }
  auto r = std::make_shared<HTTPResponse>();
  r->StatusCode = status_;
  r->Status = status_text_;
  r->Proto = proto_;
  bool decoded = false;
  if (gzip_) {
    for (auto& [k, v] : headers_) {
      if (k == "Content-Encoding" &&
          !base::EqualFold(base::TrimSpace(v), "identity"))
        decoded = true;
    }
  }
  for (auto& [k, v] : headers_) {
    if (k == "Transfer-Encoding") continue;
    // Once curl has unpacked the body, the server's length and coding no longer describe the bytes
    // that Read returns.
    if (decoded && (k == "Content-Encoding" || k == "Content-Length")) continue;
    if (k == "Content-Length" && !decoded) {
      int64_t n = -1;
      auto t = base::TrimSpace(v);
      // The number must fill the whole value: "12" gives 12, while "12x" and "-1" leave
      // ContentLength untouched.
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && p == t.data() + t.size() && n >= 0)
        r->ContentLength = n;
    }
    r->Header.emplace_back(k, v);
  }
  // Transfer-Encoding frames the body itself, so a Content-Length beside it is overruled and -1
  // marks the size as unknown.
  if (std::any_of(headers_.begin(), headers_.end(),
                  [](auto& h) { return h.first == "Transfer-Encoding"; })) {
    r->ContentLength = -1;
  }
  return r;
}

// Takes one head line per call and keeps only the latest block. Returning total tells curl the
// line was accepted; another count aborts the transfer.
size_t Exchange::HeaderCb(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t total = size * n;
  std::string_view line(data, total);
  ex->last_rx_ = Clock::now();
  ex->head_bytes_ += total;
  if (ex->head_bytes_ > kMaxHeadBytes) {
    ex->head_too_large_ = true;
    return 0;  // aborts the transfer
  }
  for (auto& hook : ex->settings_.post_read) hook(int64_t(total), nullptr);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);

  // "HTTP/1.1 404 Not Found" gives proto_ "HTTP/1.1", status_text_ "404 Not Found" and status_
  // 404. A status line starts a new block, so headers of an earlier interim answer or redirect are
  // thrown away.
  if (line.starts_with("HTTP/")) {
    ex->head_ended_ = false;
    ex->headers_.clear();
    ex->has_location_ = false;
    auto sp = line.find(' ');
    ex->proto_ = std::string(line.substr(0, sp));
    std::string_view rest =
        sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->status_text_ = std::string(rest);
    int code = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()),
                    code);
    ex->status_ = code;
    return total;
  }
  if (line.empty()) {
    // End of one head. Interim answers and redirects that curl is about to
    // follow are not the final head.
    if (ex->status_ / 100 == 1) return total;
    ex->head_ended_ = true;
    // With a limit of 10, ten redirect heads are passed over and an eleventh counts as final. A
    // redirect without Location is final at once, as there is nowhere to go.
    if (!ex->redirect_disabled_ && ex->status_ / 100 == 3 &&
        ex->has_location_ && ex->redirects_ < kMaxRedirects) {
      ++ex->redirects_;
      return total;
    }
    ex->head_complete_ = true;
    return total;
  }
  // A line that starts with a space or tab continues the previous header and is joined to it with
  // one space.
  if ((line.front() == ' ' || line.front() == '\t') && !ex->headers_.empty()) {
    ex->headers_.back().second += " " + std::string(base::TrimSpace(line));
    return total;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  std::string name =
      base::CanonicalHeaderKey(base::TrimSpace(line.substr(0, colon)));
  std::string value(base::TrimSpace(line.substr(colon + 1)));
  if (name == "Location") ex->has_location_ = true;
  ex->headers_.emplace_back(std::move(name), std::move(value));
  return total;
}

size_t Exchange::WriteCb(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t total = size * n;
  // Pausing refuses this chunk, and curl delivers it again after Read resumes the transfer. Only
  // bytes already unread are counted, so the buffer can pass the threshold by up to one chunk.
  if (ex->rx_.size() - ex->rx_off_ >= kPauseThreshold) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // Curl does not pass on the body of a redirect it follows, so bytes arriving here belong to the
  // final answer.
  ex->head_complete_ = true;
  if (ex->rx_off_ > 0 && ex->rx_off_ == ex->rx_.size()) {
    ex->rx_.clear();
    ex->rx_off_ = 0;
  }
  ex->rx_.append(data, total);
  ex->last_rx_ = Clock::now();
  for (auto& hook : ex->settings_.post_read) hook(int64_t(total), nullptr);
  return total;
}

// Feeds the request body to curl. Returning 0 ends the body; a failure is left in body_error_ for
// CurlFailure, because curl itself sees only the abort code.
size_t Exchange::ReadCb(char* data, size_t size, size_t n, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  size_t max = size * n;
  if (!ex->HasBodyToSend() || ex->body_done_) return 0;
  if (ex->length_ > 0) {
    int64_t remaining = ex->length_ - ex->sent_;
    if (remaining <= 0) {
      ex->body_done_ = true;
      return 0;
    }
    max = size_t(std::min<int64_t>(int64_t(max), remaining));
  }
  base::Result<size_t> got = size_t(0);
  // A reader may return 0 bytes without being at its end; after 100 such answers in a row it is
  // given up as stuck.
  for (int tries = 0; tries < 100; ++tries) {
    got = ex->body_->Read(data, max);
    if (!got || *got > 0) break;
  }
  if (!got) {
    if (util::IsEof(got.error())) {
      // A reader that ends after 7 of 10 declared bytes fails with "http: ContentLength=10 with
      // Body length 7"; ending normally would leave the server waiting for the other 3.
      if (ex->length_ > 0 && ex->sent_ < ex->length_) {
        ex->body_error_ = base::Error(
            fmt::format("http: ContentLength={} with Body length {}",
                        ex->length_, ex->sent_));
        return CURL_READFUNC_ABORT;
      }
      ex->body_done_ = true;
      return 0;
    }
    ex->body_error_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0) {
    ex->body_error_ = base::Error("request body reader made no progress");
    return CURL_READFUNC_ABORT;
  }
  ex->sent_ += int64_t(*got);
  ex->last_tx_ = Clock::now();
  // Marks the end with the last declared byte, so the wait for the response need not depend on
  // another callback.
  if (ex->length_ > 0 && ex->sent_ >= ex->length_) ex->body_done_ = true;
  for (auto& hook : ex->settings_.post_write) hook(int64_t(*got), nullptr);
  return *got;
}

// Curl rewinds through this when it has to send the body again, for instance after a redirect. The
// offset counts from the start of the body: with body_start_ at 100, offset 0 seeks the reader to
// 100.
int Exchange::SeekCb(void* self, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(self);
  if (origin != SEEK_SET || !ex->body_start_) return CURL_SEEKFUNC_CANTSEEK;
  auto* s = dynamic_cast<util::Seeker*>(ex->body_.get());
  if (!s || !s->Seek(*ex->body_start_ + int64_t(offset), util::Whence::kStart))
    return CURL_SEEKFUNC_FAIL;
  // Sending starts over, so the count, the done flag and sent_at_ go back too; a kept sent_at_
  // would let the response header limit run during the resend.
  ex->sent_ = int64_t(offset);
  ex->body_done_ = false;
  ex->sent_at_.reset();
  return CURL_SEEKFUNC_OK;
}

// Hands out buffered bytes before looking at failure or end, so data that came ahead of an error
// still reaches the caller. Otherwise it pumps until something arrives; it may return fewer than
// len bytes, and the end of the body is the util::Eof() error.
base::Result<size_t> Exchange::Read(char* buf, size_t len) {
  if (closed_)
    return base::Fail("read on closed response body", &base::kClosed);
  if (len == 0) return 0;
  wait_start_ = Clock::now();
  while (rx_off_ == rx_.size()) {
    if (failure_) return base::Fail(*failure_);
    if (done()) {
      if (result() == CURLE_OK) return base::Fail(util::Eof());
      return base::Fail(CurlFailure());
    }
    if (paused_) {
      // Cleared first, because curl_easy_pause may call WriteCb at once and that may set it again;
      // the loop then looks at the buffer before pumping.
      paused_ = false;
      curl_easy_pause(xfer_->easy(), CURLPAUSE_CONT);
      continue;
    }
    TRY_STATUS(Pump());
  }
  size_t n = std::min(len, rx_.size() - rx_off_);
  std::memcpy(buf, rx_.data() + rx_off_, n);
  rx_off_ += n;
  if (rx_off_ == rx_.size()) {
    rx_.clear();
    rx_off_ = 0;
  }
  return n;
}

base::Status Exchange::Close() {
  if (closed_) return {};
  closed_ = true;
  // Reuse is offered only after curl finished without error. If the body is still arriving,
  // leftover bytes on the connection would be taken for the next answer.
  Finish(done() && result() == CURLE_OK && !failure_);
  return {};
}

void Exchange::Finish(bool reusable) {
  // The slot must not point at this exchange's buffers once it is idle: the
  // pool resets it.
  if (xfer_) xfer_->Finish(reusable);
}

}  // namespace internal

// --- Transport ---

Transport::Transport(TransportSettings settings)
    : settings_(std::move(settings)),
      pool_(
          std::make_shared<base::curl::SlotPool>(base::curl::SlotPool::Options{
              .max_idle_per_key =
                  settings_.disable_keep_alives
                      ? 0
                      : size_t(std::max(0, settings_.max_idle_per_host)),
              .idle_timeout = settings_.idle_conn_timeout,
              .max_connects = 2})) {}

Transport::~Transport() = default;

void Transport::CloseIdleConnections() { pool_->Clear(); }

size_t Transport::IdleConnections() const { return pool_->Idle(); }

// --- Configuration ---

void ClientConfig::Copy(const ClientConfig* src) {
  // The two flags are plain bools and are copied even when false, while a duration is taken only
  // if set and hooks add up. Applying a config with RedirectDisabled true and then an empty one
  // therefore ends with false.
  if (!src) return;
  RedirectDisabled = src->RedirectDisabled;
  DisableKeepAlives = src->DisableKeepAlives;
  auto take = [](std::optional<Duration>& dst,
                 const std::optional<Duration>& s) {
    if (s) dst = s;
  };
  take(DialTimeout, src->DialTimeout);
  take(KeepAlive, src->KeepAlive);
  take(ReadTimeout, src->ReadTimeout);
  take(WriteTimeout, src->WriteTimeout);
  take(TLSHandshakeTimeout, src->TLSHandshakeTimeout);
  take(IdleConnectionTimeout, src->IdleConnectionTimeout);
  take(ResponseHeaderTimeout, src->ResponseHeaderTimeout);
  take(HTTPClientTimeout, src->HTTPClientTimeout);
  PostRead.insert(PostRead.end(), src->PostRead.begin(), src->PostRead.end());
  PostWrite.insert(PostWrite.end(), src->PostWrite.begin(),
                   src->PostWrite.end());
}

// ReadTimeout and WriteTimeout stay unset, so Pump falls back on defaultSmallInterval, measured
// with the caller's wait in mind.
const ClientConfig& DefaultClientConfig() {
  static const ClientConfig kDefault = [] {
    ClientConfig c;
    c.DialTimeout = defaultDialTimeout;
    c.KeepAlive = defaultKeepAlive;
    c.TLSHandshakeTimeout = defaultTLSHandshakeTimeout;
    c.IdleConnectionTimeout = defaultIdleConnTimeout;
    c.ResponseHeaderTimeout = defaultResponseHeaderTimeout;
    c.HTTPClientTimeout = defaultHTTPClientTimeout;
    return c;
  }();
  return kDefault;
}

// Later configs override earlier ones, with the defaults at the bottom.
ClientConfig MergeWithDefaultConfig(
    std::initializer_list<const ClientConfig*> configs) {
  ClientConfig out;
  out.Copy(&DefaultClientConfig());
  for (const ClientConfig* c : configs) out.Copy(c);
  return out;
}

std::shared_ptr<Transport> NewTransportCustom(const ClientConfig& merged) {
  TransportSettings s;
  s.dial_timeout = merged.DialTimeout.value_or(defaultDialTimeout);
  s.keep_alive = merged.KeepAlive.value_or(defaultKeepAlive);
  s.read_timeout = merged.ReadTimeout;
  s.write_timeout = merged.WriteTimeout;
  s.tls_handshake_timeout = merged.TLSHandshakeTimeout;
  s.idle_conn_timeout = merged.IdleConnectionTimeout;
  s.response_header_timeout =
      merged.ResponseHeaderTimeout.value_or(defaultResponseHeaderTimeout);
  s.disable_keep_alives = merged.DisableKeepAlives;
  s.max_idle_per_host =
      merged.DisableKeepAlives ? 0 : defaultMaxIdleConnsPerHost;
  s.post_read = merged.PostRead;
  s.post_write = merged.PostWrite;
  return std::make_shared<Transport>(std::move(s));
}

namespace {

// One flag serves both InitClient and InitClientWithTimeout, so whichever runs first decides and
// later calls of either do nothing. The mutex is still needed because SharedHTTPClient reads
// client without going through the flag.
struct SharedState {
  std::once_flag customize_init;
  std::mutex mu;
  std::shared_ptr<HTTPClient> client;
};

SharedState& Shared() {
  static SharedState s;
  return s;
}

std::shared_ptr<HTTPClient> NewClientFrom(const ClientConfig& config) {
  ClientConfig merged = MergeWithDefaultConfig({&config});
  return std::make_shared<HTTPClient>(
      NewTransportCustom(merged),
      merged.HTTPClientTimeout.value_or(defaultHTTPClientTimeout),
      merged.RedirectDisabled);
}

}  // namespace

// Takes only DisableKeepAlives and RedirectDisabled from config. Dialing is limited to 30 s, and
// the zero client timeout sets no client deadline; InitClientWithTimeout applies the other fields.
void InitClient(ClientConfig config) {
  auto& s = Shared();
  std::call_once(s.customize_init, [&] {
    TransportSettings t;
    t.dial_timeout = std::chrono::seconds(30);
    t.keep_alive = defaultKeepAlive;
    t.response_header_timeout = defaultResponseHeaderTimeout;
    t.disable_keep_alives = config.DisableKeepAlives;
    t.max_idle_per_host =
        config.DisableKeepAlives ? 0 : defaultMaxIdleConnsPerHost;
    auto client =
        std::make_shared<HTTPClient>(std::make_shared<Transport>(std::move(t)),
                                     Duration::zero(), config.RedirectDisabled);
    std::lock_guard lock(s.mu);
    s.client = std::move(client);
  });
}

void InitClientWithTimeout(const ClientConfig& config) {
  auto& s = Shared();
  std::call_once(s.customize_init, [&] {
    auto client = NewClientFrom(config);
    std::lock_guard lock(s.mu);
    s.client = std::move(client);
  });
}

std::shared_ptr<HTTPClient> InitExclusiveHTTPClient(
    const ClientConfig& config) {
  return NewClientFrom(config);
}

base::Error NilHTTPClient() { return base::Error("custom HTTP Client is nil"); }

// Checks the client and stores nothing. One without a transport passes, because Execute lends it
// the default client's.
base::Status InitWithSpecifiedClient(
    const std::shared_ptr<HTTPClient>& client) {
  if (!client) {
    log::Warn("customized HTTP Client is nil");
    return base::Fail(NilHTTPClient());
  }
  if (!client->Transport()) log::Info("transport is nil");
  return {};
}

// Null until one of the two shared init functions has run.
std::shared_ptr<HTTPClient> SharedHTTPClient() {
  auto& s = Shared();
  std::lock_guard lock(s.mu);
  return s.client;
}

const std::shared_ptr<HTTPClient>& DefaultHTTPClient() {
  static const std::shared_ptr<HTTPClient> kFallback =
      NewClientFrom(ClientConfig{});
  return kFallback;
}

// --- Responses ---

std::string HTTPResponse::Get(std::string_view name) const {
  // The first match wins; a missing header and an empty one both give an empty string.
  for (const auto& [k, v] : Header) {
    if (base::EqualFold(k, name)) return v;
  }
  return "";
}

std::string Response::GetHeader(std::string_view name) const {
  return http_ ? http_->Get(name) : "";
}

std::map<std::string, std::string> Response::GetHeaders() const {
  std::map<std::string, std::string> out;
  if (!http_) return out;
  // emplace keeps the first of several headers with one name, so a second Set-Cookie does not show
  // here.
  for (const auto& [k, v] : http_->Header) out.emplace(k, v);
  return out;
}

// --- Execute ---

base::Result<Response> Execute(const Request& request) {
  // The request's own client comes first, then the shared one, then the built-in default.
  std::shared_ptr<HTTPClient> client = request.HTTPClient();
  if (!client) client = SharedHTTPClient();
  if (!client) {
    log::Info("use default http client to execute request");
    client = DefaultHTTPClient();
  }
  std::shared_ptr<Transport> transport = client->Transport();
  // Only the transport is borrowed; the timeout and redirect choice still come from client.
  if (!transport) transport = DefaultHTTPClient()->Transport();

  auto ex = std::make_shared<internal::Exchange>(transport, *client, request);
  auto fail = [&](const base::Error& cause) {
    std::string where =
        ex->redacted_url().empty()
            ? std::string()
            : fmt::format("{} \"{}\": ", ex->method(), ex->redacted_url());
    return base::Fail(base::Error(where + cause.message(), nullptr,
                                  std::make_shared<TransportError>())
                          .WithCause(cause));
  };
  if (auto st = ex->Prepare(request); !st) return fail(st.error());

  // Timed from after Prepare until the head is in, so reading the body is not included.
  auto t0 = Clock::now();
  auto head = ex->RunToHead();
  auto elapsed = Clock::now() - t0;
  if (!head) {
    (void)ex->Close();
    // A failure while running also clears the transport's idle pool; a failed Prepare does not, as
    // nothing was sent.
    transport->CloseIdleConnections();
    return fail(head.error());
  }
  auto resp = *head;
  if (resp->StatusCode >= 400 &&
      (request.Method() == "PUT" || request.Method() == "POST"))
    transport->CloseIdleConnections();
  // From here the response holds the exchange: Read continues the transfer, and the slot is given
  // up when the body is closed or dropped.
  resp->Body = ex;
  return Response(std::move(resp), elapsed);
}

}  // namespace cloudsdk::http
