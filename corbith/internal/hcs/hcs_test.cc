/*
 * Tests the call wrappers and notification channels at two levels. HcsCallTest installs a scripted
 * service whose codes and texts each test sets, and plays the platform's part by calling
 * hcsCallbackFn directly. SimHcsTest puts the simulated service over a temporary directory behind
 * the same wrappers and runs real guest processes, steered by environment variables and a faults
 * file. Both fixtures replace the process-wide service and restore the default afterwards, so
 * these tests must not run side by side in one process.
 */
#include "corbith/internal/hcs/hcs.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "corbith/internal/hcs/config.h"
#include "corbith/internal/hcs/sim_hcs.h"
#include "testing/process/process.h"

namespace corbith::internal::hcs {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Answers each call with the code and texts a test sets.
class ScriptedService : public ComputeService {
 public:
  // Returned by each procedure except Close and UnregisterCallback, which report success whatever
  // a test sets.
  uint32_t code = 0;
  HcsSystem handle_out = 0;
  std::optional<std::string> result, properties;

  // Callers pass a null handle pointer for procedures that return no handle. The texts are handed
  // out on success as well as on failure.
  uint32_t answer(HcsSystem* h, std::optional<std::string>* r) {
    if (h) *h = handle_out;
    if (r) *r = result;
    return code;
  }
  uint32_t Create(const std::string&, const std::string&, HcsSystem* h,
                  std::optional<std::string>* r) override {
    return answer(h, r);
  }
  uint32_t Open(const std::string&, HcsSystem* h,
                std::optional<std::string>* r) override {
    return answer(h, r);
  }
  uint32_t Start(HcsSystem, const std::string&,
                 std::optional<std::string>* r) override {
    return answer(nullptr, r);
  }
  uint32_t Shutdown(HcsSystem, const std::string&,
                    std::optional<std::string>* r) override {
    return answer(nullptr, r);
  }
  uint32_t Terminate(HcsSystem, const std::string&,
                     std::optional<std::string>* r) override {
    return answer(nullptr, r);
  }
  uint32_t Close(HcsSystem) override { return 0; }
  // Properties are handed out even with a failure code, so a wrapper has to go by the code and not
  // by their presence.
  uint32_t GetProperties(HcsSystem, std::optional<std::string>* p,
                         std::optional<std::string>* r) override {
    *p = properties;
    return answer(nullptr, r);
  }
  // The registration is not 0, so that NotificationChannel::Unregister takes the path through
  // UnregisterCallback.
  uint32_t RegisterCallback(HcsSystem, NotificationCallback, uint64_t,
                            uint64_t* reg) override {
    *reg = 7;
    return code;
  }
  uint32_t UnregisterCallback(uint64_t) override { return 0; }
};

class HcsCallTest : public ::testing::Test {
 protected:
  void SetUp() override { SetPlatform(svc_); }
  void TearDown() override { SetPlatform(nullptr); }
  // Shared with the platform, so a test can change the answers between calls without installing
  // the service again.
  std::shared_ptr<ScriptedService> svc_ = std::make_shared<ScriptedService>();
};

// Runs one table through five wrappers, since the same code means different things to them:
// kOperationPending passes for start, passes for create only with a handle, and fails for
// shutdown.
TEST_F(HcsCallTest, SuccessRulesAndErrorTexts) {
  struct Case {
    const char* call;
    uint32_t code;
    // What the service hands out, not what is passed in. Only create and open look at it.
    HcsSystem handle;
    std::optional<std::string> result;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"create", 0, 5, std::nullopt, nullptr},
      {"create", kOperationPending, 5, "pending", nullptr},
      {"create", kOperationPending, 0, std::nullopt,
       "HCS error 0xC0370103 (HcsCreateComputeSystem): (no detail)"},
      {"create", 0x80070005, 0, "denied",
       "HCS error 0x80070005 (HcsCreateComputeSystem): denied"},
      {"start", kOperationPending, 0, std::nullopt, nullptr},
      {"start", 0x8037011F, 0, "",
       "HCS error 0x8037011F (HcsStartComputeSystem): (no detail)"},
      {"shutdown", 0, 0, std::nullopt, nullptr},
      {"shutdown", kOperationPending, 0, std::nullopt,
       "HCS error 0xC0370103 (HcsShutdownComputeSystem): (no detail)"},
      {"open", 0, 9, std::nullopt, nullptr},
      {"open", 0, 0, std::nullopt, "HcsOpenComputeSystem failed: 0x00000000"},
      {"open", 0xC037010E, 0, "gone",
       "HcsOpenComputeSystem failed: 0xC037010E"},
      {"properties", 1, 0, std::nullopt,
       "HcsGetComputeSystemProperties failed: unknown"},
      {"properties", 1, 0, "broken",
       "HcsGetComputeSystemProperties failed: broken"},
  };
  for (const Case& c : cases) {
    // Names the failing row. The code appears in decimal here, although the table and the error
    // texts use hexadecimal.
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code));
    svc_->code = c.code;
    svc_->handle_out = c.handle;
    svc_->result = c.result;
    base::Status st;
    std::string call = c.call;
    if (call == "create") {
      auto h = CreateComputeSystem("vm", "{}");
      if (h) {
        EXPECT_EQ(*h, c.handle);
      }
      // The wrappers return different value types, so each outcome is reduced to a Status that the
      // checks after the branches can share.
      st = h ? base::Ok() : base::Status(std::unexpected(h.error()));
    } else if (call == "open") {
      auto h = OpenComputeSystem("vm");
      st = h ? base::Ok() : base::Status(std::unexpected(h.error()));
    } else if (call == "start") {
      st = StartComputeSystem(1);
    } else if (call == "shutdown") {
      st = ShutdownComputeSystem(1);
    } else {
      auto p = GetComputeSystemProperties(1);
      st = p ? base::Ok() : base::Status(std::unexpected(p.error()));
    }
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // The length is given because a view made from the bare literal would stop at the zero and pass
  // the check as "a".
  auto bad = CreateComputeSystem(std::string_view("a\0b", 3), "{}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid VM ID: invalid argument");
  auto err = CreateComputeSystem("vm", std::string_view("{\0}", 3));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "invalid config: invalid argument");
  // The error keeps its code for callers.
  svc_->code = 0x80070005;
  // The typed detail must survive beside the message, so that callers can test the code without
  // parsing text.
  auto denied = CreateComputeSystem("vm", "{}");
  ASSERT_FALSE(denied);
  ASSERT_NE(denied.error().As<HCSError>(), nullptr);
  EXPECT_EQ(denied.error().As<HCSError>()->Code, 0x80070005u);
}

