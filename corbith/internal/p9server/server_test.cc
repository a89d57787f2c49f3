#include "corbith/internal/p9server/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/thread.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/p9server/fixture_test.h"
#include "corbith/internal/p9server/wire.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"
#include "testing/process/two_way.h"

namespace corbith::internal::p9server {
namespace {

using Frame = testing_support::NinePClient::Frame;

std::string RawMsg(uint32_t size, uint8_t type, uint16_t tag,
                   std::string_view body) {
  std::string m;
  Client::PutU32(m, size);
  Client::PutU8(m, type);
  Client::PutU16(m, tag);
  m.append(body);
  return m;
}

TEST_F(NinePServerTest, VersionNegotiation) {
  struct Case {
    uint32_t msize;
    std::string version;
    uint32_t want_msize;
    std::string want_version;
  } cases[] = {
      {104857600, "9P2000.L", 4194304, "9P2000.L"},
      {8192, "9P2000.L", 8192, "9P2000.L"},
      {8192, "9P2000", 8192, "unknown"},
      {8192, "9P2000.u", 8192, "unknown"},
      {0, "9P2000.L", 0, "unknown"},
  };
  for (const auto& k : cases) {
    auto c = Client::Dial(port_);
    ASSERT_TRUE(c);
    auto v = (*c)->Version(k.msize, k.version);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->first, k.want_msize);
    EXPECT_EQ(v->second, k.want_version);
  }
  // The attach fid for authentication must be NOFID.
  auto c = Client::Dial(port_);
  ASSERT_TRUE((*c)->Version(8192));
  EXPECT_EQ(ErrnoOf((*c)->Attach(1, "", 5)), EINVAL);
  // A new version ends every fid of the session.
  ASSERT_TRUE((*c)->Attach(1, ""));
  ASSERT_TRUE((*c)->Version(8192));
  EXPECT_EQ(ErrnoOf((*c)->Walk(1, 2, {})), EBADF);
}

TEST_F(NinePServerTest, BadRequestsGetErrorsAndTheSessionGoesOn) {
  auto& c = *client_;
  // Before a version nothing else is served.
  auto fresh = Client::Dial(port_);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(ErrnoOf((*fresh)->Attach(0, "")), EPROTO);

  EXPECT_EQ(ErrnoOf(c.Call(200, "")), ENOSYS);          // unknown type
  EXPECT_EQ(ErrnoOf(c.Call(111, "")), ENOSYS);          // a reply type
  EXPECT_EQ(ErrnoOf(c.Call(110, "\x01\x00")), EINVAL);  // body cut short
  EXPECT_EQ(ErrnoOf(c.Walk(0, 1, std::vector<std::string>(17, "c"))), EINVAL);
  EXPECT_EQ(ErrnoOf(c.Walk(9, 1, {})), EBADF);  // unknown fid
  ASSERT_TRUE(c.Walk(0, 1, {"c"}));
  EXPECT_EQ(ErrnoOf(c.Walk(0, 1, {"d"})), EBADF);  // fid in use
  EXPECT_EQ(ErrnoOf(c.Attach(1, "")), EBADF);
  ASSERT_TRUE(c.Lopen(1, O_RDONLY));
  EXPECT_EQ(ErrnoOf(c.Lopen(1, O_RDONLY)), EINVAL);  // opened twice
  ASSERT_TRUE(c.Clunk(1));
  EXPECT_EQ(ErrnoOf(c.Clunk(1)), EBADF);
  // A Twrite whose count promises more than it carries.
  std::string body;
  Client::PutU32(body, 0);
  Client::PutU64(body, 0);
  Client::PutU32(body, 100);
  body += "abc";
  EXPECT_EQ(ErrnoOf(c.Call(118, body)), EINVAL);
  // A partial walk answers the qids it found and makes no fid.
  auto partial = c.Walk(0, 2, {"c", "missing", "x"});
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->size(), 1u);
  EXPECT_EQ(ErrnoOf(c.Clunk(2)), EBADF);
  // Tflush is answered; the session still works.
  EXPECT_TRUE(c.Call(108, std::string("\x05\x00", 2)));
  EXPECT_TRUE(c.Walk(0, 2, {"c"}));
}

