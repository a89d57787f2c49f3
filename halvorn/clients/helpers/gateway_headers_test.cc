/*
 * Checks how bearer tokens are normalized and how AddKestovHeaders merges incoming headers with
 * computed ones. Most cases pass small lambdas as the title and device sources, so success,
 * failure and empty answers can be chosen freely. One test leaves the title lookup out and starts
 * the real agent client against a fake agent.
 */
#include "halvorn/clients/helpers/gateway_headers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "halvorn/clients/rererora/rererora.h"
#include "testing/rererora/fake_agent.h"

namespace halvorn::clients::helpers {
namespace {

DeviceIDSource Device(std::string id) {
  return [id] { return base::Result<std::string>(id); };
}

TEST(NormalizeBearerTokenTest, Cases) {
  // The prefix matches in any letter case and is kept as written, but it must include the space:
  // "Bearer" and "Bearerabc" both get another one in front.
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "Bearer abc"},
      {"  Bearer abc ", "Bearer abc"},
      {"bEARER abc", "bEARER abc"},
      {"Bearer", "Bearer Bearer"},
      {"   ", ""},
      {"Bearerabc", "Bearer Bearerabc"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(NormalizeBearerToken(in), want) << in;
}

TEST(AddKestovHeadersTest, CopiesIncomingAndSetsTokenDeviceAndTitle) {
  Header in;
  in.Add("accept", "a");
  in.Add("Accept", "b");
  in.Add("X-Kestov-Session-Id", "ses_1");
  in.Add("Authorization", "Bearer incoming");
  Header out;
  out.Add("Accept", "already");
  std::vector<std::string> asked;
  SessionTitleLookup title = [&](const base::Context&, const std::string& id) {
    asked.push_back(id);
    // The line break has to disappear on the way out, giving "MyTitle".
    return base::Result<std::string>("My\r\nTitle");
  };
  AddKestovHeaders(base::Context::Background(), in, out, " tok ",
                   {.device_id = Device("1|linux.d"), .title = title});
  EXPECT_EQ(asked, std::vector<std::string>{"ses_1"});
  // Header names match in any letter case, so both spellings join the value already in out, in
  // order of arrival.
  EXPECT_EQ(*out.Values("Accept"),
            (std::vector<std::string>{"already", "a", "b"}));
  EXPECT_EQ(out.Get("X-Kestov-Session-Id"), "ses_1");
  EXPECT_EQ(out.Get("X-Kestov-Session-Title"), "MyTitle");
  // The given token is set rather than added, leaving no trace of the incoming one.
  EXPECT_EQ(*out.Values("Authorization"),
            std::vector<std::string>{"Bearer tok"});
  EXPECT_EQ(out.Get("X-Kestov-Device-Id"), "1|linux.d");
  EXPECT_FALSE(out.Has("User-Agent"));

  // No token: the incoming Authorization passes; a blank token empties it.
  Header out2;
  // With no lookup given, the title is asked of the agent client, which has none for ses_1 here;
  // the empty device id is dropped as well.
  AddKestovHeaders(base::Context::Background(), in, out2, "",
                   {.device_id = Device("")});
  EXPECT_EQ(out2.Get("Authorization"), "Bearer incoming");
  EXPECT_FALSE(out2.Has("X-Kestov-Session-Title"));
  EXPECT_FALSE(out2.Has("X-Kestov-Device-Id"));
  Header out3;
  AddKestovHeaders(base::Context::Background(), in, out3, "   ",
                   {.device_id = Device("d")});
  EXPECT_EQ(*out3.Values("Authorization"), std::vector<std::string>{""});
}

TEST(AddKestovHeadersTest, MissingTitleOrDeviceIdLeavesHeadersOut) {
  Header in;
  in.Set("X-Kestov-Session-Id", "gone");
  // The first lookup fails and the second succeeds with an empty title; both must leave the header
  // out while the session id still goes through.
  for (auto lookup :
       {SessionTitleLookup([](const base::Context&, const std::string&) {
          return base::Result<std::string>(
              base::Fail("rererora client not initialized"));
        }),
        SessionTitleLookup([](const base::Context&, const std::string&) {
          return base::Result<std::string>("");
        })}) {
    Header out;
    AddKestovHeaders(
        base::Context::Background(), in, out, "",
        {.device_id =
             [] { return base::Result<std::string>(base::Fail("no")); },
         .title = lookup});
    EXPECT_FALSE(out.Has("X-Kestov-Session-Title"));
    EXPECT_FALSE(out.Has("X-Kestov-Device-Id"));
    EXPECT_EQ(out.Get("X-Kestov-Session-Id"), "gone");
  }
}

// Without a lookup of its own the title comes from the agent client.
TEST(AddKestovHeadersTest, TitleComesFromTheAgentByDefault) {
  testing_support::rererora::FakeAgent agent;
  agent.PutSession(testing_support::rererora::FakeAgent::MakeSession(
      "ses_9", "/w", "Quarterly report"));
  // The agent client is process-wide, so it is reset before Startup to drop earlier state and
  // again at the end, so that later tests do not meet a client tied to this fake agent.
  rererora::ResetForTest();
  ASSERT_TRUE(
      rererora::Startup(base::Context::Background(), {.BaseURL = agent.URL()}));
  Header in;
  in.Set("X-Kestov-Session-Id", "ses_9");
  Header out;
  AddKestovHeaders(base::Context::Background(), in, out, "", {});
  EXPECT_EQ(out.Get("X-Kestov-Session-Title"), "Quarterly report");
  rererora::ResetForTest();
}

TEST(AddKestovHeadersTest, UserAgent) {
  // A null incoming means the header was never set, while "" means it was set empty; both yield
  // the app's part alone, without a leading space. A null version is passed on as an empty one.
  const struct {
    const char* version;
    const char* incoming;
    std::string want;  // "" = no header
  } cases[] = {
      {"2.1.0", "Mozilla/5.0", "Mozilla/5.0 KestovApp/2.1.0"},
      {nullptr, "Mozilla/5.0", "Mozilla/5.0"},
      {"2.1.0", nullptr, "KestovApp/2.1.0"},
      {"2.1.0", "", "KestovApp/2.1.0"},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    Header in;
    if (c.incoming) in.Set("user-agent", c.incoming);
    Header out;
    AddKestovHeaders(
        base::Context::Background(), in, out, "",
        {.device_id = Device("d"), .app_version = c.version ? c.version : ""});
    EXPECT_EQ(out.Get("User-Agent"), c.want);
    if (c.want.empty() && !c.incoming) {
      // Get returns "" for a missing header too, so absence needs its own check.
      EXPECT_FALSE(out.Has("User-Agent"));
    }
    if (out.Has("User-Agent")) {
      // The app's part must extend the existing value, not arrive as a second one.
      EXPECT_EQ(out.Values("User-Agent")->size(), 1u);
    }
  }
}

}  // namespace
}  // namespace halvorn::clients::helpers
