/*
 * Answers host lookups from address literals, the hosts file and DNS servers. Each public lookup
 * goes through Query, which picks the full names to try; Exchange sends one name to the servers in
 * turn, over UDP first and over TCP when the answer is cut short; RecordsFor then picks the wanted
 * records out of the parsed message. The configuration and the hosts table are immutable snapshots
 * behind shared pointers, replaced under mu_ when their files change, so a lookup keeps the
 * snapshot it began with across its suspensions. Failures carry a LookupError that tells a missing
 * name from a lookup that did not work.
 */
#include "corbith/internal/dnsproxy/resolver.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "base/fd.h"
#include "base/files.h"
#include "base/net/await.h"
#include "base/net/io_deadline.h"
#include "base/net/own_socket.h"
#include "base/net/socket.h"
#include "base/random.h"
#include "base/strings.h"

namespace corbith::internal::dnsproxy {

namespace dns = base::dns;
namespace asio = boost::asio;
using asio::awaitable;
using base::Clock;
using boost::system::error_code;
using Bytes = std::vector<uint8_t>;
using Datagram = asio::generic::datagram_protocol::socket;
using Stream = asio::generic::stream_protocol::socket;
using namespace std::chrono_literals;
using base::net::kAwait;
constexpr size_t kMaxUdpAnswer = 512;

// Where and how to ask: the resolver configuration as read once.
struct SystemResolver::Config {
  // Identity of a file's content as far as stat can tell; two equal stamps mean the file need not
  // be read again. The default value stands for a file that cannot be examined, so a file that
  // vanishes or appears also counts as changed.
  struct Stamp {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp;
  // In the order they are asked. Empty when the resolver configuration could not be loaded, which
  // Exchange reports as a lookup error.
  std::vector<base::net::SocketAddress> servers;
  std::vector<std::string> search;
  // A name with at least this many dots is tried as given before the search list, otherwise after
  // it.
  int ndots = 1;
  // Limit of one try at one server, with the TCP repeat included; the caller's context can shorten
  // it.
  Clock::duration timeout = 5s;
  // Rounds over the whole server list, not tries per lookup: 2 attempts with 3 servers make up to
  // 6 tries.
  int attempts = 2;
};

// The hosts file: addresses by lower-case name, names by IPv4 address text.
struct SystemResolver::Hosts {
  Config::Stamp stamp;
  // Each address is 4 or 16 bytes in network order, and appears once per name.
  std::unordered_map<std::string, std::vector<Bytes>> addrs;
  // Keyed by the text inet_ntop gives, so that different spellings of one address meet in one
  // entry. The names end in a dot.
  std::unordered_map<std::string, std::vector<std::string>> names;
};

namespace {

using Stamp = SystemResolver::Config::Stamp;

Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  // Whole nanoseconds tell apart two writes within one second: 1 s and 500 ns become
  // 1'000'000'500.
  return {true, st.st_dev, st.st_ino, st.st_size,
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
              st.st_mtim.tv_nsec};
}

// DNS names compare without regard to case, and one side may lack the final dot: "Host.Example."
// equals "host.example".
bool SameName(std::string_view a, std::string_view b) {
  return base::EqualFold(dns::DropDot(a), dns::DropDot(b));
}

base::Error NotFound(const std::string& name) {
  return MakeLookupError("lookup " + name + ": no such host", true);
}

std::string ServerText(const base::net::SocketAddress& s) {
  char ip[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (s.addr.ss_family == AF_INET) {
    auto* sa = reinterpret_cast<const sockaddr_in*>(&s.addr);
    ::inet_ntop(AF_INET, &sa->sin_addr, ip, sizeof ip);
    port = ntohs(sa->sin_port);
  } else {
    auto* sa = reinterpret_cast<const sockaddr_in6*>(&s.addr);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, ip, sizeof ip);
    port = ntohs(sa->sin6_port);
  }
  return fmt::format("{}:{}", ip, port);
}

// Query IDs from the system's random source, drawn a block at a time (one
// system call per 256 lookups, not one per lookup).
uint16_t NextQueryId() {
  // Per thread, so no lock is needed; the function never suspends, so two coroutines on one thread
  // cannot draw the same slot.
  thread_local std::array<uint16_t, 256> pool;
  thread_local size_t left = 0;
  if (left == 0) {
    base::RandomBytes(pool.data(), sizeof pool);
    left = pool.size();
  }
  // Slots are handed out from the end, 255 down to 0; at 0 left the next call refills the pool.
  return pool[--left];
}

// One UDP exchange with `server`: the first datagram that answers this
// query (same ID and question) before `deadline`.
awaitable<base::Result<Bytes>> ExchangeUdp(
    const base::net::SocketAddress& server, const Bytes& query, uint16_t id,
    const dns::Question& q, Clock::time_point deadline) {
  Datagram sock(co_await asio::this_coro::executor);
  asio::generic::datagram_protocol::endpoint ep(&server.addr, server.len);
  // A socket of its own per lookup: a source port of the system's random
  // choice that no earlier answer can be aimed at.
  error_code ec;
  base::Fd fd(::socket(server.addr.ss_family,
                       SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  // Connecting a UDP socket fixes its peer: the kernel then drops datagrams from other addresses,
  // and errors such as a refused port reach the socket.
  if (!fd.valid() ||
      ::connect(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0)
    ec = error_code(errno, boost::system::system_category());
  // The answer cannot come before the query: its read waits at once.
  if (!ec) ec = base::net::AssignFresh(sock, ep.protocol(), fd.get());
  if (!ec) (void)fd.Release();  // the socket owns it now
  // A datagram send does not wait for the peer.
  if (!ec) sock.send(asio::buffer(query), 0, ec);
  if (ec)
    co_return base::Fail(
        fmt::format("dial udp {}: {}", ServerText(server), ec.message()),
        &base::kIo);
  // Made once, before the loop, so that a stream of unrelated datagrams cannot extend the wait.
  base::net::IoDeadline limit(sock, deadline - Clock::now());
  // Our queries carry no EDNS record, so a server answers in at most 512
  // bytes over UDP (RFC 1035) and sets TC beyond that. A small buffer comes
  // from the allocator's fast path; MSG_TRUNC still tells a longer datagram,
  // which is asked again over TCP like a truncated one.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[kMaxUdpAnswer]);
  while (true) {
    auto [rec, n] = co_await sock.async_receive(
        asio::buffer(buf.get(), kMaxUdpAnswer), MSG_TRUNC, kAwait);
    // Checked before the read's own error, so that a read ended by the time limit is reported as a
    // timeout.
    if (limit.Expired())
      co_return base::Fail("i/o timeout", &base::kDeadlineExceeded);
    if (rec)
      co_return base::Fail(
          fmt::format("read udp {}: {}", ServerText(server), rec.message()),
          &base::kIo);
    const bool longer = n > kMaxUdpAnswer;
    // With MSG_TRUNC, n is the datagram's full length, not what was stored: for 700 bytes only 512
    // are in the buffer, and the span below must not reach past them.
    n = std::min(n, kMaxUdpAnswer);
    std::span<const uint8_t> got(buf.get(), n);
    auto h = dns::ParseHeader(got);
    auto gq = dns::ParseFirstQuestion(got);
    // Anything else is a stray or forged datagram: keep waiting.
    if (h && h->qr && h->id == id && gq && gq->type == q.type &&
        SameName(gq->name, q.name)) {
      Bytes answer(got.begin(), got.end());
      // Byte 2 exists, because the header was parsed from these same bytes. Setting the bit here
      // lets Exchange handle a clipped datagram and a server's own truncation by one test.
      if (longer) answer[2] |= 0x02;  // TC: the caller asks over TCP
      co_return answer;
    }
  }
}

// The same over TCP, for an answer that did not fit a datagram.
awaitable<base::Result<Bytes>> ExchangeTcp(
    const base::net::SocketAddress& server, const Bytes& query,
    Clock::time_point deadline) {
  Stream sock(co_await asio::this_coro::executor);
  // One limit covers the connect, the write and both reads, so a slow server cannot start a fresh
  // wait with each step.
  base::net::IoDeadline limit(sock, deadline - Clock::now());
  auto fail = [&](std::string_view what, error_code ec) {
    if (limit.Expired())
      return base::Fail("i/o timeout", &base::kDeadlineExceeded);
    return base::Fail(
        fmt::format("{} tcp {}: {}", what, ServerText(server), ec.message()),
        &base::kIo);
  };
  asio::generic::stream_protocol::endpoint ep(&server.addr, server.len);
  if (auto [ec] = co_await sock.async_connect(ep, kAwait); ec)
    co_return fail("dial", ec);
  // DNS over TCP puts a 2-byte big-endian length before each message: a query of 300 bytes gets
  // the prefix 1, 44.
  uint8_t prefix[2] = {static_cast<uint8_t>(query.size() >> 8),
                       static_cast<uint8_t>(query.size())};
  // Prefix and query go out as one gathered write, which spares a copy. Both must live until the
  // write ends, as the coroutine's frame ensures.
  std::array<asio::const_buffer, 2> bufs = {asio::buffer(prefix),
                                            asio::buffer(query)};
  if (auto [ec, n] = co_await asio::async_write(sock, bufs, kAwait); ec)
    co_return fail("write", ec);
  uint8_t len[2];
  if (auto [ec, n] = co_await asio::async_read(sock, asio::buffer(len), kAwait);
      ec)
    co_return fail("read", ec);
  // The reverse of the prefix above: 1, 44 gives 1 * 256 + 44 = 300. Two bytes bound the
  // allocation at 65535.
  Bytes answer(static_cast<size_t>(len[0] << 8 | len[1]));
  if (auto [ec, n] =
          co_await asio::async_read(sock, asio::buffer(answer), kAwait);
      ec)
    co_return fail("read", ec);
  co_return answer;
}

// The query for `q`, or nothing when its name cannot be encoded. Built
// outside the coroutine that sends it: the builder's table of names would
// take a kilobyte of its frame, and a frame that large bypasses the
// allocator's per-thread cache on every lookup.
std::optional<Bytes> BuildQuery(uint16_t id, const dns::Question& q) {
  // The rd flag asks the server to resolve the name fully instead of answering only from its own
  // zones.
  dns::Builder b(dns::Header{.id = id, .rd = true});
  if (!b.AddQuestion(q)) return std::nullopt;
  return b.Finish();
}

// Asks the configured servers in turn, each try bounded by the
// configuration's time limit and by `ctx`. NOERROR and NXDOMAIN answers are
// final; other failures move on to the next server.
awaitable<base::Result<dns::Message>> Exchange(
    const base::Context& ctx, std::shared_ptr<const SystemResolver::Config> cfg,
    std::string name, uint16_t type) {
  // One ID and one encoded query serve all the tries of this call; each UDP try still has its own
  // socket.
  uint16_t id = NextQueryId();
  dns::Question q{name, type, dns::kClassIN};
  auto query = BuildQuery(id, q);
  // A name that cannot be encoded cannot exist in DNS, so it counts as not found rather than as a
  // server failure.
  if (!query)
    co_return std::unexpected(NotFound(std::string(dns::DropDot(name))));
  if (cfg->servers.empty())
    co_return base::Fail(MakeLookupError(
        fmt::format("lookup {}: no DNS servers configured", dns::DropDot(name)),
        false));
  // The latest failure, used for the message when no try succeeds. It is set by then, since there
  // is at least one server and ReadConfig gives at least one attempt.
  base::Error last;
  for (int attempt = 0; attempt < cfg->attempts; ++attempt) {
    for (const auto& server : cfg->servers) {
      // Looked at before each try, so that an ended context stops the round instead of going on to
      // the remaining servers.
      if (auto err = ctx.Err())
        co_return base::Fail(MakeLookupError(
            fmt::format("lookup {}: i/o timeout", dns::DropDot(name)), false));
      auto deadline = Clock::now() + cfg->timeout;
      // The earlier of the two limits wins: with 5 s per try and 3 s left in the context, this try
      // gets 3 s.
      if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
      auto answer = co_await ExchangeUdp(server, *query, id, q, deadline);
      // The TCP repeat goes to the same server and shares the deadline of the UDP try, so it only
      // has the time left over. If it fails, the loop moves on and the truncated answer is
      // dropped.
      if (answer && (*answer)[2] & 0x02)  // TC: ask again over TCP
        answer = co_await ExchangeTcp(server, *query, deadline);
      if (!answer) {
        last = answer.error();
        continue;
      }
      auto msg = dns::Parse(*answer);
      if (!msg) {
        last = msg.error();
        continue;
      }
      if (msg->header.rcode == dns::kRcodeSuccess ||
          msg->header.rcode == dns::kRcodeNXDomain)
        co_return msg;
      last = base::Error("server misbehaving");
    }
  }
  // not_found is false here: the name may well exist, and the proxy answers SERVFAIL, not
  // NXDOMAIN.
  co_return base::Fail(MakeLookupError(
      fmt::format("lookup {}: {}", dns::DropDot(name), last.message()), false));
}

// The records of `type` for `name` in an answer, moved out of it: CNAMEs
// to it are followed (a CNAME query takes the CNAME itself).
std::vector<dns::Record> RecordsFor(dns::Message& msg, std::string name,
                                    uint16_t type) {
  std::vector<dns::Record> out;
  for (int hops = 0; hops < 16; ++hops) {
    std::string next;
    for (dns::Record& r : msg.answers) {
      if (!SameName(r.name, name)) continue;
      // Tested before the alias branch, so that a query for CNAME collects the record instead of
      // following it.
      if (r.type == type)
        out.push_back(std::move(r));
      else if (r.type == dns::kTypeCNAME && next.empty())
        next = r.target;
    }
    // Stops at the first name with records, so a later pass never meets records already moved
    // from.
    if (!out.empty() || next.empty()) break;
    name = next;
  }
  return out;
}

std::shared_ptr<SystemResolver::Config> ReadConfig(const std::string& server) {
  auto cfg = std::make_shared<SystemResolver::Config>();
  if (!server.empty()) {
    size_t colon = server.rfind(':');
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(
        static_cast<uint16_t>(std::atoi(server.substr(colon + 1).c_str())));
    ::inet_pton(AF_INET, server.substr(0, colon).c_str(), &sa.sin_addr);
    base::net::SocketAddress s;
    std::memcpy(&s.addr, &sa, sizeof sa);
    s.len = sizeof sa;
    cfg->servers.push_back(s);
    cfg->timeout = 2s;
    cfg->attempts = 1;
    // The stamp stays at its default, which is what CurrentConfig compares with when a nameserver
    // is set, so this configuration is built once and kept.
    return cfg;
  }
  // Taken before the file is read: a change in between leaves an old stamp here, and the next
  // check reads the file again. The other order could keep old content under a new stamp.
  cfg->stamp = StampOf(_PATH_RESCONF);
  struct __res_state st {};
  if (::res_ninit(&st) != 0) return cfg;
  for (int i = 0; i < st.nscount && i < MAXNS; ++i) {
    base::net::SocketAddress s;
    // The C library keeps IPv6 servers in this extension array and leaves the entry null for an
    // IPv4 server, which is then in nsaddr_list at the same index.
    if (st._u._ext.nsaddrs[i] != nullptr) {
      std::memcpy(&s.addr, st._u._ext.nsaddrs[i], sizeof(sockaddr_in6));
      s.len = sizeof(sockaddr_in6);
    } else {
      std::memcpy(&s.addr, &st.nsaddr_list[i], sizeof(sockaddr_in));
      s.len = sizeof(sockaddr_in);
    }
    cfg->servers.push_back(s);
  }
  for (int i = 0; i < MAXDNSRCH && st.dnsrch[i] != nullptr; ++i)
    cfg->search.emplace_back(st.dnsrch[i]);
  cfg->ndots = static_cast<int>(st.ndots);
  // In the resolver state, retrans is the time limit in seconds and retry the number of rounds.
  // The floor of 1 keeps a try from expiring at once and Exchange from skipping its loop.
  cfg->timeout = std::chrono::seconds(std::max(1, st.retrans));
  cfg->attempts = std::max(1, st.retry);
  ::res_nclose(&st);
  return cfg;
}

std::shared_ptr<SystemResolver::Hosts> ReadHosts(const std::string& path) {
  auto hosts = std::make_shared<SystemResolver::Hosts>();
  hosts->stamp = StampOf(path);
  // A file that cannot be read gives an empty table, so lookups go on to DNS.
  std::istringstream in(base::ReadFile(path).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (size_t hash = line.find('#'); hash != std::string::npos)
      line.resize(hash);
    std::vector<std::string_view> fields = base::Fields(line);
    // An address without a name has nothing to offer.
    if (fields.size() < 2) continue;
    // A copy, because inet_pton needs a terminated string and a field is only a view into the
    // line.
    std::string text(fields[0]);
    Bytes addr;
    in_addr v4;
    in6_addr v6;
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
      auto* b = reinterpret_cast<const uint8_t*>(&v4);
      addr.assign(b, b + 4);
    } else if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
      auto* b = reinterpret_cast<const uint8_t*>(&v6);
      // IPv4-mapped addresses count as IPv4.
      if (IN6_IS_ADDR_V4MAPPED(&v6))
        addr.assign(b + 12, b + 16);
      else
        addr.assign(b, b + 16);
    } else {
      continue;
    }
    char canon[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(addr.size() == 4 ? AF_INET : AF_INET6, addr.data(), canon,
                sizeof canon);
    // Field 0 is the address; every later field is a name of it, aliases included. A name on
    // several lines gathers all their addresses.
    for (size_t i = 1; i < fields.size(); ++i) {
      std::vector<Bytes>& list = hosts->addrs[base::ToLower(fields[i])];
      if (std::find(list.begin(), list.end(), addr) == list.end())
        list.push_back(addr);
      hosts->names[canon].push_back(std::string(dns::DropDot(fields[i])) + ".");
    }
  }
  return hosts;
}

}  // namespace

// The flag in the detail decides the proxy's answer: MapLookupError turns true into NXDOMAIN and
// false into SERVFAIL.
base::Error MakeLookupError(std::string message, bool not_found) {
  auto detail = std::make_shared<LookupError>();
  detail->not_found = not_found;
  return base::Error(std::move(message), nullptr, std::move(detail));
}

// The usual call takes only the shared lock and returns the snapshot. Once the recheck interval
// has passed, the file is examined without the lock, and the exclusive lock is held to compare
// and, if needed, read it. Several threads may get that far together; those that come later find
// an equal stamp and read nothing.
std::shared_ptr<const SystemResolver::Config> SystemResolver::CurrentConfig() {
  const auto now = Clock::now();
  {
    std::shared_lock lock(mu_);
    if (config_ && now < config_checked_ + options_.recheck) return config_;
  }
  Stamp stamp = options_.nameserver.empty() ? StampOf(_PATH_RESCONF) : Stamp{};
  std::unique_lock lock(mu_);
  config_checked_ = now;
  if (!config_ || config_->stamp != stamp)
    config_ = ReadConfig(options_.nameserver);
  return config_;
}

// Works as CurrentConfig does, for the hosts file and with its own check time, so the two are
// examined independently.
std::shared_ptr<const SystemResolver::Hosts> SystemResolver::CurrentHosts() {
  const auto now = Clock::now();
  {
    std::shared_lock lock(mu_);
    if (hosts_ && now < hosts_checked_ + options_.recheck) return hosts_;
  }
  Stamp stamp = StampOf(options_.hosts_file);
  std::unique_lock lock(mu_);
  hosts_checked_ = now;
  if (!hosts_ || hosts_->stamp != stamp)
    hosts_ = ReadHosts(options_.hosts_file);
  return hosts_;
}

Lookup<std::vector<dns::Record>> SystemResolver::Query(const base::Context& ctx,
                                                       std::string name,
                                                       uint16_t type,
                                                       bool search) {
  // Held by this coroutine for the whole lookup, so a reload meanwhile changes neither the servers
  // nor the search list under it.
  std::shared_ptr<const Config> cfg = CurrentConfig();
  // The names to try, as the system resolver orders them.
  std::vector<std::string> tries;
  std::string bare(dns::DropDot(name));
  if (!search || name.ends_with('.') || cfg->search.empty()) {
    tries.push_back(bare + ".");
  } else {
    // With ndots 1 and the search domain corp.example, "db" is tried as db.corp.example. and then
    // db., while "a.b" is tried as a.b. and then a.b.corp.example.
    int dots = static_cast<int>(std::count(bare.begin(), bare.end(), '.'));
    if (dots >= cfg->ndots) tries.push_back(bare + ".");
    for (const std::string& domain : cfg->search)
      tries.push_back(fmt::format("{}.{}.", bare, dns::DropDot(domain)));
    if (dots < cfg->ndots) tries.push_back(bare + ".");
  }
  // Remembers that some name existed without records of this type. The result is then empty and
  // successful, even if the other names were NXDOMAIN.
  bool no_data = false;
  for (const std::string& t : tries) {
    auto msg = co_await Exchange(ctx, cfg, t, type);
    // A failure ends the search: going on could return the records of a different name only
    // because a server was briefly out of reach.
    if (!msg) co_return std::unexpected(msg.error());
    if (msg->header.rcode == dns::kRcodeNXDomain) continue;
    std::vector<dns::Record> records = RecordsFor(*msg, t, type);
    if (!records.empty()) co_return records;
    no_data = true;
  }
  if (no_data) co_return std::vector<dns::Record>{};
  co_return std::unexpected(NotFound(bare));
}

Lookup<std::vector<std::vector<uint8_t>>> SystemResolver::LookupIP(
    const base::Context& ctx, const std::string& network,
    const std::string& host) {
  const bool v4 = network == "ip4";
  auto keep = [v4](const std::vector<Bytes>& all) {
    std::vector<Bytes> out;
    for (const Bytes& a : all)
      if ((a.size() == 4) == v4) out.push_back(a);
    return out;
  };
  // An address literal is its own answer.
  in_addr a4;
  in6_addr a6;
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&a4);
    co_return keep({Bytes(b, b + 4)});
  }
  if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    auto* b = reinterpret_cast<const uint8_t*>(&a6);
    co_return keep(
        {IN6_IS_ADDR_V4MAPPED(&a6) ? Bytes(b + 12, b + 16) : Bytes(b, b + 16)});
  }
  std::shared_ptr<const Hosts> hosts = CurrentHosts();
  // A name in the hosts file is settled there, even when it has no address of the asked family;
  // DNS is not asked for the other one.
  if (auto it = hosts->addrs.find(base::ToLower(dns::DropDot(host)));
      it != hosts->addrs.end())
    co_return keep(it->second);
  auto records = co_await Query(ctx, host, v4 ? dns::kTypeA : dns::kTypeAAAA,
                                /*search=*/true);
  if (!records) co_return std::unexpected(records.error());
  std::vector<Bytes> out;
  for (dns::Record& r : *records) {
    // The length is checked first because the test below reads 16 bytes. IPv4-mapped addresses are
    // left out, as they are IPv4 and do not belong in an IPv6 answer.
    if (r.data.size() != (v4 ? 4u : 16u)) continue;
    if (!v4 &&
        IN6_IS_ADDR_V4MAPPED(reinterpret_cast<const in6_addr*>(r.data.data())))
      continue;
    if (std::find(out.begin(), out.end(), r.data) == out.end())
      out.push_back(std::move(r.data));
  }
  co_return out;
}

