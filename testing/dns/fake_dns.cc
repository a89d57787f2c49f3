/*
 * Runs loopback DNS servers whose replies come from a caller's handler, and builds messages for
 * such handlers and their clients. The UDP server polls one socket on its own thread; the TCP
 * server runs an accepting coroutine and one coroutine per connection on a single-threaded event
 * loop. Both constructors bind before starting the thread, so the port is known once they return,
 * and both destructors end the thread before its members go away. Handlers run on that thread, so
 * state they share with a test needs synchronization.
 */
#include "testing/dns/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "base/dns/message.h"

namespace testing_support::dns {

namespace asio = boost::asio;

using base::Clock;

FakeDnsUdp::FakeDnsUdp(Handler handler, uint16_t port)
    : handler_(std::move(handler)),
      fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    throw std::runtime_error("fake dns: bind udp");
  // With port 0 the kernel picks the port during bind, so the real one is read back.
  socklen_t len = sizeof sa;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel_ = cancel;
  thread_ = std::jthread([this, ctx] {
    Bytes buf(65536);
    while (
        base::net::WaitFd(ctx, fd_.get(), POLLIN, Clock::time_point::max())) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &flen);
      // Readiness does not guarantee a datagram, so a failed non-blocking receive just waits again
      // and counts no query.
      if (n < 0) continue;
      ++queries_;
      auto answer = handler_(Bytes(buf.begin(), buf.begin() + n));
      if (answer)
        ::sendto(fd_.get(), answer->data(), answer->size(), 0,
                 reinterpret_cast<sockaddr*>(&from), flen);
    }
  });
}

FakeDnsUdp::~FakeDnsUdp() {
  cancel_();
  thread_.join();
}

std::string FakeDnsUdp::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

// One event loop serves every connection, so a flood of connections held
// open by the delay costs no threads.
struct FakeDnsStream::Loop {
  // Declared before the acceptor, which is built on it and must be destroyed first.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
};

FakeDnsStream::FakeDnsStream(Handler handler, uint16_t port)
    : handler_(std::move(handler)), loop_(std::make_unique<Loop>()) {
  using asio::ip::tcp;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  boost::system::error_code ec;
  loop_->acceptor.open(ep.protocol(), ec);
  // Has to precede bind to have effect: it lets a fixed port be bound again while old connections
  // linger in TIME_WAIT.
  if (!ec)
    loop_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) loop_->acceptor.bind(ep, ec);
  if (!ec)
    loop_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("fake dns: " + ec.message());
  port_ = loop_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the loop has no work; the
  // pending accept then keeps it going.
  asio::co_spawn(loop_->io, Accept(), asio::detached);
  thread_ = std::jthread([this] { loop_->io.run(); });
}

FakeDnsStream::~FakeDnsStream() {
  loop_->io.stop();
  thread_.join();
}

asio::awaitable<void> FakeDnsStream::Accept() {
  while (true) {
    auto [ec, conn] = co_await loop_->acceptor.async_accept(
        asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++connections_;
    asio::co_spawn(loop_->io, Serve(std::move(conn)), asio::detached);
  }
}

asio::awaitable<void> FakeDnsStream::Serve(asio::ip::tcp::socket conn) {
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  while (true) {
    uint8_t len[2];
    if (auto [ec, n] =
            co_await asio::async_read(conn, asio::buffer(len), kAwait);
        ec)
      co_return;
    // The length prefix is big-endian: bytes 1 and 44 give 1 * 256 + 44 = 300 bytes to read.
    Bytes query(static_cast<size_t>(len[0] << 8 | len[1]));
    if (auto [ec, n] =
            co_await asio::async_read(conn, asio::buffer(query), kAwait);
        ec)
      co_return;
    ++queries_;
    // The query is already counted here, so a test can see it arrive while its answer is held
    // back. The timer suspends only this connection's coroutine.
    if (int64_t ms = delay_ms_.load(); ms > 0) {
      asio::steady_timer wait(loop_->io, std::chrono::milliseconds(ms));
      co_await wait.async_wait(kAwait);
    }
    auto answer = handler_(query);
    if (!answer) co_return;
    Bytes out = {static_cast<uint8_t>(answer->size() >> 8),
                 static_cast<uint8_t>(answer->size())};
    out.insert(out.end(), answer->begin(), answer->end());
    if (auto [ec, n] =
            co_await asio::async_write(conn, asio::buffer(out), kAwait);
        ec)
      co_return;
  }
}

Bytes AnswerA(const Bytes& query,
              const std::vector<std::array<uint8_t, 4>>& addrs, uint8_t rcode) {
  auto h = base::dns::ParseHeader(query);
  auto q = base::dns::ParseFirstQuestion(query);
  base::dns::Header out;
  // A query whose header does not parse still gets a reply, with the default ID; without a parsed
  // question the reply carries no records, whatever addrs holds.
  if (h) {
    out.id = h->id;
    out.rd = h->rd;
  }
  out.qr = true;
  out.ra = true;
  out.rcode = rcode;
  base::dns::Builder b(out);
  if (q) {
    (void)b.AddQuestion(*q);
    for (const auto& a : addrs) (void)b.AddA(q->name, 60, a);
  }
  return b.Finish();
}

Bytes Query(uint16_t id, const std::string& name, uint16_t type) {
  base::dns::Builder b(base::dns::Header{.id = id, .rd = true});
  (void)b.AddQuestion({name, type, base::dns::kClassIN});
  return b.Finish();
}

}  // namespace testing_support::dns
