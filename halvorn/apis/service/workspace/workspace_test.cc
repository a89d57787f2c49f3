/*
 * Drives the workspace id lookup and the inbox path rules against a real directory tree that each
 * test gets empty. The identity tests set the configured directory and compare the path, id and
 * lookup derived from it. The inbox tests lay down files with chosen ages, then check the listing,
 * the decoding of its ids, path cleaning and the search for a free name. One test lists while
 * threads upload and delete in the same tree, because a walk must cope with entries that go away
 * under it. The configuration is shared by the process, so it is reset before and after each test.
 */
#include "halvorn/apis/service/workspace/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/files.h"
#include "halvorn/cfg/cfg.h"

namespace halvorn::apis::service::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg::ResetAppCfgForTest();
    // The process id keeps test processes running side by side apart; tests within one process
    // share the directory and so must run one after another.
    root_ =
        fs::temp_directory_path() / ("ws_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    fs::remove_all(root_);
    cfg::ResetAppCfgForTest();
  }
  // A larger age means an older file, and an age of zero stamps it with the present time.
  void Touch(const std::string& rel, const std::string& data,
             fs::file_time_type::duration age) {
    fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary that closes at the end of this statement, so no late flush can
    // overwrite the time set on the next line.
    std::ofstream(p) << data;
    fs::last_write_time(p, fs::file_time_type::clock::now() - age);
  }
  fs::path root_;
};

TEST_F(WorkspaceTest, DefaultIdentity) {
  cfg::MutableAppCfg().RereroraWorkspaceDir = "  D:\\work  ";
  EXPECT_EQ(mods::WorkspaceDefaultPath(), "D:\\work");
  // SHA-256("D:\\work") begins with these digits.
  std::string id = mods::WorkspaceDefaultID();
  // Three characters of "ws_" and twelve hex digits.
  EXPECT_EQ(id.size(), 15u);
  EXPECT_EQ(id.rfind("ws_", 0), 0u);
  EXPECT_EQ(ResolveWorkspacePath(id).value(), "D:\\work");
  // The prefix has letters, so the upper-case copy differs whatever the digits are, and its
  // refusal shows that ids are compared with case.
  std::string upper = id;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  ASSERT_NE(upper, id);
  EXPECT_EQ(ResolveWorkspacePath(upper).error().message(),
            "workspace not found");

  cfg::MutableAppCfg().RereroraWorkspaceDir = "";
  EXPECT_EQ(mods::WorkspaceDefaultPath(), fs::current_path().string());
  nlohmann::json j = mods::ActiveWorkspace();
  EXPECT_EQ(j["workspaceType"], "local");
  EXPECT_EQ(j["rererora"]["directory"], fs::current_path().string());
}

TEST_F(WorkspaceTest, KnownDigest) {
  cfg::MutableAppCfg().RereroraWorkspaceDir = "abc";
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a3...
  EXPECT_EQ(mods::WorkspaceDefaultID(), "ws_ba7816bf8f01");
}

TEST_F(WorkspaceTest, ListsNewestFirstAndIdsRoundTrip) {
  EXPECT_TRUE(ListInboxItems((root_ / "missing").string()).value().empty());
  // Neither creation order nor name order gives the expected result, so the list must really be
  // sorted by time.
  Touch("old.txt", "old", std::chrono::hours(2));
  Touch("sub/new.txt", "newer", std::chrono::minutes(1));
  Touch("empty.txt", "", std::chrono::hours(1));
  auto items = ListInboxItems(root_.string()).value();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Path, "sub/new.txt");
  EXPECT_EQ(items[0].Name, "new.txt");
  EXPECT_EQ(items[0].Size, 5);
  EXPECT_EQ(items[1].Path, "empty.txt");
  EXPECT_EQ(items[2].Path, "old.txt");
  // A size of zero is left out of the JSON rather than written as 0.
  nlohmann::json empty = items[1];
  EXPECT_FALSE(empty.contains("size"));
  for (auto& item : items) EXPECT_EQ(DecodeInboxID(item.ID).value(), item.Path);
  EXPECT_EQ(DecodeInboxID("not base64!").error().message(),
            "invalid inbox item id");
  EXPECT_EQ(DecodeInboxID("YQ==").error().message(), "invalid inbox item id");
}