TEST_F(NinePServerTest, BrokenFramesEndOnlyTheirConnection) {
  const std::string frames[] = {
      RawMsg(3, 0, 0, ""),             // shorter than a header
      RawMsg(65537, 100, 0, ""),       // more than msize
      RawMsg(0xffffffff, 110, 1, ""),  // absurd size
  };
  for (const std::string& raw : frames) {
    auto c = Connect();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(c->SendRaw(raw));
    auto reply = c->ReadFrame();
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().Is(base::kEof));
  }
  // The server and the other connections carry on.
  EXPECT_TRUE(client_->Walk(0, 1, {"c"}));
  EXPECT_NE(Connect(), nullptr);
}

TEST_F(NinePServerTest, StopClosesEveryConnectionOnce) {
  auto second = Connect();
  ASSERT_NE(second, nullptr);
  (void)testing_support::Eventually(
      [&] { return server_->ConnectionCount() >= 2; });
  EXPECT_EQ(server_->ConnectionCount(), 2u);
  server_->Stop();
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  EXPECT_FALSE(client_->ReadFrame());
  EXPECT_FALSE(second->ReadFrame());
  EXPECT_FALSE(Client::Dial(port_) && (*Client::Dial(port_))->Version(8192));
  server_->Stop();  // nothing left to close
}

TEST(NinePServerStart, ListensOnTheMappedVsockPort) {
  auto free_port = base::net::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(free_port);
  uint32_t port = (*free_port)->port();
  (*free_port)->Close();
  free_port->reset();
  ASSERT_GT(port, kNinePPort);
  ::setenv("KESTOV_VSOCK_TCP_BASE", std::to_string(port - kNinePPort).c_str(),
           1);
  auto server = New(logger::Logger("9PServer"), NewShareRegistry(), "guid");
  ASSERT_TRUE(server->Start());
  ::unsetenv("KESTOV_VSOCK_TCP_BASE");
  EXPECT_EQ(server->Address(), "127.0.0.1:" + std::to_string(port));
  auto c = testing_support::NinePClient::Dial(static_cast<uint16_t>(port));
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Version(8192));
  auto root = (*c)->Attach(0, "");
  ASSERT_TRUE(root);
  ASSERT_TRUE((*c)->Lopen(0, O_RDONLY));
  EXPECT_THAT((*c)->Readdir(0, 0, 4096),
              ::testing::Optional(::testing::IsEmpty()));
  server->Stop();
}

// With threads for only part of its request pool the server does not start:
// it says why, and leaves no thread behind.
TEST(NinePServerStart, WithoutThreadsForItsPoolItSaysWhyAndLeavesNone) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  int code = testing_support::cgroup::RunInGroup(
      group, [](testing_support::cgroup::PidsGroup& g) {
        // Room for two threads: fewer than the pool's.
        if (!g.SetMax(g.Current() + 2)) return 10;
        auto server = New(logger::Logger("9PServer"), NewShareRegistry(), "g");
        auto listener = base::net::Listener::Tcp("127.0.0.1", 0);
        if (!listener) return 11;
        auto st = server->StartOn(std::move(*listener));
        if (st) return 12;
        if (!st.error().message().starts_with("9P server: start thread: ") ||
            !st.error().Is(base::kNoThread))
          return 13;
        // A joined thread leaves the group a moment after the join.
        for (int i = 0; i < 500 && g.Current() != 1; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return g.Current() == 1 ? 0 : 14;
      });
  EXPECT_EQ(code, 0);
}

// Resident memory of this process, in bytes.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) << 10;
  }
  return 0;
}

// A frame's announced size costs nothing until its bytes come: sixty peers
// that each announce the largest frame and send only its header.
TEST_F(NinePServerTest, AnnouncedFramesCostOnlyWhatArrives) {
  const size_t before = ResidentBytes();
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 60; ++i) {
    auto c = Client::Dial(port_);
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->SendRaw(RawMsg(4194304, 118, 1, "")));
    peers.push_back(std::move(*c));
  }
  (void)testing_support::Eventually(
      [&] { return server_->ConnectionCount() >= 61; });
  ASSERT_EQ(server_->ConnectionCount(), 61u);
  // Each connection's thread is now waiting for the rest of its frame.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(ResidentBytes(), before + (48u << 20));
}

