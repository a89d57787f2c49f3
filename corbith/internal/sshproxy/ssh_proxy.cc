/*
 * Relays TCP clients on a loopback port to streams obtained from a dial callback. The accept loop
 * gives each client its own task, which dials, records a bridge in a map and starts two copy
 * tasks, one per direction. Whichever copy ends first shuts down both sockets, which ends the
 * other, and the bridge's completion callback takes it out of the map. The proxy's mutex guards
 * the listener, the map and the stopped flag; it must not be held while a started bridge is
 * cancelled, because that callback locks it too.
 */
#include "corbith/internal/sshproxy/ssh_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace corbith::internal::sshproxy {

// One client joined to one stream into the VM.
class bridge : public std::enable_shared_from_this<bridge> {
 public:
  bridge(std::string id, base::Fd tcp, base::Fd hv, logger::Logger logger)
      : id_(std::move(id)),
        tcp_(std::move(tcp)),
        hv_(std::move(hv)),
        logger_(std::move(logger)) {}

  // Starts both copy directions; `on_complete` runs once the bridge closed.
  void start(base::TaskGroup& tasks,
             std::function<void(const std::string&)> on_complete) {
    {
      std::lock_guard lock(mu_);
      on_complete_ = std::move(on_complete);
    }
    // Each task holds its own reference, so the bridge and its descriptors outlive the map entry
    // for as long as a copy runs.
    auto self = shared_from_this();
    for (bool up : {true, false}) {
      auto started = tasks.Go([self, up](const base::Context&) {
        if (up) {
          self->copy(self->tcp_, self->hv_);
        } else {
          self->copy(self->hv_, self->tcp_);
        }
      });
      if (!started) {
        if (!started.error().Is(base::kCanceled))
          logger_.Warn("Connection from {} closed: {}", id_,
                       started.error().message());
        // If only the second task failed to start, the first is already copying; shutting down
        // both sockets makes it end as well.
        finish();
        return;
      }
    }
  }

  // Cuts both connections, whichever caller comes first. The descriptors
  // are shut down here and closed when the last task lets go of the bridge,
  // so a copy task never reads a descriptor number that was reused.
  void finish() {
    // Both copy tasks and an outside cancel can arrive here, yet the callback must run once at
    // most.
    std::call_once(once_, [this] {
      ::shutdown(tcp_.get(), SHUT_RDWR);
      ::shutdown(hv_.get(), SHUT_RDWR);
      std::function<void(const std::string&)> done;
      {
        std::lock_guard lock(mu_);
        // Moved out so that it runs without this lock, and so that whatever it captured is
        // released afterwards. It is empty when the bridge was cancelled before start.
        done = std::move(on_complete_);
      }
      if (done) done(id_);
    });
  }
  void cancel() { finish(); }

 private:
  // Copies until the source ends or fails or a write fails; errors are not
  // logged, they end the bridge like an end of stream.
  void copy(const base::Fd& from, const base::Fd& to) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      ssize_t n = ::read(from.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bool ok = true;
      // A send may take fewer bytes than offered: if 32768 were read and 20000 accepted, the next
      // round sends the remaining 12768 from offset 20000.
      for (ssize_t off = 0; off < n;) {
        ssize_t w =
            ::send(to.get(), buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        off += w;
      }
      if (!ok) break;
    }
    // One direction ending ends both; the shutdown wakes the other task if it is blocked in a read
    // or a send.
    finish();
  }

  std::string id_;
  base::Fd tcp_;
  base::Fd hv_;
  logger::Logger logger_;
  std::once_flag once_;
  std::mutex mu_;  // guards on_complete_
  std::function<void(const std::string&)> on_complete_;
};

namespace {

// "127.0.0.1:54321" for a connected TCP socket.
std::string peerAddress(const base::Fd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // A client may already have gone by now, so the descriptor number stands in for the address, as
  // in "fd:7".
  if (::getpeername(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fmt::format("fd:{}", fd.get());
  }
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return fmt::format("fd:{}", fd.get());
}

base::Result<std::unique_ptr<base::net::Listener>> listenLoopback(int port) {
  // Checked before the narrowing cast below, which would turn 70000 into 4464; port 0 would let
  // the system choose a port.
  if (port < 1 || port > 65535) {
    return base::Fail(fmt::format("port {} out of range", port));
  }
  return base::net::Listener::Tcp("127.0.0.1", uint16_t(port));
}

}  // namespace

SSHTCPToHvSocketProxy::SSHTCPToHvSocketProxy(logger::Logger logger,
                                             int tcp_port, DialFunc dial)
    : logger_(std::move(logger)), tcp_port_(tcp_port), dial_(std::move(dial)) {}

SSHTCPToHvSocketProxy::~SSHTCPToHvSocketProxy() {
  {
    std::lock_guard lock(mu_);
    if (listener_) listener_->Close();
  }
  // The bridges are moved out first because cancel can run the callback that locks mu_.
  std::vector<std::shared_ptr<bridge>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    listener_ = nullptr;
    for (auto& [id, b] : bridges_) open.push_back(std::move(b));
    bridges_.clear();
  }
  for (auto& b : open) b->cancel();
  tasks_.Stop();
  // Tasks use this object through a plain pointer, so nothing may be torn down before they have
  // all returned, including one still inside dial_.
  tasks_.Wait();
}

