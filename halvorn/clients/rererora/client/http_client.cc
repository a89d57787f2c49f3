#include "halvorn/clients/rererora/client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "base/curl/curl.h"
#include "base/curl/pump.h"
#include "base/strings.h"

namespace halvorn::clients::rererora::client {

namespace {

using base::curl::MethodWord;

struct Transfer {
  ResponseHandler* handler = nullptr;
  const BodyReader* body_reader = nullptr;
  int status = 0;
  std::string status_text;  // "451 Unavailable For Legal Reasons"
  Header header;
  bool headers_done = false;
  bool stopped = false;  // a handler said stop
  bool paused = false;   // the handler holds the reply back (StreamCall)
  std::optional<base::Error> callback_error;
  // The pump that drives the exchange, if one does, and the bytes it took
  // this round.
  base::curl::Pump* pump = nullptr;
  size_t round_bytes = 0;
};

// What an exchange on a pump takes in one round: the rest of a large reply
// waits for its next turn, after the other exchanges' (Pump::Yield).
constexpr size_t kRoundBytes = size_t{1} << 20;

size_t OnHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    std::string_view line = base::curl::StripEol(std::string_view(data, len));
    if (auto status = base::curl::ParseStatusLine(line)) {
      // A new status line (after a 1xx interim reply, the final one).
      t->status = status->code;
      t->status_text = std::string(base::TrimSpace(status->status));
      t->header = Header();
      t->headers_done = false;
      return len;
    }
    if (t->headers_done) return len;  // trailers of a chunked body
    if (line.empty()) {
      if (t->status >= 200 || t->status == 0) {
        t->headers_done = true;
        t->handler->OnStatusLine(t->status_text);
        if (!t->handler->OnResponse(t->status, t->header)) {
          t->stopped = true;
          return 0;
        }
      }
      return len;
    }
    // Obsolete line folding is not supported by the services we talk to;
    // a folded continuation line is ignored.
    if (line.front() == ' ' || line.front() == '\t') return len;
    auto field = base::curl::ParseHeaderLine(line);
    if (!field) return len;
    t->header.Add(std::string(field->name), std::string(field->value));
    return len;
  } catch (const std::exception& e) {
    t->callback_error =
        base::Error(fmt::format("reading reply headers: {}", e.what()));
    return 0;
  }
}

size_t OnBodyData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (len == 0) return 0;
  // libcurl keeps these bytes and hands them over again once resumed.
  if (t->paused) return CURL_WRITEFUNC_PAUSE;
  if (t->pump != nullptr && t->round_bytes >= kRoundBytes)
    return t->pump->Yield();
  t->round_bytes += len;
  try {
    if (!t->headers_done) {
      t->headers_done = true;
      t->handler->OnStatusLine(t->status_text);
      if (!t->handler->OnResponse(t->status, t->header)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
    if (!t->handler->OnBody(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (const std::exception& e) {
    t->callback_error =
        base::Error(fmt::format("reading reply body: {}", e.what()));
    return CURL_WRITEFUNC_ERROR;
  }
}

size_t OnReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    auto got = (*t->body_reader)(buf, size * n);
    if (!got) {
      t->callback_error =
          base::Wrap(std::move(got).error(), "reading request body");
      return CURL_READFUNC_ABORT;
    }
    return *got;
  } catch (const std::exception& e) {
    t->callback_error =
        base::Error(fmt::format("reading request body: {}", e.what()));
    return CURL_READFUNC_ABORT;
  }
}

std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z')
    s[0] = static_cast<char>(s[0] + 32);
  return s;
}

std::string_view OpOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:
      return "dial";
    case CURLE_SEND_ERROR:
      return "write";
    default:
      return "read";
  }
}

// The URL as error texts show it: a password in its user information is
// replaced by "***", since these texts reach log lines.
std::string RedactedURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  size_t start = scheme_end + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  size_t at = url.rfind('@', end - 1);
  if (at == std::string_view::npos || at < start) return std::string(url);
  size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" +
         std::string(url.substr(at));
}