TEST_F(HcsCallTest, RuntimeID) {
  struct Case {
    std::optional<std::string> props;
    const char* want;  // the id, or the error
    bool ok;
  };
  const Case cases[] = {
      {R"({"RuntimeId":"5b1c","State":"Running"})", "5b1c", true},
      {R"({"State":"Running"})", "RuntimeId not found in properties", false},
      {R"({"RuntimeId":""})", "RuntimeId not found in properties", false},
      {"not json", "failed to parse properties: ", false},
  };
  for (const Case& c : cases) {
    svc_->properties = c.props;
    auto id = GetVMRuntimeID(1);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*id, c.want);
    } else {
      // Only the beginning is compared, because the parser's own words follow it.
      EXPECT_TRUE(id.error().message().starts_with(c.want))
          << id.error().message();
    }
  }
  // The properties of the last row, "not json", are still set. A wrapper that ignored the code
  // would fail with a parse error instead of the text below.
  svc_->code = 1;
  auto failed = GetVMRuntimeID(1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "failed to get compute system properties: "
            "HcsGetComputeSystemProperties failed: unknown");
}

TEST_F(HcsCallTest, NotificationWaits) {
  // The scripted service never calls back, so 42 is just the registry key that the direct
  // hcsCallbackFn calls use as context.
  NotificationChannel ch(42);
  // Before registration nothing is queued.
  hcsCallbackFn(3, 42, 0, nullptr);
  ASSERT_TRUE(ch.Register());
  auto wait = [&](uint32_t type) {
    return ch.WaitForNotification(type, milliseconds(50));
  };
  // The wait times out because the notification sent before Register found no queue and was not
  // kept.
  EXPECT_EQ(wait(3).error().message(),
            "timeout waiting for notification 3 (50ms)");

  hcsCallbackFn(2, 42, 0, "x");  // skipped while waiting for 3
  hcsCallbackFn(3, 42, 0, nullptr);
  EXPECT_TRUE(wait(3));
  hcsCallbackFn(3, 42, 0x80004005, nullptr);
  EXPECT_EQ(wait(3).error().message(),
            "notification 3 completed with error: 0x80004005");
  // An exit ends a wait for another type, while the same type with status 0 satisfies a wait for
  // the exit itself further down.
  hcsCallbackFn(1, 42, 0xC0370106, nullptr);
  EXPECT_EQ(wait(3).error().message(),
            "system exited unexpectedly: 0xC0370106");
  hcsCallbackFn(1, 42, 0, nullptr);
  EXPECT_TRUE(wait(1));

  // Twenty wait in the queue; the 21st is dropped.
  for (int i = 0; i < 21; ++i) hcsCallbackFn(2, 42, uint32_t(i), nullptr);
  hcsCallbackFn(3, 42, 0, nullptr);  // dropped too: the queue is full
  // The wait skips the twenty entries of type 2, finds no type 3 behind them and runs into its
  // limit.
  EXPECT_FALSE(wait(3));

  ch.Unregister();
  ch.Unregister();
  hcsCallbackFn(3, 42, 0, nullptr);  // nobody listens: ignored

  svc_->code = 0x80070005;
  // A second handle, so that the refused registration shares no registry entry with the first
  // channel. RegisterCallback returns no text, hence "(no detail)".
  NotificationChannel refused(43);
  auto st = refused.Register();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "HCS error 0x80070005 (HcsRegisterComputeSystemCallback): (no "
            "detail)");
}