// Connections cost the server no thread each: forty served at once, each
// answered in turn, leave the process's thread count where it was.
TEST_F(NinePServerTest, ConnectionsAtOnceStartNoThreads) {
  const int before = testing_support::ThreadCount();
  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < 40; ++i) {
    peers.push_back(Connect());
    ASSERT_NE(peers.back(), nullptr);
  }
  for (auto& p : peers) EXPECT_TRUE(p->Walk(0, 1, {"c"}));
  EXPECT_EQ(server_->ConnectionCount(), 41u);
  EXPECT_EQ(testing_support::ThreadCount(), before);
}

// Connections beyond the limit are closed at once; the ones within it, and
// a newcomer after one closed, are served.
TEST_F(NinePServerTest, ConnectionsBeyondTheLimitAreRefused) {
  server_->SetMaxConnections(3);
  auto second = Connect();
  auto third = Connect();
  ASSERT_NE(third, nullptr);
  for (int i = 0; i < 3; ++i) {
    auto refused = Client::Dial(port_);
    ASSERT_TRUE(refused);
    EXPECT_FALSE((*refused)->Version(8192));
  }
  EXPECT_EQ(server_->ConnectionCount(), 3u);
  EXPECT_TRUE(third->Walk(0, 1, {"c"}));
  third.reset();
  (void)testing_support::Eventually(
      [&] { return server_->ConnectionCount() <= 2; });
  EXPECT_NE(Connect(), nullptr);
}

// Counts the places `needle` occurs in `text`.
size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + 1))
    ++n;
  return n;
}

// A connection holds at most its limit of fids: every request that would
// make one more is answered EMFILE, one log line tells of each run of
// refusals, and requests that reuse a fid still work.
TEST_F(NinePServerTest, FidsBeyondTheLimitAreRefused) {
  logger::ScopedLogFile log_file(P("vm-manager.log"));
  Put("c/f", "data");
  server_->SetMaxFids(3);
  auto c = Connect();  // fid 0
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Walk(0, 1, {"c"}));
  ASSERT_TRUE(c->Walk(1, 2, {"f"}));
  EXPECT_EQ(ErrnoOf(c->Walk(0, 3, {"c"})), EMFILE);
  EXPECT_EQ(ErrnoOf(c->Walk(1, 3, {})), EMFILE);
  EXPECT_EQ(ErrnoOf(c->Attach(3, "")), EMFILE);
  EXPECT_EQ(ErrnoOf(c->Xattrwalk(2, 3, "")), EMFILE);
  // A walk onto its own fid and a create through one make none.
  EXPECT_TRUE(c->Walk(2, 2, {}));
  ASSERT_TRUE(c->Walk(1, 1, {}));
  EXPECT_TRUE(c->Lcreate(1, "g", O_RDWR, 0644));
  ASSERT_TRUE(c->Lopen(2, O_RDONLY));
  EXPECT_EQ(c->Read(2, 0, 10).value_or(""), "data");
  // Others' connections have their own tables.
  EXPECT_TRUE(client_->Walk(0, 1, {"c"}));
  EXPECT_TRUE(client_->Walk(0, 2, {"c"}));
  EXPECT_TRUE(client_->Walk(0, 3, {"c"}));
  ASSERT_TRUE(c->Clunk(1));
  EXPECT_TRUE(c->Walk(0, 1, {"c"}));
  EXPECT_EQ(ErrnoOf(c->Walk(0, 3, {"c"})), EMFILE);
  std::string log = base::ReadFile(P("vm-manager.log")).value_or("");
  EXPECT_EQ(Occurrences(log, "[WARN ] [9PServer] 9p-conn-"), 2u) << log;
  EXPECT_EQ(Occurrences(log,
                        ": fid refused: 3 fids held (limit 3, "
                        "CORBITH_9P_MAX_FIDS)"),
            2u)
      << log;
}

// The highest descriptor number this process has open.
int HighestFd() {
  int high = -1;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return 1024;
  while (dirent* e = ::readdir(d)) high = std::max(high, std::atoi(e->d_name));
  ::closedir(d);
  return high;
}

