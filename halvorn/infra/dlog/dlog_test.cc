#include "halvorn/infra/dlog/dlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "testing/main/eventually.h"

namespace halvorn::infra::dlog {
namespace {

namespace fs = std::filesystem;

class DlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetForTest();
    std::random_device rd;
    dir_ = fs::temp_directory_path() /
           ("dlog_test_" + std::to_string(rd()) + std::to_string(rd()));
    cfg_.LogDir = dir_.string();
    cfg_.LogToStd = false;
    SetDefaultConfig(cfg_);
  }
  void TearDown() override {
    ResetForTest();
    fs::remove_all(dir_);
  }

  void Apply() { SetDefaultConfig(cfg_); }

  std::string Read(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(Read(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static base::Context WithId(std::string id) {
    return base::Context::Background().WithValue(std::string(kLogIdKey),
                                                 std::move(id));
  }

  fs::path dir_;
  dlogcore::LogConfigStruct cfg_;
};

TEST_F(DlogTest, LineLayout) {
  auto bg = base::Context::Background();
  APP(bg).Info("hello world");
  APP(WithId("abcd1234")).Debugf("n={} s={}", 7, "x");
  Access(WithId("abcdefghijkl")).Warn("w");
  FlushAll();
  auto lines = Lines("Main.log");
  ASSERT_EQ(lines.size(), 3u);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})";
  EXPECT_TRUE(std::regex_match(
      lines[0],
      std::regex(time + "\tINFO\t \t\\[Kestov\\]\t-         \thello world")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1],
      std::regex(time + "\tDEBUG\t\t\\[Kestov\\]\tabcd1234  \tn=7 s=x")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(time + "\tWARN\t \t\\[Access\\]\tabcdefghi.\tw")))
      << lines[2];
}

// A batch of lines reads as the same lines logged one by one, in order,
// also when the console takes them one by one; so does a line written from
// parts (a large one, never copied whole), after the lines batched before
// it.
TEST_F(DlogTest, LineBatchWritesLinesAsLogDoes) {
  for (bool console : {false, true}) {
    ResetForTest();
    fs::remove(dir_ / "AgtEvent.log");
    cfg_.LogToStd = console;
    cfg_.LogLevel = 2;  // debug and above on the console
    Apply();
    testing::internal::CaptureStdout();
    auto log = AgtEvent(WithId("abcd1234"));
    LineBatch batch(log, Level::kDebug);
    EXPECT_TRUE(batch.empty());
    for (int i = 0; i < 3; ++i) {
      batch.Begin() += fmt::format("event: {}", i);
      batch.End();
    }
    EXPECT_EQ(batch.empty(), console);
    batch.Write();
    log.Debug("event: 3");
    batch.Begin() += "event: 4";
    batch.End();
    batch.Write();
    batch.Begin() += "event: 5";
    batch.End();
    batch.WriteJoined({"event", ": ", "6"});
    std::string out = testing::internal::GetCapturedStdout();
    FlushAll();
    auto lines = Lines("AgtEvent.log");
    ASSERT_EQ(lines.size(), 7u) << console;
    const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})";
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(std::regex_match(
          lines[i],
          std::regex(time + "\tDEBUG\t\t\\[AgtEvent\\]\tabcd1234  \t" +
                     "event: " + std::to_string(i))))
          << lines[i];
    }
    EXPECT_EQ(out.find("event: 4") != std::string::npos, console);
    EXPECT_EQ(out.find("event: 6") != std::string::npos, console);
  }
}

TEST(PadLogIdTest, Table) {
  EXPECT_EQ(PadLogId("-"), "-         ");
  EXPECT_EQ(PadLogId("abcd1234"), "abcd1234  ");
  EXPECT_EQ(PadLogId("abcdefghij"), "abcdefghij");
  EXPECT_EQ(PadLogId("abcdefghijkl"), "abcdefghi.");
  EXPECT_EQ(PadLogId(""), "          ");
}