// The simulated service behind the real call wrappers.
class SimHcsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing_support::MakeTempDir("corbith-simhcs-");
    auto sim = SimulatedComputeService::New(dir_);
    ASSERT_TRUE(sim);
    SetPlatform(std::move(*sim));
  }
  // The fixture lets go of the service before removing the directory it works in. The guest
  // command is cleared so that it does not reach the next test.
  void TearDown() override {
    SetPlatform(nullptr);
    ::unsetenv("CORBITH_SIM_GUEST_CMD");
    fs::remove_all(dir_);
  }
  // Written whole under its final name, so the service cannot read half a file. A failed ASSERT
  // leaves only this helper, not the calling test.
  void Faults(const std::string& json) {
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "faults.json", json));
  }

  fs::path dir_;
};

// Follows one system from create to close. The guest writes its variable to standard error, which
// must come out at the serial socket, and then sleeps so that it is still running when Shutdown is
// called.
TEST_F(SimHcsTest, LifecycleWithGuestAndSerialPipe) {
  // The serial pipe the document names: the simulation serves it.
  std::string serial = (dir_ / "serial.sock").string();

  ::setenv("KESTOV_VSOCK_TCP_BASE", "41000", 1);
  ::setenv("CORBITH_SIM_GUEST_CMD",
           "echo \"base=$KESTOV_VSOCK_TCP_BASE\" >&2; exec sleep 30", 1);
  auto doc = NewConfigBuilder("vm")
                 .WithDiskImage("/d")
                 .WithSerialConsole(serial)
                 .Build();
  ASSERT_TRUE(doc);
  // Kept as text, so that the stored document can be compared byte for byte with what was passed
  // in.
  std::string bytes = *doc->ToJSONBytes();

  auto h = CreateComputeSystem("vm-1", bytes);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(*base::ReadFile(dir_ / "vm-1" / "document.json"), bytes);
  EXPECT_FALSE(CreateComputeSystem("vm-1", bytes));  // one system per id

  NotificationChannel ch(*h);
  ASSERT_TRUE(ch.Register());
  // Sent before the registration, delivered after it.
  EXPECT_TRUE(
      ch.WaitForNotification(kNotifyCreateCompleted, milliseconds(30000)));
  ASSERT_TRUE(StartComputeSystem(*h));
  EXPECT_TRUE(
      ch.WaitForNotification(kNotifyStartCompleted, milliseconds(30000)));

  auto id = GetVMRuntimeID(*h);
  ASSERT_TRUE(id);
  // The length of a GUID in text form: 32 hex digits and 4 dashes.
  EXPECT_EQ(id->size(), 36u);

  // A client that connects after the guest wrote still gets its output.
  std::this_thread::sleep_for(milliseconds(200));
  int conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, serial.c_str());
  ASSERT_EQ(::connect(conn, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  char buf[64] = {};
  // One byte less than the buffer is read, so the zero that ends the text remains.
  ASSERT_GT(::read(conn, buf, sizeof buf - 1), 0);
  EXPECT_EQ(std::string(buf), "base=41000\n");

  ASSERT_TRUE(ShutdownComputeSystem(*h));
  EXPECT_TRUE(ch.WaitForNotification(kNotifySystemExited, milliseconds(30000)));
  // The port goes with the guest.
  EXPECT_EQ(::read(conn, buf, sizeof buf), 0);
  ch.Unregister();
  CloseComputeSystem(*h);
  EXPECT_FALSE(OpenComputeSystem("vm-1"));  // gone with its last handle
  ::close(conn);
  ::unsetenv("KESTOV_VSOCK_TCP_BASE");
}

// The file refuses the start, withholds notification type 2 (kNotifyCreateCompleted) and gives the
// exit status 3. It is replaced between calls, and each create must follow the contents present at
// that moment.
TEST_F(SimHcsTest, FaultsFromTheFaultsFile) {
  Faults(R"({"start": {"code": "0x8037011F", "result": "no memory"},
             "withhold": [2], "exitStatus": 3})");
  auto h = CreateComputeSystem("vm-2", "{}");
  ASSERT_TRUE(h);
  NotificationChannel ch(*h);
  ASSERT_TRUE(ch.Register());
  // The create itself succeeded. Only its notification is missing, so the wait must time out.
  EXPECT_FALSE(
      ch.WaitForNotification(kNotifyCreateCompleted, milliseconds(100)));
  auto st = StartComputeSystem(*h);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "HCS error 0x8037011F (HcsStartComputeSystem): no memory");
  // The exit carries the status of the faults file.
  TerminateComputeSystem(*h);
  // The start was refused, so no completion is queued. The wait ends through the exit instead,
  // whose text shows the status 3 as 0x00000003.
  EXPECT_EQ(ch.WaitForNotification(kNotifyStartCompleted, milliseconds(30000))
                .error()
                .message(),
            "system exited unexpectedly: 0x00000003");

  // This is kOperationPending without a handle, which CreateComputeSystem treats as a failure.
  Faults(R"({"create": {"code": "0xC0370103", "handle": false}})");
  EXPECT_FALSE(CreateComputeSystem("vm-3", "{}"));
  Faults("not json");
  EXPECT_FALSE(CreateComputeSystem("vm-4", "{}"));
  fs::remove(dir_ / "faults.json");
  // The same id works once the file is gone, so the failed attempt above must not have claimed
  // "vm-4".
  EXPECT_TRUE(CreateComputeSystem("vm-4", "{}"));
  ch.Unregister();
  CloseComputeSystem(*h);
}

