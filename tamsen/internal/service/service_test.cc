/*
 * Tests the two status methods by calling the handlers directly, with no server in between. Each
 * init-status case builds a small guest file tree in a temporary folder, points the settings' root
 * at it and compares the reply. The services are constructed without NewService, so no background
 * task runs beside the checks.
 */
#include "tamsen/internal/service/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/process/process.h"

namespace tamsen::service {
namespace {

TEST(InitStatusTest, FollowsTheFirstBootMarkerAndTheBinaries) {
  struct Case {
    const char* name;
    bool vm_init_dir;
    bool marker;
    int tamsen_mode;  // -1: missing
    bool agent;
    std::string reply;
  };
  // The 0700 case shows that the owner's execute bit alone is enough: 0700 & 0111 is 0100, not
  // zero. With 0644 the result is 0, so the binary counts as missing although the file is there.
  const Case cases[] = {
      {"complete", true, true, 0755, true,
       R"({"complete":true,"init_status":"complete","tamsen_exists":true,"agent_exists":true})"},
      {"binary without execute bits", true, true, 0644, false,
       R"({"complete":false,"init_status":"done_but_binary_missing","tamsen_exists":false})"},
      {"binary missing", true, true, -1, false,
       R"({"complete":false,"init_status":"done_but_binary_missing","tamsen_exists":false})"},
      {"in progress", true, false, 0700, false,
       R"({"complete":false,"init_status":"in_progress_or_failed","tamsen_exists":true})"},
      {"pending", false, false, 0755, true,
       R"({"complete":false,"init_status":"pending","tamsen_exists":true,"agent_exists":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = testing_support::MakeTempDir("tamsen-init");
    config::Settings settings;
    settings.paths.root = root;
    if (c.vm_init_dir) fs::create_directories(root / "var/lib/vm-init");
    // The temporary stream creates an empty file and closes it at once; the handler looks only at
    // whether the marker exists.
    if (c.marker) std::ofstream(root / "var/lib/vm-init/.done");
    fs::create_directories(root / "usr/local/bin");
    if (c.tamsen_mode >= 0) {
      std::ofstream(root / "usr/local/bin/tamsen");
      ::chmod((root / "usr/local/bin/tamsen").c_str(), c.tamsen_mode);
    }
    if (c.agent) std::ofstream(root / "usr/local/bin/druvel");
    Service svc(settings);
    auto r = svc.HandleGetInitStatus(nullptr);
    ASSERT_TRUE(r);
    // Comparing the dumped text also pins the order of the keys and the absence of agent_exists
    // when there is no agent.
    EXPECT_EQ(base::DumpJson(*r), c.reply);
    fs::remove_all(root);
  }
}

TEST(InitStatusTest, AMarkerThatCannotBeExaminedIsUnknown) {
  fs::path root = testing_support::MakeTempDir("tamsen-init");
  config::Settings settings;
  settings.paths.root = root;
  // A file where the folder should be: examining the marker fails with
  // ENOTDIR, not "missing".
  fs::create_directories(root / "var/lib");
  std::ofstream(root / "var/lib/vm-init");
  Service svc(settings);
  auto r = svc.HandleGetInitStatus(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["init_status"], "unknown");
  EXPECT_EQ((*r)["complete"], false);
  fs::remove_all(root);
}

TEST(HeartbeatTest, AlwaysOk) {
  Service svc(config::Settings{});
  // The handler ignores its parameters, so a null pointer is a valid call.
  auto r = svc.HandleHeartbeat(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(base::DumpJson(*r), R"({"status":"ok"})");
}

}  // namespace
}  // namespace tamsen::service
