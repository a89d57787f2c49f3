#include "base/curl/peer_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace base::curl {
namespace {

// A peer is named as the transport dials it: one name per scheme, host and
// effective port.
TEST(PeerGateTest, OnePeerOneName) {
  struct Case {
    std::string url, peer;
  } cases[] = {
      {"http://h/", "http://h:80"},
      {"http://h:80/x?y", "http://h:80"},
      {"http://H./a", "http://h:80"},
      {"http://user:pw@h:80", "http://h:80"},
      {"https://h/", "https://h:443"},
      {"https://h:443/", "https://h:443"},
      {"http://h:8080/", "http://h:8080"},
      {"http://127.0.0.1:4096/session", "http://127.0.0.1:4096"},
      {"http://[::1]:3005/", "http://[::1]:3005"},
      {"127.0.0.1:20880", "http://127.0.0.1:20880"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PeerGate::PeerOf(c.url), c.peer) << c.url;
  }
}

// Calls waiting on one peer are bounded, and so are those waiting on all;
// the refusal names the peer and the bound, and places come back.
TEST(PeerGateTest, BoundsPerPeerAndInAll) {
  PeerGate gate({.per_peer = 2, .total = 3});
  std::vector<PeerGate::Ticket> held;
  held.push_back(*gate.Enter("http://a/"));
  held.push_back(*gate.Enter("http://A.:80/x"));
  auto third = gate.Enter("http://a:80/");
  ASSERT_FALSE(third);
  EXPECT_FALSE(third.error().total);
  EXPECT_EQ(third.error().bound, 2u);
  EXPECT_EQ(third.error().peer, "http://a:80");

  held.push_back(*gate.Enter("http://b/"));
  auto fourth = gate.Enter("http://c/");
  ASSERT_FALSE(fourth);
  EXPECT_TRUE(fourth.error().total);
  EXPECT_EQ(fourth.error().bound, 3u);
  EXPECT_EQ(fourth.error().peer, "http://c:80");

  // An answer that begins gives the place back, as does a call that ends.
  held[0].Release();
  EXPECT_TRUE(gate.Enter("http://a/"));
  held.pop_back();
  EXPECT_TRUE(gate.Enter("http://c/"));
}

}  // namespace
}  // namespace base::curl