// Opened fids hold host descriptors. When the process has none left, the
// guest learns the real cause, EMFILE, from an open and from a walk alike
// (a walk checks where a name leads through descriptors of its own), and
// it gets on once one is given back.
TEST_F(NinePServerTest, RunningOutOfDescriptorsIsReportedAsSuch) {
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  for (int i = 0; i < 64; ++i) Put("c/f" + std::to_string(i), "x");
  auto& c = *client_;
  ASSERT_TRUE(c.Walk(0, 1, {"c"}));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> held;
  struct Restore {
    rlimit lim;
    std::vector<int>& held;
    ~Restore() {
      for (int fd : held) ::close(fd);
      ::setrlimit(RLIMIT_NOFILE, &lim);
    }
  } restore{saved, held};
  // Under a low limit, take every free descriptor, then give back a few. The
  // limit leaves the 9P budget, which is cut from it, room for more files
  // than are free, however few descriptors the process started with.
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(std::max(HighestFd() + 1 + 32, 256));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
    held.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int i = 0; i < 6; ++i) {
    ::close(held.back());
    held.pop_back();
  }

  uint32_t opened = 0;
  uint32_t failed = 0;
  for (uint32_t i = 0; i < 64 && failed == 0; ++i) {
    auto walk = c.Walk(1, 100 + i, {"f" + std::to_string(i)});
    if (!walk) {
      failed = ErrnoOf(walk);
    } else if (auto open = c.Lopen(100 + i, O_RDONLY); !open) {
      failed = ErrnoOf(open);
    } else {
      ++opened;
    }
  }
  ASSERT_GT(opened, 0u);
  EXPECT_EQ(failed, uint32_t(EMFILE));
  EXPECT_EQ(ErrnoOf(c.Walk(1, 98, {"f63"})), EMFILE);
  EXPECT_EQ(ErrnoOf(c.Walk(0, 99, {"c"})), EMFILE);
  EXPECT_EQ(ErrnoOf(c.Lcreate(1, "new", O_RDWR, 0644)), EMFILE);
  // Closed fids give their descriptors back.
  for (uint32_t i = 0; i < opened; ++i) ASSERT_TRUE(c.Clunk(100 + i));
  EXPECT_TRUE(c.Walk(1, 98, {"f63"}));
  EXPECT_TRUE(c.Lopen(98, O_RDONLY));
}

