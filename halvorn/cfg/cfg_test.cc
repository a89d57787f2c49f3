/*
 * Checks how start-up settings merge from defaults, YAML text, options and environment variables,
 * mostly by writing a file, running Startup and reading the outcome through AppCfg. That
 * configuration is process-wide, so the fixture resets it around each test, and loops that call
 * Startup repeatedly reset it between rounds. FlagDefaults() stands for a launch without flags,
 * whose filled options still beat the file; an empty StartupOptions lets the file's values show
 * through.
 */
#include "halvorn/cfg/cfg.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace halvorn::cfg {
namespace {

class CfgTest : public ::testing::Test {
 protected:
  // Clears variables inherited from the caller's shell, since a set one would change the expected
  // origins and directories.
  void SetUp() override {
    ResetAppCfgForTest();
    for (const char* v :
         {"KESTOV_TREVIK_GATEWAY_DOMAIN", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
          "KESTOV_TREVIK_CONSOLE_API_DOMAIN"}) {
      ::unsetenv(v);
    }
    // The process id keeps test processes running at the same time out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("cfg_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    ResetAppCfgForTest();
  }
  std::string Write(const std::string& text) {
    // The name is fixed, so a second call in one test replaces the first text. The temporary
    // stream closes at the end of its statement, so the text is on disk before the path is
    // returned.
    auto p = dir_ / "halvorn.yaml";
    std::ofstream(p) << text;
    return p.string();
  }
  // What the entry hands over when no flag is given.
  static StartupOptions FlagDefaults() {
    StartupOptions o;
    o.host = "127.0.0.1";
    o.port = 8980;
    o.rererora_base_url = "http://127.0.0.1:4096";
    o.router_url = "http://127.0.0.1:3005";
    o.router_config_path = "";
    o.workspace_path = "";
    o.log_level = "info";
    o.log_dir = "./log";
    o.log_to_std = true;
    o.proxy_port = 20880;
    // Only the default is filled in; console_origin stays absent, which leaves room for the
    // environment variable to win.
    o.console_origin_default = DefaultConsoleOrigin();
    o.user_id = "global";
    o.desk_gateway_domain = "";
    return o;
  }
  std::filesystem::path dir_;
};

TEST_F(CfgTest, NoFileNoFlagsGivesDefaults) {
  // A path that does not exist counts as no file, not as an error.
  ASSERT_TRUE(Startup((dir_ / "missing.yaml").string(), FlagDefaults()));
  const Cfg& c = AppCfg();
  EXPECT_EQ(c.Web.Host, "127.0.0.1");
  EXPECT_EQ(c.Web.Port, 8980);
  EXPECT_EQ(c.Log.LogLevel, 1);
  EXPECT_EQ(c.Log.LogDir, "./log");
  EXPECT_EQ(c.RereroraBaseURL, "http://127.0.0.1:4096");
  EXPECT_EQ(c.VarnelUserID, "global");
  // The empty gateway flag does not count as a value, so the deployment's origin remains.
  EXPECT_EQ(c.DeskGatewayDomain, DefaultDeskGatewayOrigin());
}

TEST_F(CfgTest, FlagsBeatTheFileExceptEmptyGatewayDomain) {
  std::string path = Write(
      "web:\n  port: 9999\n  runmode: release\n"
      "log:\n  logbackup: 9\n  logdir: /elsewhere\n"
      "deskGatewayDomain: gw.example.test\n"
      "misspelt_key: 1\n"
      "systemAppDataDirname: other-app\n");
  ASSERT_TRUE(Startup(path, FlagDefaults()));
  const Cfg& c = AppCfg();
  // The file's 9999 loses to the option's 8980, while runmode and logbackup have no option and
  // keep the file's values.
  EXPECT_EQ(c.Web.Port, 8980);
  EXPECT_EQ(c.Web.RunMode, "release");
  EXPECT_EQ(c.Log.LogBackup, 9);
  EXPECT_EQ(c.Log.LogDir, "./log");
  EXPECT_EQ(c.SystemAppDataDirname, "other-app");
  EXPECT_EQ(c.DeskGatewayDomain, "http://gw.example.test");
}

TEST_F(CfgTest, GatewayDomainPrecedence) {
  ::setenv("KESTOV_TREVIK_GATEWAY_DOMAIN", "https://env.example.test", 1);
  auto opts = FlagDefaults();
  ASSERT_TRUE(Startup("", opts));
  EXPECT_EQ(AppCfg().DeskGatewayDomain, "https://env.example.test");

  // The variable stays set for this second half, so the result shows the flag beating it.
  ResetAppCfgForTest();
  opts.desk_gateway_domain = "https://flag.example.test";
  ASSERT_TRUE(Startup("", opts));
  EXPECT_EQ(AppCfg().DeskGatewayDomain, "https://flag.example.test");
}

// The flag when given, else the variable, else the flag's default; the
// file's value never applies.
TEST_F(CfgTest, ConsoleOriginPrecedence) {
  // The file sets an origin in every round, so a value leaking from it would fail the comparison.
  const std::string path = Write("proxyTargetDomain: https://file.test\n");
  // The second row shows that an empty variable counts as unset.
  const struct {
    const char* env;
    std::optional<std::string> flag;
    std::string want;
  } cases[] = {
      {nullptr, std::nullopt, DefaultConsoleOrigin()},
      {"", std::nullopt, DefaultConsoleOrigin()},
      {"https://env.test", std::nullopt, "https://env.test"},
      {"https://env.test", "https://flag.test", "https://flag.test"},
      {nullptr, "https://flag.test", "https://flag.test"},
  };
  for (const auto& c : cases) {
    ResetAppCfgForTest();
    if (c.env) {
      ::setenv("KESTOV_TREVIK_CONSOLE_API_DOMAIN", c.env, 1);
    } else {
      ::unsetenv("KESTOV_TREVIK_CONSOLE_API_DOMAIN");
    }
    auto opts = FlagDefaults();
    opts.console_origin = c.flag;
    ASSERT_TRUE(Startup(path, opts));
    EXPECT_EQ(AppCfg().ProxyTargetDomain, c.want)
        << (c.env ? c.env : "(unset)") << " " << c.flag.value_or("(none)");
  }
}

TEST_F(CfgTest, BrokenOrMistypedYamlIsAnErrorAndChangesNothing) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"web: [1, 2\n", "yaml: "},
      {"web:\n  port: abc\n", "cannot unmarshal `abc` into int64 (port)"},
      {"log: just-a-string\n", "cannot unmarshal into a section (log)"},
      {"- a\n- b\n", "cannot unmarshal into the configuration"},
  };
  for (const auto& c : cases) {
    ResetAppCfgForTest();
    // Options are empty here because FlagDefaults() would set port 8980 itself and hide a change
    // made by the failed decode.
    auto st = Startup(Write(c.text), {});
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos)
        << st.error().message();
    EXPECT_EQ(AppCfg().Web.Port, 8980);
  }
}