Lookup<std::vector<std::string>> SystemResolver::LookupAddr(
    const base::Context& ctx, const std::string& addr) {
  // Reverse lookups take IPv4 text only.
  in_addr a;
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1)
    co_return base::Fail(MakeLookupError(
        fmt::format("lookup addr {}: unrecognized address", addr), false));
  std::shared_ptr<const Hosts> hosts = CurrentHosts();
  if (auto it = hosts->names.find(addr); it != hosts->names.end())
    co_return it->second;
  auto* b = reinterpret_cast<const uint8_t*>(&a);
  std::string arpa =
      fmt::format("{}.{}.{}.{}.in-addr.arpa.", b[3], b[2], b[1], b[0]);
  auto records = co_await Query(ctx, arpa, dns::kTypePTR);
  if (!records) co_return std::unexpected(records.error());
  std::vector<std::string> out;
  for (auto& r : *records) out.push_back(std::move(r.target));
  co_return out;
}

Lookup<std::string> SystemResolver::LookupCNAME(const base::Context& ctx,
                                                const std::string& host) {
  auto records = co_await Query(ctx, host, dns::kTypeCNAME);
  if (!records) co_return std::unexpected(records.error());
  // An empty string means that the name exists but has no alias; the proxy then sends an answer
  // without records.
  if (records->empty()) co_return std::string();
  co_return (*records)[0].target;
}

