#include "halvorn/apis/webservice/stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <mutex>

#include "halvorn/apis/webservice/conn_writer.h"
#include "halvorn/apis/webservice/loop_takeover.h"
#include "halvorn/apis/webservice/server_impl.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// An event stream: producers queue frames from any thread; the loop writes
// them out, watches the client's side of the socket for its leaving, and
// sends the keep-alive text when the stream has been quiet.
class EventStream final : public ResponseStream, public LoopTakeover {
 public:
  EventStream(base::Context ctx, StreamOptions options)
      : LoopTakeover(std::move(ctx)), options_(std::move(options)) {}

  bool Send(std::string bytes) override {
    std::lock_guard lock(mu_);
    if (ended_ || closing_) return false;
    queued_ += bytes.size();
    queue_.push_back(std::move(bytes));
    WakeLocked();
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
    WakeLocked();
  }

  void OnEnd(std::function<void()> fn) override {
    LoopTakeover::OnEnd(std::move(fn));
  }

  asio::awaitable<void> Run(LoopIo& io) override;

  // The stream has ended: nothing more is queued or posted, and those who
  // asked are told.
  void end() {
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      queue_.clear();
      queued_ = 0;
      caught_up_ = nullptr;
    }
    running_ = false;
    Finish();
  }

 private:
  // Reads whatever the client sends (and drops it) until it leaves: its
  // end of input or an error ends the stream.
  void watchClient(asio::ip::tcp::socket& sock) {
    auto self = std::static_pointer_cast<EventStream>(shared_from_this());
    sock.async_read_some(asio::buffer(sink_),
                         [self, &sock](error_code ec, size_t n) {
                           if (!self->running_) return;
                           if (!ec && n > 0) {
                             self->watchClient(sock);
                             return;
                           }
                           self->left_ = true;
                           self->Wake();
                         });
  }

  const StreamOptions options_;

  // Under mu_.
  std::deque<std::string> queue_;
  size_t queued_ = 0;  // bytes in queue_ and being written
  bool closing_ = false;
  std::function<void()> caught_up_;

  // The connection's strand only.
  bool running_ = false;
  bool left_ = false;
  char sink_[512];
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
  Begin(timer);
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
    RequestContext& c, StreamOptions options, const StreamReady& before_head) {
  auto stream = std::make_shared<EventStream>(c.Ctx(), std::move(options));
  std::shared_ptr<ResponseStream> out = stream;
  // Its place first: without one the answer is 503, and nothing is set up.
  base::Status handed = c.Writer().ReserveTakeOver();
  if (handed && before_head) before_head(out);
  if (handed) handed = c.Writer().Flush();
  if (handed) handed = c.Writer().TakeOver(stream);
  if (!handed) {
    // Never run: it ends here, and its producers are told.
    stream->end();
    return std::unexpected(handed.error());
  }
  return out;
}

}  // namespace halvorn::apis::webservice