// Uploads still being written are not listed, and lists taken while
// uploads come and go (their working files renamed into place, older items
// removed) all succeed: no entry that goes away meanwhile fails one, and
// none lists a working file.
TEST_F(WorkspaceTest, ListsTakenWhileUploadsComeAndGoSucceed) {
  Touch("kept.txt", "kept", std::chrono::hours(1));
  // Stays open and uncommitted to the end of the test, so the concurrent lists below meet it too.
  auto writing = base::AtomicFile::Create(root_ / kInboxUploadName);
  ASSERT_TRUE(writing.has_value());
  ASSERT_TRUE(writing->Write("half"));
  auto items = ListInboxItems(root_.string()).value();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Path, "kept.txt");

  std::atomic<bool> stop{false};
  std::vector<std::jthread> uploaders;
  for (int u = 0; u < 4; ++u) {
    uploaders.emplace_back([&, u] {
      for (int i = 0; !stop; ++i) {
        auto up = base::AtomicFile::Create(root_ / kInboxUploadName);
        if (!up || !up->Write("body")) continue;
        // Even turns use the inbox root and odd turns a directory of the thread's own: thread 2 on
        // turn 3 writes "sub2/f2.txt".
        const std::string dir = i % 2 ? "sub" + std::to_string(u) + "/" : "";
        fs::create_directories(root_ / dir);
        const fs::path dest = root_ / (dir + "f" + std::to_string(u) + ".txt");
        (void)up->CommitAs(dest);
        std::error_code ec;
        fs::remove(dest, ec);
        // On odd turns a whole directory vanishes under the walk. On even turns this names the
        // root itself, which stays because kept.txt is in it; `ec` takes the failure.
        fs::remove(root_ / dir, ec);
      }
    });
  }
  int failed = 0, working = 0;
  for (int i = 0; i < 3000; ++i) {
    auto listed = ListInboxItems(root_.string());
    if (!listed) {
      ++failed;
      EXPECT_EQ(listed.error().message().find(root_.string()),
                std::string::npos)
          << listed.error().message();
      continue;
    }
    for (const auto& item : *listed)
      working += item.Name.starts_with(kInboxUploadName);
  }
  // Must come before the clear, which joins the threads: their loops end on this flag.
  stop = true;
  uploaders.clear();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(working, 0);
}

TEST_F(WorkspaceTest, NormalizeRejectsEscapes) {
  // Backslashes count as separators, so this is read as a/b/../c, and ".." takes back b.
  EXPECT_EQ(NormalizeInboxPath("a\\b\\..\\c").value(), "a/c");
  EXPECT_EQ(NormalizeInboxPath(" docs//x/ ").value(), "docs/x");
  EXPECT_EQ(NormalizeInboxPath("./").error().message(), "path is required");
  EXPECT_EQ(NormalizeInboxPath("").error().message(), "path is required");
  for (const char* bad : {"..", "../x", "a/../../x", "/etc/x", "\\etc\\x"}) {
    EXPECT_EQ(NormalizeInboxPath(bad).error().message(), "invalid path") << bad;
  }
}

TEST_F(WorkspaceTest, CandidatesAndFreeNames) {
  EXPECT_EQ(InboxPathCandidate("docs/report.pdf", 2), "docs/report(2).pdf");
  // The number goes before the last extension; a leading dot, as in ".env", starts none.
  EXPECT_EQ(InboxPathCandidate("archive.tar.gz", 1), "archive.tar(1).gz");
  EXPECT_EQ(InboxPathCandidate(".env", 1), ".env(1)");
  EXPECT_EQ(InboxPathCandidate("x.txt", 0), "x.txt");

  std::vector<std::string> got;
  // Each turn creates the name it was given, so the next search finds it taken and moves on by one
  // number.
  for (int i = 0; i < 3; ++i) {
    auto p = ResolveAvailableInboxPath(root_.string(), "report.pdf").value();
    got.push_back(p);
    Touch(p, "x", {});
  }
  EXPECT_EQ(got, (std::vector<std::string>{"report.pdf", "report(1).pdf",
                                           "report(2).pdf"}));
  // A dangling link is taken, not written through.
  fs::create_symlink("/nonexistent/target", root_ / "link.txt");
  EXPECT_EQ(ResolveAvailableInboxPath(root_.string(), "link.txt").value(),
            "link(1).txt");
  EXPECT_EQ(ResolveAvailableInboxPath(root_.string(), "../x").error().message(),
            "invalid path");
}

}  // namespace
}  // namespace halvorn::apis::service::workspace