// Processes whose command line is `sleep <arg>`.
int Sleepers(const std::string& arg) {
  // The system lists a command line with a zero after each argument, so the whole must equal
  // "sleep", zero, the argument, zero. A shell that merely mentions the command in its script does
  // not match.
  const std::string want = std::string("sleep") + '\0' + arg + '\0';
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Entries that are not processes, or whose process has just ended, give no text and so are not
    // counted.
    if (base::ReadFile(it->path() / "cmdline").value_or("") == want) ++n;
  }
  return n;
}

// The guest starts with no signal blocked or ignored, whatever this
// process's threads block, and ends whole: what it left running in a
// session of its own goes with it.
TEST_F(SimHcsTest, TheGuestStartsCleanAndEndsWhole) {
  // The signals are blocked before the system is created, so that threads started from here
  // inherit the mask and could pass it on to the guest.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  // An ignored signal stays ignored across exec, unlike one with a handler, so it would reach the
  // guest unless reset. The unusual sleep times in the command below let Sleepers tell these
  // processes from others.
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  ::setenv("CORBITH_SIM_GUEST_CMD",
           "grep -E '^Sig(Blk|Ign)' /proc/self/status; "
           "setsid sleep 987.25 & exec sleep 986.25",
           1);
  auto h = CreateComputeSystem("vm-5", "{}");
  ASSERT_TRUE(h);
  NotificationChannel ch(*h);
  ASSERT_TRUE(ch.Register());
  ASSERT_TRUE(StartComputeSystem(*h));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ASSERT_TRUE(
      ch.WaitForNotification(kNotifyStartCompleted, milliseconds(30000)));

  // The start notification may come before the shell has launched its background process, so this
  // polls for up to 100 times 50 ms, or 5 seconds.
  for (int i = 0; i < 100 && Sleepers("987.25") == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  // The sets are printed as 64-bit masks in hexadecimal, so sixteen zeros mean that no signal is
  // blocked or ignored.
  EXPECT_EQ(*base::ReadFile(dir_ / "vm-5" / "guest.log"),
            "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  // Shows that the process did run. Without this, the count of 0 after the shutdown would prove
  // nothing.
  EXPECT_EQ(Sleepers("987.25"), 1);
  ASSERT_TRUE(ShutdownComputeSystem(*h));
  EXPECT_TRUE(ch.WaitForNotification(kNotifySystemExited, milliseconds(30000)));
  // Counted straight after the exit notification with no polling, so the service has to end every
  // guest process before it reports the exit.
  EXPECT_EQ(Sleepers("987.25"), 0);
  EXPECT_EQ(Sleepers("986.25"), 0);
  ch.Unregister();
  CloseComputeSystem(*h);
}

}  // namespace
}  // namespace corbith::internal::hcs
