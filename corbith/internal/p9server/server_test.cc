#include "corbith/internal/p9server/server.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "corbith/internal/p9server/fixture_test.h"
#include "testing/process/process.h"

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
  for (int i = 0; i < 100 && server_->ConnectionCount() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  for (int i = 0; i < 200 && server_->ConnectionCount() < 61; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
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
  for (int i = 0; i < 200 && server_->ConnectionCount() > 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(Connect(), nullptr);
}

}  // namespace
}  // namespace corbith::internal::p9server
