#include "testing/dns/fake_dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

#include "base/dns/message.h"

namespace testing_support::dns {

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

FakeDnsStream::FakeDnsStream(Handler handler, uint16_t port)
    : handler_(std::move(handler)) {
  auto l = base::net::Listener::Tcp("127.0.0.1", port);
  if (!l) throw std::runtime_error("fake dns: " + l.error().message());
  listener_ = std::move(*l);
  port_ = static_cast<uint16_t>(listener_->port());
  thread_ = std::jthread([this] {
    while (true) {
      auto conn = listener_->Accept();
      if (!conn) return;
      ++connections_;
      auto shared = std::make_shared<base::Fd>(std::move(*conn));
      tasks_.Go([this, shared](const base::Context& ctx) {
        Serve(ctx, std::move(*shared));
      });
    }
  });
}

FakeDnsStream::~FakeDnsStream() {
  listener_->Close();
  thread_.join();
  tasks_.Stop();
  tasks_.Wait();
}

void FakeDnsStream::Serve(const base::Context& ctx, base::Fd conn) {
  auto deadline = [] { return Clock::now() + std::chrono::seconds(30); };
  while (true) {
    uint8_t len[2];
    if (!base::net::ReadFull(ctx, conn, len, deadline())) return;
    Bytes query(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!base::net::ReadFull(ctx, conn, query, deadline())) return;
    ++queries_;
    if (int64_t ms = delay_ms_.load();
        ms > 0 && !base::SleepFor(ctx, std::chrono::milliseconds(ms)))
      return;
    auto answer = handler_(query);
    if (!answer) return;
    Bytes out = {static_cast<uint8_t>(answer->size() >> 8),
                 static_cast<uint8_t>(answer->size())};
    out.insert(out.end(), answer->begin(), answer->end());
    if (!base::net::WriteAll(ctx, conn, out, deadline())) return;
  }
}

Bytes AnswerA(const Bytes& query,
              const std::vector<std::array<uint8_t, 4>>& addrs, uint8_t rcode) {
  auto h = base::dns::ParseHeader(query);
  auto q = base::dns::ParseFirstQuestion(query);
  base::dns::Header out;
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
