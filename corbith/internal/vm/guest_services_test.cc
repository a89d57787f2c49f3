/*
 * Runs GuestServices against a temporary directory and one hand-made instance. The serial tests
 * listen on the instance's pipe path and play the guest: they accept the logger's connection, send
 * text and poll the log file, since the logger writes from its own thread. The others check
 * parsing, refusals and error texts that need no running VM. Timings are cut to milliseconds so
 * that retries and deadlines pass within a test.
 */
#include "corbith/internal/vm/guest_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/net/socket.h"
#include "base/thread.h"
#include "corbith/internal/logger/logger.h"
#include "corbith/internal/types/errors.h"
#include "corbith/internal/vm/manager.h"
#include "testing/cgroup/cgroup_root.h"
#include "testing/main/eventually.h"
#include "testing/process/process.h"

namespace corbith::internal::vm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A file that does not exist reads as empty, so polling can begin before the logger has created
// it.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <typename F>
bool eventually(F f) {
  return testing_support::Eventually(f);
}

// The port is parsed even when debugging is off, as the "1" with "2300" row shows. An empty text,
// "abc" and "-5" have no leading digit and keep 2222.
TEST(SSHDebugConfigTest, OnlyExactlyTrueAndALeadingNumber) {
  struct Case {
    const char* debug;
    const char* port;
    bool enabled;
    int host_port;
  } cases[] = {
      {"true", nullptr, true, 2222}, {"TRUE", "", false, 2222},
      {"1", "2300", false, 2300},    {"true", "2300abc", true, 2300},
      {nullptr, "abc", false, 2222}, {"true ", "-5", false, 2222},
  };
  for (const auto& c : cases) {
    auto cfg = sshDebugConfigFrom(c.debug, c.port);
    EXPECT_EQ(cfg.Enabled, c.enabled) << (c.debug ? c.debug : "unset");
    EXPECT_EQ(cfg.HostPort, c.host_port) << (c.port ? c.port : "unset");
    EXPECT_EQ(cfg.Username, "root");
  }
}

// Holds one instance, "vm1", and the service under test. No HCS handle is set, so a test can only
// go as far as the steps before the runtime id is needed.
class GuestServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("guest-services");
    inst_ = std::make_shared<vmInstance>();
    inst_->ID = "vm1";
    inst_->InstanceDir = dir_.string();
    inst_->serialPipe = (dir_ / "vm1-serial").string();
    // The lookup captures the fixture, so the service has to be gone before inst_ is.
    svc_ = std::make_unique<GuestServices>(
        [this](const std::string& id)
            -> base::Result<std::shared_ptr<vmInstance>> {
          if (id == inst_->ID) return inst_;
          return base::Fail(types::NewVMNotFoundError(id));
        });
    svc_->SetSerialTimings({.attempts = 3,
                            .connectLimit = 200ms,
                            .retryPause = 20ms,
                            .readDeadline = 100ms});
  }
  void TearDown() override {
    // Destroying the service joins its serial tasks first; otherwise one could still be writing
    // under the directory being removed.
    svc_.reset();
    fs::remove_all(dir_);
  }
  // Known as soon as StartSerialLogger returns, even if the task never opens the file.
  std::string logPath() {
    std::lock_guard lock(inst_->mu);
    return inst_->serialLogPath;
  }

  fs::path dir_;
  std::shared_ptr<vmInstance> inst_;
  std::unique_ptr<GuestServices> svc_;
};

