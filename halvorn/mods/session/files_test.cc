/*
 * Checks path scanning on plain strings, and collection against real files in a temporary tree.
 * The fixture points HOME into that tree and gives files fixed modification times, so the expected
 * order is known in advance. Messages are built as JSON and decoded through the wire model, so the
 * collector receives the same types as in real use.
 */
#include "halvorn/mods/session/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "halvorn/clients/rererora/model/wire.h"

namespace halvorn::mods::session {
namespace {

namespace fs = std::filesystem;
namespace model = clients::rererora::model;
using nlohmann::json;

// The trailing dot in the first case is left out because a path must end in an extension.
// Uppercase extensions and bare words give nothing, while letters outside ASCII count as part of a
// name.
TEST(ScanPathsTest, FindsPathsInFreeText) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(saved to C:\work\report.docx.)", {R"(C:\work\report.docx)"}},
      {"see (docs/guide.pdf) first", {"docs/guide.pdf"}},
      {"README", {}},
      {"REPORT.PDF and notes.MD", {}},
      {"/tmp/a.txt ./b/c.md ../d.go ~/e.json",
       {"/tmp/a.txt", "./b/c.md", "../d.go", "~/e.json"}},
      {"\"quoted.py\" `tick.rs` [x.h] {y.c}",
       {"quoted.py", "tick.rs", "x.h", "y.c"}},
      {"报告/季度_1.md and données.csv", {"报告/季度_1.md", "données.csv"}},
      // A path starts only after a boundary character.
      {"a.md,b.txt x=c.txt", {"a.md"}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanPathsFromText(c.text), c.want) << c.text;
  }
}

// The directory name carries the process id and the test name, so tests running side by side in
// separate processes do not share files.
class CollectTest : public ::testing::Test {
 protected:
  CollectTest() {
    dir_ = fs::temp_directory_path() /
           ("sessfiles_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left behind.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "root" / "sub");
    fs::create_directories(dir_ / "home");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable.
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
  }
  ~CollectTest() override {
    ::setenv("HOME", old_home_.c_str(), 1);
    fs::remove_all(dir_);
  }

  std::string File(const fs::path& rel, std::string_view content,
                   int64_t mtime_s) {
    fs::path p = dir_ / rel;
    // The temporary stream is closed at the end of this statement, so the write is finished before
    // utimensat sets the time and cannot change it afterwards. The parent directory must already
    // exist.
    std::ofstream(p) << content;
    struct timespec ts[2] = {{mtime_s, 0}, {mtime_s, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    return p.string();
  }

  // The ids are fixed because the collector looks only at the tool name and the state.
  static json Tool(const std::string& tool, json state) {
    return {{"id", "p"},
            {"sessionID", "s"},
            {"messageID", "m"},
            {"type", "tool"},
            {"callID", "c"},
            {"tool", tool},
            {"state", std::move(state)}};
  }
  // The title is empty, so only the input and the output can contribute paths.
  static json Completed(json input, std::string output) {
    return {
        {"status", "completed"},       {"input", std::move(input)},
        {"output", std::move(output)}, {"title", ""},
        {"metadata", json::object()},  {"time", {{"start", 1}, {"end", 2}}}};
  }

  // Wraps the parts in a single assistant message.
  std::vector<model::MessageWithParts> Messages(json parts) {
    json msgs = json::array(
        {{{"info", {{"id", "m"}, {"sessionID", "s"}, {"role", "assistant"}}},
          {"parts", std::move(parts)}}});
    return model::Decode<model::List<model::MessageWithParts>>(msgs.dump())
        .value();
  }

  fs::path dir_;
  std::string old_home_;
};

TEST_F(CollectTest, ItemsFromFileToolsAndPartsNewestFirst) {
  std::string a = File("root/a.txt", "aaa", 1000);
  std::string b = File("root/B.md", "bb", 1000);
  std::string empty = File("root/empty.txt", "", 500);
  std::string h = File("home/h.txt", "h", 2000);
  // The newest file of all, named only by a bash call and by a failed write. If either were
  // counted, it would come first in the result.
  File("root/bash.txt", "x", 3000);

  // "sub" is a directory and is dropped. The pending write resolves "~/h.txt" through the
  // fixture's HOME, which shows that a call counts before it completes.
  json parts = json::array({
      // The same file again in the output adds nothing.
      Tool("read", Completed({{"filePath", a}}, "read a.txt fully")),
      Tool("bash", Completed({{"command", "cat bash.txt"}}, "bash.txt")),
      // b.md does not exist; the later B.md does, and B.MD is the same key.
      Tool("edit", Completed({{"filePath", "b.md"}}, "")),
      {{"id", "f"},
       {"sessionID", "s"},
       {"messageID", "m"},
       {"type", "file-import"},
       {"files", json::array({{{"filename", "B"}, {"path", "B.md"}},
                              {{"filename", "sub"}, {"path", "sub"}},
                              {{"filename", "e"}, {"path", "empty.txt"}},
                              {{"filename", "B"}, {"path", "B.MD"}}})}},
      Tool("write", {{"status", "pending"},
                     {"input", {{"file", "~/h.txt"}}},
                     {"raw", ""}}),
      Tool("write", {{"status", "error"},
                     {"input", {{"filePath", "bash.txt"}}},
                     {"error", "denied"},
                     {"time", {{"start", 1}, {"end", 2}}}}),
  });
  auto items = CollectSessionFiles((dir_ / "root").string(), Messages(parts));
  // Stops the test here on failure, before items is dereferenced.
  ASSERT_TRUE(items);
  std::vector<std::string> paths;
  for (const auto& i : *items) paths.push_back(i.Path);
  // h is newest at 2000 s. B.md and a.txt tie at 1000 s, so the path decides, and "B" (66) sorts
  // before "a" (97) by byte value. The empty file is oldest at 500 s.
  EXPECT_EQ(paths, (std::vector<std::string>{h, b, a, empty}));

  json first = (*items)[0];
  // The one-byte content gives size 1, and 2000 s becomes 2,000,000 ms.
  EXPECT_EQ(first, json({{"id", base::Base64URLEncode(h)},
                         {"name", "h.txt"},
                         {"path", h},
                         {"size", 1},
                         {"updatedAt", 2000000}}));
  // The last item is empty.txt: a size of zero is left out of the JSON, yet the file itself is
  // still listed.
  EXPECT_FALSE(json((*items)[3]).contains("size"));
}

// A message without parts is a success with no items, not an error.
TEST_F(CollectTest, NothingNamedGivesEmptyList) {
  auto items =
      CollectSessionFiles((dir_ / "root").string(), Messages(json::array()));
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

}  // namespace
}  // namespace halvorn::mods::session
