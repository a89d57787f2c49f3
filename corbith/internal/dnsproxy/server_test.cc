/*
 * Tests the proxy at three depths: Resolve called directly with query bytes, a running Server
 * spoken to over framed TCP connections, and SystemResolver run against DNS doubles on loopback.
 * FakeResolver supplies fixed lookup results and records what was asked, so a test can check both
 * the built answer and whether a lookup took place. The server tests map the vsock port to a free
 * TCP port and pass messages through Framed and ReadFramed, or let dig do the framing. The limit
 * tests hold their client connections open, because an open connection is what keeps a place
 * taken.
 */
#include "corbith/internal/dnsproxy/server.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/dns/message.h"
#include "base/files.h"
#include "base/thread.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/dns/fake_dns.h"
#include "testing/process/process.h"

namespace corbith::internal::dnsproxy {
namespace {

using namespace std::chrono_literals;
namespace dns = base::dns;
using base::Clock;

// Answers from tables; names it does not know are not found.
class FakeResolver : public Resolver {
 public:
  // Keys carry no trailing dot although the queries do ("two.example." finds "two.example"), so a
  // key with a dot would not be found. IPv4 and IPv6 addresses share one list and are told apart
  // by their length.
  std::map<std::string, std::vector<Bytes>> ips;
  std::map<std::string, std::string> cnames;
  std::map<std::string, std::vector<MX>> mxs;
  std::map<std::string, std::vector<std::string>> ns, txt, addrs;
  std::set<std::string> failing;  // fail without the not-found flag
  std::vector<std::string> calls;

  Lookup<std::vector<std::string>> LookupAddr(
      const base::Context&, const std::string& addr) override {
    co_return Find(addrs, "addr", addr);
  }
  Lookup<std::string> LookupCNAME(const base::Context&,
                                  const std::string& host) override {
    co_return Find(cnames, "cname", host);
  }
  Lookup<std::vector<Bytes>> LookupIP(const base::Context&,
                                      const std::string& network,
                                      const std::string& host) override {
    // The network name doubles as the kind in `calls`, so an address lookup is recorded as "ip4
    // two.example".
    auto all = Find(ips, network, host);
    if (!all) co_return all;
    std::vector<Bytes> out;
    // "ip4" keeps the 4-byte addresses and any other network keeps the rest. A known name with no
    // address of the wanted family yields an empty list, not an error, which is how v4only.example
    // gets a successful AAAA answer with no records.
    for (const Bytes& ip : *all)
      if ((network == "ip4") == (ip.size() == 4)) out.push_back(ip);
    co_return out;
  }
  Lookup<std::vector<MX>> LookupMX(const base::Context&,
                                   const std::string& name) override {
    co_return Find(mxs, "mx", name);
  }
  Lookup<std::vector<std::string>> LookupNS(const base::Context&,
                                            const std::string& name) override {
    co_return Find(ns, "ns", name);
  }
  Lookup<std::vector<std::string>> LookupTXT(const base::Context&,
                                             const std::string& name) override {
    co_return Find(txt, "txt", name);
  }

