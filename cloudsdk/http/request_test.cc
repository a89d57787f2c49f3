/*
 * Checks how an endpoint string becomes protocol, host and port, how the query and URL are put
 * together, and that the log text holds no secret values. Each test builds its own requests
 * through the setters and compares the resulting strings, so they can run in any order.
 */
#include "cloudsdk/http/request.h"

#include <gtest/gtest.h>

namespace cloudsdk::http {
namespace {

TEST(SdkRequestTest, EndpointAndHost) {
  struct {
    std::string endpoint;
    std::string protocol, host;
    int port;
  } cases[] = {
      {"10.0.0.1:8080", "http", "10.0.0.1:8080", 8080},
      {"https://h.example", "https", "h.example", 443},
      {"http://h.example", "http", "h.example", 80},
      {"https://h.example:9443", "https", "h.example:9443", 9443},
      // Text after the first colon is not a number: the scheme default.
      {"http://[::1]:9000", "http", "[::1]:9000", 80},
  };
  // A new Request per case, since a port left from the previous one would be kept.
  for (auto& c : cases) {
    Request r;
    r.SetEndpoint(c.endpoint);
    EXPECT_EQ(r.Protocol(), c.protocol) << c.endpoint;
    EXPECT_EQ(r.Host(), c.host) << c.endpoint;
    EXPECT_EQ(r.Port(), c.port) << c.endpoint;
    EXPECT_EQ(r.Endpoint(), c.protocol + "://" + c.host);
  }
  // "h:8080" sets the port, and "other" has no colon to replace it.
  Request r;
  r.SetEndpoint("h:8080");
  r.SetHost("other");
  EXPECT_EQ(r.Port(), 8080);  // an earlier port is kept
  EXPECT_EQ(Request().Endpoint(), "");
}

TEST(SdkRequestTest, QueryAndUrl) {
  Request r;
  r.SetEndpoint("https://h:8443");
  r.SetUri("/a b");
  EXPECT_EQ(r.GenerateUrl(false), "https://h:8443/a b?");
  // An empty value gives the bare name, without "=".
  r.SetParam("acl", "");
  EXPECT_EQ(r.QueryString(), "acl");
  r.SetParam("k/x", "v w");
  // "acl" sorts before "k/x"; the slash becomes %2F and the space %20.
  EXPECT_EQ(r.QueryString(), "acl&k%2Fx=v%20w");
  EXPECT_EQ(r.GenerateUrl(true), "https://h:8443:8443/a b?acl&k%2Fx=v%20w");
}

TEST(SdkRequestTest, TextFormHidesSecrets) {
  Request r;
  r.SetEndpoint("h");
  r.SetMethod("PUT");
  r.SetUri("/o");
  r.SetHeader("Authorization", "nimbra-auth-v1/ak/secret-signature");
  r.SetHeader("x-nimbra-security-token", "TOKEN123");
  r.SetHeader("Content-Type", "text/plain");
  // Lower case on purpose: redaction has to ignore case in parameter names too.
  r.SetParam("authorization", "SIGPARAM");
  r.SetParam("x-nimbra-security-token", "TOKENPARAM");
  r.SetParam("part", "1");
  std::string text = r.String();
  for (const char* secret :
       {"secret-signature", "TOKEN123", "SIGPARAM", "TOKENPARAM"})
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // The newline right after "=" proves the value is gone. It is there because "Authorization"
  // sorts first, so another header follows.
  EXPECT_NE(text.find("\tAuthorization=\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\tContent-Type=text/plain"), std::string::npos) << text;
  // rfind with position 0 matches only at the start, making this a prefix check.
  EXPECT_EQ(text.rfind("\tPUT http://h/o?", 0), 0u) << text;
  EXPECT_NE(text.find("part=1"), std::string::npos) << text;
}

}  // namespace
}  // namespace cloudsdk::http
