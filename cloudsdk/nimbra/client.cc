/*
 * Completes a request once, sends it through the HTTP layer and repeats failed attempts as the
 * retry policy allows. The three send operations share one path: buildHttpRequest fills in
 * endpoint, headers and signature, exchange makes one attempt and reduces its result to an
 * Attempt, and the loop consults the policy, pauses and tries again. They differ in how the body
 * becomes readable again: rewound or copied, rewound only, or rebuilt from bytes. Signing happens
 * before the loop, so all attempts carry the same date and signature. The builders at the end
 * prepare the shared transport or an exclusive one before they create the client.
 */
#include "cloudsdk/nimbra/client.h"

#include <mutex>
#include <thread>

#include "base/context.h"
#include "cloudsdk/util/log/logger.h"
#include "cloudsdk/util/util.h"

namespace cloudsdk::nimbra {

namespace log = util::log;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

namespace {

// Copies every byte that the transport reads from the body, so that the
// whole body can be sent again after a failed attempt.
class ReplayCopy : public util::Reader {
 public:
  explicit ReplayCopy(std::shared_ptr<util::Reader> source)
      : source_(std::move(source)) {}

  base::Result<size_t> Read(char* buf, size_t len) override {
    // TRY leaves on an error, end of stream included, so the copy grows only by bytes that were
    // really delivered.
    TRY(size_t n, source_->Read(buf, len));
    copy_.append(buf, n);
    return n;
  }

  // Reads what the transport left unread, then hands over the whole body.
  base::Result<std::string> Drain() {
    // Goes through this object's own Read, so the unread tail lands in copy_ behind the part
    // already sent. If the transport took 100000 of 300000 bytes, the remaining 200000 are
    // appended here.
    char buf[32768];
    while (true) {
      auto n = Read(buf, sizeof buf);
      if (!n) {
        // End of stream is the success case. The copy is moved out, so Drain can be called only
        // once per object.
        if (util::IsEof(n.error())) return std::move(copy_);
        return base::Fail(n.error());
      }
    }
  }

