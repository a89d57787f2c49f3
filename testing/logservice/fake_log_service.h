// A test double of the cloud log service on loopback. It speaks the push
// operation (POST /v1/logstore/{store}/logrecord?project=...) and answers the
// management operations as scripted, records every
// request byte-exact (request line, header names and values as sent, body),
// checks each request's V1 signature with its own implementation of the
// signing rules and can be scripted to misbehave: failed statuses, garbage,
// an answer cut off mid-body, a hang-up without answer, a stalled answer.
//
//   FakeLogService svc("AK...", "SK...");
//   svc.Script({Fault::kStatus500, Fault::kCloseMidAnswer});  // then 200s
//   ... push to svc.Endpoint() ...
//   svc.WaitForRequests(3);
//   for (auto& r : svc.Requests()) EXPECT_TRUE(r.signature.ok) <<
//   r.signature.problem;
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testing_support::logservice {

struct SignatureCheck {
  bool ok = false;
  std::string problem;            // why it failed; empty when ok
  std::string canonical_request;  // as the double built it
};

struct Received {
  std::string request_line;  // exactly as sent, without the line break
  std::string method;
  std::string target;     // as sent
  std::string path;       // the target before "?", escapes kept
  std::string raw_query;  // after "?"
  // Names and values as sent (values without surrounding blanks), in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1-based index of the connection that carried it
  SignatureCheck signature;

  // First value, name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Decoded query value; "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  // The log-store segment of the path, percent-decoded; "" for other paths.
  std::string LogStore() const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
};

enum class Fault {
  kNone,            // a normal answer
  kStatus500,       // 500 with a JSON error body
  kStatus503,       // 503 with an empty body
  kStatus403,       // 403 with a JSON error body (not retried by the SDK)
  kGarbage,         // bytes that are not HTTP, then close
  kCloseMidAnswer,  // close in the middle of the status line and headers
  kShortBody,       // a full 200 head announcing more body than is sent
  kHangUp,          // close without answering
  kStall,           // wait the stall time (or until the double stops)
};

class FakeLogService {
 public:
  FakeLogService(std::string access_key_id, std::string secret_key);
  ~FakeLogService();
  FakeLogService(const FakeLogService&) = delete;
  FakeLogService& operator=(const FakeLogService&) = delete;

  uint16_t port() const;
  std::string Endpoint() const;  // "127.0.0.1:<port>"
  std::string Url() const;       // "http://127.0.0.1:<port>"

  // The next requests get these faults, one each in order; later ones are
  // answered normally.
  void Script(std::vector<Fault> faults);
  // The answer to every later request of `method` and `path` (as sent, no
  // query) other than a push; unscripted ones get 200 and "{}".
  void Answer(std::string method, std::string path, int status,
              std::string body);
  // Every request gets `fault` until changed (kNone restores normal answers).
  void SetDefault(Fault fault);
  void SetStall(std::chrono::milliseconds d);

  std::vector<Received> Requests() const;
  size_t RequestCount() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout =
                                     std::chrono::seconds(20)) const;
  // Requests answered with success, in order.
  std::vector<Received> Accepted() const;
  // Every log record of every accepted push, in order.
  std::vector<nlohmann::json> Records() const;
  size_t ConnectionCount() const;
  // Requests in a stall now: the stall time has not passed (the double does
  // not notice a client that leaves meanwhile).
  size_t Stalling() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The V1 signature check on its own: recomputes the canonical request from
// the request as received and compares the Authorization header with it.
SignatureCheck VerifyV1(const Received& r, std::string_view access_key_id,
                        std::string_view secret_key);

// Percent-encoding of the signing rules: every byte but A-Z a-z 0-9 - _ . ~
// (and "/" unless `encode_slash`), upper-case hex.
std::string SigEncode(std::string_view s, bool encode_slash);
std::string PercentDecode(std::string_view s);

}  // namespace testing_support::logservice
