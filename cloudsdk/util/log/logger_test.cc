#include "cloudsdk/util/log/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace cloudsdk::util::log {
namespace {

namespace fs = std::filesystem;

struct CountsFormatting {
  static inline int formatted = 0;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SdkLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sdklog-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    Logger& l = gDefaultLogger();
    l.SetHandler(Handler::NONE);
    l.SetLevel(Level::DEBUG);
    l.SetLogFormat(gDefaultLogFormat());
    l.SetRotateType(RotateStrategy::ROTATE_NONE);
    l.SetLogDir("");
    l.Flush();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

}  // namespace
}  // namespace cloudsdk::util::log

template <>
struct fmt::formatter<cloudsdk::util::log::CountsFormatting>
    : fmt::formatter<std::string_view> {
  auto format(const cloudsdk::util::log::CountsFormatting&,
              fmt::format_context& ctx) const {
    ++cloudsdk::util::log::CountsFormatting::formatted;
    return fmt::formatter<std::string_view>::format("x", ctx);
  }
};

namespace cloudsdk::util::log {
namespace {

TEST_F(SdkLoggerTest, DefaultLoggerNeverFormats) {
  CountsFormatting v;
  CountsFormatting::formatted = 0;
  Debug(v);
  Info(v, v);
  Warn(v);
  Error(v);
  Fatal(v);
  Debugf("{}", v);
  Infof("{}", v);
  Warnf("{}", v);
  Errorf("{}", v);
  EXPECT_EQ(CountsFormatting::formatted, 0);
}

TEST_F(SdkLoggerTest, PackageFunctionsWriteFormattedRecords) {
  Logger& l = gDefaultLogger();
  l.SetLogDir(dir_.string());
  l.SetRotateType(RotateStrategy::ROTATE_NONE);
  l.SetHandler(Handler::FILE);
  Warn("a", 1);
  Warnf("n={} s={}", 5, "t");
  l.SetLevel(Level::ERROR);
  Info("below threshold");
  Error("kept");
  Fatal("fatal only logs");
  l.Flush();

  std::string text = ReadFile(dir_ / "default.log");
  std::regex line(
      R"(\[(WARN|ERROR|FATAL)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} logger_test\.cc:\d+:TestBody: ([^\n]*)\n)");
  std::vector<std::string> messages;
  std::string rest = text;
  std::smatch m;
  while (std::regex_search(rest, m, line)) {
    EXPECT_EQ(m.position(0), 0) << text;
    messages.push_back(m[2]);
    rest = m.suffix();
  }
  EXPECT_EQ(rest, "");
  EXPECT_EQ(messages, (std::vector<std::string>{"a 1", "n=5 s=t", "kept",
                                                "fatal only logs"}));
}

TEST_F(SdkLoggerTest, SizeRotationMovesToNextFile) {
  auto l = NewLogger();
  l->SetLogDir(dir_.string());
  l->SetLogFormat({"msg"});
  l->SetRotateType(RotateStrategy::ROTATE_SIZE);
  l->SetRotateSize(2048);
  l->SetHandler(Handler::FILE);
  std::string chunk(999, 'a');
  chunk.push_back('\n');
  auto here = std::source_location::current();
  for (int i = 0; i < 3; ++i) l->Logging(Level::INFO, here, chunk);
  l->Flush();
  EXPECT_EQ(fs::file_size(dir_ / "rotating-2kB.0.log"), 2000u);
  EXPECT_EQ(fs::file_size(dir_ / "rotating-2kB.1.log"), 1000u);

  // A new logger over the same directory continues in a file with room.
  auto again = NewLogger();
  again->SetLogDir(dir_.string());
  again->SetLogFormat({"msg"});
  again->SetRotateType(RotateStrategy::ROTATE_SIZE);
  again->SetRotateSize(2048);
  again->SetHandler(Handler::FILE);
  again->Logging(Level::INFO, here, chunk);
  again->Flush();
  EXPECT_EQ(fs::file_size(dir_ / "rotating-2kB.1.log"), 2000u);
}

TEST_F(SdkLoggerTest, UnknownRotationFallsBackToHourlyAndAppends) {
  auto hour_name = [] {
    time_t now = time(nullptr);
    std::tm t;
    localtime_r(&now, &t);
    return fmt::format("{:04}-{:02}-{:02}_{:02}.log", t.tm_year + 1900,
                       t.tm_mon + 1, t.tm_mday, t.tm_hour);
  };
  auto here = std::source_location::current();
  std::string before = hour_name();
  for (int i = 0; i < 2; ++i) {
    auto l = NewLogger();
    l->SetLogDir(dir_.string());
    l->SetLogFormat({"level", "msg"});
    l->SetRotateType(RotateStrategy(9));
    l->SetHandler(Handler::FILE);
    l->Logging(Level::WARN, here, "one\n");
    l->Flush();
  }
  std::string after = hour_name();
  if (before != after) GTEST_SKIP() << "the hour turned during the test";
  EXPECT_EQ(ReadFile(dir_ / before), "[WARN] one\n[WARN] one\n");
}

TEST(SdkLoggerHelpers, SizeStringsAndNextNames) {
  struct {
    int64_t size;
    const char* text;
  } sizes[] = {{-5, "-5"},          {0, "0B"},
               {1023, "1023B"},     {2048, "2kB"},
               {1048575, "1023kB"}, {5 * 1048576, "5MB"},
               {1073741824, "1GB"}, {1099511627776, "SUPER-LARGE"}};
  for (auto& c : sizes) EXPECT_EQ(getSizeString(c.size), c.text) << c.size;

  EXPECT_EQ(getNextFileName("rotating-1GB.0.log"), "rotating-1GB.1.log");
  EXPECT_EQ(getNextFileName("rotating-1GB.41.log"), "rotating-1GB.42.log");
  EXPECT_EQ(getNextFileName("name.x.log"), "name.1.log");
  EXPECT_EQ(concat("a", 1, 2.5, "b"), "a 1 2.5 b");
}

}  // namespace
}  // namespace cloudsdk::util::log
