/*
 * Drives the get, set and remove routes over HTTP and compares the replies with exact JSON text.
 * The fixture gives them a preference store and an agent configuration file in a temporary
 * directory, so a test can look at both places a set writes to. The single test goes through a
 * provider's life in order: nothing stored, a set, several refused sets that must change nothing,
 * and a removal. Each step builds on the state the one before it left.
 */
#include "halvorn/apis/handler/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "halvorn/apis/webservice/core/core.h"
#include "halvorn/apis/webservice/testutil/testutil.h"
#include "halvorn/mods/pref/pref.h"

namespace halvorn::apis::handler {
namespace {

namespace tu = webservice::testutil;
namespace fs = std::filesystem;
using json = nlohmann::json;

// The routes over the process's own preference file, in a private config
// directory (each test runs in its own process).
class ProviderRoutesTest : public ::testing::Test {
 protected:
  // The order matters: the directory and XDG_CONFIG_HOME must be in place before the preferences
  // start up, and the routes are added before the server is built on the engine.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("provider_routes_" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "rererora");
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    ASSERT_TRUE(mods::pref::Startup(base::Context::Background()));
    WriteAgentConfig(R"({"provider":{"p":{"models":{"m":{}}}}})");
    namespace core = webservice::core;
    core::AddRouterWithProcessor(engine_, "GET", "/get",
                                 GetGatewayCustomLLMProvider);
    core::AddRouterWithProcessor(engine_, "POST", "/set",
                                 SetGatewayCustomLLMProvider);
    core::AddRouterWithProcessor(engine_, "POST", "/remove",
                                 RemoveGatewayCustomLLMProvider);
    server_ = std::make_unique<tu::TestServer>(engine_);
  }
  void TearDown() override {
    // The server goes first, so that it is gone before its files are.
    server_.reset();
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir_);
  }

  void WriteAgentConfig(const std::string& text) {
    std::ofstream(dir_ / "rererora" / "rererora.json") << text;
  }
  std::string AgentConfig() {
    // A missing file reads as an empty string, which the case without a configuration file relies
    // on.
    std::ifstream in(dir_ / "rererora" / "rererora.json");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  tu::Response Set(json provider) {
    return tu::Post(server_->URL("/set"), provider.dump(),
                    {"Content-Type: application/json"});
  }
  std::string Get() { return tu::Get(server_->URL("/get")).body; }

  fs::path dir_;
  webservice::Engine engine_;
  std::unique_ptr<tu::TestServer> server_;
};

TEST_F(ProviderRoutesTest, SetGetRemove) {
  EXPECT_EQ(Get(), R"({"success":true})");

  json p = {{"baseURL", "  https://llm.example/v1/chat/completions/ "},
            {"apiKey", "sk-1"},
            {"model", "m1"},
            {"contextLimit", 64000},
            {"outputLimit", 4000}};
  auto set = Set(p);
  ASSERT_EQ(set.status, 200) << set.body;
  const std::string stored =
      R"({"success":true,"data":{"baseURL":"https://llm.example/v1","apiKey":"sk-1","model":"m1","contextLimit":64000,"outputLimit":4000}})";
  EXPECT_EQ(set.body, stored);
  EXPECT_EQ(Get(), stored);
  // The limits land in the model "m" that SetUp wrote, although the request names "m1".
  EXPECT_EQ(json::parse(AgentConfig())["provider"]["p"]["models"]["m"]["limit"],
            json({{"context", 64000}, {"output", 4000}}))
      << AgentConfig();

  // Refusals leave the stored provider, and a refused value the agent's
  // configuration, as they were.
  struct Case {
    // Laid over the valid provider `p`, so each case differs from it just in these members. The
    // ftp case also changes contextLimit to 1, so that limits written before the refusal would
    // show up in the file.
    json change;
    std::string message;
    bool agent_config;  // whether the agent's configuration file exists
  } cases[] = {
      {{{"baseURL", "ftp://llm.example"}, {"contextLimit", 1}},
       "baseURL must start with http:// or https://",
       true},
      {{{"contextLimit", 0}}, "contextLimit must be > 0", true},
      {{{"model", 5}}, "json: cannot unmarshal number into field model", true},
      {{{"contextLimit", 9}}, "", false},
  };
  for (const auto& c : cases) {
    // The file is not put back afterwards, so the case without it has to stay last.
    if (!c.agent_config) fs::remove(dir_ / "rererora" / "rererora.json");
    const std::string before = AgentConfig();
    json changed = p;
    changed.update(c.change);
    auto got = Set(changed);
    EXPECT_EQ(got.status, 400) << got.body;
    auto message = json::parse(got.body)["message"].get<std::string>();
    // An empty expected message means the text is not fixed by the test; it must still not be
    // empty.
    if (!c.message.empty()) {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_FALSE(message.empty());
    EXPECT_EQ(AgentConfig(), before);
    EXPECT_EQ(Get(), stored);
  }

  auto removed = tu::Post(server_->URL("/remove"), "");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, R"({"success":true})");
  EXPECT_EQ(Get(), R"({"success":true})");
}

}  // namespace
}  // namespace halvorn::apis::handler
