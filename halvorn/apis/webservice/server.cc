#include "halvorn/apis/webservice/server.h"

#include <fcntl.h>
#include <fmt/compile.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/net/accept_shortage.h"
#include "base/net/own_socket.h"
#include "base/strings.h"
#include "halvorn/apis/webservice/request_reader.h"

namespace halvorn::apis::webservice {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// Responses are buffered up to this size so that small ones go out with a
// Content-Length in one write; anything larger is streamed chunked.
constexpr size_t kStreamThreshold = 64 * 1024;
// The share of the body budget (1/n) for bodies up to kSmallBody.
constexpr uint64_t kSmallShare = 4;
// A read of a request body on the loop takes up to this much at once, so
// that each connection's turn stays short among many.
constexpr size_t kBodyReadSize = 4096;
// A body that grows its place in the budget takes this much at a time.
constexpr uint64_t kBodyStep = 1 << 20;
// How long a body that holds memory others wait for may fall behind the
// least pace (ServerOptions::body_min_rate).
constexpr std::chrono::milliseconds kHurriedGrace{2000};
// How long a closing connection waits for the client to finish sending, so
// the kernel does not reset it before the client has read our answer.
constexpr auto kLinger = std::chrono::milliseconds(500);
// How often deadlines of reads and writes are checked.
constexpr auto kSweepEvery = std::chrono::milliseconds(250);
// How often the pool checks for blocked handlers while requests run; when
// a check finds none running it sleeps until the next request starts.
constexpr auto kSupervisorTick = std::chrono::milliseconds(5);
// A loop whose threads are all in handlers gets another thread once none of
// them has come free for this long: each is held by a handler that blocks
// or streams, and whatever arrives on the loop waits for one to end.
constexpr auto kStalledFor = kSupervisorTick;
// How long a peer that closed its sending side may take to reset the
// connection after the probe (see RequestWatch).
constexpr auto kProbeWait = std::chrono::milliseconds(500);
constexpr std::string_view kInterimContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The CPUs this process may run on (taskset, cgroups), which may be fewer
// than the machine has.
size_t usableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int toMs(std::chrono::milliseconds d) {
  return d.count() > INT32_MAX ? INT32_MAX : static_cast<int>(d.count());
}

using Clock = std::chrono::steady_clock;

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }
int64_t toTicks(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<Clock::duration>(d).count();
}
int64_t ticksAfter(std::chrono::milliseconds d) {
  return nowTicks() + toTicks(d);
}
constexpr int64_t kNoDeadline = INT64_MAX;

bool bodyAllowed(int status) {
  return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

std::string reasonPhrase(int status) {
  auto reason =
      http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  if (reason == "<unknown-status>")
    return fmt::format("status code {}", status);
  return std::string(reason);
}

std::string plainResponse(int status) {
  std::string text = fmt::format("{} {}", status, reasonPhrase(status));
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: {}\r\n\r\n{}",
      text, text.size(), text);
}

std::string peerAddress(const tcp::socket& sock) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "unknown";
  if (ep.address().is_v6()) {
    return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  }
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

// Blocking reads and writes on a connection's socket with time limits, for
// handlers: they run on their own thread and may read the body and stream
// the response as they go. A synchronous stream for Beast's parser.
class SyncIo {
 public:
  SyncIo(int fd, const ServerOptions& opts) : fd_(fd), opts_(opts) {}

  int fd() const { return fd_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, error_code& ec) {
    ec = {};
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers); ++it) {
      b = *it;
      if (b.size() > 0) break;
    }
    if (b.size() == 0) return 0;
    while (true) {
      ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        ec = error_code(err, boost::system::system_category());
        return 0;
      }
      auto wait_for = opts_.read_timeout;
      if (read_deadline_ != kNoDeadline) {
        int64_t left = read_deadline_ - nowTicks();
        if (left <= 0) {
          ec = beast::error::timeout;
          return 0;
        }
        wait_for =
            std::min(wait_for, std::chrono::ceil<std::chrono::milliseconds>(
                                   Clock::duration(left)));
      }
      if (!wait(POLLIN, wait_for)) {
        ec = beast::error::timeout;
        return 0;
      }
    }
  }

  // Reads give up at this instant (steady clock ticks) too.
  void SetReadDeadline(int64_t ticks) { read_deadline_ = ticks; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends part of the response.
  base::Status Send(std::initializer_list<std::string_view> parts) {
    std::lock_guard lock(send_mu_);
    response_started_ = true;
    return sendLocked(parts);
  }

  // Sends an interim response, unless the final one has begun.
  base::Status SendInterim(std::string_view text) {
    std::lock_guard lock(send_mu_);
    if (response_started_) return {};
    return sendLocked({text});
  }

  // The same from another thread, without waiting: false when the final
  // response has begun or is being written, or the socket takes nothing
  // now.
  bool TrySendInterim(std::string_view text) {
    std::unique_lock lock(send_mu_, std::try_to_lock);
    if (!lock.owns_lock() || response_started_) return false;
    ssize_t n =
        ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return false;
    if (static_cast<size_t>(n) == text.size()) return true;
    // Part of it went out: the rest must follow, or the stream is broken.
    return sendLocked({text.substr(static_cast<size_t>(n))}).has_value();
  }

  // A new request on the connection: nothing of its response went out.
  void NextRequest() {
    std::lock_guard lock(send_mu_);
    response_started_ = false;
  }

 private:
  base::Status sendLocked(std::initializer_list<std::string_view> parts) {
    iovec iov[4];
    int count = 0;
    for (auto p : parts) {
      if (p.empty()) continue;
      iov[count].iov_base = const_cast<char*>(p.data());
      iov[count].iov_len = p.size();
      ++count;
    }
    iovec* cur = iov;
    while (count > 0) {
      msghdr msg{};
      msg.msg_iov = cur;
      msg.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0) {
        int err = errno;
        if (err == EINTR) continue;
        if (err != EAGAIN && err != EWOULDBLOCK) {
          return base::Failf("write response: {}", std::strerror(err));
        }
        if (!wait(POLLOUT, opts_.write_timeout)) {
          return base::Fail("write response: timed out", &base::kIo);
        }
        continue;
      }
      auto left = static_cast<size_t>(n);
      while (count > 0 && left >= cur->iov_len) {
        left -= cur->iov_len;
        ++cur;
        --count;
      }
      if (count > 0) {
        cur->iov_base = static_cast<char*>(cur->iov_base) + left;
        cur->iov_len -= left;
      }
    }
    return {};
  }

  // False on timeout; readiness, hang-up and errors return true, and the
  // next call reports them.
  bool wait(short events, std::chrono::milliseconds timeout) const {
    pollfd p{fd_, events, 0};
    while (true) {
      int r = ::poll(&p, 1, toMs(timeout));
      if (r < 0 && errno == EINTR) continue;
      return r != 0;
    }
  }

  int fd_;
  const ServerOptions& opts_;
  int64_t read_deadline_ = kNoDeadline;
  std::mutex send_mu_;
  bool response_started_ = false;
};