TEST_F(DlogTest, ErrorsGoToErrAtOnceEverythingToLogBuffered) {
  auto bg = base::Context::Background();
  APP(bg).Warn("just a warning");
  APP(bg).Errorf("broken: {}", 42);
  // .err is written at once; .log waits for its flush.
  auto err = Lines("Main.err");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].ends_with("\tERROR\t\t[Kestov]\t-         \tbroken: 42"))
      << err[0];
  EXPECT_EQ(Read("Main.log"), "");
  FlushAll();
  auto log = Lines("Main.log");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].ends_with("just a warning"));
  EXPECT_EQ(log[1], err[0]);
}

TEST_F(DlogTest, AFullBufferIsWrittenWithoutWaitingForTheTimer) {
  SetFlushIntervalForTest(std::chrono::hours(1));  // never within the test
  auto log = APP(base::Context::Background());
  std::string msg(1000, 'x');
  for (int i = 0; i < 300; ++i) log.Info(msg);  // > 256 KiB of lines
  auto size = [&] {
    std::error_code ec;
    auto n = fs::file_size(dir_ / "Main.log", ec);
    return ec ? 0 : n;
  };
  EXPECT_TRUE(testing_support::Eventually([&] { return size() >= 256u << 10; }))
      << size();

  // What did not fill a buffer waits for the timer (or a flush).
  log.Info("tail");
  EXPECT_LT(Lines("Main.log").size(), 301u);
  FlushAll();
  auto lines = Lines("Main.log");
  ASSERT_EQ(lines.size(), 301u);
  EXPECT_TRUE(lines.back().ends_with("\ttail"));
}

TEST_F(DlogTest, TheTimerWritesWhatIsBuffered) {
  SetFlushIntervalForTest(std::chrono::milliseconds(20));
  auto log = APP(base::Context::Background());
  log.Info("one");
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return Read("Main.log").ends_with("\tone\n"); }));
  log.Info("two");
  EXPECT_TRUE(testing_support::Eventually(
      [&] { return Read("Main.log").ends_with("\ttwo\n"); }));
  EXPECT_EQ(Lines("Main.log").size(), 2u);
}

TEST_F(DlogTest, FileTags) {
  auto tagged = WithFname(base::Context::Background(), "Other");
  EXPECT_EQ(FnameFrom(tagged), "Other");
  EXPECT_EQ(FnameFrom(base::Context::Background()), "");
  APP(tagged).Info("app with tag");
  Gateway(tagged).Info("gateway");  // its own tag wins
  AgtEvent(base::Context::Background()).Error("event");
  DB(base::Context::Background()).Info("db");
  FlushAll();
  EXPECT_TRUE(
      Read("Other.log").ends_with("[Kestov]\t-         \tapp with tag\n"));
  EXPECT_TRUE(
      Read("Gateway.log").ends_with("[Gateway]\t-         \tgateway\n"));
  EXPECT_TRUE(Read("AgtEvent.err").ends_with("\tevent\n"));
  EXPECT_TRUE(Read("DB.log").ends_with("[DB]\t-         \tdb\n"));
  EXPECT_FALSE(fs::exists(dir_ / "Main.log"));
}

TEST_F(DlogTest, EmptyDefaultNameIsKept) {
  cfg_.LogDefModName = "";
  Apply();
  APP(base::Context::Background()).Error("x");
  FlushAll();
  EXPECT_TRUE(Read(".log").ends_with("\tx\n"));
  EXPECT_TRUE(Read(".err").ends_with("\tx\n"));
}

