#include "corbith/internal/dnsproxy/server.h"

#include <linux/vm_sockets.h>
#include <sys/socket.h>

#include <chrono>
#include <exception>

#include "base/dns/message.h"
#include "base/strings.h"

namespace corbith::internal::dnsproxy {
namespace {

using namespace std::chrono_literals;
using base::Clock;
namespace dns = base::dns;

constexpr uint32_t kTtl = 60;
constexpr size_t kMaxQuery = 4096;
constexpr size_t kMaxFramed = 65535;
constexpr auto kLookupTimeout = 5s;
constexpr auto kIdleTimeout = 60s;
constexpr auto kWriteTimeout = 5s;
constexpr auto kAcceptRetryPause = 100ms;

// One answer record as the lookups give it.
struct Rec {
  uint16_t type = 0;
  Bytes addr{};
  std::string target{};
  uint16_t pref = 0;
  std::string txt{};
};

struct Lookup {
  std::vector<Rec> records;
  uint8_t rcode = dns::kRcodeSuccess;
  std::optional<base::Error> err;
};

std::string WithDot(std::string name) {
  if (name.empty() || name.back() != '.') name += '.';
  return name;
}

std::string_view DropDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

uint8_t MapLookupError(const std::optional<base::Error>& err) {
  if (!err) return dns::kRcodeSuccess;
  const LookupError* detail = err->As<LookupError>();
  return detail != nullptr && detail->not_found ? dns::kRcodeNXDomain
                                                : dns::kRcodeServFail;
}

Lookup Failed(base::Error err) {
  Lookup l;
  l.err = std::move(err);
  l.rcode = MapLookupError(l.err);
  return l;
}

// Names in record data, too long to encode, are left out.
void AddNames(Lookup& l, uint16_t type, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    std::string target = WithDot(n);
    if (dns::Encodable(target))
      l.records.push_back({.type = type, .target = target});
  }
}

Lookup LookupByType(Resolver& r, const base::Context& ctx,
                    const std::string& name, uint16_t type) {
  Lookup l;
  switch (type) {
    case dns::kTypeA:
    case dns::kTypeAAAA: {
      bool v4 = type == dns::kTypeA;
      auto ips = r.LookupIP(ctx, v4 ? "ip4" : "ip6", name);
      if (!ips) return Failed(ips.error());
      for (const Bytes& ip : *ips)
        if (ip.size() == (v4 ? 4u : 16u))
          l.records.push_back({.type = type, .addr = ip});
      return l;
    }
    case dns::kTypeNS: {
      auto hosts = r.LookupNS(ctx, name);
      if (!hosts) return Failed(hosts.error());
      AddNames(l, type, *hosts);
      return l;
    }
    case dns::kTypeCNAME: {
      auto cname = r.LookupCNAME(ctx, name);
      if (!cname) return Failed(cname.error());
      if (cname->empty() || DropDot(*cname) == name) return l;
      std::string target = WithDot(*cname);
      if (!dns::Encodable(target)) {
        l.rcode = dns::kRcodeServFail;
        l.err = base::Error("dns: name " + target + " cannot be encoded");
        return l;
      }
      l.records.push_back({.type = type, .target = target});
      return l;
    }
    case dns::kTypePTR: {
      std::string ip = IpFromArpa(name);
      if (ip.empty()) {
        l.rcode = dns::kRcodeFormErr;
        l.err = base::Error("invalid PTR name");
        return l;
      }
      auto hosts = r.LookupAddr(ctx, ip);
      if (!hosts) return Failed(hosts.error());
      AddNames(l, type, *hosts);
      return l;
    }
    case dns::kTypeMX: {
      auto mxs = r.LookupMX(ctx, name);
      if (!mxs) return Failed(mxs.error());
      for (const MX& mx : *mxs) {
        std::string host = WithDot(mx.host);
        if (dns::Encodable(host))
          l.records.push_back({.type = type, .target = host, .pref = mx.pref});
      }
      return l;
    }
    case dns::kTypeTXT: {
      auto txts = r.LookupTXT(ctx, name);
      if (!txts) return Failed(txts.error());
      for (const std::string& t : *txts)
        l.records.push_back({.type = type, .txt = t});
      return l;
    }
    default:
      l.rcode = dns::kRcodeNotImp;
      return l;
  }
}

base::Status WriteResource(dns::Builder& b, const std::string& owner,
                           const Rec& rec) {
  switch (rec.type) {
    case dns::kTypeA: {
      std::array<uint8_t, 4> a;
      std::copy(rec.addr.begin(), rec.addr.end(), a.begin());
      return b.AddA(owner, kTtl, a);
    }
    case dns::kTypeAAAA: {
      std::array<uint8_t, 16> a;
      std::copy(rec.addr.begin(), rec.addr.end(), a.begin());
      return b.AddAAAA(owner, kTtl, a);
    }
    case dns::kTypeCNAME:
    case dns::kTypeNS:
    case dns::kTypePTR:
      return b.AddNameRecord(owner, rec.type, kTtl, rec.target);
    case dns::kTypeMX:
      return b.AddMX(owner, kTtl, rec.pref, rec.target);
    case dns::kTypeTXT:
      return b.AddTXT(owner, kTtl, {rec.txt});
    default:
      return base::Fail("unsupported resource type");
  }
}

base::Result<Bytes> BuildResponse(const std::vector<Rec>& records,
                                  uint8_t rcode, const dns::Header& query,
                                  const dns::Question& question) {
  dns::Header h{.id = query.id,
                .qr = true,
                .opcode = query.opcode,
                .rd = query.rd,
                .ra = true,
                .rcode = rcode};
  dns::Builder b(h);
  TRY_STATUS(b.AddQuestion(question));
  if (rcode == dns::kRcodeSuccess) {
    std::string owner = WithDot(std::string(DropDot(question.name)));
    for (const Rec& rec : records) TRY_STATUS(WriteResource(b, owner, rec));
  }
  Bytes out = b.Finish();
  // The 2-byte length prefix cannot carry more.
  if (out.size() > kMaxFramed)
    return base::Failf("dns: answer of {} bytes is too large", out.size());
  return out;
}

std::string PanicText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string IpFromArpa(std::string_view name) {
  constexpr std::string_view kSuffix = ".in-addr.arpa";
  if (name.size() <= 12 || !name.ends_with(kSuffix)) return "";
  std::vector<std::string> labels =
      base::Split(name.substr(0, name.size() - kSuffix.size()), ".");
  if (labels.size() != 4) return "";
  return labels[3] + "." + labels[2] + "." + labels[1] + "." + labels[0];
}

Bytes BuildErrorResponse(std::span<const uint8_t> query, uint8_t rcode) {
  auto h = dns::ParseHeader(query);
  auto q = dns::ParseFirstQuestion(query);
  if (h && q) {
    if (auto built = BuildResponse({}, rcode, *h, *q)) return *built;
  }
  Bytes out(12, 0);
  if (query.size() >= 2) {
    out[0] = query[0];
    out[1] = query[1];
  }
  out[2] = 0x80;
  out[3] = rcode & 0x0F;
  return out;
}

Resolved Resolve(Resolver& resolver, std::span<const uint8_t> query) {
  auto h = dns::ParseHeader(query);
  if (!h) return {BuildErrorResponse(query, dns::kRcodeFormErr), h.error()};
  auto q = dns::ParseFirstQuestion(query);
  if (!q) return {BuildErrorResponse(query, dns::kRcodeFormErr), q.error()};
  auto [ctx, cancel] =
      base::Context::WithTimeout(base::Context::Background(), kLookupTimeout);
  std::string name(DropDot(q->name));
  if (name.empty())
    return {BuildErrorResponse(query, dns::kRcodeFormErr),
            base::Error("dns: protocol error")};
  Lookup l = LookupByType(resolver, ctx, name, q->type);
  cancel();
  auto built = BuildResponse(l.records, l.rcode, *h, *q);
  if (!built)
    return {BuildErrorResponse(query, dns::kRcodeServFail), built.error()};
  return {std::move(*built), std::move(l.err)};
}

Server::Server(logger::Logger logger, std::string vm_guid,
               base::net::VsockMap vsock, std::shared_ptr<Resolver> resolver)
    : logger_(std::move(logger)),
      vm_guid_(std::move(vm_guid)),
      vsock_(vsock),
      resolver_(resolver ? std::move(resolver)
                         : std::make_shared<SystemResolver>()) {}

Server::~Server() {
  bool stopped;
  {
    std::lock_guard lock(mu_);
    stopped = stopped_ || !listener_;
  }
  if (!stopped) Stop();
  if (accept_.joinable()) accept_.join();
  tasks_.Wait();
}

uint32_t Server::port() const { return port_; }

base::Status Server::Start() {
  // The guest dials the host's context; any local context accepts here.
  auto l = base::net::ListenVsockPort(vsock_, VMADDR_CID_ANY, kDnsVsockPort);
  if (!l)
    return std::unexpected(base::Wrap(l.error(), "listen hvsock for dns"));
  {
    std::lock_guard lock(mu_);
    listener_ = std::move(*l);
    port_ = listener_->port();
    stopped_ = false;
  }
  logger_.Info("DNS proxy ready: HvSocket port {}, vmID={}", kDnsVsockPort,
               vm_guid_);
  accept_ = std::jthread([this] { AcceptLoop(); });
  return base::Ok();
}

void Server::Stop() {
  std::map<std::string, std::shared_ptr<base::Fd>> conns;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (listener_) {
      listener_->Close();
      listener_.reset();
    }
    conns.swap(conns_);
  }
  // The accept loop drops the last reference to the listener's socket.
  if (accept_.joinable() && accept_.get_id() != std::this_thread::get_id())
    accept_.join();
  // Their serve tasks see the end of the stream and finish.
  for (auto& [id, conn] : conns) ::shutdown(conn->get(), SHUT_RDWR);
  logger_.Info("DNS proxy stopped");
}