// The memory that request bodies held across connections may take
// (ServerOptions::max_body_memory). A body takes a place in it either whole
// before a byte of it is read (Take: a small one, by its declared length),
// waiting in line first come, first served; or in steps as it arrives
// (Grow), never waiting: a body that finds no room goes to a file instead,
// so no client, however slow, keeps another's body from being read. A
// handler that wants a spilled body whole in memory waits in the line on
// its own thread (Wait); one larger than the whole budget waits until no
// other holds a place and then goes alone. A body that holds a whole place
// while others wait must keep pace (ConnBody::Deadline).
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t limit) : limit_(limit) {}

  // A body's place, given back on destruction.
  class Place {
   public:
    Place() = default;
    ~Place() { Give(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    bool granted() const {
      if (budget_ == nullptr) return false;
      std::lock_guard lock(mu());
      return granted_;
    }
    uint64_t bytes() const {
      if (budget_ == nullptr) return 0;
      std::lock_guard lock(mu());
      return granted_ ? bytes_ : 0;
    }
    // Keeps only `bytes` of the place, the rest going to those who wait.
    void Shrink(uint64_t bytes) {
      if (budget_ == nullptr) return;
      std::lock_guard lock(mu());
      if (!granted_ || bytes >= bytes_) return;
      budget_->used_ -= bytes_ - bytes;
      bytes_ = bytes;
      budget_->grantLocked();
    }
    // Gives the place back, or leaves the line.
    void Give() {
      if (budget_ == nullptr) return;
      std::lock_guard lock(mu());
      if (queued_) budget_->line_.remove(this);
      if (granted_) budget_->used_ -= bytes_;
      queued_ = granted_ = false;
      wake_ = nullptr;
      budget_->grantLocked();
      budget_ = nullptr;
    }

   private:
    friend class BodyBudget;
    std::mutex& mu() const { return budget_->mu_; }

    BodyBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
    bool queued_ = false;
    bool granted_ = false;
    std::function<void()> wake_;
  };

  // Asks for `bytes` into `place`: true when granted at once. Else `wake`
  // runs later, on another thread, once it is granted or the budget has
  // closed.
  bool Take(Place& place, uint64_t bytes, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    place.budget_ = this;
    place.bytes_ = bytes;
    if (closed_) return false;
    if (line_.empty() && fits(bytes)) {
      used_ += bytes;
      place.granted_ = true;
      return true;
    }
    place.wake_ = std::move(wake);
    place.queued_ = true;
    line_.push_back(&place);
    return false;
  }

  // Adds `bytes` to `place` (one granted, or none yet) should they fit
  // with nobody waiting; false, and nothing taken, else.
  bool Grow(Place& place, uint64_t bytes) {
    std::lock_guard lock(mu_);
    if (place.budget_ != nullptr && (place.budget_ != this || !place.granted_))
      return false;
    if (closed_ || !line_.empty() || used_ > limit_ || bytes > limit_ - used_)
      return false;
    used_ += bytes;
    if (place.budget_ == nullptr) {
      place.budget_ = this;
      place.bytes_ = 0;
      place.granted_ = true;
    }
    place.bytes_ += bytes;
    return true;
  }

  // Takes `bytes` into `place` (given back first), waiting on this thread
  // for them: false when the budget closed first.
  bool Wait(Place& place, uint64_t bytes) {
    place.Give();
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    if (Take(place, bytes, [&] {
          std::lock_guard lock(mu);
          woken = true;
          cv.notify_one();
        })) {
      return true;
    }
    {
      std::lock_guard lock(mu_);
      if (!place.queued_ && !place.granted_) return false;  // closed
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woken; });
    }
    return place.granted();
  }

  // Bytes held by places, and places waiting.
  std::pair<uint64_t, size_t> Load() {
    std::lock_guard lock(mu_);
    return {used_, line_.size()};
  }

  // Whether bodies wait for a place.
  bool Contended() {
    std::lock_guard lock(mu_);
    return !line_.empty();
  }

  // From now on nothing is granted; those in line are woken without.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (Place* p : line_) {
      p->queued_ = false;
      p->wake_();
    }
    line_.clear();
  }

 private:
  bool fits(uint64_t bytes) const {
    return used_ == 0 || (used_ <= limit_ && bytes <= limit_ - used_);
  }
  void grantLocked() {
    while (!closed_ && !line_.empty() && fits(line_.front()->bytes_)) {
      Place* p = line_.front();
      line_.pop_front();
      used_ += p->bytes_;
      p->queued_ = false;
      p->granted_ = true;
      p->wake_();
    }
  }

  const uint64_t limit_;
  std::mutex mu_;
  uint64_t used_ = 0;
  std::list<Place*> line_;
  bool closed_ = false;
};

// The request body. The session reads it on the event loop, where a slow
// client costs no thread, as its route says (BodyReader): all of it before
// the handler starts; no more than a route's limit when its handler refuses
// longer ones; a first part of a relay's body, whose handler takes the rest
// in parts on its own thread as it passes them on. The body must arrive in
// time: `body_timeout` from its first read, extended by a second for every
// `body_min_rate` bytes, so a body trickled in holds nothing for long while
// a large upload at any useful pace gets through.
class ConnBody : public RequestBody {
 public:
  using Mode = BodyRead::Mode;

  ConnBody(SyncIo& io, beast::flat_buffer& buf, HeadParser& head_parser,
           const ServerOptions& opts, const RequestHead& head)
      : io_(io),
        buf_(buf),
        opts_(opts),
        reader_(head_parser, opts, head),
        expect_continue_(head.expect_continue) {}

  BodyReader& reader() { return reader_; }

  // The loop begins to read: the time limit counts from here.
  void Start() {
    if (started_ == 0) started_ = nowTicks();
  }

  // Whether "100 Continue" is still owed before reading on.
  bool OwesContinue() const { return expect_continue_ && !continue_sent_; }
  void ContinueSent() { continue_sent_ = true; }
  bool Held() const override {
    return reader_.Complete() && reader_.error() == nullptr;
  }
  bool TakenWhole() const override { return reader_.mode() == Mode::kWhole; }

  // When the whole body must be in, by what has arrived so far. One that
  // holds memory others wait for (`hurried`) has a short grace instead of
  // the body time limit before its pace must be `body_min_rate`.
  int64_t Deadline(bool hurried = false) const {
    uint64_t received = taken_ + reader_.Received();
    uint64_t rate = std::max<uint64_t>(opts_.body_min_rate, 1);
    auto grace = hurried ? std::min(opts_.body_timeout, kHurriedGrace)
                         : opts_.body_timeout;
    return started_ + toTicks(grace) +
           toTicks(std::chrono::milliseconds(received * 1000 / rate));
  }

  base::Result<std::string> ReadAll() override {
    if (mode_ != ReadMode::kUnread)
      return base::Fail("http: request body already read");
    mode_ = ReadMode::kAll;
    if (!reader_.has_body()) return std::string();
    if (reader_.cut()) return tooLarge();
    // Only a relay's body may still be coming, read on this thread.
    if (reader_.mode() != Mode::kStreamed && reader_.error() == nullptr &&
        !reader_.Complete())
      return tooLarge();
    while (reader_.error() == nullptr && !reader_.Complete()) readMore();
    if (auto* e = reader_.error()) return std::unexpected(*e);
    if (!reader_.spilled()) return std::move(reader_.body());
    // Whole in memory only once the budget has room for it.
    const uint64_t size = reader_.SpilledBytes();
    if (!hold_ || !hold_(size))
      return base::Fail("http: server shutting down", &base::kClosed);
    std::string all;
    all.resize(size);
    for (size_t got = 0; got < size;) {
      auto n = readSpilled(all.data() + got, size - got, got);
      if (!n) return std::unexpected(n.error());
      got += *n;
    }
    return all;
  }

  // Takes memory for a spilled body read whole, waiting on this thread;
  // false when the server shuts down first.
  void SetHold(std::function<bool(uint64_t)> hold) { hold_ = std::move(hold); }

  base::Result<size_t> Read(char* out, size_t size) override {
    if (mode_ == ReadMode::kAll)
      return base::Fail("http: request body already read");
    mode_ = ReadMode::kParts;
    if (!reader_.has_body() || size == 0) return size_t{0};
    if (reader_.spilled()) {
      if (auto* e = reader_.error()) return std::unexpected(*e);
      auto n = readSpilled(out, size, offset_);
      if (!n || *n > 0) {
        if (n) offset_ += *n;
        return n;
      }
      return reader_.Complete() ? n : tooLarge();  // cut at its limit
    }
    while (true) {
      auto& body = reader_.body();
      if (offset_ < body.size()) {
        size_t n = std::min(size, body.size() - offset_);
        std::memcpy(out, body.data() + offset_, n);
        offset_ += n;
        if (reader_.mode() == Mode::kStreamed) {
          if (offset_ == body.size()) dropTaken();
        } else {
          releaseRead(body);
        }
        return n;
      }
      if (auto* e = reader_.error()) return std::unexpected(*e);
      if (reader_.Complete()) return size_t{0};
      if (reader_.mode() != Mode::kStreamed) return tooLarge();
      readMore();
    }
  }

  // Whether the connection can serve another request (BodyReader).
  bool Reusable() const { return reader_.Reusable(!OwesContinue()); }