// Text from a peer can neither end its record nor forge another one, in the
// files, on the console or in a batch; other text is written as it came.
TEST_F(DlogTest, PeerTextStaysOnItsLine) {
  cfg_.LogToStd = true;
  cfg_.LogLevel = 0;  // warn and above on the console
  Apply();
  const std::string forged =
      "rt\r\n2024-01-01T00:00:00.000\tERROR\t\t[Kestov]\t-         \twiped";
  const std::string escaped =
      "rt\\r\\n2024-01-01T00:00:00.000\\tERROR\\t\\t[Kestov]\\t-         "
      "\\twiped";
  auto ctx = WithId("abcd1234");
  testing::internal::CaptureStdout();
  APP(ctx).Errorf("poll security task error, taskID: {}", forged);
  APP(ctx).Info("plain \u4e2d\u6587 \u2014 text");
  auto events = AgtEvent(ctx);
  LineBatch batch(events, Level::kDebug);
  batch.Begin() += "event: " + forged + "\u2028";
  batch.End();
  batch.Write();
  batch.WriteJoined({"event: ", forged, "\u2028"});
  const std::string out = testing::internal::GetCapturedStdout();
  FlushAll();

  auto main = Lines("Main.log");
  ASSERT_EQ(main.size(), 2u);
  EXPECT_TRUE(
      main[0].ends_with("\tpoll security task error, taskID: " + escaped))
      << main[0];
  EXPECT_TRUE(main[1].ends_with("\tplain \u4e2d\u6587 \u2014 text")) << main[1];
  auto err = Lines("Main.err");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_TRUE(err[0].ends_with(escaped)) << err[0];
  auto agt = Lines("AgtEvent.log");
  ASSERT_EQ(agt.size(), 2u);
  for (const auto& line : agt)
    EXPECT_TRUE(line.ends_with("\tevent: " + escaped + "\\u2028")) << line;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  EXPECT_NE(out.find(escaped), std::string::npos) << out;
}

TEST_F(DlogTest, Console) {
  cfg_.LogToStd = true;
  cfg_.LogLevel = 0;  // warn and above on the console
  Apply();
  auto bg = base::Context::Background();
  EXPECT_EQ(LoggerCacheKey(bg, "Kestov"), "station-log--Kestov-true");
  testing::internal::CaptureStdout();
  APP(bg).Info("info line");
  APP(bg).Warn("warn line");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("info line"), std::string::npos);
  EXPECT_TRUE(std::regex_match(
      out,
      std::regex(
          R"(\S+\t\x1b\[33mWARN\x1b\[0m\t \t\[Kestov\]\t-         \twarn line\n)")))
      << out;
  FlushAll();
  EXPECT_EQ(Lines("Main.log").size(), 2u);  // files stay plain and complete
  EXPECT_EQ(Read("Main.log").find('\x1b'), std::string::npos);

  ResetForTest();
  cfg_.LogToStd = false;
  Apply();
  EXPECT_EQ(LoggerCacheKey(WithFname(bg, "Gateway"), "Gateway"),
            "station-log-Gateway-Gateway-false");
  testing::internal::CaptureStdout();
  APP(bg).Error("quiet");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(DlogTest, CachedLoggerInContextIsReused) {
  auto bg = base::Context::Background();
  Logger cached = APP(WithId("req00001"));
  auto ctx = WithId("other").WithValue(LoggerCacheKey(bg, "Kestov"), cached);
  EXPECT_EQ(APP(ctx).padded_id(), "req00001  ");
  EXPECT_EQ(Access(ctx).padded_id(), "other     ");
}

