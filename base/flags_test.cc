/*
 * Exercises FlagSet through its public methods, mostly with tables of argument lists. A table row
 * gets a new fixture, parses once and has its outcome, error text or stored values compared. The
 * expected messages are exact, so a change of wording in the parser must be made here too.
 */
#include "base/flags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace base {
namespace {

// The set holds pointers to this object's own members, so a copy would still write into the
// original. Build a new one instead of copying.
struct Flags {
  std::string c;
  int64_t port = 0;
  bool std_out = false;
  FlagSet set{"prog"};
  Flags() {
    // The defaults are non-zero, so they replace the member initialisers visibly and also appear
    // in the usage text.
    set.String("c", &c, "etc/x.yaml", "config file path");
    set.Int("port", &port, 8980, "port");
    set.Bool("log-stdout", &std_out, true, "log stdout");
  }
};

// The row ending in "--" shows that an empty string is a real value for -c and that a terminator
// with nothing after it is no error. In the last row "-5" is taken as the value of -port, not as a
// flag.
TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string c;
    int64_t port;
    bool std_out;
  } cases[] = {
      {{}, "etc/x.yaml", 8980, true},
      {{"-port", "1"}, "etc/x.yaml", 1, true},
      {{"--port=0x10", "-c=a.yaml"}, "a.yaml", 16, true},
      {{"-log-stdout=false"}, "etc/x.yaml", 8980, false},
      {{"-c", "", "--"}, "", 8980, true},
      {{"-port", "-5"}, "etc/x.yaml", -5, true},
  };
  for (auto& tc : cases) {
    Flags f;
    auto r = f.set.Parse(tc.args);
    // Stops the whole test at the first refused row, as comparing values after a failed parse
    // would only add noise.
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
    EXPECT_EQ(f.c, tc.c);
    EXPECT_EQ(f.port, tc.port);
    EXPECT_EQ(f.std_out, tc.std_out);
  }
}

// Parsing stops at the first argument that is not a flag; whatever is left
// is refused rather than ignored, since it would silently drop the flags
// after it.
TEST(FlagsTest, ArgumentsLeftAfterTheFlagsAreRefused) {
  // The hint about switches needs a switch given by name alone directly before a word that reads
  // as a boolean. An explicit "=true" or a "--" in between therefore yields the plain message.
  struct Case {
    std::vector<std::string> args;
    std::string error;
    std::vector<std::string> rest;
  } cases[] = {
      {{"foo", "-port", "5555"},
       "unexpected argument \"foo\"",
       {"foo", "-port", "5555"}},
      {{"-c", "", "rest", "-port", "3"},
       "unexpected argument \"rest\"",
       {"rest", "-port", "3"}},
      {{"--", "-port", "3"}, "unexpected argument \"-port\"", {"-port", "3"}},
      {{"-port", "1", "-"}, "unexpected argument \"-\"", {"-"}},
      {{"help"}, "unexpected argument \"help\"", {"help"}},
      // A switch never takes the next argument: the error says how it would.
      {{"-log-stdout", "false", "-port", "5555"},
       "unexpected argument \"false\" (a switch takes its value as "
       "-log-stdout=false)",
       {"false", "-port", "5555"}},
      {{"-log-stdout=true", "false"},
       "unexpected argument \"false\"",
       {"false"}},
      {{"-log-stdout", "--", "0"}, "unexpected argument \"0\"", {"0"}},
  };
  for (auto& tc : cases) {
    Flags f;
    auto r = f.set.Parse(tc.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kError) << tc.args[0];
    EXPECT_EQ(r.error, tc.error);
    EXPECT_EQ(r.rest, tc.rest) << tc.error;
  }
}

// The twenty-digit value exceeds even the unsigned 64-bit maximum, so strtoull itself reports the
// range error. The help rows work because the fixture registers neither h nor help.
TEST(FlagsTest, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
  } cases[] = {
      {{"-nope"},
       FlagSet::Outcome::kError,
       "flag provided but not defined: -nope"},
      {{"-port", "abc"},
       FlagSet::Outcome::kError,
       "invalid value \"abc\" for flag -port: parse error"},
      {{"-port", "99999999999999999999"},
       FlagSet::Outcome::kError,
       "invalid value \"99999999999999999999\" for flag -port: value out of "
       "range"},
      {{"-port"}, FlagSet::Outcome::kError, "flag needs an argument: -port"},
      {{"-log-stdout=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -log-stdout: parse error"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::kHelp, ""},
      {{"--help"}, FlagSet::Outcome::kHelp, ""},
  };
  for (auto& tc : cases) {
    Flags f;
    auto r = f.set.Parse(tc.args);
    EXPECT_EQ(r.outcome, tc.outcome) << tc.args[0];
    EXPECT_EQ(r.error, tc.error);
  }
}

// The expected order is by name, so log-stdout precedes port although it was registered after it.
TEST(FlagsTest, UsageListsEveryFlagWithDefaults) {
  Flags f;
  EXPECT_EQ(f.set.Usage(),
            "Usage of prog:\n"
            "  -c string\n    \tconfig file path (default \"etc/x.yaml\")\n"
            "  -log-stdout\n    \tlog stdout (default true)\n"
            "  -port int\n    \tport (default 8980)\n");
}

TEST(FlagsTest, UnsignedRefusesSigns) {
  uint64_t n = 0;
  FlagSet set("prog");
  set.Uint("n", &n, 1024, "count");
  ASSERT_EQ(set.Parse({"-n=0x10"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(n, 16u);
  // Each value is passed as a separate argument, so "-1" reaches the conversion instead of being
  // looked up as a flag. The empty string and the signs are refused before ParseInt runs.
  for (const char* bad : {"-1", "+1", "", "x"}) {
    auto r = set.Parse({"-n", bad});
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kError) << bad;
    EXPECT_EQ(
        r.error,
        fmt::format("invalid value \"{}\" for flag -n: parse error", bad));
  }
  // The usage still shows 1024 although n now holds 16, because the default's text is fixed at
  // registration.
  EXPECT_EQ(set.Usage(),
            "Usage of prog:\n  -n uint\n    \tcount (default 1024)\n");
}

}  // namespace
}  // namespace base