std::unique_ptr<SSHTCPToHvSocketProxy> NewSSHTCPToHvSocketProxy(
    logger::Logger logger, int tcp_port, DialFunc dial) {
  return std::make_unique<SSHTCPToHvSocketProxy>(std::move(logger), tcp_port,
                                                 std::move(dial));
}

base::Status SSHTCPToHvSocketProxy::Start() {
  std::string addr = fmt::format("127.0.0.1:{}", tcp_port_);
  auto l = listenLoopback(tcp_port_);
  if (!l) {
    return base::Fail(
        base::Wrap(l.error(), fmt::format("failed to listen on {}", addr)));
  }
  // Shared with the accept loop, which can still be using the listener after Stop has dropped the
  // member.
  std::shared_ptr<base::net::Listener> listener = std::move(*l);
  listener->SetShortageLog([log = logger_](std::string_view err) {
    log.Warn("Accept error: {}; accepting again once resources are released",
             err);
  });
  {
    std::lock_guard lock(mu_);
    listener_ = listener;
    // Cleared before the accept task exists, or the loop's first check would make it return at
    // once. This is also what allows a Start after a Stop.
    stopped_ = false;
  }
  logger_.Info("SSH proxy ready: TCP port {} → HvSocket", tcp_port_);
  if (!tasks_.Go(
          [this, listener](const base::Context&) { acceptLoop(listener); })) {
    listener->Close();
    std::lock_guard lock(mu_);
    listener_ = nullptr;
    return base::Fail("failed to start the accept task");
  }
  return base::Ok();
}

void SSHTCPToHvSocketProxy::acceptLoop(
    std::shared_ptr<base::net::Listener> listener) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Comparing listeners matters when Stop is quickly followed by Start: the flag is false
      // again, but the old loop sees a different listener and leaves.
      if (stopped_ || listener_ != listener) return;
    }
    auto conn = listener->Accept();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        // A failure caused by closing the listener is a normal stop, so it is neither logged nor
        // retried.
        if (stopped_ || listener_ != listener) return;
      }
      logger_.Info("Accept error: {}", conn.error().message());
      // A lasting fault (no descriptors left) must not spin a core.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // The task captures a copy of this pointer, so the descriptor is still here for the warning
    // below if the task can't start.
    auto fd = std::make_shared<base::Fd>(std::move(*conn));
    // Dialing happens on the new task, so a slow guest doesn't hold up other clients.
    if (auto started = tasks_.Go([this, fd](const base::Context&) {
          handleNewConnection(std::move(*fd));
        });
        !started) {
      if (started.error().Is(base::kCanceled)) return;  // being destroyed
      // Only this client goes without: the next may find a thread.
      logger_.Warn("Connection from {} refused: {}", peerAddress(*fd),
                   started.error().message());
    }
  }
}

void SSHTCPToHvSocketProxy::handleNewConnection(base::Fd tcp) {
  std::string id = peerAddress(tcp);
  logger_.Info("New TCP connection from {}, connecting to HvSocket...", id);
  // Called without mu_, since it may take long; Stop can therefore run in the meantime, which the
  // check below catches.
  auto hv = dial_();
  if (!hv) {
    logger_.Info("HvSocket connect failed: {}", hv.error().message());
    return;  // `tcp` closes here
  }
  auto b =
      std::make_shared<bridge>(id, std::move(tcp), std::move(*hv), logger_);
  {
    std::lock_guard lock(mu_);
    // The bridge is not in the map yet, so Stop could not have cancelled it. Cancelling under the
    // lock is possible here only because no callback has been set.
    if (stopped_) {
      b->cancel();
      return;
    }
    // Recorded before start, because start itself can finish the bridge and its callback must find
    // the entry to erase.
    bridges_[id] = b;
  }
  b->start(tasks_,
           [this, b_weak = std::weak_ptr<bridge>(b)](const std::string& bid) {
             std::lock_guard lock(mu_);
             auto it = bridges_.find(bid);
             // A later client may have taken the same address; leave its entry.
             if (it != bridges_.end() && it->second == b_weak.lock()) {
               bridges_.erase(it);
             }
           });
}

void SSHTCPToHvSocketProxy::Stop() {
  std::vector<std::shared_ptr<bridge>> open;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (listener_) listener_->Close();
    listener_ = nullptr;
    // With the map emptied here, the callbacks triggered below find nothing to erase and
    // BridgeCount is 0 as soon as the lock is released.
    for (auto& [id, b] : bridges_) open.push_back(std::move(b));
    bridges_.clear();
  }
  for (auto& b : open) b->cancel();
  logger_.Info("SSH proxy stopped (was on port {})", tcp_port_);
}

size_t SSHTCPToHvSocketProxy::BridgeCount() const {
  std::lock_guard lock(mu_);
  return bridges_.size();
}

std::optional<int> FindAvailablePort(int first, int count) {
  for (int i = 0; i < count; ++i) {
    // The port is only probed, not reserved: another process may take it before the caller
    // listens. Numbers past 65535 fail in listenLoopback, so a range starting at 65534 has two
    // usable candidates at most.
    if (auto l = listenLoopback(first + i)) {
      (*l)->Close();
      return first + i;
    }
  }
  return std::nullopt;
}

}  // namespace corbith::internal::sshproxy