// "Kestov" and "Access" share Main.log through one writer, so the file is
// rotated by its real size and lines of both stay whole and in order.
TEST_F(DlogTest, SharedFileRotatesByItsRealSize) {
  cfg_.LogMaxSize = 1024 * 1024;  // bytes: one megabyte
  cfg_.LogBackup = 10;
  Apply();
  auto app = APP(base::Context::Background());
  auto access = Access(base::Context::Background());
  std::string msg(500, 'm');
  const int kLines = 5000;  // about 2.8 MiB
  for (int i = 0; i < kLines; ++i) {
    (i % 2 ? access : app).Infof("{} {}", i, msg);
  }
  FlushAll();
  int total = 0, backups = 0, last = -1;
  std::vector<fs::path> files;
  for (auto& e : fs::directory_iterator(dir_)) {
    if (e.path().extension() == ".log") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());  // backups by stamp, then Main.log
  // Built once: a regex is costly to build, and there are thousands of lines.
  const std::regex line_form(
      R"(\[(Kestov|Access)\]\t-         \t(\d+) m{500}$)");
  for (auto& p : files) {
    EXPECT_LE(fs::file_size(p), 1024u * 1024) << p;
    if (p.filename() != "Main.log") ++backups;
    for (auto& line : Lines(p.filename().string())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(line, m, line_form)) << line.substr(0, 80);
      int n = std::stoi(m[2]);
      EXPECT_EQ(n, last + 1);
      last = n;
      ++total;
    }
  }
  EXPECT_EQ(total, kLines);
  EXPECT_EQ(backups, 2);
}

// Lines from many threads reach the file whole, none lost, in time order
// and in each thread's own order.
TEST_F(DlogTest, ConcurrentLoggersKeepLinesWhole) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      auto ctx = WithId("thread" + std::to_string(t));
      for (int i = 0; i < 500; ++i) {
        (t % 2 ? APP(ctx) : Access(ctx)).Errorf("t{} i{}", t, i);
      }
    });
  }
  threads.clear();
  FlushAll();
  const std::regex line_form(R"(^(\S+)\t.*\tthread\d   \tt(\d) i(\d+)$)");
  for (auto* name : {"Main.log", "Main.err"}) {
    auto lines = Lines(name);
    EXPECT_EQ(lines.size(), 4000u) << name;
    std::string last_time;
    std::vector<int> next(8, 0);
    for (auto& l : lines) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(l, m, line_form)) << l;
      // The buffered file is merged by time; .err lines go out at once.
      if (std::string_view(name) == "Main.log") {
        EXPECT_LE(last_time, m[1].str()) << l;
      }
      last_time = m[1].str();
      int t = std::stoi(m[2].str());
      EXPECT_EQ(std::stoi(m[3].str()), next[t]++) << l;
    }
  }
}

// A log folder below a plain file cannot be made.
TEST_F(DlogTest, UnusableLogDirIsReportedOnceAtStart) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  cfg_.LogDir = (dir_ / "file" / "log").string();
  Apply();
  auto st = OpenLogDir();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "log dir \"" + cfg_.LogDir +
                "\" is unusable, no log file is written: mkdir " +
                (dir_ / "file").string() + ": not a directory");

  // Nothing more is said, however many lines and flushes follow.
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    APP(base::Context::Background()).Info("line");
    APP(base::Context::Background()).Error("error");
    FlushAll();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  cfg_.LogDir = dir_.string();
  ResetForTest();
  Apply();
  EXPECT_TRUE(OpenLogDir());
}

// A file that cannot be written fails every flush alike: said once.
TEST_F(DlogTest, FailingFileIsReportedOnce) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  cfg_.LogDir = (dir_ / "file").string();
  Apply();
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    APP(base::Context::Background()).Info("line");
    FlushAll();
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("logger write error"), std::string::npos) << err;
}

// The exit handler writes what is still buffered. The child is a fresh
// process (re-executed, not forked), so no other test's threads or locks are
// inherited.
TEST_F(DlogTest, LastLinesReachTheFileAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again up to EXPECT_EXIT: keep the parent's dir.
  setenv("DLOG_TEST_EXIT_DIR", dir_.c_str(), /*overwrite=*/0);
  EXPECT_EXIT(
      {
        cfg_.LogDir = std::getenv("DLOG_TEST_EXIT_DIR");
        Apply();
        APP(base::Context::Background()).Info("App exit(0)");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  unsetenv("DLOG_TEST_EXIT_DIR");
  EXPECT_TRUE(Read("Main.log").ends_with("\tApp exit(0)\n"))
      << Read("Main.log");
}

}  // namespace
}  // namespace halvorn::infra::dlog