 private:
  // Shared by the table lookups. The flag given to MakeLookupError decides what the proxy answers:
  // true (not found) becomes NXDOMAIN, false becomes SERVFAIL.
  template <typename T>
  base::Result<T> Find(const std::map<std::string, T>& table,
                       const std::string& kind, const std::string& name) {
    // Recorded before the outcome is known, so failed lookups appear too and an empty `calls`
    // proves that the resolver was never reached.
    calls.push_back(kind + " " + name);
    // Checked before the table, so a name in `failing` fails for every record type whether or not
    // a table holds it.
    if (failing.count(name))
      return base::Fail(
          MakeLookupError("lookup " + name + ": i/o timeout", false));
    auto it = table.find(name);
    if (it == table.end())
      return base::Fail(
          MakeLookupError("lookup " + name + ": no such host", true));
    return it->second;
  }
};

// A lookup run to its end on a loop of its own.
template <typename T>
base::Result<T> RunLookup(Lookup<T> lookup) {
  // The coroutine runs here, not where it was created, and its parameters are references.
  // Temporaries such as a literal turned into std::string live only to the end of the caller's
  // full expression, so create the lookup inside the RunLookup call itself.
  boost::asio::io_context io(1);
  auto done =
      boost::asio::co_spawn(io, std::move(lookup), boost::asio::use_future);
  // Returns once the coroutine has finished and the loop has no work left, so the future is ready
  // and get() does not block. An exception thrown in the lookup comes out of get().
  io.run();
  return done.get();
}

// Names are given with their trailing dot. The default ID is the one the first test expects to see
// echoed.
Bytes Q(const std::string& name, uint16_t type, uint16_t id = 0x4242) {
  return testing_support::dns::Query(id, name, type);
}

// An answer that does not parse is a non-fatal failure and yields an empty message, so callers
// must check the number of answers before indexing.
dns::Message Answer(FakeResolver& r, const Bytes& query) {
  Resolved res = Resolve(r, query);
  auto m = dns::Parse(res.answer);
  EXPECT_TRUE(m) << m.error().message();
  return m.value_or(dns::Message{});
}

// Each entry is there for one case of the tests below, and several are invalid as DNS data on
// purpose. Changing a length or a trailing dot changes the expected counts.
FakeResolver Tables() {
  FakeResolver r;
  // The address ::1, the only 16-byte entry, so an AAAA query for two.example gives one answer and
  // an A query gives two.
  Bytes v6(16, 0);
  v6[15] = 1;
  r.ips["two.example"] = {{10, 0, 0, 1}, {10, 0, 0, 2}, v6};
  r.ips["v4only.example"] = {{10, 0, 0, 3}};
  // The canonical name equals the name asked for, apart from the dot, so no CNAME record is due
  // and the answer is empty but successful.
  r.cnames["canon.example"] = "canon.example.";
  r.cnames["alias.example"] = "target.example";
  // The second name is longer than the 255 bytes a DNS name may take. It is left out and the valid
  // one is still answered, so the count is 1; the NS entry below works the same way.
  r.addrs["1.2.3.4"] = {"host.example", std::string(300, 'x')};
  r.mxs["mail.example"] = {{"mx1.example", 10}, {"mx2.example.", 20}};
  r.ns["zone.example"] = {"ns1.example", std::string(256, 'n')};
  // 20 strings of 250 bytes are 5000 bytes of text, past 4096 yet within what a 2-byte length can
  // carry, so all 20 must come back.
  r.txt["big.example"] = std::vector<std::string>(20, std::string(250, 't'));
  // One TXT character string holds at most 255 bytes. Unlike an overlong name this is not skipped:
  // the whole query gets SERVFAIL.
  r.txt["huge.example"] = {std::string(300, 't')};
  // More than a 2-byte length prefix can carry.
  r.txt["giant.example"] = std::vector<std::string>(300, std::string(250, 'g'));
  r.failing.insert("slow.example");
  return r;
}

// Checks header and records in detail for one name, then runs a table of types and outcomes, and
// last looks at the names inside the records.
TEST(DnsProxyResolveTest, AnswersByTypeFromTheHostResolver) {
  FakeResolver r = Tables();
  dns::Message a = Answer(r, Q("two.example.", dns::kTypeA));
  EXPECT_EQ(a.header.id, 0x4242);
  EXPECT_TRUE(a.header.qr);
  EXPECT_TRUE(a.header.ra);
  EXPECT_TRUE(a.header.rd);
  EXPECT_FALSE(a.header.aa);
  EXPECT_EQ(a.header.rcode, dns::kRcodeSuccess);
  ASSERT_EQ(a.questions.size(), 1u);
  EXPECT_EQ(a.questions[0].name, "two.example.");
  ASSERT_EQ(a.answers.size(), 2u);
  EXPECT_EQ(a.answers[0].name, "two.example.");
  EXPECT_EQ(a.answers[0].ttl, 60u);
  EXPECT_EQ(a.answers[0].data, (Bytes{10, 0, 0, 1}));
  EXPECT_EQ(a.answers[1].data, (Bytes{10, 0, 0, 2}));

  dns::Message six = Answer(r, Q("two.example.", dns::kTypeAAAA));
  ASSERT_EQ(six.answers.size(), 1u);
  EXPECT_EQ(six.answers[0].data.size(), 16u);

  // `answers` counts only the answer section; the loop requires the other two record sections to
  // be empty in every case.
  struct Case {
    std::string name;
    uint16_t type;
    uint8_t rcode;
    size_t answers;
  };
  // The two refused PTR names are a reverse name with three numbers instead of four and an IPv6
  // one. Type 255 and SOA are refused with NOTIMP although the name exists, and the root name gets
  // FORMERR.
  const Case cases[] = {
      {"v4only.example.", dns::kTypeAAAA, dns::kRcodeSuccess, 0},
      {"missing.example.", dns::kTypeA, dns::kRcodeNXDomain, 0},
      {"slow.example.", dns::kTypeMX, dns::kRcodeServFail, 0},
      {"canon.example.", dns::kTypeCNAME, dns::kRcodeSuccess, 0},
      {"alias.example.", dns::kTypeCNAME, dns::kRcodeSuccess, 1},
      {"4.3.2.1.in-addr.arpa.", dns::kTypePTR, dns::kRcodeSuccess, 1},
      {"3.2.1.in-addr.arpa.", dns::kTypePTR, dns::kRcodeFormErr, 0},
      {"1.0.0.0.ip6.arpa.", dns::kTypePTR, dns::kRcodeFormErr, 0},
      {"mail.example.", dns::kTypeMX, dns::kRcodeSuccess, 2},
      {"zone.example.", dns::kTypeNS, dns::kRcodeSuccess, 1},
      {"big.example.", dns::kTypeTXT, dns::kRcodeSuccess, 20},
      {"huge.example.", dns::kTypeTXT, dns::kRcodeServFail, 0},
      {"giant.example.", dns::kTypeTXT, dns::kRcodeServFail, 0},
      {"two.example.", 255, dns::kRcodeNotImp, 0},
      {"two.example.", dns::kTypeSOA, dns::kRcodeNotImp, 0},
      {".", dns::kTypeA, dns::kRcodeFormErr, 0},
  };
  for (const Case& c : cases) {
    dns::Message m = Answer(r, Q(c.name, c.type));
    EXPECT_EQ(m.header.rcode, c.rcode) << c.name << " " << c.type;
    EXPECT_EQ(m.answers.size(), c.answers) << c.name << " " << c.type;
    EXPECT_TRUE(m.authorities.empty() && m.additionals.empty()) << c.name;
    // Error answers must repeat the question as well, with the name spelled as it was asked,
    // including the dot.
    ASSERT_EQ(m.questions.size(), 1u) << c.name;
    EXPECT_EQ(m.questions[0].name, c.name);
    EXPECT_EQ(m.questions[0].type, c.type);
  }
  // Reverse names that are not IPv4 ones are refused without a lookup.
  for (const std::string& call : r.calls)
    EXPECT_EQ(call.find("arpa"), std::string::npos) << call;
  // The labels of 4.3.2.1.in-addr.arpa are reversed before the lookup. Without this check the loop
  // above would also pass if no reverse lookup had been made.
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "addr 1.2.3.4"),
            r.calls.end());

