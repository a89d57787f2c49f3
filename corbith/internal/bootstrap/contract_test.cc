/*
 * Checks the launch contract from the argument list to the validation messages. Most tests parse a
 * list with ParseContract, then look at the fields or call the two Validate methods on the result.
 * The texts of the errors are compared in full, so their wording and the order of listed options
 * are part of what is fixed here. ContractTest keeps PIPE_PATH out of the way, because it would
 * change the default pipe path.
 */
#include "corbith/internal/bootstrap/contract.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corbith::internal::bootstrap {
namespace {

// Mixes the accepted spellings on purpose: a value after "=" or as the next argument, and one dash
// or two.
const std::vector<std::string> kFullServe = {"--serve",
                                             "--task-path=\\Kestov",
                                             "--task-name",
                                             "Corbith",
                                             "-pipe-path",
                                             "/tmp/p",
                                             "--log-file=/tmp/l.log",
                                             "--bootstrap-contract-version=1",
                                             "--manager-protocol-version",
                                             "2"};

class ContractTest : public ::testing::Test {
 protected:
  // Cleared before each test, so a value from the caller's environment cannot leak in, and again
  // after it, since one test sets the variable.
  void SetUp() override { ::unsetenv("PIPE_PATH"); }
  void TearDown() override { ::unsetenv("PIPE_PATH"); }
};

TEST_F(ContractTest, FullServeContractParsesAndValidates) {
  auto c = ParseContract(kFullServe);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Mode, kModeServe);
  // The closing backslash was not given; parsing added it.
  EXPECT_EQ(c->TaskPath, "\\Kestov\\");
  EXPECT_EQ(c->PipePath, "/tmp/p");
  EXPECT_EQ(c->LogFile, "/tmp/l.log");
  EXPECT_EQ(c->ManagerProtocolVersion, 2);
  EXPECT_FALSE(c->ManagerPath.empty());  // the running executable
  EXPECT_TRUE(c->ValidateServeContract());
  EXPECT_TRUE(c->ValidateTaskRegistrationContract());
}

// Each list must fail with exactly this text. Parsing stops at the first word that is not an
// option, so in the third case --pipe-path is left over too and is never read as an option.
TEST_F(ContractTest, ParseFaults) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--helper", "--precheck"}, "exactly one mode may be specified"},
      {{"--serve", "stray"}, "unexpected arguments: [stray]"},
      {{"--serve", "a", "--pipe-path", "b c"},
       "unexpected arguments: [a --pipe-path b c]"},
      // A boolean takes a value only after "=".
      {{"--serve", "false"}, "unexpected arguments: [false]"},
      {{"--bootstrap-contract-version=0"},
       "bootstrap contract version must be positive"},
      {{"--manager-protocol-version", "-3"},
       "manager protocol version must be positive"},
      {{"--pipe-path="}, "pipe path must not be empty"},
      {{"-h"}, "help requested"},
      {{"--help"}, "help requested"},
      {{"--serve", "-help=x"}, "help requested"},
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--log-file"}, "flag needs an argument: -log-file"},
      {{"--manager-protocol-version=two"},
       "invalid value \"two\" for flag -manager-protocol-version: parse error"},
  };
  for (const auto& c : cases) {
    auto r = ParseContract(c.args);
    // Stops at the first list that parses, since there is no error to read from it.
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Callers can tell help from a fault by the kind of the error, without comparing its text.
  EXPECT_TRUE(ParseContract({"-h"}).error().Is(kHelpRequested));
  // The usage names every option with its help text.
  const std::string usage = ContractUsage();
  for (const char* text :
       {"-serve", "run in serve mode", "-manager-protocol-version int",
        "manager protocol version (default 2)", "-task-name string"}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text << "\n" << usage;
  }
  // Base prefixes and the end of options.
  auto hex = ParseContract({"--bootstrap-contract-version=0x10", "--"});
  ASSERT_TRUE(hex);
  // Hexadecimal 10 is 16; the closing "--" is consumed and does not count as a left-over argument.
  EXPECT_EQ(hex->BootstrapContractVersion, 16);
}