base::Error TransportFailure(const Request& req, const Transfer& t,
                             CURLcode code, long os_errno, const char* errbuf) {
  std::string reason = base::curl::FailureReason(code, errbuf);
  // curl sets the OS error only for failed connects and never clears it.
  if (code != CURLE_COULDNT_CONNECT) os_errno = 0;
  if (os_errno != 0) {
    reason += ": " + LowerFirst(std::strerror(static_cast<int>(os_errno)));
  }
  base::Error inner(reason, &base::kIo,
                    std::make_shared<NetError>(std::string(OpOf(code)),
                                               static_cast<int>(os_errno)));
  std::string msg = t.headers_done
                        ? reason
                        : fmt::format("{} \"{}\": {}", MethodWord(req.method),
                                      RedactedURL(req.url), reason);
  return base::Error(std::move(msg), nullptr,
                     std::make_shared<TransferError>(t.headers_done))
      .WithCause(std::move(inner));
}

base::Error CancelFailure(const Request& req, const Transfer& t,
                          base::Error ctx_err) {
  std::string msg = t.headers_done
                        ? ctx_err.message()
                        : fmt::format("{} \"{}\": {}", MethodWord(req.method),
                                      RedactedURL(req.url), ctx_err.message());
  return base::Error(std::move(msg), nullptr,
                     std::make_shared<TransferError>(t.headers_done))
      .WithCause(std::move(ctx_err));
}

// The request as a transfer: method, body, headers and callbacks. `t`
// outlives the transfer.
base::Status setUp(base::curl::Transfer& transfer, const Request& req,
                   Transfer& t, const HttpClient::Options& options) {
  // Services beside Halvorn only: never a proxy, never a redirect.
  TRY_STATUS(
      transfer.Configure({.connect_timeout = options.connect_timeout,
                          .total_timeout = options.timeout,
                          .buffer_size = static_cast<long>(options.read_buffer),
                          .peer_gate = options.peer_gate}));
  TRY_STATUS(transfer.SetURL(req.url));
  CURL* e = transfer.easy();
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBodyData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  const std::string& m = req.method;
  if (req.body_reader) {
    t.body_reader = &req.body_reader;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnReadBody);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     req.body_length ? static_cast<curl_off_t>(*req.body_length)
                                     : curl_off_t{-1});
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.body || m == "POST") {
      // curl reads the body in place: it must outlive the transfer.
      static const char kEmpty[] = "";
      const char* data = req.body ? req.body->data() : kEmpty;
      size_t size = req.body ? req.body->size() : 0;
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(size));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, data);
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  for (const auto& [name, values] : req.header) {
    if (!base::IsHttpToken(name)) continue;
    for (const std::string& v : values) {
      // Last line of defence against header injection.
      std::string clean = base::StripControl(v);
      TRY_STATUS(
          transfer.AddHeader(clean.empty() ? name + ";" : name + ": " + clean));
    }
  }
  // curl would otherwise add "Expect: 100-continue" (and wait for it) and a
  // form content type to bodies, also to the empty one of a body-less POST.
  if (!req.header.Has("Expect")) TRY_STATUS(transfer.AddHeader("Expect:"));
  const bool with_body = req.body || req.body_reader || m == "POST";
  if (with_body && !req.header.Has("Content-Type"))
    TRY_STATUS(transfer.AddHeader("Content-Type:"));
  if (req.body_reader && !req.body_length)
    TRY_STATUS(transfer.AddHeader("Transfer-Encoding: chunked"));
  return transfer.UseHeaders();
}

