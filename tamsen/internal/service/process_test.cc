/*
 * Checks signal parsing and environment merging on plain values, and the three request handlers on
 * input they must turn down. The handler test drives one Service, rooted in a temporary folder,
 * through tables of requests with their exact error messages. Each request reaches the check it is
 * meant for and stops there, so the tables also pin the order of the checks in the handlers. No
 * case expects success, and the session folder is looked for afterwards to show that nothing was
 * made.
 */
#include "testing/process/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "tamsen/internal/service/service.h"

namespace tamsen::service {
namespace {

TEST(ParseSignalTest, NamesAndPositiveNumbers) {
  // The table sets names against numbers: " sigkill " passes because names are trimmed, while " 9"
  // and "9 " fail because numbers are not. 19 is accepted as a number although the name SIGSTOP is
  // refused.
  struct Case {
    const char* text;
    int sig;  // 0: refused
  } cases[] = {
      {"", SIGTERM},
      {"SIGTERM", SIGTERM},
      {" sigkill ", SIGKILL},
      {"SIGHUP", SIGHUP},
      {"sigint", SIGINT},
      {"15", 15},
      {"9", 9},
      {"+9", 9},
      {"19", 19},
      {" 9", 0},
      {"9 ", 0},
      {"0", 0},
      {"-9", 0},
      {"SIGSTOP", 0},
      {"SIGCONT", 0},
      {"SIGUSR1", 0},
      {"SIGUSR2", 0},
      {"KILL", 0},
      {"99999999999", 0},
  };
  for (const Case& c : cases) {
    auto sig = ParseSignal(c.text);
    // 0 can stand for a refusal because ParseSignal accepts only numbers above 0.
    if (c.sig == 0) {
      ASSERT_FALSE(sig) << c.text;
      // The message quotes the text as it was sent, with its blanks and its case.
      EXPECT_EQ(sig.error().message(),
                "unsupported signal \"" + std::string(c.text) +
                    "\" (use SIGTERM/SIGKILL/SIGINT/SIGHUP or a positive "
                    "number)");
    } else {
      ASSERT_TRUE(sig) << c.text;
      EXPECT_EQ(*sig, c.sig) << c.text;
    }
  }
}

TEST(EnvTest, OverridesReplaceTheFirstEntryOfTheirKey) {
  // A=x replaces the first A and leaves A=3 alone, C=y finds no entry and goes to the end, junk
  // has no '=' and is dropped, and B= keeps its place with an empty value.
  EXPECT_EQ(MergeEnv({"A=1", "B=2", "A=3"}, {"A=x", "C=y", "junk", "B="}),
            (std::vector<std::string>{"A=x", "B=", "A=3", "C=y"}));
  // A=1 must stay untouched: the key is compared together with its '=', not as a bare beginning.
  EXPECT_EQ(UpsertEnvVar({"A=1", "AB=2"}, "AB", "3"),
            (std::vector<std::string>{"A=1", "AB=3"}));
  EXPECT_EQ(UpsertEnvVar({"A=1"}, "B", "2"),
            (std::vector<std::string>{"A=1", "B=2"}));
  // An empty list starts from the daemon's environment; the new entry is
  // last, so it wins over an inherited one.
  ::setenv("TAMSEN_TEST_INHERITED", "old", 1);
  // The variable has to be set before this call, which copies the environment; removing it
  // afterwards does not change the copy.
  auto env = UpsertEnvVar({}, "TAMSEN_TEST_INHERITED", "new");
  ::unsetenv("TAMSEN_TEST_INHERITED");
  // Two entries are the least possible here, the inherited one and the new one; the check also
  // guards back() on the next line.
  ASSERT_GE(env.size(), 2u);
  EXPECT_EQ(env.back(), "TAMSEN_TEST_INHERITED=new");
  EXPECT_NE(std::find(env.begin(), env.end(), "TAMSEN_TEST_INHERITED=old"),
            env.end());
}

// Requests refused before anything is made.
TEST(ProcessHandlersTest, RefusedRequestsMakeNothing) {
  fs::path root = testing_support::MakeTempDir("tamsen-refused");
  config::Settings settings;
  settings.paths.root = root;
  // An ordinary path under the temporary folder, so the test does not touch the machine's real
  // control groups.
  settings.cgroup_root = root / "cgroup";
  // A spawn that got past the checks would start only /bin/true.
  Options options;
  options.self_exe = "/bin/true";
  Service svc(settings, options);
  auto json = [](const char* text) { return base::Json::parse(text); };

  struct Case {
    // No params and a JSON null are different cases. nullopt becomes a null pointer and fails in
    // decoding, while null decodes to an empty record and fails at the first check, the empty
    // path.
    std::optional<base::Json> params;  // nullopt: none sent
    std::string message;
  };
  // Most entries are valid up to the check they aim at. With only a path given, for example, both
  // session_id and home_dir are missing, and the message must name session_id because it is
  // checked first.
  const Case spawn[] = {
      {std::nullopt, "invalid params: unexpected end of JSON input"},
      {json(R"({"path":5})"),
       "invalid params: cannot decode number into ProcessSpawnRequest.path "
       "of type string"},
      {json(R"({"args":"x"})"),
       "invalid params: cannot decode string into ProcessSpawnRequest.args "
       "of type []string"},
      {json(R"(null)"), "path must not be empty"},
      {json(R"({"path":"/bin/true"})"), "session_id must not be empty"},
      {json(R"({"path":"/bin/true","session_id":"../x","home_dir":"/h"})"),
       "session_id \"../x\" is invalid (1 to 63 letters, digits, '_' or '-', "
       "starting with a letter or digit)"},
      {json(R"({"path":"/bin/true","session_id":"s"})"),
       "home_dir must not be empty (required for $HOME and session bind "
       "layer)"},
      {json(R"({"path":"/bin/true","session_id":"s","home_dir":"h"})"),
       R"(home_dir "h" must be an absolute path)"},
      {json(R"({"path":"/bin/true","session_id":"s","home_dir":"/h",
                "mount_paths":[{"path":"/h/a/"}]})"),
       R"(mount path "/h/a/" is not in canonical form (expected "/h/a"))"},
      {json(
           R"({"path":"no-such-program-xyz","session_id":"s","home_dir":"/h"})"),
       "path \"no-such-program-xyz\" not found or not executable: exec: "
       "\"no-such-program-xyz\": executable file not found in $PATH"},
      {json(R"({"path":"/etc/passwd","session_id":"s","home_dir":"/h"})"),
       "path \"/etc/passwd\" not found or not executable: exec: "
       "\"/etc/passwd\": /etc/passwd: permission denied"},
      // The kernel would read each text only up to a NUL: another program,
      // argument or variable than the one asked for.
      {json(R"({"path":"/bin/tr\u0000ue","session_id":"s","home_dir":"/h"})"),
       R"(path "/bin/tr\x00ue" must not contain a NUL byte)"},
      {json(R"({"path":"/bin/true","args":["ok","a\u0000b"],
                "session_id":"s","home_dir":"/h"})"),
       R"(args[1] "a\x00b" must not contain a NUL byte)"},
      {json(R"({"path":"/bin/true","env":["A=1","B=\u0000x"],
                "session_id":"s","home_dir":"/h"})"),
       R"(env[1] "B=\x00x" must not contain a NUL byte)"},
      {json(R"({"path":"/bin/true","session_id":"s","home_dir":"/h\u0000/x"})"),
       R"(home_dir "/h\x00/x" must not contain a NUL byte)"},
      {json(R"({"path":"/bin/true","session_id":"s","home_dir":"/h",
                "mount_paths":[{"path":"/h/a\n/h/b"}]})"),
       R"(mount path "/h/a\n/h/b" must not contain control characters)"},
  };
  for (const Case& c : spawn) {
    auto r = svc.HandleProcessSpawn(c.params ? &*c.params : nullptr);
    // ASSERT rather than EXPECT, because reading error() from a result that holds a value is not
    // allowed.
    ASSERT_FALSE(r) << c.message;
    // The JSON-RPC code for invalid params. It tells a refusal from a failure while carrying the
    // request out, which has a code of its own.
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
  // Most requests above name the session s, so its folder would exist if one of them had got past
  // the checks.
  EXPECT_FALSE(fs::exists(root / "var/lib/tamsen/sessions/s"));

  // pid 1 with SIGSTOP must fail on the signal, since that is checked before ownership. Without a
  // signal the text is empty, which means SIGTERM, and the request gets as far as the ownership
  // check.
  const Case kill[] = {
      {std::nullopt, "invalid params: unexpected end of JSON input"},
      {json(R"({"pid":-1})"),
       "invalid params: cannot decode number -1 into ProcessKillRequest.pid "
       "of type uint32"},
      {json(R"({"pid":0})"), "pid must be non-zero"},
      {json(R"({"pid":1,"signal":"SIGSTOP"})"),
       "unsupported signal \"SIGSTOP\" (use SIGTERM/SIGKILL/SIGINT/SIGHUP or "
       "a positive number)"},
      {json(R"({"pid":1})"), "process 1 was not started by tamsen"},
  };
  for (const Case& c : kill) {
    auto r = svc.HandleProcessKill(c.params ? &*c.params : nullptr);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }

  // pid 1 does not belong to the daemon either, yet the messages are about the paths: both are
  // checked before the owner is looked up.
  const Case mount[] = {
      {json(R"({"pid":1,"home_dir":"/h\u0000x"})"),
       R"(home_dir "/h\x00x" must not contain a NUL byte)"},
      {json(R"({"pid":1,"home_dir":"/h","mount_paths":[{"path":"/h/a\tb"}]})"),
       R"(mount path "/h/a\tb" must not contain control characters)"},
  };
  for (const Case& c : mount) {
    auto r = svc.HandleMount(c.params ? &*c.params : nullptr);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, c.message);
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tamsen::service