 private:
  std::shared_ptr<util::Reader> source_;
  std::string copy_;
};

// Closes the request's initial body on every way out.
struct CloseOnExit {
  // Owns a reference of its own, because the retry loop may put other readers on the request in
  // the meantime.
  std::shared_ptr<util::Reader> body;
  ~CloseOnExit() {
    if (body) (void)util::CloseIfCloser(body.get());
  }
};

// The original error stays attached as the cause, so a caller can still test for it, for example
// for a cancelled context.
base::Error TransportFailure(int retries, const base::Error& err) {
  return NewNimbraClientError(
             fmt::format(
                 "execute http request failed! Retried {} times, error: {}",
                 retries, err.message()))
      .WithCause(err);
}

std::string FormatElapsed(http::Duration d) {
  // The count is in nanoseconds: 1234567 is printed as "1.235ms".
  return fmt::format("{:.3f}ms", double(d.count()) / 1e6);
}

// The request's text form is only built when INFO lines are written.
void logRequest(std::string_view prefix, const NimbraRequest& req) {
  if (log::gDefaultLogger().Enabled(log::Level::INFO))
    log::Infof("{}{}", prefix, req.String());
}

void Pause(const NimbraRequest& req, milliseconds d) {
  if (d <= milliseconds::zero()) return;
  // An ended context cuts the pause short; the next attempt then fails at
  // once and the policy stops there.
  if (req.Context()) {
    (void)base::SleepFor(*req.Context(), d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// Certificate checks cannot be switched off; a configuration that asks is
// told so once.
void WarnIfNoVerifySSL(const NimbraClientConfiguration& config) {
  if (!config.NoVerifySSL) return;
  // The flag is shared by every client in the process, whichever builder created it.
  static std::once_flag once;
  std::call_once(once, [] {
    log::Warn(
        "NoVerifySSL is set; server certificates are verified regardless");
  });
}

}  // namespace

const RetryPolicy& NimbraClient::policy() const {
  // The returned reference does not keep Config->Retry alive, so the configuration's policy must
  // not be replaced while a send is running.
  return Config->Retry ? *Config->Retry : *DEFAULT_RETRY_POLICY();
}

void NimbraClient::buildHttpRequest(NimbraRequest* req) const {
  req->BuildHttpRequest();
  // Host and protocol fill gaps only, so values already on the request win. The protocol is
  // checked after the endpoint is set, which keeps one that SetEndpoint may have supplied.
  if (req->Host().empty()) req->SetEndpoint(Config->Endpoint);
  if (req->Protocol().empty()) req->SetProtocol(DEFAULT_PROTOCOL);
  if (!Config->ProxyUrl.empty()) req->SetProxyUrl(Config->ProxyUrl);
  req->SetTimeout(Config->ConnectionTimeoutInMillis / 1000);

  // These three replace whatever the caller had set under the same names.
  req->SetHeader("Host", req->Host());
  req->SetHeader("User-Agent", Config->UserAgent);
  req->SetHeader("x-nimbra-date",
                 util::FormatISO8601Date(util::NowUTCSeconds()));
  if (req->Header("Content-Type").empty())
    req->SetHeader("Content-Type", DEFAULT_CONTENT_TYPE);

  // Must follow the header changes above, since the signature covers headers such as Host and the
  // date. Without credentials or a signer the request goes out unsigned.
  if (Config->Credentials && Signer) {
    Signer->Sign(req, &*Config->Credentials, &Config->SignOption);
  }
  if (HTTPClient) req->SetHTTPClient(HTTPClient);
}

std::optional<base::Error> NimbraClient::takeAnswer(http::Response answer,
                                                    NimbraResponse* response,
                                                    bool warnSlow) const {
  response->SetHttpResponse(std::move(answer));
  // Comes first because everything below, down to the failure check, reads the parsed response.
  response->ParseResponse();
  if (log::gDefaultLogger().Enabled(log::Level::INFO)) {
    log::Infof(
        "receive http response: status: {}, debugId: {}, requestId: {}, "
        "elapsed: {}",
        response->StatusText(), response->DebugId(), response->RequestId(),
        FormatElapsed(response->ElapsedTime()));
  }
  int64_t elapsed_ms =
      duration_cast<milliseconds>(response->ElapsedTime()).count();
  // A configured rate limit makes long transfers normal, so no warning is given then. A time
  // exactly at the threshold does not warn either.
  if (warnSlow && elapsed_ms > DEFAULT_WARN_LOG_TIMEOUT_IN_MILLS &&
      !Config->UploadRatelimit && !Config->DownloadRatelimit) {
    log::Warnf(
        "request time more than 5 second, debugId: {}, requestId: {}, elapsed: "
        "{}",
        response->DebugId(), response->RequestId(),
        FormatElapsed(response->ElapsedTime()));
  }
  if (log::gDefaultLogger().Enabled(log::Level::DEBUG)) {
    for (const auto& [name, value] : response->Headers())
      log::Debugf("{}={}", name, value);
  }
  if (!response->IsFail()) return std::nullopt;
  return response->ServiceError()->AsError();
}

NimbraClient::Attempt NimbraClient::exchange(NimbraRequest* req,
                                             NimbraResponse* response,
                                             bool warnSlow) const {
  // An answer with an error status is not a transport failure: a 503 gives the service error with
  // `transport` false, a broken connection gives `transport` true. In the latter case `response`
  // is not touched and may still hold the answer of an earlier attempt.
  auto answer = http::Execute(*req);
  if (!answer) return {answer.error(), true};
  return {takeAnswer(std::move(*answer), response, warnSlow), false};
}

// Requires a failure to be present. Service errors are passed on as they are; only transport
// errors get the text with the retry count.
base::Error NimbraClient::Attempt::GiveUp(int retries) const {
  return transport ? TransportFailure(retries, *failure) : *failure;
}

void NimbraClient::Attempt::LogRetry(int retries) const {
  if (transport) {
    log::Warnf("send request failed: {}, retry for {} time(s)",
               failure->message(), retries);
  } else {
    log::Warnf("send request failed, retry for {} time(s)", retries);
  }
}

base::Status NimbraClient::SendRequest(NimbraRequest* req,
                                       NimbraResponse* response) {
  if (req->ClientError()) return base::Fail(*req->ClientError());
  buildHttpRequest(req);
  logRequest("send http request: ", *req);
  CloseOnExit closer{req->Body()};
  const RetryPolicy& retry = policy();

  // A body over a seekable stream, replayable or plain, is rewound for a
  // retry rather than copied: a large body is then never held twice.
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(req->Body());
  auto plain = std::dynamic_pointer_cast<Body>(req->Body());
  const bool rewinds_tee = tee && tee->IsSeekable();
  // If the mark cannot be set, the body counts as not rewindable and falls back to being copied.
  const bool rewinds_plain =
      plain && plain->Rewindable() && plain->Mark().has_value();
  const bool rewinds = rewinds_tee || rewinds_plain;
  // Marks the current position, not the start, so bytes the caller has already consumed are not
  // sent.
  if (rewinds_tee) tee->Mark();

  int retries = 0;
  while (true) {
    std::shared_ptr<ReplayCopy> copy;
    // Asked without an error and with count 0, as a probe: when the policy says no, the copy is
    // spared, and a failure of this attempt is then final.
    if (req->Body() && !rewinds && retry.ShouldRetry(nullptr, 0)) {
      copy = std::make_shared<ReplayCopy>(req->Body());
      // Calls the base class directly, because NimbraRequest's own SetBody derives headers from
      // the body and these are already signed.
      req->http::Request::SetBody(copy);
    }
    bool replayable = !req->Body() || copy || rewinds;

    Attempt a = exchange(req, response, true);
    if (!a.failure) return {};
    // A body that cannot be sent again ends the call before the policy is asked about the failure.
    if (!replayable || !retry.ShouldRetry(&*a.failure, retries)) {
      return base::Fail(a.GiveUp(retries));
    }

    // The policy gets the count of retries already made, so the first pause is asked for with 0.
    // The default policy answers 300, 600 and 1200 ms for 0, 1 and 2.
    Pause(*req, retry.GetDelayBeforeNextRetryInMillis(&*a.failure, retries));
    ++retries;
    a.LogRetry(retries);
    if (rewinds) {
      if (auto st = rewinds_tee ? tee->Reset() : plain->Rewind(); !st) {
        log::Warnf("rewind request body for retry failed: {}",
                   st.error().message());
        // The retry was counted but never sent, hence minus one: failing before the first retry
        // reports 0 retries.
        return base::Fail(a.GiveUp(retries - 1));
      }
    } else if (copy) {
      // The transport may have stopped midway through the body, so the rest has to be read before
      // a full resend.
      auto whole = copy->Drain();
      if (!whole) {
        log::Warnf("read request body for retry failed: {}",
                   whole.error().message());
        return base::Fail(a.GiveUp(retries - 1));
      }
      // The next round wraps this reader in a new ReplayCopy, which is what allows further retries
      // after this one.
      req->http::Request::SetBody(
          std::make_shared<util::BytesReader>(std::move(*whole)));
    }
  }
}

base::Status NimbraClient::SendRequestV2(NimbraRequest* req,
                                         NimbraResponse* response) {
  if (req->ClientError()) return base::Fail(*req->ClientError());
  buildHttpRequest(req);
  logRequest("send http request v2: ", *req);
  const RetryPolicy& retry = policy();
  auto tee = std::dynamic_pointer_cast<TeeReadNopCloser>(req->Body());
  // A tee that cannot seek ignores this, and its Reset below then fails and ends the retries.
  if (tee) tee->Mark();

  int retries = 0;
  while (true) {
    Attempt a = exchange(req, response, true);
    if (!a.failure) return {};
    if (!retry.ShouldRetry(&*a.failure, retries)) {
      return base::Fail(a.GiveUp(retries));
    }
    Pause(*req, retry.GetDelayBeforeNextRetryInMillis(&*a.failure, retries));
    ++retries;
    if (req->Body()) {
      // A body that cannot be rewound ends the retries with the error itself.
      if (!tee) return base::Fail(*a.failure);
      // Reports why sending failed, not why the rewind did.
      if (auto st = tee->Reset(); !st) return base::Fail(*a.failure);
    }
    a.LogRetry(retries);
  }
}

base::Status NimbraClient::SendRequestFromBytes(NimbraRequest* req,
                                                NimbraResponse* response,
                                                std::string_view bytes) {
  if (req->ClientError()) return base::Fail(*req->ClientError());
  buildHttpRequest(req);
  logRequest("send http request: ", *req);
  const RetryPolicy& retry = policy();

  int retries = 0;
  while (true) {
    // Reading uses a stream up, so each attempt gets a new one. `bytes` is only a view and must
    // stay valid until the call returns.
    req->http::Request::SetBody(
        std::make_shared<util::StringStream>(std::string(bytes)));
    // Slow answers are not warned about on this path.
    Attempt a = exchange(req, response, false);
    if (!a.failure) return {};
    if (!retry.ShouldRetry(&*a.failure, retries)) {
      return base::Fail(a.GiveUp(retries));
    }
    Pause(*req, retry.GetDelayBeforeNextRetryInMillis(&*a.failure, retries));
    ++retries;
    a.LogRetry(retries);
  }
}

std::shared_ptr<NimbraClient> NewNimbraClient(
    std::shared_ptr<NimbraClientConfiguration> config,
    std::shared_ptr<const auth::Signer> signer) {
  http::ClientConfig transport;
  // Only these two settings reach the transport here; NewNimbraClientWithTimeout passes on the
  // rest.
  transport.RedirectDisabled = config->RedirectDisabled;
  transport.DisableKeepAlives = config->DisableKeepAlives;
  http::InitClient(transport);
  return std::make_shared<NimbraClient>(std::move(config), std::move(signer));
}

base::Result<std::shared_ptr<NimbraClient>> NewNimbraClientWithAkSk(
    std::string accessKeyId, std::string secretKey, std::string endpoint) {
  // Bad credentials return here, before the shared client is configured.
  TRY(auth::NimbraCredentials creds,
      auth::NewNimbraCredentials(std::move(accessKeyId), std::move(secretKey)));
  auto config = std::make_shared<NimbraClientConfiguration>();
  config->Endpoint = std::move(endpoint);
  config->Region = DEFAULT_REGION;
  config->UserAgent = DEFAULT_USER_AGENT();
  config->Credentials = std::move(creds);
  config->SignOption = auth::SignOptions{auth::DEFAULT_HEADERS_TO_SIGN(), 0,
                                         auth::DEFAULT_EXPIRE_SECONDS};
  config->Retry = DEFAULT_RETRY_POLICY();
  config->ConnectionTimeoutInMillis = DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS;
  return NewNimbraClient(std::move(config),
                         std::make_shared<auth::NimbraV1Signer>());
}

std::shared_ptr<NimbraClient> NewNimbraClientWithTimeout(
    std::shared_ptr<NimbraClientConfiguration> config,
    std::shared_ptr<const auth::Signer> signer) {
  WarnIfNoVerifySSL(*config);
  http::InitClientWithTimeout(config->TransportConfig());
  return std::make_shared<NimbraClient>(std::move(config), std::move(signer));
}

base::Result<std::shared_ptr<NimbraClient>>
NewNimbraClientWithExclusiveHTTPClient(
    std::shared_ptr<NimbraClientConfiguration> config,
    std::shared_ptr<const auth::Signer> signer) {
  WarnIfNoVerifySSL(*config);
  // The hooks below are added to this local object, so the caller's configuration stays unchanged.
  http::ClientConfig transport = config->TransportConfig();
  RateLimiterArray limiters;
  // Every connection of the client waits on one bucket per direction.
  auto attach = [&](const std::optional<int64_t>& rate, int slot) {
    // Without a rate the slot stays null and no hook is installed.
    if (!rate) return;
    auto limiter = newRateLimiter(*rate);
    // The hook holds its own reference, so the limiter lives as long as the transport keeps the
    // hook, even if the client is gone. Bytes are charged whether or not an error came with them.
    auto hook = [limiter](int64_t n, const base::Error*) {
      limiter->LimitBandwidth(n);
    };
    (slot == RateLimiterSlotTx ? transport.PostWrite : transport.PostRead)
        .push_back(hook);
    limiters[slot] = std::move(limiter);
  };
  attach(config->UploadRatelimit, RateLimiterSlotTx);
  attach(config->DownloadRatelimit, RateLimiterSlotRx);

  std::shared_ptr<http::HTTPClient> http_client;
  if (config->HTTPClient) {
    // A failure here returns before any client exists.
    TRY_STATUS(http::InitWithSpecifiedClient(config->HTTPClient));
    http_client = config->HTTPClient;
  } else {
    http_client = http::InitExclusiveHTTPClient(transport);
  }
  // `config` is moved from here, so everything needed from it has to be read above.
  auto client =
      std::make_shared<NimbraClient>(std::move(config), std::move(signer));
  client->RateLimiters = std::move(limiters);
  client->HTTPClient = std::move(http_client);
  return client;
}

}  // namespace cloudsdk::nimbra
