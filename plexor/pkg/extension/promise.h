// The extension-ready signal: resolved once, waited on with a time limit.
#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "plexor/pkg/extension/relay_types.h"

namespace plexor::extension {

class Promise {
 public:
  explicit Promise(net::any_io_executor ex) : ex_(std::move(ex)) {}
  // Releases every waiter, present or later; works once.
  void Resolve();
  bool IsDone() const { return done_; }
  // Ok when resolved; "timeout" when the limit passes first.
  net::awaitable<base::Status> Wait(std::chrono::milliseconds limit);

 private:
  net::any_io_executor ex_;
  bool done_ = false;
  std::vector<std::weak_ptr<net::steady_timer>> waiters_;
};

}  // namespace plexor::extension
