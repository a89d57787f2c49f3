// The pure rules of the channel service: identity ids, pairing codes and
// directories inside the workspace.
#include "halvorn/apis/service/channel/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace halvorn::apis::service::channel {
namespace {

namespace fs = std::filesystem;

// Each case pairs a raw id with its normalised form. The two strings built first straddle the
// 48-character limit: 60 letters come back as 48, while 47 letters plus " tail" are cut right
// after the space has turned into "-", so that dash stays.
TEST(ChannelRulesTest, NormalizeIdentityID) {
  const std::string letters60(60, 'a');
  const std::string cut = std::string(47, 'b') + " tail";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"ws_0a1b2c3d4e5f", "ws_0a1b2c3d4e5f"},
      {" Team Bot ", "Team-Bot"},
      {"团队机器人", "default"},
      {"", "default"},
      {"--a--", "a"},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte is one code point
      {"a\xe4\xb8\xad"
       "b",
       "a-b"},  // one "-" per code point, not per byte
      {letters60, std::string(48, 'a')},
      {cut, std::string(47, 'b') + "-"},  // no trimming after the cut
      {"v1.2-x_y", "v1.2-x_y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeIdentityID(c.in), c.want) << c.in;
  }
  // Ids compare exactly, letter case included; a blank request passes.
  EXPECT_FALSE(validateIdentityMatch("ws_0a1b2c3d4e5f", "WS_0A1B2C3D4E5F"));
  EXPECT_TRUE(validateIdentityMatch("ws_0a1b2c3d4e5f", "  "));
  // The requested id is normalised before the comparison, so "Team Bot" matches as "Team-Bot".
  EXPECT_TRUE(validateIdentityMatch("Team-Bot", "Team Bot"));
}

TEST(ChannelRulesTest, PairingCodes) {
  EXPECT_EQ(normalizePairingCode(" ab-cd ef "), "ABCDEF");
  // A character outside the letters and digits is dropped, not replaced as in an identity id, and
  // the rest is upper-cased.
  EXPECT_EQ(normalizePairingCode("é1x"), "1X");
  // SHA-256 of the normalised code, lower-case hex.
  EXPECT_EQ(hashPairingCode("abc-def"), hashPairingCode("ABCDEF"));
  // A fixed digest catches a change of algorithm or encoding, which the comparison of two computed
  // hashes above would miss.
  EXPECT_EQ(hashPairingCode("ABCDEF"),
            "e9c0f8b575cbfcb42ab3b78ecc87efa3b011d9a5d10b09fa4e96f240bf6a82f5");

  // Public access ignores a supplied code, even one of valid length.
  auto pub = prepareIdentityPairing("public", "ABCDEFG");
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->Access, "public");
  EXPECT_TRUE(pub->Code.empty() && pub->Hash.empty());

  // Generated codes are random, hence the repeated runs. The alphabet leaves out I, O, 0 and 1.
  for (int i = 0; i < 50; ++i) {
    auto gen = prepareIdentityPairing("PRIVATE", "");
    ASSERT_TRUE(gen);
    ASSERT_EQ(gen->Code.size(), 8u);
    EXPECT_EQ(gen->Code.find_first_not_of("ABCDEFGHJKLMNPQRSTUVWXYZ23456789"),
              std::string::npos)
        << gen->Code;
    EXPECT_EQ(gen->Hash, hashPairingCode(gen->Code));
  }
  // Length is counted after normalisation: "ab-c" has four characters but only three count, and 25
  // is one past the upper bound.
  for (const std::string& bad :
       std::vector<std::string>{"ab-c", std::string(25, 'A')}) {
    auto r = prepareIdentityPairing("private", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "pairing code must be 6-24 letters or numbers");
  }
  EXPECT_TRUE(prepareIdentityPairing("private", std::string(24, 'Z')));
}

TEST(ChannelRulesTest, ScopedDirectories) {
  char tmpl[] = "/tmp/channel_dirs_XXXXXX";
  // mkdtemp writes the chosen name into its argument, so the template must be a writable array.
  const fs::path root = mkdtemp(tmpl);
  std::ofstream(root / "file.txt") << "x";
  const std::string ws = root.string();
  // A row with an empty error expects success. The row ws + "x" is a sibling that shares the
  // root's text as a prefix, so a plain prefix comparison would wrongly accept it.
  struct Case {
    std::string in, want, error;
  } cases[] = {
      {"sub/new", ws + "/sub/new", ""},  // need not exist yet
      {ws, ws, ""},
      {ws + "/./a//b/", ws + "/a/b", ""},
      {"  ", "", "directory is required"},
      {"../elsewhere", "", "directory must stay within workspace root"},
      {ws + "/../x", "", "directory must stay within workspace root"},
      {ws + "x", "", "directory must stay within workspace root"},
      {"/etc", "", "directory must stay within workspace root"},
      {"file.txt", "", "directory must be a folder"},
  };
  for (const auto& c : cases) {
    auto r = normalizeScopedDirectory(ws, c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    }
  }
  fs::remove_all(root);
}

TEST(ChannelRulesTest, WeixinPlatformOrigin) {
  ::unsetenv("KESTOV_ENDPOINT_WEIXIN");
  auto def = DefaultWeixinBaseURL();
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->starts_with("https://"));
  ::setenv("KESTOV_ENDPOINT_WEIXIN", "http://127.0.0.1:9", 1);
  EXPECT_EQ(DefaultWeixinBaseURL().value_or(""), "http://127.0.0.1:9");
  ::setenv("KESTOV_ENDPOINT_WEIXIN", "http://platform.example", 1);
  // An unacceptable override is an error; the built-in origin does not step in for it.
  EXPECT_FALSE(DefaultWeixinBaseURL());
  ::unsetenv("KESTOV_ENDPOINT_WEIXIN");
}

}  // namespace
}  // namespace halvorn::apis::service::channel
