// One exchange with the forward proxy on libcurl, driven on the caller's
// thread: the head is awaited first, then the body is pulled piece by piece.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "halvorn/clients/proxy/proxy.h"

namespace base::curl {
class PeerGate;
class SlotPool;
class Transfer;
}  // namespace base::curl

namespace halvorn::clients::proxy::internal {

using base::curl::SlotPool;

struct TransferOptions {
  std::string proxy_url;   // where the connection goes
  std::string target_url;  // request target, absolute form
  std::string method;
  std::string body;
  base::Context ctx;
  std::optional<base::Clock::time_point> deadline;
  std::chrono::milliseconds timeout{0};  // for the error text only
  std::chrono::milliseconds connect_timeout{10'000};
  size_t max_body = 0;                              // 0: unlimited
  std::shared_ptr<base::curl::PeerGate> peer_gate;  // null: the process's
};

class Transfer {
 public:
  Transfer(std::shared_ptr<SlotPool> pool, TransferOptions options);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sends the request and waits for the answer's head.
  base::Status Start();
  int status() const { return status_; }
  const HeaderList& header() const { return header_; }
  // Next piece of body; empty at the end.
  base::Result<std::string> Read();
  base::Result<std::string> ReadAll();
  // Drops the connection unless the body ended cleanly.
  void Close();

  // libcurl callbacks.
  size_t OnHeader(const char* data, size_t len);
  size_t OnBody(const char* data, size_t len);

 private:
  template <typename Pred>
  base::Status Pump(Pred ready);
  base::Error Failure(std::string reason, const base::ErrorKind* kind) const;
  // The outcome of a finished transfer.
  base::Status Finished();

  std::shared_ptr<SlotPool> pool_;
  TransferOptions o_;
  std::unique_ptr<base::curl::Transfer> t_;

  int status_ = 0;
  HeaderList header_;
  bool headers_done_ = false;
  std::string pending_;
  size_t received_ = 0;
  std::optional<base::Error> callback_error_;
  bool failed_ = false;
};

}  // namespace halvorn::clients::proxy::internal