  // The handler has ended: the body's memory goes, and what is left unread
  // is dropped as it arrives.
  void DropUnread() {
    taken_ += reader_.HeldBytes();
    reader_.DropUnread();
  }

 private:
  enum class ReadMode { kUnread, kAll, kParts };

  static std::unexpected<base::Error> tooLarge() {
    return base::Fail(std::string(kBodyTooLarge), &base::kInvalidArgument);
  }

  // Bytes of the spilled body from `at`; 0 at its end.
  base::Result<size_t> readSpilled(char* out, size_t size, uint64_t at) {
    const uint64_t left =
        reader_.SpilledBytes() - std::min<uint64_t>(at, reader_.SpilledBytes());
    size = static_cast<size_t>(std::min<uint64_t>(size, left));
    while (size > 0) {
      ssize_t n =
          ::pread(reader_.spill_fd(), out, size, static_cast<off_t>(at));
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return base::Fail("http: reading the request body back failed",
                        &base::kIo);
    }
    return size_t{0};
  }

  // One blocking read for a relay's handler, under the body's time limit.
  void readMore() {
    io_.SetReadDeadline(Deadline());
    error_code ec;
    size_t n = io_.read_some(buf_.prepare(kBodyReadSize), ec);
    io_.SetReadDeadline(kNoDeadline);
    buf_.commit(n);
    if (ec) {
      reader_.Fail(ec);
      return;
    }
    (void)reader_.Put(buf_);
  }

  void dropTaken() {
    auto& body = reader_.body();
    taken_ += body.size();
    body.clear();
    offset_ = 0;
    released_ = 0;
  }

  // A body held whole and handed out in parts is not read again where it
  // has been: its pages there go back to the system, so a handler that
  // copies it elsewhere as it reads (the gateway's rewrite) holds it once.
  void releaseRead(std::string& body) {
    static const uintptr_t page =
        static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    constexpr size_t kStep = 1 << 20;
    if (offset_ - released_ < kStep) return;
    auto base = reinterpret_cast<uintptr_t>(body.data());
    uintptr_t from = (base + released_ + page - 1) & ~(page - 1);
    uintptr_t to = (base + offset_) & ~(page - 1);
    if (to > from)
      ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
    released_ = offset_;
  }

  SyncIo& io_;
  beast::flat_buffer& buf_;
  const ServerOptions& opts_;
  BodyReader reader_;
  bool expect_continue_;
  int64_t started_ = 0;
  ReadMode mode_ = ReadMode::kUnread;
  size_t offset_ = 0;    // of the body handed to a part reader
  size_t released_ = 0;  // of the body given back (releaseRead)
  uint64_t taken_ = 0;   // body bytes handed out and dropped
  bool continue_sent_ = false;
  std::function<bool(uint64_t)> hold_;
};

// What a response needs of the request it answers.
class WriterHooks {
 public:
  // Whether the connection may serve another request after this one.
  virtual bool KeepAliveAllowed() = 0;
  virtual base::Result<HijackedConn> Hijack() = 0;
  // A write failed: the request ends.
  virtual void Broken() = 0;
  // The handler asked that the client's end of input end the request.
  virtual void EndOnEOF() = 0;

 protected:
  ~WriterHooks() = default;
};

// Buffers of a connection that its requests' responses reuse, so that
// a small answer costs no allocation.
struct ResponseBuffers {
  std::string head;
  std::string body;

  // Capacity beyond this is given back between requests: an idle
  // connection holds little.
  static constexpr size_t kKeep = 4096;
  void Trim() {
    for (std::string* b : {&head, &body}) {
      b->clear();
      if (b->capacity() > kKeep) b->shrink_to_fit();
    }
  }
};

// The response side of one request on the connection.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(SyncIo& io, bool head, bool http10, WriterHooks& hooks,
             ResponseBuffers& bufs)
      : io_(io),
        head_(head),
        http10_(http10),
        hooks_(hooks),
        head_text_(bufs.head),
        buf_(bufs.body) {
    head_text_.clear();
    buf_.clear();
  }

  Headers& Header() override { return headers_; }

  void WriteHeader(int status) override {
    if (written_ || status <= 0) return;
    status_ = status;
  }

  void WriteHeaderNow() override { written_ = true; }

  base::Status Write(std::string_view data) override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    if (broken_)
      return base::Fail("write response: connection closed", &base::kIo);
    WriteHeaderNow();
    size_ += static_cast<int64_t>(data.size());
    if (head_ || !bodyAllowed(status_)) return {};
    if (!committed_) {
      buf_.append(data);
      if (buf_.size() >= kStreamThreshold) return commit(false);
      return {};
    }
    return sendBody(data);
  }

  base::Status Flush() override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    if (broken_)
      return base::Fail("write response: connection closed", &base::kIo);
    WriteHeaderNow();
    if (!committed_) return commit(false);
    return {};
  }

  base::Result<HijackedConn> Hijack() override {
    if (hijacked_) return base::Fail("http: connection has been hijacked");
    if (committed_) return base::Fail("http: response already written");
    auto conn = hooks_.Hijack();
    if (conn) hijacked_ = true;
    return conn;
  }

  void EndOnClientEOF() override { hooks_.EndOnEOF(); }

  void AbortResponse() override {
    if (hijacked_ || broken_) return;
    broken_ = true;
    buf_.clear();
  }

  int Status() const override { return status_; }
  int64_t Size() const override { return written_ ? size_ : -1; }
  bool Written() const override { return written_; }

  bool hijacked() const { return hijacked_; }
  bool broken() const { return broken_; }
  bool committed() const { return committed_; }
  // Whether the response told the client the connection stays open.
  bool keep_alive() const { return keep_alive_; }

  // Sends what is still pending; after this the response is complete.
  void Finish() {
    if (hijacked_ || broken_) return;
    if (!committed_) {
      (void)commit(true);
    } else if (chunked_) {
      (void)checked(io_.Send({"0\r\n\r\n"}));
    }
  }

  // An exception escaped before anything went out: answer 500 instead.
  void ResetToError() {
    headers_ = Headers();
    buf_.clear();
    status_ = 500;
    size_ = 0;
    written_ = true;
  }

  // A relay's body, read on the handler's thread, was over the limit (413)
  // or late (408): whatever the handler answered goes out with that status,
  // unless it has gone out already.
  void RefuseBody(int status) {
    if (!committed_) status_ = status;
  }

 private:
  base::Status commit(bool final) {
    committed_ = true;
    written_ = true;
    int status = (status_ < 100 || status_ > 999) ? 500 : status_;
    bool with_body = bodyAllowed(status);
    keep_alive_ = hooks_.KeepAliveAllowed();

    std::string& head = head_text_;
    head.reserve(256);
    head += http10_ ? "HTTP/1.0 " : "HTTP/1.1 ";
    appendStatus(head, status);
    head += "\r\n";
    if (with_body && !buf_.empty() && !headers_.Has("Content-Type")) {
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
    }
    headers_.Del("Transfer-Encoding");
    // A handler may state the default of HTTP/1.1 (event streams do); the
    // server alone decides, and says "close" when it will close.
    const std::string* connection = headers_.Find("Connection");
    const bool says_keep_alive = connection && *connection == "keep-alive";
    headers_.Del("Connection");
    if (final) {
      if (with_body && !headers_.Has("Content-Length")) {
        char digits[24];
        auto end = fmt::format_to(digits, FMT_COMPILE("{}"), buf_.size());
        headers_.Set(
            "Content-Length",
            std::string_view(digits, static_cast<size_t>(end - digits)));
      }
    } else if (with_body && !headers_.Has("Content-Length")) {
      if (http10_) {
        keep_alive_ = false;  // the body ends when the connection does
      } else {
        chunked_ = true;
        headers_.Set("Transfer-Encoding", "chunked");
      }
    }
    if (!keep_alive_) {
      headers_.Set("Connection", "close");
    } else if (http10_ || says_keep_alive) {
      headers_.Set("Connection", "keep-alive");
    }
    for (const auto& [k, v] : headers_.entries()) {
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    head += "\r\n";
    base::Status st;
    if (chunked_ && !buf_.empty()) {
      ChunkSize size_line(buf_.size());
      st = io_.Send({head, size_line.view(), buf_, "\r\n"});
    } else {
      st = io_.Send({head, buf_});
    }
    buf_.clear();
    if (buf_.capacity() > ResponseBuffers::kKeep) buf_.shrink_to_fit();
    return checked(std::move(st));
  }

  // "HTTP/1.1 " is followed by this: "200 OK".
  static void appendStatus(std::string& out, int status) {
    auto reason = http::obsolete_reason(
        http::int_to_status(static_cast<unsigned>(status)));
    if (reason == "<unknown-status>") {
      fmt::format_to(std::back_inserter(out), "{} status code {}", status,
                     status);
      return;
    }
    char digits[16];
    auto end = fmt::format_to(digits, FMT_COMPILE("{}"), status);
    out.append(digits, end);
    out += ' ';
    out.append(reason.data(), reason.size());
  }

  // The size line of a chunk, "1a\r\n".
  class ChunkSize {
   public:
    explicit ChunkSize(size_t n) {
      auto end = fmt::format_to(text_, FMT_COMPILE("{:x}\r\n"), n);
      size_ = static_cast<size_t>(end - text_);
    }
    std::string_view view() const { return {text_, size_}; }

   private:
    char text_[24];
    size_t size_;
  };

  base::Status sendBody(std::string_view data) {
    if (data.empty()) return {};
    if (chunked_) {
      ChunkSize size_line(data.size());
      return checked(io_.Send({size_line.view(), data, "\r\n"}));
    }
    return checked(io_.Send({data}));
  }

  // A failed write ends the request: its context is cancelled.
  base::Status checked(base::Status st) {
    if (!st && !broken_) {
      broken_ = true;
      hooks_.Broken();
    }
    return st;
  }

  SyncIo& io_;
  bool head_;
  bool http10_;
  WriterHooks& hooks_;
  Headers headers_;
  int status_ = 200;
  bool written_ = false;
  int64_t size_ = 0;
  std::string& head_text_;  // the connection's, reused
  std::string& buf_;        // the connection's, reused
  bool committed_ = false;
  bool chunked_ = false;
  bool keep_alive_ = true;
  bool broken_ = false;
  bool hijacked_ = false;
};

}  // namespace