  dns::Message ptr = Answer(r, Q("4.3.2.1.in-addr.arpa.", dns::kTypePTR));
  // The table holds "host.example", so the dot was added while building the answer. The MX check
  // below covers the opposite case: "mx2.example." already ends in a dot and must not get a second
  // one.
  EXPECT_EQ(ptr.answers[0].target, "host.example.");
  dns::Message mx = Answer(r, Q("mail.example.", dns::kTypeMX));
  EXPECT_EQ(mx.answers[1].target, "mx2.example.");
  EXPECT_EQ(mx.answers[1].preference, 20);
  dns::Message cname = Answer(r, Q("alias.example.", dns::kTypeCNAME));
  EXPECT_EQ(cname.answers[0].target, "target.example.");
  // Calls Resolve itself because the check is on the size in bytes, which the parsed message no
  // longer shows.
  Resolved big = Resolve(r, Q("big.example.", dns::kTypeTXT));
  EXPECT_GT(big.answer.size(), 4096u);  // never truncated
  EXPECT_FALSE(
      Resolve(r, Q("missing.example.", dns::kTypeA)).err->message().empty());
}

// Whatever the bytes, Resolve must return at least a 12-byte header with FORMERR, and must do so
// before it asks the resolver.
TEST(DnsProxyResolveTest, UnreadableQueriesGetFormErr) {
  FakeResolver r = Tables();
  // No question: the bare header with the query's ID.
  Bytes no_question = {0xAB, 0xCD, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  // 0x80 is the response bit and 0x01 the rcode FORMERR. The query's third byte, 0x01, asks for
  // recursion, and the bare header does not copy that bit.
  EXPECT_EQ(Resolve(r, no_question).answer,
            (Bytes{0xAB, 0xCD, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  // A single byte is too short to hold an ID, so the answer's ID is 0.
  EXPECT_EQ(Resolve(r, Bytes{0x07}).answer,
            (Bytes{0, 0, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Truncated names and pointer loops: answered, never a crash.
  Bytes q = Q("two.example.", dns::kTypeA);
  // Tries every proper prefix, from the empty query to one byte short of the whole, so the cut
  // falls in the header, the name, the type and the class in turn.
  for (size_t n = 0; n < q.size(); ++n) {
    Resolved res = Resolve(r, std::span(q).first(n));
    ASSERT_GE(res.answer.size(), 12u) << n;
    // The rcode is the low four bits of the fourth header byte; the upper bits are flags and are
    // masked off.
    EXPECT_EQ(res.answer[3] & 0x0F, dns::kRcodeFormErr) << n;
  }
  // The header claims one question, and its name, at offset 12, is the compression pointer 0xC0
  // 0x0C, which points back to offset 12. A parser that followed it without a bound would never
  // end.
  Bytes loop = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  EXPECT_EQ(Resolve(r, loop).answer[3] & 0x0F, dns::kRcodeFormErr);
  EXPECT_TRUE(r.calls.empty());
}

// Puts the length in front as two bytes, high byte first: 300 bytes give 0x01 0x2C. The message
// must not exceed 65535 bytes, or the length would lose its upper bits.
Bytes Framed(const Bytes& msg) {
  Bytes out(2 + msg.size());
  out[0] = static_cast<uint8_t>(msg.size() >> 8);
  out[1] = static_cast<uint8_t>(msg.size());
  std::copy(msg.begin(), msg.end(), out.begin() + 2);
  return out;
}

// Gives nothing when the peer closes early, on a read error, or after 10 seconds without the
// bytes, so a caller cannot tell a closed connection from a silent one. Prefix and body each have
// their own deadline.
std::optional<Bytes> ReadFramed(const base::Fd& fd) {
  auto ctx = base::Context::Background();
  uint8_t len[2];
  if (!base::net::ReadFull(ctx, fd, len, Clock::now() + 10s))
    return std::nullopt;
  // The bytes are widened to int before the shift, so 0x01 0x2C gives 256 + 44 = 300.
  Bytes msg(static_cast<size_t>(len[0] << 8 | len[1]));
  if (!base::net::ReadFull(ctx, fd, msg, Clock::now() + 10s))
    return std::nullopt;
  return msg;
}

// Starts a fresh server on its own port for each test. It has no TearDown: destroying the fixture
// destroys the server.
class DnsProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = testing_support::FreePort();
    // The mapped port is the base plus the vsock port, so 1034 is taken off here: port 40000 gives
    // base 38966, and 38966 + 1034 is 40000 again. SetUp checks this through port().
    map_ = {.tcp = true, .tcp_base = static_cast<uint32_t>(port - 1034)};
    auto resolver = std::make_shared<FakeResolver>(Tables());
    server_ = std::make_unique<Server>(logger::New("DNSProxy"), "vm-guid", map_,
                                       resolver);
    ASSERT_TRUE(server_->Start());
    port_ = static_cast<uint16_t>(port);
    ASSERT_EQ(server_->port(), port_);
  }
  // A failed dial is recorded without ending the test and returns an empty Fd, so the caller's
  // next read or write is expected to fail too.
  base::Fd Dial() {
    auto fd = base::net::DialVsockPort(base::Context::Background(), map_, 2,
                                       kDnsVsockPort, 5s);
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : base::Fd();
  }
  // DNS over TCP puts the same 2-byte length before each message as the proxy does, so +tcp lets a
  // stock client talk to it directly. A single try keeps a retry from hiding a lost answer.
  std::string Dig(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "/usr/bin/dig", "+tcp",     "-p",     std::to_string(port_),
        "@127.0.0.1",   "+tries=1", "+time=5"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto dir = testing_support::MakeTempDir("dnsproxy-dig");
    testing_support::Process p(argv, dir, dir);
    // dig exits with 0 whenever it got a reply, NXDOMAIN included, so this checks the exchange and
    // not the rcode.
    EXPECT_EQ(p.Wait(20s), 0) << p.Stderr();
    std::string out = p.Stdout();
    std::filesystem::remove_all(dir);
    return out;
  }

  base::net::VsockMap map_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
};

TEST_F(DnsProxyServerTest, DigOverTheFramedStreamGetsBuiltAnswers) {
  // Uses the port that the fixture's server already holds, so Start must fail, and its message
  // must name the listening step.
  Server second(logger::New("DNSProxy"), "vm-guid", map_);
  auto taken = second.Start();
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().message().starts_with("listen hvsock for dns: "))
      << taken.error().message();

  EXPECT_EQ(Dig({"+short", "two.example", "A"}), "10.0.0.1\n10.0.0.2\n");
  EXPECT_EQ(Dig({"+short", "mail.example", "MX"}),
            "10 mx1.example.\n20 mx2.example.\n");
  EXPECT_EQ(Dig({"+short", "-x", "1.2.3.4"}), "host.example.\n");
  std::string nx = Dig({"missing.example", "A"});
  EXPECT_NE(nx.find("status: NXDOMAIN"), std::string::npos) << nx;
  // The flag list is matched up to the semicolon, so an added "aa" would fail: the proxy does not
  // claim to be authoritative.
  EXPECT_NE(nx.find("flags: qr rd ra;"), std::string::npos) << nx;
  EXPECT_NE(nx.find("AUTHORITY: 0"), std::string::npos) << nx;
}

TEST_F(DnsProxyServerTest, ServesQueriesInOrderAndEndsBadConnections) {
  base::Fd c = Dial();
  Bytes q1 = Q("two.example.", dns::kTypeA, 1);
  Bytes q2 = Q("mail.example.", dns::kTypeMX, 2);
  // Both queries go out in one write before any answer is read. The server must keep the second
  // while it answers the first, and the IDs 1 and 2 show that the order holds.
  Bytes both = Framed(q1);
  Bytes f2 = Framed(q2);
  both.insert(both.end(), f2.begin(), f2.end());
  ASSERT_TRUE(base::net::WriteAll(base::Context::Background(), c, both,
                                  Clock::now() + 5s));
  auto a1 = ReadFramed(c);
  auto a2 = ReadFramed(c);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(dns::ParseHeader(*a1)->id, 1);
  EXPECT_EQ(dns::ParseHeader(*a2)->id, 2);
  // Garbage gets a FORMERR answer on the same connection.
  ASSERT_TRUE(base::net::WriteAll(base::Context::Background(), c,
                                  Framed({0xFF, 0xFF, 0xC0}),
                                  Clock::now() + 5s));
  auto bad = ReadFramed(c);
  ASSERT_TRUE(bad);
  // Three bytes are no full header, but the first two still serve as the ID, so 0xFFFF comes back
  // in a bare FORMERR header.
  EXPECT_EQ(*bad, (Bytes{0xFF, 0xFF, 0x80, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A length of 0 or 4097 ends the connection without an answer.
  for (Bytes len : {Bytes{0, 0}, Bytes{0x10, 0x01}}) {
    // Each bad length needs a new connection because the server ends it; 0x10 0x01 is 4096 + 1. No
    // body is sent, so the length alone must cause the close.
    base::Fd d = Dial();
    ASSERT_TRUE(base::net::WriteAll(base::Context::Background(), d, len,
                                    Clock::now() + 5s));
    EXPECT_FALSE(ReadFramed(d));
  }

  // Stop closes open connections and the listener.
  server_->Stop();
  // `c` was still usable after the garbage query, so this end of stream comes from Stop.
  EXPECT_FALSE(ReadFramed(c));
  EXPECT_FALSE(base::net::DialVsockPort(base::Context::Background(), map_, 2,
                                        kDnsVsockPort, 1s));
  server_->Stop();  // finds nothing to close
}

// Answers every address lookup after a pause.
class SlowResolver : public FakeResolver {
 public:
  // Ignores the name, so "slow.example" succeeds here although the tables list it as failing.
  // Other lookup types behave as in FakeResolver.
  Lookup<std::vector<Bytes>> LookupIP(const base::Context&,
                                      const std::string& network,
                                      const std::string&) override {
    // The timer runs on the executor of the calling coroutine, so the pause suspends only this
    // lookup. A sleep here would block the server's loop and delay every other connection.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    100ms);
    co_await pause.async_wait(boost::asio::use_awaitable);
    if (network == "ip4") co_return std::vector<Bytes>{{10, 0, 0, 9}};
    co_return std::vector<Bytes>{};
  }
};

// More connections than the limit, each with a query the resolver is slow
// to answer: the proxy starts no thread for any of them, answers every
// connection within the limit and closes the ones beyond it.
TEST(DnsProxyServerLimitsTest, ManyConnectionsCostNoThreads) {
  int port = testing_support::FreePort();
  base::net::VsockMap map{.tcp = true,
                          .tcp_base = static_cast<uint32_t>(port - 1034)};
  Server server(logger::New("DNSProxy"), "vm-guid", map,
                std::make_shared<SlowResolver>());
  // A process limit that leaves the proxies room for more than one's limit.
  server.SetBudget(std::make_shared<descriptors::Budget>(
      descriptors::Budget::BoundsFor(1 << 20)));
  ASSERT_TRUE(server.Start());
  // A first dial starts the process's shared deadline timer thread, if it
  // is not running yet, before the count is taken.
  ASSERT_TRUE(base::net::DialVsockPort(base::Context::Background(), map, 2,
                                       kDnsVsockPort, 5s));
  // Taken after Start, so the server's loop thread is already part of the count.
  const int threads_before = testing_support::ThreadCount();

  // 512 + 88 = 600 connections, so 88 must be turned away.
  constexpr int kConns = Server::kMaxConnections + 88;
  std::vector<base::Fd> conns;
  int max_threads = 0;
  // All connections are opened and kept before any answer is read. An answered connection still
  // holds its place until it closes, so the later ones are over the limit even if the first
  // answers are already out.
  for (int i = 0; i < kConns; ++i) {
    auto c = base::net::DialVsockPort(base::Context::Background(), map, 2,
                                      kDnsVsockPort, 5s);
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(base::net::WriteAll(
        base::Context::Background(), *c,
        Framed(Q("slow.example.", dns::kTypeA, static_cast<uint16_t>(i))),
        Clock::now() + 5s));
    conns.push_back(std::move(*c));
    if (i % 50 == 0)
      max_threads = std::max(max_threads, testing_support::ThreadCount());
  }
  int answered = 0, closed = 0;
  for (int i = 0; i < kConns; ++i) {
    auto a = ReadFramed(conns[static_cast<size_t>(i)]);
    if (!a) {
      ++closed;
      continue;
    }
    ++answered;
    // The query's ID is the connection's index, at most 599, so an answer sent to the wrong
    // connection would show up here.
    EXPECT_EQ(dns::ParseHeader(*a)->id, i);
    if (i % 50 == 0)
      max_threads = std::max(max_threads, testing_support::ThreadCount());
  }
  EXPECT_EQ(answered, Server::kMaxConnections);
  EXPECT_EQ(closed, kConns - Server::kMaxConnections);
  // Nothing per connection: at most one process-wide helper thread (a
  // timer of the test's own dials) may have started meanwhile.
  EXPECT_LE(max_threads, threads_before + 1);
}

// With no thread to spare for its loop the proxy does not start, and says
// why in a way its caller can tell from other failures.
TEST(DnsProxyServerLimitsTest, WithoutAThreadItSaysWhy) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  // The callback's number names the step that failed: 10 the limit could not be set, 11 Start
  // succeeded, 12 the wrong kind or text of error, 13 the port still accepts connections. 0 means
  // that all held.
  int code = testing_support::cgroup::RunInGroup(
      group, [](testing_support::cgroup::PidsGroup& g) {
        int port = testing_support::FreePort();
        base::net::VsockMap map{.tcp = true,
                                .tcp_base = static_cast<uint32_t>(port - 1034)};
        Server server(logger::New("DNSProxy"), "vm-guid", map);
        // The limit is set to the number already in the group, so the next thread is refused. It
        // comes after the server is built, so that Start is the step that meets it.
        if (!g.SetMax(g.Current())) return 10;
        auto st = server.Start();
        if (st) return 11;
        if (!st.error().Is(base::kNoThread) ||
            !st.error().message().starts_with("DNS proxy: start thread: "))
          return 12;
        // Nothing listens.
        return base::net::DialVsockPort(base::Context::Background(), map, 2,
                                        kDnsVsockPort, 1s)
                   ? 13
                   : 0;
      });
  EXPECT_EQ(code, 0);
}

// The proxies of all VMs together hold no more connections than their share
// of the process's descriptor budget: one past it is closed at once, the
// refusals get one line in a while, and a place given back serves again.
TEST(DnsProxyServerLimitsTest, ConnectionsPastTheBudgetsShareAreRefused) {
  using descriptors::Budget;
  auto dir = testing_support::MakeTempDir("dnsproxy-budget");
  // Held in an optional so that it can be closed before the end of the test, when the file is
  // read.
  std::optional<logger::ScopedLogFile> log_file(std::in_place,
                                                (dir / "log").string());
  // Three connections for the proxies of all VMs together, far below one server's own limit of
  // 512, so only the budget can refuse here.
  auto budget = std::make_shared<Budget>(Budget::Bounds{
      .limit = 1024, .shares = {0, 0, 0, 3}, .files_per_connection = 0});
  // Longer than the test runs, so the later refusals, including those of the retries below, must
  // add no line.
  budget->SetLogEvery(1h);
  auto resolver = std::make_shared<FakeResolver>(Tables());
  std::vector<std::unique_ptr<Server>> servers;
  std::vector<base::net::VsockMap> maps;
  for (int i = 0; i < 2; ++i) {
    int port = testing_support::FreePort();
    maps.push_back(
        {.tcp = true, .tcp_base = static_cast<uint32_t>(port - 1034)});
    servers.push_back(std::make_unique<Server>(
        logger::New("DNSProxy"), "vm-guid", maps.back(), resolver));
    servers.back()->SetBudget(budget);
    ASSERT_TRUE(servers.back()->Start());
  }
  // A query answered on a new connection to server `i`, with that
  // connection; none when the connection was closed instead.
  auto ask = [&](int i) -> std::optional<base::Fd> {
    auto c = base::net::DialVsockPort(base::Context::Background(), maps[i], 2,
                                      kDnsVsockPort, 5s);
    // A connection the server closes at once may already fail in the write, or only in the read;
    // both count as refused.
    if (!c || !base::net::WriteAll(base::Context::Background(), *c,
                                   Framed(Q("two.example.", dns::kTypeA)),
                                   Clock::now() + 5s))
      return std::nullopt;
    if (!ReadFramed(*c)) return std::nullopt;
    // Returning the descriptor keeps the connection open and its place taken; dropping the result
    // gives the place back.
    return std::move(*c);
  };
  std::vector<base::Fd> held;
  // Two places go to the first server and one to the second, which fills the share of 3 although
  // neither server holds 3 itself.
  for (int i : {0, 0, 1}) {
    auto c = ask(i);
    ASSERT_TRUE(c) << i;
    held.push_back(std::move(*c));
  }
  for (int i : {1, 0, 1}) EXPECT_FALSE(ask(i)) << i;
  // Closes the connection to server 1. The place is then asked for on server 0, which shows that
  // it returns to the common share.
  held.pop_back();
  std::optional<base::Fd> again;
  // The server learns of the close on its own thread, some time later, so the test retries for
  // about a second instead of expecting a place at once.
  for (int i = 0; i < 100 && !(again = ask(0)); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(again);
  held.clear();
  // Client connections go first, then the servers, then the log file, so nothing is still writing
  // when the log is read.
  servers.clear();
  log_file.reset();
  std::string log = base::ReadFile(dir / "log").value_or("");
  std::filesystem::remove_all(dir);
  EXPECT_NE(log.find("[WARN ] [DNSProxy] DNS connection refused: 3 "
                     "connections held by all VMs (limit 3, 2 descriptors "
                     "each, from RLIMIT_NOFILE 1024)\n"),
            std::string::npos)
      << log;
  size_t lines = 0;
  // Moving one character past each match is enough to find the next one, as the phrase cannot
  // overlap itself.
  for (size_t at = 0;
       (at = log.find("connection refused", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
}

// The host's system resolver: the hosts file for addresses and reverse
// names, and a DNS server (here a double on loopback) for the rest.
TEST(SystemResolverTest, AnswersFromTheHostsFileAndTheDnsServer) {
  testing_support::dns::FakeDnsUdp server(
      [](const Bytes& q) -> std::optional<Bytes> {
        auto h = dns::ParseHeader(q);
        auto question = dns::ParseFirstQuestion(q);
        if (!h || !question) return std::nullopt;
        dns::Header out{.id = h->id, .qr = true, .rd = h->rd, .ra = true};
        // Names without a branch here, such as other.test, get a successful answer with no
        // records.
        if (question->name == "gone.test.") out.rcode = dns::kRcodeNXDomain;
        if (question->name == "broken.test.") out.rcode = dns::kRcodeServFail;
        dns::Builder b(out);
        (void)b.AddQuestion(*question);
        if (question->name == "mail.test.") {
          if (question->type == dns::kTypeMX)
            (void)b.AddMX("mail.test.", 300, 5, "mx.mail.test.");
          if (question->type == dns::kTypeTXT)
            (void)b.AddTXT("mail.test.", 300, {"v=one ", "two"});
          if (question->type == dns::kTypeNS)
            (void)b.AddNameRecord("mail.test.", dns::kTypeNS, 300, "ns.test.");
          if (question->type == dns::kTypeCNAME)
            (void)b.AddNameRecord("mail.test.", dns::kTypeCNAME, 300,
                                  "real.test.");
        }
        return b.Finish();
      });
  // Only the name server is replaced. The localhost checks therefore depend on the hosts file the
  // resolver uses by default.
  SystemResolver sys(SystemResolver::Options{.nameserver = server.address()});
  auto ctx = base::Context::Background();

  auto ip = RunLookup(sys.LookupIP(ctx, "ip4", "localhost"));
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(ip->at(0), (Bytes{127, 0, 0, 1}));
  auto names = RunLookup(sys.LookupAddr(ctx, "127.0.0.1"));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(names->at(0), "localhost.");

  auto mx = RunLookup(sys.LookupMX(ctx, "mail.test"));
  ASSERT_TRUE(mx) << mx.error().message();
  ASSERT_EQ(mx->size(), 1u);
  EXPECT_EQ(mx->at(0).host, "mx.mail.test.");
  EXPECT_EQ(mx->at(0).pref, 5);
  // The double sends one record made of two strings, "v=one " and "two"; they must come back
  // joined as one value, not as two.
  EXPECT_EQ(RunLookup(sys.LookupTXT(ctx, "mail.test"))
                .value_or(std::vector<std::string>{}),
            std::vector<std::string>{"v=one two"});
  EXPECT_EQ(RunLookup(sys.LookupNS(ctx, "mail.test"))
                .value_or(std::vector<std::string>{}),
            std::vector<std::string>{"ns.test."});
  EXPECT_EQ(RunLookup(sys.LookupCNAME(ctx, "mail.test")).value_or(""),
            "real.test.");
  // A name with no records of the type is no error.
  auto none = RunLookup(sys.LookupMX(ctx, "other.test"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // Through the proxy: NXDOMAIN for a missing name, SERVFAIL for a failing
  // server.
  Resolved gone = Resolve(sys, Q("gone.test.", dns::kTypeMX));
  EXPECT_EQ(gone.answer[3] & 0x0F, dns::kRcodeNXDomain);
  Resolved broken = Resolve(sys, Q("broken.test.", dns::kTypeTXT));
  EXPECT_EQ(broken.answer[3] & 0x0F, dns::kRcodeServFail);
}

// Our queries carry no EDNS record: an answer longer than 512 bytes over
// UDP, marked truncated or not, is asked again over TCP and taken whole
// from there.
TEST(SystemResolverTest, LongUdpAnswersAreAskedAgainOverTcp) {
  auto answer = [](const Bytes& q, bool tc) -> std::optional<Bytes> {
    auto h = dns::ParseHeader(q);
    auto question = dns::ParseFirstQuestion(q);
    if (!h || !question) return std::nullopt;
    dns::Builder b(dns::Header{.id = h->id, .qr = true, .tc = tc, .ra = true});
    (void)b.AddQuestion(*question);
    // Four strings of 200 bytes make over 800 bytes, past the 512 limit. They are filled with a,
    // b, c and d, so finding d last shows that the answer is whole.
    for (int i = 0; i < 4; ++i)
      (void)b.AddTXT(question->name, 60, {std::string(200, 'a' + i)});
    return b.Finish();
  };
  // The false round has no truncation mark, so the length alone must trigger the second query.
  for (bool tc : {false, true}) {
    // UDP and TCP on one port. A port of the ephemeral range may be held by
    // any TCP socket of the machine, so the pair is placed below it.
    std::optional<testing_support::dns::FakeDnsUdp> udp;
    std::optional<testing_support::dns::FakeDnsStream> tcp;
    for (int tries = 0; tries < 50 && !tcp; ++tries) {
      auto port = uint16_t(testing_support::PortBelowEphemeral(1));
      try {
        // A try may have got the UDP port and failed on TCP. That UDP server is released before
        // the next pair is tried.
        udp.reset();
        udp.emplace([&](const Bytes& q) { return answer(q, tc); }, port);
        tcp.emplace([&](const Bytes& q) { return answer(q, false); }, port);
      } catch (const std::runtime_error&) {
      }
    }
    ASSERT_TRUE(tcp) << "no port free for both UDP and TCP";
    // One address serves both protocols, which is why the two doubles had to share a port number.
    SystemResolver sys(SystemResolver::Options{.nameserver = udp->address()});
    auto txt = RunLookup(sys.LookupTXT(base::Context::Background(), "t.test"));
    ASSERT_TRUE(txt) << txt.error().message();
    EXPECT_EQ(txt->size(), 4u) << "tc " << tc;
    EXPECT_EQ(txt->back(), std::string(200, 'd'));
    EXPECT_EQ(tcp->queries(), 1) << "tc " << tc;
  }
}

// The hosts file is read once and again only when it changes; names it
// does not hold go to the DNS server, following CNAMEs to the address.
TEST(SystemResolverTest, HostsFileIsReadAgainWhenItChanges) {
  testing_support::dns::FakeDnsUdp server(
      [](const Bytes& q) -> std::optional<Bytes> {
        auto h = dns::ParseHeader(q);
        auto question = dns::ParseFirstQuestion(q);
        if (!h || !question) return std::nullopt;
        dns::Builder b(dns::Header{.id = h->id, .qr = true, .ra = true});
        (void)b.AddQuestion(*question);
        if (question->type == dns::kTypeA) {
          (void)b.AddNameRecord(question->name, dns::kTypeCNAME, 60,
                                "real.test.");
          (void)b.AddA("real.test.", 60, {10, 0, 0, 7});
          (void)b.AddA("other.test.", 60, {10, 0, 0, 8});  // not in the chain
        }
        return b.Finish();
      });
  auto dir = testing_support::MakeTempDir("dnsproxy-hosts");
  std::string hosts = (dir / "hosts").string();
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // resolver reads it.
  std::ofstream(hosts) << "# comment\n10.1.2.3 Cached.Test alias.test\n";
  SystemResolver sys(SystemResolver::Options{
      .nameserver = server.address(), .hosts_file = hosts, .recheck = {}});
  auto ctx = base::Context::Background();
  auto ip = [&](const std::string& name) {
    return RunLookup(sys.LookupIP(ctx, "ip4", name))
        .value_or(std::vector<Bytes>{});
  };
  // The file spells the name "Cached.Test", so matching ignores case. The reverse lookup below
  // keeps the file's spelling, returns both names of the line and adds the dots.
  EXPECT_EQ(ip("cached.test"), (std::vector<Bytes>{{10, 1, 2, 3}}));
  EXPECT_EQ(RunLookup(sys.LookupAddr(ctx, "10.1.2.3"))
                .value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"Cached.Test.", "alias.test."}));
  EXPECT_EQ(server.queries(), 0);

  // Replaces the whole file, so alias.test is gone from it and must now be asked of the server,
  // while cached.test must give its new address.
  std::ofstream(hosts) << "10.9.9.9 cached.test\n";
  EXPECT_EQ(ip("cached.test"), (std::vector<Bytes>{{10, 9, 9, 9}}));
  EXPECT_EQ(ip("alias.test"), (std::vector<Bytes>{{10, 0, 0, 7}}));
  // A single query for alias.test: the CNAME was followed inside the answer, without asking for
  // real.test.
  EXPECT_EQ(server.queries(), 1);
  // An address given as the name is returned as itself, though the hosts file does not hold it.
  EXPECT_EQ(ip("10.4.4.4"), (std::vector<Bytes>{{10, 4, 4, 4}}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corbith::internal::dnsproxy