void Server::AcceptLoop() {
  uint64_t n = 0;
  while (true) {
    std::shared_ptr<base::net::Listener> l;
    {
      std::lock_guard lock(mu_);
      if (stopped_ || !listener_) return;
      l = listener_;
    }
    auto conn = l->Accept();
    if (!conn) {
      {
        std::lock_guard lock(mu_);
        if (stopped_) return;
      }
      logger_.Info("Accept error: {}", conn.error().message());
      // A lasting fault (no descriptors left) would otherwise spin.
      std::this_thread::sleep_for(kAcceptRetryPause);
      continue;
    }
    std::string id = fmt::format("dns-conn-{}", ++n);
    auto shared = std::make_shared<base::Fd>(std::move(*conn));
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      conns_[id] = shared;
    }
    tasks_.Go([this, id, shared](const base::Context&) { Serve(id, shared); });
  }
}

void Server::Serve(const std::string& id, std::shared_ptr<base::Fd> conn) {
  try {
    HandleConn(id, *conn);
  } catch (...) {
    logger_.Error("DNS handler panic [{}]: {}", id, PanicText());
  }
  ::shutdown(conn->get(), SHUT_RDWR);
  std::lock_guard lock(mu_);
  conns_.erase(id);
}

void Server::HandleConn(const std::string& id, const base::Fd& conn) {
  const base::Context ctx = base::Context::Background();
  while (true) {
    uint8_t len_bytes[2];
    if (auto s = base::net::ReadFull(ctx, conn, len_bytes,
                                     Clock::now() + kIdleTimeout);
        !s) {
      if (!s.error().Is(base::kEof) && !base::net::IsTimeout(s.error()))
        logger_.Debug("read length prefix [{}]: {}", id, s.error().message());
      return;
    }
    size_t len = static_cast<size_t>(len_bytes[0] << 8 | len_bytes[1]);
    if (len == 0 || len > kMaxQuery) {
      logger_.Debug("invalid query size {} [{}]", len, id);
      return;
    }
    Bytes query(len);
    if (auto s =
            base::net::ReadFull(ctx, conn, query, Clock::now() + kIdleTimeout);
        !s) {
      logger_.Debug("read query [{}]: {}", id, s.error().message());
      return;
    }
    Resolved r = Resolve(*resolver_, query);
    if (r.err) logger_.Debug("resolve [{}]: {}", id, r.err->message());
    auto deadline = Clock::now() + kWriteTimeout;
    Bytes prefix = {static_cast<uint8_t>(r.answer.size() >> 8),
                    static_cast<uint8_t>(r.answer.size())};
    if (auto s = base::net::WriteAll(ctx, conn, prefix, deadline); !s) {
      logger_.Debug("write length prefix [{}]: {}", id, s.error().message());
      return;
    }
    if (auto s = base::net::WriteAll(ctx, conn, r.answer, deadline); !s) {
      logger_.Debug("write response [{}]: {}", id, s.error().message());
      return;
    }
  }
}

}  // namespace corbith::internal::dnsproxy