// What the 9P servers keep open is bounded from the process's own limit, for
// all its VMs together: connections' sockets and open files each have their
// share, one connection half of the files', and whatever mix a guest holds,
// the rest of the process still has descriptors. Refusals are logged at most
// once in a while, with a count of those that were not.
TEST_F(NinePServerTest, OpenFilesKeepToTheirShareOfTheDescriptorLimit) {
  using descriptors::Budget;
  logger::ScopedLogFile log_file(P("vm-manager.log"));
  auto budget = Budget::ForProcess();
  struct RestoreLog {
    Budget& b;
    ~RestoreLog() { b.SetLogEvery(std::chrono::seconds(10)); }
  } restore_log{*budget};
  constexpr int kFiles = 140;
  for (int i = 0; i < kFiles; ++i) Put("c/f" + std::to_string(i), "x");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(testing_support::RaiseDescriptorLimit(2048), 2048u);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  rlimit lim = saved;
  lim.rlim_cur = 2048;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto server = New(logger::Logger("9PServer"), registry_, "vm-guid");
  server->SetMaxConnections(1000);
  auto listener = base::net::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint16_t port = static_cast<uint16_t>((*listener)->port());
  ASSERT_TRUE(server->StartOn(std::move(*listener)));
  // The guest's side of each connection lives above the limits set below.
  auto connect = [&](bool above = true) -> std::unique_ptr<Client> {
    auto c = Client::Dial(port);
    if (!c || (above && !(*c)->MoveFdAbove(1024)) || !(*c)->Version(65536) ||
        !(*c)->Attach(0, "") || !(*c)->Walk(0, 1, {"c"}))
      return nullptr;
    return std::move(*c);
  };
  auto a = connect();
  auto b = connect();
  ASSERT_TRUE(a && b);
  // Connections until one is refused: the process's share is full, with
  // the other VM's connection among them. At 2048: 512 kept for the rest of
  // the process, 128 for 9P connections.
  std::vector<std::unique_ptr<Client>> more;
  auto connectAll = [&](bool above) {
    while (auto c = connect(above)) more.push_back(std::move(c));
  };
  budget->SetLogEvery(std::chrono::seconds(0));
  connectAll(true);
  budget->SetLogEvery(std::chrono::hours(1));
  EXPECT_EQ(budget->held(Budget::kNinePConnections), 128u);
  EXPECT_EQ(server->ConnectionCount(), 2 + more.size());
  more.clear();
  ASSERT_TRUE(testing_support::Eventually(
      [&] { return server->ConnectionCount() == 2; }));

  // 256: 64 kept for the rest of the process, 16 for 9P connections, 64
  // for open files and 32 of them for one connection.
  rlimit low = saved;
  low.rlim_cur = 256;
  // The process's own: what it holds besides the guest's sockets.
  size_t below = 0;
  for (int fd : testing_support::OpenDescriptors()) {
    if (fd >= 1024) continue;
    ASSERT_LT(fd, 256);
    ++below;
  }
  ASSERT_LE(below, 100u);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  connectAll(false);
  EXPECT_EQ(budget->held(Budget::kNinePConnections), 16u);
  // Opens files until refused; how many, and the refusal's errno.
  uint32_t next_fid = 100;
  auto open = [&](Client& c, int file) {
    uint32_t fid = next_fid++;
    uint32_t err = ErrnoOf(c.Walk(1, fid, {"f" + std::to_string(file)}));
    return err != 0 ? err : ErrnoOf(c.Lopen(fid, O_RDONLY));
  };
  auto openAll = [&](Client& c, int from) {
    uint32_t opened = 0, err = 0;
    while (from + int(opened) < kFiles && (err = open(c, from + opened)) == 0)
      ++opened;
    return std::pair(opened, err);
  };
  budget->SetLogEvery(std::chrono::seconds(0));
  EXPECT_EQ(openAll(*a, 0), std::pair(32u, uint32_t(EMFILE)));
  budget->SetLogEvery(std::chrono::hours(1));
  EXPECT_EQ(openAll(*b, 70), std::pair(32u, uint32_t(EMFILE)));
  // The other VM's server has no more.
  ASSERT_TRUE(client_->Walk(0, 1, {"c"}));
  EXPECT_EQ(open(*client_, 0), uint32_t(EMFILE));
  std::vector<base::Fd> others;  // what the other services may still open
  for (int i = 0; i < 16; ++i) {
    others.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(others.back().valid()) << i;
  }
  others.clear();
  // A guest that gives back one file and asks for two, round after round.
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(a->Clunk(100 + round));
    EXPECT_EQ(open(*a, round), 0u) << round;
    EXPECT_EQ(open(*a, round + 1), uint32_t(EMFILE)) << round;
  }
  budget->SetLogEvery(std::chrono::seconds(0));
  EXPECT_EQ(open(*a, 0), uint32_t(EMFILE));
  // Connections given back serve new ones again.
  budget->SetLogEvery(std::chrono::hours(1));
  more.clear();
  std::unique_ptr<Client> late;
  for (int i = 0; i < 100 && !late; ++i) {
    if (!(late = connect(false)))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(late, nullptr);

  std::string log = base::ReadFile(P("vm-manager.log")).value_or("");
  EXPECT_EQ(Occurrences(log, "9P connection refused: "), 1u) << log;
  EXPECT_NE(log.find("9P connection refused: 128 connections' descriptors "
                     "held by all (limit 128, from RLIMIT_NOFILE"),
            std::string::npos)
      << log;
  EXPECT_EQ(Occurrences(log, ": open refused: "), 2u) << log;
  EXPECT_NE(log.find("9p-conn-1: open refused: 32 descriptors held by this "
                     "connection, 32 by all (limits 32 and 64, from "
                     "RLIMIT_NOFILE 256)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("9p-conn-1: open refused: 32 descriptors held by this "
                     "connection, 64 by all (limits 32 and 64, from "
                     "RLIMIT_NOFILE 256); 22 more refused since the last such "
                     "line"),
            std::string::npos)
      << log;
  a.reset();
  b.reset();
  late.reset();
  server->Stop();
}