// Takes the place among the calls waiting on the peer and starts.
base::Status start(base::curl::Transfer& transfer, const Request& req) {
  if (auto started = transfer.Start(); !started) {
    // Refused by the bound on calls waiting for the peer, mostly.
    return base::Fail(base::Error(
        fmt::format("{} \"{}\": {}", MethodWord(req.method),
                    RedactedURL(req.url), started.error().message()),
        started.error().kind(), std::make_shared<TransferError>(false)));
  }
  return {};
}

// After a round of work: the handler passes on what it gathered. False
// ends the exchange.
bool afterRound(Transfer& t) {
  t.round_bytes = 0;
  if (t.stopped || t.callback_error || !t.headers_done) return true;
  try {
    if (t.handler->OnDrained()) return true;
  } catch (const std::exception& e) {
    t.callback_error =
        base::Error(fmt::format("reading reply body: {}", e.what()));
    return false;
  }
  t.stopped = true;
  return false;
}

// What the exchange comes to once `run` has ended it.
base::Status conclude(const Request& req, Transfer& t,
                      base::curl::Transfer& transfer, base::Status run) {
  const bool canceled = !run && req.ctx.Done();
  const long os_errno = transfer.os_errno();
  const CURLcode result = transfer.result();
  const std::string reason_buffer = transfer.error_buffer();
  // Ending the transfer resets the handle, dropping every pointer into the
  // exchange (header list, transfer state); a clean end keeps the
  // connection.
  transfer.Finish(run && result == CURLE_OK && !t.stopped);

  if (t.callback_error) {
    return base::Fail(
        base::Error(t.callback_error->message(), nullptr,
                    std::make_shared<TransferError>(t.headers_done))
            .WithCause(*t.callback_error));
  }
  if (t.stopped) return {};
  if (canceled) return base::Fail(CancelFailure(req, t, *req.ctx.Err()));
  if (!run) return base::Fail(std::move(run).error());
  if (result != CURLE_OK) {
    return base::Fail(
        TransportFailure(req, t, result, os_errno, reason_buffer.c_str()));
  }
  if (!t.headers_done) {
    t.headers_done = true;
    t.handler->OnStatusLine(t.status_text);
    t.handler->OnResponse(t.status, t.header);
  }
  return {};
}

// A call StartStream runs: everything the pump's callbacks use.
struct AsyncExchange {
  Request req;
  Transfer t;
  std::shared_ptr<ResponseHandler> handler;
  std::function<void(base::Status)> done;
};

}  // namespace

struct StreamCall::State {
  std::mutex mu;
  std::weak_ptr<base::curl::Pump> pump;
  std::shared_ptr<base::curl::Pump::Job> job;
  bool resume_wanted = false;
  // The exchange's flag and the pump that drives it; the pump's thread
  // only.
  bool* paused = nullptr;
  base::curl::Pump* on = nullptr;
};

StreamCall::StreamCall() : state_(std::make_shared<State>()) {}
StreamCall::~StreamCall() = default;

void StreamCall::Pause() {
  if (state_->paused) *state_->paused = true;
}

void StreamCall::Resume() {
  std::shared_ptr<base::curl::Pump> pump;
  std::shared_ptr<base::curl::Pump::Job> job;
  bool* paused;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->job) {
      state_->resume_wanted = true;  // before the pump has it
      return;
    }
    pump = state_->pump.lock();
    job = state_->job;
    paused = state_->paused;
  }
  if (!pump) return;
  pump->Post(job, [paused](base::curl::Transfer& transfer) {
    *paused = false;
    curl_easy_pause(transfer.easy(), CURLPAUSE_CONT);
  });
}

void StreamCall::Offload(std::function<void()> work) {
  // On the pump's thread, which runs only while the pump lives.
  if (state_->on != nullptr) {
    state_->on->Offload(std::move(work));
  } else {
    work();
  }
}

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : options_(options),
      pool_(
          std::make_shared<base::curl::SlotPool>(base::curl::SlotPool::Options{
              .max_idle_per_key = options.max_idle_handles})),
      stream_pool_(std::make_shared<base::curl::SlotPool>(
          base::curl::SlotPool::Options{.max_idle_per_key = 0})) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<base::curl::Pump> HttpClient::pump() {
  std::lock_guard lock(pump_mu_);
  if (!pump_) pump_ = std::make_shared<base::curl::Pump>();
  return pump_;
}

