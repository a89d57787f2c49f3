// Points the process-wide proxy client at a fresh console double, with no
// token cached from another.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "halvorn/clients/cloudconsole/gateway.h"
#include "halvorn/clients/proxy/proxy.h"
#include "testing/console/fake_console.h"

namespace halvorn::clients::cloudconsole {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    console_ = std::make_unique<testing_support::console::FakeConsole>();
    proxy::SetProxyClientOptions(
        {.proxy_host = "127.0.0.1:" + std::to_string(console_->Port()),
         .target_domain = console_->Origin()});
    // A token an earlier test's console gave is no answer of this one's.
    ResetGatewayTokenCacheForTest();
  }
  void TearDown() override { proxy::SetProxyClientOptions({}); }

  testing_support::console::FakeConsole& console() { return *console_; }

  std::unique_ptr<testing_support::console::FakeConsole> console_;
  base::Context ctx_ = base::Context::Background();
};

}  // namespace halvorn::clients::cloudconsole
