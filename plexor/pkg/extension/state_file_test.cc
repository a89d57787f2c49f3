#include "plexor/pkg/extension/state_file.h"

#include <gtest/gtest.h>

#include <latch>
#include <semaphore>

#include "base/files.h"
#include "base/timefmt.h"
#include "plexor/pkg/extension/log.h"
#include "plexor/pkg/extension/test_util.h"

namespace plexor::extension {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<SessionState> Sessions(int n, std::string_view url = "http://x/") {
  std::vector<SessionState> out;
  for (int i = 0; i < n; ++i) {
    out.push_back({fmt::format("c{}", i), fmt::format("pw-tab-{}", i + 1),
                   fmt::format("T{}", i), std::string(url), i + 10,
                   SysClock::time_point{} + std::chrono::seconds(1700000000)});
  }
  return out;
}

TEST(SessionStateFileTest, EncodesInOrderAndDecodesBack) {
  auto sessions = Sessions(2);
  sessions[1].conn_id = "a";  // the order given, not sorted again
  std::string created = base::FormatRFC3339(base::ZonedTime::Local(
      SysClock::time_point{} + std::chrono::seconds(1700000000)));
  EXPECT_EQ(EncodeSessionStates(sessions), fmt::format(R"({{
  "c0": {{
    "connId": "c0",
    "sessionId": "pw-tab-1",
    "targetId": "T0",
    "tabUrl": "http://x/",
    "chromeTabId": 10,
    "createdAt": "{0}"
  }},
  "a": {{
    "connId": "a",
    "sessionId": "pw-tab-2",
    "targetId": "T1",
    "tabUrl": "http://x/",
    "chromeTabId": 11,
    "createdAt": "{0}"
  }}
}})",
                                                       created));

  auto back = DecodeSessionStates(EncodeSessionStates(sessions));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[1].conn_id, "a");
  EXPECT_EQ((*back)[1].session_id, "pw-tab-2");
  EXPECT_EQ((*back)[1].target_id, "T1");
  EXPECT_EQ((*back)[1].tab_url, "http://x/");
  EXPECT_EQ((*back)[1].chrome_tab_id, 11);
  EXPECT_EQ((*back)[1].created_at, created);

  // Text that is not a name, escaped as JSON; bytes that are not UTF-8
  // replaced.
  sessions = Sessions(1, "http://x/\"\n\xff");
  back = DecodeSessionStates(EncodeSessionStates(sessions));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].tab_url, "http://x/\"\n\xEF\xBF\xBD");

  for (std::string_view bad :
       {"[]", "{\"a\": 1}", R"({"a": {"chromeTabId": "7"}})",
        R"({"a": {"tabUrl": 7}})", "{"}) {
    EXPECT_FALSE(DecodeSessionStates(bad)) << bad;
  }
}

// The writer writes off the caller's thread; what is saved while it writes
// waits, the latest replacing the rest, and is written before Finish returns.
TEST(SessionStateFileTest, SavesDuringAWriteMakeOneMoreWrite) {
  TempDir dir;
  fs::path file = dir.path() / "sessions.json";
  SessionStateWriter writer(file);
  std::latch entered(1);
  std::binary_semaphore release(0);
  bool first = true;
  writer.SetBeforeWrite([&] {
    if (!std::exchange(first, false)) return;
    entered.count_down();
    release.acquire();
  });
  writer.Save(Sessions(1));
  entered.wait();  // the first write is under way, and held
  for (int n = 2; n <= 100; ++n) writer.Save(Sessions(n));
  EXPECT_EQ(writer.writes(), 0u);
  // Stopping while a write waits writes it.
  std::jthread finisher([&] { writer.Finish(); });
  release.release();
  finisher.join();
  EXPECT_EQ(writer.writes(), 2u);
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            EncodeSessionStates(Sessions(100)));
  // Nothing but the file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()),
                          fs::directory_iterator()),
            1);

  // Once finished, a save writes before it returns; no sessions, no file.
  writer.Save(Sessions(3));
  EXPECT_EQ(base::ReadFile(file).value_or(""),
            EncodeSessionStates(Sessions(3)));
  writer.Save({});
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(writer.writes(), 4u);
}

// A write that fails (a full disk, here a folder that cannot be made) is a
// warning once for its run of failures, and the run's end is said too.
TEST(SessionStateFileTest, AFailedWriteIsAWarningOncePerRun) {
  TempDir dir;
  ASSERT_TRUE(InitLogger(dir.path() / "logs"));
  const fs::path blocker = dir.path() / "blocker";
  SessionStateWriter writer(blocker / "sessions.json");
  writer.Finish();  // each Save writes before it returns
  auto run = [&](int saves) {
    for (int i = 0; i < saves; ++i) writer.Save(Sessions(1));
  };
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "not a folder"));
  run(3);
  fs::remove(blocker);
  run(2);
  EXPECT_TRUE(fs::exists(blocker / "sessions.json"));
  fs::remove_all(blocker);
  ASSERT_TRUE(base::WriteFileAtomic(blocker, "not a folder"));
  run(2);
  FlushLogs();
  std::string log;
  for (const auto& f : fs::directory_iterator(dir.path() / "logs")) {
    if (f.path().filename().string().starts_with("relay.")) {
      log += base::ReadFile(f.path()).value_or("");
    }
  }
  auto count = [&](std::string_view what) {
    size_t n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("Warning: Failed to write session state: "), 2u) << log;
  EXPECT_EQ(count("Session state written again, after 3 failed write(s)"), 1u)
      << log;
}

}  // namespace
}  // namespace plexor::extension