// A thread of the pool, with a stack of a set size: the pool may grow to
// many threads, most of them waiting on a peer with little of their stack
// in use, and the address space they reserve stays small.
class PoolThread {
 public:
  // Under the sanitizers, whose frames are larger, the system's default.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr size_t kStack = 0;
#else
  static constexpr size_t kStack = size_t{1} << 20;
#endif

  explicit PoolThread(std::function<void()> run)
      : run_(std::make_unique<std::function<void()>>(std::move(run))) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    if (kStack != 0) ::pthread_attr_setstacksize(&attr, kStack);
    started_ =
        ::pthread_create(&id_, &attr, &PoolThread::body, run_.get()) == 0;
    ::pthread_attr_destroy(&attr);
  }
  ~PoolThread() {
    if (started_) ::pthread_join(id_, nullptr);
  }
  PoolThread(const PoolThread&) = delete;
  PoolThread& operator=(const PoolThread&) = delete;

  // False when the system had no thread to give (resources short).
  bool started() const { return started_; }

 private:
  static void* body(void* run) {
    (*static_cast<std::function<void()>*>(run))();
    return nullptr;
  }

  std::unique_ptr<std::function<void()>> run_;
  pthread_t id_{};
  bool started_ = false;
};

// ---------------------------------------------------------------------------

struct RequestWatch;

// An event loop of the server with the threads that run it.
struct Loop {
  Loop() : work(ioc.get_executor()) {}
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::atomic<size_t> threads{0};
  std::atomic<size_t> busy{0};       // threads inside a handler
  std::atomic<uint64_t> entered{0};  // handlers started
  std::mutex mu;
  std::vector<std::shared_ptr<RequestWatch>> running;  // mu
};

// One accepted connection. Its coroutine runs on `strand`; the registry of
// the server holds it while the coroutine lives.
struct Conn {
  // `sock` runs on a strand of its own.
  Conn(tcp::socket s, std::string remote_addr, Loop& l)
      : loop(l),
        strand(s.get_executor()),
        wakeup(strand),
        sock(std::move(s)),
        fd(sock.native_handle()),
        remote(std::move(remote_addr)) {}

  Loop& loop;
  asio::any_io_executor strand;
  // Strand only: a body waiting for its place in the budget waits on it.
  asio::steady_timer wakeup;
  tcp::socket sock;
  int fd;
  std::string remote;
  // When the wait for the current read or write ends (steady clock ticks);
  // the server's sweeper cancels the operation after it.
  std::atomic<int64_t> deadline{kNoDeadline};
  std::atomic<int64_t> hurried_deadline{kNoDeadline};
  std::atomic<bool> in_request{false};
  bool open = true;  // Server::Impl::mu
  // Its place in the server's registry (Server::Impl::mu).
  std::list<std::shared_ptr<Conn>>::iterator self;
  // Strand only: the coroutine waits on the socket under a deadline, and
  // whether for a request (a shutdown ends that wait).
  bool waiting = false;
  bool reading = false;

  // Strand only: the next socket wait ends at `ticks`, or at `hurried`
  // should bodies wait for memory meanwhile (this one holds some);
  // `for_request`: a shutdown ends it too.
  void WaitUntil(int64_t ticks, bool for_request = false,
                 int64_t hurried = kNoDeadline) {
    deadline.store(ticks, std::memory_order_relaxed);
    hurried_deadline.store(hurried, std::memory_order_relaxed);
    waiting = true;
    reading = for_request;
  }
  void Waited() {
    waiting = reading = false;
    deadline.store(kNoDeadline, std::memory_order_relaxed);
    hurried_deadline.store(kNoDeadline, std::memory_order_relaxed);
  }
  // When the current wait ends.
  int64_t Deadline(bool contended) const {
    int64_t d = deadline.load(std::memory_order_relaxed);
    if (!contended) return d;
    return std::min(d, hurried_deadline.load(std::memory_order_relaxed));
  }
};

// Watches a connection while a handler runs long enough to be looked at:
// a peer that has gone away cancels the request; one that only closed its
// sending side after the request (a half-close) keeps it. Both look alike
// when the read side ends, so an HTTP/1.1 peer whose response has not begun
// gets an interim "100 Continue", which clients skip: a peer that closed its
// socket answers it with a reset.
struct RequestWatch {
  int fd = -1;
  SyncIo* io = nullptr;
  bool probe_allowed = false;
  base::CancelFunc cancel;
  int64_t started = 0;

  // ClientWatcher's, under its lock.
  uint64_t id = 0;          // while watched
  bool armed = false;       // watching has begun (it begins at most once)
  bool done = false;        // the request has ended
  int64_t probe_until = 0;  // a probe waits for a reset until then

  // From the handler: an end of input, seen already or later, cancels.
  void EndOnEOF() {
    {
      std::lock_guard lock(mu);
      eof_ends = true;
      if (!saw_eof) return;
    }
    cancel();
  }
  // From the watcher: the end of input came; whether that ends the request.
  bool SawEOF() {
    std::lock_guard lock(mu);
    saw_eof = true;
    return eof_ends;
  }

 private:
  std::mutex mu;
  bool eof_ends = false;  // the handler asked: end of input cancels
  bool saw_eof = false;
};