// With a limit high enough for them, each VM's server serves as many
// connections as its setting allows, however many the process serves.
TEST_F(NinePServerTest, EachServerTakesItsSettingWithinTheProcessShare) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_GE(testing_support::RaiseDescriptorLimit(4096), 4096u);
  struct Restore {
    rlimit lim;
    ~Restore() { ::setrlimit(RLIMIT_NOFILE, &lim); }
  } restore{saved};
  rlimit lim = saved;
  lim.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ::setenv("CORBITH_9P_MAX_CONNECTIONS", "200", 1);
  auto server = New(logger::Logger("9PServer"), registry_, "vm-guid");
  ::unsetenv("CORBITH_9P_MAX_CONNECTIONS");
  auto listener = base::net::Listener::Tcp("127.0.0.1", 0);
  ASSERT_TRUE(listener);
  uint16_t port = static_cast<uint16_t>((*listener)->port());
  ASSERT_TRUE(server->StartOn(std::move(*listener)));
  std::vector<std::unique_ptr<Client>> conns;
  for (int i = 0; i < 200; ++i) {
    auto c = Client::Dial(port);
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE((*c)->Version(8192)) << i;
    conns.push_back(std::move(*c));
  }
  // The 201st is past the setting, and the other VM's server still serves.
  auto refused = Client::Dial(port);
  ASSERT_TRUE(refused);
  EXPECT_FALSE((*refused)->Version(8192));
  EXPECT_NE(Connect(), nullptr);
  conns.clear();
  server->Stop();
}

// A client that agreed the largest msize, with the root attached as fid 0.
std::unique_ptr<Client> ConnectLarge(uint16_t port) {
  auto c = Client::Dial(port);
  if (!c || !(*c)->Version(kMaxMsize) || !(*c)->Attach(0, "")) return nullptr;
  return std::move(*c);
}

// A read is answered whole whether the file's bytes are in memory, on the
// disk only, or partly in memory: only the end of the file cuts it short.
TEST_F(NinePServerTest, ReadsAreWholeWhereverTheBytesAre) {
  const std::string data = testing_support::Noise(5 << 20);
  Put("c/big", data);
  const int fd = ::open(P("c/big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fsync(fd), 0);
  auto evict = [&] { ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED); };
  auto c = ConnectLarge(port_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Walk(0, 1, {"c", "big"}));
  ASSERT_TRUE(c->Lopen(1, O_RDONLY));
  const uint64_t size = data.size();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    uint64_t offset;
    uint32_t count;
    size_t want;  // bytes answered
  } cases[] = {
      {"in memory", [] {}, 0, 1 << 20, 1 << 20},
      {"on disk", evict, 1 << 20, 1 << 20, 1 << 20},
      {"partly in memory",
       [&] {
         evict();
         char b[4096];
         (void)::pread(fd, b, sizeof b, 0);
       },
       0, 2 << 20, 2 << 20},
      {"across the end", [] {}, size - 1000, 1 << 20, 1000},
      {"across the end, on disk", evict, size - 5000, 1 << 20, 5000},
      {"at the end", [] {}, size, 4096, 0},
      {"past the end", evict, size + 7, 4096, 0},
      {"more than msize", [] {}, 0, 0xffffffff, kMaxMsize - 11},
  };
  for (const Case& k : cases) {
    k.prepare();
    auto got = c->Read(1, k.offset, k.count);
    ASSERT_TRUE(got) << k.name;
    EXPECT_EQ(got->size(), k.want) << k.name;
    EXPECT_TRUE(*got == data.substr(std::min(k.offset, size), k.want))
        << k.name;
  }
  ::close(fd);
}