base::Status HttpClient::Stream(const Request& req, ResponseHandler& handler) {
  Transfer t;
  t.handler = &handler;
  if (!base::IsHttpToken(req.method)) {
    return base::Failf("net/http: invalid method \"{}\"", req.method);
  }
  if (auto err = req.ctx.Err()) return base::Fail(CancelFailure(req, t, *err));

  base::curl::Transfer transfer(pool_);
  TRY_STATUS(setUp(transfer, req, t, options_));
  transfer.BindContext(req.ctx);
  TRY_STATUS(start(transfer, req));
  auto run = transfer.RunToEnd(req.ctx, [&] { return afterRound(t); });
  return conclude(req, t, transfer, std::move(run));
}

base::Status HttpClient::StartStream(std::shared_ptr<StreamCall> call,
                                     Request request,
                                     std::shared_ptr<ResponseHandler> handler,
                                     std::function<void(base::Status)> done) {
  auto ex = std::make_shared<AsyncExchange>(AsyncExchange{
      std::move(request), {}, std::move(handler), std::move(done)});
  const Request& req = ex->req;
  ex->t.handler = ex->handler.get();
  if (!base::IsHttpToken(req.method)) {
    return base::Failf("net/http: invalid method \"{}\"", req.method);
  }
  if (auto err = req.ctx.Err())
    return base::Fail(CancelFailure(req, ex->t, *err));

  auto transfer = std::make_unique<base::curl::Transfer>(stream_pool_);
  TRY_STATUS(setUp(*transfer, req, ex->t, options_));
  TRY_STATUS(start(*transfer, req));
  StreamCall::State& state = *call->state_;
  state.paused = &ex->t.paused;
  std::shared_ptr<base::curl::Pump> p = pump();
  ex->t.pump = p.get();
  state.on = p.get();
  auto job =
      p->Adopt(std::move(transfer), req.ctx,
               {.after_round = [ex] { return afterRound(ex->t); },
                .done =
                    [ex](base::curl::Transfer& transfer, base::Status run) {
                      auto done = std::move(ex->done);
                      done(conclude(ex->req, ex->t, transfer, std::move(run)));
                    }});
  if (!job) return base::Fail(std::move(job).error());
  bool resume;
  {
    std::lock_guard lock(state.mu);
    state.pump = p;
    state.job = *job;
    resume = std::exchange(state.resume_wanted, false);
  }
  if (resume) call->Resume();
  return {};
}

namespace {

class Collector : public ResponseHandler {
 public:
  explicit Collector(size_t max_body) : max_body_(max_body) {}
  void OnStatusLine(std::string_view status) override {
    resp.status = std::string(status);
  }
  bool OnResponse(int status, const Header& header) override {
    resp.status_code = status;
    if (resp.status.empty()) resp.status = std::to_string(status);
    resp.header = header;
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    if (resp.body.size() + chunk.size() > max_body_) {
      too_large = true;
      return false;
    }
    resp.body.append(chunk);
    return true;
  }
  Response resp;
  bool too_large = false;

 private:
  size_t max_body_;
};

}  // namespace

base::Result<Response> HttpClient::Do(const Request& req, size_t max_body) {
  Collector c(max_body);
  TRY_STATUS(Stream(req, c));
  if (c.too_large) {
    return base::Fail(
        base::Error(fmt::format("response body exceeds {} bytes", max_body),
                    nullptr, std::make_shared<TransferError>(true)));
  }
  return std::move(c.resp);
}

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
  return client;
}

}  // namespace halvorn::clients::rererora::client