// Looks at the connections of requests that have run for a while, from a
// thread of its own: a client that goes away cancels its request also
// while every thread of the event loops is inside a handler (each waiting,
// say, on a peer that does not answer).
class ClientWatcher {
 public:
  ClientWatcher()
      : epoll_fd_(::epoll_create1(EPOLL_CLOEXEC)),
        wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (epoll_fd_.valid() && wake_fd_.valid())
      ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &ev);
    thread_ = std::jthread([this] { run(); });
  }
  ~ClientWatcher() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    if (wake_fd_.valid()) ::eventfd_write(wake_fd_.get(), 1);
    thread_.join();
  }
  ClientWatcher(const ClientWatcher&) = delete;
  ClientWatcher& operator=(const ClientWatcher&) = delete;

  // Starts watching `w`, once.
  void Watch(const std::shared_ptr<RequestWatch>& w) {
    std::lock_guard lock(mu_);
    if (w->done || w->armed) return;
    w->armed = true;
    uint64_t id = next_id_++;
    // Readable with data, at its end or on an error; the end may have come
    // already, which reports at once.
    if (!rearm(*w, id, EPOLL_CTL_ADD, EPOLLIN | EPOLLRDHUP)) return;
    w->id = id;
    watched_.emplace(id, w);
  }

  // The request has ended: its socket is not used from here on.
  void Forget(RequestWatch& w) {
    std::unique_lock lock(mu_);
    w.done = true;
    if (w.id == 0) return;
    cv_.wait(lock, [&] { return checking_ != w.id; });
    if (w.id != 0) stopLocked(w);
  }

 private:
  enum class Next { kStop, kAgain, kProbe };

  bool rearm(RequestWatch& w, uint64_t id, int op, uint32_t events) {
    epoll_event ev{};
    ev.events = events | EPOLLONESHOT;
    ev.data.u64 = id;
    return ::epoll_ctl(epoll_fd_.get(), op, w.fd, &ev) == 0;
  }

  void stopLocked(RequestWatch& w) {
    epoll_event ignored{};
    ::epoll_ctl(epoll_fd_.get(), EPOLL_CTL_DEL, w.fd, &ignored);
    if (w.probe_until != 0) --probes_;
    w.probe_until = 0;
    watched_.erase(w.id);
    w.id = 0;
  }

  // What an event on a watched connection tells; outside the lock (the
  // request cannot end meanwhile: Forget waits).
  Next check(RequestWatch& w, uint32_t events) {
    if (w.probe_until != 0) {
      // Only a reset wakes a probe: the peer had gone.
      if ((events & (EPOLLERR | EPOLLHUP)) != 0) w.cancel();
      return Next::kStop;
    }
    char c;
    ssize_t n = ::recv(w.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    // More requests or the body: nothing to tell.
    if (n > 0) return Next::kStop;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return Next::kAgain;
      w.cancel();
      return Next::kStop;
    }
    if (w.SawEOF()) {
      w.cancel();
      return Next::kStop;
    }
    if (!w.probe_allowed || !w.io->TrySendInterim(kInterimContinue))
      return Next::kStop;
    return Next::kProbe;
  }

  void run() {
    epoll_event events[64];
    while (true) {
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        if (probes_ > 0) {
          int64_t first = INT64_MAX;
          for (auto& [id, w] : watched_) {
            if (w->probe_until != 0) first = std::min(first, w->probe_until);
          }
          int64_t left = first - nowTicks();
          timeout = left <= 0
                        ? 0
                        : toMs(std::chrono::ceil<std::chrono::milliseconds>(
                              Clock::duration(left)));
        }
      }
      int n = ::epoll_wait(epoll_fd_.get(), events, std::size(events), timeout);
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        uint64_t id = events[i].data.u64;
        if (id == 0) {
          eventfd_t ignored;
          (void)::eventfd_read(wake_fd_.get(), &ignored);
          continue;
        }
        std::shared_ptr<RequestWatch> w;
        {
          std::lock_guard lock(mu_);
          auto it = watched_.find(id);
          if (it == watched_.end()) continue;
          w = it->second;
          checking_ = id;
        }
        Next next = check(*w, events[i].events);
        {
          std::lock_guard lock(mu_);
          checking_ = 0;
          if (!w->done && w->id == id) {
            if (next == Next::kProbe) {
              // Only a reset (an error or hang-up) reports from here on.
              if (rearm(*w, id, EPOLL_CTL_MOD, 0)) {
                w->probe_until = ticksAfter(kProbeWait);
                ++probes_;
              } else {
                stopLocked(*w);
              }
            } else if (next == Next::kAgain) {
              if (!rearm(*w, id, EPOLL_CTL_MOD, EPOLLIN | EPOLLRDHUP))
                stopLocked(*w);
            } else {
              stopLocked(*w);
            }
          }
        }
        cv_.notify_all();
      }
      // A peer that took a probe without a reset only half-closed: its
      // request goes on.
      std::lock_guard lock(mu_);
      if (probes_ == 0) continue;
      int64_t now = nowTicks();
      std::vector<RequestWatch*> ended;
      for (auto& [id, w] : watched_) {
        if (w->probe_until != 0 && w->probe_until <= now)
          ended.push_back(w.get());
      }
      for (RequestWatch* w : ended) stopLocked(*w);
    }
  }

  const base::Fd epoll_fd_;
  const base::Fd wake_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<uint64_t, std::shared_ptr<RequestWatch>> watched_;
  uint64_t next_id_ = 1;  // 0 is the wake-up
  uint64_t checking_ = 0;
  size_t probes_ = 0;
  bool stopping_ = false;
  std::jthread thread_;
};

struct Server::Impl {
  Impl(const Engine& e, ServerOptions o)
      : engine(e),
        opts(o),
        small_budget(o.max_body_memory / kSmallShare),
        body_budget(o.max_body_memory - o.max_body_memory / kSmallShare),
        spill_dir(o.body_spill_dir) {
    if (spill_dir.empty()) {
      std::error_code ec;
      spill_dir = std::filesystem::temp_directory_path(ec).string();
      if (ec) spill_dir = "/tmp";
    }
    std::tie(base_ctx, base_cancel) =
        base::Context::WithCancel(base::Context::Background());
    size_t n = opts.threads;
    if (n == 0) {
      n = std::clamp<size_t>(usableCpus(), 1, 4);
    }
    for (size_t k = 0; k < n; ++k) loops.push_back(std::make_unique<Loop>());
    acceptor.emplace(loops[0]->ioc);
    accept_strand = asio::make_strand(loops[0]->ioc);
  }

  asio::awaitable<void> acceptLoop();
  asio::awaitable<void> sweepLoop();
  asio::awaitable<void> session(std::shared_ptr<Conn> conn);
  // What the connection does after a request: closes, closes after letting
  // the client finish sending, or goes on to the next request.
  enum class After { kClose, kLinger, kNext };
  class Exchange;
  void startThreads();
  void supervise();
  void enterHandler(Loop& loop, std::shared_ptr<RequestWatch> watch);
  void leaveHandler(Loop& loop, const std::shared_ptr<RequestWatch>& watch);
  void addThread(Loop& loop);
  // Shuts down the sockets of requests still running, so their blocked
  // reads and writes return.
  void cutRunning();

  const Engine& engine;
  ServerOptions opts;
  // Bodies up to kSmallBody take their places from a share of their own,
  // so that the many small ones are bounded in all and never wait behind a
  // large one.
  BodyBudget small_budget;
  BodyBudget body_budget;
  // Where bodies that find no room in memory go.
  std::string spill_dir;
  ClientWatcher watcher;
  base::Context base_ctx;
  base::CancelFunc base_cancel;
  std::atomic<bool> shutting_down{false};
  int port = 0;

  // Connections; declared before the event loops, whose destruction ends
  // the coroutines that remove themselves from here.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::list<std::shared_ptr<Conn>> conns;
  // Requests between a parsed head and their end; counted without `mu`,
  // which a shutdown takes to wait for the count to reach 0.
  std::atomic<size_t> active{0};
  bool accepting = false;

  // Event loops, one thread each, like worker processes: a connection
  // stays on one loop, so its events and its handler run on one thread
  // without hand-overs. While every thread of a loop is inside a handler the
  // supervisor adds one to it (up to opts.max_threads in all); a thread added
  // so leaves again once the loop has another free one. The supervisor also
  // hands requests that run for a while to the watcher (RequestWatch).
  struct Worker {
    Worker(std::function<void()> run,
           std::shared_ptr<std::atomic<bool>> done = nullptr)
        : thread(std::move(run)), finished(std::move(done)) {}
    PoolThread thread;
    std::shared_ptr<std::atomic<bool>> finished;  // null: a loop's own
  };
  std::mutex pool_mu;
  std::condition_variable pool_cv;
  size_t total_threads = 0;   // pool_mu
  bool stopping = false;      // pool_mu
  std::list<Worker> workers;  // pool_mu
  std::jthread supervisor;
  std::atomic<bool> supervisor_asleep{false};
  std::vector<std::unique_ptr<Loop>> loops;
  size_t next_loop = 0;  // accept strand only