TEST_F(CfgTest, AbsentSectionsKeepTheirDefaults) {
  for (const char* text : {"web:\n  runmode: release\n",
                           "log:\n  logbackup: 4\n", "proxyPort: 1234\n"}) {
    ResetAppCfgForTest();
    ASSERT_TRUE(Startup(Write(text), {})) << text;
  }
  // These checks see the last document only, as each reset drops the round before. "./log/" is the
  // built-in default, unlike the flag's "./log".
  EXPECT_EQ(AppCfg().Web.Port, 8980);
  EXPECT_EQ(AppCfg().Log.LogDir, "./log/");
  EXPECT_EQ(AppCfg().ProxyPort, 1234);
}

// Keys the configuration does not know change nothing and are named, each
// once, with their section; the known keys beside them still apply.
TEST_F(CfgTest, UnknownKeysAreNamedAndSkipped) {
  // Matching is case-sensitive: "web.Port" is unknown and the port stays 8980. Unknown top-level
  // keys are listed before those inside sections, and an unknown key's children are not named, so
  // the repeated "wbe" yields one entry.
  const struct {
    const char* text;
    std::vector<std::string> unknown;
  } cases[] = {
      {"web:\n  prot: 1\n", {"web.prot"}},
      {"web:\n  Port: 1\n  runmode: release\nproxyport: 2\nproxyPort: 3\n",
       {"proxyport", "web.Port"}},
      {"log:\n  logDir: x\n  logdir: y\n  extra: {a: 1}\n",
       {"log.logDir", "log.extra"}},
      {"wbe:\n  port: 1\nwbe:\n  host: h\n", {"wbe"}},
      {"web:\n  host: h\nlog: {}\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    ResetAppCfgForTest();
    // The stale entry proves that Startup empties the list before filling it.
    std::vector<std::string> unknown{"left from before"};
    ASSERT_TRUE(Startup(Write(c.text), {}, &unknown)) << c.text;
    EXPECT_EQ(unknown, c.unknown) << c.text;
    EXPECT_EQ(AppCfg().Web.Port, 8980) << c.text;
  }
  ResetAppCfgForTest();
  ASSERT_TRUE(Startup(Write(cases[1].text), {}));
  EXPECT_EQ(AppCfg().Web.RunMode, "release");
  EXPECT_EQ(AppCfg().ProxyPort, 3);
}

TEST_F(CfgTest, UnreadableFileIsAnError) {
  // A directory exists but cannot be read as a file, unlike the missing path above, which is
  // accepted.
  auto sub = dir_ / "adir.yaml";
  std::filesystem::create_directories(sub);
  EXPECT_FALSE(Startup(sub.string(), {}));
}

TEST_F(CfgTest, LevelNamesAndRouterUrls) {
  struct {
    const char* name;
    int64_t level;
  } levels[] = {{"warning", 0}, {"WARN", 0},  {"Info", 1},
                {"trace", 2},   {"DEBUG", 2}, {"", 2}};
  for (auto& l : levels) EXPECT_EQ(LogLevelFromName(l.name), l.level) << l.name;
  EXPECT_EQ(NormalizeRouterURL("  127.0.0.1:3005 "), "http://127.0.0.1:3005");
  EXPECT_EQ(NormalizeRouterURL(""), "");
  EXPECT_EQ(NormalizeRouterURL("https://r:1"), "https://r:1");
}

TEST_F(CfgTest, DerivedDirectories) {
  ::setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(XDGConfigDir(),
            (dir_ / ".config/orvane-desktop-app/orvane_desk_xdg/global/config")
                .string());
  EXPECT_EQ(XDGDataDir(),
            (dir_ / ".config/orvane-desktop-app/orvane_desk_xdg/global/data")
                .string());
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  // The variable's value is used as it stands, with no subdirectories added.
  EXPECT_EQ(XDGDataDir(), "/xdg/data");
  ::unsetenv("XDG_DATA_HOME");
}

TEST_F(CfgTest, JsonUsesFieldNames) {
  std::string j = ToJson(AppCfg());
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(j.rfind("{\"Web\":{\"Host\":\"127.0.0.1\",\"Port\":8980", 0), 0u);
  EXPECT_NE(j.find("\"VarnelUserID\":\"global\""), std::string::npos);
}

}  // namespace
}  // namespace halvorn::cfg
