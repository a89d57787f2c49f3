// The generic SDK client. A service client builds a NimbraRequest (method,
// URI, parameters, headers, body), hands it to one of the send operations and
// reads the NimbraResponse:
//
//   auto client = NewNimbraClientWithAkSk(ak, sk, "host:port").value();
//   NimbraRequest req;
//   req.SetMethod("POST");
//   req.SetUri("/v1/things");
//   req.SetBody(NewBodyFromString(json_text).value());
//   NimbraResponse resp;
//   if (auto st = client->SendRequest(&req, &resp); !st) { ... }
//   nlohmann::json out;
//   resp.ParseJsonBody(&out);
//
// Each send completes the request once (endpoint, Host, User-Agent, date,
// default Content-Type, signature), then sends it with retries as the
// configuration's policy decides.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "cloudsdk/auth/auth.h"
#include "cloudsdk/nimbra/config.h"
#include "cloudsdk/nimbra/rate_limiter.h"
#include "cloudsdk/nimbra/request.h"

namespace cloudsdk::nimbra {

// What every service client offers.
class Client {
 public:
  virtual ~Client() = default;
  virtual const NimbraClientConfiguration& GetNimbraClientConfig() const = 0;
  // Keeps a copy of the body while retries remain possible.
  virtual base::Status SendRequest(NimbraRequest* request,
                                   NimbraResponse* response) = 0;
  // Sends a fresh body over `bytes` on every attempt.
  virtual base::Status SendRequestFromBytes(NimbraRequest* request,
                                            NimbraResponse* response,
                                            std::string_view bytes) = 0;
  // Rewinds a replayable (TeeReadNopCloser) body to its mark for a retry.
  virtual base::Status SendRequestV2(NimbraRequest* request,
                                     NimbraResponse* response) = 0;
};

class NimbraClient : public Client {
 public:
  NimbraClient(std::shared_ptr<NimbraClientConfiguration> config,
               std::shared_ptr<const auth::Signer> signer)
      : Config(std::move(config)), Signer(std::move(signer)) {}

  const NimbraClientConfiguration& GetNimbraClientConfig() const override {
    return *Config;
  }
  base::Status SendRequest(NimbraRequest* request,
                           NimbraResponse* response) override;
  base::Status SendRequestFromBytes(NimbraRequest* request,
                                    NimbraResponse* response,
                                    std::string_view bytes) override;
  base::Status SendRequestV2(NimbraRequest* request,
                             NimbraResponse* response) override;

  std::shared_ptr<NimbraClientConfiguration> Config;
  std::shared_ptr<const auth::Signer> Signer;
  RateLimiterArray RateLimiters;
  // When set, every request of this client goes through it; otherwise through
  // the transport's shared client.
  std::shared_ptr<http::HTTPClient> HTTPClient;

 private:
  void buildHttpRequest(NimbraRequest* request) const;
  const RetryPolicy& policy() const;
  // Stores and logs an answer; returns its service error when it failed.
  std::optional<base::Error> takeAnswer(http::Response answer,
                                        NimbraResponse* response,
                                        bool warnSlow) const;

  // The outcome of one exchange: no failure when it succeeded; `transport`
  // when no answer came at all.
  struct Attempt {
    std::optional<base::Error> failure;
    bool transport = false;
    // The error the call ends with after `retries` retries.
    base::Error GiveUp(int retries) const;
    // The warning before retry number `retries`.
    void LogRetry(int retries) const;
  };
  Attempt exchange(NimbraRequest* req, NimbraResponse* response,
                   bool warnSlow) const;
};

// Configures the shared client (first call of the process only).
std::shared_ptr<NimbraClient> NewNimbraClient(
    std::shared_ptr<NimbraClientConfiguration> config,
    std::shared_ptr<const auth::Signer> signer);

base::Result<std::shared_ptr<NimbraClient>> NewNimbraClientWithAkSk(
    std::string accessKeyId, std::string secretKey, std::string endpoint);

// Configures the shared client with every transport setting of `config`.
std::shared_ptr<NimbraClient> NewNimbraClientWithTimeout(
    std::shared_ptr<NimbraClientConfiguration> config,
    std::shared_ptr<const auth::Signer> signer);

// A client with an HTTP client of its own (or the configuration's).
base::Result<std::shared_ptr<NimbraClient>>
NewNimbraClientWithExclusiveHTTPClient(
    std::shared_ptr<NimbraClientConfiguration> config,
    std::shared_ptr<const auth::Signer> signer);

}  // namespace cloudsdk::nimbra