  std::optional<tcp::acceptor> acceptor;
  asio::any_io_executor accept_strand;  // the accept and sweep loops
};

void Server::Impl::startThreads() {
  std::lock_guard lock(pool_mu);
  if (!workers.empty()) return;
  for (auto& loop : loops) {
    Loop* l = loop.get();
    ++l->threads;
    ++total_threads;
    workers.emplace_back([l] { l->ioc.run(); });
    if (!workers.back().thread.started()) {
      // Without a thread of its own the loop cannot serve at all.
      std::fprintf(stderr, "http: cannot start an event-loop thread\n");
      std::abort();
    }
  }
  supervisor = std::jthread([this] { supervise(); });
}

void Server::Impl::addThread(Loop& loop) {
  // pool_mu is held. Threads that have left are joined here.
  for (auto it = workers.begin(); it != workers.end();) {
    it = it->finished && it->finished->load() ? workers.erase(it) : ++it;
  }
  auto finished = std::make_shared<std::atomic<bool>>(false);
  ++loop.threads;
  ++total_threads;
  auto run = [this, &loop, finished] {
    while (loop.ioc.run_one() > 0) {
      size_t t = loop.threads.load();
      if (t - loop.busy.load() > 1 &&
          loop.threads.compare_exchange_strong(t, t - 1)) {
        break;
      }
    }
    std::lock_guard lock(pool_mu);
    --total_threads;
    finished->store(true);
  };
  workers.emplace_back(std::move(run), finished);
  if (!workers.back().thread.started()) {
    // The system is short of threads: the loop goes on with those it has,
    // and the supervisor tries again on a later tick.
    workers.pop_back();
    --loop.threads;
    --total_threads;
  }
}

void Server::Impl::enterHandler(Loop& loop,
                                std::shared_ptr<RequestWatch> watch) {
  {
    std::lock_guard lock(loop.mu);
    loop.running.push_back(std::move(watch));
  }
  // Ordered against the supervisor, which sets supervisor_asleep before it
  // looks at `entered` a last time: one of the two sees the other.
  loop.entered.fetch_add(1);
  loop.busy.fetch_add(1);
  // The first request after a settled spell wakes the supervisor.
  if (supervisor_asleep.load() && supervisor_asleep.exchange(false)) {
    std::lock_guard lock(pool_mu);
    pool_cv.notify_one();
  }
}

void Server::Impl::leaveHandler(Loop& loop,
                                const std::shared_ptr<RequestWatch>& watch) {
  loop.busy.fetch_sub(1);
  std::lock_guard lock(loop.mu);
  auto it = std::find(loop.running.begin(), loop.running.end(), watch);
  if (it != loop.running.end()) {
    std::swap(*it, loop.running.back());
    loop.running.pop_back();
  }
}

void Server::Impl::supervise() {
  std::vector<uint64_t> seen(loops.size(), 0);
  std::unique_lock lock(pool_mu);
  // Nothing to do until a handler starts: no handler runs, or every one
  // that runs is watched already and each loop has a thread to spare (long
  // streams). Ticking through such spells would cost a wake-up every tick.
  bool settled = true;
  while (!stopping) {
    if (settled) {
      supervisor_asleep = true;
      bool started = false;
      for (size_t i = 0; i < loops.size(); ++i) {
        started = started || loops[i]->entered.load() != seen[i];
      }
      if (started) {
        supervisor_asleep = false;  // one started since the last look
      } else {
        pool_cv.wait(lock, [&] { return stopping || !supervisor_asleep; });
      }
      settled = false;
      continue;
    }
    pool_cv.wait_for(lock, kSupervisorTick, [&] { return stopping; });
    int64_t watch_before = ticksAfter(-kSupervisorTick);
    int64_t stall_before = ticksAfter(-kStalledFor);
    bool pending = false;
    for (size_t i = 0; i < loops.size(); ++i) {
      Loop& l = *loops[i];
      seen[i] = l.entered.load();
      // The latest start among the handlers running now.
      int64_t youngest = 0;
      {
        std::lock_guard loop_lock(l.mu);
        for (auto& w : l.running) {
          youngest = std::max(youngest, w->started);
          if (w->started < watch_before) {
            watcher.Watch(w);
          } else {
            pending = true;  // to be watched at a later tick
          }
        }
      }
      // Handlers that start and end within a tick leave a loop merely busy.
      // Judging by the handlers' own start times, not by whether any started
      // lately, also catches streams that end and are followed by the next
      // one queued behind them, each shorter than a few ticks. (A single
      // look could be a thread the machine did not schedule in time; then a
      // thread too many leaves again soon.)
      size_t busy = l.busy.load();
      if (busy > 0 && busy >= l.threads.load()) {
        pending = true;
        if (youngest < stall_before && total_threads < opts.max_threads)
          addThread(l);
      }
    }
    settled = !pending;
  }
}

void Server::Impl::cutRunning() {
  std::lock_guard lock(mu);
  for (auto& c : conns) {
    if (c->in_request && c->open) ::shutdown(c->fd, SHUT_RDWR);
  }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
  base::net::AcceptShortage shortage([](std::string_view err) {
    std::fprintf(stderr,
                 "http: Accept error: %.*s; accepting again once resources "
                 "are released\n",
                 static_cast<int>(err.size()), err.data());
  });
  while (true) {
    Loop& loop = *loops[next_loop++ % loops.size()];
    tcp::socket sock(asio::make_strand(loop.ioc));
    error_code ec = co_await base::net::AcceptOwned(*acceptor, sock);
    if (shutting_down.load() || !acceptor->is_open()) break;
    if (ec && co_await shortage.PauseAsync(ec)) continue;
    if (ec) {
      // Anything else: a short pause rather than a spin.
      if (ec != asio::error::connection_aborted) {
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(10));
        co_await pause.async_wait(kAsTuple);
      }
      continue;
    }
    shortage.Accepted();
    error_code ignored;
    sock.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard lock(mu);
      if (conns.size() < opts.max_connections) {
        std::string remote = peerAddress(sock);
        conn = std::make_shared<Conn>(std::move(sock), std::move(remote), loop);
        conn->self = conns.insert(conns.end(), conn);
      }
    }
    if (!conn) {
      std::string busy_answer = plainResponse(503);
      (void)::send(sock.native_handle(), busy_answer.data(), busy_answer.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
      continue;  // the socket closes here
    }
    asio::co_spawn(conn->strand, session(conn), asio::detached);
  }
  std::lock_guard lock(mu);
  accepting = false;
  cv.notify_all();
}

// Deadlines of connections waiting to read or write: one sweep over all of
// them a few times a second costs less than a timer armed per request.
asio::awaitable<void> Server::Impl::sweepLoop() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!shutting_down.load()) {
    timer.expires_after(kSweepEvery);
    co_await timer.async_wait(kAsTuple);
    int64_t now = nowTicks();
    // Only bodies that hold a whole place keep others waiting for memory.
    const bool contended = small_budget.Contended();
    std::lock_guard lock(mu);
    for (auto& c : conns) {
      if (c->Deadline(contended) > now) continue;
      asio::post(c->strand, [c, now, contended] {
        if (c->waiting && c->Deadline(contended) <= now) {
          error_code ignored;
          c->sock.cancel(ignored);
        }
      });
    }
  }
}

// One request from its parsed head to its answer: its context, its response
// and its watch. It lives in the session's coroutine, across the loop's
// reads of its body.
class Server::Impl::Exchange final : public WriterHooks {
 public:
  Exchange(Impl& impl, Conn& conn, const base::Context& conn_ctx, SyncIo& io,
           beast::flat_buffer& buf, RequestHead head, ConnBody& body,
           ResponseBuffers& bufs, bool* hijacked)
      : impl_(impl),
        conn_(conn),
        buf_(buf),
        body_(body),
        bufs_(bufs),
        hijacked_(hijacked),
        keep_alive_(head.keep_alive),
        watch_(std::make_shared<RequestWatch>()),
        writer_(io, head.info.method == "HEAD", head.http10, *this, bufs) {
    io.NextRequest();
    conn.in_request.store(true, std::memory_order_relaxed);
    impl.active.fetch_add(1);
    // Registered with the connection's context, which alone is registered
    // with the server's: no lock shared with other connections.
    std::tie(ctx_, cancel_) = base::Context::WithCancel(conn_ctx);
    watch_->fd = conn.fd;
    watch_->io = &io;
    watch_->probe_allowed = !head.http10;
    watch_->cancel = cancel_;
    head.info.remote_addr = conn.remote;
    c_.emplace(std::move(head.info), &writer_, &body, ctx_);
  }

