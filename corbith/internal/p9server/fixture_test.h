// A 9P server on a loopback port over temporary share folders, and a client
// attached at its root, for the tree and protocol tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/net/socket.h"
#include "corbith/internal/p9server/registry.h"
#include "corbith/internal/p9server/server.h"
#include "testing/ninep_client/ninep_client.h"

namespace corbith::internal::p9server {

using Client = testing_support::NinePClient;

class NinePServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/p9server_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = std::filesystem::canonical(tmpl);
    for (const char* d : {"c", "d", "r", "outside"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    registry_ = NewShareRegistry();
    for (const char* d : {"c", "d"})
      ASSERT_TRUE(registry_->Add(d, P(d), false));
    ASSERT_TRUE(registry_->Add("r", P("r"), true));
    server_ = New(logger::Logger("9PServer"), registry_, "vm-guid");
    auto listener = base::net::Listener::Tcp("127.0.0.1", 0);
    ASSERT_TRUE(listener);
    port_ = static_cast<uint16_t>((*listener)->port());
    ASSERT_TRUE(server_->StartOn(std::move(*listener)));
    client_ = Connect();
  }
  void TearDown() override {
    client_.reset();
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }

  std::string P(const std::string& rel) const { return (dir_ / rel).string(); }
  void Put(const std::string& rel, const std::string& data) {
    std::ofstream(dir_ / rel) << data;
  }

  // A negotiated client with the root attached as fid 0.
  std::unique_ptr<Client> Connect() {
    auto c = Client::Dial(port_);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE((*c)->Version(65536));
    EXPECT_TRUE((*c)->Attach(0, ""));
    return std::move(*c);
  }

  std::filesystem::path dir_;
  std::shared_ptr<ShareRegistry> registry_;
  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::unique_ptr<Client> client_;
};

// The errno a failed call was answered with (0 for success).
template <typename R>
uint32_t ErrnoOf(const R& r) {
  return r ? 0 : testing_support::NinePErrnoOf(r.error());
}

}  // namespace corbith::internal::p9server
