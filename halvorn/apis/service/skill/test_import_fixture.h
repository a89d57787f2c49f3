// A skill tree (data root, global root, default workspace) under a temporary
// directory with the skill source hosts, for tests of the imports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "halvorn/apis/service/skill/sources.h"
#include "halvorn/cfg/cfg.h"
#include "halvorn/mods/skill/test_fixture.h"
#include "testing/skillsource/fake_skill_hosts.h"

namespace halvorn::apis::service::skill {

namespace ss = testing_support::skillsource;

class ImportTest : public ::testing::Test, public mods::skill::SkillTree {
 protected:
  void SetUp() override {
    Start();
    ws_ = (root_ / "ws").string();
    std::filesystem::create_directories(ws_);
    cfg::ResetAppCfgForTest();
    cfg::MutableAppCfg().RereroraWorkspaceDir = ws_;
    hosts_.Install();
  }
  void TearDown() override {
    cfg::ResetAppCfgForTest();
    Stop();
  }

  // Every path below `dir`, relative, sorted; for "nothing else changed".
  // The imports' scratch folder, made on first use, is left out (what is
  // in it is not: Leftovers).
  static std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return out;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == kImportScratchDir) continue;
      out.push_back(std::filesystem::relative(it->path(), dir).string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Whatever the imports left in the default workspace or its scratch folder.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const std::string& dir : {ws_, ws_ + "/" + kImportScratchDir}) {
      for (std::filesystem::directory_iterator it(dir, ec), end;
           !ec && it != end; it.increment(ec)) {
        const std::string n = it->path().filename().string();
        if (n.starts_with(".import_skill")) out.push_back(n);
      }
    }
    return out;
  }

  std::string ws_;
  ss::FakeSkillHosts hosts_;
};

}  // namespace halvorn::apis::service::skill
