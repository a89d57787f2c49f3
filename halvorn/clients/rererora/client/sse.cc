#include "halvorn/clients/rererora/client/sse.h"

#include <algorithm>
#include <atomic>

#include "base/strings.h"
#include "base/thread.h"
#include "halvorn/clients/rererora/client/spin.h"
#include "halvorn/infra/dlog/dlog.h"

namespace halvorn::clients::rererora::client {

void SSEData::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    if (parts_.empty() || parts_.back().size() == kSSEPart) {
      parts_.emplace_back();
      if (parts_.size() > 1) parts_.back().reserve(kSSEPart);
    }
    std::string& last = parts_.back();
    const size_t n = std::min(bytes.size(), kSSEPart - last.size());
    // The first part grows as a small event needs, never past a part.
    if (last.capacity() < last.size() + n) {
      last.reserve(
          std::min(kSSEPart, std::max(last.size() + n, 2 * last.capacity())));
    }
    last.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    size_ += n;
  }
}

void SSEData::DropBack(size_t n) {
  while (n > 0 && !parts_.empty()) {
    std::string& last = parts_.back();
    const size_t k = std::min(n, last.size());
    last.resize(last.size() - k);
    size_ -= k;
    n -= k;
    if (last.empty()) parts_.pop_back();
  }
}

void SSEData::Clear() {
  parts_.clear();
  size_ = 0;
}

std::string SSEData::Take(std::string_view before, std::string_view after) && {
  std::string out;
  if (parts_.size() == 1 && before.empty() && after.empty()) {
    out = std::move(parts_.front());
  } else {
    out.reserve(before.size() + size_ + after.size());
    out += before;
    for (std::string& part : parts_) {
      out += part;
      std::string().swap(part);
    }
    out += after;
  }
  Clear();
  return out;
}

SSEFramer::SSEFramer(std::function<bool(SSEData)> deliver,
                     std::function<bool()> before_line,
                     std::function<void(size_t, std::string_view)> on_oversized,
                     size_t max_line)
    : deliver_(std::move(deliver)),
      before_line_(std::move(before_line)),
      on_oversized_(std::move(on_oversized)),
      max_line_(max_line) {}

bool SSEFramer::Feed(std::string_view chunk) {
  if (stopped_ || error_) return false;
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) return take(chunk);
    if (!take(chunk.substr(0, nl))) return false;
    if (!before_line_()) {
      stopped_ = true;
      return false;
    }
    if (!endLine()) return false;
    chunk.remove_prefix(nl + 1);
  }
  return true;
}

bool SSEFramer::fail(std::string message) {
  error_ = base::Error(std::move(message));
  return false;
}

bool SSEFramer::take(std::string_view bytes) {
  if (bytes.empty()) return true;
  if (line_size_ + bytes.size() > max_line_) {
    return fail(fmt::format("SSE line longer than {} bytes", max_line_));
  }
  const size_t before = line_size_;
  line_size_ += bytes.size();
  if (head_.size() < kHead) head_.append(bytes.substr(0, kHead - head_.size()));
  const size_t last = bytes.find_last_not_of('\r');
  trailing_cr_ = last == std::string_view::npos ? trailing_cr_ + bytes.size()
                                                : bytes.size() - 1 - last;
  constexpr std::string_view kData = "data: ";
  if (!data_line_) {
    // A line is a data line once its first six bytes say so.
    if (before >= kData.size() || line_size_ < kData.size() ||
        !head_.starts_with(kData)) {
      return true;
    }
    data_line_ = true;
    bytes.remove_prefix(kData.size() - before);
  }
  if (pending_.size() + bytes.size() > max_line_) {
    return fail(fmt::format("SSE event data longer than {} bytes", max_line_));
  }
  pending_.Append(bytes);
  return true;
}

bool SSEFramer::endLine() {
  // Trailing carriage returns are not the line's: its length and data go
  // without them.
  const size_t size = line_size_ - trailing_cr_;
  if (data_line_) pending_.DropBack(std::min(trailing_cr_, line_size_ - 6));
  if (size > kSSEWarnLine && on_oversized_) {
    on_oversized_(size, std::string_view(head_).substr(0, size));
  }
  line_size_ = 0;
  trailing_cr_ = 0;
  data_line_ = false;
  head_.clear();
  if (size > 0 || pending_.empty()) return true;
  SSEData data = std::move(pending_);
  pending_.Clear();
  if (!deliver_(std::move(data))) {
    stopped_ = true;
    return false;
  }
  return true;
}

