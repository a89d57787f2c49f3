#include "halvorn/apis/webservice/stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <vector>

#include "halvorn/apis/webservice/conn_writer.h"
#include "halvorn/apis/webservice/loop_takeover.h"
#include "halvorn/apis/webservice/server_impl.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Frames gathered into one write at most.
constexpr size_t kBatch = 64;

// An event stream: producers queue frames from any thread; the loop writes
// them out, watches the client's side of the socket for its leaving, and
// sends the keep-alive text when the stream has been quiet.
class EventStream final : public ResponseStream, public LoopTakeover {
 public:
  EventStream(base::Context ctx, StreamOptions options)
      : LoopTakeover(std::move(ctx)),
        options_(std::move(options)),
        keep_alive_(options_.keep_alive_text) {}

  bool Send(base::SharedBytes frame) override { return Push(std::move(frame)); }
  bool Reserve(size_t bytes) override { return LoopTakeover::Reserve(bytes); }
  bool Offer(base::SharedBytes frame) override {
    return LoopTakeover::Offer(std::move(frame), options_.queue);
  }
  bool Behind() const override { return LoopTakeover::Behind(); }
  void WhenCaughtUp(std::function<void()> fn) override {
    LoopTakeover::WhenCaughtUp(std::move(fn));
  }
  void Close() override { CloseQueue(); }
  void OnEnd(std::function<void()> fn) override {
    LoopTakeover::OnEnd(std::move(fn));
  }

  asio::awaitable<void> Run(LoopIo& io) override;

  // The stream has ended: nothing more is queued or posted, and those who
  // asked are told.
  void end() {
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
  const base::SharedBytes keep_alive_;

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
  if (!Begin(io, timer)) co_return;
  watchClient(sock);

  auto last_write = Clock::now();
  std::vector<base::SharedBytes> batch;
  std::string heads;
  std::vector<asio::const_buffer> out;
  while (!left_) {
    const Next next = Take(batch, kBatch);
    if (next == Next::kEnd) break;
    bool counted = true;  // the batch is the producers' frames
    if (next == Next::kWait) {
      // Nothing to send: the next frame, the client's leaving or the end
      // wakes this wait, else the keep-alive time ends it.
      if (options_.keep_alive.count() > 0) {
        timer.expires_at(last_write + options_.keep_alive);
      } else {
        timer.expires_at(asio::steady_timer::time_point::max());
      }
      auto [ec] = co_await timer.async_wait(kAsTuple);
      if (ec) continue;
      batch.push_back(keep_alive_);
      counted = false;
    }
    const bool closing = next == Next::kClose;
    io.Gather(batch, closing, heads, out);
    if (!out.empty()) {
      io.Bound(io.write_timeout());
      auto [ec, n] = co_await asio::async_write(sock, out, kAsTuple);
      io.Unbound();
      if (ec) break;
    }
    last_write = Clock::now();
    if (closing) break;
    if (counted) {
      Written(batch);
    } else {
      batch.clear();
    }
    if (heads.capacity() > ResponseBuffers::kKeep) std::string().swap(heads);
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
