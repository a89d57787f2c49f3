#include "corbith/internal/p9server/server.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "corbith/internal/p9server/session.h"
#include "corbith/internal/p9server/wire.h"

namespace corbith::internal::p9server {
namespace {

// Reads exactly `n` bytes; false on end of stream or an error.
bool readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Appends bytes to `frame` until it holds `size`, growing it only as they
// arrive: a peer that announces a large frame and sends little costs
// little.
bool readRest(int fd, std::string& frame, size_t size) {
  constexpr size_t kStep = 64 << 10;
  while (frame.size() < size) {
    size_t have = frame.size();
    size_t want = std::min(size - have, kStep);
    frame.resize(have + want);
    ssize_t r = ::recv(fd, frame.data() + have, want, 0);
    frame.resize(have + (r > 0 ? size_t(r) : 0));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
  }
  return true;
}

// A connection's buffer larger than this is let go after its frame.
constexpr size_t kKeptBuffer = 256 << 10;

size_t connectionLimitFromEnv() {
  const char* v = std::getenv("CORBITH_9P_MAX_CONNECTIONS");
  if (v == nullptr || *v == '\0') return kDefaultMaxConnections;
  char* end = nullptr;
  unsigned long long n = std::strtoull(v, &end, 10);
  if (*end != '\0' || n == 0) return kDefaultMaxConnections;
  return size_t(n);
}

bool writeFull(int fd, std::string_view data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t r =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Server::Server(logger::Logger log, std::shared_ptr<ShareRegistry> registry,
               std::string vm_guid)
    : logger_(std::move(log)),
      registry_(std::move(registry)),
      vm_guid_(std::move(vm_guid)),
      max_conns_(connectionLimitFromEnv()) {}

// A server its owner stopped is not stopped (and logged) again.
Server::~Server() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && listener_ == nullptr && conns_.empty() &&
        !accept_thread_.joinable()) {
      return;
    }
  }
  Stop();
}

void Server::SetMaxConnections(size_t n) {
  std::lock_guard lock(mu_);
  max_conns_ = n == 0 ? 1 : n;
}

base::Status Server::Start() {
  auto map = base::net::VsockMapFromEnv();
  if (!map) {
    return base::Fail(base::Wrap(map.error(), "listen hvsock for 9P"));
  }
  // The VM id selects the VM on a Hyper-V socket; a Linux host's vsock
  // listener takes every context, and the TCP map has one VM at a time.
  auto listener = base::net::ListenVsockPort(*map, VMADDR_CID_ANY, kNinePPort);
  if (!listener) {
    return base::Fail(base::Wrap(listener.error(), "listen hvsock for 9P"));
  }
  return StartOn(std::move(*listener));
}

base::Status Server::StartOn(std::unique_ptr<base::net::Listener> listener) {
  std::shared_ptr<base::net::Listener> l = std::move(listener);
  {
    std::lock_guard lock(mu_);
    if (listener_ != nullptr) return base::Fail("9P server already started");
    listener_ = l;
    stopped_ = false;
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  logger_.Info("9P server ready: multi-root via HvSocket (port {}), shares={}",
               kNinePPort, registry_->ListActive().size());
  accept_thread_ = std::jthread([this, l] { acceptLoop(l.get()); });
  return base::Ok();
}

void Server::acceptLoop(base::net::Listener* listener) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopped_ || listener_ == nullptr) return;
    }
    auto conn = listener->Accept();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      logger_.Info("Accept error: {}", conn.error().message());
      // A lasting fault (no descriptors left) must not spin a core.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    reapThreads();
    auto shared = std::make_shared<base::Fd>(std::move(*conn));
    uint64_t n;
    std::string id;
    size_t open = 0, limit = 0;
    bool first_refusal = false;
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      open = conns_.size();
      limit = max_conns_;
      if (open >= limit) {
        first_refusal = !refusing_;
        refusing_ = true;
      } else {
        n = ++next_conn_;
        id = fmt::format("9p-conn-{}", n);
        conns_[n] = ConnEntry{id, shared};
      }
    }
    if (open >= limit) {
      // One line for each run of refusals, not one per connection.
      if (first_refusal) {
        logger_.Warn(
            "9P connection refused: {} connections open (limit {}, "
            "CORBITH_9P_MAX_CONNECTIONS)",
            open, limit);
      }
      continue;  // `shared` closes it
    }
    logger_.Info("New 9P connection: {}", id);
    std::lock_guard lock(threads_mu_);
    threads_[n] = std::jthread([this, n, shared] { serveConn(n, shared); });
  }
}

void Server::serveConn(uint64_t n, std::shared_ptr<base::Fd> conn) {
  std::string id = fmt::format("9p-conn-{}", n);
  {
    Session session(NewMultiRootAttacher(registry_), p9ulogAdapter(logger_));
    std::string frame;
    for (;;) {
      char head[4];
      if (!readFull(conn->get(), head, sizeof(head))) break;
      uint32_t size = LoadU32(head);
      // A frame too short for its header, or longer than agreed, leaves no
      // way to answer in step: the connection ends.
      if (size < kHeaderSize || size > session.max_frame()) {
        logger_.Debug("{}: bad frame size {}", id, size);
        break;
      }
      frame.assign(head, sizeof(head));
      if (!readRest(conn->get(), frame, size)) break;
      if (!writeFull(conn->get(), session.Handle(frame))) break;
      if (frame.capacity() > kKeptBuffer) frame = std::string();
    }
  }
  ::shutdown(conn->get(), SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    conns_.erase(n);
    if (conns_.size() < max_conns_) refusing_ = false;
  }
  conn.reset();
  logger_.Info("9P connection closed: {}", id);
  std::lock_guard lock(threads_mu_);
  done_.push_back(n);
}

void Server::reapThreads() {
  std::vector<std::jthread> finished;
  {
    std::lock_guard lock(threads_mu_);
    for (uint64_t n : done_) {
      auto it = threads_.find(n);
      if (it == threads_.end()) continue;
      finished.push_back(std::move(it->second));
      threads_.erase(it);
    }
    done_.clear();
  }
  // Joined outside the lock: each has already left its last locked step.
}

void Server::Stop() {
  std::shared_ptr<base::net::Listener> listener;
  std::map<uint64_t, ConnEntry> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    listener = std::move(listener_);
    listener_ = nullptr;
    conns.swap(conns_);
  }
  if (listener) listener->Close();
  for (auto& [n, entry] : conns) ::shutdown(entry.conn->get(), SHUT_RDWR);
  conns.clear();
  if (accept_thread_.joinable() &&
      accept_thread_.get_id() != std::this_thread::get_id()) {
    accept_thread_.join();
  }
  std::map<uint64_t, std::jthread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
    done_.clear();
  }
  threads.clear();  // joins every connection thread
  logger_.Info("9P server stopped");
}

std::string Server::Address() const {
  std::lock_guard lock(mu_);
  return listener_ ? listener_->address() : std::string();
}

size_t Server::ConnectionCount() const {
  std::lock_guard lock(mu_);
  return conns_.size();
}

}  // namespace corbith::internal::p9server
