#include "halvorn/apis/webservice/stream.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

#include "halvorn/apis/webservice/conn_writer.h"
#include "halvorn/apis/webservice/loop_takeover.h"
#include "halvorn/apis/webservice/server_impl.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
using boost::system::error_code;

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

namespace {

// An event stream: producers queue frames from any thread; the loop writes
// them out, watches the client's side of the socket for its leaving, and
// sends the keep-alive text when the stream has been quiet.
class EventStream final : public ResponseStream,
                          public LoopTakeover,
                          public std::enable_shared_from_this<EventStream> {
 public:
  EventStream(base::Context ctx, StreamOptions options)
      : ctx_(std::move(ctx)), options_(std::move(options)) {}

  bool Send(std::string bytes) override {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    queued_ += bytes.size();
    queue_.push_back(std::move(bytes));
    wakeLocked();
    return true;
  }

  bool Behind() const override {
    std::lock_guard lock(mu_);
    return queued_ >= kStreamBehind;
  }

  void WhenCaughtUp(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      if (queued_ >= kStreamBehind / 2) {
        caught_up_ = std::move(fn);
        return;
      }
    }
    fn();
  }

  void Close() override {
    std::lock_guard lock(mu_);
    closing_ = true;
    wakeLocked();
  }

  void OnEnd(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      if (!finished_) {
        on_end_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

  asio::awaitable<void> Run(LoopIo& io) override;

 private:
  // Under mu_: the loop looks at the queue again. Nothing is posted before
  // Run has begun (it looks first) or after the stream has ended (the loop
  // may be gone).
  void wakeLocked() {
    if (!strand_ || wake_posted_) return;
    wake_posted_ = true;
    asio::post(*strand_, [self = shared_from_this()] {
      {
        std::lock_guard lock(self->mu_);
        self->wake_posted_ = false;
      }
      if (self->timer_) self->timer_->cancel();
    });
  }

  // Reads whatever the client sends (and drops it) until it leaves: its
  // end of input or an error ends the stream.
  void watchClient(asio::ip::tcp::socket& sock) {
    sock.async_read_some(asio::buffer(sink_), [self = shared_from_this(),
                                               &sock](error_code ec, size_t n) {
      if (!self->running_) return;
      if (!ec && n > 0) {
        self->watchClient(sock);
        return;
      }
      self->left_ = true;
      if (self->timer_) self->timer_->cancel();
    });
  }

  // The stream has ended: nothing more is queued or posted, and those who
  // asked are told.
  void end() {
    std::vector<std::function<void()>> told;
    {
      std::lock_guard lock(mu_);
      ended_ = finished_ = true;
      strand_.reset();
      queue_.clear();
      queued_ = 0;
      caught_up_ = nullptr;
      told.swap(on_end_);
    }
    running_ = false;
    timer_ = nullptr;
    // Outside mu_, which the callback takes.
    on_cancel_.Reset();
    for (auto& fn : told) fn();
  }

  const base::Context ctx_;
  const StreamOptions options_;

  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  size_t queued_ = 0;  // bytes in queue_ and being written
  bool closing_ = false;
  bool ended_ = false;                           // nothing more goes out
  bool finished_ = false;                        // the end's callbacks have run
  std::optional<asio::any_io_executor> strand_;  // while Run runs
  bool wake_posted_ = false;
  std::function<void()> caught_up_;
  std::vector<std::function<void()>> on_end_;

  // The connection's strand only.
  bool running_ = false;
  bool left_ = false;
  asio::steady_timer* timer_ = nullptr;
  char sink_[512];
  base::CallbackHandle on_cancel_;
};

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// with its operator new here (GCC bug 109224), a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

asio::awaitable<void> EventStream::Run(LoopIo& io) {
  auto& sock = io.socket();
  asio::steady_timer timer(sock.get_executor());
  // Also when the loop goes away with this suspended.
  struct End {
    EventStream& s;
    ~End() { s.end(); }
  } end_at_exit{*this};
  running_ = true;
  timer_ = &timer;
  {
    std::lock_guard lock(mu_);
    strand_ = sock.get_executor();
  }
  // The request's end (the server shutting down) ends the stream.
  on_cancel_ = ctx_.OnDone([this] {
    std::lock_guard lock(mu_);
    ended_ = true;
    wakeLocked();
  });
  watchClient(sock);

  auto last_write = Clock::now();
  std::deque<std::string> batch;
  std::string out;
  while (true) {
    bool closing;
    {
      std::lock_guard lock(mu_);
      if (ended_ || left_) break;
      batch.swap(queue_);
      closing = closing_;
    }
    size_t counted = 0;
    for (const std::string& b : batch) counted += b.size();
    if (batch.empty() && !closing) {
      // Nothing to send: the next frame, the client's leaving or the end
      // wakes this wait, else the keep-alive time ends it.
      if (options_.keep_alive.count() > 0) {
        timer.expires_at(last_write + options_.keep_alive);
      } else {
        timer.expires_at(asio::steady_timer::time_point::max());
      }
      auto [ec] = co_await timer.async_wait(kAsTuple);
      if (ec) continue;
      batch.push_back(options_.keep_alive_text);
    }
    out.clear();
    for (const std::string& b : batch) io.Frame(out, b);
    batch.clear();
    if (closing) io.End(out);
    if (!out.empty()) {
      io.Bound(io.write_timeout());
      auto [ec, n] =
          co_await asio::async_write(sock, asio::buffer(out), kAsTuple);
      io.Unbound();
      if (ec) break;
      last_write = Clock::now();
    }
    if (out.capacity() > ResponseBuffers::kKeep) std::string().swap(out);
    if (closing) break;
    std::function<void()> caught_up;
    {
      std::lock_guard lock(mu_);
      queued_ -= counted;
      if (caught_up_ && queued_ < kStreamBehind / 2)
        caught_up = std::move(caught_up_);
    }
    if (caught_up) caught_up();
  }
}

#pragma GCC diagnostic pop

}  // namespace

base::Result<std::shared_ptr<ResponseStream>> OpenStream(
    RequestContext& c, StreamOptions options) {
  auto stream = std::make_shared<EventStream>(c.Ctx(), std::move(options));
  TRY_STATUS(c.Writer().Flush());
  TRY_STATUS(c.Writer().TakeOver(stream));
  return std::shared_ptr<ResponseStream>(std::move(stream));
}

}  // namespace halvorn::apis::webservice