// Frames are taken however they arrive: several in one write, one cut into
// pieces, a large one with a small one behind it; each is answered in turn.
TEST_F(NinePServerTest, FramesAreTakenHoweverTheyArrive) {
  auto c = ConnectLarge(port_);
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->Walk(0, 1, {"c"}));
  ASSERT_TRUE(c->Lcreate(1, "f", O_RDWR, 0644));
  const std::string data = testing_support::Noise(3 << 20);
  auto frame = [](uint8_t type, uint16_t tag, std::string body) {
    return RawMsg(uint32_t(7 + body.size()), type, tag, body);
  };
  auto io = [](uint64_t offset, uint32_t count) {
    std::string b;
    Client::PutU32(b, 1);
    Client::PutU64(b, offset);
    Client::PutU32(b, count);
    return b;
  };
  auto getattr = [] {
    std::string b;
    Client::PutU32(b, 0);
    Client::PutU64(b, 0x7ff);
    return b;
  };
  // Three small frames and a large write in one go, then a read of it all.
  std::string burst = frame(24, 10, getattr()) + frame(24, 11, getattr()) +
                      frame(118, 12, io(0, uint32_t(data.size())) + data) +
                      frame(24, 13, getattr()) +
                      frame(116, 14, io(0, uint32_t(data.size())));
  ASSERT_TRUE(c->SendRaw(burst));
  for (uint16_t tag : {10, 11, 12, 13, 14}) {
    auto reply = c->ReadFrame();
    ASSERT_TRUE(reply) << tag;
    EXPECT_EQ(reply->tag, tag);
    EXPECT_NE(reply->type, 7) << tag;  // no Rlerror
    if (tag == 14) {
      EXPECT_TRUE(reply->body.substr(4) == data);
    }
  }
  // One frame in pieces, its size cut in two.
  std::string slow = frame(116, 15, io(3 << 20, 16));
  for (std::string_view piece : {std::string_view(slow).substr(0, 2),
                                 std::string_view(slow).substr(2, 9),
                                 std::string_view(slow).substr(11)}) {
    ASSERT_TRUE(c->SendRaw(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto reply = c->ReadFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->tag, 15);
  EXPECT_EQ(reply->type, 117);
  EXPECT_TRUE(base::ReadFile(P("c/f")).value_or("") == data);
}

// A connection whose last bytes come with its end of stream ends on the
// server too, whether those bytes are whole requests (answered first) or a
// frame cut short, and however many come at once: every session and socket
// goes.
TEST_F(NinePServerTest, AnEndRightBehindTheLastBytesEndsTheConnection) {
  const size_t idle = testing_support::OpenDescriptors().size();
  auto frame = [](uint8_t type, uint16_t tag, std::string body) {
    return RawMsg(uint32_t(7 + body.size()), type, tag, body);
  };
  std::string version;
  Client::PutU32(version, 8192);
  Client::PutStr(version, "9P2000.L");
  std::string unknown_fid;
  Client::PutU32(unknown_fid, 7);
  // A Twrite that announces 4,096 bytes and carries 100.
  std::string cut;
  Client::PutU32(cut, 7);
  Client::PutU64(cut, 0);
  Client::PutU32(cut, 4096);
  cut = frame(118, 3, cut + std::string(4096, 'w')).substr(0, 7 + 16 + 100);
  struct Case {
    const char* name;
    std::string last;  // sent with the end of stream
    size_t answers;
  } cases[] = {
      {"whole requests",
       frame(120, 1, unknown_fid) + frame(120, 2, unknown_fid), 2},
      {"a frame cut short", cut, 0},
  };
  constexpr int kEach = 20;
  std::vector<std::pair<const Case*, base::Fd>> conns;
  for (const Case& k : cases) {
    for (int i = 0; i < kEach; ++i) {
      auto fd = base::net::DialTcp(base::Context::Background(), "127.0.0.1",
                                   port_, std::chrono::seconds(20));
      ASSERT_TRUE(fd);
      // The version first: the session then waits in a read when the last
      // bytes and the end come.
      std::string v = frame(100, 0xffff, version);
      ASSERT_EQ(::send(fd->get(), v.data(), v.size(), MSG_NOSIGNAL),
                ssize_t(v.size()));
      uint8_t reply[7 + 4 + 2 + 8];  // Rversion
      ASSERT_TRUE(
          base::net::ReadFull(base::Context::Background(), *fd, reply,
                              base::Clock::now() + std::chrono::seconds(20)));
      conns.emplace_back(&k, std::move(*fd));
    }
  }
  for (auto& [k, fd] : conns) testing_support::SendThenEnd(fd.get(), k->last);
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (auto& [k, fd] : conns) {
    SCOPED_TRACE(k->name);
    auto got = testing_support::ReadToEnd(fd.get(), limit);
    EXPECT_TRUE(got.ended);
    size_t answers = 0;
    for (size_t at = 0; at + 4 <= got.bytes.size(); ++answers) {
      uint32_t size;
      std::memcpy(&size, got.bytes.data() + at, 4);  // little-endian
      at += std::max<uint32_t>(size, 4);
    }
    EXPECT_EQ(answers, k->answers);
  }
  conns.clear();
  EXPECT_TRUE(testing_support::Eventually([&] {
    return server_->ConnectionCount() == 1;
  })) << server_->ConnectionCount();
  EXPECT_TRUE(testing_support::Eventually([&] {
    return testing_support::OpenDescriptors().size() == idle;
  })) << testing_support::OpenDescriptors().size()
      << " open, " << idle << " before";
}

}  // namespace
}  // namespace corbith::internal::p9server