TEST_F(GuestServicesTest, SerialPipeThatNeverComesUpLeavesNoLog) {
  ASSERT_TRUE(svc_->StartSerialLogger(*inst_));
  std::string path = logPath();
  ASSERT_FALSE(path.empty());
  // A marker in place of an old log: opening the log would truncate it, so finding it intact
  // proves that the file was not touched.
  std::ofstream(path) << "kept";
  // With no socket at the path a dial fails at once, so the attempts take about 3 x 20 ms, well
  // inside this wait.
  std::this_thread::sleep_for(300ms);  // three attempts are long over
  EXPECT_EQ(slurp(path), "kept");
  // Removed so that the second half can test for the file's mere existence.
  fs::remove(path);

  // Stopped while still connecting: it never connects afterwards.
  svc_->SetSerialTimings({.attempts = 1000, .retryPause = 20ms});
  // 1000 attempts at 20 ms last some 20 s, so only the stop can keep this logger from finding the
  // listener below.
  ASSERT_TRUE(svc_->StartSerialLogger(*inst_));
  svc_->StopSerialLogger(*inst_);
  svc_->StopSerialLogger(*inst_);  // harmless
  auto l = base::net::Listener::Unix(inst_->serialPipe);
  ASSERT_TRUE(l);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(GuestServicesTest, SerialLogIsCopiedStoppedAndStartedAfresh) {
  auto l = base::net::Listener::Unix(inst_->serialPipe);
  ASSERT_TRUE(l);
  // MSG_NOSIGNAL turns a closed peer into a failed assertion; a SIGPIPE would kill the whole test
  // program.
  auto send = [](const base::Fd& fd, std::string_view s) {
    ASSERT_EQ(::send(fd.get(), s.data(), s.size(), MSG_NOSIGNAL),
              ssize_t(s.size()));
  };

  ASSERT_TRUE(svc_->StartSerialLogger(*inst_));
  // Returns once the logger has dialled, so the text sent next has a reader.
  auto guest = (*l)->Accept();
  ASSERT_TRUE(guest);
  std::string path = logPath();
  send(*guest, "boot one\n");
  ASSERT_TRUE(eventually(
      [&] { return slurp(path).find("boot one") != std::string::npos; }));
  svc_->StopSerialLogger(*inst_);
  // Stopping does not wait for the task, so the closing line has to be polled for.
  ASSERT_TRUE(eventually([&] {
    return slurp(path).find("=== VM serial log stopped at ") !=
           std::string::npos;
  }));
  std::string first = slurp(path);
  // Matches the whole file: one header, the guest's text unchanged and one closing line, with
  // nothing else between them. The time may end in Z or an offset, depending on the local zone.
  EXPECT_THAT(first, ::testing::MatchesRegex(
                         "\n=== VM serial log started at "
                         "[0-9-]+T[0-9:]+(Z|[+-][0-9:]+) ===\n"
                         "boot one\n"
                         "\n=== VM serial log stopped at [^\n]+ ===\n"));

  // A new start truncates once connected; the guest's end is logged.
  ASSERT_TRUE(svc_->StartSerialLogger(*inst_));
  auto again = (*l)->Accept();
  ASSERT_TRUE(again);
  send(*again, "boot two\n");
  ASSERT_TRUE(eventually(
      [&] { return slurp(path).find("boot two") != std::string::npos; }));
  // Closes the guest's end, which the logger's read sees as zero bytes and logs as EOF.
  again->Reset();
  ASSERT_TRUE(eventually([&] {
    return slurp(path).find("=== serial pipe disconnected: EOF ===") !=
           std::string::npos;
  }));
  EXPECT_THAT(slurp(path), ::testing::Not(HasSubstr("boot one")));
}

// A shortage of descriptors that passes pauses the serial log; it does not
// end it: what the guest writes during and after it is still logged.
TEST_F(GuestServicesTest, SerialLogOutlastsAShortageOfDescriptors) {
  if (!testing_support::DescriptorShortage::kStageable)
    GTEST_SKIP() << "the sanitizers need descriptors a shortage takes";
  auto l = base::net::Listener::Unix(inst_->serialPipe);
  ASSERT_TRUE(l);
  ASSERT_TRUE(svc_->StartSerialLogger(*inst_));
  // Accepted before the shortage begins, since accepting needs a descriptor too.
  auto guest = (*l)->Accept();
  ASSERT_TRUE(guest);
  std::string path = logPath();
  auto send = [&](std::string_view s) {
    return ::send(guest->get(), s.data(), s.size(), MSG_NOSIGNAL) ==
           ssize_t(s.size());
  };
  ASSERT_TRUE(send("before\n"));
  // Waits until the logger is connected and its file open, so that the shortage strikes the copy
  // loop and not the start.
  ASSERT_TRUE(eventually(
      [&] { return slurp(path).find("before") != std::string::npos; }));
  {
    // Several of the logger's read waits (100 ms each) fall inside it.
    testing_support::DescriptorShortage shortage;
    std::this_thread::sleep_for(250ms);
    // Sent halfway through, with about two read waits on either side, so data arrives while the
    // logger may be paused.
    ASSERT_TRUE(send("during\n"));
    std::this_thread::sleep_for(250ms);
  }
  // The block has ended and with it the shortage; slurp needs a descriptor of its own to read the
  // log.
  ASSERT_TRUE(send("after\n"));
  ASSERT_TRUE(eventually([&] {
    return slurp(path).find("after") != std::string::npos;
  })) << slurp(path);
  // One unbroken run of text shows that nothing was lost, repeated or reordered across the pause.
  EXPECT_THAT(slurp(path), HasSubstr("before\nduring\nafter\n"));
  EXPECT_THAT(slurp(path), ::testing::Not(HasSubstr("disconnected")));
}

// With no thread to spare the serial logger does not start: it says why,
// in the log and to its caller, and starts once there is one.
TEST_F(GuestServicesTest, ASerialLoggerWithoutAThreadSaysWhy) {
  testing_support::cgroup::PidsGroup group;
  if (!group.ok()) GTEST_SKIP() << group.why();
  const std::string log_path = (dir_ / "manager.log").string();
  // Each step returns its own number, so a failure tells how far the sequence got.
  int code = testing_support::cgroup::RunInGroup(
      group, [&](testing_support::cgroup::PidsGroup& g) {
        logger::ScopedLogFile log(log_path);
        auto l = base::net::Listener::Unix(inst_->serialPipe);
        if (!l) return 10;
        // A limit equal to the current count leaves no room for one more thread, so starting the
        // task must fail.
        if (!g.SetMax(g.Current())) return 11;
        auto st = svc_->StartSerialLogger(*inst_);
        if (st || !st.error().Is(base::kNoThread)) return 12;
        // The caller's text carries the "serial logger" prefix added by the wrap. The log line
        // checked next lacks it, because the unwrapped error is logged.
        if (st.error().message() !=
            "serial logger: start thread: Resource temporarily unavailable")
          return 13;
        if (slurp(log_path).find(
                "[ERROR] [VirtualMachine] Failed to start serial logger: "
                "start thread: Resource temporarily unavailable\n") ==
            std::string::npos)
          return 14;
        // Room for new threads again. The same instance is started once more, to show that the
        // failed start does not block a later one.
        if (!g.SetMax(g.Current() + 10)) return 15;
        if (!svc_->StartSerialLogger(*inst_)) return 16;
        auto guest = (*l)->Accept();
        if (!guest) return 17;
        std::string path = logPath();
        return eventually([&] {
          return slurp(path).find("=== VM serial log started at ") !=
                 std::string::npos;
        })
                   ? 0
                   : 18;
      });
  EXPECT_EQ(code, 0) << slurp(log_path);
}

TEST_F(GuestServicesTest, RegistryRefusalsAndAnEmptyRegistry) {
  // The first share is acceptable and the second has a relative path: one refusal fails the whole
  // call, and the error names the share at fault.
  auto st =
      svc_->BuildRegistry(*inst_, {{.Name = "c", .Path = dir_.string()},
                                   {.Name = "d", .Path = "relative/dir"}});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(),
              ::testing::StartsWith("register 9P share d (relative/dir): "));

  ASSERT_TRUE(svc_->BuildRegistry(*inst_, {}));
  // An empty registry is still a registry, which the 9P start tells apart from a failure.
  EXPECT_NE(inst_->shareRegistry, nullptr);
  // No share: no 9P server, and stopping finds nothing to do.
  EXPECT_TRUE(svc_->Start9PServer(*inst_));  // skipped, not failed
  EXPECT_EQ(inst_->p9Server, nullptr);
  svc_->Stop9PServer(*inst_);
  // Stopping takes the registry away even when no server ever ran.
  EXPECT_EQ(inst_->shareRegistry, nullptr);
}

TEST_F(GuestServicesTest, SSHBridgeNeedsTheVMAndAFreePort) {
  types::SSHDebugConfig cfg = sshDebugConfigFrom("true", nullptr);
  // The lookup's error comes back unchanged, without a prefix from the bridge.
  auto unknown = svc_->StartSSHProxy("nope", cfg);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "VM not found: nope");

  // Holds as many ports in a row as the bridge tries. If fewer were held than its search covers,
  // it could find a free one and get past this check.
  testing_support::HeldPorts taken = testing_support::HoldConsecutivePorts(
      28, testing_support::PortBelowEphemeral(28));
  ASSERT_NE(taken.first, 0) << "no run of 28 free ports";
  const int first = taken.first;
  cfg.HostPort = first;
  // The port search comes before the runtime id, so the missing handle plays no part in this
  // failure.
  auto none = svc_->StartSSHProxy("vm1", cfg);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no available port starting from " + std::to_string(first));
  // A failed start registers no bridge, so the port reads 0 and the stop below finds no entry.
  EXPECT_EQ(svc_->SSHProxyPort("vm1"), 0);
  svc_->StopSSHProxy("vm1");  // nothing to stop
}

}  // namespace
}  // namespace corbith::internal::vm