  ~Exchange() {
    c_.reset();
    endWatch();
    cancel_();
    conn_.in_request.store(false, std::memory_order_relaxed);
    if (impl_.active.fetch_sub(1) == 1 && impl_.shutting_down.load()) {
      std::lock_guard lock(impl_.mu);
      impl_.cv.notify_all();
    }
  }

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  RequestContext& c() { return *c_; }

  // Runs `serve` (the chain, or a part of it) on this thread; as a handler
  // unless it only admits or refuses: watched, and with another thread for
  // the loop should it block. False when an exception escaped it (the
  // answer is then 500).
  template <class Serve>
  bool Run(Serve&& serve, bool handler = true) {
    if (handler) {
      watch_->started = nowTicks();
      impl_.enterHandler(conn_.loop, watch_);
    }
    bool ok = false;
    try {
      serve();
      ok = true;
    } catch (const std::exception& e) {
      unhandled(e.what());
    } catch (...) {
      unhandled(nullptr);
    }
    if (handler) impl_.leaveHandler(conn_.loop, watch_);
    return ok;
  }

  // Sends what is still pending: the request has ended. What the
  // connection does next.
  After Finish() {
    endWatch();
    cancel_();
    if (*hijacked_) return After::kClose;
    if (int r = body_.reader().refusal(); r != 0) writer_.RefuseBody(r);
    writer_.Finish();
    bufs_.Trim();
    if (writer_.broken()) return After::kClose;
    if (!writer_.keep_alive()) return After::kLinger;
    return After::kNext;
  }

  // WriterHooks:
  bool KeepAliveAllowed() override {
    return keep_alive_ && !impl_.shutting_down.load() && body_.Reusable();
  }
  base::Result<HijackedConn> Hijack() override {
    endWatch();
    error_code ec;
    int fd = conn_.sock.release(ec);
    if (ec) return base::Fail("http: hijack: " + ec.message());
    {
      std::lock_guard lock(impl_.mu);
      conn_.open = false;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::string rest(static_cast<const char*>(buf_.data().data()), buf_.size());
    buf_.consume(buf_.size());
    *hijacked_ = true;
    return HijackedConn(fd, std::move(rest));
  }
  void Broken() override { cancel_(); }
  void EndOnEOF() override { watch_->EndOnEOF(); }

 private:
  void endWatch() {
    if (!watching_) return;
    watching_ = false;
    impl_.watcher.Forget(*watch_);
  }

  void unhandled(const char* what) {
    if (what) {
      std::fprintf(stderr, "http: unhandled exception serving %s %s: %s\n",
                   c_->Method().c_str(), c_->Path().c_str(), what);
    } else {
      std::fprintf(stderr, "http: unhandled exception serving %s %s\n",
                   c_->Method().c_str(), c_->Path().c_str());
    }
    if (!writer_.committed()) writer_.ResetToError();
  }

  Impl& impl_;
  Conn& conn_;
  beast::flat_buffer& buf_;
  ConnBody& body_;
  ResponseBuffers& bufs_;
  bool* hijacked_;
  const bool keep_alive_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<RequestWatch> watch_;
  bool watching_ = true;
  ConnWriter writer_;
  std::optional<RequestContext> c_;
};

// GCC 12 takes the coroutine frame's own operator delete for a mismatch
// with its operator new here (GCC bug 109224), a false alarm.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<void> Server::Impl::session(std::shared_ptr<Conn> conn) {
  // Leaves the registry however the coroutine ends, also when the event
  // loop is destroyed with the coroutine suspended.
  struct Registration {
    Impl& impl;
    std::shared_ptr<Conn> conn;
    ~Registration() {
      std::lock_guard lock(impl.mu);
      if (conn->self != impl.conns.end()) impl.conns.erase(conn->self);
      conn->self = impl.conns.end();
      conn->open = false;
    }
  } registration{*this, conn};

