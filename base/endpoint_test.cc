/*
 * Checks the parser against a table of accepted and refused origins, then the choice between
 * environment and default by changing a variable of the test's own process.
 */
#include "base/endpoint.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base {
namespace {

TEST(EndpointTest, OriginsAndTheLoopbackRuleForPlainHttp) {
  struct Case {
    const char* text;
    const char* origin;  // nullptr: refused
    // Compared only for accepted origins; 0 means the text named no port.
    int port;
  } cases[] = {
      {"https://store.example", "https://store.example", 0},
      {"HTTPS://store.example:8443/", "https://store.example:8443", 8443},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", 9000},
      {"http://localhost", "http://localhost", 0},
      {"http://[::1]:80", "http://[::1]:80", 80},
      {"http://store.example", nullptr, 0},
      {"http://10.0.0.1", nullptr, 0},
      {"store.example", nullptr, 0},
      {"ftp://store.example", nullptr, 0},
      {"https://store.example/path", nullptr, 0},
      {"https://user@store.example", nullptr, 0},
      {"https://store.example:0", nullptr, 0},
      {"https://store.example:99999", nullptr, 0},
      {"https://store.example:", nullptr, 0},
      {"https://", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto o = ParseOrigin(c.text);
    if (!c.origin) {
      EXPECT_FALSE(o) << c.text;
      // A refused origin holds no value, so the comparisons below must not be reached.
      continue;
    }
    // Stops the whole test at a failure, since reading through `o` without a value would be
    // undefined.
    ASSERT_TRUE(o) << c.text << ": " << o.error().message();
    EXPECT_EQ(o->origin, c.origin);
    EXPECT_EQ(o->port, c.port);
  }
}

TEST(EndpointTest, EnvironmentOverridesTheBuildDefault) {
  // Clears a value inherited from the shell, which would otherwise replace the default expected
  // here.
  unsetenv("KESTOV_ENDPOINT_TESTROLE");
  EXPECT_EQ(OutsideEndpoint("TESTROLE", "https://default.example")->origin,
            "https://default.example");
  setenv("KESTOV_ENDPOINT_TESTROLE", "http://127.0.0.1:4321", 1);
  EXPECT_EQ(OutsideEndpoint("TESTROLE", "https://default.example")->origin,
            "http://127.0.0.1:4321");
  // Plain http to a host that is not loopback must fail even though the default beside it is
  // valid.
  setenv("KESTOV_ENDPOINT_TESTROLE", "http://evil.example", 1);
  auto refused = OutsideEndpoint("TESTROLE", "https://default.example");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("KESTOV_ENDPOINT_TESTROLE"),
            std::string::npos);
  // The environment belongs to the whole process, so the variable is removed for tests that run
  // later.
  unsetenv("KESTOV_ENDPOINT_TESTROLE");
}

}  // namespace
}  // namespace base
