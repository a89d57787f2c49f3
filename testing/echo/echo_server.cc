/*
 * Echoes bytes back on loopback TCP connections, with one accepting thread and one blocking thread
 * per connection. Accepted sockets stay in a list under mu_, so CloseAll can shut them down from
 * another thread and wake their blocked reads; the destructor relies on this to join the threads.
 */
#include "testing/echo/echo_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

base::Result<std::unique_ptr<EchoServer>> EchoServer::Start(uint16_t port) {
  TRY(auto l, base::net::Listener::Tcp("127.0.0.1", port));
  std::unique_ptr<EchoServer> s(new EchoServer());
  s->port_ = uint16_t(l->port());
  s->listener_ = std::move(l);
  EchoServer* self = s.get();
  s->accept_ = std::jthread([self] {
    while (auto c = self->listener_->Accept()) {
      auto fd = std::make_shared<base::Fd>(std::move(*c));
      ++self->accepted_;
      std::lock_guard lock(self->mu_);
      self->conns_.push_back(fd);
      self->threads_.emplace_back([self, fd] { self->serve(fd); });
    }
  });
  return s;
}

EchoServer::~EchoServer() {
  // The accepting thread is joined first, so that no connection can be added after CloseAll has
  // gone through the list.
  listener_->Close();
  if (accept_.joinable()) accept_.join();
  CloseAll();
  std::lock_guard lock(mu_);
  // Joining while holding mu_ cannot deadlock, because serve never takes that lock.
  threads_.clear();  // joins
}

void EchoServer::serve(std::shared_ptr<base::Fd> fd) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (::send(fd->get(), buf, size_t(n), MSG_NOSIGNAL) != n) break;
  }
  ::shutdown(fd->get(), SHUT_RDWR);
  ++ended_;
}

bool EchoServer::WaitEnded(int n, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (ended_ < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void EchoServer::CloseAll() {
  std::lock_guard lock(mu_);
  for (auto& fd : conns_) ::shutdown(fd->get(), SHUT_RDWR);
}

}  // namespace testing_support