TEST_F(ContractTest, ServeValidationNamesEveryMissingOption) {
  // An empty command line parses, with serve mode and the defaults; it is the validation that
  // turns it down.
  auto none = ParseContract({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Mode, kModeServe);
  EXPECT_EQ(none->PipePath, kDefaultPipePath);
  EXPECT_EQ(none->ValidateServeContract().error().message(),
            "serve mode requires explicit CLI flags: [--serve --task-path "
            "--task-name --pipe-path --log-file --bootstrap-contract-version "
            "--manager-protocol-version]");
  // The same list without --serve, which registering the task does not need.
  EXPECT_EQ(none->ValidateTaskRegistrationContract().error().message(),
            "task registration requires explicit CLI flags: [--task-path "
            "--task-name --pipe-path --log-file --bootstrap-contract-version "
            "--manager-protocol-version]");

  // --serve=false still selects serve mode and counts as given; an option
  // given with its default value counts too.
  auto c = ParseContract({"--serve=false", "--task-path=\\",
                          "--task-name=Corbith", "--pipe-path=/p",
                          "--log-file=", "--bootstrap-contract-version=1",
                          "--manager-protocol-version=2"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Mode, kModeServe);
  // Records that the option was given although its value is false.
  EXPECT_TRUE(c->HasServeFlag);
  // With each option given, the check gets as far as the value of --log-file, which is empty.
  EXPECT_EQ(c->ValidateServeContract().error().message(),
            "serve mode requires a non-empty --log-file");
  EXPECT_EQ(c->ValidateTaskRegistrationContract().error().message(),
            "task registration requires a non-empty --log-file");

  // The given --log-file drops out of the list, and --serve is not asked for in helper mode.
  auto helper = ParseContract({"--helper", "--log-file=x"});
  ASSERT_TRUE(helper);
  EXPECT_EQ(helper->ValidateServeContract().error().message(),
            "helper mode requires explicit CLI flags: [--task-path --task-name "
            "--pipe-path --bootstrap-contract-version "
            "--manager-protocol-version]");

  // Precheck passes with no setting at all, not even a log file.
  auto precheck = ParseContract({"--precheck"});
  ASSERT_TRUE(precheck);
  EXPECT_EQ(precheck->Mode, kModePrecheck);
  EXPECT_EQ(precheck->LogFile, "");
  EXPECT_TRUE(precheck->ValidateServeContract());
}

TEST_F(ContractTest, PipePathFromEnvironmentIsOnlyTheDefault) {
  ::setenv("PIPE_PATH", "/env/pipe", 1);
  auto from_env = ParseContract({});
  ASSERT_TRUE(from_env);
  EXPECT_EQ(from_env->PipePath, "/env/pipe");
  // A path from the environment does not count as given, so serve validation would still ask for
  // --pipe-path.
  EXPECT_FALSE(from_env->HasPipePathFlag);
  // PIPE_PATH is still set here, which shows that the option beats it.
  auto given = ParseContract({"--pipe-path", "/flag/pipe"});
  ASSERT_TRUE(given);
  EXPECT_EQ(given->PipePath, "/flag/pipe");
}

// Covers trimming, slashes, surplus backslashes at the ends and the spellings of the root; the
// last case shows that a doubled separator inside is kept.
TEST(NormalizeTaskPathTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Foo/Bar  ", "\\Foo\\Bar\\"},
      {"\\\\Foo\\\\", "\\Foo\\"},
      {"/", "\\"},
      {"", "\\"},
      {"\\", "\\"},
      {"\\\\\\", "\\"},
      {"A\\\\B", "\\A\\\\B\\"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(normalizeTaskPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace corbith::internal::bootstrap