  auto& sock = conn->sock;
  // Waits on the socket until `timeout`; the sweeper or a shutdown ends
  // the wait by cancelling it.
  auto waitFor = [&](std::chrono::milliseconds timeout, bool reading = false) {
    conn->WaitUntil(ticksAfter(timeout), reading);
  };
  auto waited = [&] { conn->Waited(); };
  auto [conn_ctx, conn_cancel] = base::Context::WithCancel(base_ctx);
  struct Unregister {
    base::CancelFunc& cancel;
    ~Unregister() { cancel(); }
  } unregister{conn_cancel};
  SyncIo io(conn->fd, opts);
  beast::flat_buffer buf;
  ResponseBuffers bufs;
  bool linger = false;
  bool hijacked = false;
  // One read of a request's body into the parser: each wait is bounded by
  // the silence limit and the whole body's deadline, and by `hurried` while
  // bodies wait for memory (Conn::WaitUntil). A failure is kept by the body.
  auto readBody = [&](ConnBody& body,
                      int64_t hurried =
                          kNoDeadline) -> asio::awaitable<error_code> {
    conn->WaitUntil(std::min(body.Deadline(), ticksAfter(opts.read_timeout)),
                    true, hurried);
    auto [ec, n] =
        co_await sock.async_read_some(buf.prepare(kBodyReadSize), kAsTuple);
    waited();
    buf.commit(n);
    if (ec) co_return ec;
    co_return body.reader().Put(buf);
  };
  while (!shutting_down.load()) {
    if (buf.size() == 0) {
      waitFor(opts.idle_timeout, true);
      // After a short read the next request is read once the loop reports
      // it, not tried for first (which fails while the client reads our
      // answer).
      auto [ec, n] = co_await sock.async_read_some(
          base::net::Draining(buf.prepare(4096)), kAsTuple);
      waited();
      if (ec || n == 0) break;
      buf.commit(n);
    }
    HeadParser hp;
    LimitHead(hp, opts);
    // Usually the whole head is in already; else it must arrive in time,
    // however slowly it trickles in.
    error_code ec = PutHead(hp, buf);
    if (ec == http::error::need_more) {
      waitFor(opts.header_timeout, true);
      while (ec == http::error::need_more) {
        auto [rec, n] = co_await sock.async_read_some(
            buf.prepare(std::max<size_t>(4096, buf.capacity() - buf.size())),
            kAsTuple);
        buf.commit(n);
        ec = rec ? rec : PutHead(hp, buf);
      }
      if (ec == asio::error::eof && buf.size() > 0)
        ec = http::error::partial_message;
      waited();
    }
    RequestHead head;
    int status = ec ? HeadErrorStatus(ec) : ReadHead(hp, opts, head);
    if (ec && status == 0) break;
    if (status != 0) {
      std::string answer = plainResponse(status);
      waitFor(opts.write_timeout);
      co_await asio::async_write(sock, asio::buffer(answer), kAsTuple);
      waited();
      linger = true;
      break;
    }
    const bool head_declared = head.info.content_length.has_value();
    ConnBody body(io, buf, hp, opts, head);
    BodyReader& reader = body.reader();
    BodyBudget::Place place;
    After after = After::kNext;
    {
      Exchange ex(*this, *conn, conn_ctx, io, buf, std::move(head), body, bufs,
                  &hijacked);
      RequestContext& c = ex.c();
      // Everything that can refuse the request without its body runs
      // before a byte of it is read or "100 Continue" is sent: the route,
      // the caller check, the route's limit on the declared length.
      Engine::Admission admission;
      bool serve = ex.Run([&] { admission = engine.Admit(c); }, false) &&
                   !admission.answered;
      if (serve && !reader.Plan(admission.body)) {
        ex.Run([&] { engine.Refuse(c, 413, kBodyTooLarge); }, false);
        serve = false;
      }
      // A body declared small takes its place whole; any other grows its
      // place as it arrives, or goes to a file when there is no room.
      const uint64_t need = reader.Needs();
      const bool small = need > 0 && need <= kSmallBody && head_declared;
      const bool grows = need > 0 && !small;
      auto room = [&] {
        if (!grows || reader.spilled()) return;
        const uint64_t want = reader.HeldBytes() + buf.size() + kBodyReadSize;
        const uint64_t held = place.bytes();
        if (held >= want) return;
        // A step, or what is left of what the body may come to.
        const uint64_t to = std::max(want, std::min(need, held + kBodyStep));
        if (body_budget.Grow(place, to - held)) return;
        if (reader.Spill(spill_dir)) {
          place.Give();
        } else {
          // Neither memory nor a file: refused rather than held past the
          // budget.
          reader.Fail(std::make_error_code(std::errc::not_enough_memory));
        }
      };
      if (grows) {
        body.SetHold(
            [this, &place](uint64_t n) { return body_budget.Wait(place, n); });
      }
      if (small) {
        // A place for the body in memory, waited for without a read.
        if (!small_budget.Take(place, need, [conn] {
              asio::post(conn->strand, [conn] { conn->wakeup.cancel(); });
            })) {
          while (!place.granted() && !shutting_down.load()) {
            conn->wakeup.expires_at(asio::steady_timer::time_point::max());
            co_await conn->wakeup.async_wait(kAsTuple);
          }
          if (!place.granted()) after = After::kClose;
        }
      }
      if (serve && after == After::kNext) {
        // A failed read is answered here, and its handler never runs.
        body.Start();
        // Bytes after the head may hold some of the body, or all of it.
        room();
        (void)reader.Put(buf);
        while (reader.WantsMore()) {
          if (body.OwesContinue()) {
            body.ContinueSent();
            waitFor(opts.write_timeout);
            auto [wec, wn] = co_await asio::async_write(
                sock, asio::buffer(kInterimContinue), kAsTuple);
            waited();
            if (wec) {
              after = After::kClose;
              break;
            }
          }
          // A body that holds memory must keep pace while others wait
          // for it, also should they come during this wait.
          room();
          error_code rec = co_await readBody(body, small && place.granted()
                                                       ? body.Deadline(true)
                                                       : kNoDeadline);
          if (!rec) continue;
          if (rec == asio::error::operation_aborted && shutting_down.load()) {
            after = After::kClose;
          } else {
            reader.Fail(rec);
          }
          break;
        }
        if (reader.Complete()) place.Shrink(reader.HeldBytes());
      }
      if (serve && after == After::kNext) {
        if (reader.error() == nullptr) {
          ex.Run([&] { engine.Serve(c); });
        } else if (reader.refusal() != 0) {
          ex.Run(
              [&] {
                engine.Refuse(c, reader.refusal(), reader.error()->message());
              },
              false);
        } else {
          after = After::kClose;  // the client has gone
        }
      }
      if (after == After::kNext) after = ex.Finish();
    }
    // The body's memory goes with the request; what its handler left unread
    // is skipped, as long as the connection is kept.
    body.DropUnread();
    place.Give();
    body.Start();
    if (after == After::kNext) (void)reader.Put(buf);
    while (after == After::kNext && !reader.Complete()) {
      if (reader.error() || co_await readBody(body)) after = After::kLinger;
    }
    if (after == After::kClose) break;
    if (after == After::kLinger) {
      linger = true;
      break;
    }
  }
  if (hijacked) co_return;
  if (linger) {
    // Half-close, then read what the client still sends for a moment, so
    // the answer is not lost to a reset.
    error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
    waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kLinger));
    char sink[4096];
    while (true) {
      auto [ec, n] =
          co_await sock.async_read_some(asio::buffer(sink), kAsTuple);
      if (ec) break;
    }
    waited();
  }
  std::lock_guard lock(mu);
  conn->open = false;
  error_code ignored;
  sock.close(ignored);
}
#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------

Server::Server(const Engine& engine, ServerOptions options)
    : impl_(std::make_unique<Impl>(engine, options)) {}

Server::~Server() {
  Impl& s = *impl_;
  s.shutting_down = true;
  s.small_budget.Close();
  s.body_budget.Close();
  s.base_cancel();
  asio::post(s.accept_strand, [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
  });
  s.cutRunning();
  {
    std::lock_guard lock(s.pool_mu);
    s.stopping = true;
    s.pool_cv.notify_all();
  }
  if (s.supervisor.joinable()) s.supervisor.join();
  for (auto& loop : s.loops) {
    loop->work.reset();
    loop->ioc.stop();
  }
  s.workers.clear();  // joins; handlers still running see their context end
  s.acceptor.reset();
  // A strand must not outlive its event loop: its destructor takes a lock
  // that lives in the loop. Strands held by suspended coroutines go with the
  // loops below; these are the others.
  s.accept_strand = asio::any_io_executor();
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.conns) c->self = s.conns.end();
    s.conns.clear();
  }
  s.loops.clear();  // ends the suspended coroutines
  {
    std::lock_guard lock(s.mu);
    s.accepting = false;
    s.cv.notify_all();
  }
}

base::Status Server::Listen(std::string_view host, int port) {
  Impl& s = *impl_;
  if (s.acceptor->is_open())
    return base::Fail("http: server already listening");
  error_code ec;
  tcp::resolver resolver(s.loops[0]->ioc);
  auto results = resolver.resolve(
      std::string(host.empty() ? "0.0.0.0" : host), std::to_string(port),
      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) {
    return base::Failf("listen tcp {}:{}: {}", host, port, ec.message());
  }
  std::string last_error = "no usable address";
  for (const auto& entry : results) {
    tcp::acceptor a(s.loops[0]->ioc);
    ec = base::net::OpenOwned(a, entry.endpoint().protocol());
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) {
      s.port = a.local_endpoint().port();
      *s.acceptor = std::move(a);
      return {};
    }
    last_error = ec.message();
  }
  return base::Failf("listen tcp {}:{}: {}", host, port, last_error);
}

int Server::port() const { return impl_->port; }

std::pair<uint64_t, size_t> Server::BodyMemory() const {
  auto [small_used, small_waiting] = impl_->small_budget.Load();
  auto [used, waiting] = impl_->body_budget.Load();
  return {small_used + used, small_waiting + waiting};
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

base::Status Server::Serve() {
  Impl& s = *impl_;
  if (!s.acceptor->is_open())
    return base::Fail("http: server is not listening");
  {
    std::lock_guard lock(s.mu);
    if (s.shutting_down.load())
      return base::Fail("http: Server closed", &kServerClosed);
    s.accepting = true;
  }
  s.startThreads();
  asio::co_spawn(s.accept_strand, s.acceptLoop(), asio::detached);
  asio::co_spawn(s.accept_strand, s.sweepLoop(), asio::detached);
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return !s.accepting; });
  return base::Fail("http: Server closed", &kServerClosed);
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Impl& s = *impl_;
  s.shutting_down = true;
  // Bodies waiting for memory are not read any more: their connections
  // close.
  s.small_budget.Close();
  s.body_budget.Close();
  // New connection attempts are refused from here on.
  asio::post(s.accept_strand, [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
  });
  // Connections waiting for a request close now; those serving one close
  // after it.
  {
    std::lock_guard lock(s.mu);
    for (auto& c : s.conns) {
      asio::post(c->strand, [c] {
        error_code ignored;
        if (c->reading) c->sock.cancel(ignored);
      });
    }
  }
  auto wake = ctx.OnDone([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  bool clean;
  {
    std::unique_lock lock(s.mu);
    s.cv.wait(lock, [&] { return s.active.load() == 0 || ctx.Done(); });
    clean = s.active.load() == 0;
  }
  // Whatever still runs is cut off: handlers see their context end, blocked
  // reads and writes return.
  s.base_cancel();
  s.cutRunning();
  if (!clean)
    return std::unexpected(ctx.Err().value_or(base::Error("shutdown")));
  return {};
}

}  // namespace halvorn::apis::webservice