Lookup<std::vector<MX>> SystemResolver::LookupMX(const base::Context& ctx,
                                                 const std::string& name) {
  auto records = co_await Query(ctx, name, dns::kTypeMX);
  if (!records) co_return std::unexpected(records.error());
  std::vector<MX> out;
  for (const auto& r : *records) out.push_back({r.target, r.preference});
  co_return out;
}

Lookup<std::vector<std::string>> SystemResolver::LookupNS(
    const base::Context& ctx, const std::string& name) {
  auto records = co_await Query(ctx, name, dns::kTypeNS);
  if (!records) co_return std::unexpected(records.error());
  std::vector<std::string> out;
  for (auto& r : *records) out.push_back(std::move(r.target));
  co_return out;
}

Lookup<std::vector<std::string>> SystemResolver::LookupTXT(
    const base::Context& ctx, const std::string& name) {
  auto records = co_await Query(ctx, name, dns::kTypeTXT);
  if (!records) co_return std::unexpected(records.error());
  std::vector<std::string> out;
  // The strings of one record are one text.
  for (const auto& r : *records) {
    // A TXT string holds at most 255 bytes, so longer texts come in pieces, which are joined
    // without a separator.
    std::string joined;
    for (const auto& s : r.txt) joined += s;
    out.push_back(joined);
  }
  co_return out;
}

}  // namespace corbith::internal::dnsproxy
