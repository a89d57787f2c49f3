#include "halvorn/clients/rererora/client/sse.h"

#include <atomic>

#include "base/strings.h"
#include "base/thread.h"
#include "halvorn/clients/rererora/client/spin.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::clients::rererora::client {

namespace {

std::string_view StripTrailingEol(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

SSEFramer::SSEFramer(std::function<bool(std::string)> deliver,
                     std::function<bool()> before_line,
                     std::function<void(std::string_view)> on_oversized,
                     size_t max_line)
    : deliver_(std::move(deliver)),
      before_line_(std::move(before_line)),
      on_oversized_(std::move(on_oversized)),
      max_line_(max_line) {}

bool SSEFramer::Feed(std::string_view chunk) {
  if (stopped_ || error_) return false;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      if (partial_.size() + chunk.size() > max_line_) {
        error_ = base::Error(
            fmt::format("SSE line longer than {} bytes", max_line_));
        return false;
      }
      partial_.append(chunk);
      return true;
    }
    if (!before_line_()) {
      stopped_ = true;
      return false;
    }
    bool ok;
    if (partial_.empty()) {
      ok = Line(chunk.substr(0, nl));
    } else {
      if (partial_.size() + nl > max_line_) {
        error_ = base::Error(
            fmt::format("SSE line longer than {} bytes", max_line_));
        return false;
      }
      partial_.append(chunk.substr(0, nl));
      ok = Line(partial_);
      partial_.clear();
    }
    if (!ok) return false;
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

void SSEFramer::Finish() {
  if (stopped_ || error_) return;
  if (partial_.empty())
    return;  // pending data without its empty line is dropped
  if (!before_line_()) {
    stopped_ = true;
    return;
  }
  std::string last = std::move(partial_);
  partial_.clear();
  if (!Line(last)) return;
  if (!pending_.empty()) {
    std::string data = std::move(pending_);
    pending_.clear();
    if (!deliver_(std::move(data))) stopped_ = true;
  }
}

bool SSEFramer::Line(std::string_view raw) {
  if (raw.size() > max_line_) {
    error_ =
        base::Error(fmt::format("SSE line longer than {} bytes", max_line_));
    return false;
  }
  std::string_view line = StripTrailingEol(raw);
  if (line.size() > kSSEWarnLine && on_oversized_) on_oversized_(line);
  if (line.empty()) {
    if (pending_.empty()) return true;
    std::string data = std::move(pending_);
    pending_.clear();
    if (!deliver_(std::move(data))) {
      stopped_ = true;
      return false;
    }
    return true;
  }
  if (line.starts_with("data: ")) {
    std::string_view rest = line.substr(6);
    if (pending_.size() + rest.size() > max_line_) {
      error_ = base::Error(
          fmt::format("SSE event data longer than {} bytes", max_line_));
      return false;
    }
    if (pending_.empty()) pending_.reserve(rest.size());
    pending_.append(rest);
  }
  // "event:", "id:", "retry:", comments and "data:" without the blank are
  // not used by the agent's stream.
  return true;
}

namespace {

void logOversized(const base::Context& ctx, std::string_view line) {
  std::string prefix(line.substr(0, 256));
  prefix += "...(truncated)";
  infra::dlog::AgtEvent(ctx).Warnf(
      "[rererora-sse] oversized line: size={} limit={} prefix={}", line.size(),
      kSSEWarnLine, base::QuoteText(prefix));
}

// A stream starts only on a 200; any other status is the exchange's error.
bool acceptStatus(int status, std::optional<base::Error>& error) {
  if (status == 200) return true;
  error =
      base::Error(fmt::format("SSE connection failed with status {}", status));
  return false;
}

}  // namespace

struct SSEStream::State {
  base::Channel<std::string> events{kSSEEventQueue};
  base::Channel<base::Error> errors{1};
  // Ends deliveries and error offers; only Close cancels it.
  base::Context stop_ctx;
  base::CancelFunc stop;
  // Ends the exchange itself: Close, or the caller's context.
  base::CancelFunc abort;
  std::atomic<bool> closed{false};

  void Close() {
    closed.store(true);
    stop();
    abort();
  }
};

namespace {

class Reader : public ResponseHandler {
 public:
  Reader(SSEStream::State& s, const base::Context& caller)
      : s_(s),
        caller_(caller),
        framer_([this](std::string data) { return Deliver(std::move(data)); },
                [this] { return !caller_.Done() && !s_.closed.load(); },
                [this](std::string_view line) { Oversized(line); }) {}

  bool OnResponse(int status, const Header&) override {
    return acceptStatus(status, error_);
  }
  bool OnBody(std::string_view chunk) override { return framer_.Feed(chunk); }

  void Finish() { framer_.Finish(); }
  std::optional<base::Error> error() const {
    if (error_) return error_;
    return framer_.error();
  }

 private:
  bool Deliver(std::string data) {
    // The reader is the queue's only producer and its only closer, so room
    // seen here is still there for TrySend: the common case skips the
    // context registration of a blocking Send.
    auto& q = s_.events;
    if (q.size() < q.capacity() ||
        SpinUntil([&] { return q.size() < q.capacity(); })) {
      return q.TrySend(std::move(data));
    }
    // Waits for room or for Close; a done caller context alone does not end
    // a waiting delivery.
    return s_.events.Send(s_.stop_ctx, std::move(data)).has_value();
  }

  void Oversized(std::string_view line) { logOversized(caller_, line); }

  SSEStream::State& s_;
  const base::Context& caller_;
  SSEFramer framer_;
  std::optional<base::Error> error_;
};

// Hands over the events of each read to a function, on the reading thread.
class BatchReader : public ResponseHandler {
 public:
  BatchReader(base::Context caller, SSEBatchFunc on_events)
      : caller_(std::move(caller)),
        on_events_(std::move(on_events)),
        framer_(
            [this](std::string data) {
              batch_bytes_ += data.size();
              batch_.push_back(std::move(data));
              // libcurl may read on for as long as the server has bytes.
              return batch_bytes_ < kMaxBatchBytes || handOver();
            },
            [this] { return !caller_.Done(); },
            [this](std::string_view line) { logOversized(caller_, line); }) {}

  bool OnResponse(int status, const Header&) override {
    return acceptStatus(status, error_);
  }
  bool OnBody(std::string_view chunk) override { return framer_.Feed(chunk); }
  bool OnDrained() override { return handOver(); }

  // The end of the reply: a last event without its empty line counts.
  void Finish() {
    framer_.Finish();
    (void)handOver();
  }
  std::optional<base::Error> error() const {
    if (error_) return error_;
    return framer_.error();
  }
  bool stopped() const { return stopped_; }

 private:
  bool handOver() {
    if (stopped_) return false;
    if (!on_events_(batch_)) stopped_ = true;
    batch_.clear();
    batch_bytes_ = 0;
    return !stopped_;
  }

  static constexpr size_t kMaxBatchBytes = 64 * 1024;

  const base::Context caller_;
  const SSEBatchFunc on_events_;
  std::vector<std::string> batch_;
  size_t batch_bytes_ = 0;
  SSEFramer framer_;
  bool stopped_ = false;
  std::optional<base::Error> error_;
};

}  // namespace

base::Status StartSSE(HttpClient& http, std::shared_ptr<StreamCall> call,
                      Request request, SSEBatchFunc on_events,
                      std::function<void(base::Status)> done) {
  auto reader =
      std::make_shared<BatchReader>(request.ctx, std::move(on_events));
  base::Context ctx = request.ctx;
  return http.StartStream(
      std::move(call), std::move(request), reader,
      [reader, ctx, done = std::move(done)](base::Status st) {
        done([&]() -> base::Status {
          if (auto err = reader->error()) return base::Fail(std::move(*err));
          if (reader->stopped() || ctx.Done()) return {};
          if (!st) return st;
          reader->Finish();
          if (auto err = reader->error()) return base::Fail(std::move(*err));
          return {};
        }());
      });
}

SSEStream SSEStream::Start(std::shared_ptr<HttpClient> http, Request request) {
  SSEStream stream;
  auto state = std::make_shared<State>();
  std::tie(state->stop_ctx, state->stop) =
      base::Context::WithCancel(base::Context::Background());
  base::Context caller = request.ctx;
  auto [exchange_ctx, abort] = base::Context::WithCancel(caller);
  state->abort = abort;
  request.ctx = exchange_ctx;
  stream.state_ = state;
  auto reader =
      base::StartThread([state, http = std::move(http),
                         request = std::move(request), caller]() mutable {
        Reader reader(*state, caller);
        base::Status st = http->Stream(request, reader);
        std::optional<base::Error> err = reader.error();
        if (!err && !st && !state->closed.load()) err = st.error();
        if (!err && st && !state->closed.load()) {
          reader.Finish();
          err = reader.error();
        }
        if (err && !state->closed.load())
          state->errors.TrySend(std::move(*err));
        // Drops the exchange context's registration with the caller's.
        state->abort();
        state->errors.Close();
        state->events.Close();
      });
  if (!reader) {
    // No thread to read it: the stream ends at once with the reason.
    state->errors.TrySend(reader.error());
    state->abort();
    state->errors.Close();
    state->events.Close();
    return stream;
  }
  stream.reader_ = std::move(*reader);
  return stream;
}

SSEStream& SSEStream::operator=(SSEStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->Close();
    if (reader_.joinable()) reader_.join();
    state_ = std::move(other.state_);
    reader_ = std::move(other.reader_);
  }
  return *this;
}

SSEStream::~SSEStream() {
  if (state_) state_->Close();
  if (reader_.joinable()) reader_.join();
}

base::Channel<std::string>& SSEStream::Events() const { return state_->events; }
base::Channel<base::Error>& SSEStream::Errors() const { return state_->errors; }

void SSEStream::Close() const {
  if (state_) state_->Close();
}

std::function<void()> SSEStream::Closer() const {
  return [s = std::weak_ptr<State>(state_)] {
    if (auto st = s.lock()) st->Close();
  };
}

}  // namespace halvorn::clients::rererora::client