void SSEFramer::Finish() {
  if (stopped_ || error_) return;
  if (line_size_ == 0) {
    pending_.Clear();  // pending data without its empty line is dropped
    return;
  }
  if (!before_line_()) {
    stopped_ = true;
    return;
  }
  if (!endLine() || pending_.empty()) return;
  SSEData data = std::move(pending_);
  pending_.Clear();
  if (!deliver_(std::move(data))) stopped_ = true;
}

namespace {

void logOversized(const base::Context& ctx, size_t size,
                  std::string_view head) {
  std::string prefix(head.substr(0, 256));
  prefix += "...(truncated)";
  infra::dlog::AgtEvent(ctx).Warnf(
      "[rererora-sse] oversized line: size={} limit={} prefix={}", size,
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
        framer_(
            [this](SSEData data) { return Deliver(std::move(data).Take()); },
            [this] { return !caller_.Done() && !s_.closed.load(); },
            [this](size_t size, std::string_view head) {
              logOversized(caller_, size, head);
            }) {}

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

  SSEStream::State& s_;
  const base::Context& caller_;
  SSEFramer framer_;
  std::optional<base::Error> error_;
};

// Hands over the events of each read to a function: on the pump's thread,
// or on a helper for a batch that holds a large event.
class BatchReader : public ResponseHandler,
                    public std::enable_shared_from_this<BatchReader> {
 public:
  BatchReader(base::Context caller, SSEBatchFunc on_events,
              std::shared_ptr<StreamCall> call)
      : caller_(std::move(caller)),
        on_events_(std::move(on_events)),
        call_(std::move(call)),
        framer_(
            [this](SSEData data) {
              batch_bytes_ += data.size();
              batch_.push_back(std::move(data));
              // libcurl may read on for as long as the server has bytes.
              return batch_bytes_ < kMaxBatchBytes || handOver(true);
            },
            [this] { return !caller_.Done(); },
            [this](size_t size, std::string_view head) {
              logOversized(caller_, size, head);
            }) {}

  bool OnResponse(int status, const Header&) override {
    return acceptStatus(status, error_);
  }
  bool OnBody(std::string_view chunk) override { return framer_.Feed(chunk); }
  bool OnDrained() override { return handOver(true); }

  // The end of the reply: a last event without its empty line counts.
  void Finish() {
    framer_.Finish();
    (void)handOver(false);
  }
  std::optional<base::Error> error() const {
    if (error_) return error_;
    return framer_.error();
  }
  bool stopped() const { return stopped_; }

 private:
  bool handOver(bool may_offload) {
    if (stopped_) return false;
    // A batch away goes first: this one waits for its return, after which
    // the pump ends a round here again.
    if (away_) return true;
    if (may_offload && batch_bytes_ >= kSSELargeEvent) {
      away_ = true;
      call_->Offload(
          [self = shared_from_this(), batch = std::move(batch_)]() mutable {
            self->pass(batch);
            self->away_ = false;
          });
    } else {
      pass(batch_);
    }
    batch_.clear();
    batch_bytes_ = 0;
    return !stopped_;
  }

  void pass(std::vector<SSEData>& batch) {
    if (!on_events_(batch)) stopped_ = true;
  }

  static constexpr size_t kMaxBatchBytes = 64 * 1024;

  const base::Context caller_;
  const SSEBatchFunc on_events_;
  const std::shared_ptr<StreamCall> call_;
  std::vector<SSEData> batch_;
  size_t batch_bytes_ = 0;
  SSEFramer framer_;
  // The helper that runs a batch away may set stopped_ and clears away_;
  // the pump does nothing for the stream meanwhile.
  bool stopped_ = false;
  bool away_ = false;
  std::optional<base::Error> error_;
};

}  // namespace

base::Status StartSSE(HttpClient& http, std::shared_ptr<StreamCall> call,
                      Request request, SSEBatchFunc on_events,
                      std::function<void(base::Status)> done) {
  auto reader =
      std::make_shared<BatchReader>(request.ctx, std::move(on_events), call);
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
