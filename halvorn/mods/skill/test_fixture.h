// A fresh data root D and global root G under a temporary directory, with
// helpers to lay out skill trees, and the local store when a test asks.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/context.h"
#include "halvorn/clients/cloudconsole/skill_square.h"
#include "halvorn/infra/appdb/appdb.h"
#include "halvorn/mods/skill/roots.h"
#include "halvorn/mods/skill/types/sectask.h"

namespace halvorn::mods::skill {

// Start has to run before the other helpers, because relative paths and the store's location both
// hang on root_. It only chooses D and G below that directory; neither exists on disk until Write
// puts something inside it.
class SkillTree {
 public:
  void Start() {
    char tmpl[] = "/tmp/skilltree.XXXXXX";
    root_ = mkdtemp(tmpl);
    d_ = (root_ / "data").string();
    g_ = (root_ / "glob").string();
    SetSkillRoots(d_, g_);
    // The probe answers false for every context until Stop puts nullptr back.
    clients::cloudconsole::SetInternalUserProbeForTest(
        [](const base::Context&) { return false; });
  }
  void Stop() {
    // The store is reset before remove_all because OpenStore placed it under root_. The roots, the
    // probe and the cache outlive this object, so they are put back here or the next test would
    // start with this one's.
    infra::appdb::ResetForTest();
    clients::cloudconsole::SetInternalUserProbeForTest(nullptr);
    clients::cloudconsole::ResetSkillSquareCacheForTest();
    SetSkillRoots("", "");
    std::filesystem::remove_all(root_);
  }

  // Writes `content` at `path` (absolute, or relative to the temp root).
  void Write(const std::string& path, const std::string& content) {
    std::filesystem::path p(path);
    if (p.is_relative()) p = root_ / p;
    std::filesystem::create_directories(p.parent_path());
    // The stream is a temporary, so it is closed and its content flushed before Write returns. A
    // file already at that path is replaced.
    std::ofstream(p, std::ios::binary) << content;
  }
  // A skill directory with a SKILL.md whose header names it.
  void Skill(const std::string& dir, const std::string& name,
             const std::string& description = "") {
    Write(dir + "/SKILL.md", "---\nname: " + name + "\ndescription: " +
                                 description + "\n---\nbody\n");
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool Exists(const std::string& path) {
    return std::filesystem::exists(path);
  }

  void OpenStore() {
    auto st = infra::appdb::Startup(ctx_, (root_ / "db").string());
    ASSERT_TRUE(st) << st.error().message();
  }
  types::SecTask AddTask(const std::string& task_id, const std::string& name,
                         const std::string& sha, const std::string& status,
                         const std::string& confidence, int64_t updated_at,
                         const std::string& raw = "") {
    types::SecTask t;
    t.TaskID = task_id;
    t.SkillName = name;
    t.ContentSHA256 = sha;
    t.Status = status;
    t.Confidence = confidence;
    t.RawMessage = raw;
    t.CreatedAt = updated_at;
    t.UpdatedAt = updated_at;
    // CreateTask takes a zero time as unset and fills in the clock, so a test that depends on
    // order must pass a nonzero updated_at. The check is an EXPECT because ASSERT cannot be used
    // in a function that returns a value.
    auto st = types::NewSecTaskStore(infra::appdb::DB()).CreateTask(ctx_, &t);
    EXPECT_TRUE(st) << st.error().message();
    return t;
  }
  types::SecTask Task(const std::string& task_id) {
    auto t = types::NewSecTaskStore(infra::appdb::DB())
                 .GetTaskByTaskID(ctx_, task_id);
    EXPECT_TRUE(t) << t.error().message();
    // A failed read fails the test but still returns an empty task, so the caller can go on.
    return t ? *t : types::SecTask{};
  }

  std::filesystem::path root_;
  std::string d_, g_;
  base::Context ctx_ = base::Context::Background();
};

class SkillTreeTest : public ::testing::Test, public SkillTree {
 protected:
  void SetUp() override { Start(); }
  void TearDown() override { Stop(); }
};

}  // namespace halvorn::mods::skill
