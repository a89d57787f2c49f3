#include "halvorn/apis/webservice/loop_takeover.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <iterator>

#include "halvorn/apis/webservice/server_impl.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;

asio::ip::tcp::socket& LoopIo::socket() { return conn_.sock; }

std::chrono::milliseconds LoopIo::write_timeout() const {
  return opts_.write_timeout;
}

void LoopIo::Bound(std::chrono::milliseconds timeout) {
  conn_.WaitUntil(TicksAfter(timeout));
}

void LoopIo::Unbound() { conn_.Waited(); }

void LoopIo::Frame(std::string& out, std::string_view bytes) const {
  if (framing_.discard || bytes.empty()) return;
  if (framing_.chunked) {
    fmt::format_to(std::back_inserter(out), FMT_COMPILE("{:x}\r\n"),
                   bytes.size());
  }
  out += bytes;
  if (framing_.chunked) out += "\r\n";
}

void LoopIo::End(std::string& out) const {
  if (framing_.chunked && !framing_.discard) out += "0\r\n\r\n";
}

void LoopTakeover::OnEnd(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!finished_) {
      on_end_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void LoopTakeover::Begin(asio::steady_timer& timer) {
  timer_ = &timer;
  {
    std::lock_guard lock(mu_);
    strand_ = timer.get_executor();
  }
  on_cancel_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    WakeLocked();
  });
}

void LoopTakeover::WakeLocked() {
  if (!strand_ || wake_posted_) return;
  wake_posted_ = true;
  asio::post(*strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu_);
      self->wake_posted_ = false;
    }
    self->Wake();
  });
}

void LoopTakeover::Finish() {
  std::vector<std::function<void()>> told;
  {
    std::lock_guard lock(mu_);
    ended_ = finished_ = true;
    strand_.reset();
    told.swap(on_end_);
  }
  timer_ = nullptr;
  // Outside mu_, which the callback takes.
  on_cancel_.Reset();
  for (auto& fn : told) fn();
}

}  // namespace halvorn::apis::webservice
